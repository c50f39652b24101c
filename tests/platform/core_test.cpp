// The clock, waits, events, threads and critical sections of the stand-in's core.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ViolationCapture.h"
#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/test.h"
#include "platform/worker.h"

using platform::core::now;
using platform::core::kTicksPerMs;

#if defined(__SANITIZE_THREAD__)
// The fork-style death test's child starts threads, as a forked child of the stand-in may:
// ThreadSanitizer ends such a child unless told otherwise.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

TEST(VirtualClock, LongWaitsCostNoRealTime) {
  auto start = std::chrono::steady_clock::now();
  auto t0 = now();
  Sleep(30000);
  EXPECT_EQ(now() - t0, 30000 * kTicksPerMs);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_TIMEOUT);
  EXPECT_EQ(now() - t0, 35000 * kTicksPerMs);
  CloseHandle(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(VirtualClock, AdvancesOnlyWhenEveryParticipantIsBlocked) {
  // A thread that keeps running (spinning on a flag, not a clock-aware wait) holds the clock still.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> observed{-1};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto t0 = now();
  HANDLE worker = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    auto* flags = static_cast<std::pair<std::atomic<bool>*, HANDLE>*>(p);
    while (!flags->first->load()) {
    }
    SetEvent(flags->second);
    delete flags;
    return 0;
  }, new std::pair<std::atomic<bool>*, HANDLE>(&stop, done), 0, nullptr);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    observed = now() - t0;
    stop = true;
  });
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_EQ(observed.load(), 0) << "the clock moved while a participant was running";
  EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
  CloseHandle(worker);
  CloseHandle(done);
}

TEST(VirtualClock, WakerReleasesWaiterBeforeTimeAdvances) {
  // The worker sets the event at virtual 100 ms; the main waits with a 200 ms limit. Many rounds:
  // the wait must never time out, i.e. the clock never jumps between the wake and the return.
  for (int round = 0; round < 50; ++round) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      Sleep(100);
      SetEvent(static_cast<HANDLE>(p));
      return 7;
    }, e, 0, nullptr);
    auto t0 = now();
    ASSERT_EQ(WaitForSingleObject(e, 200), WAIT_OBJECT_0);
    EXPECT_EQ(now() - t0, 100 * kTicksPerMs);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(e);
  }
}

TEST(VirtualClock, ScheduledCallsRunInDeadlineOrder) {
  std::vector<int> order;
  std::mutex mu;
  auto base = now();
  platform::core::schedule(base + 30 * kTicksPerMs, [&] { std::lock_guard<std::mutex> l(mu); order.push_back(3); });
  platform::core::schedule(base + 10 * kTicksPerMs, [&] { std::lock_guard<std::mutex> l(mu); order.push_back(1); });
  auto cancelled = platform::core::schedule(base + 20 * kTicksPerMs, [&] { order.push_back(2); });
  EXPECT_TRUE(platform::core::cancelScheduled(cancelled));
  platform::test::runFor(50);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// The timer service sleeps until its next timer; a timer scheduled or cancelled meanwhile still runs
// at its own time, and a cancelled one holds nothing up.
TEST(VirtualClock, TimersRunAtTheirTimeWhateverTheServiceWaitsFor) {
  struct Case {
    const char* name;
    int64_t waitedFor;  // the timer the service sleeps towards (ms from the start)
    bool cancelIt;      // cancelled once the service sleeps
    int64_t added;      // scheduled once the service sleeps
  };
  const Case cases[] = {
      {"an earlier timer", 100, false, 30},
      {"a later timer", 100, false, 160},
      {"the waited-for timer cancelled, a later one added", 100, true, 160},
      {"the waited-for timer cancelled, an earlier one added", 100, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int64_t> ranAt;
    const auto base = now();
    auto record = [&] {
      std::lock_guard<std::mutex> l(mu);
      ranAt.push_back((now() - base) / kTicksPerMs);
    };
    const uint64_t waited = platform::core::schedule(base + c.waitedFor * kTicksPerMs, record);
    platform::test::runFor(1);  // the service now sleeps towards the first timer
    if (c.cancelIt) {
      EXPECT_TRUE(platform::core::cancelScheduled(waited));
    }
    platform::core::schedule(base + c.added * kTicksPerMs, record);
    platform::test::runFor(300);
    std::vector<int64_t> expected;
    if (!c.cancelIt) expected.push_back(c.waitedFor);
    expected.push_back(c.added);
    std::sort(expected.begin(), expected.end());
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(ranAt, expected);
  }
}

TEST(VirtualClockDeathTest, DeadlockIsReportedWithWhatEachThreadWaitsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
      },
      ::testing::ExitedWithCode(3), "deadlock(.|\n)*test/main: blocked on event");
}

TEST(VirtualClockDeathTest, RunawayClockExceedsTheBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::test::setVirtualBudgetMs(60000);
        for (;;) Sleep(64);  // a poll that never ends
      },
      ::testing::ExitedWithCode(3), "virtual-time budget exceeded");
}

// The watchdog judges hangs, not slowness: a participant that computes through several periods
// without a platform event, or waits that long for a plain thread that computes, is slow; one
// blocked outside the platform while nothing works (here on a plain mutex that another thread holds
// forever) is hung, and the report names what each participant is doing.
TEST(Watchdog, ComputingLongerThanThePeriodIsNoHang) {
  platform::test::setWatchdogPeriodMs(300);
  auto compute = [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    uint64_t rounds = 0;
    while (std::chrono::steady_clock::now() < end) ++rounds;
    return rounds;
  };
  EXPECT_GT(compute(), 0u) << "on the participant";
  uint64_t rounds = 0;
  std::thread plain([&] { rounds = compute(); });
  plain.join();
  EXPECT_GT(rounds, 0u) << "on a plain thread the participant joins";
  platform::test::setWatchdogPeriodMs(5000);
}

// Blocks the calling thread on a plain mutex that another thread holds forever.
void blockOnAMutexHeldForever() {
  static std::mutex held;
  std::promise<void> locked;
  std::thread owner([&locked] {
    held.lock();
    locked.set_value();
    for (;;) pause();
  });
  owner.detach();
  locked.get_future().wait();
  held.lock();
}

// A participant hung outside the platform is reported, also beside a plain thread that naps 100 ms
// at a time for good with every signal blocked, as a sanitizer's service thread does (the thread
// sanitizer's): its wake-ups and its state are no work. (The alarm ends the case if the hang goes
// unreported.)
TEST(WatchdogDeathTest, ParticipantBlockedOutsideThePlatformIsAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool besideAServiceThread : {false, true}) {
    SCOPED_TRACE(besideAServiceThread ? "beside a thread like a sanitizer's service thread" : "alone");
    EXPECT_EXIT(
        {
          alarm(120);
          if (besideAServiceThread) {
            sigset_t all;
            sigset_t before;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &before);
            std::thread([] {
              for (;;) {
                timespec t{0, 100 * 1000 * 1000};
                nanosleep(&t, nullptr);
              }
            }).detach();
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
          }
          platform::test::setWatchdogPeriodMs(500);
          // A participant blocked in the platform with no deadline beside the hung one.
          HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); }, never, 0,
                       nullptr);
          blockOnAMutexHeldForever();
        },
        ::testing::ExitedWithCode(3),
        "watchdog: no platform event for [0-9]+ ms of real time, and nothing in the process used the processor"
        "(.|\n)*test/main: running, no processor time for [0-9]+ ms \\(blocked outside the platform\\)"
        "(.|\n)*: blocked on event");
  }
}

// A child process that has ended is no work, reaped or not: a participant hung outside the platform
// beside such a child is reported. (The alarm ends the case if the hang goes unreported.)
TEST(WatchdogDeathTest, EndedChildIsNoProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        platform::test::setWatchdogPeriodMs(500);
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); }, never, 0,
                     nullptr);
        const pid_t child = fork();
        if (child == 0) _exit(0);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // ended, left unreaped
        for (;;) pause();
      },
      ::testing::ExitedWithCode(3),
      "watchdog: no platform event for [0-9]+ ms of real time, and nothing in the process used the processor"
      "(.|\n)*test/main: running, no processor time for [0-9]+ ms \\(blocked outside the platform\\)");
}

