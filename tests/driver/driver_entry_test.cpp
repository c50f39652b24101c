// Loading each driver deliverable: its entry, start-up traces and device add.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/win32_test.h"

using platform::hosts::DriverHost;
using platform::test::TraceFilter;

namespace {

// The registry key whose values make up the traced OS version; tests remove single values from it.
const char kCurrentVersion[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// True if any trace at the given level contains the text; level 4 by default.
bool traced(const std::string& text, int level = 4) {
  return !platform::test::traces(TraceFilter().containing(text).atLevel(level)).empty();
}

// Each deliverable is first opened directly to check its exports, then loaded through the host to
// check its start-up traces. The same binary can trace a different driver version depending on its
// load name.
TEST(DriverEntry, EveryEditionExportsItsEntryAndTracesItsStart) {
  struct {
    const char* deliverable;
    const char* loadName;
    const char* version;
  } cases[] = {
      {"CorvantaMocWbdi", "CorvantaMocWbdi.dll", "1.0.0.1"},
      {"TarnwickMocWbdi", "TarnwickMocWbdi.dll", "1.0.0.1"},
      {"UlvarenMocWbdi", "UlvarenMocWbdi.dll", "1.0.0.1"},
      // The Oskory driver looks itself up under the common name; under its own file name the
      // lookup finds the host executable's version instead.
      {"OskoryMocWbdi", "KvaMocWbdi.dll", "1.0.0.1"},
      {"OskoryMocWbdi", "OskoryMocWbdi.dll", "10.0.26100.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.loadName);
    std::string path = platform::hosts::deliverablePath(c.deliverable);
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(dlsym(lib, "FxDriverEntryUm"), nullptr);
    EXPECT_EQ(dlsym(lib, "DriverEntry"), nullptr) << "only the framework entry is exported";
    dlclose(lib);

    // Clears traces before each load, so traced sees only this load's output.
    platform::test::clearTraces();
    DriverHost host;
    ASSERT_EQ(host.load(path, c.loadName), STATUS_SUCCESS);
    EXPECT_TRUE(traced(std::string("driver version ") + c.version));
    EXPECT_TRUE(traced("OS version 10.0 build 26100.1"));
    EXPECT_TRUE(traced("processor architecture x64"));
    host.unload();
  }
}

// Listed codes map to names, and any other value is traced as unknown with its decimal value; for
// example, 0xFFFF traces as "unknown (65535)".
TEST(DriverEntry, ArchitectureTraces) {
  struct {
    WORD architecture;
    const char* text;
  } cases[] = {{0, "architecture x86"},  {5, "architecture ARM"},       {9, "architecture x64"},
               {12, "architecture ARM64"}, {6, "architecture unknown (6)"}, {0xFFFF, "architecture unknown (65535)"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::test::OsProfile profile;
    profile.architecture = c.architecture;
    platform::test::setOsProfile(profile);
    platform::test::clearTraces();
    DriverHost host;
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("UlvarenMocWbdi"), "UlvarenMocWbdi.dll"), STATUS_SUCCESS);
    // Exactly one architecture trace is expected per load.
    EXPECT_EQ(platform::test::traces(TraceFilter().containing("processor architecture")).size(), 1u);
    EXPECT_TRUE(traced(c.text));
    host.unload();
  }
}

// A missing value traces as 0 in its own place; for example, removing UBR turns "build 26100.1"
// into "build 26100.0".
TEST(DriverEntry, MissingVersionValuesTraceZero) {
  struct {
    const char* removed;
    const char* text;
  } cases[] = {{"UBR", "OS version 10.0 build 26100.0"},
               {"CurrentMajorVersionNumber", "OS version 0.0 build 26100.1"},
               {"CurrentBuild", "OS version 10.0 build 0.1"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.removed);
    // Restores the default registry, so each case has only its own value removed.
    platform::test::registry().reset();
    ASSERT_TRUE(platform::test::registry().remove(kCurrentVersion, c.removed));
    platform::test::clearTraces();
    DriverHost host;
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("TarnwickMocWbdi"), "TarnwickMocWbdi.dll"), STATUS_SUCCESS);
    EXPECT_TRUE(traced(c.text));
    host.unload();
  }
}

TEST(DriverEntry, FailedDriverCreateIsReported) {
  // Every call to WdfDriverCreate fails until the clear at the end of the test.
  platform::test::faults().arm("WdfDriverCreate", platform::test::FaultRule::always(), STATUS_INSUFFICIENT_RESOURCES);
  platform::test::clearTraces();
  DriverHost host;
  EXPECT_EQ(host.load(platform::hosts::deliverablePath("CorvantaMocWbdi"), "CorvantaMocWbdi.dll"),
            STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_FALSE(host.events().empty());
  // The host event carries the status in hex; 0xC000009A is STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(host.events().back(), "DriverEntry failed 0xC000009A");
  // The failure trace is expected at level 2 rather than the default level.
  EXPECT_TRUE(traced("WdfDriverCreate failed", 2));
  platform::test::faults().clear();
}

}  // namespace
