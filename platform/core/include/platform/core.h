// The stand-in's scheduler: one clock per process, participants, clock-aware waits, handles,
// fault points and runtime checks. Other stand-in modules build their blocking calls on it;
// product code never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wintypes.h"

namespace platform::core {

using Ticks = int64_t;  // 100-ns units
constexpr Ticks kNoDeadline = INT64_MAX;
constexpr Ticks kTicksPerMs = 10000;

inline Ticks msToTicks(uint64_t ms) { return static_cast<Ticks>(ms) * kTicksPerMs; }
// A Win32 time-out in milliseconds (INFINITE allowed) to an absolute deadline.
Ticks deadlineAfterMs(DWORD ms);
Ticks deadlineAfter(Ticks delta);

// The global scheduler lock. Every clock-aware wait and every waker holds it while it changes
// the state it waits on, so that a waker can mark its waiter runnable before letting it go. The
// waiters a holder marked runnable are let go when it unlocks, after the lock is free: a woken
// thread never wakes only to find the lock still held by its waker.
class SchedMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock();

 private:
  std::mutex mu_;
};
SchedMutex& schedMutex();
using SchedLock = std::unique_lock<SchedMutex>;

struct Waiter;
// The waiters blocked on one object. Only touched under schedMutex().
class WaitList {
 public:
  std::vector<Waiter*> waiters;
  uint64_t generation = 0;  // the scheduler they wait in (a forked child starts a new one)
};

// Blocks the calling thread (holding `lk` on schedMutex) until a waker releases it through
// `list` or `deadline` passes. Returns true when woken, false on time-out. `kind` and `name`
// describe the object for the watchdog's dump. Callers re-check their condition after it, unless
// every waker of `list` hands the waiter what it waits for as it wakes it (a kernel object's
// signal).
// The kind of a service thread waiting for work: such a wait never counts towards a deadlock.
inline constexpr const char* kIdleWait = "idle";
bool blockOn(SchedLock& lk, WaitList* list, Ticks deadline, const char* kind, const std::string& name);
// Wakers, called under schedMutex(): mark waiters runnable before they run. wakeOne wakes the
// longest waiter and says whether there was one.
void wakeAll(WaitList& list);
bool wakeOne(WaitList& list);

Ticks now();
Ticks nowLocked();  // with the scheduler lock held
bool isVirtual();
// Records that something happened (the watchdog's notion of progress).
void noteProgress();
// The name of the last platform call of this thread, for the dump.
void noteCall(const char* name);

// Runs `fn` on the timer-service participant at `at` (clock time). Returns an id for cancel.
uint64_t schedule(Ticks at, std::function<void()> fn);
// Cancels a scheduled call; false when it already ran or is running.
bool cancelScheduled(uint64_t id);
// The same with the scheduler lock held by the caller.
uint64_t scheduleLocked(Ticks at, std::function<void()> fn);
bool cancelScheduledLocked(uint64_t id);

// Starts a participant thread running `fn`. The participant counts as running from this call on,
// so the clock cannot advance before the thread starts. The returned handle is a waitable thread
// handle (closed by the caller with CloseHandle); pass `wantHandle` false to get none.
HANDLE startParticipant(const std::string& name, std::function<DWORD()> fn, bool wantHandle = true);
std::string currentParticipantName();
// Threads made with CreateThread whose routine has not returned yet, in the whole process or those
// created while working for `module` (see ModuleScope).
int runningCreatedThreads();
int runningCreatedThreads(const std::string& module);

// The loaded module (by load name) the calling thread works for. The runtime sets it while it runs
// a callback of a deliverable and the host while it calls the deliverable's entry; a thread made
// with CreateThread inherits its creator's. Fault points armed for a module match the calls made
// under it, and handles and threads are counted per module for the unload checks.
class ModuleScope {
 public:
  explicit ModuleScope(const std::string& module);
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;

 private:
  const char* outer_;
};
// The current module's name, or null when the thread works for none. The text stays valid for the
// life of the process.
const char* currentModule();

// Kernel objects behind HANDLE values.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual const char* kind() const = 0;
  // Called by CloseHandle; returns the BOOL result.
  virtual BOOL close() { return TRUE; }
  // For WaitForSingleObject (holding the scheduler lock): a signalled object satisfies the wait at
  // once, and consume() takes what the wait takes (an auto-reset event's signal). Otherwise the
  // waiter blocks on `waiters`, and the object's signaller satisfies the waits it lets go as it
  // wakes them, taking what they take there: a waiter woken through `waiters` returns
  // WAIT_OBJECT_0 without looking again. Objects that cannot be waited on return false from
  // waitable().
  virtual bool waitable() const { return false; }
  virtual bool isSignaled() const { return false; }
  virtual void consume() {}
  WaitList waiters;
  std::string name;
};
// Registers a handle; it belongs to the calling thread's module (if any).
HANDLE registerHandle(std::shared_ptr<KernelObject> obj);
// Handles of `module` still open, by kind ("event" x2, ...).
std::vector<std::string> openHandlesOf(const std::string& module);
// The object of a live handle, or null (and no violation) when the handle is unknown or closed.
std::shared_ptr<KernelObject> lookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(lookupHandle(h));
}

// SetEvent with the scheduler lock held (for completions that must signal before they release
// anything else). False for a handle that is not an open event.
bool setEventLocked(HANDLE event);

// Runtime checks: a misuse of the platform by the product. Goes to the failure handler.
void violation(const std::string& area, const std::string& message);
// Fatal platform failure (deadlock, no progress, budget): reported, then the process stops.
[[noreturn]] void fatal(const std::string& message);

// Fault points. Returns the armed result when the named point fires for this call. `module` is the
// module the call is made for; null means the calling thread's current module.
std::optional<int64_t> faultHit(const char* name, const char* module = nullptr);

// Extra state printed with the participants by the watchdog, the deadlock report and fatal()
// (outstanding requests, queue states, power states). A provider runs with the scheduler lock
// held: it reads the state that lock guards and takes no lock that is ever held while waiting for
// the scheduler lock.
void addDumpProvider(std::function<std::string()> provider);
std::string dumpState();

}  // namespace platform::core
