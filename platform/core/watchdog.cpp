// The watchdog and the fork handlers.
//
// The rule: a false report is worse than a late one. The watchdog reports a hang only when, at two
// successive looks a whole period apart (and at every check between them), all of this holds:
//  - no thread of the process is runnable or computing: none is in state R (computing, or waiting
//    only for a processor) or D (the kernel's uninterruptible wait: a disk, a file system) at a
//    look, and the process's processor-time clock (which keeps what ended threads used), less what
//    the watchdog's own thread used, grew by less than 1% of the real time between checks (the
//    thread sanitizer's service thread uses some 0.3% of a processor for as long as the process
//    lives). The watchdog's thread is the one that judges, and is left out: it does none of the
//    process's work; so is a sanitizer's service thread (below);
//  - no process it started, at any depth, ran or used the processor: none of its descendants runs
//    at a look (one that has ended, or is stopped or traced, does not), their set is the same at
//    both looks, and the processor time they used (with what their own reaped children used) did
//    not grow between them. The process is made a subreaper when its watchdog starts, so that a
//    helper left running by a child that has ended (a double fork) stays its descendant;
//  - in a forked child, no process it was forked from (its parent, and theirs up to eight) works
//    for it: none has a thread but its watchdog's in state R or D at a look, and their threads but
//    their watchdogs' ran less than 1% of the real time between the looks (a child often waits for its parent, which may compute or be starved meanwhile);
//  - the progress counter (every platform event) stood still;
//  - the process is not ending: once its main thread has left the platform (the test entry's
//    participant has ended) or exit has begun, nothing is judged and nothing is reported, and no
//    failure reaches the test framework's handler, which may be gone.
// A thread of the process (the watchdog's left out) that the kernel put on a processor since the
// last check, or one that started or ended since then, works too: it naps or polls with short
// time-outs (a participant, or a plain thread a participant joins), using almost no processor time.
// A sanitizer runtime's service thread (the thread sanitizer's wakes ten times a second for as long
// as the process lives) does none of the process's work: neither its wake-ups nor its state count
// at a check or a look (its processor time, below 1%, stays in the process's). It is known by the
// signals it blocks, every one the kernel lets a thread block, which the runtime sets before the
// thread starts. The deadlock rule
// below counts no wake-up, so a thread that naps for good hides no deadlock.
// A deadlock is reported at once (three checks and two looks, under half a second): every
// participant blocked in the platform with no deadline while one of them waits for more than work
// (an idle wait's kind is compared by value), whatever timers wait behind a timer callback that
// does not return, provided the process's processor time grew by under 1% of the real time at each
// of those checks and two looks a check apart find no other thread runnable and no process it
// started running or using the processor (a plain thread or a child may yet wake the
// participants; one that lives but sleeps is no work here). A look that cannot read
// something (anything but "not there") takes it as work. Slow work is no hang; an endless loop is
// left to the test runner's time-out.
//
// Some hangs are so reported late, by the test runner's time-out, where reporting them would need a
// guess: a thread in state D for good (a stopped vfork child's parent, an open held by a hung
// permission listener), a descendant that lives but waits for good, a process whose main thread or
// exit hangs, a forked child that starts no platform thread (below), a hang while no participant
// runs outside the platform (a child forked by a plain thread), a lock that a sanitizer's runtime
// holds, a forked child's hang while a process it was forked from keeps working, a deadlock beside a
// plain thread that computes for good, any hang in a process that could not be made a subreaper.
//
// A look reads /proc with plain system calls into buffers of its own. It reads the descendants
// before the threads and again after them: a child's end wakes the thread that waits for it before
// the child shows as ended, so a child seen ended has a waiter seen runnable, or one that reaped it
// (the second reading differs).
//
// A process forked without exec has only the forking thread, and the fork makes no thread in it: the
// thread sanitizer ends a process that starts a thread after a multi-threaded fork. So a forked
// child is judged only from the moment it starts a platform thread of its own (its first new
// participant), when its watchdog's thread starts; until then it is left to its death test's or
// the test runner's time-out. The child ends when its own last thread does: the watchdog's thread
// ends once it is the child's last.
// Every lock of the core is held across the fork (the watchdog's look, then the platform's frees,
// then the scheduler's, then the objects' and the runtime checks': the order every thread takes
// them in), so that the child finds each one free whatever the parent's threads were doing; what a
// platform thread allocates or frees for itself (its participant, its name, a closed object) it
// does under one of them, or before it counts as started or after it counts as ended. A routine's
// captures are the routine's own: they go as its last step, under no lock of the core, for their
// destructors may wait for another platform thread, which takes that lock as it ends.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "scheduler_state.h"

