// A child forked from a process of many platform threads, under every sanitizer with its own
// options: the thread sanitizer ends a child that starts a thread after a multi-threaded fork, so
// this program, unlike the core's tests, leaves that rule on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/test.h"

namespace {

std::string describeStatus(int status) {
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

// The threads of this process.
int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') ++n;
  closedir(tasks);
  return n;
}

// A child that only execs a program or ends, or uses the platform on its own thread, lives and ends
// as it means to, whatever threads its parent has: the platform makes no thread in it.
TEST(ForkedChild, ExecsOrEndsWhateverThreadsItsParentHas) {
  // The parent has a participant blocked in a wait, a timer service waiting for a timer, and its
  // watchdog.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE waiter = CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); },
                               release, 0, nullptr);
  const uint64_t timer = platform::core::schedule(platform::core::now() + 1000 * platform::core::kTicksPerMs, [] {});
  platform::test::runFor(1);
  struct Case {
    const char* name;
    std::function<void()> inChild;
  };
  const Case cases[] = {
      {"ends at once", [] { _exit(0); }},
      {"execs a program",
       [] {
         execl("/bin/true", "true", static_cast<char*>(nullptr));
         _exit(9);
       }},
      {"waits on an event and sleeps on its own thread, then ends",
       [] {
         HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         SetEvent(e);
         if (WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) _exit(8);
         Sleep(100);
         CloseHandle(e);
         _exit(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(30);
        if (threadCount() != 1) _exit(6);  // the fork made a thread in it
        c.inChild();
        _exit(7);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
    }
  }
  SetEvent(release);
  WaitForSingleObject(waiter, INFINITE);
  CloseHandle(waiter);
  CloseHandle(release);
  platform::core::cancelScheduled(timer);
}

// Forks a child of this process that runs `inChild` and answers its exit status (by `alarm` seconds
// at the latest).
int statusOfChild(const std::function<int()>& inChild, unsigned alarmSeconds = 30) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(alarmSeconds);
    _exit(inChild());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A child that computes with locks and atomics for seconds on the forking thread, under every
// sanitizer, lives and ends as it means to: whatever watches it does not stop it in the middle of
// the sanitizer's own bookkeeping.
TEST(ForkedChild, ComputingWithLocksAndAtomicsEndsAsItMeansTo) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const int status = statusOfChild([] {
      std::mutex mu;
      std::atomic<uint64_t> count{0};
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 1000; ++k) {
          std::lock_guard<std::mutex> lock(mu);
          count.fetch_add(1, std::memory_order_acq_rel);
        }
      }
      return count.load() > 0 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  }
}

