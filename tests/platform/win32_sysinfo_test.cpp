// System information and the version check, answered from the OS profile.
#include <gtest/gtest.h>

#include "platform/test.h"
#include "platform/win32_test.h"
#include "windows.h"

namespace {

class OsProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::test::setOsProfile({}); }
  void TearDown() override { platform::test::setOsProfile({}); }
};

TEST_F(OsProfileTest, NativeSystemInfoReportsTheProfileArchitecture) {
  for (WORD arch : {WORD{PROCESSOR_ARCHITECTURE_AMD64}, WORD{PROCESSOR_ARCHITECTURE_ARM64},
                    WORD{PROCESSOR_ARCHITECTURE_INTEL}, WORD{0x1234}}) {
    platform::test::OsProfile p;
    p.architecture = arch;
    platform::test::setOsProfile(p);
    SYSTEM_INFO si;
    std::memset(&si, 0xCC, sizeof si);
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, arch);
    EXPECT_EQ(si.wReserved, 0);
    EXPECT_EQ(si.dwPageSize, 4096u);
    EXPECT_EQ(si.dwNumberOfProcessors, 4u);
    EXPECT_EQ(si.dwActiveProcessorMask, 0xFu);
  }
}

TEST(VersionCheck, ConditionMaskHoldsThreeBitsPerType) {
  ULONGLONG m = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  EXPECT_EQ(m, 3ull << 3);
  m = VerSetConditionMask(m, VER_MINORVERSION, VER_EQUAL);
  m = VerSetConditionMask(m, VER_BUILDNUMBER, VER_LESS);
  EXPECT_EQ(m, (3ull << 3) | 1ull | (4ull << 6));
}

struct VersionCase {
  const char* what;
  DWORD typeMask;
  BYTE majorCond, minorCond, buildCond;
  DWORD major, minor, build;
  BOOL want;
};

TEST_F(OsProfileTest, VerifyVersionInfoComparesTheNamedFields) {
  constexpr DWORD MJ = VER_MAJORVERSION;
  constexpr DWORD MN = VER_MINORVERSION;
  constexpr DWORD BN = VER_BUILDNUMBER;
  constexpr BYTE GE = VER_GREATER_EQUAL;
  // The profile is 10.0.26100.
  const VersionCase cases[] = {
      {"major >= 10", MJ, GE, 0, 0, 10, 0, 0, TRUE},
      {"major >= 11", MJ, GE, 0, 0, 11, 0, 0, FALSE},
      {"major == 10", MJ, VER_EQUAL, 0, 0, 10, 0, 0, TRUE},
      {"major < 10", MJ, VER_LESS, 0, 0, 10, 0, 0, FALSE},
      {"10.0 >= 6.3: minor below but major decides", MJ | MN, GE, GE, 0, 6, 3, 0, TRUE},
      {"10.0 >= 10.1", MJ | MN, GE, GE, 0, 10, 1, 0, FALSE},
      {"10.0 > 10.0", MJ | MN, VER_GREATER, VER_GREATER, 0, 10, 0, 0, FALSE},
      {"10.0 <= 10.0", MJ | MN, VER_LESS_EQUAL, VER_LESS_EQUAL, 0, 10, 0, 0, TRUE},
      {"build >= 22000", BN, 0, 0, GE, 0, 0, 22000, TRUE},
      {"build >= 26200", BN, 0, 0, GE, 0, 0, 26200, FALSE},
      {"10.0 and build >= 26100", MJ | MN | BN, GE, GE, GE, 10, 0, 26100, TRUE},
      {"11.0 passes major, build does not", MJ | BN, VER_LESS, 0, GE, 11, 0, 26101, FALSE},
      {"fields not named are not compared", MJ, GE, 0, 0, 10, 99, 99999, TRUE},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.dwBuildNumber = c.build;
    ULONGLONG mask = 0;
    if ((c.typeMask & MJ) != 0) mask = VerSetConditionMask(mask, MJ, c.majorCond);
    if ((c.typeMask & MN) != 0) mask = VerSetConditionMask(mask, MN, c.minorCond);
    if ((c.typeMask & BN) != 0) mask = VerSetConditionMask(mask, BN, c.buildCond);
    SetLastError(0);
    EXPECT_EQ(VerifyVersionInfoW(&info, c.typeMask, mask), c.want);
    EXPECT_EQ(GetLastError(), c.want ? 0u : static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
  }
}

TEST_F(OsProfileTest, VerifyVersionInfoFollowsTheProfile) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwBuildNumber = 22000;
  ULONGLONG mask = VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  platform::test::setOsProfile({.major = 10, .minor = 0, .build = 19045, .ubr = 1, .architecture = 9});
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, mask));
  platform::test::setOsProfile({.major = 10, .minor = 0, .build = 22000, .ubr = 1, .architecture = 9});
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, mask));
}

TEST_F(OsProfileTest, VerifyVersionInfoRefusesIncompleteRequests) {
  OSVERSIONINFOEXW info{};
  info.dwMajorVersion = 10;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  EXPECT_FALSE(VerifyVersionInfoW(nullptr, VER_MAJORVERSION, mask));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(VerifyVersionInfoW(&info, 0, mask));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The minor version is named but has no condition.
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
