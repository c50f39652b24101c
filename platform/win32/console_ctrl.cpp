// Console control handlers and the harness's injection of control events.
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/win32_services_test.h"
#include "win32_console.h"

namespace {

// The handler list is shared by SetConsoleCtrlHandler and the harness, and mu guards every access
// to it.
struct ConsoleState {
  mutable std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;  // oldest first
};
ConsoleState& C() {
  // The state is never freed, so it stays valid while other statics are being destroyed.
  static ConsoleState* c = new ConsoleState;
  return *c;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add) {
  platform::core::noteCall("SetConsoleCtrlHandler");
  // A null routine (ignore Ctrl+C in this process) has no meaning without a console.
  if (handlerRoutine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (add) {
    // The injected fault applies only to adding, and its value becomes the last error.
    if (auto f = platform::core::faultHit("SetConsoleCtrlHandler")) {
      SetLastError(static_cast<DWORD>(*f));
      return FALSE;
    }
    std::lock_guard<std::mutex> lk(C().mu);
    C().handlers.push_back(handlerRoutine);
    return TRUE;
  }
  std::lock_guard<std::mutex> lk(C().mu);
  auto& h = C().handlers;
  // The search runs from the newest handler, so removing a routine registered twice drops its
  // latest copy. std::next(it).base() turns the reverse iterator into the forward iterator for the
  // same element.
  auto it = std::find(h.rbegin(), h.rend(), handlerRoutine);
  if (it == h.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  h.erase(std::next(it).base());
  return TRUE;
}

// ---- Harness ----
namespace platform::test {

std::vector<BOOL> ConsoleControl::inject(DWORD ctrlType) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::mutex> lk(C().mu);
    // The handlers are copied newest first under the lock, then called without it, so a handler
    // may add or remove handlers.
    handlers.assign(C().handlers.rbegin(), C().handlers.rend());
  }
  auto answers = std::make_shared<std::vector<BOOL>>();
  // Delivery stops at the first handler that returns TRUE, and answers holds one entry per handler
  // called. With three handlers where the second returns TRUE, answers is {FALSE, TRUE}.
  auto deliver = [handlers, answers, ctrlType] {
    for (PHANDLER_ROUTINE routine : handlers) {
      BOOL handled = routine(ctrlType);
      answers->push_back(handled);
      if (handled) break;
    }
    return DWORD{0};
  };
  // The handlers run on their own participant thread, which is waited for before answers is read.
  HANDLE thread = platform::core::startParticipant("console/ctrl#" + std::to_string(ctrlType), deliver);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return *answers;
}

size_t ConsoleControl::handlerCount() const {
  std::lock_guard<std::mutex> lk(C().mu);
  return C().handlers.size();
}

ConsoleControl& consoleControl() {
  static ConsoleControl c;
  return c;
}

}  // namespace platform::test