namespace platform::core {

namespace {

constexpr int64_t kCheckNs = 100 * 1000 * 1000;
// Processor time is work from this share of the real time on (1/100: 1%).
constexpr int64_t kWorkShareDivisor = 100;

int64_t clockNs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// ---- Reading /proc with system calls only ----

// A text in a buffer of its own.
template <size_t N>
struct FixedText {
  char buf[N];
  size_t len = 0;
  FixedText& operator<<(const char* text) {
    while (*text != '\0' && len + 1 < N) buf[len++] = *text++;
    buf[len] = '\0';
    return *this;
  }
  FixedText& operator<<(int64_t n) {
    char digits[24];
    size_t k = 0;
    const bool negative = n < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative) *this << "-";
    while (k > 0 && len + 1 < N) buf[len++] = digits[--k];
    buf[len] = '\0';
    return *this;
  }
  const char* c_str() const { return len == 0 ? "" : buf; }
};

using PathText = FixedText<96>;

// A probe of /proc tells "not there" only by ENOENT or ESRCH; any other failure (no file
// descriptor left, no memory, a denied read) says nothing, and every caller takes it as work, so
// that a failed look never ends in a hang report.
constexpr ssize_t kGone = -1;
constexpr ssize_t kFailed = -2;
inline ssize_t failure(int error) { return error == ENOENT || error == ESRCH ? kGone : kFailed; }

// Reads the start of a file (up to N - 1 bytes); the length read, kGone or kFailed.
template <size_t N>
ssize_t readStart(const char* path, char (&buf)[N]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  size_t got = 0;
  while (got + 1 < N) {
    const ssize_t n = read(fd, buf + got, N - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const ssize_t result = failure(errno);
      close(fd);
      return result;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// Calls fn(number) for each entry of a folder whose name is a number, while fn returns true; false
// when the folder cannot be read, with *gone telling whether it is not there.
template <class Fn>
bool forEachNumberedEntry(const char* folder, Fn fn, bool* gone = nullptr) {
  if (gone != nullptr) *gone = false;
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (gone != nullptr) *gone = failure(errno) == kGone;
    return false;
  }
  alignas(8) char buf[2048];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const bool notThere = failure(errno) == kGone;
      close(fd);
      if (gone != nullptr) *gone = notThere;
      return false;
    }
    if (n == 0) break;
    // Each entry: inode (8 bytes), offset (8), record length (2), type (1), name.
    for (long at = 0; at < n;) {
      uint16_t length = 0;
      std::memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      at += length;
      long number = 0;
      bool numeric = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') numeric = false;
        number = number * 10 + (*c - '0');
      }
      if (numeric && !fn(number)) {
        close(fd);
        return true;
      }
    }
  }
  close(fd);
  return true;
}

// The state letter of a task (from its stat line, after the name, which may hold any character
// but no more than 16 bytes), 0 when it is gone, or '?' when it cannot be read (taken as work).
char taskState(const char* statPath) {
  char stat[128];
  const ssize_t n = readStart(statPath, stat);
  if (n == kGone || n == 0) return '\0';
  if (n < 0) return '?';
  const char* nameEnd = std::strrchr(stat, ')');
  return nameEnd != nullptr && nameEnd + 2 < stat + n ? nameEnd[2] : '\0';
}

// Whether a process lives, that is, still runs: one that has ended, reaped or not (states Z and X),
// or is stopped or traced (T, t) does no work. One that cannot be read is taken to live. A
// process lives while any of its threads does: its first thread is shown ended while the others
// still end (the last one unmaps the process's memory, which takes long for a large process on a
// busy machine), and its pipes stay open till then.
bool processLives(long pid) {
  PathText tasks;
  tasks << "/proc/" << static_cast<int64_t>(pid) << "/task";
  bool live = false;
  bool gone = false;
  const bool listed = forEachNumberedEntry(tasks.c_str(), [&](long tid) {
    PathText stat;
    stat << tasks.c_str() << "/" << static_cast<int64_t>(tid) << "/stat";
    const char state = taskState(stat.c_str());
    live = state != '\0' && state != 'Z' && state != 'X' && state != 'T' && state != 't';
    return !live;
  }, &gone);
  if (!listed && !gone) return true;
  return live;  // a process whose folder is gone was reaped meanwhile
}

// Whether a process has a thread in state R or D at this instant (or one that cannot be read).
bool processRunsNow(long pid) {
  PathText tasks;
  tasks << "/proc/" << static_cast<int64_t>(pid) << "/task";
  bool runs = false;
  bool gone = false;
  const bool listed = forEachNumberedEntry(tasks.c_str(), [&](long tid) {
    PathText stat;
    stat << tasks.c_str() << "/" << static_cast<int64_t>(tid) << "/stat";
    const char state = taskState(stat.c_str());
    runs = state == 'R' || state == 'D' || state == '?';
    return !runs;
  }, &gone);
  return runs || (!listed && !gone);
}

// A set of process ids, kept in order. One too many to hold makes it overflow: a process with
// that many children is taken to work.
struct PidSet {
  static constexpr int kCapacity = 128;
  long pids[kCapacity];
  int count = 0;
  bool overflow = false;
  void add(long pid) {
    if (count == kCapacity) {
      overflow = true;
      return;
    }
    int at = count++;
    while (at > 0 && pids[at - 1] > pid) {
      pids[at] = pids[at - 1];
      --at;
    }
    pids[at] = pid;
  }
  bool operator==(const PidSet& other) const {
    return !overflow && !other.overflow && count == other.count && std::equal(pids, pids + count, other.pids);
  }
};

