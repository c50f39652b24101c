// Whole-file input and output of the database files under the state root: a rewrite keeps what it
// must, and a rewrite that fails at any step leaves the old file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <errno.h>
#include <windows.h>

#include "DatabaseFile.h"
#include "DatabaseFixtures.h"
#include "StateRoot.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "util/FileUtil.h"

namespace fs = std::filesystem;

namespace {

constexpr char MainPath[] = "C:\\Db\\" MAIN_DATABASE_FILE_NAME;

class DatabaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(CreateDirectoryA("C:\\Db", nullptr));
  }
  void TearDown() override { platform::test::faults().clear(); }

  std::string host(const std::string& windowsPath) { return root_.host(windowsPath); }
  void put(const std::string& windowsPath, const Bytes& bytes) { root_.put(windowsPath, bytes); }
  Bytes get(const std::string& windowsPath) { return root_.get(windowsPath); }
  static Bytes fixture(const std::string& name) { return FixtureFile(name); }

  StateRoot root_;
};

TEST_F(DatabaseFileTest, AFileReadAndWrittenBackIsTheSameBytes) {
  const Bytes file = fixture("main-header40-trailer5");
  put(MainPath, file);
  DatabaseContent c;
  ASSERT_EQ(ReadDatabaseFile(c, MainPath), S_OK);
  EXPECT_EQ(c.HeaderLength, 40u);
  ASSERT_EQ(WriteDatabaseFile(c, MainPath), S_OK);
  EXPECT_EQ(get(MainPath), file);
  EXPECT_TRUE(c.KeptHeader.empty() && c.KeptTrailer.empty()) << "a write releases what the read kept";
  EXPECT_FALSE(fs::exists(host(std::string(MainPath) + ".new")));

  // Without the kept parts the next write starts from a zero header.
  ASSERT_EQ(WriteDatabaseFile(c, MainPath), S_OK);
  Bytes again = get(MainPath);
  ASSERT_EQ(again.size(), 40u + 2 * 1024);
  EXPECT_EQ(Bytes(again.begin() + 9, again.begin() + 40), Bytes(31, 0));
}

