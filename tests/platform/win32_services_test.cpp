// Win32 services answered by the harness: the SMBIOS table, the captured event log and console
// control events.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "ViolationCapture.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "windows.h"

using platform::test::consoleControl;
using platform::test::eventLog;
using platform::test::smbios;
using platform::test::SmbiosStructure;

namespace {

constexpr DWORD kRsmb = 0x52534D42;


std::vector<BYTE> readTable() {
  UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  std::vector<BYTE> data(size);
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, data.data(), size), size);
  return data;
}

// ---- SMBIOS ----

class SmbiosTest : public ::testing::Test {
 protected:
  void TearDown() override {
    smbios().reset();
    platform::test::faults().clear();
  }
};

TEST_F(SmbiosTest, DefaultTableIsVersion33WithTheHarnessSystem) {
  std::vector<BYTE> expected = {0, 3, 3, 0, 0, 0, 0, 0,
                                // type 1, 27 bytes, handle 1, strings 1 2 3, no serial
                                1, 27, 1, 0, 1, 2, 3, 0,
                                // UUID as stored
                                0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                0xEE, 0xFF,
                                // wake-up type, SKU, family
                                6, 0, 0};
  for (const char* text : {"Harness", "Simulated PC", "1"}) {
    expected.insert(expected.end(), text, text + std::strlen(text) + 1);
  }
  expected.push_back(0);
  expected.insert(expected.end(), {127, 4, 0xFF, 0xFE, 0, 0});
  expected[4] = static_cast<BYTE>(expected.size() - 8);
  EXPECT_EQ(readTable(), expected);
}

TEST_F(SmbiosTest, SizeQueryWritesNothingAndFailuresSayWhy) {
  UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  ASSERT_GT(size, 8u);
  std::vector<BYTE> small(size - 1, 0xAB);
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, small.data(), size - 1), size);
  EXPECT_EQ(small, std::vector<BYTE>(size - 1, 0xAB)) << "a short buffer is left alone";

  SetLastError(0);
  EXPECT_EQ(GetSystemFirmwareTable(0x4649524D /* 'FIRM' */, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  smbios().remove();
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_FALSE(smbios().raw().has_value());

  smbios().reset();
  platform::test::faults().arm("GetSystemFirmwareTable", platform::test::FaultRule::nth(2), ERROR_GEN_FAILURE);
  size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  std::vector<BYTE> data(size);
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, data.data(), size), 0u) << "the armed read fails";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(SmbiosTest, RawBytesComeBackAsTheyAreWhateverTheirLengthsSay) {
  // An inconsistent header, and a table larger than 64 KB.
  std::vector<BYTE> inconsistent = {0, 2, 8, 0, 0xFF, 0xFF, 0, 0, 1, 2};
  std::vector<BYTE> large(70000, 0x5A);
  for (const auto& bytes : {inconsistent, large}) {
    smbios().setRaw(bytes);
    EXPECT_EQ(readTable(), bytes);
  }
}

TEST_F(SmbiosTest, BuilderLaysOutStructuresAndTheirStringSets) {
  SmbiosStructure withStrings{2, 0x0102, {0xAA}, {"ab", "c"}};
  SmbiosStructure without{3, 0x0003, {}, {}};
  smbios().set(2, 5, {withStrings, without});
  std::vector<BYTE> expected = {0,    2, 5, 0, 17, 0, 0, 0,                                    // header, 17 bytes
                                2,    5, 0x02, 0x01, 0xAA, 'a', 'b', 0, 'c', 0, 0,            // strings, NUL pair
                                3,    4, 0x03, 0x00, 0,    0};                                 // no strings: NUL pair
  EXPECT_EQ(readTable(), expected);
  EXPECT_THROW(platform::test::buildSmbiosTable(3, 0, {SmbiosStructure{9, 0, std::vector<BYTE>(252), {}}}),
               std::invalid_argument);
}

// ---- Event log ----

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { eventLog().clear(); }
  void TearDown() override { platform::test::faults().clear(); }
};

