// The registry through the Win32 calls and the harness: typed values, buffer sizes, access, the
// values that follow the OS profile, and saving and loading the store.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "platform/test.h"
#include "platform/win32_test.h"
#include "windows.h"

using platform::test::RegistryValue;

namespace {

constexpr char kCurrentVersion[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr WCHAR kCurrentVersionW[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { resetAll(); }
  void TearDown() override {
    for (HKEY k : open_) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    resetAll();
  }
  static void resetAll() {
    platform::test::setOsProfile({});
    platform::test::registry().reset();
    platform::test::faults().clear();
  }
  HKEY open(LPCWSTR subKey, REGSAM access = KEY_READ) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, &k), ERROR_SUCCESS);
    if (k != nullptr) open_.push_back(k);
    return k;
  }
  // The value as RegQueryValueExW returns it, or the error.
  static std::pair<LSTATUS, RegistryValue> query(HKEY k, LPCWSTR name) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS s = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    if (s != ERROR_SUCCESS) return {s, {}};
    RegistryValue v;
    v.type = type;
    v.data.resize(size);
    s = RegQueryValueExW(k, name, nullptr, &type, v.data.data(), &size);
    return {s, v};
  }
  std::vector<HKEY> open_;
};

TEST_F(RegistryTest, CurrentVersionFollowsTheOsProfile) {
  HKEY k = open(kCurrentVersionW);
  struct Case {
    LPCWSTR name;
    RegistryValue want;
  };
  const Case defaults[] = {
      {u"CurrentBuild", RegistryValue::string(u"26100")},
      {u"CurrentMajorVersionNumber", RegistryValue::dword(10)},
      {u"CurrentMinorVersionNumber", RegistryValue::dword(0)},
      {u"UBR", RegistryValue::dword(1)},
  };
  for (const Case& c : defaults) {
    auto [status, value] = query(k, c.name);
    EXPECT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(value, c.want);
  }
  // REG_SZ data carry the terminating NUL: "26100" is 12 bytes.
  EXPECT_EQ(query(k, u"CurrentBuild").second.data.size(), 12u);

  platform::test::setOsProfile({.major = 11, .minor = 2, .build = 22631, .ubr = 4000, .architecture = 9});
  EXPECT_EQ(query(k, u"CurrentBuild").second, RegistryValue::string(u"22631"));
  EXPECT_EQ(query(k, u"CurrentMajorVersionNumber").second, RegistryValue::dword(11));
  EXPECT_EQ(query(k, u"UBR").second, RegistryValue::dword(4000));
}

TEST_F(RegistryTest, ASingleValueCanBeOverriddenOrDeleted) {
  auto& reg = platform::test::registry();
  reg.set(kCurrentVersion, "UBR", RegistryValue::dword(7));
  ASSERT_TRUE(reg.remove(kCurrentVersion, "CurrentBuild"));
  platform::test::setOsProfile({.major = 10, .minor = 0, .build = 22000, .ubr = 300, .architecture = 9});

  HKEY k = open(kCurrentVersionW);
  EXPECT_EQ(query(k, u"UBR").second, RegistryValue::dword(7)) << "an override stays";
  EXPECT_EQ(query(k, u"CurrentBuild").first, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query(k, u"CurrentMajorVersionNumber").second, RegistryValue::dword(10));

  reg.reset();
  EXPECT_EQ(query(k, u"UBR").second, RegistryValue::dword(300));
  EXPECT_EQ(query(k, u"CurrentBuild").second, RegistryValue::string(u"22000"));
}

