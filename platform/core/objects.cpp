// Handles, events, threads, critical sections, last error, time and the process heap.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "core_internal.h"
#include "kernel32_core.h"

namespace platform::core {
namespace {

struct HandleEntry {
  std::shared_ptr<KernelObject> object;
  const char* module;  // interned; null when made outside any module
};
struct HandleTable {
  std::mutex mu;
  std::map<uintptr_t, HandleEntry> live;
  uintptr_t next = 0x1000;
};
HandleTable& H() {
  static HandleTable* t = new HandleTable;
  return *t;
}

class EventObject : public KernelObject {
 public:
  const char* kind() const override { return "event"; }
  bool waitable() const override { return true; }
  bool isSignaled() const override { return signaled; }
  void consume() override {
    if (!manual) signaled = false;
  }
  // Under the scheduler lock. The set satisfies the waits it lets go there and then: an auto-reset
  // event hands its signal to the longest waiter and stays reset (signalled only when nobody waits),
  // a manual-reset event lets every waiter go. A set, reset or poll that follows before they run
  // finds the event as Windows leaves it and takes nothing back from them.
  void set() {
    if (manual) {
      signaled = true;
      wakeAll(waiters);
    } else if (!wakeOne(waiters)) {
      signaled = true;
    }
  }
  bool manual = false;
  bool signaled = false;
};

// Threads made with CreateThread whose routine has not returned, in all and per module.
struct CreatedThreads {
  std::mutex mu;
  int total = 0;
  std::map<std::string, int> perModule;
};
CreatedThreads& CT() {
  static CreatedThreads* c = new CreatedThreads;
  return *c;
}
void countCreatedThread(const char* module, int delta) {
  std::lock_guard<std::mutex> lk(CT().mu);
  CT().total += delta;
  if (module != nullptr) CT().perModule[module] += delta;
}
// Whether this thread runs a CreateThread routine, and the module it was counted for.
thread_local bool tlsCreated = false;
thread_local const char* tlsCreatedFor = nullptr;

// Module names are few: each is kept once for the life of the process, so a pointer to it may
// outlive the module (a thread that the unload check finds still running).
struct ModuleNames {
  std::mutex mu;
  std::set<std::string> names;
};
ModuleNames& MN() {
  static ModuleNames* m = new ModuleNames;
  return *m;
}

thread_local const char* tlsModule = nullptr;
thread_local DWORD tlsLastError = 0;
thread_local DWORD tlsThreadId = 0;
std::atomic<DWORD> nextThreadId{100};
std::atomic<DWORD> processId{4242};

constexpr LONG kCsInitialised = 0x4B564131;
constexpr LONG kCsDeleted = 0x4B564144;

struct CsImpl {
  DWORD owner = 0;
  LONG recursion = 0;
  WaitList waiters;
};

}  // namespace

void resetThreadLocals() {
  tlsModule = nullptr;
  tlsLastError = 0;
  tlsThreadId = 0;  // the next participant gets an id of its own
}

ModuleScope::ModuleScope(const std::string& module) : outer_(tlsModule) {
  std::lock_guard<std::mutex> lk(MN().mu);
  tlsModule = MN().names.insert(module).first->c_str();
}

ModuleScope::~ModuleScope() { tlsModule = outer_; }

const char* currentModule() { return tlsModule; }

HANDLE registerHandle(std::shared_ptr<KernelObject> obj) {
  HandleTable& t = H();
  std::lock_guard<std::mutex> lk(t.mu);
  t.next += 4;
  t.live[t.next] = HandleEntry{std::move(obj), tlsModule};
  return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE h) {
  HandleTable& t = H();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(reinterpret_cast<uintptr_t>(h));
  return it == t.live.end() ? nullptr : it->second.object;
}

std::vector<std::string> openHandlesOf(const std::string& module) {
  std::map<std::string, int> kinds;
  {
    HandleTable& t = H();
    std::lock_guard<std::mutex> lk(t.mu);
    for (auto& [value, entry] : t.live)
      if (entry.module != nullptr && module == entry.module) kinds[entry.object->kind()]++;
  }
  std::vector<std::string> out;
  for (auto& [kind, n] : kinds) out.push_back(kind + std::string(" x") + std::to_string(n));
  return out;
}

std::recursive_mutex& platformFreesMutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// A recursive mutex names its owner by thread id, which is new in the child: the forking thread
// could not let the parent's go. The child makes it afresh in place.
void freshPlatformFreesMutexInForkedChild() { new (&platformFreesMutex()) std::recursive_mutex; }

void lockObjectsForFork() {
  H().mu.lock();
  CT().mu.lock();
  MN().mu.lock();
}

void unlockObjectsForFork() {
  MN().mu.unlock();
  CT().mu.unlock();
  H().mu.unlock();
}

void unlockObjectsInForkedChild() {
  // The parent's threads are not in the child: of the threads made with CreateThread, only the
  // forking thread can run here, if it is one.
  CreatedThreads& c = CT();
  c.perModule.clear();
  c.total = tlsCreated ? 1 : 0;
  if (tlsCreated && tlsCreatedFor != nullptr) c.perModule[tlsCreatedFor] = 1;
  unlockObjectsForFork();
}

namespace {
// Removes a handle; reports closing an unknown or closed handle.
std::shared_ptr<KernelObject> takeHandle(HANDLE h) {
  HandleTable& t = H();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.live.end()) return nullptr;
  auto obj = it->second.object;
  t.live.erase(it);
  return obj;
}
}  // namespace

}  // namespace platform::core