// A child forked without exec (the fast death-test style) has a scheduler of its own: its thread is
// the only participant and the clock works, whatever the parent's threads were doing at the fork
// (here the timer service waits for a timer, a pool thread for an item). A timer the child
// schedules runs on a timer service of its own, an item it posts on a thread of its own. (The alarm
// ends the child if its clock stands still.)
TEST(VirtualClockDeathTest, ForkedChildKeepsAWorkingClock) {
  platform::core::ThreadPool pool("test/pool");
  pool.post([] {});
  const auto base = now();
  std::atomic<bool> parentTimerRan{false};
  const uint64_t pending = platform::core::schedule(base + 50 * kTicksPerMs, [&] { parentTimerRan = true; });
  platform::test::runFor(1);  // the timer service waits for the parent's timer
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        alarm(60);
        const auto t0 = now();
        Sleep(200);  // past the parent's timer: it does not run here
        if (now() - t0 != 200 * kTicksPerMs || parentTimerRan) _exit(1);
        HANDLE fired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        platform::core::schedule(now() + 30 * kTicksPerMs, [fired] { SetEvent(fired); });
        if (WaitForSingleObject(fired, 1000) != WAIT_OBJECT_0 || now() - t0 != 230 * kTicksPerMs) _exit(2);
        HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        pool.post([ran] { SetEvent(ran); });
        if (WaitForSingleObject(ran, 1000) != WAIT_OBJECT_0) _exit(5);
        HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
          Sleep(100);
          return 5;
        }, nullptr, 0, nullptr);
        DWORD code = 0;
        if (WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(t, &code) || code != 5) _exit(3);
        _exit(now() - t0 == 330 * kTicksPerMs ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::test::runFor(100);
  EXPECT_TRUE(parentTimerRan.load());
  EXPECT_FALSE(platform::core::cancelScheduled(pending));
}

// A timer callback blocked for good stops the timer service: whatever is queued behind it can never
// run, so a process whose every participant waits with no deadline is deadlocked, whenever the
// queued timer came and whoever queued it. (The alarm ends the case if the deadlock goes unreported.)
enum class QueuedBehind { Nothing, LaterTimer, TimerDueWithIt, TimerFromTheCallback, TimerOnceItBlocked };

void blockTheTimerServiceThenWaitForever(QueuedBehind queued) {
  alarm(120);
  static HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static HANDLE blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static QueuedBehind what = queued;
  const auto at = now() + 10 * kTicksPerMs;
  platform::core::schedule(at, [] {
    if (what == QueuedBehind::TimerFromTheCallback) platform::core::schedule(now() + 10 * kTicksPerMs, [] {});
    SetEvent(blocked);
    WaitForSingleObject(never, INFINITE);
  });
  if (queued == QueuedBehind::LaterTimer) platform::core::schedule(at + 10 * kTicksPerMs, [] {});
  if (queued == QueuedBehind::TimerDueWithIt) platform::core::schedule(at, [] {});
  WaitForSingleObject(blocked, INFINITE);
  if (queued == QueuedBehind::TimerOnceItBlocked) platform::core::schedule(now() + 10 * kTicksPerMs, [] {});
  WaitForSingleObject(never, INFINITE);
}

TEST(VirtualClockDeathTest, TimerCallbackBlockedForGoodIsADeadlockWhateverIsQueuedBehindIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    QueuedBehind queued;
    int timersQueued;
  };
  const Case cases[] = {
      {"nothing queued behind it", QueuedBehind::Nothing, 0},
      {"a later timer queued before it ran", QueuedBehind::LaterTimer, 1},
      {"a timer due at the same instant", QueuedBehind::TimerDueWithIt, 1},
      {"a timer the callback queued before it blocked", QueuedBehind::TimerFromTheCallback, 1},
      {"a timer queued once it blocked", QueuedBehind::TimerOnceItBlocked, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(blockTheTimerServiceThenWaitForever(c.queued), ::testing::ExitedWithCode(3),
                "deadlock(.|\n)*test/main: blocked on event(.|\n)*timer-service: blocked on event"
                "(.|\n)*timers queued: " + std::to_string(c.timersQueued));
  }
}

// How a child process ended.
std::string describeStatus(int status) {
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

// Forks children while `churn` runs over and over on another thread, so that forks fall inside it
// while it holds the lock it takes. Each child first runs `inChild` (which takes the same lock),
// then uses the platform as any child may: a thread and a wait on it, a timer, an event. A child
// that fails exits with a code of its own; one that hangs is ended by its alarm (SIGALRM, 14).
// The churns allocate nothing inside the lock: a child forked while another thread is inside the
// address sanitizer's allocator may find that allocator's lock held, which is no lock of the
// platform's. The churner pauses between rounds, so that a fork waiting for the lock gets it.
struct ForkOutcome {
  int failed = 0;
  std::string statuses;  // of the failed children
};

ForkOutcome forkWhileChurning(const std::function<void()>& churn, const std::function<bool()>& inChild) {
  constexpr int kChildren = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churner([&] {
    while (!stop) {
      churn();
      rounds++;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      if (!inChild()) _exit(10);
      HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, nullptr);
      DWORD code = 0;
      if (t == nullptr || WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(t, &code) ||
          code != 7)
        _exit(12);
      HANDLE fired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      platform::core::schedule(now() + 5 * kTicksPerMs, [fired] { SetEvent(fired); });
      if (fired == nullptr || WaitForSingleObject(fired, 1000) != WAIT_OBJECT_0) _exit(13);
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  stop = true;
  churner.join();
  ForkOutcome outcome;
  outcome.failed = kChildren - static_cast<int>(children.size());
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    outcome.failed++;
    outcome.statuses += " " + describeStatus(status);
  }
  return outcome;
}

// A failure handler that takes its time to copy (the runtime checks copy the handler under their
// lock) and swallows what it is handed.
struct SlowToCopyHandler {
  SlowToCopyHandler() = default;
  SlowToCopyHandler(const SlowToCopyHandler&) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  void operator()(const std::string&) const {}
};

// A child forked while a thread of its parent holds one of the platform's locks gets that lock
// free: the fork holds each of them, so that the state it guards is whole and the lock free in the
// child, and the child's platform calls work. The churns hold each lock long: long names that
// differ only at their end, big tables, a handler slow to copy.
TEST(Fork, ChildGetsEveryPlatformLockFreeWhateverItsParentsThreadsHold) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps a joinable thread of the parent (the churner) as live in the child,
  // and ends a child whose new thread gets that thread's id; and its 120 forks outlast the test's
  // time-out on a busy machine. The lock state across a fork is the same without it.
  GTEST_SKIP() << "forks while a joinable thread runs: not under the thread sanitizer";
#endif
  std::vector<std::string> longNames;
  for (int i = 0; i < 16; ++i) longNames.push_back(std::string(1 << 20, 'm') + std::to_string(i));
  HANDLE churnEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> handles;
  auto armLongNames = [&] {
    for (const std::string& name : longNames)
      platform::test::faults().arm(name, platform::test::FaultRule::always(), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::function<void()> churn;
    std::function<bool()> inChild;
    std::function<void()> tearDown;
  };
  const std::vector<Case> cases = {
      {"the scheduler", [] {},
       [&] {
         SetEvent(churnEvent);
         ResetEvent(churnEvent);
       },
       [] {
         Sleep(1);
         return true;
       },
       [] {}},
      {"the handle table",
       [&] {
         platform::core::ModuleScope scope("fork-handles.dll");
         for (int i = 0; i < 20000; ++i) handles.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
       },
       [] { platform::core::openHandlesOf("fork-handles.dll"); },
       [] {
         HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         return e != nullptr && CloseHandle(e);
       },
       [&] {
         for (HANDLE h : handles) CloseHandle(h);
       }},
      {"the bookkeeping of CreateThread",
       [&] {
         for (const std::string& name : longNames) {
           platform::core::ModuleScope scope(name);
           HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
           WaitForSingleObject(t, INFINITE);
           CloseHandle(t);
         }
       },
       [&] {
         for (const std::string& name : longNames) platform::core::runningCreatedThreads(name);
       },
       [] { return platform::core::runningCreatedThreads("fork-child.dll") == 0; }, [] {}},
      {"the module names", [] {},
       [&] {
         for (const std::string& name : longNames) platform::core::ModuleScope scope(name);
       },
       [] {
         platform::core::ModuleScope scope("fork-child.dll");
         return std::string(platform::core::currentModule()) == "fork-child.dll";
       },
       [] {}},
      {"the runtime checks", [] { platform::test::setFailureHandler(SlowToCopyHandler()); },
       [] { platform::core::violation("fork test", "churn"); },
       [] { return !platform::test::violations().empty(); },
       [] {
         platform::test::clearViolations();
         platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
       }},
      {"the fault points", armLongNames, armLongNames,
       [] { return platform::test::faults().log().empty(); },
       [] { platform::test::faults().clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const ForkOutcome outcome = forkWhileChurning(c.churn, c.inChild);
    c.tearDown();
    EXPECT_EQ(outcome.failed, 0) << "of 20 children;" << outcome.statuses;
  }
  CloseHandle(churnEvent);
}

// A child counts, of the threads made with CreateThread, only the one that forked it, if it is one:
// the others are its parent's.
TEST(Fork, ChildCountsOnlyTheCreatedThreadThatForkedIt) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE other;
  {
    platform::core::ModuleScope scope("fork-other.dll");
    other = CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); }, release, 0,
                         nullptr);
  }
  platform::core::ModuleScope scope("fork-own.dll");
  HANDLE forker = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      const bool counted = platform::core::runningCreatedThreads() == 1 &&
                           platform::core::runningCreatedThreads("fork-own.dll") == 1 &&
                           platform::core::runningCreatedThreads("fork-other.dll") == 0;
      _exit(counted ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }, nullptr, 0, nullptr);
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(forker, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(forker, &code));
  EXPECT_EQ(code, 0u) << "the child counted threads that are not its own";
  SetEvent(release);
  WaitForSingleObject(other, INFINITE);
  CloseHandle(forker);
  CloseHandle(other);
  CloseHandle(release);
}

