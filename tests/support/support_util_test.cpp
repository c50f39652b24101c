// The support utilities beyond the driver's file helpers: the console-session lock state the
// adapter asks, directory paths, whole-file writers, the BMP and grey-map images, the ProgramData
// folder, narrow splitting and code-page conversions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console_session.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "util/BmpImage.h"
#include "util/ConsoleSession.h"
#include "util/FileUtil.h"
#include "util/SplitByPattern.h"
#include "util/TextConversion.h"

namespace fs = std::filesystem;
using platform::test::ConsoleLockState;
using platform::test::consoleSession;
using platform::test::files;

namespace {

class SupportUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's to create a fresh host folder, so runs do not see each other's
    // files.
    char pattern[] = "/tmp/kva-support-util-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Emulated Windows paths resolve under root_ from here on. hostPath below turns them into host
    // paths.
    ASSERT_TRUE(files().setStateRoot(root_));
  }
  void TearDown() override {
    // Armed faults and the console session state are cleared, so no test inherits another's setup.
    // remove_all with an error_code does not throw if cleanup fails.
    platform::test::faults().clear();
    consoleSession().reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string hostFile(const std::string& windowsPath) {
    // An unmapped path becomes "", which fails to open, so the result is an empty string rather
    // than an exception.
    std::ifstream in(files().hostPath(windowsPath).value_or(""), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool hostExists(const std::string& windowsPath) { return fs::exists(files().hostPath(windowsPath).value_or("")); }

  std::string root_;
};

TEST_F(SupportUtilTest, ConsoleSessionLockState) {
  struct {
    const char* name;
    std::function<void()> arrange;
    // The expected value. 0 means locked, 1 means unlocked, and 255 covers every case where no
    // lock state can be read.
    LONG flags;
  } cases[] = {
      {"locked", [] { consoleSession().setLockState(ConsoleLockState::Locked); }, 0},
      {"unlocked", [] { consoleSession().setLockState(ConsoleLockState::Unlocked); }, 1},
      {"no console session", [] { consoleSession().detachConsole(); }, 255},
      {"query fails",
       [] {
         platform::test::faults().arm("WTSQuerySessionInformationW", platform::test::FaultRule::always(),
                                      ERROR_ACCESS_DENIED);
       },
       255},
      {"an answer of another level", [] { consoleSession().setLevel(2); }, 255},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // -7 is a sentinel that every expected value overwrites. A call that writes nothing shows up
    // as -7.
    LONG flags = -7;
    GetConsoleSessionLockState(&flags);
    EXPECT_EQ(flags, c.flags);
    // The fake session counts answers that were handed out but not freed. Each path through the
    // function must bring that count back to 0.
    EXPECT_EQ(consoleSession().outstandingAnswers(), 0u) << "every answer is freed";
    // The cases share one fixture, so faults and session state are cleared before the next case is
    // arranged.
    platform::test::faults().clear();
    consoleSession().reset();
  }
}

TEST_F(SupportUtilTest, DirectoryPathsAreMadeUpToTheLastSeparator) {
  // Both backslash and forward slash count as separators. "file.bin" after the last one is left as
  // it is.
  EXPECT_EQ(MakeDirectoryPath("C:\\One\\Two/Three\\file.bin"), 0);
  EXPECT_TRUE(hostExists("C:\\One\\Two\\Three"));
  EXPECT_FALSE(hostExists("C:\\One\\Two\\Three\\file.bin")) << "the part after the last separator is not made";
  EXPECT_TRUE(FileExists("C:\\One\\Two"));
  EXPECT_EQ(MakeDirectoryPath("C:\\One\\Two\\"), 0) << "existing folders are fine";

  // 8 characters of "C:\Long\" plus 253 x's make 261. The trailing separator added below makes
  // 262.
  std::string tooLong = "C:\\Long\\" + std::string(261 - 8, 'x');
  ASSERT_EQ(tooLong.size(), 261u);
  EXPECT_EQ(MakeDirectoryPath((tooLong + "\\").c_str()), -1);
  EXPECT_FALSE(hostExists("C:\\Long")) << "nothing is made for a path that is too long";

  // A folder that cannot be made (a file stands in its place) fails the whole path.
  ASSERT_TRUE(WriteFileBytes("C:\\One\\blocker", reinterpret_cast<const BYTE*>("x"), 1));
  EXPECT_EQ(MakeDirectoryPath("C:\\One\\blocker\\inner\\f"), -1);
  EXPECT_FALSE(FileExists("C:\\Missing"));
}

TEST_F(SupportUtilTest, WholeFileWriters) {
  const BYTE data[] = {1, 2, 3, 0, 255};
  ASSERT_EQ(MakeDirectoryPath("C:\\Out\\"), 0);
  // Three writers report success three ways: WriteFileStdio returns 0, WriteFileDirect returns 1,
  // and WritePgmFile returns true.
  EXPECT_EQ(WriteFileStdio("C:\\Out\\stdio.bin", data, sizeof data), 0);
  EXPECT_EQ(hostFile("C:\\Out\\stdio.bin"), std::string("\x01\x02\x03\x00\xFF", 5));
  EXPECT_EQ(WriteFileDirect(data, 2, "C:\\Out\\direct.bin"), 1);
  EXPECT_EQ(hostFile("C:\\Out\\direct.bin"), std::string("\x01\x02", 2));
  EXPECT_TRUE(WritePgmFile("C:\\Out\\image.pgm", data, 4, 2, 2));
  // "P5\n2 2\n255\n" is 11 bytes. The 4 pixel bytes bring the file to 15, and the fifth data byte
  // is not written.
  EXPECT_EQ(hostFile("C:\\Out\\image.pgm"), std::string("P5\n2 2\n255\n\x01\x02\x03\x00", 15));

  // Into a folder that does not exist nothing is written, and each says so its own way.
  EXPECT_NE(WriteFileStdio("C:\\Nowhere\\f.bin", data, sizeof data), 0);
  // WriteFileDirect reports failure as 0, the same value WriteFileStdio returns on success.
  EXPECT_EQ(WriteFileDirect(data, sizeof data, "C:\\Nowhere\\f.bin"), 0);
  EXPECT_FALSE(WritePgmFile("C:\\Nowhere\\f.pgm", data, 4, 2, 2));
  // A read-only file is not overwritten.
  files().setReadOnly("C:\\Out\\direct.bin", true);
  // The 5-byte write is refused, and the file keeps its earlier 2 bytes.
  EXPECT_EQ(WriteFileDirect(data, sizeof data, "C:\\Out\\direct.bin"), 0);
  EXPECT_EQ(hostFile("C:\\Out\\direct.bin"), std::string("\x01\x02", 2));
}

TEST_F(SupportUtilTest, BmpOfAGreyImage) {
  // 3 x 2: rows of 9 bytes padded to 12; the source's first row is the file's first row.
  const BYTE grey[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xEE};
  CBmpImage image;
  EXPECT_FALSE(image.Write("C:\\empty.bmp")) << "nothing built yet";
  // 3 x 2 needs 6 bytes, so 5 are too few.
  EXPECT_FALSE(image.Build(grey, 5, 3, 2)) << "fewer bytes than the image needs";
  EXPECT_FALSE(image.Build(grey, sizeof grey, 0, 2));
  ASSERT_TRUE(image.Build(grey, sizeof grey, 3, 2)) << "bytes past the image are ignored";
  ASSERT_TRUE(image.Write("C:\\image.bmp"));
  std::string file = hostFile("C:\\image.bmp");
  ASSERT_EQ(file.size(), 54u + 24u);
  // Reads a little-endian 32-bit field at the given offset of the file.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8 |
                                 static_cast<uint8_t>(file[at + 2]) << 16 | static_cast<uint8_t>(file[at + 3]) << 24);
  };
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), 78u);   // file size
  EXPECT_EQ(u32(10), 54u);  // pixel offset
  // Offset 14 holds the info header size (40), 18 the width (3) and 22 the height (2).
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 3u);
  EXPECT_EQ(u32(22), 2u);
  // The 16-bit plane count at 26 and the 16-bit bit count at 28 are read together as one 32-bit
  // value.
  EXPECT_EQ(u32(26), 1u | 24u << 16);  // one plane, 24 bits
  EXPECT_EQ(u32(34), 24u);             // image size
  // Each grey byte becomes three equal bytes, 9 per row, followed by 3 zero bytes to reach 12.
  EXPECT_EQ(file.substr(54, 12), std::string("\x10\x10\x10\x20\x20\x20\x30\x30\x30\0\0\0", 12));
  EXPECT_EQ(file.substr(66, 12), std::string("\x40\x40\x40\x50\x50\x50\x60\x60\x60\0\0\0", 12));

  // The driver's default dump: 80 x 64 without padding.
  std::vector<BYTE> dump(80 * 64, 0x7F);
  ASSERT_TRUE(image.Build(dump.data(), dump.size(), 80, 64));
  ASSERT_TRUE(image.Write("C:\\dump.bmp"));
  // 80 pixels times 3 bytes is 240, a multiple of 4, so no row is padded. 240 * 64 = 15360, plus
  // the 54-byte header, gives 15414.
  EXPECT_EQ(hostFile("C:\\dump.bmp").size(), 15414u);
}