// Calls add(pid) for each child of each thread named in `tasks` (a /proc/.../task folder); false
// when one cannot be read (a thread gone meanwhile is skipped: its children are its process's).
template <class Fn>
bool forEachChildIn(const char* tasks, Fn add) {
  bool ok = true;
  bool gone = false;
  const bool listed = forEachNumberedEntry(tasks, [&](long tid) {
    PathText path;
    path << tasks << "/" << static_cast<int64_t>(tid) << "/children";
    char text[2048];
    const ssize_t n = readStart(path.c_str(), text);
    if (n == kGone) return true;
    if (n < 0 || static_cast<size_t>(n) + 1 >= sizeof text) {
      ok = false;
      return false;
    }
    long pid = 0;
    bool inNumber = false;
    for (const char* c = text;; ++c) {
      if (*c >= '0' && *c <= '9') {
        pid = pid * 10 + (*c - '0');
        inNumber = true;
      } else {
        if (inNumber) add(pid);
        pid = 0;
        inNumber = false;
        if (*c == '\0') break;
      }
    }
    return true;
  }, &gone);
  return ok && (listed || gone);
}

// The processor time a process used with what its reaped children used (utime, stime, cutime and
// cstime of its stat line, in clock ticks); 0 when it is gone, -1 when it cannot be read.
int64_t processTicks(long pid) {
  PathText path;
  path << "/proc/" << static_cast<int64_t>(pid) << "/stat";
  char stat[512];
  const ssize_t n = readStart(path.c_str(), stat);
  if (n == kGone) return 0;
  if (n <= 0) return -1;
  const char* at = std::strrchr(stat, ')');
  if (at == nullptr) return -1;
  at += 2;  // the state, field 3
  for (int field = 3; field < 14; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return -1;
    ++at;
  }
  int64_t sum = 0;
  for (int field = 14; field <= 17; ++field) {
    int64_t value = 0;
    if (*at < '0' || *at > '9') return -1;
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    sum += value;
    if (*at == ' ') ++at;
  }
  return sum;
}

// The time each thread of a process ran or waited for a processor (the first two fields of its
// schedstat, in ns), summed; 0 when the process is gone, -1 when it cannot be read.
int64_t processRunNs(long pid) {
  PathText tasks;
  tasks << "/proc/" << static_cast<int64_t>(pid) << "/task";
  int64_t sum = 0;
  bool failed = false;
  bool gone = false;
  const bool listed = forEachNumberedEntry(tasks.c_str(), [&](long tid) {
    PathText path;
    path << tasks.c_str() << "/" << static_cast<int64_t>(tid) << "/schedstat";
    char text[128];
    const ssize_t n = readStart(path.c_str(), text);
    if (n == kGone) return true;
    if (n <= 0) {
      failed = true;
      return false;
    }
    const char* at = text;
    for (int field = 0; field < 2; ++field) {
      int64_t value = 0;
      if (*at < '0' || *at > '9') {
        failed = true;
        return false;
      }
      while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
      sum += value;
      if (*at == ' ') ++at;
    }
    return true;
  }, &gone);
  if (failed || (!listed && !gone)) return -1;
  return sum;
}

// Every process this one started, at any depth, and what they did.
struct Descendants {
  int64_t at = 0;  // monotonic ns of the look
  int64_t ancestorsNs = 0;  // what the forking ancestors' threads ran
  PidSet set;
  int64_t ticks = 0;  // their processor time with their reaped children's, summed (clock ticks)
  int64_t runNs = 0;  // the time their threads ran or waited for a processor, summed
  bool live = false;  // one of them runs (or cannot be read)
  bool same(const Descendants& other) const {
    return set == other.set && ticks == other.ticks && runNs == other.runNs;
  }
};

// Reads the descendants, each process's children after it; false when that cannot be done whole
// (a folder that cannot be read, more than a set holds), which is taken as work.
bool readDescendants(Descendants& out) {
  out = Descendants{};
  long order[PidSet::kCapacity];
  int count = 0;
  bool full = false;
  auto add = [&](long pid) {
    for (int i = 0; i < count; ++i)
      if (order[i] == pid) return;
    if (count == PidSet::kCapacity) {
      full = true;
      return;
    }
    order[count++] = pid;
  };
  if (!forEachChildIn("/proc/self/task", add)) return false;
  for (int i = 0; i < count && !full; ++i) {
    PathText tasks;
    tasks << "/proc/" << static_cast<int64_t>(order[i]) << "/task";
    if (!forEachChildIn(tasks.c_str(), add)) return false;
  }
  if (full) return false;
  for (int i = 0; i < count; ++i) {
    out.set.add(order[i]);
    if (processLives(order[i])) out.live = true;
    const int64_t ticks = processTicks(order[i]);
    const int64_t runNs = processRunNs(order[i]);
    if (ticks < 0 || runNs < 0) return false;
    out.ticks += ticks;
    out.runNs += runNs;
  }
  return true;
}

// The processes this one was forked from, parent first (a forked child's own; none in a process
// that was not forked): a forked child often waits for the process that forked it, which works for
// it meanwhile. Inherited by each fork, which adds its parent.
struct Ancestors {
  static constexpr int kCapacity = 8;
  long pids[kCapacity];
  int count = 0;
};
Ancestors gAncestors;