bool runAPlatformThread();

// All a pipe gives until its writers have closed it; the pipe's end is closed then.
std::string readToEndAndClose(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// A forked child is judged from its first platform thread on: one that starts a platform thread and
// then hangs outside the platform (here in pause()) is reported by its own watchdog, not left to
// the test runner (its alarm).
TEST(Fork, ChildIsJudgedFromItsFirstPlatformThreadOn) {
  constexpr int kChildren = 5;
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  struct Child {
    pid_t pid;
    int output;
  };
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      alarm(120);
      if (!runAPlatformThread()) _exit(9);
      for (;;) pause();
    }
    close(out[1]);
    children.push_back({pid, out[0]});
  }
  platform::test::setWatchdogPeriodMs(5000);
  for (const Child& child : children) {
    const std::string text = readToEndAndClose(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << describeStatus(status);
    EXPECT_NE(text.find("watchdog: no platform event"), std::string::npos) << text;
  }
}

// Holds the thread it runs on for 400 ms, as a starved thread is held.
void holdThisThread(int) {
  const int saved = errno;
  timespec left{0, 400 * 1000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// Makes every check of the watchdog come late: a timer signal holds the watchdog's thread for 400 ms
// every 450 ms, so that its checks come about every half second, past a period of 300 ms.
void delayEveryWatchdogCheck() {
  platform::test::setWatchdogPeriodMs(300);
  pid_t watchdog = 0;
  while (watchdog == 0) {
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (const dirent* e = readdir(tasks)) {
      std::string name;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
      if (name == "watchdog") watchdog = static_cast<pid_t>(std::atoi(e->d_name));
    }
    closedir(tasks);
    if (watchdog == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct sigaction hold {};
  hold.sa_handler = holdThisThread;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &hold, nullptr), 0);
  sigevent toWatchdog{};
  toWatchdog.sigev_notify = SIGEV_THREAD_ID;
  toWatchdog.sigev_signo = SIGUSR1;
  toWatchdog._sigev_un._tid = watchdog;
  timer_t timer{};
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &toWatchdog, &timer), 0);
  const itimerspec every{{0, 450 * 1000 * 1000}, {0, 450 * 1000 * 1000}};
  ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
}

// The watchdog judges what the process did since its last check, however late the check comes: a
// plain thread that computes (here for 3 s, the participant joining it) is work at every late check,
// and a participant hung outside the platform while nothing computes is still reported.
TEST(WatchdogDeathTest, LateChecksJudgeWhatTheProcessDidSinceTheLastCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        delayEveryWatchdogCheck();
        std::thread plain([] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
          while (std::chrono::steady_clock::now() < end) {
          }
        });
        plain.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        delayEveryWatchdogCheck();
        blockOnAMutexHeldForever();
      },
      ::testing::ExitedWithCode(3),
      "watchdog: no platform event for [0-9]+ ms of real time, and nothing in the process used the processor"
      "(.|\n)*test/main: running, no processor time for [0-9]+ ms \\(blocked outside the platform\\)");
}

// Uses `ms` of the calling thread's processor time, however long that takes in real time.
void useProcessorFor(double ms) {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  const double end = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6 + ms;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  } while (ts.tv_sec * 1e3 + ts.tv_nsec / 1e6 < end);
}

// `threads` plain threads, each using `burstMs` of processor time every 10 ms, 150 times.
void spreadWorkOver(int threads, double burstMs) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([burstMs] {
      for (int round = 0; round < 150; ++round) {
        useProcessorFor(burstMs);
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>((10 - burstMs) * 1000)));
      }
    });
  for (std::thread& w : workers) w.join();
}

// A fresh plain thread for each 4 ms of work, one every 20 ms, 75 times.
void freshThreadPerBurst() {
  for (int round = 0; round < 75; ++round) {
    std::thread([] { useProcessorFor(4); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

// Runs a short program 30 times, one after another, waiting for each.
void runShortProgram30Times() {
  for (int i = 0; i < 30; ++i) {
    char sleepPath[] = "/bin/sleep";
    char length[] = "0.05";
    char* argv[] = {sleepPath, length, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) _exit(20);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(21);
  }
}

// A child forks a helper and ends at once; the helper computes for 1.5 s of processor time, then
// writes to a pipe, which the participant reads meanwhile (blocked outside the platform).
void readFromAHelperLeftByAnEndedChild() {
  int fds[2];
  if (pipe(fds) != 0) _exit(20);
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      close(fds[0]);
      useProcessorFor(1500);
      (void)!write(fds[1], "x", 1);
      _exit(0);
    }
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) _exit(21);
  char c = 0;
  if (read(fds[0], &c, 1) != 1) _exit(22);
  close(fds[0]);
}

// A child that computes without end, stopped for 75 ms and let run for 25 ms in turn by a plain
// thread, 15 times; the participant joins that thread.
void waitForAPacedChild() {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) useProcessorFor(1);
  }
  std::thread pacer([child] {
    for (int i = 0; i < 15; ++i) {
      kill(child, SIGSTOP);
      usleep(75 * 1000);
      kill(child, SIGCONT);
      usleep(25 * 1000);
    }
    kill(child, SIGKILL);
  });
  pacer.join();
  waitpid(child, nullptr, 0);
}

