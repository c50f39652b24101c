// Shared between the core's own files.
#pragma once

#include "platform/core.h"
#include "platform/test.h"

namespace platform::core {

// A thread's waitable object: signalled when its routine returns.
class ThreadObject : public KernelObject {
 public:
  const char* kind() const override { return "thread"; }
  bool waitable() const override { return true; }
  bool isSignaled() const override { return finished; }
  // Under the scheduler lock.
  void finish(DWORD code) {
    exitCode = code;
    finished = true;
    wakeAll(waiters);
  }
  bool finished = false;
  DWORD exitCode = 0;
};

// Gives a thread that is to run another participant the thread-local state of a new thread.
void resetThreadLocals();

// The handle table's lock, held across a fork so that the child gets a whole table.
void lockHandlesForFork();
void unlockHandlesForFork();

// Hands a failure text to the failure handler (without taking the scheduler lock).
void reportFailure(const std::string& text);
[[noreturn]] void fatalLocked(const std::string& message);

}  // namespace platform::core
