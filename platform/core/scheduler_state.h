// The scheduler's state, shared by the scheduler (clock, waits, participants, timers) and the
// watchdog with the fork handlers, which stand in a file of their own.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_internal.h"

namespace platform::core {

struct Participant {
  std::string name;
  Waiter* waiter = nullptr;
  const char* lastCall = "";
  // The processor-time clock of the participant's thread, bound by that thread itself (so never
  // read before it runs or after it has deregistered). Read and written under the scheduler lock.
  bool hasCpuClock = false;
  clockid_t cpuClock{};
  int64_t cpuNs = -1;  // its reading at the watchdog's last check
  // Its thread's id (0 until that thread runs it), and how often the kernel had put that thread on
  // a processor at the watchdog's last check (-1 before the first): a thread that naps or polls
  // outside the platform uses almost no processor time yet wakes all the while.
  long tid = 0;
  int64_t timesRun = -1;
  // The watchdog's last check at which the participant was blocked in the platform or its reading
  // moved; unset before the watchdog's first check. Only the dump reads it.
  std::optional<std::chrono::steady_clock::time_point> busyAt;
};

// A waiter's release word: pending while it waits, sleeping once it may sleep in the kernel on the
// word, released when its waker let it go (the last thing the waker touches of it).
enum : uint32_t { kPending = 0, kReleased = 1, kSleeping = 2 };

struct Waiter {
  std::atomic<uint32_t> release{kPending};
  bool woken = false;
  bool timedOut = false;
  Ticks deadline = kNoDeadline;
  WaitList* list = nullptr;
  Participant* part = nullptr;
  const char* kind = "";
  std::string name;
  uint64_t seq = 0;
};

struct Scheduled {
  Ticks at;
  uint64_t id;
  std::function<void()> fn;
};

struct Sched {
  SchedMutex mu;
  uint64_t generation = 0;  // a forked child's scheduler is newer than its parent's
  bool virtualMode = true;
  bool started = false;  // a participant exists: the mode is fixed
  Ticks vnow = 0;
  std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
  std::vector<Participant*> participants;
  int running = 0;
  std::vector<Waiter*> blocked;
  uint64_t seq = 0;
  std::atomic<uint64_t> progress{0};
  // Timer service.
  std::vector<Scheduled> timers;
  uint64_t timerIds = 0;
  uint64_t runningTimer = 0;
  WaitList timerList;
  bool timerStarted = false;
  // Watchdog.
  bool watchdogStarted = false;
  uint64_t watchdogPeriodMs = 5000;
  Ticks budget = msToTicks(platform::test::kDefaultVirtualBudgetMs);
  std::vector<std::function<std::string()>> dumpProviders;
};

// The process's scheduler (a forked child's own once it has forked).
Sched& S();

// Scheduler (scheduler.cpp).
std::string dumpLocked();
std::string formatTicks(Ticks t);
bool blockedInPlatform(const Participant* p);
// The processor time the participant's thread used since the last call (ns, -1 when unknown);
// under the lock.
int64_t processorUsedLocked(Participant* p);
// In a forked child, alone: a scheduler of its own, the forking thread its only participant.
void startSchedulerInForkedChild();

// Watchdog and fork (watchdog.cpp).
// Around a fork; registered once, when the scheduler is made.
void registerForkHandlers();
// The process is watched from its first participant on; under the scheduler lock.
void watchLocked();
// Makes a platform thread by `make` (under the scheduler lock); the new thread calls
// threadStarted() first.
void startPlatformThread(const std::function<void()>& make);
void threadStarted();
// A platform thread has run its last platform code and ends; under the scheduler lock. A fork waits
// until it has ended.
void threadEndsLocked();
// Whether this process is a forked child, which ends when its own last thread does: every platform
// thread ends with its routine and the watchdog's thread never keeps it alive (the rule is stated
// where it is kept, in watchdog.cpp).
bool endsWithOwnLastThread();
// A ThreadScope begins or ends on the calling thread; under the scheduler lock.
void scopeEntersLocked();
void scopeLeavesLocked();
// A platform routine begins or has returned on the calling thread: while it runs, an exit it calls
// begins the process's end.
void routineRunsOnThisThread(bool runs);

}  // namespace platform::core
