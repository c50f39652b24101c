// A child forked from a process of many platform threads, under every sanitizer with its own
// options: the thread sanitizer ends a child that starts a thread after a multi-threaded fork, so
// this program, unlike the core's tests, leaves that rule on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <dirent.h>
#include <signal.h>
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

}  // namespace
