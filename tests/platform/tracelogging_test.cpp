// TraceLogging: registration, the consumer's level, the events written and their fields, and
// providers of the same name in two modules.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <traceloggingprovider.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/test.h"
#include "platform/trace.h"
#include "platform/trace_test.h"
#include "platform/tracelogging_test.h"

TRACELOGGING_DEFINE_PROVIDER(TestProvider, "KvaTestProvider",
                             (0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00));

namespace {

using platform::test::TraceLoggingField;

constexpr GUID kTestProviderId = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
const char kName[] = "KvaTestProvider";

std::string thisModule() { return platform::trace::moduleNameOf(reinterpret_cast<const void*>(&thisModule)); }

class TraceLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraceLoggingEvents();
    platform::test::clearTraceLoggingRegistrations();
  }
  void TearDown() override {
    TraceLoggingUnregister(TestProvider);
    platform::test::resetTraceLoggingConsumers();
    platform::test::faults().clear();
  }
};

TEST_F(TraceLoggingTest, RegistrationGovernsWhetherEventsAreWritten) {
  EXPECT_FALSE(TraceLoggingProviderEnabled(TestProvider, 0, 0)) << "not registered yet";
  TraceLoggingWrite(TestProvider, "Early", TraceLoggingLevel(1));

  EXPECT_EQ(TraceLoggingRegister(TestProvider), S_OK);
  EXPECT_TRUE(platform::test::traceLoggingRegistered(kName, thisModule()));
  EXPECT_EQ(TraceLoggingRegister(TestProvider), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(TraceLoggingProviderEnabled(TestProvider, WINEVENT_LEVEL_VERBOSE, 0)) << "default consumer: level 5";
  TraceLoggingWrite(TestProvider, "Registered", TraceLoggingLevel(WINEVENT_LEVEL_WARNING));

  TraceLoggingUnregister(TestProvider);
  EXPECT_FALSE(platform::test::traceLoggingRegistered(kName, thisModule()));
  EXPECT_FALSE(TraceLoggingProviderEnabled(TestProvider, WINEVENT_LEVEL_CRITICAL, 0));
  TraceLoggingWrite(TestProvider, "Late", TraceLoggingLevel(1));

  auto events = platform::test::traceLoggingEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Registered");
  EXPECT_EQ(events[0].provider, kName);
  EXPECT_EQ(events[0].providerId, kTestProviderId);
  EXPECT_EQ(events[0].module, thisModule());
  EXPECT_EQ(events[0].thread, "test/main");

  auto log = platform::test::traceLoggingRegistrations();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].registerCall);
  EXPECT_EQ(log[0].result, S_OK);
  EXPECT_EQ(log[1].result, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) << "a second registration is recorded";
  EXPECT_FALSE(log[2].registerCall);
  EXPECT_EQ(log[2].module, thisModule());
}

TEST_F(TraceLoggingTest, ConsumerLevelDecidesPerEventLevel) {
  ASSERT_EQ(TraceLoggingRegister(TestProvider), S_OK);
  struct Case {
    std::optional<int> consumer;
    UCHAR event;
    bool written;
  } cases[] = {
      {5, 5, true},  {3, 3, true},  {3, 2, true},   {3, 4, false},        {2, 3, false},
      {0, 1, false}, {0, 0, true},  {std::nullopt, 0, false}, {std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.consumer.value_or(-1)) + " / " + std::to_string(c.event));
    platform::test::setTraceLoggingConsumer(kName, c.consumer);
    platform::test::clearTraceLoggingEvents();
    EXPECT_EQ(TraceLoggingProviderEnabled(TestProvider, c.event, 0x10) != FALSE, c.written);
    TraceLoggingWrite(TestProvider, "Leveled", TraceLoggingLevel(c.event));
    EXPECT_EQ(platform::test::traceLoggingEvents().size(), c.written ? 1u : 0u);
  }
  platform::test::setTraceLoggingConsumer("SomeOtherProvider", std::nullopt);
  platform::test::resetTraceLoggingConsumers();
  EXPECT_TRUE(TraceLoggingProviderEnabled(TestProvider, WINEVENT_LEVEL_VERBOSE, 0)) << "back to level 5";
}

