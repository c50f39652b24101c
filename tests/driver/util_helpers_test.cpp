// The shared file, resource, version and string-split helpers, over the stand-in's files below a
// fresh state root and its module registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "util/BinaryResource.h"
#include "util/FileUtil.h"
#include "util/ModuleVersion.h"
#include "util/SplitByPattern.h"

namespace fs = std::filesystem;
using platform::test::files;

namespace {

// SetUp creates a fresh host directory, makes it the state root under which the "C:\" paths are
// kept, and creates C:\Work in it; TearDown drops armed failures and deletes the whole tree,
// taking errors into ec instead of throwing.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/kva-util-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(files().setStateRoot(root_));
    ASSERT_TRUE(MakeDirectory("C:\\Work"));
  }
  void TearDown() override {
    platform::test::faults().clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Returns the bytes of the host file that the Windows path maps to; a path with no mapping opens
  // "" and so yields an empty string.
  std::string hostFile(const std::string& windowsPath) {
    std::ifstream in(files().hostPath(windowsPath).value_or(""), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Sends the string's bytes through WriteFileBytes, with the length narrowed to DWORD.
  static bool write(const char* path, const std::string& bytes) {
    return WriteFileBytes(path, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  }

  std::string root_;
};

TEST_F(FileHelpersTest, DirectoriesAreMadeAndRemovedOnlyAsAsked) {
  EXPECT_TRUE(PathExists("C:\\Work"));
  // MakeDirectory fails on an existing directory and never creates missing parents; the next call
  // shows that forward slashes are accepted as separators.
  EXPECT_FALSE(MakeDirectory("C:\\Work")) << "it exists";
  EXPECT_FALSE(MakeDirectory("C:\\No\\Such")) << "missing parent";
  EXPECT_TRUE(MakeDirectory("C:/Work/Sub"));
  ASSERT_TRUE(write("C:\\Work\\Sub\\f.bin", "x"));
  // A directory that still holds a file is not removed.
  EXPECT_FALSE(RemoveDirectoryIfExists("C:\\Work\\Sub")) << "not empty";
  EXPECT_TRUE(DeleteFileIfExists("C:\\Work\\Sub\\f.bin"));
  EXPECT_TRUE(RemoveDirectoryIfExists("C:\\Work\\Sub"));
  EXPECT_FALSE(RemoveDirectoryIfExists("C:\\Work\\Sub")) << "gone";
  EXPECT_FALSE(PathExists("C:\\Work\\Sub"));
  EXPECT_FALSE(PathExists(nullptr));
  EXPECT_FALSE(MakeDirectory(nullptr));
}

TEST_F(FileHelpersTest, DeleteFileIfExistsClearsAReadOnlyAttributeFirst) {
  ASSERT_TRUE(write("C:\\Work\\ro.bin", "data"));
  ASSERT_TRUE(SetFileAttributesA("C:\\Work\\ro.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFileIfExists("C:\\Work\\ro.bin"));
  EXPECT_FALSE(PathExists("C:\\Work\\ro.bin"));
  EXPECT_FALSE(DeleteFileIfExists("C:\\Work\\ro.bin")) << "no file, nothing deleted";
  // DeleteFileIfExists works on files only: it refuses a directory and leaves it in place.
  EXPECT_FALSE(DeleteFileIfExists("C:\\Work")) << "a directory is no file";
  EXPECT_TRUE(PathExists("C:\\Work"));
}

TEST_F(FileHelpersTest, LengthsReadsAndWritesOfFiles) {
  ASSERT_TRUE(write("C:\\Work\\five.bin", "12345"));
  ASSERT_TRUE(write("C:\\Work\\empty.bin", ""));
  struct Case {
    const char* path;
    DWORD length;
  } lengths[] = {
      {"C:\\Work\\five.bin", 5}, {"C:\\Work\\empty.bin", 0}, {"C:\\Work\\missing.bin", 0xFFFFFFFF},
      {"C:\\Work", 0xFFFFFFFF},  // a directory opens as no file
      {nullptr, 0xFFFFFFFF},
  };
  for (const Case& c : lengths) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    EXPECT_EQ(QueryFileLength(c.path), c.length);
  }

  BYTE buffer[8];
  // The 0xEE fill shows which bytes the read left untouched.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_TRUE(ReadFileBytes("C:\\Work\\five.bin", buffer, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "123\xEE") << "only n bytes";
  std::memset(buffer, 0xEE, sizeof buffer);
  // Asking for 8 bytes of a 5-byte file still succeeds: bytes 0 to 4 are copied and byte 5 keeps
  // 0xEE.
  EXPECT_TRUE(ReadFileBytes("C:\\Work\\five.bin", buffer, sizeof buffer)) << "a shorter file reads as far as it goes";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "12345\xEE");
  EXPECT_FALSE(ReadFileBytes("C:\\Work\\missing.bin", buffer, 3));
  EXPECT_FALSE(ReadFileBytes("C:\\Work", buffer, 3)) << "a directory exists but reads as no file";
  EXPECT_FALSE(ReadFileBytes("C:\\Work\\five.bin", nullptr, 3));

  // Writing "ab" over the 5-byte file replaces it fully rather than overwriting the first two
  // bytes.
  EXPECT_TRUE(write("C:\\Work\\five.bin", "ab")) << "truncates";
  EXPECT_EQ(hostFile("C:\\Work\\five.bin"), "ab");
  EXPECT_FALSE(write("C:\\Missing\\x.bin", "ab")) << "no folder";
  EXPECT_FALSE(WriteFileBytes("C:\\Work\\x.bin", nullptr, 2));
  ASSERT_TRUE(SetFileAttributesA("C:\\Work\\five.bin", FILE_ATTRIBUTE_READONLY));
  // The read-only attribute makes the write fail, and the file keeps its earlier "ab".
  EXPECT_FALSE(write("C:\\Work\\five.bin", "new")) << "a read-only file refuses the write";
  EXPECT_EQ(hostFile("C:\\Work\\five.bin"), "ab");
  // fopen_s failing with ENOSPC makes even a write to a new file return false.
  platform::test::faults().arm("fopen_s", platform::test::FaultRule::always(), ENOSPC);
  EXPECT_FALSE(write("C:\\Work\\other.bin", "x")) << "a failed open is reported";
}

// Narrow paths are UTF-8 (the ANSI code page): the wide attribute query finds what the narrow
// calls made, and a malformed sequence names no file.
TEST_F(FileHelpersTest, NarrowPathsAreWidenedAsUtf8) {
  // The literal is split in two because 'e' is a hex digit and would otherwise be taken into the
  // \xA9 escape.
  const char* accented = "C:\\Work\\Donn\xC3\xA9" "es";
  const char* astral = "C:\\Work\\\xF0\x9F\x94\x91";
  for (const char* path : {accented, astral}) {
    EXPECT_TRUE(MakeDirectory(path));
    EXPECT_TRUE(PathExists(path));
    EXPECT_TRUE(RemoveDirectoryIfExists(path));
  }
  // No directory was made under these names, and each one is expected to name no file at all.
  for (const char* path : {"C:\\Work\\\xC3", "C:\\Work\\\xC3(", "C:\\Work\\\xFF\xFE", "C:\\Work\\\xE0\x80\x80",
                           "C:\\Work\\\xED\xA0\x80"}) {
    EXPECT_FALSE(PathExists(path));
  }
}

// The module registry is reset both before and after each test, so resources and versions set in
// one test are gone in the next.
class ResourceHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::test::modules().reset(); }
  void TearDown() override {
    platform::test::modules().reset();
    platform::test::faults().clear();
  }
};

TEST_F(ResourceHelpersTest, SizesAndCopiesOfBinaryResources) {
  platform::test::modules().setResource("KvaUtilTest.dll", 7, {1, 2, 3, 4, 5});
  EXPECT_EQ(GetBinaryResourceSize(7, u"KvaUtilTest.dll"), 5u);
  EXPECT_EQ(GetBinaryResourceSize(8, u"KvaUtilTest.dll"), 0u);
  // No module is registered under this name, so the lookup falls back to the executable, which at
  // this point has no resource 7.
  EXPECT_EQ(GetBinaryResourceSize(7, u"Unloaded.dll"), 0u) << "the executable has no such resource";

  BYTE big[8];
  std::memset(big, 0xEE, sizeof big);
  EXPECT_TRUE(CopyBinaryResource(7, big, sizeof big, u"KvaUtilTest.dll"));
  // The 5 resource bytes fill the start of the 8-byte buffer and the other 3 bytes become 0,
  // replacing the 0xEE fill.
  EXPECT_EQ(std::vector<BYTE>(big, big + 8), (std::vector<BYTE>{1, 2, 3, 4, 5, 0, 0, 0})) << "the rest zeroed";
  BYTE exact[5] = {};
  EXPECT_TRUE(CopyBinaryResource(7, exact, sizeof exact, u"KvaUtilTest.dll"));
  EXPECT_EQ(exact[4], 5);

  BYTE small[4];
  std::memset(small, 0xEE, sizeof small);
  // A buffer one byte short of the 5-byte resource is refused as a whole, and none of its bytes
  // change.
  EXPECT_FALSE(CopyBinaryResource(7, small, sizeof small, u"KvaUtilTest.dll"));
  EXPECT_EQ(std::vector<BYTE>(small, small + 4), std::vector<BYTE>(4, 0xEE)) << "one byte short: untouched";
  EXPECT_FALSE(CopyBinaryResource(8, big, sizeof big, u"KvaUtilTest.dll"));
  EXPECT_FALSE(CopyBinaryResource(7, nullptr, 100, u"KvaUtilTest.dll"));

  // No module under the name: the executable's resources are searched.
  platform::test::modules().setResource(platform::test::modules().hostName(), 9, {0xAA});
  // Once resource 9 is set under the host's name, the fallback for an unknown module finds it.
  EXPECT_EQ(GetBinaryResourceSize(9, u"Unloaded.dll"), 1u);

  // A failure at either lookup step makes the size 0 and the copy fail.
  for (const char* point : {"FindResourceW", "LoadResource"}) {
    SCOPED_TRACE(point);
    platform::test::faults().arm(point, platform::test::FaultRule::always(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(GetBinaryResourceSize(7, u"KvaUtilTest.dll"), 0u);
    EXPECT_FALSE(CopyBinaryResource(7, big, sizeof big, u"KvaUtilTest.dll"));
    platform::test::faults().clear();
  }
}

TEST_F(ResourceHelpersTest, FileVersionIsFormattedOrLeftAlone) {
  platform::test::modules().setVersion("KvaUtilTest.dll", {10, 0, 22621, 160});
  char text[32];
  std::memset(text, 'x', sizeof text);
  FormatModuleFileVersion(text, sizeof text, u"KvaUtilTest.dll");
  EXPECT_STREQ(text, "10.0.22621.160");
  DWORD ms = 0, ls = 0;
  GetModuleFileVersion(&ms, &ls, u"KvaUtilTest.dll");
  // The high DWORD packs major << 16 | minor: 10 << 16 | 0 = 0x000A0000.
  EXPECT_EQ(ms, 0x000A0000u);
  EXPECT_EQ(ls, (22621u << 16) | 160u);

  // When the version resource cannot be found, both calls leave their outputs as they were.
  platform::test::faults().arm("FindResourceW", platform::test::FaultRule::always(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  char unchanged[8] = "keep";
  FormatModuleFileVersion(unchanged, sizeof unchanged, u"KvaUtilTest.dll");
  EXPECT_STREQ(unchanged, "keep");
  DWORD keepMs = 7, keepLs = 9;
  GetModuleFileVersion(&keepMs, &keepLs, u"KvaUtilTest.dll");
  EXPECT_EQ(keepMs, 7u);
  EXPECT_EQ(keepLs, 9u);
}

TEST(SplitByPatternTest, PiecesBetweenSeparators) {
  // A leading or doubled separator yields an empty piece, but a trailing one adds none; empty text
  // yields no pieces, an empty pattern leaves the text whole, and in "a:::b" the first "::" is
  // matched, leaving ":b".
  struct Case {
    std::u16string text;
    std::u16string pattern;
    std::vector<std::u16string> want;
  } cases[] = {
      {u"VID_1234", u"_", {u"VID", u"1234"}},
      {u"&PID_1", u"&", {u"", u"PID_1"}},
      {u"a&&b", u"&", {u"a", u"", u"b"}},
      {u"a&", u"&", {u"a"}},
      {u"&", u"&", {u""}},
      {u"", u"&", {}},
      {u"abc", u"&", {u"abc"}},
      {u"abc", u"", {u"abc"}},
      {u"a::b::", u"::", {u"a", u"b"}},
      {u"a:::b", u"::", {u"a", u":b"}},
  };
  for (const Case& c : cases) {
    // Each char16_t is narrowed to char to build the label, which reads correctly only for the
    // ASCII cases used here.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()) + " at " + std::string(c.pattern.begin(), c.pattern.end()));
    EXPECT_EQ(SplitByPattern(c.text, c.pattern), c.want);
  }
}

}  // namespace