TEST_F(DatabaseFileTest, ANewFileIsTheEmptyHeaderAndAMissingFileCannotBeRead) {
  ASSERT_EQ(WriteEmptyDatabaseFile(MainPath), S_OK);
  EXPECT_EQ(get(MainPath), fixture("main-empty"));
  EXPECT_EQ(WriteEmptyDatabaseFile("C:\\NoFolder\\x.dat"), WINBIO_E_DATABASE_CANT_CREATE);

  DatabaseContent c;
  c.ShortRecords = fixtures::Record(16, 1);
  EXPECT_EQ(ReadDatabaseFile(c, "C:\\Db\\missing.dat"), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(ReadLegacyDatabaseFile(c, "C:\\Db\\missing.dat"), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(ReadDatabaseFile(c, "C:\\Db"), WINBIO_E_DATABASE_CORRUPTED) << "a folder is no file";
  EXPECT_EQ(c.ShortRecords, fixtures::Record(16, 1));
  EXPECT_EQ(QueryFileLength("C:\\Db\\missing.dat"), 0xFFFFFFFFu);
}

TEST_F(DatabaseFileTest, FilesOnDiskReadAsTheCodecSays) {
  put(MainPath, fixture("main-header-beyond-end"));
  DatabaseContent c;
  EXPECT_EQ(ReadDatabaseFile(c, MainPath), WINBIO_E_DATABASE_CORRUPTED);
  put(MainPath, fixture("main-no-magic"));
  EXPECT_EQ(ReadDatabaseFile(c, MainPath), S_OK);
  EXPECT_TRUE(c.ShortRecords.empty());

  const std::string legacy = "C:\\Db\\" LEGACY_OLD_FILE_NAME;
  put(legacy, fixture("legacy-5-bytes"));
  EXPECT_EQ(ReadLegacyDatabaseFile(c, legacy.c_str()), S_OK);
  EXPECT_TRUE(c.ShortRecords.empty() && c.LongRecords.empty());
  put(legacy, fixture("legacy-sections"));
  ASSERT_EQ(ReadLegacyDatabaseFile(c, legacy.c_str()), S_OK);
  EXPECT_EQ(c.ShortRecords.size(), 2 * LegacyRecordASize);
  EXPECT_EQ(c.LongRecords.size(), LegacyRecordBSize);
}

// Whatever step of a rewrite fails, the old file stays whole (a truncated file would read as an
// empty database and clear the sensor's slots), no temporary file is left, and the failure is
// reported.
TEST_F(DatabaseFileTest, AFailedRewriteLeavesTheOldFileAsItWas) {
  const Bytes old = fixture("main-type5-after-16-17");
  const std::string temporary = std::string(MainPath) + ".new";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"temporary file cannot be created",
       [] { platform::test::faults().arm("_fsopen", platform::test::FaultRule::always(), ENOSPC); }},
      {"the flush to the disk fails",
       [] { platform::test::faults().arm("_commit", platform::test::FaultRule::always(), EIO); }},
      {"replacing fails",
       [] { platform::test::faults().arm("MoveFileExW", platform::test::FaultRule::always(), ERROR_ACCESS_DENIED); }},
      {"the old file is read-only", [] { SetFileAttributesA(MainPath, FILE_ATTRIBUTE_READONLY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(MainPath, old);
    DatabaseContent content;
    ASSERT_EQ(ReadDatabaseFile(content, MainPath), S_OK);
    content.ShortRecords.clear();  // the change that does not reach the disk
    c.arrange();
    EXPECT_EQ(WriteDatabaseFile(content, MainPath), WINBIO_E_DATABASE_CORRUPTED);
    platform::test::faults().clear();
    SetFileAttributesA(MainPath, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(get(MainPath), old);
    EXPECT_FALSE(fs::exists(host(temporary)));
    EXPECT_TRUE(content.KeptHeader.empty() && content.KeptTrailer.empty());
    EXPECT_EQ(WriteEmptyDatabaseFile(MainPath), S_OK) << "and the next rewrite works";
  }

  // A folder in the temporary file's place: refused the same way.
  put(MainPath, old);
  ASSERT_TRUE(CreateDirectoryA(temporary.c_str(), nullptr));
  DatabaseContent content;
  EXPECT_EQ(WriteDatabaseFile(content, MainPath), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(WriteEmptyDatabaseFile(MainPath), WINBIO_E_DATABASE_CANT_CREATE);
  EXPECT_EQ(get(MainPath), old);
}

// A power cut at any step of a rewrite leaves the main file old or new, and whole: the new data
// reaches the disk before it replaces the old file, and the replace itself is written through.
TEST_F(DatabaseFileTest, APowerCutAtAnyStepOfARewriteLeavesTheOldOrTheNewFileWhole) {
  const Bytes old = fixture("main-type5-after-16-17");
  auto& files = platform::test::files();
  struct {
    const char* step;
    const char* cutAt;  // the cut comes at the start of this call; none: after the rewrite
    bool replaced;
  } cases[] = {
      {"after the temporary write", "_commit", false},
      {"after the flush", "MoveFileExW", false},
      {"after the replace", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    put(MainPath, old);
    // What is on the disk before the rewrite starts.
    files.powerCut();
    files.powerOn();
    DatabaseContent content;
    ASSERT_EQ(ReadDatabaseFile(content, MainPath), S_OK);
    content.ShortRecords.clear();
    content.LongRecords.clear();
    DatabaseContent expected = content;
    std::vector<UCHAR> newImage;
    ASSERT_EQ(EncodeDatabaseImage(expected, newImage), S_OK);
    ASSERT_NE(Bytes(newImage.begin(), newImage.end()), old);

    if (c.cutAt != nullptr) {
      files.armPowerCut(c.cutAt);
      EXPECT_EQ(WriteDatabaseFile(content, MainPath), WINBIO_E_DATABASE_CORRUPTED);
    } else {
      EXPECT_EQ(WriteDatabaseFile(content, MainPath), S_OK);
      files.powerCut();
    }
    files.powerOn();
    EXPECT_EQ(get(MainPath), c.replaced ? Bytes(newImage.begin(), newImage.end()) : old);
    DeleteFileA((std::string(MainPath) + ".new").c_str());
  }
}

// A read that is refused (access, a sharing violation), fails for lack of memory or on the disk
// says so: only a file that is not there, a folder or a damaged file reads as "corrupted", which
// the migration takes for a file without records.
TEST_F(DatabaseFileTest, AReadFailureIsNotTakenForADamagedFile) {
  put(MainPath, fixture("main-type5-after-16-17"));
  struct {
    int error;
    HRESULT result;
  } cases[] = {{ENOMEM, E_OUTOFMEMORY},
               {EIO, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
               {EACCES, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
               {ENOENT, WINBIO_E_DATABASE_CORRUPTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    platform::test::faults().arm("_fsopen", platform::test::FaultRule::always(), c.error);
    DatabaseContent content;
    EXPECT_EQ(ReadDatabaseFile(content, MainPath), c.result);
    EXPECT_EQ(ReadLegacyDatabaseFile(content, MainPath), c.result);
    EXPECT_TRUE(content.ShortRecords.empty() && content.KeptHeader.empty());
    platform::test::faults().clear();
  }
  // A folder where the file should be cannot be opened as one: it holds nothing readable.
  ASSERT_TRUE(CreateDirectoryA("C:\\Db\\folder.DAT", nullptr));
  DatabaseContent content;
  EXPECT_EQ(ReadDatabaseFile(content, "C:\\Db\\folder.DAT"), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(ReadLegacyDatabaseFile(content, "C:\\Db\\folder.DAT"), WINBIO_E_DATABASE_CORRUPTED);
}

}  // namespace
