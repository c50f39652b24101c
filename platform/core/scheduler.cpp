// The clock and the participants. In virtual time the clock moves only when every participant is
// blocked in a clock-aware wait; it then jumps to the earliest deadline. Every waker marks its
// waiters runnable under the scheduler lock before it lets them go, so the running count never
// drops to zero in the gap between a wake and the woken thread's return. It lets them go when it
// unlocks, once the lock is free, so a woken thread does not run only to block on the lock its
// waker still holds: a hand-off costs one wake and one wait, not a round of lock contention.
//
// The watchdog judges hangs, not slowness. A participant that is not blocked in a platform wait is
// either computing, waiting for work done elsewhere (a thread it joins, a child process), or
// blocked outside the platform for good (a plain mutex held forever). Whether the process still
// works tells these apart whatever the load on the machine: a running participant's thread used
// the processor (its own processor-time clock moved), another thread of the process used the
// processor or wants it (it is runnable, whether or not it got a processor), or a child process
// lives (it is judged by its own watchdog or the test runner; one that has ended and waits to be
// reaped is no work). Each check judges what happened since the last one, however late it comes (a
// starved watchdog checks late). A hang is a period with no platform event in which none of these
// held, or a deadlock: every participant blocked with no deadline, whatever timers wait behind a
// timer callback that does not return. Slow work is not a hang; an endless loop is left to the test
// runner's time-out.
//
// A process forked without exec has only the forking thread. Its child starts a scheduler of its
// own (the forking thread its only participant, the clock where it was, no timers) and leaves the
// parent's behind: the waiters still listed on the parent's objects belong to threads the child
// does not have, so a list of an older scheduler is emptied, unread, when the child first uses it.
// Its watchdog starts with it, its timer service when first needed. Every lock of the core is held
// across the fork, so that the child finds each one free whatever the parent's threads were doing.
#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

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
  // The watchdog's last check at which the participant was blocked in the platform or its reading
  // moved; unset before the watchdog's first check.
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

namespace {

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
  Ticks budget = msToTicks(10 * 60 * 1000);
  std::vector<std::function<std::string()>> dumpProviders;
};

void prepareFork();
void afterForkInParent();
void afterForkInChild();

// Never destroyed: detached participant threads may still be blocked on it at exit. Replaced only in
// a forked child, while it has one thread.
Sched* gSched = nullptr;

// Held by the watchdog while it looks at the process's threads, and across a fork: the look
// allocates, and the address sanitizer's allocator is not fork-safe, so a fork that caught the
// watchdog inside it would leave the child an allocator lock held for good.
// Platform threads made but not yet running their own code: their start is under way in the threads
// library and a sanitizer's runtime, whose locks a fork does not hold, so a child forked then could
// inherit one held (and its own watchdog hang on it). A fork waits until none is starting.
std::atomic<int> gThreadsStarting{0};

// Makes a platform thread by `make`; the caller holds the scheduler lock. The new thread calls
// threadStarted() first.
template <typename Make>
void startPlatformThread(Make make) {
  gThreadsStarting.fetch_add(1);
  try {
    make();
  } catch (...) {
    gThreadsStarting.fetch_sub(1);
    throw;
  }
}

void threadStarted() { gThreadsStarting.fetch_sub(1); }

std::mutex& watchdogLookMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
Sched& S() {
  static const bool made = [] {
    gSched = new Sched;
    pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
    return true;
  }();
  (void)made;
  return *gSched;
}

thread_local Participant* tlsPart = nullptr;
// Waiters this thread marked runnable while it held the scheduler lock: let go when it unlocks.
// Plain thread-local data, valid at any time of the thread's life, exit included; past its
// capacity a waiter is let go at once (it then waits for the lock instead).
constexpr size_t kReleaseCapacity = 64;
thread_local std::atomic<uint32_t>* tlsToRelease[kReleaseCapacity];
thread_local size_t tlsToReleaseCount = 0;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* at) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Lets a marked waiter go. Once the word says released the waiter may return and its memory go
// away; the wake after it names only the address, which the kernel treats as a key.
void releaseWaiter(std::atomic<uint32_t>* word) {
  if (word->exchange(kReleased, std::memory_order_release) == kSleeping)
    futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// Lets `word` go when this thread unlocks the scheduler lock (which it holds).
void releaseOnUnlock(std::atomic<uint32_t>* word) {
  if (tlsToReleaseCount < kReleaseCapacity)
    tlsToRelease[tlsToReleaseCount++] = word;
  else
    releaseWaiter(word);
}

// Sleeps until the word is no longer pending (or `at`, CLOCK_MONOTONIC, passes). Spurious returns
// are fine: the caller looks again under the lock.
void sleepOn(std::atomic<uint32_t>& word, const timespec* at) {
  uint32_t expected = kPending;
  if (!word.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel) && expected != kSleeping) return;
  futex(&word, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, at);
}

