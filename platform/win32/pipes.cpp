// Named pipes: server instances (kernel objects behind their handles) and the harness's clients.
// All pipe state is guarded by the scheduler lock, so a writer waiting for room and a client
// waiting for a message block in clock-aware waits.
#include <algorithm>
#include <deque>
#include <memory>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/pipes_test.h"
#include "win32_internal.h"
#include "win32_pipes.h"

namespace core = platform::core;

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr DWORD kOpenModeFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr DWORD kPipeModeFlags = PIPE_NOWAIT | PIPE_READMODE_MESSAGE | PIPE_TYPE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;

class Client;

struct Instance : core::KernelObject {
  std::string key;  // the name, case-folded
  platform::test::PipeInstanceInfo info;
  std::deque<std::vector<uint8_t>> messages;  // written, not yet read
  size_t queuedBytes = 0;
  std::shared_ptr<Client> client;
  bool clientGone = false;  // the client went away; the server has not disconnected yet
  // Disconnected by the server: no client connects until the server calls ConnectNamedPipe.
  bool disconnected = false;
  bool closed = false;
  core::WaitList roomWaiters;     // blocking writers
  core::WaitList messageWaiters;  // the client's reads

  const char* kind() const override { return "pipe"; }
  BOOL close() override;
  // Under the scheduler lock.
  void dropClient();
};

std::vector<std::shared_ptr<Instance>>& Live() {
  static auto* live = new std::vector<std::shared_ptr<Instance>>;  // under schedMutex
  return *live;
}

class Client : public platform::test::PipeClient {
 public:
  explicit Client(std::shared_ptr<Instance> instance) : instance_(instance) {}

  std::optional<std::vector<uint8_t>> readMessage(uint32_t timeoutMs) override {
    core::SchedLock lk(core::schedMutex());
    const core::Ticks deadline = core::nowLocked() + static_cast<core::Ticks>(timeoutMs) * core::kTicksPerMs;
    for (;;) {
      auto inst = instance_.lock();
      if (!connected_ || !inst) return std::nullopt;
      if (!inst->messages.empty()) {
        std::vector<uint8_t> m = std::move(inst->messages.front());
        inst->messages.pop_front();
        inst->queuedBytes -= m.size();
        core::wakeAll(inst->roomWaiters);
        return m;
      }
      if (timeoutMs == 0 || !core::blockOn(lk, &inst->messageWaiters, deadline, "PipeClient::readMessage", inst->key))
        return std::nullopt;
    }
  }
  size_t pending() const override {
    core::SchedLock lk(core::schedMutex());
    auto inst = instance_.lock();
    return connected_ && inst ? inst->messages.size() : 0;
  }
  bool connected() const override {
    core::SchedLock lk(core::schedMutex());
    return connected_;
  }
  void disconnect() override {
    core::SchedLock lk(core::schedMutex());
    if (!connected_) return;
    connected_ = false;
    if (auto inst = instance_.lock(); inst && inst->client.get() == this) {
      inst->client.reset();
      inst->clientGone = true;
      core::wakeAll(inst->roomWaiters);
    }
  }
  // Under the scheduler lock: the server cut the connection.
  void cut() { connected_ = false; }

 private:
  std::weak_ptr<Instance> instance_;
  bool connected_ = true;
};

void Instance::dropClient() {
  if (client) client->cut();
  client.reset();
  clientGone = false;
  messages.clear();
  queuedBytes = 0;
  core::wakeAll(messageWaiters);
  core::wakeAll(roomWaiters);
}

BOOL Instance::close() {
  core::SchedLock lk(core::schedMutex());
  closed = true;
  dropClient();
  auto& live = Live();
  live.erase(std::remove_if(live.begin(), live.end(), [&](const auto& p) { return p.get() == this; }), live.end());
  return TRUE;
}

