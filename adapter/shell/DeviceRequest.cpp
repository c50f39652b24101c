#include "DeviceRequest.h"

#include "winbio_types.h"

BOOL SendDeviceRequest(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                       LPDWORD returned) {
  const DWORD callerError = GetLastError();
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return FALSE;  // the event's error stays the last error
  DWORD count = 0;
  BOOL ok = DeviceIoControl(device, code, input, inputLength, output, outputLength, &count, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &overlapped, &count, TRUE);
  const DWORD error = ok ? callerError : GetLastError();
  CloseHandle(overlapped.hEvent);
  SetLastError(error);
  if (returned != nullptr) *returned = ok ? count : 0;
  return ok;
}

BOOL RelayDeviceRequest(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                        DWORD outputLength, LPDWORD returned) {
  SetLastError(ERROR_SUCCESS);
  return SendDeviceRequest(device, code, input, inputLength, output, outputLength, returned);
}

HRESULT MapIoErrorToHresult(DWORD error) {
  switch (error) {
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
    case ERROR_DRIVER_PROCESS_TERMINATED:
      return WINBIO_E_CANCELED;
    default:
      return WINBIO_E_DEVICE_FAILURE;
  }
}
