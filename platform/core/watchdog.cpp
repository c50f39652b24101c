// The watchdog and the fork handlers.
//
// The watchdog judges hangs, not slowness. A participant that is not blocked in a platform wait is
// either computing, waiting for work done elsewhere (a thread it joins, a child process), or
// blocked outside the platform for good (a plain mutex held forever). Whether the process still
// works tells these apart whatever the load on the machine, by one rule: there was work when
//  - a platform event happened (the progress counter moved), or
//  - the process as a whole used the processor: its processor-time clock, which keeps what ended
//    threads used, less what the watchdog itself used, grew by 1% of the real time since the last
//    reading or more (the sum of every thread, so that work spread over many threads or over
//    short-lived ones counts, also when a loaded machine gives each of them less of a processor
//    than it asks for; less is no work: the thread sanitizer's service thread uses some 0.3% of a
//    processor for as long as the process lives), or
//  - at a look, a thread of the process other than the watchdog's is runnable (it computes or waits
//    only for a processor) or in the kernel's uninterruptible wait (disk I/O), a child process
//    lives (it is judged by its own watchdog or the test runner; one that has ended and waits to be
//    reaped is no work), or the process started or reaped a child since the last look.
// The progress counter and the processor time are read at every check (every 100 ms), however late
// it comes. A hang is reported when no check found work for a whole period and then two successive
// looks, each reading all of the above afresh, find none either. A deadlock is reported at once:
// every participant blocked with no deadline, whatever timers wait behind a timer callback that
// does not return. Slow work is not a hang; an endless loop is left to the test runner's time-out.
//
// A look reads /proc with plain system calls into buffers of its own and allocates nothing, so
// that it serves in a signal handler too. It reads the children before the threads and again after
// them: a child's end wakes the thread that waits for it before the child shows as ended, so a
// child seen ended has a waiter seen runnable, or one that reaped it (the second reading differs).
//
// A process forked without exec has only the forking thread, and a child makes no thread in the
// fork handler: the thread sanitizer ends a process that starts a thread after a multi-threaded
// fork, and a lock of the address sanitizer's allocator held by a parent's thread at the fork stays
// held in the child. The child is watched from its start by a timer signal instead, armed in the
// fork handler and sent to the forking thread, whose handler applies the same rule with the same
// reads; the watchdog's thread starts when the child starts a platform thread of its own, the
// period going on from where the signal left it. So no watchdog thread keeps a child alive: it ends when its own last thread does.
// Every lock of the core is held across the fork (the watchdog's look, then the scheduler's, then
// the objects' and the runtime checks': the order every thread takes them in), so that the child
// finds each one free whatever the parent's threads were doing.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "scheduler_state.h"

// The C library's own entry for sigaction, which no sanitizer intercepts.
extern "C" int __sigaction(int signal, const struct sigaction* action, struct sigaction* old);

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

// Processor time the timer signal's handler used, on whichever threads it ran.
std::atomic<int64_t> gSignalWatchNs{0};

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

// The children of every thread of this process; false when they cannot be read.
bool readChildren(PidSet& out) {
  out.count = 0;
  out.overflow = false;
  const bool listed = forEachNumberedEntry("/proc/self/task", [&](long tid) {
    PathText path;
    path << "/proc/self/task/" << static_cast<int64_t>(tid) << "/children";
    char text[2048];
    const ssize_t n = readStart(path.c_str(), text);
    if (n == kGone) return true;  // the thread has ended
    if (n < 0) {
      out.overflow = true;  // unread: the set is unknown, which is taken as work
      return false;
    }
    if (static_cast<size_t>(n) + 1 >= sizeof text) out.overflow = true;
    long pid = 0;
    bool inNumber = false;
    for (const char* c = text;; ++c) {
      if (*c >= '0' && *c <= '9') {
        pid = pid * 10 + (*c - '0');
        inNumber = true;
      } else {
        if (inNumber) out.add(pid);
        pid = 0;
        inNumber = false;
        if (*c == '\0') break;
      }
    }
    return true;
  });
  return listed;
}

// Whether the process works at this instant, judged by its threads other than `self` and its
// children (see the rule at the top), in an order no child's end slips through. `before` is the
// set of children of the previous look, if it is to be compared; `seen` gets this look's.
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