// Whether the process could not be made a subreaper: then a process left behind by a child that
// ended is adopted elsewhere and no look sees it, so every look takes it as work.
std::atomic<bool> gNotSubreaper{false};
void becomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) gNotSubreaper.store(true);
}

// Whether a forking ancestor works at this instant (one of its threads but its watchdog's is in
// state R or D, or cannot be read), and adds what its threads but its watchdog's ran (ns) to *ns. An ancestor that has ended adds nothing.
bool ancestorWorksNow(long pid, int64_t* ns) {
  PathText tasks;
  tasks << "/proc/" << static_cast<int64_t>(pid) << "/task";
  bool working = false;
  bool gone = false;
  const bool listed = forEachNumberedEntry(tasks.c_str(), [&](long tid) {
    PathText path;
    path << tasks.c_str() << "/" << static_cast<int64_t>(tid) << "/stat";
    char stat[160];
    const ssize_t n = readStart(path.c_str(), stat);
    if (n == kGone) return true;
    if (n <= 0) {
      working = true;
      return false;
    }
    const char* nameStart = std::strchr(stat, '(');
    const char* nameEnd = std::strrchr(stat, ')');
    if (nameStart == nullptr || nameEnd == nullptr || nameEnd + 2 >= stat + n) {
      working = true;
      return false;
    }
    if (nameEnd - nameStart - 1 == 8 && std::strncmp(nameStart + 1, "watchdog", 8) == 0) return true;
    const char state = nameEnd[2];
    if (state == 'R' || state == 'D') {
      working = true;
      return false;
    }
    path = PathText{};
    path << tasks.c_str() << "/" << static_cast<int64_t>(tid) << "/schedstat";
    char text[128];
    const ssize_t m = readStart(path.c_str(), text);
    if (m == kGone) return true;
    // The time it ran only: what it waited for a processor is the machine's load, not its work.
    const char* at = text;
    int64_t value = 0;
    if (m <= 0 || *at < '0' || *at > '9') {
      working = true;
      return false;
    }
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    *ns += value;
    return true;
  }, &gone);
  return working || (!listed && !gone);
}

// Whether a thread of this process is a sanitizer runtime's service thread: one that blocks every
// signal the kernel lets a thread block (all but SIGKILL, SIGSTOP and the two the threads library
// keeps for itself). The runtime starts it so; a thread the threads library makes blocks them all
// only for an instant as it starts. One whose mask cannot be read is taken for a thread that works.
bool serviceThread(long tid) {
  PathText path;
  path << "/proc/self/task/" << static_cast<int64_t>(tid) << "/status";
  char text[4096];
  if (readStart(path.c_str(), text) <= 0) return false;
  const char* at = std::strstr(text, "\nSigBlk:");
  if (at == nullptr) return false;
  at += 8;
  while (*at == ' ' || *at == '\t') ++at;
  uint64_t mask = 0;
  int digits = 0;
  for (;; ++at, ++digits) {
    int value;
    if (*at >= '0' && *at <= '9') value = *at - '0';
    else if (*at >= 'a' && *at <= 'f') value = *at - 'a' + 10;
    else break;
    mask = mask << 4 | static_cast<uint64_t>(value);
  }
  if (digits != 16) return false;
  const uint64_t unblockable = uint64_t{1} << (SIGKILL - 1) | uint64_t{1} << (SIGSTOP - 1) | uint64_t{1} << 31 |
                               uint64_t{1} << 32;
  return (mask | unblockable) == ~uint64_t{0};
}

// Whether a thread of this process but `self` and the service threads is in state R or D at this
// instant, or the threads cannot be read.
bool otherThreadRunsNow(long self) {
  bool working = false;
  const bool listed = forEachNumberedEntry("/proc/self/task", [&](long tid) {
    if (tid == self) return true;
    PathText stat;
    stat << "/proc/self/task/" << static_cast<int64_t>(tid) << "/stat";
    const char state = taskState(stat.c_str());
    working = (state == 'R' || state == 'D' || state == '?') && !serviceThread(tid);
    return !working;
  });
  return !listed || working;
}

// Calls fn(state) with the state letter of each thread of this process but `self` (taskState's
// answer) until fn returns false; false when the thread list cannot be read.
template <class Fn>
bool forEachOtherThreadState(long self, Fn fn) {
  return forEachNumberedEntry("/proc/self/task", [&](long tid) {
    if (tid == self) return true;
    PathText stat;
    stat << "/proc/self/task/" << static_cast<int64_t>(tid) << "/stat";
    return fn(taskState(stat.c_str()));
  });
}

// A look: whether the process works at this instant, judged by its threads other than the
// watchdog's (`self`) and its descendants, in an order no child's end slips through. `first` is
// what the first look of the pair saw, if this is a later one; `seen` gets this look's.
bool worksNow(long self, const Descendants* first, Descendants& seen) {
  const int64_t at = monotonicNs();
  if (gNotSubreaper.load() || !readDescendants(seen) || seen.live) return true;
  seen.at = at;
  if (otherThreadRunsNow(self)) return true;
  Descendants again;
  if (!readDescendants(again) || again.live || !again.same(seen)) return true;
  // A forked child's ancestors work for it when one of them runs now or used 1% of the real time
  // since the first look (their watchdogs left out).
  for (int i = 0; i < gAncestors.count; ++i)
    if (ancestorWorksNow(gAncestors.pids[i], &seen.ancestorsNs)) return true;
  if (first != nullptr && (seen.ancestorsNs - first->ancestorsNs) * kWorkShareDivisor >= seen.at - first->at)
    return true;
  return first != nullptr && !first->same(seen);
}

