// The driver's small services: hexadecimal text, local time, power-state names, the event-log
// writer and the over-current TraceLogging event.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DriverUtil.h"
#include "platform/test.h"
#include "platform/tracelogging_test.h"
#include "platform/win32_services_test.h"

namespace {

// The provider GUID and name the written over-current event must carry; kProvider is also the key
// under which the later tests set a consumer's level.
constexpr GUID kProviderId = {0xa0e3d8ea, 0xc34f, 0x4419, {0xa1, 0xdb, 0x90, 0x43, 0x5b, 0x8b, 0x21, 0xd0}};
constexpr char kProvider[] = "KvaMocWbdiLoggingProvider";

TEST(DriverUtil, BytesToHexWritesUpperCaseDigitsWithinTheBuffer) {
  const BYTE bytes[] = {0x00, 0xAB, 0x0F};
  // count bytes of the input go into a buffer of size chars, and a byte's two digits are written
  // only when they and the closing NUL still fit: size 6 takes "00AB" (two pairs plus NUL is 5, a
  // third pair would need 7), while size 2 or 1 takes only the NUL.
  struct Case {
    size_t count;
    size_t size;
    const char* want;
  } cases[] = {
      {3, 7, "00AB0F"}, {3, 64, "00AB0F"}, {0, 1, ""}, {3, 6, "00AB"}, {3, 2, ""}, {3, 3, "00"}, {1, 3, "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " bytes into " + std::to_string(c.size));
    // The vector holds size + 1 '#' bytes and no NUL of its own.
    std::vector<char> text(c.size + 1, '#');  // one guard byte past the size given
    BytesToHex(bytes, c.count, text.data(), c.size);
    // This comparison stops only at a NUL that BytesToHex wrote; without one it would run over the
    // '#' bytes.
    EXPECT_STREQ(text.data(), c.want);
    EXPECT_EQ(text[c.size], '#') << "nothing written past the size";
  }
  // With size 0 not even the NUL may be written, so the single char keeps its '#'.
  char untouched = '#';
  BytesToHex(bytes, 3, &untouched, 0);
  EXPECT_EQ(untouched, '#');
  // A null input with a nonzero count still leaves a valid empty string rather than an untouched
  // buffer.
  char empty[4] = "xyz";
  BytesToHex(nullptr, 3, empty, sizeof empty);
  EXPECT_STREQ(empty, "");
}

TEST(DriverUtil, LocalTimeInMillisecondsFollowsTheClock) {
  // Virtual local time starts on 2025-06-02, 155015 days after 1601-01-01.
  ULONGLONG before = GetLocalTimeMs();
  // runFor moves the virtual clock by 1500 ms, so the difference is exact and no real time passes
  // between the two reads.
  platform::test::runFor(1500);
  ULONGLONG after = GetLocalTimeMs();
  EXPECT_EQ(after - before, 1500u);
  // 86400000 is 24 * 60 * 60 * 1000, the milliseconds in a day, so the quotient is the whole day
  // count the comment above gives.
  EXPECT_EQ(before / 86400000ull, 155015u);
}

TEST(DriverUtil, PowerNamesComeFromTheTablesWithAnUnknownForTheRest) {
  const char16_t* actions[] = {u"PowerActionNone",          u"PowerActionReserved",      u"PowerActionSleep",
                               u"PowerActionHibernate",     u"PowerActionShutdown",      u"PowerActionShutdownReset",
                               u"PowerActionShutdownOff",   u"PowerActionWarmEject",     u"PowerActionDisplayOff",
                               u"UnKnown System Power Action"};
  // Indices 0 to 8 name table entries; 9 is the first value past the table and, like the negative
  // value below, falls back to the unknown text.
  for (int i = 0; i <= 9; ++i)
    EXPECT_EQ(std::u16string(PowerActionName(static_cast<POWER_ACTION>(i))), actions[i]) << i;
  EXPECT_EQ(std::u16string(PowerActionName(static_cast<POWER_ACTION>(-1))), u"UnKnown System Power Action");

  const char16_t* states[] = {u"WdfPowerDeviceInvalid", u"WdfPowerDeviceD0",      u"WdfPowerDeviceD1",
                              u"WdfPowerDeviceD2",      u"WdfPowerDeviceD3",      u"WdfPowerDeviceD3Final",
                              u"WdfPowerDevicePrepareForHibernation",             u"WdfPowerDeviceMaximum",
                              u"UnKnown Device Power State"};
  // Here 0 to 7 are named and 8 is already past the table; 1000 checks a value far beyond it.
  for (int i = 0; i <= 8; ++i)
    EXPECT_EQ(std::u16string(DevicePowerStateName(static_cast<WDF_POWER_DEVICE_STATE>(i))), states[i]) << i;
  EXPECT_EQ(std::u16string(DevicePowerStateName(static_cast<WDF_POWER_DEVICE_STATE>(1000))),
            u"UnKnown Device Power State");
}

// SetUp empties the event log so each test counts only its own records; TearDown drops any armed
// failure and sets the process id back to 4242, so a test's own setProcessId does not reach the
// next test.
class DriverEventTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::test::eventLog().clear(); }
  void TearDown() override {
    platform::test::faults().clear();
    platform::test::setProcessId(4242);
  }
};