bool worksNow(long self, const PidSet* before, PidSet& seen) {
  if (!readChildren(seen) || seen.overflow) return true;  // nothing to judge by: never a hang
  for (int i = 0; i < seen.count; ++i)
    if (processLives(seen.pids[i])) return true;
  bool working = false;
  const bool listed = forEachOtherThreadState(self, [&](char state) {
    working = state == 'R' || state == 'D' || state == '?';  // D: waiting on a disk, which is work
    return !working;
  });
  if (!listed || working) return true;
  PidSet again;
  if (!readChildren(again) || !(again == seen)) return true;
  return before != nullptr && !(*before == seen);
}

// What the watchdog knows between checks, and the rule that judges them.
struct Judge {
  int64_t lastAt = 0;  // monotonic ns of the last reading
  int64_t lastCpu = 0;
  uint64_t lastProgress = 0;
  int64_t lastWorkAt = 0;  // the period runs from here
  bool looked = false;  // the last check was a look that found no work
  PidSet seen;          // the children at that look
  int stuckChecks = 0;

  void start(int64_t at, uint64_t progress, int64_t cpu) {
    lastAt = lastWorkAt = at;
    lastCpu = cpu;
    lastProgress = progress;
  }

  // A reading of the progress counter and the processor time: whether there was work since the
  // last one. Work restarts the period.
  bool workSince(int64_t at, uint64_t progress, int64_t cpu) {
    const bool work = progress != lastProgress || (cpu > lastCpu && (cpu - lastCpu) * kWorkShareDivisor >= at - lastAt);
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

  // After a check found no work past the period (its reading of the processor time is the look's)
  // and a look was made (`busy`, with the children it saw), with the progress counter read afresh:
  // whether to report. Only the second look in a row that finds no work reports.
  bool hangAfterLook(bool busy, const PidSet& children, int64_t at, uint64_t progress) {
    if (progress != lastProgress || busy) {
      lastProgress = progress;
      lastWorkAt = at;
      looked = false;
      return false;
    }
    if (!looked) {
      looked = true;
      seen = children;
      return false;
    }
    return true;
  }

  // No look is due (work, or within the period): the next look starts a new pair.
  void noLook() { looked = false; }
};

// Under the scheduler lock, at every check: whether every participant is blocked with no deadline
// and someone waits for more than work. A timer still queued is no way out: with nobody running,
// the timer service is inside a callback that waits with no deadline, and runs no other timer
// before that returns.
bool allBlockedForeverLocked() {
  Sched& s = S();
  bool allBlockedForever = s.running == 0;
  bool someoneWaits = false;
  for (Waiter* w : s.blocked) {
    if (w->deadline != kNoDeadline) allBlockedForever = false;
    if (w->kind != kIdleWait) someoneWaits = true;
  }
  return allBlockedForever && someoneWaits;
}

// Under the scheduler lock, at every check: who computes, for the dump. A participant computes when
// it is blocked in the platform or its thread used as much of the processor since the last check as
// the process must to be working, so that one reported as hung shows a whole period still.
void markBusyParticipantsLocked(int64_t windowNs) {
  const auto t = std::chrono::steady_clock::now();
  for (Participant* part : S().participants) {
    const bool blocked = blockedInPlatform(part);
    const int64_t used = blocked ? 0 : processorUsedLocked(part);
    if (blocked || used < 0 || used * kWorkShareDivisor >= windowNs || !part->busyAt) part->busyAt = t;
  }
}

// A check under the scheduler lock: the deadlock rule and the reading. Gives the deadlock report to
// make, if any, and whether a look is due.
struct CheckResult {
  const char* deadlock = nullptr;
  bool lookDue = false;
};

CheckResult checkLocked(Judge& judge, int64_t at, int64_t cpu) {
  Sched& s = S();
  markBusyParticipantsLocked(at - judge.lastAt);
  const uint64_t progress = s.progress.load();
  CheckResult r;
  if (progress != judge.lastProgress || !allBlockedForeverLocked())
    judge.stuckChecks = 0;
  else if (++judge.stuckChecks >= 3)
    r.deadlock = "deadlock: every participant is blocked with no deadline";
  if (judge.workSince(at, progress, cpu)) return r;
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

void watchdogLoop(int64_t lastWorkAt) {
  threadStarted();
  pthread_setname_np(pthread_self(), "watchdog");
  Sched& s = S();
  const long self = syscall(SYS_gettid);
  // The process's processor time less the watchdog's own (its thread's, and the timer signal's
  // before it started).
  auto workCpu = [] { return clockNs(CLOCK_PROCESS_CPUTIME_ID) - clockNs(CLOCK_THREAD_CPUTIME_ID) - gSignalWatchNs.load(); };
  Judge judge;
  judge.start(monotonicNs(), s.progress.load(), workCpu());
  if (lastWorkAt != 0) judge.lastWorkAt = lastWorkAt;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kCheckNs));
    if (endsWithOwnLastThread() && onlyThreadLeft(self)) return;  // the child ends (exit status 0)
    SchedLock lk(s.mu);
    const CheckResult r = checkLocked(judge, monotonicNs(), workCpu());
    if (r.deadlock != nullptr) fatalLocked(r.deadlock);
    if (!r.lookDue) continue;
    lk.unlock();
    PidSet children;
    bool busy;
    {
      std::lock_guard<std::mutex> look(watchdogLookMutex());
      busy = worksNow(self, judge.looked ? &judge.seen : nullptr, children);
    }
    lk.lock();
    const int64_t at = monotonicNs();
    const int64_t idle = judge.idleMs(at);
    if (judge.hangAfterLook(busy, children, at, s.progress.load())) reportHang(idle);
  }
}