// A child stopped for good whose own child computes 1.5 s of processor time; the participant waits
// for the grandchild's pipe to close.
void waitForAGrandchildUnderAStoppedChild() {
  int fds[2];
  if (pipe(fds) != 0) _exit(20);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (fork() == 0) {
      close(fds[0]);
      useProcessorFor(1500);
      _exit(0);
    }
    close(fds[1]);
    raise(SIGSTOP);
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  while (read(fds[0], &c, 1) > 0) {
  }
  close(fds[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A plain thread that waits 1.5 s by naps of `napMs` (or by polls with that time-out), as a thread
// waits for something outside the process: it uses well under 1% of the processor, yet wakes all
// the while.
void napFor1500Ms(int napMs, bool polling) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    if (polling) {
      if (poll(nullptr, 0, napMs) != 0) _exit(20);
    } else {
      timespec t{0, napMs * 1000L * 1000L};
      if (nanosleep(&t, nullptr) != 0) _exit(21);
    }
  }
}

// The watchdog judges the work of the process as a whole, whenever it looks: a participant that
// waits outside the platform (for a program it runs, a plain thread it joins, a pipe) is no hang
// while a process it started runs or ran since the last look, at any depth (a helper a child left
// behind, a grandchild under a stopped child, a child that runs only now and then), or while the
// process's threads compute, however the work is spread over threads, whether each uses little of
// a processor and whether they have ended by the time the watchdog looks, or while a plain thread
// it joins naps or polls with short time-outs. Each case lasts several periods.
TEST(WatchdogDeathTest, WorkOfTheProcessAsAWholeIsNoHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> work;
    bool onTheParticipant;  // else on a plain thread the participant joins
  };
  const Case cases[] = {
      {"a short program run 30 times, each waited for", runShortProgram30Times, true},
      {"8 threads each computing 2% of the time", [] { spreadWorkOver(8, 0.2); }, false},
      {"16 threads each computing 1% of the time", [] { spreadWorkOver(16, 0.1); }, false},
      {"a fresh thread for each 4 ms of work", freshThreadPerBurst, false},
      {"a helper left computing by a child that has ended (a double fork)", readFromAHelperLeftByAnEndedChild,
       true},
      {"a child that computes a quarter of the time, paced by SIGSTOP and SIGCONT", waitForAPacedChild, true},
      {"a grandchild that computes under a stopped child", waitForAGrandchildUnderAStoppedChild, true},
      {"a plain thread that naps 20 ms at a time", [] { napFor1500Ms(20, false); }, false},
      {"a plain thread that polls with a time-out of 20 ms", [] { napFor1500Ms(20, true); }, false},
      {"a plain thread that naps 100 ms at a time, a third of the period", [] { napFor1500Ms(100, false); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          platform::test::setWatchdogPeriodMs(300);
          if (c.onTheParticipant) {
            c.work();
          } else {
            std::thread director(c.work);
            director.join();
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// An idle wait (a worker with nothing to do) is known by its kind's text, wherever a library keeps
// that text: participants that all wait with no deadline are no deadlock while each waits idle, and
// a plain thread ends their waits after 1 s; one waiting for anything else makes it a deadlock.
TEST(WatchdogDeathTest, IdleWaitIsKnownByItsKindsTextWhereverItIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char kIdleElsewhere[] = "idle";
  static const std::string* kIdleInAString = new std::string("idle");
  struct Case {
    const char* name;
    const char* kind;
    bool deadlock;
  };
  const Case cases[] = {
      {"the platform's own text", platform::core::kIdleWait, false},
      {"the same text kept elsewhere", kIdleElsewhere, false},
      {"the same text in a string", kIdleInAString->c_str(), false},
      {"a wait for an event, never ended", "event", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const Case* now;
    now = &c;
    EXPECT_EXIT(
        {
          alarm(120);
          platform::test::setWatchdogPeriodMs(300);
          static platform::core::WaitList list;
          auto waitOnList = [](const char* who) {
            platform::core::SchedLock lk(platform::core::schedMutex());
            platform::core::blockOn(lk, &list, platform::core::kNoDeadline, now->kind, who);
          };
          platform::core::startParticipant("test/idle", [waitOnList] {
            waitOnList("test/idle");
            return DWORD{0};
          }, false);
          if (!now->deadlock)
            std::thread([] {
              usleep(1000 * 1000);
              std::lock_guard<platform::core::SchedMutex> lk(platform::core::schedMutex());
              platform::core::wakeAll(list);
            }).detach();
          waitOnList("test/main");
          _exit(0);
        },
        ::testing::ExitedWithCode(c.deadlock ? 3 : 0), c.deadlock ? "deadlock" : "");
  }
}

// The environment variable that makes this program a process that ends slowly (see endSlowly).
constexpr const char* kEndProbeVariable = "KVA_CORE_TEST_END_PROBE";
const char kIdleOfAnotherLibrary[] = "idle";

void sleepOneAndAHalfSeconds() {
  timespec left{1, 500 * 1000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Run instead of the tests when kEndProbeVariable is set: a process with the test entry's
// participant on its main thread (a short period), which leaves behind an idle timer service, an
// idle wait of a kind another library keeps, and a platform thread blocked outside the platform,
// then ends slowly: an exit handler sleeps 1.5 s, after the main thread left the platform
// ("main-left", the handler registered after the watchdog started, so that it runs first) or with
// the main thread still in it ("exit-begun", the handler registered before, so that it runs last).
// Anything that reaches the failure handler is written out.
[[noreturn]] void endSlowly(const std::string& shape) {
  platform::test::setClockMode(platform::test::ClockMode::Virtual);
  platform::test::setWatchdogPeriodMs(300);
  platform::test::setFailureHandler(
      [](const std::string& text) { std::fprintf(stderr, "failure handler reached: %s\n", text.c_str()); });
  if (shape == "exit-begun") std::atexit(sleepOneAndAHalfSeconds);
  // Kept past the exit handlers: nothing of the probe is torn down while its threads use it.
  static auto* scope = new std::optional<platform::test::ThreadScope>;
  scope->emplace("probe/main");
  platform::core::cancelScheduled(platform::core::schedule(now() + 1000 * kTicksPerMs, [] {}));
  static auto* idle = new platform::core::WaitList;
  platform::core::startParticipant("probe/idle", [] {
    platform::core::SchedLock lk(platform::core::schedMutex());
    for (;;) platform::core::blockOn(lk, idle, platform::core::kNoDeadline, kIdleOfAnotherLibrary, "probe/idle");
    return DWORD{0};
  }, false);
  static auto* never = new std::mutex;
  never->lock();
  platform::core::startParticipant("probe/stuck", [] {
    never->lock();
    return DWORD{0};
  }, false);
  if (shape == "exit-begun") std::exit(0);
  std::atexit(sleepOneAndAHalfSeconds);
  scope->reset();
  std::exit(0);
}

const bool gEndProbe = [] {
  if (const char* shape = std::getenv(kEndProbeVariable)) endSlowly(shape);
  return false;
}();

// A process that has begun to end is not judged, however slowly it ends and whatever its threads
// left behind wait for, and nothing reaches the test framework's failure handler after its end: a
// process that ends slowly (endSlowly, this program run again) ends 0 and says nothing.
TEST(Watchdog, ProcessThatEndsSlowlyIsNotJudged) {
  for (const char* shape : {"main-left", "exit-begun"}) {
    SCOPED_TRACE(shape);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kEndProbeVariable) + "=" + shape);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    const std::string text = readToEndAndClose(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status) << "\n" << text;
    EXPECT_EQ(text, "");
  }
}

// Sleeps 1.5 s, then ends the process at once: what the exit would do after it (the leak check of a
// process whose threads are left as they were) is not what these cases look at.
void sleepThenEnd() {
  sleepOneAndAHalfSeconds();
  _exit(0);
}

// An object whose destructor sleeps 1.5 s: a function-local static of this kind, made during a test,
// is destroyed among the first things at exit.
struct SlowToDestroy {
  ~SlowToDestroy() { sleepThenEnd(); }
};

// Exit has begun however the exit handlers were registered: one registered after the watchdog
// started runs before any the platform registered, with the test entry's participant still on the
// main thread (a test that calls exit), and a process that ends so slowly is not judged either. The
// same in a child forked from the main participant that has started a platform thread of its own.
TEST(WatchdogDeathTest, ExitWithLateRegisteredSlowHandlersIsNotJudged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*endSlowly)();
  };
  static const Case cases[] = {
      {"an exit handler registered during the test",
       [] {
         std::atexit(sleepThenEnd);
         std::exit(0);
       }},
      {"a static made during the test, slow to destroy",
       [] {
         static SlowToDestroy slow;
         (void)slow;
         std::exit(0);
       }},
      {"a forked child with a platform thread and a late exit handler",
       [] {
         const pid_t pid = fork();
         if (pid == 0) {
           if (!runAPlatformThread()) _exit(9);
           std::atexit(sleepThenEnd);
           std::exit(0);
         }
         int status = 0;
         waitpid(pid, &status, 0);
         _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          alarm(30);
          platform::test::setWatchdogPeriodMs(300);
          if (!runAPlatformThread()) _exit(9);
          c.endSlowly();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The same when a platform thread other than the main one calls exit (the main participant waits
// for it): exit has begun, and a slow exit handler registered late is not judged.
TEST(WatchdogDeathTest, ExitFromAPlatformThreadWithALateSlowHandlerIsNotJudged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        platform::test::setWatchdogPeriodMs(300);
        HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
          std::atexit(sleepThenEnd);
          std::exit(0);
        }, nullptr, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
        _exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

// A routine's captures may own a platform thread and wait for it to end as they are destroyed (a
// serial worker, whose destructor waits for its thread): the routine's thread and the one it waits
// for both end, and so does the thread that waits for the routine's.
TEST(WatchdogDeathTest, CapturesThatWaitForAnotherPlatformThreadLetItEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        platform::test::setWatchdogPeriodMs(300);
        auto worker = std::make_shared<platform::core::SerialWorker>("test/worker");
        HANDLE owner = platform::core::startParticipant("test/owner", [w = std::move(worker)] {
          w->post([] {});
          return DWORD{0};
        });
        if (WaitForSingleObject(owner, INFINITE) != WAIT_OBJECT_0) _exit(8);
        CloseHandle(owner);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs `forkAndWait` (which answers the child's status in the parent, -1 in the child, which then
// returns) on a CreateThread routine or on a plain thread, and answers the status it gave.
int forkOnAThread(bool fromCreateThread, int (*forkAndWait)()) {
  static int (*run)();
  run = forkAndWait;
  int status = -1;
  if (fromCreateThread) {
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID out) -> DWORD {
      const int s = run();
      if (s != -1) *static_cast<int*>(out) = s;
      return 0;
    }, &status, 0, nullptr);
    if (t == nullptr) return -1;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  } else {
    std::thread([&status] {
      const int s = run();
      if (s != -1) status = s;
    }).join();
  }
  return status;
}

// A forked child ends when its own last thread does, whoever forked it and whatever it does: its
// watchdog does not keep it alive (neither the timer signal nor the watchdog's thread that takes
// over from it), nor does a platform thread that forked it (it does not wait for another
// participant to run) or one that has run its routine. The alarm ends a child that lives on.
TEST(Fork, ChildEndsWhenItsOwnLastThreadEnds) {
  enum class InChild { Nothing, LeavesAWorker, StartsAPlatformThread };
  struct Case {
    const char* name;
    bool fromCreateThread;  // else from a plain thread
    InChild inChild;
  };
  const Case cases[] = {
      {"forked by a plain thread", false, InChild::Nothing},
      // The forking thread ends first, a plain thread that computes after it.
      {"forked by a plain thread that leaves a worker behind", false, InChild::LeavesAWorker},
      {"forked by a plain thread, starting a platform thread", false, InChild::StartsAPlatformThread},
      {"forked by a CreateThread routine", true, InChild::Nothing},
      {"forked by a CreateThread routine that leaves a worker behind", true, InChild::LeavesAWorker},
      {"forked by a CreateThread routine, starting a platform thread", true, InChild::StartsAPlatformThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static InChild inChild;
    inChild = c.inChild;
    // Forks; in the parent waits for the child and answers its status, in the child does its part
    // and returns.
    static auto forkAndWait = []() -> int {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(120);
        // What the parent's other threads held is not reachable here: the child's exit checks no leaks.
        std::atexit([] { std::_Exit(0); });
        if (inChild == InChild::LeavesAWorker) std::thread([] { useProcessorFor(50); }).detach();
        if (inChild == InChild::StartsAPlatformThread) {
          HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
            Sleep(10);
            return 0;
          }, nullptr, 0, nullptr);
          if (t == nullptr || WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0) _exit(9);
          CloseHandle(t);
        }
        return -1;
      }
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    };
    const int status = forkOnAThread(c.fromCreateThread, forkAndWait);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  }
}

// A deadlock of participants is reported at once beside a child that lives but sleeps, or beside a
// plain thread that naps or polls for good; while a plain thread or a child process computes, the
// participants may yet be woken, and nothing is reported: here the work ends after 1.5 s and a plain
// thread sets the event they wait for. (The alarm ends the case if the deadlock goes unreported.)
TEST(WatchdogDeathTest, DeadlockIsReportedOnlyWhenNothingElseMayWakeTheParticipants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool sleepingChild;
    bool computingThread;
    bool computingChild;
    bool deadlock;
    // A plain thread naps this long at a time for good (polls with that time-out when negative; 0:
    // none). One that naps far more often uses 1% of a processor and works.
    int nappingThreadMs = 0;
  };
  const Case cases[] = {
      {"a child that never ends", true, false, false, true},
      {"a plain thread that computes, then sets the event", false, true, false, false},
      {"a child that computes, waited for by a plain thread that then sets the event", false, false, true, false},
      {"a sleeping child beside a computing one", true, false, true, false},
      {"a plain thread that naps 20 ms at a time for good", false, false, false, true, 20},
      {"a plain thread that polls with a time-out of 20 ms for good", false, false, false, true, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const Case* now;
    now = &c;
    EXPECT_EXIT(
        {
          alarm(120);
          if (now->sleepingChild && fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(9);
          }
          if (now->nappingThreadMs != 0) std::thread([] {
              for (;;) {
                if (now->nappingThreadMs < 0) {
                  poll(nullptr, 0, -now->nappingThreadMs);
                } else {
                  timespec t{0, now->nappingThreadMs * 1000L * 1000L};
                  nanosleep(&t, nullptr);
                }
              }
            }).detach();
          static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          if (now->computingThread) std::thread([] {
              useProcessorFor(1500);
              SetEvent(event);
            }).detach();
          if (now->computingChild) {
            const pid_t worker = fork();
            if (worker == 0) {
              prctl(PR_SET_PDEATHSIG, SIGKILL);
              useProcessorFor(1500);
              _exit(0);
            }
            std::thread([worker] {
              int status = 0;
              while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
              }
              SetEvent(event);
            }).detach();
          }
          WaitForSingleObject(event, INFINITE);
          _exit(0);
        },
        ::testing::ExitedWithCode(c.deadlock ? 3 : 0), c.deadlock ? "deadlock(.|\n)*test/main: blocked on event" : "");
  }
}

// A child that is stopped does not run: a participant that waits for it outside the platform, with
// nothing else working, is hung. (The alarm ends the case if the hang goes unreported.)
TEST(WatchdogDeathTest, WaitingForAStoppedChildIsAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(120);
        platform::test::setWatchdogPeriodMs(500);
        const pid_t child = fork();
        if (child == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          raise(SIGSTOP);
          _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "watchdog: no platform event");
}

// A child forked from the test's main thread (a participant) that runs `inChild` and ends with its
// answer, by `alarmSeconds` at the latest; its status and what it wrote.
struct ChildRun {
  int status = 0;
  std::string text;
};
ChildRun runChild(int (*inChild)(), unsigned alarmSeconds = 120) {
  int out[2];
  if (pipe(out) != 0) return {-1, "no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    alarm(alarmSeconds);
    _exit(inChild());
  }
  close(out[1]);
  ChildRun run;
  run.text = readToEndAndClose(out[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

std::atomic<int> gOwnUrgSignals{0};
std::atomic<int> gOwnUrgTimerSignals{0};
void ownUrgHandler(int, siginfo_t* info, void*) {
  gOwnUrgSignals++;
  if (info != nullptr && info->si_code == SI_TIMER) gOwnUrgTimerSignals++;
}
bool setOwnUrgHandler(struct sigaction* old = nullptr) {
  struct sigaction own {};
  own.sa_sigaction = ownUrgHandler;
  own.sa_flags = SA_SIGINFO;
  sigemptyset(&own.sa_mask);
  return sigaction(SIGURG, &own, old) == 0;
}
// Starts a platform thread that runs briefly and waits for it: the child's watchdog takes over.
bool runAPlatformThread() {
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    Sleep(10);
    return 0;
  }, nullptr, 0, nullptr);
  if (t == nullptr) return false;
  const bool ended = WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(t);
  return ended;
}
// 0 when the child's own handler of SIGURG got the one it raised, and no other (no timer's).
int ownHandlerGetsItsOwnSignal() {
  gOwnUrgSignals = 0;
  raise(SIGURG);
  if (gOwnUrgTimerSignals.load() != 0) return 60 + gOwnUrgTimerSignals.load();
  return gOwnUrgSignals.load() == 1 ? 0 : 50 + gOwnUrgSignals.load();
}

// Runs `inChild` in a child, with this process's disposition of SIGURG set by `setOwn` for the fork
// when `setBeforeFork` (and put back after); the child is to end 0.
void expectChildKeepsItsDisposition(bool setBeforeFork, const std::function<bool(struct sigaction*)>& setOwn,
                                    int (*inChild)()) {
  struct sigaction before {};
  if (setBeforeFork) {
    ASSERT_TRUE(setOwn(&before));
  }
  const ChildRun run = runChild(inChild);
  if (setBeforeFork) sigaction(SIGURG, &before, nullptr);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describeStatus(run.status) << "\n" << run.text;
}

// A forked child's disposition of SIGURG is its own: nothing of the platform sends a child a signal
// or sets its disposition, so the child's handler stands and gets only the signal the child raises,
// whether the child set it before or after the fork, also in a child of the child, however long the
// child takes before it starts a platform thread (its watchdog's thread starts then).
TEST(Fork, ChildKeepsItsOwnDispositionOfTheUrgentSignal) {
  struct Case {
    const char* name;
    bool setBeforeFork;
    int (*inChild)();
  };
  const Case cases[] = {
      {"set before the fork, a platform thread then takes over", true,
       []() -> int { return runAPlatformThread() ? ownHandlerGetsItsOwnSignal() : 9; }},
      {"set after the fork, a platform thread then takes over", false,
       []() -> int {
         if (!setOwnUrgHandler()) return 8;
         return runAPlatformThread() ? ownHandlerGetsItsOwnSignal() : 9;
       }},
      {"set after the fork, a platform thread started after several periods", false,
       []() -> int {
         if (!setOwnUrgHandler()) return 8;
         timespec nap{0, 700 * 1000 * 1000};
         while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
         }
         return runAPlatformThread() ? ownHandlerGetsItsOwnSignal() : 9;
       }},
      {"set before the fork, in a child of the child whose platform thread takes over", true,
       []() -> int {
         const pid_t grandchild = fork();
         if (grandchild == 0) _exit(runAPlatformThread() ? ownHandlerGetsItsOwnSignal() : 9);
         int status = 0;
         waitpid(grandchild, &status, 0);
         return WIFEXITED(status) ? WEXITSTATUS(status) : 7;
       }},
  };
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectChildKeepsItsDisposition(c.setBeforeFork, [](struct sigaction* old) { return setOwnUrgHandler(old); },
                                   c.inChild);
  }
  platform::test::setWatchdogPeriodMs(5000);
}

// The same when the child's forking thread ends: a child forked by a CreateThread routine, which
// returns in the child, leaving a plain thread to look at the handler.
TEST(Fork, ChildGetsItsOwnDispositionBackWhenItsForkingThreadEnds) {
  for (const bool setBeforeFork : {true, false}) {
    SCOPED_TRACE(setBeforeFork ? "set before the fork" : "set after the fork");
    struct sigaction before {};
    if (setBeforeFork) {
      ASSERT_TRUE(setOwnUrgHandler(&before));
    }
    static bool setAfterFork;
    setAfterFork = !setBeforeFork;
    const int status = forkOnAThread(true, []() -> int {
      const pid_t pid = fork();
      if (pid != 0) {
        int childStatus = 0;
        waitpid(pid, &childStatus, 0);
        return childStatus;
      }
      alarm(120);
      if (setAfterFork && !setOwnUrgHandler()) _exit(8);
      static long forker;
      forker = syscall(SYS_gettid);
      std::thread([] {
        const std::string stat = "/proc/self/task/" + std::to_string(forker) + "/stat";
        // The forking thread is the child's first: once ended it stays listed, as a zombie.
        for (;;) {
          std::ifstream in(stat);
          std::string line;
          if (!in || !std::getline(in, line)) break;
          const size_t nameEnd = line.rfind(')');
          if (nameEnd == std::string::npos || nameEnd + 2 >= line.size() || line[nameEnd + 2] == 'Z') break;
          usleep(1000);
        }
        _exit(ownHandlerGetsItsOwnSignal());
      }).detach();
      return -1;  // the forking thread's routine returns: the thread ends
    });
    if (setBeforeFork) sigaction(SIGURG, &before, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  }
}

// The child's own disposition of SIGURG, of each kind, in every shape of forks and takeovers: each
// row runs in a child; the disposition the child set stands at the end, read back with sigaction.
enum class UrgKind { InfoHandler, PlainHandler, Ignored };
void plainUrgHandler(int) { gOwnUrgSignals++; }
UrgKind gUrgKind;
bool setUrgKind(UrgKind kind, struct sigaction* old = nullptr) {
  struct sigaction own {};
  sigemptyset(&own.sa_mask);
  if (kind == UrgKind::InfoHandler) {
    own.sa_sigaction = ownUrgHandler;
    own.sa_flags = SA_SIGINFO;
  } else if (kind == UrgKind::PlainHandler) {
    own.sa_handler = plainUrgHandler;
  } else {
    own.sa_handler = SIG_IGN;
  }
  return sigaction(SIGURG, &own, old) == 0;
}
// 0 when the disposition of SIGURG is the one of `gUrgKind`, else 20 + what it is.
int urgKindStands() {
  struct sigaction now {};
  if (sigaction(SIGURG, nullptr, &now) != 0) return 20;
  switch (gUrgKind) {
    case UrgKind::InfoHandler:
      return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == ownUrgHandler ? 0 : 21;
    case UrgKind::PlainHandler:
      return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == plainUrgHandler ? 0 : 22;
    case UrgKind::Ignored:
      return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN ? 0 : 23;
  }
  return 24;
}
int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0); }
int forkAndWaitFor(int (*inGrandchild)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // none is left behind hung
    _exit(inGrandchild());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return statusCode(status);
}
int takeOverThenCheck() { return runAPlatformThread() ? urgKindStands() : 9; }

TEST(Fork, ChildDispositionOfTheUrgentSignalStandsInEveryShape) {
  struct Shape {
    const char* name;
    bool setBeforeFork;
    int (*inChild)();
  };
  const Shape shapes[] = {
      {"set before the fork, takeover", true, takeOverThenCheck},
      {"set after the fork, takeover", false,
       []() -> int { return setUrgKind(gUrgKind) ? takeOverThenCheck() : 8; }},
      {"set after the fork, never a takeover: checked as the child is", false,
       []() -> int { return setUrgKind(gUrgKind) ? urgKindStands() : 8; }},
      {"grandchild, takeover there", true, []() -> int { return forkAndWaitFor(takeOverThenCheck); }},
      {"great-grandchild, takeover there", true,
       []() -> int { return forkAndWaitFor([]() -> int { return forkAndWaitFor(takeOverThenCheck); }); }},
      {"great-grandchild, takeover in each", true,
       []() -> int {
         return forkAndWaitFor([]() -> int {
           const int below = forkAndWaitFor(takeOverThenCheck);
           return below != 0 ? below : takeOverThenCheck();
         });
       }},
      {"grandchild forked after the child's watch stopped", true,
       []() -> int {
         if (!runAPlatformThread()) return 9;
         const int below = forkAndWaitFor(takeOverThenCheck);
         return below != 0 ? below : urgKindStands();
       }},
      {"set after the fork, grandchild forked after the child's watch stopped", false,
       []() -> int {
         if (!setUrgKind(gUrgKind) || !runAPlatformThread()) return 8;
         const int below = forkAndWaitFor(takeOverThenCheck);
         return below != 0 ? below : urgKindStands();
       }},
      {"set after the fork, grandchild forked while the watch is armed", false,
       []() -> int {
         if (!setUrgKind(gUrgKind)) return 8;
         const int below = forkAndWaitFor(takeOverThenCheck);
         return below != 0 ? below : takeOverThenCheck();
       }},
      {"grandchild forked by a plain thread while the watch is armed", true,
       []() -> int {
         int below = -1;
         std::thread([&below] { below = forkAndWaitFor(takeOverThenCheck); }).join();
         return below != 0 ? below : takeOverThenCheck();
       }},
      {"grandchild forked by a plain thread, takeover there on another thread", true,
       []() -> int {
         int below = -1;
         std::thread([&below] {
           below = forkAndWaitFor([]() -> int {
             static int seen = -1;
             std::thread([] { seen = takeOverThenCheck(); }).join();
             return seen;
           });
         }).join();
         return below != 0 ? below : takeOverThenCheck();
       }},
      {"grandchild that cannot make a timer", true,
       []() -> int {
         const rlimit none{0, 0};
         if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) return 10;
         const int below = forkAndWaitFor(urgKindStands);
         return below != 0 ? below : takeOverThenCheck();
       }},
      {"grandchild that cannot make a timer, takeover there", true,
       []() -> int {
         const rlimit none{0, 0};
         if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) return 10;
         return forkAndWaitFor(takeOverThenCheck);
       }},
  };
  const std::pair<UrgKind, const char*> kinds[] = {
      {UrgKind::InfoHandler, "a handler with SA_SIGINFO"},
      {UrgKind::PlainHandler, "a handler without SA_SIGINFO"},
      {UrgKind::Ignored, "SIG_IGN"},
  };
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  for (const auto& [kind, kindName] : kinds) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(kindName) + ", " + s.name);
      gUrgKind = kind;
      expectChildKeepsItsDisposition(s.setBeforeFork, [](struct sigaction* old) { return setUrgKind(gUrgKind, old); },
                                     s.inChild);
    }
  }
  platform::test::setWatchdogPeriodMs(5000);
}