TEST_F(RegistryTest, ShortBufferGetsMoreDataAndTheSizeNeeded) {
  HKEY k = open(kCurrentVersionW);
  BYTE buf[12];
  std::memset(buf, 0xAB, sizeof buf);
  DWORD type = 0;
  DWORD size = 11;
  EXPECT_EQ(RegQueryValueExW(k, u"CurrentBuild", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, REG_SZ);
  for (BYTE b : buf) EXPECT_EQ(b, 0xAB) << "nothing is written";

  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(k, u"CurrentBuild", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(buf, u"26100", 12), 0);

  // A larger buffer gets the bytes written back in the size.
  BYTE big[16] = {};
  size = sizeof big;
  EXPECT_EQ(RegQueryValueExW(k, u"UBR", nullptr, &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(big[0], 1);
}

TEST_F(RegistryTest, ErrorsOfTheCalls) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

  HKEY cv = open(kCurrentVersionW);
  DWORD size = 4;
  DWORD reserved = 0;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExW(cv, u"NoSuchValue", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(cv, u"UBR", &reserved, nullptr, data, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(cv, u"UBR", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);

  // Without KEY_QUERY_VALUE the key cannot be read.
  HKEY writeOnly = open(kCurrentVersionW, KEY_SET_VALUE);
  EXPECT_EQ(RegQueryValueExW(writeOnly, u"UBR", nullptr, nullptr, data, &size), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ClosedOrUnknownKeysAreRefused) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionW, 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"UBR", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  HKEY sub = nullptr;
  EXPECT_EQ(RegOpenKeyExW(k, u"x", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);

  platform::test::clearViolations();
  platform::test::setFailureHandler([](const std::string&) {});
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  ASSERT_EQ(platform::test::violations().size(), 1u);
  EXPECT_NE(platform::test::violations()[0].find("RegCloseKey"), std::string::npos);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeysOpenRelativeToKeys) {
  platform::test::registry().set("HKLM\\SYSTEM\\Kva\\Parameters", "Mode", RegistryValue::dword(3));
  HKEY kva = open(u"system\\KVA");
  HKEY params = nullptr;
  ASSERT_EQ(RegOpenKeyExW(kva, u"PARAMETERS", 0, KEY_READ, &params), ERROR_SUCCESS);
  open_.push_back(params);
  EXPECT_EQ(query(params, u"mode").second, RegistryValue::dword(3));
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyExW(params, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  open_.push_back(same);
  EXPECT_EQ(query(same, u"MODE").second, RegistryValue::dword(3));
}

TEST_F(RegistryTest, TypedValuesRoundTrip) {
  auto& reg = platform::test::registry();
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kva";
  reg.preset({
      {key, "Text", RegistryValue::string("gr\xC3\xBC\xC3\x9F" "e")},
      {key, "Blob", RegistryValue::binary({1, 2, 3})},
      {key, "Count", RegistryValue::dword(0xDEADBEEF)},
      {key, "List", RegistryValue::multiString({"a", "bc"})},
      {key, "Empty", RegistryValue::multiString({})},
  });
  HKEY k = open(u"SOFTWARE\\Kva");
  auto text = query(k, u"Text").second;
  EXPECT_EQ(text.type, REG_SZ);
  EXPECT_EQ(text.asString(), "gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(query(k, u"Blob").second, RegistryValue::binary({1, 2, 3}));
  EXPECT_EQ(query(k, u"Count").second.asDword(), 0xDEADBEEFu);
  auto list = query(k, u"List").second;
  EXPECT_EQ(list.type, REG_MULTI_SZ);
  // a NUL b c NUL NUL, in UTF-16.
  EXPECT_EQ(list.data, (std::vector<BYTE>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(list.asMultiString(), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(query(k, u"Empty").second.asMultiString(), std::vector<std::string>{});
  // Typed reads refuse another type.
  EXPECT_EQ(query(k, u"Blob").second.asDword(), std::nullopt);

  auto values = reg.values(key);
  EXPECT_EQ(values.size(), 5u);
  EXPECT_EQ(values.at("Count"), RegistryValue::dword(0xDEADBEEF));
}

TEST_F(RegistryTest, InternalCallsShareTheStore) {
  namespace reg = platform::win32::registry;
  const std::u16string device = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1\\1";
  const std::u16string params = reg::joinPath(device, u"Device Parameters");
  EXPECT_FALSE(reg::keyExists(params));
  reg::createKey(params);
  EXPECT_TRUE(reg::keyExists(params));
  EXPECT_TRUE(reg::keyExists(u"HKLM\\System\\CurrentControlSet\\Enum")) << "parents are created";
  reg::assignValue(params, u"IdleTime", RegistryValue::dword(5));
  EXPECT_EQ(reg::queryValue(params, u"idletime"), RegistryValue::dword(5));
  EXPECT_TRUE(reg::deleteValue(params, u"IdleTime"));
  EXPECT_FALSE(reg::deleteValue(params, u"IdleTime"));
  EXPECT_EQ(reg::queryValue(params, u"IdleTime"), std::nullopt);
}

TEST_F(RegistryTest, FaultPoints) {
  platform::test::faults().arm("RegOpenKeyExW", platform::test::FaultRule::nth(1), ERROR_ACCESS_DENIED);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionW, 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  HKEY cv = open(kCurrentVersionW);
  platform::test::faults().arm("RegQueryValueExW", platform::test::FaultRule::always(), ERROR_GEN_FAILURE);
  EXPECT_EQ(query(cv, u"UBR").first, ERROR_GEN_FAILURE);
  EXPECT_EQ(platform::test::faults().log(), (std::vector<std::string>{"RegOpenKeyExW", "RegQueryValueExW"}));
}

class RegistryFile : public RegistryTest {
 protected:
  void TearDown() override {
    std::remove(path_.c_str());
    RegistryTest::TearDown();
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_ = ::testing::TempDir() + "registry_" + std::to_string(getpid()) + ".txt";
};

TEST_F(RegistryFile, SaveAndLoadRestoreTheStore) {
  auto& reg = platform::test::registry();
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kva\\Odd\tName %41";
  reg.set(key, "Line\nBreak", RegistryValue::multiString({"x", "y"}));
  reg.set(key, "", RegistryValue::binary({}));
  reg.createKey("HKLM\\SOFTWARE\\EmptyKey");
  reg.set(kCurrentVersion, "UBR", RegistryValue::dword(99));
  reg.remove(kCurrentVersion, "CurrentBuild");
  std::string error;
  ASSERT_TRUE(reg.save(path_, &error)) << error;

  reg.reset();
  platform::test::setOsProfile({.major = 10, .minor = 0, .build = 30000, .ubr = 5, .architecture = 9});
  ASSERT_TRUE(reg.load(path_, &error)) << error;
  EXPECT_EQ(reg.get(key, "line\nbreak"), RegistryValue::multiString({"x", "y"}));
  EXPECT_EQ(reg.get(key, ""), RegistryValue::binary({}));
  EXPECT_TRUE(reg.keyExists("HKLM\\SOFTWARE\\EmptyKey"));
  EXPECT_EQ(reg.get(kCurrentVersion, "UBR"), RegistryValue::dword(99));
  EXPECT_EQ(reg.get(kCurrentVersion, "CurrentBuild"), std::nullopt) << "the deletion is kept";
  EXPECT_EQ(reg.get(kCurrentVersion, "CurrentMajorVersionNumber"), RegistryValue::dword(10));
  platform::test::setOsProfile({.major = 12, .minor = 0, .build = 30000, .ubr = 5, .architecture = 9});
  EXPECT_EQ(reg.get(kCurrentVersion, "CurrentMajorVersionNumber"), RegistryValue::dword(12))
      << "values not overridden still follow the profile";
}

TEST_F(RegistryFile, MalformedFilesAreRefusedAndChangeNothing) {
  auto& reg = platform::test::registry();
  reg.set("HKLM\\SOFTWARE\\Kva", "Keep", RegistryValue::dword(1));
  const std::string header = "KVA-REGISTRY 1\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"no header", "K\tHKLM\\X\n", "missing"},
      {"unknown record", header + "Q\tHKLM\\X\n", "line 2: unknown record"},
      {"odd hex", header + "V\tHKLM\\X\tv\t4\t0a0\n", "line 2: bad value data"},
      {"bad hex digit", header + "V\tHKLM\\X\tv\t4\tzz\n", "bad value data"},
      {"bad type", header + "V\tHKLM\\X\tv\tfour\t00\n", "bad value type"},
      {"missing field", header + "V\tHKLM\\X\tv\t4\n", "unknown record"},
      {"bad escape", header + "K\tHKLM\\%G1\n", "bad key path"},
      {"truncated escape", header + "K\tHKLM\\%4\n", "bad key path"},
      {"last line cut", header + "K\tHKLM\\SOFT", "line 2: cut short"},
      {"no end record", "KVA-REGISTRY 2\nK\tHKLM\\X\n", "cut short (no end record"},
      {"end record cut", "KVA-REGISTRY 2\nK\tHKLM\\X\nE", "line 3: cut short"},
      {"record after the end", "KVA-REGISTRY 2\nE\nK\tHKLM\\X\n", "line 3: a record after the end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    std::string error;
    EXPECT_FALSE(reg.load(path_, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(reg.get("HKLM\\SOFTWARE\\Kva", "Keep"), RegistryValue::dword(1));
  }
  std::string error;
  EXPECT_FALSE(reg.load(path_ + ".missing", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