// A look while every participant is blocked with no deadline: whether something else may yet wake
// them at this instant, a thread of the process (the watchdog's left out) runnable, or a process
// it started running. A descendant that lives but sleeps is no work here (a deadlock beside a
// child that never ends is still one); one that runs, or used the processor between two such
// looks (`seen` compared by the caller), is.
bool mayWakeTheBlocked(long self, Descendants& seen) {
  if (gNotSubreaper.load() || !readDescendants(seen)) return true;
  if (otherThreadRunsNow(self)) return true;
  for (int i = 0; i < seen.set.count; ++i)
    if (processRunsNow(seen.set.pids[i])) return true;
  Descendants again;
  return !readDescendants(again) || !again.same(seen);
}

// How often the kernel has put a thread of this process on a processor (the third field of its
// schedstat): kGone when the thread has ended, kFailed when that cannot be read.
int64_t timesRun(long tid) {
  PathText path;
  path << "/proc/self/task/" << static_cast<int64_t>(tid) << "/schedstat";
  char text[128];
  const ssize_t n = readStart(path.c_str(), text);
  if (n == kGone) return kGone;
  if (n <= 0) return kFailed;
  const char* at = text;
  for (int field = 0; field < 2; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return kFailed;
    ++at;
  }
  if (*at < '0' || *at > '9') return kFailed;
  int64_t value = 0;
  while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
  return value;
}

// How often the kernel had put each thread of the process but the watchdog's on a processor, in
// the order the threads are listed (the order they started in).
struct ThreadRuns {
  static constexpr int kCapacity = 256;
  long tids[kCapacity];
  int64_t runs[kCapacity];
  int count = 0;
};

// A reading of every thread but `self`; false when it cannot be made whole (a list or a count that
// cannot be read, more threads than it holds), which is taken as work. A thread that ends while it
// is read is left out.
bool readThreadRuns(long self, ThreadRuns& out) {
  out.count = 0;
  bool whole = true;
  const bool listed = forEachNumberedEntry("/proc/self/task", [&](long tid) {
    if (tid == self) return true;
    const int64_t runs = timesRun(tid);
    if (runs == kGone) return true;
    if (runs == kFailed || out.count == ThreadRuns::kCapacity) {
      whole = false;
      return false;
    }
    out.tids[out.count] = tid;
    out.runs[out.count] = runs;
    ++out.count;
    return true;
  });
  return listed && whole;
}

// Whether a thread worked between two readings: one that is not a service thread was put on a
// processor, or a thread started or ended.
bool threadsWokeBetween(const ThreadRuns& before, const ThreadRuns& after) {
  if (before.count != after.count) return true;
  for (int i = 0; i < after.count; ++i) {
    if (before.tids[i] != after.tids[i]) return true;
    if (before.runs[i] != after.runs[i] && !serviceThread(after.tids[i])) return true;
  }
  return false;
}

// What the watchdog knows between checks, and the rule that judges them.
struct Judge {
  int64_t lastAt = 0;  // monotonic ns of the last reading
  int64_t lastCpu = 0;
  uint64_t lastProgress = 0;
  int64_t lastWorkAt = 0;  // the period runs from here
  bool looked = false;     // a first look found no work, and nothing since did
  int64_t firstLookAt = 0;
  Descendants seen;  // what the first look saw
  int stuckChecks = 0;
  bool deadlockLooked = false;  // a look while all were blocked found nothing to wake them
  Descendants deadlockSeen;     // what that look saw
  ThreadRuns threads;           // the threads at the last check, when threadsRead
  bool threadsRead = false;

  void start(int64_t at, uint64_t progress, int64_t cpu) {
    lastAt = lastWorkAt = at;
    lastCpu = cpu;
    lastProgress = progress;
    looked = false;
    stuckChecks = 0;
    deadlockLooked = false;
    threadsRead = false;
  }

  // A reading of the threads (`whole` when it could be made): whether one woke since the last one.
  // The first after the start compares with nothing and finds no wake-up.
  bool threadsWokeSince(bool whole, const ThreadRuns& now) {
    const bool woke = !whole || (threadsRead && threadsWokeBetween(threads, now));
    threadsRead = whole;
    if (whole) threads = now;
    return woke;
  }

  // A reading of the progress counter and the processor time: whether there was work since the
  // last one. Work restarts the period.
  bool cpuWorkSince(int64_t at, int64_t cpu) const {
    return cpu > lastCpu && (cpu - lastCpu) * kWorkShareDivisor >= at - lastAt;
  }
  bool workSince(int64_t at, uint64_t progress, int64_t cpu, bool woke) {
    const bool work = progress != lastProgress || woke || cpuWorkSince(at, cpu);
    lastAt = at;
    lastCpu = cpu;
    lastProgress = progress;
    if (work) {
      lastWorkAt = at;
      looked = false;
    }
    return work;
  }

