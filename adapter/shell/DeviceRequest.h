// The adapter's device requests on the framework's sensor handle. The framework opens that handle
// for overlapped I/O, where a call without an OVERLAPPED may return before its request is done:
// every request here gets an OVERLAPPED and an event of its own and is waited for before the call
// returns.
#pragma once

#include <windows.h>

// The largest buffer length a request's 32-bit length can carry.
constexpr SIZE_T MaxRequestLength = 0xFFFFFFFF;

// Sends one buffered I/O control and waits until it completes. TRUE with the driver's byte count
// in *returned (when given); FALSE with the request's Win32 error as the last error. Success
// leaves the caller's last error as it was.
BOOL SendDeviceRequest(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                       LPDWORD returned);

// One relayed control-unit request, sent and waited for like SendDeviceRequest (with an OVERLAPPED
// of its own, so that relays on several threads, and a capture beside them, never share one).
// Afterwards the last error holds the request's Win32 error, or 0 after a success: the operation
// status of a control unit.
BOOL RelayDeviceRequest(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                        DWORD outputLength, LPDWORD returned);

// The result of an adapter slot whose own device request failed with `error`: cancellations and a
// driver host that went away read as WINBIO_E_CANCELED, anything else as WINBIO_E_DEVICE_FAILURE.
HRESULT MapIoErrorToHresult(DWORD error);
