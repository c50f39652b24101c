// WPP-style tracing as product code uses it: the provider definition, init and cleanup, what each
// record carries, per-module state and load names, and misuse reported as runtime checks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "debug_output.h"
#include "kernel32_core.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/win32_test.h"
#include "trace_test_provider.h"

using platform::test::TraceFilter;
using platform::test::traces;
using platform::test::TraceRecord;

namespace {

constexpr GUID kDriverProvider = {0xF7B941EE, 0xEA5A, 0x4984, {0x92, 0x7B, 0x8D, 0xF3, 0x21, 0x8D, 0xE3, 0xC8}};
constexpr GUID kProbeProvider = {0xE1A44DA1, 0xD546, 0x4FF9, {0xA1, 0xC7, 0xA4, 0xF4, 0xFE, 0xD9, 0xA9, 0xA4}};

struct ViolationCapture {
  ViolationCapture() {
    platform::test::clearViolations();
    platform::test::setFailureHandler([](const std::string&) {});
  }
  ~ViolationCapture() {
    platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  }
  std::vector<std::string> list() const { return platform::test::violations(); }
};

std::vector<std::string> texts(const std::vector<TraceRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.text);
  return out;
}

// Tracing on for the test module, as a driver does in DriverEntry.
class WppTracing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    WPP_INIT_TRACING(driverObject_, &registryPath_);
  }
  void TearDown() override {
    WPP_CLEANUP(driverObject_);
    platform::test::clearTraces();
  }
  struct _DRIVER_OBJECT* driverObject_ = nullptr;
  UNICODE_STRING registryPath_{};
};

TEST(WppDefinition, ControlGuidsBecomeProviderAndFlags) {
  static_assert(TRACE_DRIVER == 0 && TRACE_QUEUE == 1 && TRACE_IOCTL == 2);
  EXPECT_EQ(WPP_ThisDir_CTLGUID_KvaTestTraceGuid, kDriverProvider);
}

TEST_F(WppTracing, RecordCarriesWhereWhenAndWhat) {
  Sleep(250);
  auto before = platform::core::now();
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s: queue %d stopped %!STATUS!", "9f2c01", 3, STATUS_IO_TIMEOUT);
  auto records = traces();
  ASSERT_EQ(records.size(), 1u);
  const TraceRecord& r = records[0];
  EXPECT_EQ(r.time, before);
  EXPECT_GE(r.time, 250 * platform::core::kTicksPerMs);
  EXPECT_EQ(r.provider, kDriverProvider);
  EXPECT_EQ(r.module, platform::test::modules().hostName());
  EXPECT_EQ(r.level, TRACE_LEVEL_ERROR);
  EXPECT_EQ(r.flag, "TRACE_QUEUE");
  EXPECT_EQ(r.function, "TestBody");
  EXPECT_EQ(r.text, "9f2c01: queue 3 stopped 0xC00000B5(STATUS_IO_TIMEOUT)");
  EXPECT_EQ(r.firstArgument, "9f2c01");
  EXPECT_EQ(r.thread, "test/main");
  EXPECT_FALSE(r.debugger);
}

TEST_F(WppTracing, FirstArgumentIsKeptOnlyWhenItIsAString) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "%s entry", "narrow-id");
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "%ws entry", u"wide-\u00E9");
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "%d entry", 7);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "entry");
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "%s entry", static_cast<const char*>(nullptr));
  auto records = traces();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].firstArgument, "narrow-id");
  EXPECT_EQ(records[1].firstArgument, "wide-\xC3\xA9");
  EXPECT_EQ(records[2].firstArgument, std::nullopt);
  EXPECT_EQ(records[3].firstArgument, std::nullopt);
  EXPECT_EQ(records[4].firstArgument, std::nullopt);
  EXPECT_EQ(traces(TraceFilter().withFirstArgument("narrow-id")).size(), 1u);
}

TEST_F(WppTracing, TracesOutsideInitAndCleanupAreDropped) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "inside");
  WPP_CLEANUP(driverObject_);
  int evaluated = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "after cleanup %d", ++evaluated);
  EXPECT_EQ(evaluated, 0) << "arguments are not evaluated while tracing is off";
  // The adapter form: one argument, cleanup without one.
  WPP_INIT_TRACING(u"KvaTestAdapter");
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "again");
  WPP_CLEANUP();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "dropped");
  EXPECT_EQ(texts(traces()), (std::vector<std::string>{"inside", "again"}));
  WPP_INIT_TRACING(driverObject_, &registryPath_);  // for TearDown
}

// With neither the ring nor an output sink taking records, nothing listens: a trace call is not
// evaluated, as on a system with no trace session. An output sink alone listens again.
TEST_F(WppTracing, NothingListeningSkipsTheCall) {
  platform::test::setTraceCapture(false);
  int evaluated = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "unheard %d", ++evaluated);
  traceFromSecondUnit(1);
  EXPECT_EQ(evaluated, 0);
  ASSERT_TRUE(platform::test::setTraceOutput("stderr", TRACE_LEVEL_NONE));
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "to the sink %d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_TRUE(platform::test::setTraceOutput("off"));
  platform::test::setTraceCapture(true);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "heard %d", ++evaluated);
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(texts(traces()), (std::vector<std::string>{"heard 2"}));
}

