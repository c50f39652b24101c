// The console session: its id and lock state as the harness sets them, answered through the
// session query. Every answer is a fresh allocation that the caller must free; the harness can
// count the ones still out.
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "kernel32_core.h"
#include "platform/console_session.h"
#include "platform/core.h"
#include "wtsapi32.h"

namespace platform::win32 {
namespace {

// Returned by WTSGetActiveConsoleSessionId while the console is detached.
constexpr DWORD kNoConsole = 0xFFFFFFFF;

// Holds the values the harness set, and answers holds each WTSINFOEXW the query handed out that
// has not yet gone through WTSFreeMemory. Every access holds mu. ConsoleSession::reset leaves
// answers untouched, so outstandingAnswers keeps counting across resets.
struct SessionState {
  std::mutex mu;
  DWORD sessionId = 1;
  bool console = true;
  platform::test::ConsoleLockState lock = platform::test::ConsoleLockState::Unlocked;
  DWORD level = 1;
  std::set<void*> answers;
};
SessionState& W() {
  // Never deleted, so the state outlives static destruction.
  static SessionState* s = new SessionState;
  return *s;
}

// Maps the harness lock state to the SessionFlags value of each answer. The trailing return covers
// a value outside the three enumerators.
LONG flagsOf(platform::test::ConsoleLockState lock) {
  switch (lock) {
    case platform::test::ConsoleLockState::Locked: return WTS_SESSIONSTATE_LOCK;
    case platform::test::ConsoleLockState::Unlocked: return WTS_SESSIONSTATE_UNLOCK;
    case platform::test::ConsoleLockState::Unknown: return static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN);
  }
  return static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN);
}

}  // namespace
}  // namespace platform::win32

namespace platform::test {

using platform::win32::W;

void ConsoleSession::reset() {
  std::lock_guard<std::mutex> lk(W().mu);
  W().sessionId = 1;
  W().console = true;
  W().lock = ConsoleLockState::Unlocked;
  W().level = 1;
}

void ConsoleSession::setLockState(ConsoleLockState state) {
  std::lock_guard<std::mutex> lk(W().mu);
  W().lock = state;
}

void ConsoleSession::setSessionId(DWORD id) {
  std::lock_guard<std::mutex> lk(W().mu);
  W().sessionId = id;
}

void ConsoleSession::setLevel(DWORD level) {
  std::lock_guard<std::mutex> lk(W().mu);
  W().level = level;
}

void ConsoleSession::detachConsole() {
  std::lock_guard<std::mutex> lk(W().mu);
  W().console = false;
}

void ConsoleSession::attachConsole() {
  std::lock_guard<std::mutex> lk(W().mu);
  W().console = true;
}

size_t ConsoleSession::outstandingAnswers() const {
  std::lock_guard<std::mutex> lk(W().mu);
  return W().answers.size();
}

ConsoleSession& consoleSession() {
  static ConsoleSession s;
  return s;
}

}  // namespace platform::test

using platform::win32::W;

DWORD WTSGetActiveConsoleSessionId() {
  platform::core::noteCall("WTSGetActiveConsoleSessionId");
  std::lock_guard<std::mutex> lk(W().mu);
  return W().console ? W().sessionId : platform::win32::kNoConsole;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned) {
  platform::core::noteCall("WTSQuerySessionInformationW");
  // Outputs are cleared first, so every failing return leaves a null buffer and a zero byte count.
  if (buffer != nullptr) *buffer = nullptr;
  if (bytesReturned != nullptr) *bytesReturned = 0;
  // The server is checked before the other arguments, so a foreign server with a null buffer
  // reports ERROR_INVALID_HANDLE.
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (buffer == nullptr || bytesReturned == nullptr || infoClass != WTSSessionInfoEx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // When faultHit yields a code, the call fails with it before anything is allocated.
  if (auto f = platform::core::faultHit("WTSQuerySessionInformationW")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  // Allocated before the lock is taken; a failed allocation reports ERROR_NOT_ENOUGH_MEMORY
  // instead of throwing.
  auto* info = new (std::nothrow) WTSINFOEXW;
  if (info == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memset(info, 0, sizeof *info);
  {
    std::lock_guard<std::mutex> lk(W().mu);
    // Only the current session id of an attached console gets an answer. With the default id 1,
    // asking for session 2 fails with ERROR_INVALID_PARAMETER, and the allocation is released
    // first.
    if (!W().console || sessionId != W().sessionId) {
      delete info;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    info->Level = W().level;
    info->Data.WTSInfoExLevel1.SessionId = sessionId;
    info->Data.WTSInfoExLevel1.SessionState = WTSActive;
    info->Data.WTSInfoExLevel1.SessionFlags = platform::win32::flagsOf(W().lock);
    // Recorded under the same lock as the reads, so outstandingAnswers counts the answer before
    // the caller ever sees the pointer.
    W().answers.insert(info);
  }
  *buffer = reinterpret_cast<LPWSTR>(info);
  *bytesReturned = sizeof(WTSINFOEXW);
  return TRUE;
}

void WTSFreeMemory(PVOID memory) {
  platform::core::noteCall("WTSFreeMemory");
  if (memory == nullptr) return;
  bool known;
  {
    std::lock_guard<std::mutex> lk(W().mu);
    // Erasing the pointer from answers is what allows the delete. Freeing the same pointer a
    // second time finds nothing, so it is reported as a violation and is not deleted twice.
    known = W().answers.erase(memory) != 0;
  }
  if (!known) {
    platform::core::violation("win32", "WTSFreeMemory of memory the session query did not hand out");
    return;
  }
  // Runs outside the lock, after the pointer has already left answers.
  delete static_cast<WTSINFOEXW*>(memory);
}