TEST_F(SupportUtilTest, ProgramDataFolder) {
  char folder[260];
  GetProgramDataFolder(folder, "Logs");
  EXPECT_STREQ(folder, "C:\\ProgramData\\Korvale\\Logs");
  EXPECT_TRUE(hostExists("C:\\ProgramData")) << "the known folder is created when missing";
  GetProgramDataFolder(folder, nullptr);
  EXPECT_STREQ(folder, "C:\\ProgramData\\Korvale");

  // The product folder path is 23 characters with its trailing separator. Adding 250 more makes
  // 273, which does not fit in 260, so the result is an empty string.
  GetProgramDataFolder(folder, std::string(250, 'n').c_str());
  EXPECT_STREQ(folder, "") << "a path that does not fit is not cut short";
  // When the known-folder lookup fails, the result is an empty string too.
  platform::test::faults().arm("SHGetKnownFolderPath", platform::test::FaultRule::always(), E_FAIL);
  GetProgramDataFolder(folder, "Logs");
  EXPECT_STREQ(folder, "");
}

TEST(SupportTextTest, NarrowSplittingByRegularExpression) {
  struct {
    std::string text;
    std::string pattern;
    std::vector<std::string> pieces;
  } cases[] = {
      {"VID_1234", "_", {"VID", "1234"}},
      {"&PID_1", "&", {"", "PID_1"}},
      {"a1b22c333", "[0-9]+", {"a", "b", "c"}},
      {"a, b,,c", ",\\s*", {"a", "b", "", "c"}},
      {"whole", "", {"whole"}},
      {"", ",", {}},
      {"a*b", "a**(", {"a*b"}},  // not a valid expression: nothing is split
      {"abc", "x*", {"abc"}},    // matches of no characters split nothing
  };
  // An empty text yields no pieces at all, while an empty or never-matching pattern returns the
  // whole text as one piece.
  for (auto& c : cases) EXPECT_EQ(SplitByPatternNarrow(c.text, c.pattern), c.pieces) << c.text << " / " << c.pattern;
}

TEST(SupportTextTest, AnsiCodePageConversions) {
  // Here the narrow side is UTF-8: C3 A9 is é, one UTF-16 unit.
  EXPECT_EQ(AnsiToWide("C:\\Caf\xC3\xA9"), u"C:\\Caf\u00E9");
  EXPECT_EQ(WideToAnsi(u"C:\\Caf\u00E9"), "C:\\Caf\xC3\xA9");
  EXPECT_EQ(AnsiToWide(""), u"");
  // A lone 0xFF is no valid sequence, so it comes back as the replacement character U+FFFD.
  EXPECT_EQ(AnsiToWide("\xFF"), u"\uFFFD") << "malformed input";
  // A four-byte sequence becomes a surrogate pair and must come back byte for byte.
  EXPECT_EQ(WideToAnsi(AnsiToWide("\xF0\x9F\x98\x80")), "\xF0\x9F\x98\x80") << "outside the basic plane";
}

}  // namespace