std::string narrowName(LPCWSTR name) {
  std::string out;
  for (; *name != 0; ++name) out.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
  return out;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes) {
  core::noteCall("CreateNamedPipeW");
  (void)defaultTimeOut;
  if (auto f = core::faultHit("CreateNamedPipeW")) {
    SetLastError(static_cast<DWORD>(*f));
    return INVALID_HANDLE_VALUE;
  }
  const std::string key = name != nullptr ? platform::win32::foldCase(narrowName(name)) : "";
  if (key.size() <= sizeof(kPipePrefix) - 1 || key.compare(0, sizeof(kPipePrefix) - 1, kPipePrefix) != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  bool validSecurity = true;
  auto security = platform::win32::securityText(securityAttributes, &validSecurity);
  if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || (openMode & ~kOpenModeFlags) != 0 || (pipeMode & ~kPipeModeFlags) != 0 ||
      ((pipeMode & PIPE_READMODE_MESSAGE) != 0 && (pipeMode & PIPE_TYPE_MESSAGE) == 0) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES || !validSecurity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto inst = std::make_shared<Instance>();
  inst->key = key;
  inst->name = narrowName(name);
  inst->info = {openMode, pipeMode, maxInstances, outBufferSize, inBufferSize, security, false};
  {
    core::SchedLock lk(core::schedMutex());
    size_t existing = 0;
    DWORD limit = maxInstances;
    for (const auto& p : Live())
      if (p->key == key) {
        existing++;
        limit = std::min(limit, p->info.maxInstances);
      }
    if (existing > 0 && (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (existing >= limit) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    Live().push_back(inst);
  }
  return core::registerHandle(inst);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
  core::noteCall("WriteFile");
  auto inst = core::lookupHandleAs<Instance>(file);
  if (!inst) return fail(ERROR_INVALID_HANDLE);
  if (written == nullptr || overlapped != nullptr || (buffer == nullptr && length != 0))
    return fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  if (auto f = core::faultHit("WriteFile")) return fail(static_cast<DWORD>(*f));
  if ((inst->info.openMode & PIPE_ACCESS_OUTBOUND) == 0) return fail(ERROR_ACCESS_DENIED);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  core::SchedLock lk(core::schedMutex());
  for (;;) {
    if (inst->closed) return fail(ERROR_INVALID_HANDLE);
    if (inst->clientGone) return fail(ERROR_NO_DATA);
    if (!inst->client) return fail(ERROR_PIPE_LISTENING);
    // A message always goes into an empty buffer; behind unread ones it needs room.
    if (inst->messages.empty() || inst->queuedBytes + length <= inst->info.outBufferSize) {
      inst->messages.emplace_back(bytes, bytes + length);
      inst->queuedBytes += length;
      core::wakeAll(inst->messageWaiters);
      *written = length;
      return TRUE;
    }
    if ((inst->info.pipeMode & PIPE_NOWAIT) != 0) return TRUE;  // nothing written
    core::blockOn(lk, &inst->roomWaiters, core::kNoDeadline, "WriteFile", inst->key);
  }
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  core::noteCall("DisconnectNamedPipe");
  auto inst = core::lookupHandleAs<Instance>(pipe);
  if (!inst) return fail(ERROR_INVALID_HANDLE);
  core::SchedLock lk(core::schedMutex());
  inst->dropClient();
  inst->disconnected = true;
  return TRUE;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  core::noteCall("ConnectNamedPipe");
  auto inst = core::lookupHandleAs<Instance>(pipe);
  if (!inst) return fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((inst->info.pipeMode & PIPE_NOWAIT) == 0) {
    core::violation("win32", "ConnectNamedPipe on a blocking pipe instance is not supported");
    return fail(ERROR_INVALID_PARAMETER);
  }
  core::SchedLock lk(core::schedMutex());
  if (inst->client) return fail(ERROR_PIPE_CONNECTED);
  if (inst->clientGone) return fail(ERROR_NO_DATA);
  if (inst->disconnected) {
    inst->disconnected = false;
    return TRUE;
  }
  return fail(ERROR_PIPE_LISTENING);
}

namespace platform::test {

std::shared_ptr<PipeClient> Pipes::connect(const std::string& name, bool remote) {
  const std::string key = platform::win32::foldCase(name);
  core::SchedLock lk(core::schedMutex());
  auto& live = Live();
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    const auto& inst = *it;
    if (inst->key != key || inst->client || inst->clientGone || inst->disconnected) continue;
    if (remote && (inst->info.pipeMode & PIPE_REJECT_REMOTE_CLIENTS) != 0) return nullptr;
    inst->client = std::make_shared<Client>(inst);
    return inst->client;
  }
  return nullptr;
}

std::vector<PipeInstanceInfo> Pipes::instances(const std::string& name) const {
  const std::string key = platform::win32::foldCase(name);
  core::SchedLock lk(core::schedMutex());
  std::vector<PipeInstanceInfo> out;
  for (const auto& inst : Live())
    if (inst->key == key) {
      PipeInstanceInfo info = inst->info;
      info.clientConnected = inst->client != nullptr;
      out.push_back(info);
    }
  return out;
}

Pipes& pipes() {
  static Pipes p;
  return p;
}

}  // namespace platform::test