// A forked child's own system calls are its own: a sleep or a poll of 300 ms that nothing
// interrupts lasts 300 ms, whatever watches the child.
TEST(ForkedChild, OwnSystemCallsAreNotInterrupted) {
  struct Case {
    const char* name;
    std::function<int()> call;  // 0 when it ran its whole time uninterrupted
  };
  const Case cases[] = {
      {"nanosleep",
       [] {
         timespec t{0, 300 * 1000 * 1000};
         return nanosleep(&t, nullptr) == 0 ? 0 : 10 + errno;
       }},
      {"poll", [] { return poll(nullptr, 0, 300) == 0 ? 0 : 10 + errno; }},
      {"usleep", [] { return usleep(300 * 1000) == 0 ? 0 : 10 + errno; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = statusOfChild(c.call);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  }
}

// A forked child that starts no platform thread of its own is not judged: one hung outside the
// platform on its forking thread, wherever it blocks, is left to its own time-out (here its alarm),
// and nothing of the platform writes a report or touches it before that.
TEST(ForkedChild, HungBeforeItStartsAPlatformThreadIsLeftToItsTimeOut) {
  struct Case {
    const char* name;
    std::function<int()> hang;
  };
  const Case cases[] = {
      {"reading a pipe nobody writes",
       []() -> int {
         int fds[2];
         if (pipe(fds) != 0) return 9;
         char c;
         for (;;) (void)read(fds[0], &c, 1);
       }},
      {"waiting on a condition nobody signals",
       []() -> int {
         std::mutex mu;
         std::condition_variable cv;
         std::unique_lock<std::mutex> lock(mu);
         for (;;) cv.wait(lock);
       }},
      {"sleeping in a loop",
       []() -> int {
         for (;;) {
           timespec t{1, 0};
           nanosleep(&t, nullptr);
         }
       }},
  };
  platform::test::setWatchdogPeriodMs(300);  // the children's, fixed at the fork
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      alarm(2);
      _exit(c.hang());
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << describeStatus(status) << "\n" << text;
    EXPECT_EQ(text, "");
  }
  platform::test::setWatchdogPeriodMs(5000);
}

// A forked child that computes little on its forking thread is no hang, however little of the
// processor it uses: one that naps or polls with short time-outs for several periods, from a
// parent with many platform threads, ends as it means to.
TEST(ForkedChild, ComputingLittleOnItsForkingThreadIsNoHang) {
  struct Case {
    const char* name;
    std::function<int()> step;  // 0 when it went as it should
  };
  const Case cases[] = {
      {"naps of 20 ms",
       [] {
         timespec t{0, 20 * 1000 * 1000};
         return nanosleep(&t, nullptr) == 0 ? 0 : 10 + errno;
       }},
      {"polls with a time-out of 20 ms", [] { return poll(nullptr, 0, 20) == 0 ? 0 : 10 + errno; }},
  };
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE waiter = CreateThread(nullptr, 0, [](LPVOID e) -> DWORD { return WaitForSingleObject(e, INFINITE); },
                               release, 0, nullptr);
  platform::test::setWatchdogPeriodMs(100);  // the children's, fixed at the fork
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const std::function<int()>* step;
    step = &c.step;
    const int status = statusOfChild([] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
      while (std::chrono::steady_clock::now() < end)
        if (const int failed = (*step)(); failed != 0) return failed;
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  }
  platform::test::setWatchdogPeriodMs(5000);
  SetEvent(release);
  WaitForSingleObject(waiter, INFINITE);
  CloseHandle(waiter);
  CloseHandle(release);
}

// A child that works on its forking thread for several seconds under a short period, in the middle
// of the sanitizers' own bookkeeping of locks, atomics, files and memory, and of the platform's own
// calls, lives and ends as it means to.
TEST(ForkedChild, WorkAcrossManyTicksOfItsWatchEndsAsItMeansTo) {
  struct Case {
    const char* name;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"locks and atomics",
       [] {
         static std::mutex mu;
         static std::atomic<uint64_t> count{0};
         for (int k = 0; k < 1000; ++k) {
           std::lock_guard<std::mutex> lock(mu);
           count.fetch_add(1, std::memory_order_acq_rel);
         }
       }},
      {"shared pointers copied",
       [] {
         static auto shared = std::make_shared<int>(1);
         for (int k = 0; k < 1000; ++k) {
           auto copy = shared;
           (void)copy;
         }
       }},
      {"files opened and closed",
       [] {
         for (int k = 0; k < 50; ++k) {
           const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
           if (fd >= 0) close(fd);
         }
       }},
      {"memory allocated and freed",
       [] {
         for (int k = 0; k < 200; ++k) {
           std::unique_ptr<char[]> block(new char[16 + (k * 37) % 4000]);
           block[0] = 1;
         }
       }},
      {"a short program run and waited for",
       [] {
         char truePath[] = "/bin/true";
         char* argv[] = {truePath, nullptr};
         pid_t pid = 0;
         if (posix_spawn(&pid, truePath, nullptr, nullptr, argv, environ) != 0) _exit(20);
         int status = 0;
         if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(21);
       }},
      {"platform calls",
       [] {
         HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         for (int k = 0; k < 100; ++k) {
           SetEvent(e);
           (void)WaitForSingleObject(e, 0);
           ResetEvent(e);
         }
         CloseHandle(e);
       }},
  };
  platform::test::setWatchdogPeriodMs(100);  // the children's, fixed at the fork
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      static const std::function<void()>* step;
      step = &c.step;
      const int status = statusOfChild(
          [] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < end) (*step)();
            return 0;
          },
          40);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
    }
  }
  platform::test::setWatchdogPeriodMs(5000);
}

}  // namespace
