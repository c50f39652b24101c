// Device interfaces, device handles and buffered I/O controls.
#include "platform/iomgr.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <shared_mutex>

namespace platform::iomgr {
namespace {

struct InterfaceRecord {
  InterfaceInfo info;
  DeviceTarget* target = nullptr;  // null once the device is gone
};

struct Registry {
  std::shared_mutex mu;
  std::map<uint64_t, InterfaceRecord> interfaces;
  uint64_t nextId = 0;
  std::vector<InterfaceStateChange> history;
};
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// Request bookkeeping, guarded by the scheduler lock.
struct Outstanding {
  std::map<LPOVERLAPPED, std::shared_ptr<IoRequest>> byOverlapped;
  std::set<LPOVERLAPPED> everUsed;
  std::map<uint64_t, std::shared_ptr<IoRequest>> live;  // by id, until completed
  uint64_t nextId = 0;
  size_t count = 0;
};

Outstanding& O() {
  static Outstanding* o = new Outstanding;
  return *o;
}

// The outstanding requests, for the hang reports (scheduler lock held).

std::string dumpRequestsLocked() {
  char line[160];
  std::snprintf(line, sizeof line, "  requests outstanding: %zu\n", O().live.size());
  std::string text = line;
  for (auto& [id, r] : O().live) {
    std::snprintf(line, sizeof line, "    #%llu code 0x%X on handle %p, %s%s\n", static_cast<unsigned long long>(id),
                  static_cast<unsigned>(r->code), r->handle, r->overlapped != nullptr ? "overlapped" : "synchronous",
                  r->cancelRequested ? ", cancel requested" : "");
    text += line;
  }
  return text;
}
const bool kDumpRegistered = (core::addDumpProvider(dumpRequestsLocked), true);

class DeviceHandle : public core::KernelObject {
 public:
  const char* kind() const override { return "device handle"; }
  BOOL close() override;
  uint64_t interfaceId = 0;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  std::vector<std::shared_ptr<IoRequest>> outstanding;  // scheduler lock
};

// Asks for cancellation of the handle's requests (all, or the one of `ov`). Returns how many.
size_t cancelRequests(DeviceHandle& h, LPOVERLAPPED ov) {
  std::vector<std::function<void()>> hooks;
  size_t found = 0;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    for (auto& r : h.outstanding) {
      if (r->completed || (ov != nullptr && r->overlapped != ov)) continue;
      ++found;
      if (r->cancelRequested) continue;
      r->cancelRequested = true;
      if (r->onCancel) hooks.push_back(r->onCancel);
    }
  }
  for (auto& hook : hooks) hook();
  return found;
}

BOOL DeviceHandle::close() {
  cancelRequests(*this, nullptr);
  return TRUE;
}

bool equalsIgnoreCase(const std::u16string& a, const char16_t* b) {
  size_t n = 0;
  while (b[n] != 0) ++n;
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void complete(const std::shared_ptr<IoRequest>& r, NTSTATUS status, size_t information) {
  HANDLE event = nullptr;
  bool signalled = true;
  {
    // Everything, the caller's event included, is signalled before the lock goes: a caller that
    // sees the request completed may close its event at once.
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (r->completed) return;
    r->completed = true;
    r->status = status;
    // Data comes back with every status that is not an error: successes and warnings (a
    // STATUS_BUFFER_OVERFLOW answer carries the part that fitted).
    r->information = !NT_ERROR(status) ? std::min(information, r->outLen) : 0;
    r->onCancel = nullptr;
    if (r->information > 0 && r->callerOut != nullptr) std::memcpy(r->callerOut, r->output.data(), r->information);
    if (r->overlapped != nullptr) {
      r->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
      r->overlapped->InternalHigh = r->information;
      event = r->overlapped->hEvent;
      O().byOverlapped.erase(r->overlapped);
    }
    if (auto h = core::lookupHandleAs<DeviceHandle>(r->handle)) {
      auto& v = h->outstanding;
      v.erase(std::remove(v.begin(), v.end(), r), v.end());
    }
    O().count--;
    O().live.erase(r->id);
    // The driver's view of the buffers ends here: release them so that a late access is caught.
    std::vector<uint8_t>().swap(r->input);
    std::vector<uint8_t>().swap(r->output);
    core::wakeAll(r->waiters);
    if (event != nullptr) signalled = core::setEventLocked(event);
    core::noteProgress();
  }
  if (!signalled) core::violation("iomgr", "the OVERLAPPED event of a completing request is not an open event");
}

DWORD win32ErrorFromStatus(NTSTATUS status) {
  const uint32_t s = static_cast<uint32_t>(status);
  if ((s & 0xFFFF0000u) == 0x80070000u) return s & 0xFFFFu;
  switch (s) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;
    case 0xC0000001u: return ERROR_GEN_FAILURE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;
    case 0xC000003Eu: return ERROR_CRC;
    case 0xC00000B5u: return ERROR_SEM_TIMEOUT;
    case 0xC000009Au: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC00000A0u: return ERROR_INVALID_ADDRESS;
    case 0xC0000206u: return ERROR_INVALID_USER_BUFFER;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;
    case 0xC000000Eu: return ERROR_NO_SUCH_DEVICE;
    case 0xC0000184u: return ERROR_BAD_COMMAND;       // STATUS_INVALID_DEVICE_STATE
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC0000004u: return ERROR_BAD_LENGTH;        // STATUS_INFO_LENGTH_MISMATCH
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;    // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC00000D0u: return ERROR_REQ_NOT_ACCEP;     // STATUS_REQUEST_NOT_ACCEPTED
    case 0x80000005u: return ERROR_MORE_DATA;         // STATUS_BUFFER_OVERFLOW
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

uint64_t publishInterface(const GUID& classGuid, const std::u16string& symbolicLink, DeviceTarget* target) {
  std::unique_lock<std::shared_mutex> lk(R().mu);
  uint64_t id = ++R().nextId;
  R().interfaces[id] = InterfaceRecord{InterfaceInfo{id, classGuid, symbolicLink, false}, target};
  return id;
}

void setInterfaceEnabled(uint64_t id, bool enabled) {
  std::unique_lock<std::shared_mutex> lk(R().mu);
  auto it = R().interfaces.find(id);
  if (it != R().interfaces.end()) {
    it->second.info.enabled = enabled && it->second.target != nullptr;
    R().history.push_back({id, it->second.info.enabled});
  }
  core::noteProgress();
}

std::vector<InterfaceStateChange> interfaceStateHistory() {
  std::shared_lock<std::shared_mutex> lk(R().mu);
  return R().history;
}

void retireInterface(uint64_t id) {
  std::unique_lock<std::shared_mutex> lk(R().mu);
  auto it = R().interfaces.find(id);
  if (it != R().interfaces.end()) {
    it->second.info.enabled = false;
    it->second.target = nullptr;
  }
}

std::vector<InterfaceInfo> interfaces() {
  std::shared_lock<std::shared_mutex> lk(R().mu);
  std::vector<InterfaceInfo> out;
  for (auto& [id, rec] : R().interfaces)
    if (rec.target != nullptr) out.push_back(rec.info);
  return out;
}

std::u16string symbolicLinkOf(uint64_t id) {
  std::shared_lock<std::shared_mutex> lk(R().mu);
  auto it = R().interfaces.find(id);
  return it == R().interfaces.end() ? std::u16string() : it->second.info.symbolicLink;
}

size_t outstandingRequests() {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return O().count;
}

}  // namespace platform::iomgr

using namespace platform;
using namespace platform::iomgr;

HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  core::noteCall("CreateFileW");
  if (path == nullptr || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  uint64_t found = 0;
  {
    std::shared_lock<std::shared_mutex> lk(R().mu);
    for (auto& [id, rec] : R().interfaces)
      if (rec.info.enabled && equalsIgnoreCase(rec.info.symbolicLink, path)) found = id;
  }
  if (found == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto h = std::make_shared<DeviceHandle>();
  h->interfaceId = found;
  h->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  h->name = "device handle";
  return core::registerHandle(h);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned,
                     LPOVERLAPPED ov) {
  core::noteCall("DeviceIoControl");
  const char* refused = (code & 3u) != METHOD_BUFFERED           ? "non-buffered code"
                        : in == nullptr && inLen > 0             ? "missing input buffer"
                        : out == nullptr && outLen > 0           ? "missing output buffer"
                        : returned == nullptr && ov == nullptr   ? "no byte count and no OVERLAPPED"
                                                                 : nullptr;
  if (refused != nullptr) {
    core::violation("iomgr", std::string("DeviceIoControl: ") + refused);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto h = core::lookupHandleAs<DeviceHandle>(device);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Documented as unsupported (the call "fails in unpredictable ways"): reported, then carried out
  // synchronously so that one report is all the caller sees of it.
  if (ov == nullptr && h->overlapped)
    core::violation("iomgr", "DeviceIoControl: a synchronous call (no OVERLAPPED) on a handle opened with "
                             "FILE_FLAG_OVERLAPPED");
  auto r = std::make_shared<IoRequest>();
  r->code = code;
  if (inLen > 0) r->input.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLen);
  r->output.assign(outLen, 0);
  r->outLen = outLen;
  r->handle = device;
  r->overlapped = ov;
  r->callerOut = out;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (ov != nullptr) {
      if (O().byOverlapped.count(ov) != 0) {
        core::violation("iomgr", "DeviceIoControl: OVERLAPPED reused while its request is outstanding");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      O().byOverlapped[ov] = r;
      O().everUsed.insert(ov);
      ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
      ov->InternalHigh = 0;
    }
    r->id = ++O().nextId;
    O().count++;
    O().live[r->id] = r;
    h->outstanding.push_back(r);
  }
  if (ov != nullptr && ov->hEvent != nullptr) ResetEvent(ov->hEvent);
  {
    // The registry lock keeps the target alive while it takes the request.
    std::shared_lock<std::shared_mutex> lk(R().mu);
    auto it = R().interfaces.find(h->interfaceId);
    DeviceTarget* target = it == R().interfaces.end() ? nullptr : it->second.target;
    if (target != nullptr) {
      target->submit(r);
    } else {
      lk.unlock();
      complete(r, STATUS_NO_SUCH_DEVICE, 0);
    }
  }
  if (ov != nullptr) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  core::SchedLock lk(core::schedMutex());
  char what[16];
  std::snprintf(what, sizeof what, "0x%X", static_cast<unsigned>(code));
  while (!r->completed) core::blockOn(lk, &r->waiters, core::kNoDeadline, "DeviceIoControl", what);
  NTSTATUS status = r->status;
  size_t info = r->information;
  lk.unlock();
  // A warning returns FALSE with its error, and the bytes it brought back.
  if (NT_SUCCESS(status) || NT_WARNING(status)) *returned = static_cast<DWORD>(info);
  if (!NT_SUCCESS(status)) {
    SetLastError(win32ErrorFromStatus(status));
    return FALSE;
  }
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  core::noteCall("GetOverlappedResult");
  if (ov == nullptr || transferred == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  (void)device;
  core::SchedLock lk(core::schedMutex());
  if (O().everUsed.count(ov) == 0) {
    lk.unlock();
    core::violation("iomgr", "GetOverlappedResult on an OVERLAPPED never used for a request");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto it = O().byOverlapped.find(ov);
  if (it != O().byOverlapped.end()) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    auto r = it->second;
    while (!r->completed) core::blockOn(lk, &r->waiters, core::kNoDeadline, "GetOverlappedResult", "");
  }
  NTSTATUS status = static_cast<NTSTATUS>(static_cast<ULONG>(ov->Internal));
  // The bytes moved (none after an error; a warning's part that fitted).
  *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (!NT_SUCCESS(status)) {
    SetLastError(win32ErrorFromStatus(status));
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIoEx(HANDLE device, LPOVERLAPPED ov) {
  core::noteCall("CancelIoEx");
  auto h = core::lookupHandleAs<DeviceHandle>(device);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (cancelRequests(*h, ov) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
