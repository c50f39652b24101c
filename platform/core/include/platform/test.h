// The harness side of the stand-in's core: clock control, participants, failure handling and
// fault arming. Used by tests, hosts and tools; never by product code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core.h"

namespace platform::test {

enum class ClockMode { Virtual, Real };
// Fixed before the first participant starts; virtual is the default.
void setClockMode(ClockMode mode);
ClockMode clockMode();

// Advances by letting the clock run: the calling participant sleeps `ms` of clock time.
void runFor(uint64_t ms);
// Waits (in clock time, polling every millisecond) until `pred` holds or `timeoutMs` passes.
bool runUntil(const std::function<bool()>& pred, uint64_t timeoutMs = 60000);

// Registers the calling thread as a participant for the scope's lifetime.
class ThreadScope {
 public:
  explicit ThreadScope(const std::string& name);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
};

// The failure handler receives every runtime check and fatal report. Default: print and abort.
using FailureHandler = std::function<void(const std::string&)>;
void setFailureHandler(FailureHandler handler);
// Every runtime check reported since the start (or the last clear).
std::vector<std::string> violations();
void clearViolations();

void setWatchdogPeriodMs(uint64_t ms);
// How far the virtual clock may run from now before it is taken to run away (a failure). A process
// starts with the default; the test entry gives each test the default afresh.
constexpr uint64_t kDefaultVirtualBudgetMs = 10 * 60 * 1000;
void setVirtualBudgetMs(uint64_t ms);
void setProcessId(uint32_t pid);

// Fault points.
struct FaultRule {
  enum Kind { Always, Nth, From, Times } kind = Always;
  uint64_t n = 0;
  static FaultRule always() { return {Always, 0}; }
  static FaultRule nth(uint64_t n) { return {Nth, n}; }
  static FaultRule from(uint64_t n) { return {From, n}; }
  static FaultRule times(uint64_t k) { return {Times, k}; }
  // Whether the rule fires for the `call`-th matching call since arming (counted from 1).
  bool firesAt(uint64_t call) const {
    switch (kind) {
      case Always: return true;
      case Nth: return call == n;
      case From: return call >= n;
      case Times: return call <= n;
    }
    return false;
  }
};
class Faults {
 public:
  // `result` is the NTSTATUS, Win32 error or HRESULT the call returns when the point fires.
  void arm(const std::string& name, FaultRule rule, int64_t result, const std::string& module = "");
  void disarm(const std::string& name);
  void clear();
  // Every hit so far: "name" per fired call.
  std::vector<std::string> log() const;
};
Faults& faults();

}  // namespace platform::test
