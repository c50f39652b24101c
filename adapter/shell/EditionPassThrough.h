// The private-control pass-through that an adapter edition with control codes of its own puts into
// the engine table's privileged control unit: the edition's codes go straight to the driver, which
// serves them in the edition's device class; every other code goes to the handler the table held
// before.
#pragma once

#include <span>

#include <windows.h>

#include "winbio_adapter.h"

// Writes `passThrough` into the table's ControlUnitPrivileged entry. The entry it replaces is kept
// in `saved`, unless the entry already is the pass-through: a later engine query keeps the handler
// the first one saved.
void InstallControlPassThrough(PWINBIO_ENGINE_INTERFACE table, PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN passThrough,
                               PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN& saved);

// The pass-through's body, for the edition's `codes` and the handler it saved.
HRESULT PassEditionControl(std::span<const ULONG> codes, PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN saved,
                           PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize,
                           PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize,
                           PULONG OperationStatus);
