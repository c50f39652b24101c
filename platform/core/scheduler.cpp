// The clock and the participants. In virtual time the clock moves only when every participant is
// blocked in a clock-aware wait; it then jumps to the earliest deadline. Every waker marks its
// waiters runnable under the scheduler lock before it lets them go, so the running count never
// drops to zero in the gap between a wake and the woken thread's return. It lets them go when it
// unlocks, once the lock is free, so a woken thread does not run only to block on the lock its
// waker still holds: a hand-off costs one wake and one wait, not a round of lock contention.
//
// A process forked without exec has only the forking thread. Its child starts a scheduler of its
// own (the forking thread its only participant, the clock where it was, no timers) and leaves the
// parent's behind: the waiters still listed on the parent's objects belong to threads the child
// does not have, so a list of an older scheduler is emptied, unread, when the child first uses it.
// Its timer service starts when first needed. The watchdog and the fork handlers stand in
// watchdog.cpp.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "scheduler_state.h"

namespace platform::core {

namespace {

// Never destroyed: detached participant threads may still be blocked on it at exit. Replaced only in
// a forked child, while it has one thread.
Sched* gSched = nullptr;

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

// On the participant's own thread, under the scheduler lock.
void bindCpuClockLocked(Participant* p) {
  p->hasCpuClock = pthread_getcpuclockid(pthread_self(), &p->cpuClock) == 0;
  p->tid = syscall(SYS_gettid);
  p->timesRun = -1;
}

}  // namespace

Sched& S() {
  static const bool made = [] {
    gSched = new Sched;
    registerForkHandlers();
    return true;
  }();
  (void)made;
  return *gSched;
}

// The processor time the participant's thread used since the last call, in ns; -1 when it has no
// clock yet (its thread still starting) or the clock cannot be read. Under the scheduler lock.
int64_t processorUsedLocked(Participant* p) {
  timespec ts{};
  if (!p->hasCpuClock || clock_gettime(p->cpuClock, &ts) != 0) return -1;
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const int64_t used = p->cpuNs < 0 ? ns : ns - p->cpuNs;
  p->cpuNs = ns;
  return used;
}

bool blockedInPlatform(const Participant* p) { return p->waiter != nullptr && !p->waiter->woken; }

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
  if (s.virtualMode) watchLocked();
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

}  // namespace

std::string formatTicks(Ticks t) {
  if (t == kNoDeadline) return "none";
  std::ostringstream os;
  os << t / kTicksPerMs << "." << (t % kTicksPerMs) / 1000 << " ms";
  return os.str();
}

namespace {
// Real time since the watchdog last saw the participant use the processor or block in the platform.
uint64_t stillMs(const Participant* p) {
  if (!p->busyAt) return 0;
  auto d = std::chrono::steady_clock::now() - *p->busyAt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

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

namespace {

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
    {
      // What the participant held goes now, not when the thread runs another.
      std::lock_guard<std::recursive_mutex> freeing(platformFreesMutex());
      body = nullptr;
    }
    resetThreadLocals();
    // In a forked child no thread parks: the child ends when its own last thread does.
    if (endsWithOwnLastThread()) {
      std::lock_guard<SchedMutex> lk(S().mu);
      threadEndsLocked();
      return;
    }
    {
      std::lock_guard<SchedMutex> lk(S().mu);
      auto& parked = parkedLocked();
      if (parked.size() >= kMaxParked) {
        threadEndsLocked();
        return;
      }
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
    routineRunsOnThisThread(true);
    DWORD code = fn();
    routineRunsOnThisThread(false);
    // What the routine held goes before its thread is seen finished, as the routine's last step and
    // without the lock a fork holds: its captures' destructors are the routine's own code, and may
    // wait for another platform thread (a worker they own), which takes that lock as it ends. What
    // the platform made for it goes under the locks a fork holds.
    fn = nullptr;
    std::lock_guard<std::recursive_mutex> freeing(platformFreesMutex());
    {
      std::lock_guard<SchedMutex> lk(S().mu);
      obj->finish(code);
      tlsPart = nullptr;
      deregisterParticipantLocked(p);
      delete p;
    }
    obj.reset();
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

}  // namespace

// In the child, alone: what is copied is what the forking thread needs and nothing of the threads
// it does not have. The parent's scheduler stays behind, locked, never used again.
void startSchedulerInForkedChild() {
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
    bindCpuClockLocked(p);  // a thread's processor clock and id are new in the child
    fresh->participants.push_back(p);
    fresh->running = 1;
    fresh->started = true;
  }
  parkedLocked().clear();
  gSched = fresh;
}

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
  std::lock_guard<SchedMutex> lk(S().mu);
  auto* p = new Participant;
  p->name = name;
  registerParticipantLocked(p);
  bindCpuClockLocked(p);
  tlsPart = p;
  scopeEntersLocked();
}

ThreadScope::~ThreadScope() {
  std::lock_guard<SchedMutex> lk(S().mu);
  Participant* p = tlsPart;
  tlsPart = nullptr;
  deregisterParticipantLocked(p);
  delete p;
  scopeLeavesLocked();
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