  int64_t idleMs(int64_t at) const { return (at - lastWorkAt) / 1000000; }

  // After a check found no work past the period and a look was made (`busy`, with what it saw),
  // with the progress counter read afresh: whether to report. The first look that finds no work
  // opens the pair; a look a whole period later that still finds none, compared with the first,
  // reports; any work between them starts over.
  bool hangAfterLook(bool busy, const Descendants& descendants, int64_t at, uint64_t progress, int64_t periodNs) {
    if (progress != lastProgress || busy) {
      lastProgress = progress;
      lastWorkAt = at;
      looked = false;
      return false;
    }
    if (!looked) {
      looked = true;
      firstLookAt = at;
      seen = descendants;
      return false;
    }
    return at - firstLookAt >= periodNs;
  }

  // No look is due (work, or within the period): the next look starts a new pair.
  void noLook() { looked = false; }
};

// Under the scheduler lock, at every check: whether every participant is blocked with no deadline
// and someone waits for more than work (kinds compared by their text: a literal's address differs
// between the libraries that use it). A timer still queued is no way out: with nobody running, the
// timer service is inside a callback that waits with no deadline, and runs no other timer before
// that returns.
bool allBlockedForeverLocked() {
  Sched& s = S();
  bool allBlockedForever = s.running == 0;
  bool someoneWaits = false;
  for (Waiter* w : s.blocked) {
    if (w->deadline != kNoDeadline) allBlockedForever = false;
    if (std::strcmp(w->kind, kIdleWait) != 0) someoneWaits = true;
  }
  return allBlockedForever && someoneWaits;
}

// Under the scheduler lock, at every check: who computes, for the dump, and whether a participant
// outside the platform was woken since the last check or has not run yet. A participant computes
// when it is blocked in the platform, its thread used as much of the processor since the last check
// as the process must to be working, or its thread was put on a processor since then (it naps or
// polls outside the platform), so that one reported as hung shows a whole period still. A
// participant whose thread has not run it yet is about to work: it works until it has run (a
// thread that starts and stops short of its routine is left to the test's time-out).
bool markBusyParticipantsLocked(int64_t windowNs) {
  const auto t = std::chrono::steady_clock::now();
  bool woke = false;
  for (Participant* part : S().participants) {
    const bool blocked = blockedInPlatform(part);
    const int64_t used = blocked ? 0 : processorUsedLocked(part);
    bool wakes = false;
    if (part->tid == 0) {
      wakes = !blocked;
    } else {
      const int64_t runs = timesRun(part->tid);
      wakes = !blocked && (runs == kFailed || (part->timesRun >= 0 && runs > part->timesRun));
      part->timesRun = runs < 0 ? -1 : runs;
    }
    woke = woke || wakes;
    if (blocked || wakes || used < 0 || used * kWorkShareDivisor >= windowNs || !part->busyAt) part->busyAt = t;
  }
  return woke;
}

// A check under the scheduler lock: the deadlock rule and the reading. Gives the deadlock report to
// make, if any, and whether a look is due.
struct CheckResult {
  const char* deadlock = nullptr;
  bool lookDue = false;
};

// `threadsWoke`: a thread woke since the last check (threadsWokeSince).
CheckResult checkLocked(Judge& judge, int64_t at, int64_t cpu, bool threadsWoke) {
  Sched& s = S();
  const bool woke = markBusyParticipantsLocked(at - judge.lastAt) || threadsWoke;
  const uint64_t progress = s.progress.load();
  CheckResult r;
  if (progress != judge.lastProgress || judge.cpuWorkSince(at, cpu) || !allBlockedForeverLocked()) {
    judge.stuckChecks = 0;
    judge.deadlockLooked = false;
  } else if (++judge.stuckChecks >= 3)
    r.deadlock = "deadlock: every participant is blocked with no deadline";
  if (judge.workSince(at, progress, cpu, woke)) return r;
  if (s.running == 0 || judge.idleMs(at) <= static_cast<int64_t>(s.watchdogPeriodMs)) {
    judge.noLook();
    return r;
  }
  r.lookDue = true;
  return r;
}

// Held by the watchdog while it looks at the process's threads, and across a fork: a fork then
// copies no look half made.
std::mutex& watchdogLookMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// A fork waits until no platform thread is half started or half ended: a thread's start and end are
// under way in the threads library and a sanitizer's runtime (which take and give back the thread's
// memory under locks of their own, which a fork does not hold), so a child forked then could
// inherit one held, and hang at its first allocation.
// Platform threads made but not yet running their own code.
std::atomic<int> gThreadsStarting{0};

// Platform threads past their last platform code, ending; under the scheduler lock. An ended thread
// leaves the list at the next thread's end or fork (its id may be used again after it has ended).
struct EndingThreads {
  static constexpr int kCapacity = 64;
  long tids[kCapacity];
  int count = 0;
};
EndingThreads gEndingThreads;