TEST_F(EventLogTest, ReportsAreCapturedWithEveryField) {
  HANDLE h = RegisterEventSourceW(nullptr, u"KvaMocWbdi");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(eventLog().openSources(), 1u);
  const char* strings[] = {"first \xC3\xA9", ""};
  BYTE data[] = {1, 2, 3};
  platform::core::Ticks before = platform::core::now();
  platform::test::runFor(250);
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 7, 4242, nullptr, 2, sizeof data, strings, data));
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_EQ(eventLog().openSources(), 0u);

  auto records = eventLog().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "KvaMocWbdi");
  EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[0].category, 7);
  EXPECT_EQ(records[0].eventId, 4242u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"first \xC3\xA9", ""}));
  EXPECT_EQ(records[0].data, (std::vector<BYTE>{1, 2, 3}));
  EXPECT_EQ(records[0].time, before + platform::core::msToTicks(250));
  EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_TRUE(records[1].strings.empty());
  eventLog().clear();
  EXPECT_TRUE(eventLog().records().empty());
}

TEST_F(EventLogTest, MisusedHandlesAndArgumentsAreRefused) {
  platform::test::faults().arm("RegisterEventSourceW", platform::test::FaultRule::nth(1), ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u"KvaMocWbdi"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  HANDLE h = RegisterEventSourceW(nullptr, u"KvaMocWbdi");
  ASSERT_NE(h, nullptr);
  const char* withNull[] = {"a", nullptr};
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, 0, withNull, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));

  ViolationCapture capture;
  const char* one[] = {"late"};
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(RegisterEventSourceW(u"\\\\remote", u"KvaMocWbdi"), nullptr);
  EXPECT_EQ(capture.take().size(), 3u) << "report and deregister after deregistering, a remote log";
  EXPECT_TRUE(eventLog().records().empty());
}

// ---- Console control ----

std::atomic<int> g_calls{0};
std::vector<std::string> g_order;
std::mutex g_orderMu;
void note(const std::string& what) {
  std::lock_guard<std::mutex> lk(g_orderMu);
  g_order.push_back(what + "@" + platform::core::currentParticipantName());
  g_calls++;
}
BOOL WINAPI declines(DWORD type) {
  note("declines:" + std::to_string(type));
  return FALSE;
}
BOOL WINAPI handles(DWORD type) {
  note("handles:" + std::to_string(type));
  return TRUE;
}

class ConsoleControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_order.clear();
    g_calls = 0;
  }
  void TearDown() override {
    while (SetConsoleCtrlHandler(declines, FALSE)) {
    }
    while (SetConsoleCtrlHandler(handles, FALSE)) {
    }
    platform::test::faults().clear();
  }
};

TEST_F(ConsoleControlTest, HandlersRunNewestFirstOnANewThreadUntilOneHandles) {
  EXPECT_TRUE(consoleControl().inject(CTRL_C_EVENT).empty()) << "no handler, no call";
  ASSERT_TRUE(SetConsoleCtrlHandler(handles, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(declines, TRUE));
  EXPECT_EQ(consoleControl().handlerCount(), 2u);

  EXPECT_EQ(consoleControl().inject(CTRL_SHUTDOWN_EVENT), (std::vector<BOOL>{FALSE, TRUE}));
  ASSERT_EQ(g_order.size(), 2u);
  EXPECT_EQ(g_order[0].rfind("declines:6@console/ctrl#6", 0), 0u) << g_order[0];
  EXPECT_EQ(g_order[1].rfind("handles:6@console/ctrl#6", 0), 0u) << g_order[1];

  // The newest handler that answers TRUE stops the chain.
  ASSERT_TRUE(SetConsoleCtrlHandler(handles, TRUE));
  EXPECT_EQ(consoleControl().inject(CTRL_LOGOFF_EVENT), (std::vector<BOOL>{TRUE}));

  ASSERT_TRUE(SetConsoleCtrlHandler(handles, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(handles, FALSE));
  EXPECT_EQ(consoleControl().inject(CTRL_CLOSE_EVENT), (std::vector<BOOL>{FALSE}));
  EXPECT_EQ(g_calls.load(), 4);
}

TEST_F(ConsoleControlTest, RemovingAnUnknownRoutineAndArmedAddsFail) {
  SetLastError(0);
  EXPECT_FALSE(SetConsoleCtrlHandler(handles, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  platform::test::faults().arm("SetConsoleCtrlHandler", platform::test::FaultRule::nth(1), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(SetConsoleCtrlHandler(handles, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(consoleControl().handlerCount(), 0u);
  EXPECT_TRUE(SetConsoleCtrlHandler(handles, TRUE));
  EXPECT_EQ(consoleControl().handlerCount(), 1u);
}

}  // namespace
