// Shared between the core's own files.
#pragma once

#include <mutex>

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

// Held across a fork, taken after the scheduler lock, so that a child gets each piece of the core's
// state whole and its lock free whatever the parent's other threads were doing: the handle table,
// the bookkeeping of CreateThread and the module names (objects), the fault points and the runtime
// checks (failures). In the child the bookkeeping of CreateThread keeps only the forking thread.
void lockObjectsForFork();
void unlockObjectsForFork();
void unlockObjectsInForkedChild();
void lockFailuresForFork();
void unlockFailuresForFork();

// Held while a platform thread frees or allocates what the platform made for it (its participant,
// its name, a closed object; not its routine's captures, which may wait for another platform
// thread as they go), and across a fork, taken before the scheduler lock: a
// child never inherits an allocator's lock that such a thread held. Recursive: a routine's captures
// may close handles as they go.
std::recursive_mutex& platformFreesMutex();
// In the forked child, alone, in place of letting the parent's go.
void freshPlatformFreesMutexInForkedChild();

// Whether the process has begun to end (its main thread has left the platform, or exit has begun):
// then the watchdog judges nothing, and no failure is handed to the failure handler (watchdog.cpp).
bool processEnding();

// Hands a failure text to the failure handler (without taking the scheduler lock).
void reportFailure(const std::string& text);
[[noreturn]] void fatalLocked(const std::string& message);

}  // namespace platform::core