void startWatchdogLocked();

// On the participant's own thread, under the scheduler lock.
void bindCpuClockLocked(Participant* p) {
  p->hasCpuClock = pthread_getcpuclockid(pthread_self(), &p->cpuClock) == 0;
}

// Whether the participant used the processor since the last call (one that has no clock yet, its
// thread still starting, counts as using it). Under the scheduler lock.
bool usedProcessorLocked(Participant* p) {
  timespec ts{};
  if (!p->hasCpuClock || clock_gettime(p->cpuClock, &ts) != 0) return true;
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const bool moved = ns != p->cpuNs;
  p->cpuNs = ns;
  return moved;
}

bool blockedInPlatform(const Participant* p) { return p->waiter != nullptr && !p->waiter->woken; }

// The state letter of a /proc stat line (after the name, which may hold any character), or 0.
char stateOf(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '\0';
}

// Whether one of the processes listed (by id, space-separated) lives: one that has ended, reaped or
// not (states Z and X), does no work. A process lives while any of its threads does: its first
// thread is shown ended while the others still end (the last one unmaps the process's memory, which
// takes long for a large process on a busy machine), and its pipes stay open till then.
bool anyLiveProcess(const std::string& pids) {
  std::istringstream in(pids);
  long pid = 0;
  while (in >> pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) continue;  // reaped meanwhile
    bool live = false;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string stat;
      std::getline(std::ifstream(tasks + "/" + e->d_name + "/stat"), stat);
      const char state = stateOf(stat);
      if (state != '\0' && state != 'Z' && state != 'X') live = true;
    }
    closedir(dir);
    if (live) return true;
  }
  return false;
}

// The threads of this process other than the watchdog's own (by id), and each one's processor
// time at the watchdog's last look.
class OtherThreads {
 public:
  explicit OtherThreads(long self) : self_(self) {}

  // Whether one of them computed since the last look: its processor time grew by at least 5% of the
  // real time since (a thread new since then counts with all it used), however long ago that look
  // was. Less is no work: the thread sanitizer's service thread wakes ten times a second and uses
  // some 0.3% of a processor, for as long as the process lives. (A thread that computes but gets
  // less of a processor waits for one, and is runnable when the watchdog looks before a report.)
  bool computedSinceLastLook() {
    const auto t = std::chrono::steady_clock::now();
    const int64_t enough =
        lastLook_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(t - *lastLook_).count() / 20 : 0;
    std::map<long, int64_t> times;
    bool computed = false;
    if (!forEach([&](long tid, const std::string&) {
          timespec ts{};
          if (clock_gettime(cpuClockOf(tid), &ts) != 0) return true;  // it has ended
          const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
          const auto before = times_.find(tid);
          if (ns - (before == times_.end() ? 0 : before->second) >= enough) computed = true;
          times[tid] = ns;
          return true;
        }))
      return true;  // nothing to judge by: never a hang
    times_ = std::move(times);
    lastLook_ = t;
    return computed;
  }

  // Whether one of them works now: it is runnable (state R: computing, or waiting only for a
  // processor), or it has a live child process.
  bool workNow() const {
    bool working = false;
    if (!forEach([&](long, const std::string& task) {
          std::string stat;
          std::getline(std::ifstream(task + "/stat"), stat);
          std::string children;
          std::getline(std::ifstream(task + "/children"), children);
          working = stateOf(stat) == 'R' || anyLiveProcess(children);
          return !working;
        }))
      return true;
    return working;
  }