// A child forks right after a platform thread of its own has run its routine and been waited for,
// while the thread still ends (giving back its memory under the allocator's locks); the grandchild
// starts a platform thread. The fork waits for the thread's end, so each grandchild ends 0 rather
// than hang at its first allocation on a lock the ending thread held (SIGALRM).
TEST(Fork, GrandchildForkedRightAfterAPlatformThreadEndedRuns) {
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  const ChildRun run = runChild(
      []() -> int {
        for (int i = 0; i < 40; ++i) {
          if (!runAPlatformThread()) return 9;
          const int below = forkAndWaitFor([]() -> int { return runAPlatformThread() ? 0 : 9; });
          if (below != 0) return below;
        }
        return 0;
      },
      250);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describeStatus(run.status) << " (114: a grandchild hung and unreported till its alarm)\n"
      << run.text;
  platform::test::setWatchdogPeriodMs(5000);
}

// A child never inherits a lock that a platform thread held at the fork: 40 forks (or
// KVA_FORK_STRESS_FORKS) from the main
// participant while three platform threads start, wait for and close threads of their own (whose
// names, routines, participants and closed objects are made and freed as they go); each child
// allocates and uses the platform on its own thread, and ends 0 (SIGALRM: it hung on a lock).
TEST(Fork, ChildInheritsNoLockThatAPlatformThreadHeld) {
  std::atomic<bool> stop{false};
  std::vector<HANDLE> churners;
  for (int i = 0; i < 3; ++i)
    churners.push_back(CreateThread(nullptr, 0, [](LPVOID flag) -> DWORD {
      while (!static_cast<std::atomic<bool>*>(flag)->load()) {
        HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
        if (t == nullptr) return 1;
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
      }
      return 0;
    }, &stop, 0, nullptr));
  std::string failed;
  const char* more = std::getenv("KVA_FORK_STRESS_FORKS");
  const int forks = more != nullptr ? std::atoi(more) : 40;
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      auto block = std::make_unique<char[]>(64 + i);
      block[0] = 1;
      HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      if (e == nullptr || WaitForSingleObject(e, 0) != WAIT_OBJECT_0) _exit(8);
      CloseHandle(e);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed += " " + describeStatus(status);
  }
  stop = true;
  for (HANDLE t : churners) {
    DWORD code = 9;
    WaitForSingleObject(t, INFINITE);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  EXPECT_EQ(failed, "");
}