TEST_F(TraceLoggingTest, FieldsKeepTheirTypesNamesAndValues) {
  ASSERT_EQ(TraceLoggingRegister(TestProvider), S_OK);
  const char* status = "OCP_SVA";
  const char* missing = nullptr;
  UINT32 count = 42;
  TraceLoggingWrite(TestProvider, "Fields", TraceLoggingLevel(WINEVENT_LEVEL_WARNING), TraceLoggingKeyword(0x8),
                    TraceLoggingString(status, "Over Current Protect Status"), TraceLoggingWideString(u"w\u00e9", "Wide"),
                    TraceLoggingUInt32(count), TraceLoggingString(missing, "Missing"));
  TraceLoggingWrite(TestProvider, "Bare");

  auto events = platform::test::traceLoggingEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, WINEVENT_LEVEL_WARNING);
  EXPECT_EQ(events[0].keyword, 0x8u);
  ASSERT_EQ(events[0].fields.size(), 4u);
  EXPECT_EQ(events[0].fields[0].name, "Over Current Protect Status");
  EXPECT_EQ(events[0].fields[0].type, TraceLoggingField::Type::String);
  EXPECT_EQ(events[0].fields[0].text, "OCP_SVA");
  EXPECT_EQ(events[0].fields[1].type, TraceLoggingField::Type::WideString);
  EXPECT_EQ(events[0].fields[1].wide, u"w\u00e9");
  EXPECT_EQ(events[0].fields[1].text, "w\xC3\xA9");
  EXPECT_EQ(events[0].fields[2].name, "count") << "the value's expression names a field without a name";
  EXPECT_EQ(events[0].fields[2].type, TraceLoggingField::Type::UInt32);
  EXPECT_EQ(events[0].fields[2].number, 42u);
  EXPECT_EQ(events[0].fields[3].text, "") << "a null string is written empty";
  EXPECT_EQ(events[1].level, WINEVENT_LEVEL_VERBOSE) << "no level: verbose";
  EXPECT_EQ(events[1].keyword, 0u);
  EXPECT_TRUE(events[1].fields.empty());

  auto records = platform::test::traces(platform::test::TraceFilter().withFlag("TraceLogging").inFunction("Fields"));
  ASSERT_EQ(records.size(), 1u) << "events also reach the trace sinks";
  EXPECT_EQ(records[0].level, WINEVENT_LEVEL_WARNING);
  EXPECT_NE(records[0].text.find("Over Current Protect Status=\"OCP_SVA\""), std::string::npos) << records[0].text;
}

TEST_F(TraceLoggingTest, ArgumentsAreNotEvaluatedWithoutAListener) {
  int evaluated = 0;
  auto text = [&] {
    ++evaluated;
    return "x";
  };
  TraceLoggingWrite(TestProvider, "Unregistered", TraceLoggingString(text(), "T"));
  ASSERT_EQ(TraceLoggingRegister(TestProvider), S_OK);
  platform::test::setTraceLoggingConsumer(kName, std::nullopt);
  TraceLoggingWrite(TestProvider, "NoConsumer", TraceLoggingString(text(), "T"));
  EXPECT_EQ(evaluated, 0);
  platform::test::setTraceLoggingConsumer(kName, 5);
  TraceLoggingWrite(TestProvider, "Listened", TraceLoggingString(text(), "T"));
  EXPECT_EQ(evaluated, 1);
}

TEST_F(TraceLoggingTest, ArmedRegistrationFailsAndLeavesTheProviderOff) {
  platform::test::faults().arm("TraceLoggingRegister", platform::test::FaultRule::nth(1), E_OUTOFMEMORY);
  EXPECT_EQ(TraceLoggingRegister(TestProvider), E_OUTOFMEMORY);
  EXPECT_FALSE(TraceLoggingProviderEnabled(TestProvider, 0, 0));
  EXPECT_FALSE(platform::test::traceLoggingRegistered(kName, thisModule()));
  EXPECT_EQ(TraceLoggingRegister(TestProvider), S_OK) << "the next registration succeeds";
}

// Each module that defines the provider has one of its own: registering one leaves the other off,
// and events carry the module they come from.
TEST_F(TraceLoggingTest, ProvidersOfTheSameNameInTwoModulesAreSeparate) {
  void* lib = dlopen(TRACELOGGING_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto probeRegister = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "ProbeRegister"));
  auto probeUnregister = reinterpret_cast<void (*)()>(dlsym(lib, "ProbeUnregister"));
  auto probeWrite = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "ProbeWrite"));
  ASSERT_TRUE(probeRegister && probeUnregister && probeWrite);

  EXPECT_EQ(probeRegister(), S_OK);
  EXPECT_FALSE(TraceLoggingProviderEnabled(TestProvider, 0, 0)) << "this module's provider stays off";
  EXPECT_EQ(TraceLoggingRegister(TestProvider), S_OK) << "not already registered: it is another provider";
  probeWrite("from the probe");
  TraceLoggingWrite(TestProvider, "Main");
  probeUnregister();
  probeWrite("dropped");

  auto events = platform::test::traceLoggingEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "Probe");
  EXPECT_NE(events[0].module, thisModule());
  EXPECT_NE(events[0].module.find("tracelogging_probe_module"), std::string::npos) << events[0].module;
  EXPECT_EQ(events[0].fields.at(0).text, "from the probe");
  EXPECT_EQ(events[1].module, thisModule());
  EXPECT_TRUE(TraceLoggingProviderEnabled(TestProvider, 0, 0)) << "unregistering the probe's leaves this one";
  dlclose(lib);
}

}  // namespace