// ---- A forked child's timer signal ----

// Its signal: one whose default action is to ignore it, so that one still pending when the child
// execs a program is dropped (the timer itself does not survive the exec).
constexpr int kWatchSignal = SIGURG;

// The signal is rare, since it cuts short the forking thread's own sleeps, polls and selects
// (EINTR; SA_RESTART restarts none of them): the timer is one-shot, armed for when a judgement is
// due, so a child that works sees one tick a period. A tick that finds work arms it for the end of
// the next period; a tick whose look finds no work, or that finds every participant blocked with no
// deadline, or that cannot take the scheduler lock, arms it for a check's interval, for the second
// look. Once the child's watchdog thread takes over, or the forking thread ends, the timer is
// deleted and the child's own disposition of the signal given back. A child that takes the signal
// for itself (a disposition of its own set after the fork, the signal blocked or waited for) takes
// it from the watch, and goes unwatched until its watchdog's thread starts.
struct SignalWatch {
  std::atomic<bool> armed{false};
  std::atomic<bool> busy{false};  // a tick runs (on some thread)
  timer_t timer{};
  Judge judge;
  struct sigaction previous {};  // the child's own disposition of the signal
};
SignalWatch gSignalWatch;

// The report, made without allocating: the handler may have stopped its thread anywhere.
[[noreturn]] void reportFromSignal(const char* message, bool haveLock) {
  FixedText<8192> text;
  text << "platform failure: " << message << "\n";
  if (haveLock) {
    Sched& s = S();
    text << "clock virtual at " << static_cast<int64_t>(s.vnow / kTicksPerMs) << " ms, "
         << static_cast<int64_t>(s.participants.size()) << " participants, " << static_cast<int64_t>(s.running)
         << " running\n";
    for (Participant* p : s.participants) {
      text << "  " << p->name.c_str() << ": ";
      if (blockedInPlatform(p))
        text << "blocked on " << p->waiter->kind << " '" << p->waiter->name.c_str() << "'";
      else
        text << "running";
      text << "; last call " << p->lastCall << "\n";
    }
    text << "  timers queued: " << static_cast<int64_t>(s.timers.size()) << "\n";
  }
  for (size_t at = 0; at < text.len;) {
    const ssize_t n = write(2, text.buf + at, text.len - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  _exit(3);
}

// When the next tick is due after a check that found no hang: at the end of the period that runs
// from the last work, or a check's interval away when a second look or the deadlock rule waits.
int64_t nextTickNs(const Judge& judge, int64_t at) {
  if (judge.looked || judge.stuckChecks > 0) return kCheckNs;
  const int64_t due = judge.lastWorkAt + static_cast<int64_t>(S().watchdogPeriodMs) * 1000000 + 1000000 - at;
  return std::max(due, kCheckNs);
}

void armTick(SignalWatch& w, int64_t ns) {
  const itimerspec once{{0, 0}, {ns / 1000000000, ns % 1000000000}};
  timer_settime(w.timer, 0, &once, nullptr);
}

// One check, which arms the next tick; the caller measures the handler's own processor time from
// `started` on.
void signalWatchCheck(int64_t started) {
  SignalWatch& w = gSignalWatch;
  auto workCpu = [&] {
    return clockNs(CLOCK_PROCESS_CPUTIME_ID) - gSignalWatchNs.load() - (clockNs(CLOCK_THREAD_CPUTIME_ID) - started);
  };
  Sched& s = S();
  // A scheduler lock held (by a platform call in progress, maybe on this very thread) leaves the
  // check to the next tick. (Whoever stops the watch waits for a tick under way to end.)
  if (!s.mu.try_lock()) {
    armTick(w, kCheckNs);
    return;
  }
  const int64_t checkedAt = monotonicNs();
  const CheckResult r = checkLocked(w.judge, checkedAt, workCpu());
  if (r.deadlock != nullptr) reportFromSignal(r.deadlock, true);
  if (!r.lookDue) {
    armTick(w, nextTickNs(w.judge, checkedAt));
    s.mu.unlock();
    return;
  }
  s.mu.unlock();
  PidSet children;
  const bool busy = worksNow(syscall(SYS_gettid), w.judge.looked ? &w.judge.seen : nullptr, children);
  if (!s.mu.try_lock()) {
    armTick(w, kCheckNs);
    return;
  }
  const int64_t at = monotonicNs();
  const int64_t idle = w.judge.idleMs(at);
  if (w.judge.hangAfterLook(busy, children, at, s.progress.load())) {
    FixedText<160> message;
    message << "watchdog: no platform event for " << idle
            << " ms of real time, and nothing in the process used the processor";
    reportFromSignal(message.c_str(), true);
  }
  armTick(w, nextTickNs(w.judge, at));
  s.mu.unlock();
}

void signalWatchTick(int, siginfo_t* info, void*) {
  SignalWatch& w = gSignalWatch;
  if (info == nullptr || info->si_code != SI_TIMER || info->si_value.sival_ptr != &w) return;
  // Busy first, then armed: whoever stops the watch clears armed first, then waits while busy.
  if (w.busy.exchange(true)) return;
  if (!w.armed.load()) {
    w.busy.store(false);
    return;
  }
  const int saved = errno;
  const int64_t started = clockNs(CLOCK_THREAD_CPUTIME_ID);
  signalWatchCheck(started);
  gSignalWatchNs += clockNs(CLOCK_THREAD_CPUTIME_ID) - started;
  w.busy.store(false);
  errno = saved;
}

bool isWatchDisposition(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == signalWatchTick;
}

// The child's disposition of the signal is its own: the watch puts its handler over the one the
// child had (across a second fork the one found is the watch's own, inherited with the child's in
// `previous`), and gives the child's back only where its own still stands: a handler the child
// set since is left in place.
bool installWatchDisposition(SignalWatch& w, const struct sigaction& action) {
  struct sigaction found {};
  if (__sigaction(kWatchSignal, &action, &found) != 0) return false;
  if (!isWatchDisposition(found)) w.previous = found;
  return true;
}

void giveBackDisposition(const SignalWatch& w) {
  struct sigaction current {};
  if (__sigaction(kWatchSignal, nullptr, &current) == 0 && isWatchDisposition(current))
    __sigaction(kWatchSignal, &w.previous, nullptr);
}

// In the forked child, in the fork handler: watched from now on by the timer signal. Without a
// timer to be had the child goes unwatched.
void armSignalWatch() {
  SignalWatch& w = gSignalWatch;
  w.armed.store(false);
  w.busy.store(false);
  w.judge = Judge{};
  w.judge.start(monotonicNs(), S().progress.load(), clockNs(CLOCK_PROCESS_CPUTIME_ID));
  gSignalWatchNs.store(0);
  struct sigaction action {};
  action.sa_sigaction = signalWatchTick;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Past the sanitizers' interception: the thread sanitizer holds a signal back until the thread it
  // stopped next enters one of its interceptors, which a hung thread never does.
  if (!installWatchDisposition(w, action)) return;
  // To the forking thread only: a handler run on a thread that a sanitizer starts or ends meets
  // that sanitizer's state of the thread half made. Once that thread has ended the child goes
  // unwatched (what it left running is its own).
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  event.sigev_signo = kWatchSignal;
  event.sigev_value.sival_ptr = &w;
  if (timer_create(CLOCK_MONOTONIC, &event, &w.timer) != 0) {
    giveBackDisposition(w);
    return;
  }
  w.armed.store(true);
  const int64_t first = static_cast<int64_t>(S().watchdogPeriodMs) * 1000000 + 1000000;
  const itimerspec once{{0, 0}, {first / 1000000000, first % 1000000000}};
  if (timer_settime(w.timer, 0, &once, nullptr) != 0) {
    w.armed.store(false);
    timer_delete(w.timer);
    giveBackDisposition(w);
  }
}

// Stops the timer signal for good, under the scheduler lock: a tick under way (on the forking
// thread, which may be this one only if the tick has already returned) is waited for, then the
// timer is deleted and the child's own disposition of the signal restored.
void stopSignalWatchLocked() {
  SignalWatch& w = gSignalWatch;
  if (!w.armed.load()) return;
  w.armed.store(false);
  while (w.busy.load()) sched_yield();
  timer_delete(w.timer);
  giveBackDisposition(w);
}

// ---- Fork ----

thread_local bool tlsCameAcrossFork = false;
std::atomic<bool> gForkedChild{false};

// Around a fork: every lock of the core is held, the watchdog's look first, then the scheduler's
// (the order every thread takes them in), so that the state is whole when it is copied and the
// child finds each lock free.
void prepareFork() {
  watchdogLookMutex().lock();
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
  watchdogLookMutex().unlock();
}

// In the child, alone. A child of a watched process is watched from its start: it may hang before
// it makes any platform call.
void afterForkInChild() {
  watchdogLookMutex().unlock();
  unlockFailuresForFork();
  unlockObjectsInForkedChild();
  const bool watched = (S().watchdogStarted || gSignalWatch.armed.load()) && S().virtualMode;
  startSchedulerInForkedChild();
  tlsCameAcrossFork = true;
  gForkedChild.store(true);
  gSignalWatch.armed.store(false);  // a parent's timer is not inherited
  gEndingThreads.count = 0;         // nor are its threads
  if (watched) armSignalWatch();
}

}  // namespace

void registerForkHandlers() { pthread_atfork(prepareFork, afterForkInParent, afterForkInChild); }

bool cameAcrossFork() { return tlsCameAcrossFork; }

// A forked child ends when its own last thread does, as a process of its own would: nothing of the
// platform keeps it alive. So in a forked child every platform thread ends with its routine (none
// parks for the next), and the child's watchdog thread ends once it is the child's last thread.
bool endsWithOwnLastThread() { return gForkedChild.load(); }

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

namespace {

// `lastWorkAt`: where the period runs from, 0 for now.
void startWatchdogThreadLocked(int64_t lastWorkAt) {
  Sched& s = S();
  s.watchdogStarted = true;
  try {
    startPlatformThread([lastWorkAt] { std::thread(watchdogLoop, lastWorkAt).detach(); });
  } catch (...) {
    s.watchdogStarted = false;
    throw;
  }
}

}  // namespace

void watchLocked() {
  if (S().watchdogStarted || gSignalWatch.armed.load()) return;
  startWatchdogThreadLocked(0);
}

void forkingThreadEnds() {
  std::lock_guard<SchedMutex> lk(S().mu);
  stopSignalWatchLocked();
}

void aboutToStartThreadLocked() {
  SignalWatch& w = gSignalWatch;
  if (!w.armed.load()) return;
  // The thread first, the signal after: a thread that cannot be had leaves the child watched.
  startWatchdogThreadLocked(w.judge.lastWorkAt);
  stopSignalWatchLocked();
}

}  // namespace platform::core