// A platform thread started by a plain thread of the child at each moment around the end of the
// child's first period, while the forking thread computes or sleeps: the child ends 0, with the
// default disposition of SIGURG (nothing of the platform sets it).
TEST(Fork, TakeoverRacingATickOnTheForkingThread) {
  platform::test::setWatchdogPeriodMs(100);  // the children's, fixed at the fork
  for (int step = 0; step < 24; ++step) {
    for (const bool forkerSleeps : {false, true}) {
      SCOPED_TRACE("takeover at " + std::to_string(90 + step) + " ms, forking thread " +
                   (forkerSleeps ? "sleeping" : "computing"));
      static int delayMs;
      static bool sleeps;
      delayMs = 90 + step;
      sleeps = forkerSleeps;
      const ChildRun run = runChild([]() -> int {
        std::atomic<bool> done{false};
        int took = -1;
        std::thread other([&] {
          usleep(static_cast<useconds_t>(delayMs) * 1000);
          HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
          took = t != nullptr && WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0 ? 0 : 9;
          if (t != nullptr) CloseHandle(t);
          done = true;
        });
        while (!done.load()) {
          if (sleeps)
            usleep(200);
          else
            useProcessorFor(1);
        }
        other.join();
        if (took != 0) return took;
        struct sigaction now {};
        sigaction(SIGURG, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return 30;
        return 0;
      });
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describeStatus(run.status) << "\n"
                                                                          << run.text;
    }
  }
  platform::test::setWatchdogPeriodMs(5000);
}

// A forked child that has started a platform thread and then hangs is reported by its own watchdog
// whatever the hang's shape: work for about one period before the hang, a hang that only the
// deadlock rule sees, a plain thread it joins hung on a mutex, a platform thread left hung after the
// forking thread ended.
TEST(Fork, ChildHangIsReportedWhateverItsShape) {
  struct Case {
    const char* name;
    int (*inChild)();
    const char* report;
  };
  const Case cases[] = {
      {"hangs at once", []() -> int {
         if (!runAPlatformThread()) return 9;
         for (;;) pause();
       }, "watchdog: no platform event"},
      {"works for just under one period, then hangs",
       []() -> int {
         if (!runAPlatformThread()) return 9;
         useProcessorFor(280);
         for (;;) pause();
       },
       "watchdog: no platform event"},
      {"works for just over one period, then hangs",
       []() -> int {
         if (!runAPlatformThread()) return 9;
         useProcessorFor(320);
         for (;;) pause();
       },
       "watchdog: no platform event"},
      {"waits in the platform with no deadline",
       []() -> int {
         if (!runAPlatformThread()) return 9;
         HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         WaitForSingleObject(never, INFINITE);
         return 9;
       },
       "deadlock"},
      {"joins a plain thread hung on a mutex",
       []() -> int {
         if (!runAPlatformThread()) return 9;
         blockOnAMutexHeldForever();
         return 9;
       },
       "watchdog: no platform event"},
      {"leaves a platform thread hung on a mutex when its forking thread ends", nullptr,
       "watchdog: no platform event"},
  };
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run;
    if (c.inChild == nullptr) {
      // Forked by a CreateThread routine, which in the child starts a platform thread that hangs,
      // then returns (the forking thread ends); in the parent it waits for the child.
      static ChildRun* out;
      out = &run;
      HANDLE forker = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        int pipeOut[2];
        if (pipe(pipeOut) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
          dup2(pipeOut[1], 1);
          dup2(pipeOut[1], 2);
          close(pipeOut[0]);
          close(pipeOut[1]);
          alarm(120);
          std::atexit([] { std::_Exit(0); });
          HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
            blockOnAMutexHeldForever();
            return 0;
          }, nullptr, 0, nullptr);
          if (t == nullptr) _exit(9);
          CloseHandle(t);
          return 0;
        }
        close(pipeOut[1]);
        out->text = readToEndAndClose(pipeOut[0]);
        waitpid(pid, &out->status, 0);
        return 0;
      }, nullptr, 0, nullptr);
      ASSERT_NE(forker, nullptr);
      WaitForSingleObject(forker, INFINITE);
      CloseHandle(forker);
    } else {
      run = runChild(c.inChild);
    }
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << describeStatus(run.status) << "\n"
                                                                        << run.text;
    EXPECT_NE(run.text.find(c.report), std::string::npos) << run.text;
  }
  platform::test::setWatchdogPeriodMs(5000);
}

