// What every control-unit entry of the adapter does first, in the sensor and engine tables and in
// the edition pass-through: the buffers and outputs checked, then the outputs cleared.
#pragma once

#include <windows.h>

#include "winbio_adapter.h"

// E_POINTER, nothing touched, for a null pipeline, buffer or output; else the operation status and
// the received size 0 and the first receive byte 0 (a receive buffer of no bytes has none), S_OK.
HRESULT ClearControlUnitOutputs(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, PUCHAR ReceiveBuffer,
                                SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize, PULONG OperationStatus);