using namespace platform::core;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  noteCall("CreateThread");
  if ((flags & CREATE_SUSPENDED) != 0 || stackSize != 0) {
    violation("win32", "CreateThread: suspended threads and custom stacks are not supported");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto f = faultHit("CreateThread")) {
    SetLastError(static_cast<DWORD>(*f));
    return nullptr;
  }
  static std::atomic<int> count{0};
  // The name and the routine's closure are made and freed under the lock a fork holds.
  std::lock_guard<std::recursive_mutex> making(platformFreesMutex());
  std::string name = "drv/CreateThread#" + std::to_string(++count);
  // The new thread works for its creator's module.
  const char* module = tlsModule;
  countCreatedThread(module, 1);
  HANDLE h = startParticipant(name, [routine, parameter, module] {
    tlsModule = module;
    tlsCreated = true;
    tlsCreatedFor = module;
    DWORD code = routine(parameter);
    countCreatedThread(module, -1);
    tlsCreated = false;
    tlsCreatedFor = nullptr;
    return code;
  });
  if (threadId != nullptr) *threadId = 0;
  return h;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = lookupHandleAs<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<SchedMutex> lk(schedMutex());
  *exitCode = t->finished ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  noteCall("CreateEventW");
  if (name != nullptr) {
    violation("win32", "CreateEventW: named events are not supported");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto f = faultHit("CreateEventW")) {
    SetLastError(*f != 0 ? static_cast<DWORD>(*f) : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto e = std::make_shared<platform::core::EventObject>();
  e->manual = manualReset != FALSE;
  e->signaled = initialState != FALSE;
  e->name = "event";
  return registerHandle(e);
}

static BOOL setEventState(HANDLE event, bool signal, const char* call) {
  noteCall(call);
  auto e = lookupHandleAs<platform::core::EventObject>(event);
  if (!e) {
    violation("win32", std::string(call) + " on a closed or unknown handle");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<SchedMutex> lk(schedMutex());
  if (signal)
    e->set();
  else
    e->signaled = false;
  noteProgress();
  return TRUE;
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true, "SetEvent"); }

bool platform::core::setEventLocked(HANDLE event) {
  auto e = lookupHandleAs<platform::core::EventObject>(event);
  if (!e) return false;
  e->set();
  return true;
}
BOOL ResetEvent(HANDLE event) { return setEventState(event, false, "ResetEvent"); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  noteCall("WaitForSingleObject");
  auto obj = lookupHandle(handle);
  if (!obj || !obj->waitable()) {
    violation("win32", "WaitForSingleObject on a closed, unknown or foreign handle");
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Ticks deadline = deadlineAfterMs(milliseconds);
  SchedLock lk(schedMutex());
  if (obj->isSignaled()) {
    obj->consume();
    return WAIT_OBJECT_0;
  }
  // Only a signal lets a waiter of the object go, and it satisfies the wait as it does so (an
  // auto-reset event's signal is this waiter's alone); otherwise the limit passed first.
  return blockOn(lk, &obj->waiters, deadline, obj->kind(), obj->name) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE handle) {
  noteCall("CloseHandle");
  auto obj = takeHandle(handle);
  if (!obj) {
    violation("win32", "CloseHandle on a closed or unknown handle");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const BOOL closed = obj->close();
  // The last reference may go here: the object is freed under the lock a fork holds.
  std::lock_guard<std::recursive_mutex> freeing(platformFreesMutex());
  obj.reset();
  return closed;
}

void Sleep(DWORD milliseconds) {
  noteCall("Sleep");
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  Ticks deadline = deadlineAfterMs(milliseconds);
  SchedLock lk(schedMutex());
  while (blockOn(lk, nullptr, deadline, "Sleep", "")) {
  }
}

static CsImpl* csImpl(LPCRITICAL_SECTION cs, const char* call) {
  if (cs == nullptr || cs->LockCount != kCsInitialised || cs->DebugInfo == nullptr) {
    violation("win32", std::string(call) + ": critical section used " +
                           (cs != nullptr && cs->LockCount == kCsDeleted ? "after deletion" : "before initialisation"));
    return nullptr;
  }
  return static_cast<CsImpl*>(cs->DebugInfo);
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  std::memset(cs, 0, sizeof(*cs));
  cs->DebugInfo = new CsImpl;
  cs->LockCount = kCsInitialised;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  noteCall("EnterCriticalSection");
  CsImpl* impl = csImpl(cs, "EnterCriticalSection");
  if (impl == nullptr) return;
  DWORD me = GetCurrentThreadId();
  SchedLock lk(schedMutex());
  while (impl->owner != 0 && impl->owner != me) blockOn(lk, &impl->waiters, kNoDeadline, "critical section", "");
  impl->owner = me;
  impl->recursion++;
  cs->RecursionCount = impl->recursion;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  noteCall("LeaveCriticalSection");
  CsImpl* impl = csImpl(cs, "LeaveCriticalSection");
  if (impl == nullptr) return;
  SchedLock lk(schedMutex());
  if (impl->owner != GetCurrentThreadId()) {
    lk.unlock();
    violation("win32", "LeaveCriticalSection by a thread that does not own it");
    return;
  }
  if (--impl->recursion == 0) {
    impl->owner = 0;
    wakeOne(impl->waiters);
  }
  cs->RecursionCount = impl->recursion;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  CsImpl* impl = csImpl(cs, "DeleteCriticalSection");
  if (impl == nullptr) return;
  {
    std::lock_guard<SchedMutex> lk(schedMutex());
    if (impl->owner != 0) {
      violation("win32", "DeleteCriticalSection while the section is owned");
      return;
    }
  }
  delete impl;
  cs->DebugInfo = nullptr;
  cs->LockCount = kCsDeleted;
}

DWORD GetCurrentThreadId() {
  if (tlsThreadId == 0) tlsThreadId = nextThreadId.fetch_add(4);
  return tlsThreadId;
}
DWORD GetCurrentProcessId() { return processId.load(); }
DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD error) { tlsLastError = error; }

namespace {
// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}
int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Local epoch of virtual time: 2025-06-02 09:00:00.000 (a Monday).
std::atomic<int64_t> virtualEpochMs{(daysFromCivil(2025, 6, 2) * 86400 + 9 * 3600) * 1000};
}  // namespace

void GetLocalTime(LPSYSTEMTIME st) {
  noteCall("GetLocalTime");
  int64_t ms;
  if (isVirtual()) {
    ms = virtualEpochMs.load() + now() / kTicksPerMs;
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    ms = (static_cast<int64_t>(ts.tv_sec) + local.tm_gmtoff) * 1000 + ts.tv_nsec / 1000000;
  }
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  int y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (st == nullptr || ft == nullptr || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) - daysFromCivil(1601, 1, 1);
  uint64_t ms = static_cast<uint64_t>(days) * 86400000ull + st->wHour * 3600000ull + st->wMinute * 60000ull +
                st->wSecond * 1000ull + st->wMilliseconds;
  uint64_t t = ms * 10000ull;
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
  return TRUE;
}

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x0E0E0000)); }

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
  if (auto f = faultHit("HeapAlloc")) {
    SetLastError(*f != 0 ? static_cast<DWORD>(*f) : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* p = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
  return p;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID memory) {
  std::free(memory);
  return TRUE;
}

namespace platform::test {
void setProcessId(uint32_t pid) { processId = pid; }
}  // namespace platform::test

int platform::core::runningCreatedThreads() {
  std::lock_guard<std::mutex> lk(CT().mu);
  return CT().total;
}

int platform::core::runningCreatedThreads(const std::string& module) {
  std::lock_guard<std::mutex> lk(CT().mu);
  auto it = CT().perModule.find(module);
  return it == CT().perModule.end() ? 0 : it->second;
}

long _wtol(const WCHAR* text) {
  if (text == nullptr) return 0;
  while (*text == u' ' || *text == u'\t') ++text;
  bool negative = false;
  if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
  long long value = 0;
  while (*text >= u'0' && *text <= u'9') {
    value = value * 10 + (*text++ - u'0');
    if (value > 0x80000000LL) value = 0x80000000LL;  // saturate like the C library
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
  return static_cast<long>(value);
}

int _wtoi(const WCHAR* text) { return static_cast<int>(_wtol(text)); }