// A forked child that has started a platform thread (its watchdog judges it) and then waits
// outside the platform is no hang while the process that forked it works for it, or while it naps
// or polls with short time-outs: each case lasts several of the child's periods. The parent
// answers through a pipe after 1.5 s of processor time (or 20 s, whichever comes first).
void childWaitingForItsParentOrNapping(bool napping) {
  struct Case {
    const char* name;
    bool parentWorks;
    int (*step)();  // 0 when it went as it should
  };
  const Case cases[] = {
      {"reads what its computing parent writes", true, nullptr},
      {"naps of 20 ms", false,
       [] {
         timespec t{0, 20 * 1000 * 1000};
         return nanosleep(&t, nullptr) == 0 ? 0 : 10 + errno;
       }},
      {"polls with a time-out of 20 ms", false, [] { return poll(nullptr, 0, 20) == 0 ? 0 : 10 + errno; }},
      {"naps of 100 ms, a third of the period", false,
       [] {
         timespec t{0, 100 * 1000 * 1000};
         return nanosleep(&t, nullptr) == 0 ? 0 : 10 + errno;
       }},
  };
  platform::test::setWatchdogPeriodMs(300);  // the child's, fixed at the fork
  // A child that ended early must not end the parent that writes to it.
  struct sigaction ignorePipe {};
  struct sigaction oldPipe {};
  ignorePipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignorePipe, &oldPipe);
  for (const Case& c : cases) {
    if (c.parentWorks == napping) continue;
    SCOPED_TRACE(c.name);
    int toChild[2];
    int out[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(toChild[1]);
      alarm(60);
      if (!runAPlatformThread()) _exit(9);
      if (c.parentWorks) {
        char answer = 0;
        while (read(toChild[0], &answer, 1) < 0 && errno == EINTR) {
        }
        _exit(answer == 'x' ? 0 : 8);
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < end)
        if (const int failed = c.step(); failed != 0) _exit(failed);
      _exit(0);
    }
    close(out[1]);
    close(toChild[0]);
    if (c.parentWorks) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < 150 && std::chrono::steady_clock::now() < giveUp; ++i) useProcessorFor(10);
      const char answer = 'x';
      EXPECT_EQ(write(toChild[1], &answer, 1), 1);
    }
    close(toChild[1]);
    const std::string text = readToEndAndClose(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status) << "\n" << text;
  }
  sigaction(SIGPIPE, &oldPipe, nullptr);
  platform::test::setWatchdogPeriodMs(5000);
}
TEST(Fork, ChildWaitingForItsParentIsNoHang) { childWaitingForItsParentOrNapping(false); }
// A judged child whose only participant naps or polls with short time-outs outside the platform
// uses well under 1% of the processor on a busy machine, yet its thread wakes all the while.
TEST(Fork, ChildNappingOrPollingWithShortTimeOutsIsNoHang) { childWaitingForItsParentOrNapping(true); }

// A child that left a helper behind (a double fork) before it started a platform thread, and so
// before its watchdog made it a subreaper, then waits for that helper: the helper, adopted by the
// process that forked the child, works for the child, which is no hang meanwhile.
TEST(Fork, ChildWaitingForAHelperItLeftBeforeItsFirstPlatformThreadIsNoHang) {
  platform::test::setWatchdogPeriodMs(300);  // the child's, fixed at the fork
  const ChildRun run = runChild([] {
    int fds[2];
    if (pipe(fds) != 0) return 20;
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) {
        close(fds[0]);
        useProcessorFor(1500);
        (void)!write(fds[1], "x", 1);
        _exit(0);
      }
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    if (waitpid(middle, &status, 0) != middle) return 21;
    if (!runAPlatformThread()) return 9;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) return 22;
    return 0;
  }, 60);
  platform::test::setWatchdogPeriodMs(5000);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describeStatus(run.status) << "\n" << run.text;
}

// A child that does not run is no work, whatever keeps it from running: a participant that waits
// outside the platform while its only child is stopped for its tracer, or has ended and waits to be
// reaped, with nothing else working, is hung. (The alarm ends the case if the hang goes unreported.)
TEST(WatchdogDeathTest, WaitingBesideAChildThatDoesNotRunIsAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*inChild)();
  };
  const Case cases[] = {
      {"stopped for its tracer",
       [] {
         ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
         raise(SIGSTOP);
         _exit(0);
       }},
      {"ended, not yet reaped", [] { _exit(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          alarm(120);
          platform::test::setWatchdogPeriodMs(500);
          const pid_t child = fork();
          if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            c.inChild();
          }
          for (;;) pause();
        },
        ::testing::ExitedWithCode(3), "watchdog: no platform event");
  }
}

TEST(Events, ManualAndAutoReset) {
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(autoEv);
}

// One SetEvent lets every waiter of a manual-reset event go, however many wait (more than one
// waker lets go in one breath), and none of them times out on the way.
TEST(Events, ManualResetReleasesEveryWaiter) {
  constexpr int kWaiters = 100;
  struct Shared {
    HANDLE gate;
    std::atomic<int> through{0};
  } shared;
  shared.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.push_back(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* sh = static_cast<Shared*>(p);
      const DWORD r = WaitForSingleObject(sh->gate, 60000);
      if (r == WAIT_OBJECT_0) sh->through++;
      return r;
    }, &shared, 0, nullptr));
  Sleep(1000);  // every waiter is blocked by now: the clock moved only because all of them wait
  EXPECT_EQ(shared.through.load(), 0);
  SetEvent(shared.gate);
  for (HANDLE t : threads) {
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(shared.through.load(), kWaiters);
  CloseHandle(shared.gate);
}

