// The console session as the session query reports it, for every state the harness can set.
#include <gtest/gtest.h>

#include <functional>

#include "kernel32_core.h"
#include "platform/console_session.h"
#include "platform/test.h"
#include "wtsapi32.h"

using platform::test::ConsoleLockState;

namespace {

// Resetting the console session and the fault points on both sides of each test keeps state set by
// one test from reaching another.
class ConsoleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::consoleSession().reset();
    platform::test::faults().clear();
  }
  void TearDown() override {
    platform::test::consoleSession().reset();
    platform::test::faults().clear();
  }
};

TEST_F(ConsoleSessionTest, QueryAnswersTheStateTheHarnessSet) {
  struct Case {
    const char* name;
    std::function<void()> set;
    DWORD level;
    LONG flags;
  } cases[] = {
      {"default: unlocked", [] {}, 1, WTS_SESSIONSTATE_UNLOCK},
      {"locked", [] { platform::test::consoleSession().setLockState(ConsoleLockState::Locked); }, 1,
       WTS_SESSIONSTATE_LOCK},
      {"unknown", [] { platform::test::consoleSession().setLockState(ConsoleLockState::Unknown); }, 1,
       static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN)},
      {"another level", [] { platform::test::consoleSession().setLevel(2); }, 2, WTS_SESSIONSTATE_UNLOCK},
      {"another session id", [] { platform::test::consoleSession().setSessionId(7); }, 1, WTS_SESSIONSTATE_UNLOCK},
  };
  // Each case starts from a reset session, applies its one change, then queries the active console
  // session, so the expected level, id and flags differ from the defaults only in what that case
  // set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::consoleSession().reset();
    c.set();
    DWORD id = WTSGetActiveConsoleSessionId();
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSSessionInfoEx, &buffer, &bytes));
    // The answer is exactly one WTSINFOEXW, whatever level or session id was set.
    ASSERT_EQ(bytes, sizeof(WTSINFOEXW));
    auto* info = reinterpret_cast<WTSINFOEXW*>(buffer);
    EXPECT_EQ(info->Level, c.level);
    // The reply carries the id that was queried, so setSessionId(7) shows up both in
    // WTSGetActiveConsoleSessionId and here.
    EXPECT_EQ(info->Data.WTSInfoExLevel1.SessionId, id);
    EXPECT_EQ(info->Data.WTSInfoExLevel1.SessionFlags, c.flags);
    EXPECT_EQ(info->Data.WTSInfoExLevel1.UserName[0], 0) << "other members are zero";
    // outstandingAnswers counts buffers handed out and not yet freed: 1 after the query, 0 once
    // WTSFreeMemory takes it back.
    EXPECT_EQ(platform::test::consoleSession().outstandingAnswers(), 1u);
    WTSFreeMemory(buffer);
    EXPECT_EQ(platform::test::consoleSession().outstandingAnswers(), 0u);
  }
}

TEST_F(ConsoleSessionTest, QueryFailures) {
  struct Case {
    const char* name;
    std::function<void()> set;
    DWORD error;
  } cases[] = {
      {"no console", [] { platform::test::consoleSession().detachConsole(); }, ERROR_INVALID_PARAMETER},
      {"fault point",
       [] {
         // nth(1) fails only the first query after arming, with ERROR_NOT_ENOUGH_MEMORY as its
         // last error.
         platform::test::faults().arm("WTSQuerySessionInformationW", platform::test::FaultRule::nth(1),
                                      ERROR_NOT_ENOUGH_MEMORY);
       },
       ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::consoleSession().reset();
    c.set();
    // The outputs start as a non-null pointer and a non-zero count, so the checks below prove that
    // a failed query sets them to null and 0.
    LPWSTR buffer = reinterpret_cast<LPWSTR>(this);
    DWORD bytes = 5;
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(),
                                             WTSSessionInfoEx, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(bytes, 0u);
  }
  platform::test::consoleSession().reset();
  // After a reset the console session id is 1; once the console is detached, the id is 0xFFFFFFFF.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  platform::test::consoleSession().detachConsole();
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
  platform::test::consoleSession().attachConsole();
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  // The console is attached again, so this failure comes only from session 2 not being the
  // console's.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSSessionInfoEx, &buffer, &bytes))
      << "an unknown session";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Freeing null is exercised here; the test requires only that the call returns.
  WTSFreeMemory(nullptr);
}

}  // namespace