TEST_F(WppTracing, InitGovernsEveryFileOfTheModule) {
  traceFromSecondUnit(5);
  WPP_CLEANUP(driverObject_);
  traceFromSecondUnit(6);
  auto records = traces();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "value 5");
  EXPECT_EQ(records[0].flag, "TRACE_IOCTL");
  EXPECT_EQ(records[0].function, "traceFromSecondUnit");
  WPP_INIT_TRACING(driverObject_, &registryPath_);
}

TEST_F(WppTracing, FilterSelectsRecords) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "queue failed");
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "queue detail");
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "driver failed");
  EXPECT_EQ(texts(traces(TraceFilter().atLevel(TRACE_LEVEL_ERROR))), (std::vector<std::string>{"queue failed", "driver failed"}));
  EXPECT_EQ(texts(traces(TraceFilter().withFlag("TRACE_QUEUE").containing("detail"))),
            (std::vector<std::string>{"queue detail"}));
  EXPECT_TRUE(traces(TraceFilter().inFunction("Elsewhere")).empty());
}

TEST_F(WppTracing, ArgumentsThatDoNotFitTheFormatAreRuntimeChecks) {
  ViolationCapture capture;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "status %!STATUS! from %s", STATUS_CANCELLED);
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "count %d", "seven");
  auto v = capture.list();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("TraceEvents in TestBody: argument 2 is missing"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("argument 1 is a narrow string, an integer expected"), std::string::npos) << v[1];
  // The record is kept, with the bad place marked.
  EXPECT_EQ(texts(traces()), (std::vector<std::string>{"status 0xC0000120(STATUS_CANCELLED) from <bad argument>",
                                                       "count <bad argument>"}));
}

TEST_F(WppTracing, ThreadsTraceConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto id = static_cast<int>(reinterpret_cast<intptr_t>(p));
      for (int k = 0; k < kEach; ++k) TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%d:%d", id, k);
      return 0;
    }, reinterpret_cast<LPVOID>(static_cast<intptr_t>(i)), 0, nullptr));
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  auto records = traces();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  // Each thread's records keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    int id = 0;
    int k = 0;
    ASSERT_EQ(std::sscanf(r.text.c_str(), "%d:%d", &id, &k), 2);
    EXPECT_EQ(k, next[id]++);
  }
}

TEST_F(WppTracing, DebuggerOutputIsMarkedAndNeedsNoInit) {
  WPP_CLEANUP(driverObject_);
  OutputDebugStringA("adapter: attach\n");
  auto records = traces();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].debugger);
  EXPECT_EQ(records[0].text, "adapter: attach\n");
  EXPECT_EQ(records[0].module, platform::test::modules().hostName());
  EXPECT_EQ(records[0].level, 0);
  WPP_INIT_TRACING(driverObject_, &registryPath_);
}

// A deliverable-like shared library with a provider of its own.
class ProbeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    handle_ = dlopen(TRACE_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    init = reinterpret_cast<void (*)()>(dlsym(handle_, "probeInit"));
    cleanup = reinterpret_cast<void (*)()>(dlsym(handle_, "probeCleanup"));
    trace = reinterpret_cast<void (*)(const char16_t*)>(dlsym(handle_, "probeTrace"));
    debugString = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "probeDebugString"));
    ASSERT_TRUE(init && cleanup && trace && debugString);
  }
  void TearDown() override {
    if (cleanup != nullptr) cleanup();
    platform::test::modules().reset();
    if (handle_ != nullptr) dlclose(handle_);
    platform::test::clearTraces();
  }
  static std::string fileName() {
    std::string path = TRACE_PROBE_MODULE;
    return path.substr(path.rfind('/') + 1);
  }

  void* handle_ = nullptr;
  void (*init)() = nullptr;
  void (*cleanup)() = nullptr;
  void (*trace)(const char16_t*) = nullptr;
  void (*debugString)(const char*) = nullptr;
};

TEST_F(ProbeModule, RecordsCarryTheNameTheModuleWasLoadedUnder) {
  init();
  trace(u"unregistered");
  // The harness may spell the path differently from the loader.
  std::string path = TRACE_PROBE_MODULE;
  std::string spelled = path.substr(0, path.rfind('/')) + "/./" + fileName();
  platform::test::modules().registerModule("ProbeAdapter.dll", spelled);
  trace(u"registered");
  debugString("probe debug");
  platform::test::modules().unregisterModule("ProbeAdapter.dll");
  trace(u"unregistered again");

  auto records = traces();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].module, fileName());
  EXPECT_EQ(records[1].module, "ProbeAdapter.dll");
  EXPECT_EQ(records[1].provider, kProbeProvider);
  EXPECT_EQ(records[1].flag, "TRACE_ADAPTER");
  EXPECT_EQ(records[1].level, TRACE_LEVEL_WARNING);
  EXPECT_EQ(records[1].firstArgument, "registered");
  EXPECT_TRUE(records[2].debugger);
  EXPECT_EQ(records[2].module, "ProbeAdapter.dll");
  EXPECT_EQ(records[3].module, fileName());
}

TEST_F(ProbeModule, InitAndCleanupArePerModule) {
  init();
  trace(u"probe on");
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "test module still off");
  WPP_INIT_TRACING(u"KvaTestAdapter");
  cleanup();
  trace(u"probe off");
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "test module on");
  WPP_CLEANUP();
  EXPECT_EQ(texts(traces()), (std::vector<std::string>{"probe on", "test module on"}));
}

}  // namespace