TEST_F(DriverEventTest, AnInformationEventCarriesTheTextAndTheProcessId) {
  platform::test::setProcessId(777);
  // The text includes a multi-byte UTF-8 sequence; the strings check below expects the same bytes
  // back, so the text reaches the record unchanged.
  ReportDriverEvent("Sensor started: \xE2\x9C\x93 firmware 1.2");
  auto records = platform::test::eventLog().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "KvaMocWbdi");
  EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[0].category, 0);
  // The event id is not a fixed number: it equals the process id set just above.
  EXPECT_EQ(records[0].eventId, 777u);
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"Sensor started: \xE2\x9C\x93 firmware 1.2"});
  EXPECT_TRUE(records[0].data.empty());
  // The source registered for this write is released afterwards, so reporting leaves no handle
  // open.
  EXPECT_EQ(platform::test::eventLog().openSources(), 0u) << "the source is deregistered again";
}

TEST_F(DriverEventTest, NothingIsWrittenWithoutASourceOrText) {
  // With registration failing, ReportDriverEvent has no source and writes nothing; the second call
  // then has a source but no text, and also writes nothing.
  platform::test::faults().arm("RegisterEventSourceW", platform::test::FaultRule::always(), ERROR_ACCESS_DENIED);
  ReportDriverEvent("lost");
  platform::test::faults().clear();
  ReportDriverEvent(nullptr);
  EXPECT_TRUE(platform::test::eventLog().records().empty());
  EXPECT_EQ(platform::test::eventLog().openSources(), 0u);
}

// Each test starts with one registration from SetUp; TearDown unregisters again even when the test
// has already removed the provider itself.
class OverCurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraceLoggingEvents();
    ASSERT_EQ(RegisterLoggingProvider(), S_OK);
  }
  void TearDown() override {
    UnregisterLoggingProvider();
    platform::test::resetTraceLoggingConsumers();
  }
};

TEST_F(OverCurrentTest, TheEventIsWrittenAtWarningLevelWithItsOneField) {
  WriteOverCurrentEvent("OCP_SVA");
  auto events = platform::test::traceLoggingEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].provider, kProvider);
  EXPECT_EQ(events[0].providerId, kProviderId);
  EXPECT_EQ(events[0].name, "KvaMocWbdi");
  // WINEVENT_LEVEL_WARNING is level 3, the threshold that decides which consumers receive the
  // event in the next test.
  EXPECT_EQ(events[0].level, WINEVENT_LEVEL_WARNING);
  EXPECT_EQ(events[0].keyword, 0u);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "Over Current Protect Status");
  EXPECT_EQ(events[0].fields[0].type, platform::test::TraceLoggingField::Type::String);
  EXPECT_EQ(events[0].fields[0].text, "OCP_SVA");
}

// A consumer receives the event when its level is 3 or higher, so 5 and 3 get it while 2, 1 and no
// consumer at all do not.
TEST_F(OverCurrentTest, OnlyAConsumerAtWarningOrMoreVerboseGetsIt) {
  struct Case {
    std::optional<int> consumer;
    bool written;
  } cases[] = {{5, true}, {3, true}, {2, false}, {1, false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // value_or(-1) labels the no-consumer case as -1 in a failure message.
    SCOPED_TRACE(c.consumer.value_or(-1));
    platform::test::setTraceLoggingConsumer(kProvider, c.consumer);
    // Clearing before each write makes the count below belong to this case alone.
    platform::test::clearTraceLoggingEvents();
    WriteOverCurrentEvent("OCP_SVIO");
    EXPECT_EQ(platform::test::traceLoggingEvents().size(), c.written ? 1u : 0u);
  }
  platform::test::resetTraceLoggingConsumers();
  UnregisterLoggingProvider();
  // With the provider removed, neither a named status nor a null one produces an event.
  WriteOverCurrentEvent("OCP_SVIO");
  WriteOverCurrentEvent(nullptr);
  EXPECT_TRUE(platform::test::traceLoggingEvents().empty()) << "removed: nothing written";
  EXPECT_EQ(RegisterLoggingProvider(), S_OK) << "registration works again after removal";
}

// One provider per process, however many sensors use it: the last user's removal unregisters it.
TEST_F(OverCurrentTest, TheProviderStaysWhileAnotherUserHasIt) {
  // The count now stands at 2; the unregister below lowers it to 1, so the provider stays and the
  // write still goes out.
  ASSERT_EQ(RegisterLoggingProvider(), S_OK) << "a second sensor";
  platform::test::setTraceLoggingConsumer(kProvider, 5);
  UnregisterLoggingProvider();
  WriteOverCurrentEvent("OCP_SVA");
  EXPECT_EQ(platform::test::traceLoggingEvents().size(), 1u) << "the second sensor's events still go out";
  // The armed failure on TraceLoggingRegister shows when a real registration happens: at count 1
  // RegisterLoggingProvider only raises the count to 2 and returns S_OK without the call.
  platform::test::faults().arm("TraceLoggingRegister", platform::test::FaultRule::always(), E_OUTOFMEMORY);
  EXPECT_EQ(RegisterLoggingProvider(), S_OK) << "already registered: nothing to call";
  UnregisterLoggingProvider();
  UnregisterLoggingProvider();
  // The two unregisters brought the count to 0, so this registration makes the real call and
  // receives the armed E_OUTOFMEMORY.
  EXPECT_EQ(RegisterLoggingProvider(), E_OUTOFMEMORY) << "the first user registers";
  platform::test::faults().clear();
  EXPECT_EQ(RegisterLoggingProvider(), S_OK);
}

}  // namespace