// A signal satisfies the waits it lets go at the moment it is given, as on Windows: an auto-reset
// event hands its signal to one waiter and stays reset, a manual-reset event satisfies every waiter
// it finds. Nothing done after the set, by the signaller or by another thread, before the released
// waiters run (another set, a reset, a zero-time wait) takes a satisfied wait back or hands one
// signal out twice.
TEST(Events, SignalSatisfiesTheWaitsItReleases) {
  enum Act { Set, Reset, Poll, PollByThird };
  struct Case {
    const char* name;
    bool manual;
    int waiters;
    std::vector<Act> acts;     // by the signaller, in one go, once every waiter is blocked
    int released;              // waiters the acts satisfy
    std::vector<DWORD> polls;  // what the zero-time waits answer, in order
    bool signaledAfter;        // the event's state once the satisfied waiters have returned
  };
  const Case cases[] = {
      {"auto-reset, two waiters, set twice", false, 2, {Set, Set}, 2, {}, false},
      {"auto-reset, one waiter, set twice", false, 1, {Set, Set}, 1, {}, true},
      {"auto-reset, set then reset", false, 1, {Set, Reset}, 1, {}, false},
      {"auto-reset, set then a poll by the signaller", false, 1, {Set, Poll}, 1, {WAIT_TIMEOUT}, false},
      {"auto-reset, set then a poll by a third thread", false, 1, {Set, PollByThird}, 1, {WAIT_TIMEOUT}, false},
      {"auto-reset, three waiters, one set", false, 3, {Set}, 1, {}, false},
      {"auto-reset, three waiters, set, poll, set, reset", false, 3, {Set, Poll, Set, Reset}, 2, {WAIT_TIMEOUT},
       false},
      {"manual-reset, two waiters, set then reset", true, 2, {Set, Reset}, 2, {}, false},
      {"manual-reset, set then a poll by the signaller", true, 2, {Set, Poll}, 2, {WAIT_OBJECT_0}, true},
      {"manual-reset, set, a poll by a third thread, reset", true, 3, {Set, PollByThird, Reset}, 3,
       {WAIT_OBJECT_0}, false},
      {"manual-reset, set twice then reset", true, 2, {Set, Set, Reset}, 2, {}, false},
  };
  struct Shared {
    HANDLE event = nullptr;
    std::atomic<int> satisfied{0};
  };
  auto poll = [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<Shared*>(p)->event, 0); };
  platform::test::setVirtualBudgetMs(60 * 60 * 1000);  // rounds with a lost signal wait out their limit
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int badRounds = 0;
    std::string firstBad;
    for (int round = 0; round < 50; ++round) {
      Shared shared;
      shared.event = CreateEventW(nullptr, c.manual, FALSE, nullptr);
      std::vector<HANDLE> threads;
      for (int i = 0; i < c.waiters; ++i)
        threads.push_back(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
          auto* sh = static_cast<Shared*>(p);
          const DWORD r = WaitForSingleObject(sh->event, 5000);
          if (r == WAIT_OBJECT_0) sh->satisfied++;
          return r;
        }, &shared, 0, nullptr));
      Sleep(10);  // the clock moved: every waiter is blocked in its wait
      std::vector<DWORD> polls;
      for (Act a : c.acts) {
        if (a == Set) SetEvent(shared.event);
        if (a == Reset) ResetEvent(shared.event);
        if (a == Poll) polls.push_back(WaitForSingleObject(shared.event, 0));
        if (a == PollByThird) {
          HANDLE third = CreateThread(nullptr, 0, poll, &shared, 0, nullptr);
          WaitForSingleObject(third, INFINITE);
          DWORD code = 0;
          GetExitCodeThread(third, &code);
          polls.push_back(code);
          CloseHandle(third);
        }
      }
      Sleep(10);  // every satisfied waiter has returned by now
      std::ostringstream seen;
      const int satisfied = shared.satisfied.load();
      const bool signaledAfter = WaitForSingleObject(shared.event, 0) == WAIT_OBJECT_0;
      if (satisfied != c.released) seen << satisfied << " waiters satisfied, not " << c.released << "; ";
      if (polls != c.polls) seen << "a poll answered otherwise; ";
      if (signaledAfter != c.signaledAfter) seen << "the event " << (signaledAfter ? "is" : "is not") << " signalled; ";
      // The waiters still blocked: one set each (auto-reset) or one for all; every one is then
      // satisfied once and no signal is left over.
      ResetEvent(shared.event);
      for (int i = c.manual ? c.waiters - 1 : satisfied; i < c.waiters; ++i) SetEvent(shared.event);
      for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        if (code != WAIT_OBJECT_0) seen << "a waiter timed out; ";
        CloseHandle(t);
      }
      if (shared.satisfied.load() != c.waiters) seen << shared.satisfied.load() << " waiters satisfied in all; ";
      if (!c.manual && WaitForSingleObject(shared.event, 0) != WAIT_TIMEOUT) seen << "a signal was left over; ";
      CloseHandle(shared.event);
      if (!seen.str().empty() && badRounds++ == 0) firstBad = "round " + std::to_string(round) + ": " + seen.str();
    }
    EXPECT_EQ(badRounds, 0) << "of 50 rounds; first: " << firstBad;
  }
}

TEST(Events, ClosedHandlesAreRuntimeChecks) {
  ViolationCapture capture;
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(capture.count(), 2u);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  static CRITICAL_SECTION cs;
  static int inside = 0;
  static int maxInside = 0;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // recursive
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      for (int k = 0; k < 20; ++k) {
        EnterCriticalSection(&cs);
        maxInside = std::max(maxInside, ++inside);
        Sleep(1);
        --inside;
        LeaveCriticalSection(&cs);
      }
      return 0;
    }, nullptr, 0, nullptr));
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(maxInside, 1);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, MisuseIsReported) {
  ViolationCapture capture;
  CRITICAL_SECTION cs{};
  EnterCriticalSection(&cs);  // never initialised
  EXPECT_EQ(capture.count(), 1u);
  InitializeCriticalSection(&cs);
  LeaveCriticalSection(&cs);  // not the owner
  EXPECT_EQ(capture.count(), 2u);
  EnterCriticalSection(&cs);
  DeleteCriticalSection(&cs);  // still owned
  EXPECT_EQ(capture.count(), 3u);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EnterCriticalSection(&cs);  // after deletion
  EXPECT_EQ(capture.count(), 4u);
}

TEST(FaultPoints, RulesCountCallsFromArming) {
  auto& f = platform::test::faults();
  f.arm("CreateEventW", platform::test::FaultRule::nth(2), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_NE(c, nullptr);
  f.arm("HeapAlloc", platform::test::FaultRule::times(1), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 16), nullptr);
  void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0);
  HeapFree(GetProcessHeap(), 0, p);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"CreateEventW", "HeapAlloc"}));
  f.clear();
  CloseHandle(a);
  CloseHandle(c);
}

TEST(LocalTime, StartsAtTheVirtualEpochAndFollowsTheClock) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  auto elapsedMs = now() / kTicksPerMs;
  Sleep(1500);
  SYSTEMTIME later{};
  GetLocalTime(&later);
  EXPECT_EQ(later.wYear, 2025);
  EXPECT_EQ(later.wMonth, 6);
  EXPECT_EQ(later.wDay, 2);
  EXPECT_EQ(later.wDayOfWeek, 1);
  EXPECT_EQ(later.wHour, 9);
  int64_t ms = later.wMinute * 60000 + later.wSecond * 1000 + later.wMilliseconds;
  EXPECT_EQ(ms, elapsedMs + 1500);
  FILETIME ft{};
  SYSTEMTIME epoch{1601, 1, 1, 1, 0, 0, 0, 1};
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ(ft.dwLowDateTime, 10000u);
  EXPECT_EQ(ft.dwHighDateTime, 0u);
}

// Threads run one after another (the stand-in may run a participant on the OS thread of one that
// ended): each starts as a new thread does, with no last error, its creator's module and an id of
// its own.
TEST(Threads, EachStartsAfresh) {
  struct Seen {
    DWORD lastError = 99;
    DWORD id = 0;
    const char* module = nullptr;
  };
  std::vector<Seen> seen(20);
  for (size_t i = 0; i < seen.size(); ++i) {
    std::optional<platform::core::ModuleScope> scope;
    if (i % 2 == 0) scope.emplace("module-" + std::to_string(i));
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* s = static_cast<Seen*>(p);
      s->lastError = GetLastError();
      s->id = GetCurrentThreadId();
      s->module = platform::core::currentModule();
      SetLastError(5);  // left behind for whatever runs next on this thread
      return 0;
    }, &seen[i], 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  std::set<DWORD> ids;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(seen[i].lastError, 0u);
    if (i % 2 == 0) {
      ASSERT_NE(seen[i].module, nullptr);
      EXPECT_EQ(std::string(seen[i].module), "module-" + std::to_string(i));
    } else {
      EXPECT_EQ(seen[i].module, nullptr);
    }
    EXPECT_TRUE(ids.insert(seen[i].id).second) << "id " << seen[i].id << " given twice";
  }
}

TEST(LastError, IsPerThread) {
  SetLastError(5);
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return GetLastError(); }, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 99;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(GetLastError(), 5u);
  CloseHandle(t);
}

}  // namespace
