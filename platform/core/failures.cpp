// Runtime checks, fatal reports and fault points.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

#include "core_internal.h"

namespace platform::core {
namespace {

struct FailureState {
  std::mutex mu;
  platform::test::FailureHandler handler;
  std::vector<std::string> violations;
};
FailureState& F() {
  static FailureState* f = new FailureState;
  return *f;
}

struct ArmedFault {
  platform::test::FaultRule rule;
  int64_t result = 0;
  std::string module;
  uint64_t calls = 0;
};
struct FaultState {
  std::mutex mu;
  std::map<std::string, ArmedFault> armed;
  std::atomic<size_t> armedCount{0};  // read without the lock: most calls find nothing armed
  std::vector<std::string> log;
};
FaultState& FS() {
  static FaultState* f = new FaultState;
  return *f;
}

// Holds the fault state's lock. While the thread holds it, fault points never fire: what the
// bookkeeping allocates may reach the allocation hooks (a wrapped library's standard-library
// template can stand in for the stand-in's own).
thread_local bool tlsInFaults = false;
class FaultLock {
 public:
  FaultLock() : lk_(FS().mu) { tlsInFaults = true; }
  ~FaultLock() { tlsInFaults = false; }

 private:
  std::lock_guard<std::mutex> lk_;
};

}  // namespace

void lockFailuresForFork() {
  FS().mu.lock();
  F().mu.lock();
}

void unlockFailuresForFork() {
  F().mu.unlock();
  FS().mu.unlock();
}

void reportFailure(const std::string& text) {
  // Once the process has begun to end, the handler (a test framework's) may be gone: the failure
  // is printed only.
  if (processEnding()) {
    std::fprintf(stderr, "platform failure after the process began to end: %s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  platform::test::FailureHandler handler;
  {
    std::lock_guard<std::mutex> lk(F().mu);
    handler = F().handler;
  }
  if (handler) {
    handler(text);
  } else {
    std::fprintf(stderr, "platform failure: %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

void violation(const std::string& area, const std::string& message) {
  std::string text = "runtime check (" + area + "): " + message + " [thread " + currentParticipantName() + "]";
  {
    std::lock_guard<std::mutex> lk(F().mu);
    F().violations.push_back(text);
  }
  reportFailure(text);
}

[[noreturn]] void fatal(const std::string& message) {
  std::string text = message + "\n" + dumpState();
  std::fprintf(stderr, "platform failure: %s\n", text.c_str());
  reportFailure(text);
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(3);
}

std::optional<int64_t> faultHit(const char* name, const char* module) {
  FaultState& s = FS();
  if (s.armedCount.load(std::memory_order_relaxed) == 0 || tlsInFaults) return std::nullopt;
  FaultLock lk;
  auto it = s.armed.find(name);
  if (it == s.armed.end()) return std::nullopt;
  ArmedFault& a = it->second;
  if (module == nullptr) module = currentModule();
  if (!a.module.empty() && (module == nullptr || a.module != module)) return std::nullopt;
  uint64_t n = ++a.calls;
  bool fire = a.rule.firesAt(n);
  if (!fire) return std::nullopt;
  s.log.push_back(name);
  return a.result;
}

}  // namespace platform::core

namespace platform::test {
using namespace platform::core;

void setFailureHandler(FailureHandler handler) {
  std::lock_guard<std::mutex> lk(F().mu);
  F().handler = std::move(handler);
}

std::vector<std::string> violations() {
  std::lock_guard<std::mutex> lk(F().mu);
  return F().violations;
}

void clearViolations() {
  std::lock_guard<std::mutex> lk(F().mu);
  F().violations.clear();
}

void Faults::arm(const std::string& name, FaultRule rule, int64_t result, const std::string& module) {
  FaultLock lk;
  ArmedFault a;
  a.rule = rule;
  a.result = result;
  a.module = module;
  FS().armed[name] = a;
  FS().armedCount = FS().armed.size();
}

void Faults::disarm(const std::string& name) {
  FaultLock lk;
  FS().armed.erase(name);
  FS().armedCount = FS().armed.size();
}

void Faults::clear() {
  FaultLock lk;
  FS().armed.clear();
  FS().armedCount = FS().armed.size();
  FS().log.clear();
}

std::vector<std::string> Faults::log() const {
  FaultLock lk;
  return FS().log;
}

Faults& faults() {
  static Faults f;
  return f;
}

}  // namespace platform::test
