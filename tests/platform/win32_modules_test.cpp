// The module registry: finding modules by load name, "BINARY" resources and the version resource.
#include <gtest/gtest.h>

#include <vector>

#include "platform/test.h"
#include "platform/win32_test.h"
#include "windows.h"

using platform::test::FileVersion;
using platform::test::modules;

namespace {

constexpr WCHAR kBinary[] = u"BINARY";

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override { modules().reset(); }
  void TearDown() override {
    modules().reset();
    platform::test::faults().clear();
  }

  // The bytes of a resource through Find/Load/Lock/Sizeof, as product code reads them.
  static std::vector<BYTE> read(HMODULE m, WORD id, LPCWSTR type = kBinary) {
    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(m, r);
    if (g == nullptr) return {};
    auto* p = static_cast<const BYTE*>(LockResource(g));
    return std::vector<BYTE>(p, p + SizeofResource(m, r));
  }

  static VS_FIXEDFILEINFO fixedInfo(HMODULE m) {
    std::vector<BYTE> block = read(m, 1, RT_VERSION);
    VS_FIXEDFILEINFO out{};
    LPVOID p = nullptr;
    UINT len = 0;
    EXPECT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    if (p != nullptr) std::memcpy(&out, p, sizeof out);
    return out;
  }
};

TEST_F(ModulesTest, GetModuleHandleMatchesTheWholeLoadName) {
  HMODULE drv = modules().registerModule("CorvantaMocWbdi.dll");
  HMODULE sys = modules().registerModule("Helper.sys");
  ASSERT_NE(drv, nullptr);
  EXPECT_NE(drv, sys);
  EXPECT_EQ(modules().registerModule("corvantamocwbdi.DLL"), drv) << "registering again finds the entry";
  struct Case {
    LPCWSTR name;
    HMODULE want;
  };
  const Case cases[] = {
      {u"CorvantaMocWbdi.dll", drv},
      {u"CORVANTAMOCWBDI.DLL", drv},
      {u"CorvantaMocWbdi", drv},  // no extension: ".dll" is added
      {u"Helper.sys", sys},
      {u"Helper", nullptr},  // becomes Helper.dll
      {u"Corvanta", nullptr},
      {u"CorvantaMocWbdi.dll.bak", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(c.name), c.want);
    EXPECT_EQ(GetLastError(), c.want != nullptr ? 0u : static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  EXPECT_EQ(GetModuleHandleW(nullptr), modules().host());
  EXPECT_TRUE(modules().unregisterModule("CorvantaMocWbdi.dll"));
  EXPECT_EQ(GetModuleHandleW(u"CorvantaMocWbdi.dll"), nullptr);
  EXPECT_FALSE(modules().unregisterModule(modules().hostName())) << "the host stays";
}

TEST_F(ModulesTest, BinaryResourcesAreFoundByIdAndType) {
  HMODULE m = modules().registerModule("KvaMocWbdi.dll");
  modules().setResource("KvaMocWbdi.dll", 101, {1, 2, 3, 4});
  modules().setResource("KvaMocWbdi.dll", 102, {});
  EXPECT_EQ(read(m, 101), (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(read(m, 101, u"binary"), (std::vector<BYTE>{1, 2, 3, 4})) << "type names ignore case";

  // An empty resource is found, loads to a usable pointer and has size 0.
  HRSRC empty = FindResourceW(m, MAKEINTRESOURCEW(102), kBinary);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(LockResource(LoadResource(m, empty)), nullptr);
  EXPECT_EQ(SizeofResource(m, empty), 0u);

  struct Case {
    const char* what;
    HMODULE module;
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  };
  const Case cases[] = {
      {"unknown id", m, MAKEINTRESOURCEW(103), kBinary, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"named resource", m, u"LOGO", kBinary, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"other type", m, MAKEINTRESOURCEW(101), u"PNG", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"numeric type", m, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(10), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"version id other than 1", m, MAKEINTRESOURCEW(2), RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"host has no BINARY", nullptr, MAKEINTRESOURCEW(101), kBinary, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"unknown module", reinterpret_cast<HMODULE>(0x1234), MAKEINTRESOURCEW(101), kBinary, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Handles that are not resources are refused, not followed.
  HRSRC bogus = reinterpret_cast<HRSRC>(&m);
  EXPECT_EQ(LoadResource(m, bogus), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SizeofResource(m, bogus), 0u);
}

TEST_F(ModulesTest, ReplacedResourcesStayReadableWhileTheModuleIsLoaded) {
  HMODULE m = modules().registerModule("KvaMocAdapter.dll");
  modules().setResource("KvaMocAdapter.dll", 7, {0xAA, 0xBB});
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(7), kBinary);
  auto* old = static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
  modules().setResource("KvaMocAdapter.dll", 7, {0xCC});
  EXPECT_EQ(old[1], 0xBB);
  EXPECT_EQ(read(m, 7), (std::vector<BYTE>{0xCC}));
  EXPECT_TRUE(modules().removeResource("KvaMocAdapter.dll", 7));
  EXPECT_EQ(old[0], 0xAA);
  EXPECT_EQ(FindResourceW(m, MAKEINTRESOURCEW(7), kBinary), nullptr);
  // Once the module is gone, its resource handles are refused.
  modules().unregisterModule("KvaMocAdapter.dll");
  EXPECT_EQ(LoadResource(m, r), nullptr);
}

TEST_F(ModulesTest, VersionResourceFollowsTheFileVersion) {
  VS_FIXEDFILEINFO host = fixedInfo(nullptr);
  EXPECT_EQ(host.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(host.dwFileVersionMS, (10u << 16) | 0u);
  EXPECT_EQ(host.dwFileVersionLS, (26100u << 16) | 1u);
  EXPECT_EQ(host.dwProductVersionMS, host.dwFileVersionMS);
  EXPECT_EQ(host.dwProductVersionLS, host.dwFileVersionLS);
  EXPECT_EQ(host.dwFileFlags, 0u);

  // A name not registered yet is registered by setting its version.
  modules().setVersion("TarnwickMocWbdi.dll", FileVersion{2, 5, 301, 65535});
  HMODULE m = GetModuleHandleW(u"TarnwickMocWbdi");
  ASSERT_NE(m, nullptr);
  VS_FIXEDFILEINFO drv = fixedInfo(m);
  EXPECT_EQ(drv.dwFileVersionMS, (2u << 16) | 5u);
  EXPECT_EQ(drv.dwFileVersionLS, (301u << 16) | 65535u);
  modules().setVersion("TarnwickMocWbdi.dll", FileVersion{3, 0, 0, 0});
  EXPECT_EQ(fixedInfo(m).dwFileVersionMS, 3u << 16);
}

TEST_F(ModulesTest, VerQueryValueAnswersOnlyTheRootOfAVersionBlock) {
  std::vector<BYTE> block = read(nullptr, 1, RT_VERSION);
  ASSERT_FALSE(block.empty());
  LPVOID p = nullptr;
  UINT len = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &p, &len));
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len));
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &p, &len));
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\", nullptr, &len));
  // Data that are not a version block.
  std::vector<BYTE> zeros(block.size(), 0);
  EXPECT_FALSE(VerQueryValueW(zeros.data(), u"\\", &p, &len));
  std::vector<BYTE> badSignature = block;
  badSignature[40] ^= 0xFF;
  EXPECT_FALSE(VerQueryValueW(badSignature.data(), u"\\", &p, &len));
}

TEST_F(ModulesTest, FaultPointsCanBeScopedToOneModule) {
  HMODULE a = modules().registerModule("A.dll");
  HMODULE b = modules().registerModule("B.dll");
  modules().setResource("A.dll", 1, {1});
  modules().setResource("B.dll", 1, {2});
  platform::test::faults().arm("FindResourceW", platform::test::FaultRule::always(), ERROR_NOT_ENOUGH_MEMORY, "B.dll");
  EXPECT_EQ(read(a, 1), (std::vector<BYTE>{1}));
  SetLastError(0);
  EXPECT_EQ(FindResourceW(b, MAKEINTRESOURCEW(1), kBinary), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(platform::test::faults().log(), (std::vector<std::string>{"FindResourceW"}));
  platform::test::faults().clear();

  platform::test::faults().arm("LoadResource", platform::test::FaultRule::nth(1), ERROR_GEN_FAILURE);
  HRSRC r = FindResourceW(a, MAKEINTRESOURCEW(1), kBinary);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(LoadResource(a, r), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_NE(LoadResource(a, r), nullptr);
  EXPECT_EQ(platform::test::faults().log(), (std::vector<std::string>{"LoadResource"}));
}

}  // namespace
