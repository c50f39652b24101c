// The allocation hooks: a library linked with them (as deliverables are) fails its allocations
// when the fault points "malloc" and "new" fire; the test's own allocations are never counted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/core.h"
#include "platform/test.h"

namespace {

using platform::test::FaultRule;
using platform::test::faults;

// The probe library, loaded like a deliverable (RTLD_LOCAL).
using Probe = bool (*)();
// Opens the library once, on the first call, and keeps the handle for the rest of the run;
// RTLD_NOW resolves every symbol at load. A failed open or a missing symbol fails the current test
// and yields null.
Probe probe(const char* name) {
  static void* library = dlopen(ALLOC_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  auto fn = library != nullptr ? reinterpret_cast<Probe>(dlsym(library, name)) : nullptr;
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}
// Each wrapper looks its probe up by name and calls it, so the allocation runs inside the library,
// where the hooks are linked, and not in this file.
bool ProbeMalloc() { return probe("ProbeMalloc")(); }
bool ProbeCalloc() { return probe("ProbeCalloc")(); }
bool ProbeRealloc() { return probe("ProbeRealloc")(); }
bool ProbeNew() { return probe("ProbeNew")(); }
bool ProbeNewArray() { return probe("ProbeNewArray")(); }
bool ProbeNothrowNew() { return probe("ProbeNothrowNew")(); }
bool ProbeVector() { return probe("ProbeVector")(); }

TEST(AllocationHooks, FailTheWrappedLibrarysAllocationsOnly) {
  struct {
    const char* point;
    const char* what;
    bool (*probe)();
  } cases[] = {{"malloc", "malloc", ProbeMalloc},      {"malloc", "calloc", ProbeCalloc},
               {"malloc", "realloc", ProbeRealloc},    {"new", "new", ProbeNew},
               {"new", "new[]", ProbeNewArray},        {"new", "nothrow new", ProbeNothrowNew},
               {"new", "std::vector", ProbeVector}};
  // Clearing first keeps one case's armed rule and log from reaching the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    faults().clear();
    EXPECT_TRUE(c.probe()) << "unarmed, the point never fails";
    // The third argument is the error value the rule gives; for an allocation only the failure
    // counts.
    faults().arm(c.point, FaultRule::always(), 0);
    EXPECT_FALSE(c.probe());
    // This allocation and the std::string below come from the test itself and must succeed while
    // the point is armed, showing that only the library's allocations are hooked.
    void* own = std::malloc(8);
    EXPECT_NE(own, nullptr) << "the test's own allocation is not hooked";
    std::free(own);
    EXPECT_NO_THROW(delete new std::string(64, 'y'));
    EXPECT_FALSE(faults().log().empty());
  }
  faults().clear();
}

TEST(AllocationHooks, CountCallsAndFollowTheModuleScope) {
  faults().clear();
  // nth(2) counts calls from arming: the first and third ProbeNew calls succeed, and only the
  // second fails.
  faults().arm("new", FaultRule::nth(2), 0);
  EXPECT_TRUE(ProbeNew());
  EXPECT_FALSE(ProbeNew());
  EXPECT_TRUE(ProbeNew());

  faults().clear();
  // The rule is limited to one module: it fires only while the calling thread's ModuleScope names
  // "Probe.dll", so it does not fire with no scope or under "Other.dll".
  faults().arm("malloc", FaultRule::always(), 0, "Probe.dll");
  EXPECT_TRUE(ProbeMalloc()) << "the calling thread works for no module";
  {
    platform::core::ModuleScope scope("Other.dll");
    EXPECT_TRUE(ProbeMalloc());
  }
  {
    platform::core::ModuleScope scope("Probe.dll");
    EXPECT_FALSE(ProbeMalloc());
  }
  faults().clear();
}

}  // namespace
