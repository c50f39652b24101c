// The I/O manager's side facing the driver runtime and the harness: device interfaces, the
// requests that DeviceIoControl makes, and their completion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iomgr_api.h"
#include "platform/core.h"

namespace platform::iomgr {

struct IoRequest;

// What a published interface sends its requests to (the driver runtime's device).
class DeviceTarget {
 public:
  virtual ~DeviceTarget() = default;
  // Takes a new request; the target completes it through complete() exactly once.
  virtual void submit(const std::shared_ptr<IoRequest>& request) = 0;
};

struct IoRequest {
  uint64_t id = 0;
  ULONG code = 0;
  std::vector<uint8_t> input;   // the caller's input, copied when the call was made
  std::vector<uint8_t> output;  // zero-filled, outLen bytes
  size_t outLen = 0;
  HANDLE handle = nullptr;
  // Completion (guarded by the scheduler lock).
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  size_t information = 0;
  core::WaitList waiters;
  // Set by the runtime while it holds the request; called (outside any lock) when cancellation
  // is asked for. Guarded by the scheduler lock.
  std::function<void()> onCancel;
  bool cancelRequested = false;
  // Where the result goes.
  LPOVERLAPPED overlapped = nullptr;
  void* callerOut = nullptr;
};

// Completes a request: copies the output back on success, fills the OVERLAPPED, sets its event and
// releases a synchronous caller. A second completion is ignored (the runtime reports it).
void complete(const std::shared_ptr<IoRequest>& request, NTSTATUS status, size_t information);

// The fixed completion-status -> Win32 error table.
DWORD win32ErrorFromStatus(NTSTATUS status);

struct InterfaceInfo {
  uint64_t id;
  GUID classGuid;
  std::u16string symbolicLink;
  bool enabled;
};
// Publishes an interface instance (disabled until enabled). The symbolic link is kept per
// instance id, so a re-enumerated device gets the same link.
uint64_t publishInterface(const GUID& classGuid, const std::u16string& symbolicLink, DeviceTarget* target);
void setInterfaceEnabled(uint64_t id, bool enabled);
// The device behind the interface is gone: handles fail new requests with ERROR_NO_SUCH_DEVICE.
void retireInterface(uint64_t id);
std::vector<InterfaceInfo> interfaces();
// Every switch of an interface's state, in order (the driver's WdfDeviceSetDeviceInterfaceState
// and the device's arrival and removal).
struct InterfaceStateChange {
  uint64_t id;
  bool enabled;
};
std::vector<InterfaceStateChange> interfaceStateHistory();
std::u16string symbolicLinkOf(uint64_t id);

// Harness views.
size_t outstandingRequests();

}  // namespace platform::iomgr