// Whether a thread of this process has ended: gone, or a zombie (the process's first thread stays
// listed so till the process ends). One that cannot be read is taken to be ending still.
bool threadEnded(long tid) {
  PathText stat;
  stat << "/proc/self/task/" << static_cast<int64_t>(tid) << "/stat";
  const char state = taskState(stat.c_str());
  return state == '\0' || state == 'Z' || state == 'X';
}

void dropEndedThreadsLocked() {
  EndingThreads& e = gEndingThreads;
  int kept = 0;
  for (int i = 0; i < e.count; ++i)
    if (!threadEnded(e.tids[i])) e.tids[kept++] = e.tids[i];
  e.count = kept;
}

// Before a fork, with every lock of the core held (a thread that ends takes none of them any more):
// until each ending thread has ended. One not seen to end within ten seconds (its state cannot be
// read, or its id now names a new thread) is given up on, the fork going on as without the wait.
void waitForEndingThreadsLocked() {
  const int64_t giveUpAt = monotonicNs() + int64_t{10} * 1000 * 1000 * 1000;
  for (;;) {
    dropEndedThreadsLocked();
    if (gEndingThreads.count == 0 || monotonicNs() > giveUpAt) break;
    sched_yield();
  }
  gEndingThreads.count = 0;
}

// ---- The process's end ----

// Exit has begun: set first of all by the main thread's thread-local guard (MainThreadEnds, below),
// and by an exit handler registered when the first watchdog starts (which runs before the leak
// check and every exit handler registered before it) for a main thread that never entered the
// platform.
std::atomic<bool> gExitBegun{false};
// The platform scopes of the process's main thread, and whether it ever had one: once it had and
// has none left, the main thread has left the platform (the test entry's scope has ended) and the
// process ends. Changed under the scheduler lock.
std::atomic<int> gMainScopes{0};
std::atomic<bool> gMainJoined{false};
thread_local int tlsScopes = 0;

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

void exitBegins() {
  gExitBegun.store(true);
  // A report already under way (it holds the scheduler lock to its end) ends the process first.
  S().mu.lock();
  S().mu.unlock();
}

// Exit runs the exiting thread's thread-local destructors before any exit handler, whenever each
// handler was registered (a handler registered after the watchdog started runs before exitBegins).
// So the main thread, once it enters the platform, holds one whose destructor tells that exit has
// begun: it runs when the main thread calls exit or returns from main (or ends on its own), first
// of all. A forked child inherits it with its forking thread. Another thread holds it armed while
// it runs a platform routine or is in a scope: its thread-local destructors run then only if it
// calls exit.
struct MainThreadEnds {
  bool armed = false;
  ~MainThreadEnds() {
    if (armed) exitBegins();
  }
};
thread_local MainThreadEnds tlsMainThreadEnds;

// ---- The watchdog's thread ----

[[noreturn]] void reportHang(int64_t idleMs) {
  std::ostringstream os;
  os << "watchdog: no platform event for " << idleMs
     << " ms of real time, and nothing in the process used the processor";
  fatalLocked(os.str());
}

// Whether `self` is the only thread of this process left (a first thread that has ended stays
// listed, in state Z, till the process ends); false when that cannot be read.
bool onlyThreadLeft(long self) {
  bool other = false;
  const bool listed = forEachOtherThreadState(self, [&](char state) {
    other = state != '\0' && state != 'Z' && state != 'X';
    return !other;
  });
  return listed && !other;
}

void watchdogLoop() {
  threadStarted();
  pthread_setname_np(pthread_self(), "watchdog");
  Sched& s = S();
  const long self = syscall(SYS_gettid);
  // The process's processor time less the watchdog's own.
  auto workCpu = [] { return clockNs(CLOCK_PROCESS_CPUTIME_ID) - clockNs(CLOCK_THREAD_CPUTIME_ID); };
  Judge judge;
  judge.start(monotonicNs(), s.progress.load(), workCpu());
  bool paused = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kCheckNs));
    if (endsWithOwnLastThread() && onlyThreadLeft(self)) return;  // the child ends (exit status 0)
    bool threadsWoke;
    {
      std::lock_guard<std::mutex> look(watchdogLookMutex());
      ThreadRuns threads;
      const bool whole = readThreadRuns(self, threads);
      threadsWoke = judge.threadsWokeSince(whole, threads);
    }
    SchedLock lk(s.mu);
    if (processEnding()) {
      paused = true;
      continue;
    }
    if (paused) {  // the main thread came back to the platform: judging starts afresh
      paused = false;
      judge.start(monotonicNs(), s.progress.load(), workCpu());
      continue;
    }
    const CheckResult r = checkLocked(judge, monotonicNs(), workCpu(), threadsWoke);
    if (r.deadlock == nullptr && !r.lookDue) continue;
    const uint64_t progressBefore = s.progress.load();
    lk.unlock();
    Descendants seen;
    bool busy;
    {
      std::lock_guard<std::mutex> look(watchdogLookMutex());
      busy = r.deadlock != nullptr ? mayWakeTheBlocked(self, seen)
                                   : worksNow(self, judge.looked ? &judge.seen : nullptr, seen);
    }
    lk.lock();
    if (processEnding()) continue;
    if (r.deadlock != nullptr) {
      // Two such looks a check apart, nothing changed between them: the deadlock stands.
      if (busy || s.progress.load() != progressBefore || !allBlockedForeverLocked()) {
        judge.deadlockLooked = false;
      } else if (judge.deadlockLooked && judge.deadlockSeen.same(seen)) {
        fatalLocked(r.deadlock);
      } else {
        judge.deadlockLooked = true;
        judge.deadlockSeen = seen;
      }
      continue;
    }
    const int64_t at = monotonicNs();
    const int64_t idle = judge.idleMs(at);
    const int64_t periodNs = static_cast<int64_t>(s.watchdogPeriodMs) * 1000000;
    if (judge.hangAfterLook(busy, seen, at, s.progress.load(), periodNs)) reportHang(idle);
  }
}