 private:
  // The processor-time clock of a thread of this process, by its id: the kernel's encoding, the one
  // the C library makes for a thread's handle (per thread 4, scheduler time 2).
  static clockid_t cpuClockOf(long tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

  // Calls fn(id, /proc folder) for each other thread while it returns true; false when the
  // threads cannot be listed.
  template <class Fn>
  bool forEach(Fn fn) const {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (const dirent* e = readdir(dir)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || tid == self_) continue;
      if (!fn(tid, std::string("/proc/self/task/") + e->d_name)) break;
    }
    closedir(dir);
    return true;
  }

  long self_;
  std::map<long, int64_t> times_;
  std::optional<std::chrono::steady_clock::time_point> lastLook_;
};

}  // namespace

Ticks nowLocked() {
  Sched& s = S();
  if (s.virtualMode) return s.vnow;
  auto d = std::chrono::steady_clock::now() - s.realStart;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

namespace {

void removeFrom(std::vector<Waiter*>& v, Waiter* w) {
  auto it = std::find(v.begin(), v.end(), w);
  if (it != v.end()) v.erase(it);
}

// The waiters of a list, those a forked child's parent left on it dropped first: their threads are
// not in the child, and their memory is not read.
std::vector<Waiter*>& currentWaiters(WaitList& list) {
  if (list.generation != S().generation) {
    list.waiters.clear();
    list.generation = S().generation;
  }
  return list.waiters;
}

void markRunnable(Waiter* w, bool timedOut) {
  if (w->woken) return;
  w->woken = true;
  w->timedOut = timedOut;
  if (w->list != nullptr) removeFrom(w->list->waiters, w);
  removeFrom(S().blocked, w);
  if (w->part != nullptr) S().running++;
  S().progress++;
  releaseOnUnlock(&w->release);
}

// With nobody running, jump to the earliest deadline and release the waits due then.
void maybeAdvance() {
  Sched& s = S();
  if (!s.virtualMode || s.running > 0 || s.blocked.empty()) return;
  Ticks earliest = kNoDeadline;
  for (Waiter* w : s.blocked) earliest = std::min(earliest, w->deadline);
  if (earliest == kNoDeadline) return;  // the watchdog judges a deadlock
  if (earliest > s.vnow) {
    s.vnow = earliest;
    if (s.vnow > s.budget) {
      std::ostringstream os;
      os << "virtual-time budget exceeded (" << s.budget / kTicksPerMs << " ms): the clock keeps running";
      fatalLocked(os.str());
    }
  }
  std::vector<Waiter*> due;
  for (Waiter* w : s.blocked)
    if (w->deadline <= s.vnow) due.push_back(w);
  std::sort(due.begin(), due.end(), [](Waiter* a, Waiter* b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
  });
  for (Waiter* w : due) markRunnable(w, true);
}

void registerParticipantLocked(Participant* p) {
  Sched& s = S();
  s.started = true;
  s.participants.push_back(p);
  s.running++;
  s.progress++;
  if (s.virtualMode) startWatchdogLocked();
}

void deregisterParticipantLocked(Participant* p) {
  Sched& s = S();
  auto it = std::find(s.participants.begin(), s.participants.end(), p);
  if (it != s.participants.end()) {
    s.participants.erase(it);
    s.running--;
  }
  s.progress++;
  maybeAdvance();
}

std::string formatTicks(Ticks t) {
  if (t == kNoDeadline) return "none";
  std::ostringstream os;
  os << t / kTicksPerMs << "." << (t % kTicksPerMs) / 1000 << " ms";
  return os.str();
}

// Real time since the watchdog last saw the participant use the processor or block in the platform.
uint64_t stillMs(const Participant* p) {
  if (!p->busyAt) return 0;
  auto d = std::chrono::steady_clock::now() - *p->busyAt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string dumpLocked() {
  Sched& s = S();
  std::ostringstream os;
  os << "clock " << (s.virtualMode ? "virtual" : "real") << " at " << formatTicks(nowLocked()) << ", "
     << s.participants.size() << " participants, " << s.running << " running\n";
  for (Participant* p : s.participants) {
    os << "  " << p->name << ": ";
    if (blockedInPlatform(p))
      os << "blocked on " << p->waiter->kind << " '" << p->waiter->name << "' deadline "
         << formatTicks(p->waiter->deadline);
    else if (auto still = stillMs(p); still >= std::min<uint64_t>(1000, s.watchdogPeriodMs))
      os << "running, no processor time for " << still << " ms (blocked outside the platform)";
    else
      os << "running";
    os << "; last call " << p->lastCall << "\n";
  }
  for (Waiter* w : s.blocked)
    if (w->part == nullptr)
      os << "  (unregistered thread) blocked on " << w->kind << " '" << w->name << "' deadline "
         << formatTicks(w->deadline) << "\n";
  os << "  timers queued: " << s.timers.size();
  if (s.runningTimer != 0) os << " (behind a timer callback that has not returned)";
  os << "\n";
  for (auto& provider : s.dumpProviders) os << provider();
  return os.str();
}

void watchdogLoop() {
  threadStarted();
  pthread_setname_np(pthread_self(), "watchdog");
  Sched& s = S();
  constexpr uint64_t kCheckMs = 100;
  OtherThreads others(syscall(SYS_gettid));
  uint64_t last = s.progress.load();
  auto lastChange = std::chrono::steady_clock::now();
  int stuckChecks = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
    // The other threads are read at every check, so that what they did is judged since the last
    // check however late this one comes, and without the scheduler lock: nobody waits for the lock
    // while the watchdog reads them.
    bool elsewhere;
    {
      std::lock_guard<std::mutex> look(watchdogLookMutex());
      elsewhere = others.computedSinceLastLook();
    }
    SchedLock lk(s.mu);
    uint64_t p = s.progress.load();
    auto t = std::chrono::steady_clock::now();
    // Who computes: every running participant is read at every check, so that a reading is never
    // older than one check.
    bool computing = false;
    for (Participant* part : s.participants) {
      const bool blocked = blockedInPlatform(part);
      const bool used = !blocked && usedProcessorLocked(part);
      if (blocked || used || !part->busyAt) part->busyAt = t;
      computing = computing || used;
    }
    if (p != last) {
      last = p;
      lastChange = t;
      stuckChecks = 0;
      continue;
    }
    // A deadlock: nobody runs, no wait can time out, and someone waits for more than work. A timer
    // still queued is no way out: with nobody running, the timer service is inside a callback that
    // waits with no deadline, and runs no other timer before that returns.
    bool allBlockedForever = s.running == 0;
    bool someoneWaits = false;
    for (Waiter* w : s.blocked) {
      if (w->deadline != kNoDeadline) allBlockedForever = false;
      if (w->kind != kIdleWait) someoneWaits = true;
    }
    if (allBlockedForever && someoneWaits) {
      if (++stuckChecks >= 3) fatalLocked("deadlock: every participant is blocked with no deadline");
    } else {
      stuckChecks = 0;
    }
    // Slow work is no hang: a participant that used the processor, or work elsewhere in the
    // process, restarts the period.
    if (computing || elsewhere) {
      lastChange = t;
      continue;
    }
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(t - lastChange).count();
    if (s.running == 0 || static_cast<uint64_t>(idle) <= s.watchdogPeriodMs) continue;
    // Before it reports, the watchdog looks afresh for work it cannot see in processor times: a
    // thread that waits only for a processor, a child process that lives.
    lk.unlock();
    bool working;
    {
      std::lock_guard<std::mutex> look(watchdogLookMutex());
      working = others.workNow();
    }
    lk.lock();
    if (working || s.progress.load() != last) {
      lastChange = std::chrono::steady_clock::now();
      continue;
    }
    std::ostringstream os;
    os << "watchdog: no platform event for " << idle
       << " ms of real time, and nothing in the process used the processor";
    fatalLocked(os.str());
  }
}

void startWatchdogLocked() {
  Sched& s = S();
  if (s.watchdogStarted) return;
  s.watchdogStarted = true;
  startPlatformThread([] { std::thread(watchdogLoop).detach(); });
}

constexpr const char* kTimerServiceName = "timer-service";

// The timers changed. A timer service that waits is woken only when it must act sooner than it
// waits for: a timer due now, or (in real time) one earlier than its deadline. In virtual time the
// clock reads deadlines only while everyone waits, so the service's deadline is moved in place
// instead, later or earlier; in real time a service woken too early looks and waits again.
void timersChangedLocked() {
  Sched& s = S();
  if (s.timerList.waiters.empty()) return;  // it runs, and reads the timers before it waits again
  Waiter* w = s.timerList.waiters.front();
  Ticks next = kNoDeadline;
  for (const Scheduled& t : s.timers) next = std::min(next, t.at);
  if (next <= nowLocked() || (!s.virtualMode && next < w->deadline)) {
    wakeAll(s.timerList);
    return;
  }
  if (!s.virtualMode || next == w->deadline) return;
  w->deadline = next;
  w->kind = next == kNoDeadline ? kIdleWait : kTimerServiceName;
  w->name = next == kNoDeadline ? kTimerServiceName : "next timer";
  maybeAdvance();  // nobody may be left running to look at the new deadline
}

void timerServiceLoop() {
  Sched& s = S();
  SchedLock lk(s.mu);
  for (;;) {
    if (s.timers.empty()) {
      blockOn(lk, &s.timerList, kNoDeadline, kIdleWait, kTimerServiceName);
      continue;
    }
    auto it = std::min_element(s.timers.begin(), s.timers.end(), [](const Scheduled& a, const Scheduled& b) {
      return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    if (it->at <= nowLocked()) {
      auto fn = std::move(it->fn);
      s.runningTimer = it->id;
      s.timers.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      s.runningTimer = 0;
      s.progress++;
      continue;
    }
    blockOn(lk, &s.timerList, it->at, kTimerServiceName, "next timer");
  }
}

}  // namespace

void SchedMutex::unlock() {
  const size_t count = tlsToReleaseCount;
  tlsToReleaseCount = 0;
  mu_.unlock();
  // Only this thread touches its list, and it takes no lock while it goes through it.
  for (size_t i = 0; i < count; ++i) releaseWaiter(tlsToRelease[i]);
}

SchedMutex& schedMutex() { return S().mu; }

Ticks now() {
  std::lock_guard<SchedMutex> lk(S().mu);
  return nowLocked();
}

bool isVirtual() { return S().virtualMode; }

Ticks deadlineAfter(Ticks delta) {
  Ticks n = now();
  if (delta >= kNoDeadline - n) return kNoDeadline;
  return n + delta;
}

Ticks deadlineAfterMs(DWORD ms) {
  if (ms == INFINITE) return kNoDeadline;
  return deadlineAfter(msToTicks(ms));
}

void noteProgress() { S().progress++; }

void noteCall(const char* name) {
  if (tlsPart != nullptr) tlsPart->lastCall = name;
}

bool blockOn(SchedLock& lk, WaitList* list, Ticks deadline, const char* kind, const std::string& name) {
  Sched& s = S();
  if (deadline != kNoDeadline && deadline <= nowLocked()) {
    s.progress++;
    return false;
  }
  Waiter w;
  w.deadline = deadline;
  w.list = list;
  w.part = tlsPart;
  w.kind = kind;
  w.name = name;
  w.seq = ++s.seq;
  if (list != nullptr) currentWaiters(*list).push_back(&w);
  s.blocked.push_back(&w);
  if (w.part != nullptr) {
    w.part->waiter = &w;
    s.running--;
  }
  s.progress++;
  if (s.virtualMode) maybeAdvance();
  // In real time a deadline is the steady clock's (CLOCK_MONOTONIC) reading at realStart + deadline.
  std::optional<timespec> at;
  if (!s.virtualMode && deadline != kNoDeadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (s.realStart + std::chrono::nanoseconds(deadline * 100)).time_since_epoch())
                        .count();
    at = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }
  while (w.release.load(std::memory_order_acquire) != kReleased) {
    lk.unlock();  // also lets go what this thread marked runnable, maybeAdvance's included
    sleepOn(w.release, at ? &*at : nullptr);
    lk.lock();
    if (at && !w.woken && nowLocked() >= deadline) markRunnable(&w, true);
  }
  if (w.part != nullptr) w.part->waiter = nullptr;
  return !w.timedOut;
}

void wakeAll(WaitList& list) {
  auto copy = currentWaiters(list);
  for (Waiter* w : copy) markRunnable(w, false);
}

bool wakeOne(WaitList& list) {
  auto& waiters = currentWaiters(list);
  if (waiters.empty()) return false;
  markRunnable(waiters.front(), false);
  return true;
}

namespace {
// An OS thread whose participant has ended waits for the next participant to run: a new thread
// costs the kernel far more than a hand-off. A participant sees nothing of it: its thread-local
// state starts afresh. Under the scheduler lock.
struct ParkedThread {
  std::atomic<uint32_t> release{kPending};
  std::function<void()> body;
};
constexpr size_t kMaxParked = 16;

std::vector<ParkedThread*>& parkedLocked() {
  static auto* parked = new std::vector<ParkedThread*>;
  return *parked;
}

void participantThread(std::function<void()> body) {
  threadStarted();
  ParkedThread self;
  for (;;) {
    body();
    body = nullptr;  // what the participant held goes now, not when the thread runs another
    resetThreadLocals();
    {
      std::lock_guard<SchedMutex> lk(S().mu);
      auto& parked = parkedLocked();
      if (parked.size() >= kMaxParked) return;
      self.release.store(kPending, std::memory_order_relaxed);
      parked.push_back(&self);
    }
    while (self.release.load(std::memory_order_acquire) != kReleased) sleepOn(self.release, nullptr);
    body = std::move(self.body);
  }
}

// Registers the participant and runs it on a parked thread or a new one; the caller holds the
// scheduler lock.
HANDLE startParticipantLocked(const std::string& name, std::function<DWORD()> fn, bool wantHandle) {
  auto obj = std::make_shared<ThreadObject>();
  obj->name = name;
  auto* p = new Participant;
  p->name = name;
  registerParticipantLocked(p);
  HANDLE h = wantHandle ? registerHandle(obj) : nullptr;
  std::function<void()> body = [p, obj, fn = std::move(fn)]() mutable {
    {
      std::lock_guard<SchedMutex> lk(S().mu);
      bindCpuClockLocked(p);
    }
    tlsPart = p;
    DWORD code = fn();
    {
      std::lock_guard<SchedMutex> lk(S().mu);
      obj->finish(code);
      tlsPart = nullptr;
      deregisterParticipantLocked(p);
    }
    delete p;
  };
  auto& parked = parkedLocked();
  if (parked.empty()) {
    startPlatformThread([&] { std::thread(participantThread, std::move(body)).detach(); });
  } else {
    ParkedThread* t = parked.back();
    parked.pop_back();
    t->body = std::move(body);
    releaseOnUnlock(&t->release);
  }
  return h;
}

// Around a fork: every lock of the core is held, the watchdog's look first, then the scheduler's
// (the order every thread takes them in), so that the state is whole when it is copied and the
// child finds each lock free.
void prepareFork() {
  watchdogLookMutex().lock();
  S().mu.lock();
  // Every platform thread starts under the scheduler lock, so none begins now; those under way are
  // let reach their own code, which takes no lock of the platform before it counts itself started.
  while (gThreadsStarting.load() != 0) sched_yield();
  lockObjectsForFork();
  lockFailuresForFork();
}

void afterForkInParent() {
  unlockFailuresForFork();
  unlockObjectsForFork();
  S().mu.unlock();
  watchdogLookMutex().unlock();
}

// In the child, alone: what is copied is what the forking thread needs and nothing of the threads
// it does not have. The parent's scheduler stays behind, locked, never used again. A child of a
// watched process is watched from its start: it may hang before it makes any platform call.
void afterForkInChild() {
  watchdogLookMutex().unlock();
  unlockFailuresForFork();
  unlockObjectsInForkedChild();
  Sched& old = S();
  auto* fresh = new Sched;
  fresh->generation = old.generation + 1;
  fresh->timerList.generation = fresh->generation;
  fresh->virtualMode = old.virtualMode;
  fresh->started = old.started;
  fresh->vnow = old.vnow;
  fresh->realStart = old.realStart;
  fresh->seq = old.seq;
  fresh->timerIds = old.timerIds;  // a parent's timer id cancels nothing here
  fresh->watchdogPeriodMs = old.watchdogPeriodMs;
  fresh->budget = old.budget;
  fresh->dumpProviders = old.dumpProviders;
  if (Participant* p = tlsPart) {
    p->waiter = nullptr;
    p->cpuNs = -1;
    p->busyAt.reset();
    bindCpuClockLocked(p);  // a thread's processor clock names its thread id, new in the child
    fresh->participants.push_back(p);
    fresh->running = 1;
    fresh->started = true;
  }
  parkedLocked().clear();
  gSched = fresh;
  if (old.watchdogStarted && fresh->virtualMode) {
    try {
      startWatchdogLocked();
    } catch (const std::system_error&) {
      fresh->watchdogStarted = false;  // no thread to be had: the child goes unwatched
    }
  }
}

}  // namespace

uint64_t scheduleLocked(Ticks at, std::function<void()> fn) {
  Sched& s = S();
  uint64_t id = ++s.timerIds;
  s.timers.push_back({at, id, std::move(fn)});
  timersChangedLocked();
  if (!s.timerStarted) {
    s.timerStarted = true;
    startParticipantLocked("timer-service", [] {
      timerServiceLoop();
      return DWORD{0};
    }, false);
  }
  return id;
}

bool cancelScheduledLocked(uint64_t id) {
  Sched& s = S();
  auto it = std::find_if(s.timers.begin(), s.timers.end(), [id](const Scheduled& t) { return t.id == id; });
  if (it == s.timers.end()) return false;
  s.timers.erase(it);
  timersChangedLocked();
  return true;
}

uint64_t schedule(Ticks at, std::function<void()> fn) {
  std::lock_guard<SchedMutex> lk(S().mu);
  return scheduleLocked(at, std::move(fn));
}

bool cancelScheduled(uint64_t id) {
  std::lock_guard<SchedMutex> lk(S().mu);
  return cancelScheduledLocked(id);
}

HANDLE startParticipant(const std::string& name, std::function<DWORD()> fn, bool wantHandle) {
  std::lock_guard<SchedMutex> lk(S().mu);
  return startParticipantLocked(name, std::move(fn), wantHandle);
}

std::string currentParticipantName() { return tlsPart != nullptr ? tlsPart->name : std::string("(unregistered)"); }

void addDumpProvider(std::function<std::string()> provider) {
  std::lock_guard<SchedMutex> lk(S().mu);
  S().dumpProviders.push_back(std::move(provider));
}

std::string dumpState() {
  std::lock_guard<SchedMutex> lk(S().mu);
  return dumpLocked();
}

// Called with the scheduler lock held: print what we can without taking other locks.
[[noreturn]] void fatalLocked(const std::string& message) {
  std::string text = message + "\n" + dumpLocked();
  std::fprintf(stderr, "platform failure: %s\n", text.c_str());
  reportFailure(text);
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(3);
}

}  // namespace platform::core

namespace platform::test {
using namespace platform::core;

void setClockMode(ClockMode mode) {
  std::lock_guard<SchedMutex> lk(S().mu);
  if (S().started && S().virtualMode != (mode == ClockMode::Virtual)) {
    std::fprintf(stderr, "setClockMode: the clock mode is fixed once a participant has started\n");
    return;
  }
  S().virtualMode = mode == ClockMode::Virtual;
  S().realStart = std::chrono::steady_clock::now();
}

ClockMode clockMode() { return S().virtualMode ? ClockMode::Virtual : ClockMode::Real; }

void runFor(uint64_t ms) {
  SchedLock lk(S().mu);
  WaitList none;
  blockOn(lk, &none, nowLocked() + msToTicks(ms), "runFor", "harness");
}

bool runUntil(const std::function<bool()>& pred, uint64_t timeoutMs) {
  Ticks end = deadlineAfter(msToTicks(timeoutMs));
  for (;;) {
    if (pred()) return true;
    if (now() >= end) return false;
    runFor(1);
  }
}

ThreadScope::ThreadScope(const std::string& name) {
  auto* p = new Participant;
  p->name = name;
  std::lock_guard<SchedMutex> lk(S().mu);
  registerParticipantLocked(p);
  bindCpuClockLocked(p);
  tlsPart = p;
}

ThreadScope::~ThreadScope() {
  Participant* p = tlsPart;
  {
    std::lock_guard<SchedMutex> lk(S().mu);
    tlsPart = nullptr;
    deregisterParticipantLocked(p);
  }
  delete p;
}

void setWatchdogPeriodMs(uint64_t ms) {
  std::lock_guard<SchedMutex> lk(S().mu);
  S().watchdogPeriodMs = ms;
}

void setVirtualBudgetMs(uint64_t ms) {
  std::lock_guard<SchedMutex> lk(S().mu);
  S().budget = S().vnow + msToTicks(ms);
}

}  // namespace platform::test
