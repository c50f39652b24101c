#include "EditionPassThrough.h"

#include <algorithm>

#include "AdapterTrace.h"
#include "ControlUnit.h"
#include "DeviceRequest.h"

void InstallControlPassThrough(PWINBIO_ENGINE_INTERFACE table, PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN passThrough,
                               PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN& saved) {
  if (table->ControlUnitPrivileged != passThrough) saved = table->ControlUnitPrivileged;
  table->ControlUnitPrivileged = passThrough;
}

HRESULT PassEditionControl(std::span<const ULONG> codes, PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN saved,
                           PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize,
                           PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize,
                           PULONG OperationStatus) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "edition control 0x%X, %zu bytes out, %zu bytes back",
              ControlCode, SendBufferSize, ReceiveBufferSize);
  HRESULT result =
      ClearControlUnitOutputs(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  if (Pipeline->EngineContext == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  result = E_INVALIDARG;
  if (std::find(codes.begin(), codes.end(), ControlCode) != codes.end()) {
    // The sizes travel as the request's 32-bit lengths; the 32-bit count of bytes returned lands in
    // the received size, whose upper half is already clear.
    SetLastError(ERROR_SUCCESS);
    DWORD returned = 0;
    const BOOL ok = SendDeviceRequest(Pipeline->SensorHandle, ControlCode, SendBuffer,
                                      static_cast<DWORD>(SendBufferSize), ReceiveBuffer,
                                      static_cast<DWORD>(ReceiveBufferSize), &returned);
    *OperationStatus = ok ? ERROR_SUCCESS : GetLastError();
    *ReceiveDataSize = returned;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "edition control 0x%X sent: %d, %!WINERROR!", ControlCode, ok,
                *OperationStatus);
    result = ok ? S_OK : E_INVALIDARG;
  } else if (saved != nullptr) {
    result = saved(Pipeline, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize,
                   ReceiveDataSize, OperationStatus);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "engine control 0x%X: %!HRESULT!", ControlCode, result);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "edition control 0x%X: %!HRESULT!", ControlCode, result);
  return result;
}