// ---- Fork ----

std::atomic<bool> gForkedChild{false};

// Around a fork: every lock of the core is held, in the order every thread takes them, so that the
// state is whole when it is copied and the child finds each lock free.
void prepareFork() {
  watchdogLookMutex().lock();
  platformFreesMutex().lock();
  S().mu.lock();
  // Every platform thread starts under the scheduler lock, so none begins now; those under way are
  // let reach their own code, which takes no lock of the platform before it counts itself started.
  while (gThreadsStarting.load() != 0) sched_yield();
  waitForEndingThreadsLocked();
  lockObjectsForFork();
  lockFailuresForFork();
}

void afterForkInParent() {
  unlockFailuresForFork();
  unlockObjectsForFork();
  S().mu.unlock();
  platformFreesMutex().unlock();
  watchdogLookMutex().unlock();
}

// In the child, alone: a scheduler of its own, its watchdog not started (it starts with the child's
// first new participant). The child's main thread is the forking thread, in the platform as long
// as that thread's scopes last.
void afterForkInChild() {
  watchdogLookMutex().unlock();
  unlockFailuresForFork();
  unlockObjectsInForkedChild();
  startSchedulerInForkedChild();
  freshPlatformFreesMutexInForkedChild();
  gForkedChild.store(true);
  // A subreaper from the fork on, not only from its first platform thread: a helper that a child
  // of its own leaves behind before then stays its descendant, whatever its watchdog sees later.
  becomeSubreaper();
  gEndingThreads.count = 0;  // the parent's threads are not here
  // The parent first; the farthest ancestor goes when there are too many to keep.
  Ancestors& a = gAncestors;
  if (a.count == Ancestors::kCapacity) --a.count;
  for (int i = a.count; i > 0; --i) a.pids[i] = a.pids[i - 1];
  a.pids[0] = getppid();
  ++a.count;
  gMainScopes.store(tlsScopes);
  gMainJoined.store(tlsScopes > 0);
  // The forking thread is the child's main thread: its exit begins the child's end.
  if (tlsScopes > 0) tlsMainThreadEnds.armed = true;
}

}  // namespace

void registerForkHandlers() { pthread_atfork(prepareFork, afterForkInParent, afterForkInChild); }

// A forked child ends when its own last thread does, as a process of its own would: nothing of the
// platform keeps it alive. So in a forked child every platform thread ends with its routine (none
// parks for the next), and the child's watchdog thread ends once it is the child's last thread.
bool endsWithOwnLastThread() { return gForkedChild.load(); }

bool processEnding() { return gExitBegun.load() || (gMainJoined.load() && gMainScopes.load() == 0); }

void scopeEntersLocked() {
  ++tlsScopes;
  tlsMainThreadEnds.armed = true;
  if (onMainThread()) {
    gMainScopes.fetch_add(1);
    gMainJoined.store(true);
  }
}

void scopeLeavesLocked() {
  --tlsScopes;
  if (onMainThread()) gMainScopes.fetch_sub(1);
  else if (tlsScopes == 0) tlsMainThreadEnds.armed = false;
}

// On any thread, the main one of a forked child included (a routine's thread that forked it, which
// then ends with its routine as any platform thread does there).
void routineRunsOnThisThread(bool runs) { tlsMainThreadEnds.armed = runs || tlsScopes > 0; }

void startPlatformThread(const std::function<void()>& make) {
  gThreadsStarting.fetch_add(1);
  try {
    make();
  } catch (...) {
    gThreadsStarting.fetch_sub(1);
    throw;
  }
}

void threadStarted() { gThreadsStarting.fetch_sub(1); }

void threadEndsLocked() {
  dropEndedThreadsLocked();
  EndingThreads& e = gEndingThreads;
  if (e.count < EndingThreads::kCapacity) e.tids[e.count++] = syscall(SYS_gettid);
}

// The process is watched from its first participant on (a forked child from its first new one).
// Its descendants stay its own: a process that a child left behind is adopted by it, not by the
// system's first process.
void watchLocked() {
  Sched& s = S();
  if (s.watchdogStarted) return;
  static const bool atExit = [] { return std::atexit(exitBegins) == 0; }();
  (void)atExit;
  becomeSubreaper();
  s.watchdogStarted = true;
  try {
    startPlatformThread([] { std::thread(watchdogLoop).detach(); });
  } catch (...) {
    s.watchdogStarted = false;
    throw;
  }
}

}  // namespace platform::core
