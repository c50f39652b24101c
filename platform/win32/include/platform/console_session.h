// The harness side of the console session: which session owns the console, whether it is locked,
// and how the session query answers. Changes are visible to the next query. The query fails as
// a fault point too: faults().arm("WTSQuerySessionInformationW", rule, win32Error).
#pragma once

#include <cstddef>

#include "wintypes.h"

namespace platform::test {

enum class ConsoleLockState {
  Locked,    // SessionFlags WTS_SESSIONSTATE_LOCK
  Unlocked,  // WTS_SESSIONSTATE_UNLOCK
  Unknown,   // WTS_SESSIONSTATE_UNKNOWN
};

class ConsoleSession {
 public:
  // Session 1 on the console, unlocked, level-1 answers.
  void reset();
  void setLockState(ConsoleLockState state);
  void setSessionId(DWORD id);
  // The Level the query reports (the product reads SessionFlags only from a level-1 answer).
  void setLevel(DWORD level);
  // No session attached to the console: the console session id becomes 0xFFFFFFFF.
  void detachConsole();
  void attachConsole();
  // Answers handed out by the query and not yet freed with WTSFreeMemory.
  size_t outstandingAnswers() const;
};
ConsoleSession& consoleSession();

}  // namespace platform::test
