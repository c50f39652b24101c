// Files over Windows paths: the mapping below the state root, the Win32 file calls, the emulated
// read-only attribute and the C library's shared open.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <mutex>
#include <share.h>
#include <string>
#include <utility>
#include <vector>

#include "ViolationCapture.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "windows.h"

namespace fs = std::filesystem;
using platform::test::files;

namespace {


class FilesTest : public ::testing::Test {
 protected:
  // A fresh state root inside a fresh directory, so that a write beside the root would show.
  void SetUp() override {
    char pattern[] = "/tmp/kva-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    outer_ = pattern;
    root_ = outer_ + "/root";
    ASSERT_TRUE(files().setStateRoot(root_));
  }
  void TearDown() override {
    platform::test::faults().clear();
    std::error_code ec;
    fs::remove_all(outer_, ec);
  }

  std::string host(const std::string& windowsPath) { return files().hostPath(windowsPath).value_or("(none)"); }

  void writeHostFile(const std::string& windowsPath, const std::string& bytes) {
    fs::path path = host(windowsPath);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static DWORD attributes(const char16_t* path, DWORD* sizeLow = nullptr) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return INVALID_FILE_ATTRIBUTES;
    if (sizeLow != nullptr) *sizeLow = data.nFileSizeLow;
    return data.dwFileAttributes;
  }

  std::string outer_;
  std::string root_;
};

TEST_F(FilesTest, DriveAbsolutePathsMapBelowTheStateRoot) {
  EXPECT_EQ(files().stateRoot(), root_);
  struct Case {
    const char* path;
    const char* mapped;  // below the root; null: does not map
  } cases[] = {
      {"C:\\a\\b", "/C/a/b"},
      {"c:/a/b", "/C/a/b"},
      {"D:\\a/b\\c", "/D/a/b/c"},
      {"C:\\a\\\\b\\", "/C/a/b"},
      {"C:\\a\\.\\b", "/C/a/b"},
      {"C:\\a\\..\\b", "/C/b"},
      {"C:\\", "/C"},
      {"C:\\Data\\MixedCase.Bin", "/C/Data/MixedCase.Bin"},
      {"C:\\..", nullptr},
      {"C:\\a\\..\\..\\b", nullptr},
      {"C:/../../etc/passwd", nullptr},
      {"a\\b", nullptr},
      {"\\a\\b", nullptr},
      {"/tmp/x", nullptr},
      {"C:a", nullptr},
      {"C:", nullptr},
      {"\\\\server\\share\\a", nullptr},
      {"\\\\?\\C:\\a", nullptr},
      {"1:\\a", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto mapped = files().hostPath(c.path);
    if (c.mapped == nullptr)
      EXPECT_FALSE(mapped.has_value()) << *mapped;
    else
      EXPECT_EQ(mapped.value_or("(none)"), root_ + c.mapped);
  }
}

// Every call refuses a path that does not map, with ERROR_PATH_NOT_FOUND (ENOENT for the C
// library) and a runtime check, and writes nothing beside the state root.
TEST_F(FilesTest, RelativeOrEscapingPathsFailAndWriteNothingOutside) {
  const char* const paths[] = {"C:\\..\\escaped", "C:\\a\\..\\..\\escaped", "escaped", "\\escaped",
                               "\\\\server\\share\\escaped"};
  ViolationCapture capture;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::u16string wide(path, path + std::strlen(path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    struct Call {
      const char* name;
      bool ok;
    } calls[] = {
        {"CreateDirectoryA", CreateDirectoryA(path, nullptr) != FALSE},
        {"RemoveDirectoryA", RemoveDirectoryA(path) != FALSE},
        {"DeleteFileA", DeleteFileA(path) != FALSE},
        {"SetFileAttributesA", SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY) != FALSE},
        {"GetFileAttributesExW", GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) != FALSE},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      EXPECT_FALSE(call.ok);
    }
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryA(path, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(fopen_s(&f, path, "wb"), ENOENT);
    EXPECT_EQ(f, nullptr);
    errno = 0;
    EXPECT_EQ(_fsopen(path, "ab", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
    auto reported = capture.take();
    EXPECT_EQ(reported.size(), 8u) << "one runtime check per call";
    for (const std::string& text : reported) EXPECT_NE(text.find("relative or escaping path"), std::string::npos) << text;
  }
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(outer_)) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"root"});
}

TEST_F(FilesTest, DirectoriesAreCreatedAndRemovedWithWindowsErrors) {
  EXPECT_TRUE(CreateDirectoryA("C:\\ProgramData", nullptr));
  EXPECT_TRUE(fs::is_directory(root_ + "/C/ProgramData"));
  EXPECT_TRUE(CreateDirectoryA("C:/ProgramData/Kva", nullptr)) << "either separator";
  writeHostFile("C:\\ProgramData\\Kva\\file.bin", "x");

  struct Case {
    const char* what;
    BOOL (*call)(const char*);
    const char* path;
    DWORD error;  // 0: succeeds
  } cases[] = {
      {"exists", [](const char* p) { return CreateDirectoryA(p, nullptr); }, "C:\\ProgramData", ERROR_ALREADY_EXISTS},
      {"missing parent", [](const char* p) { return CreateDirectoryA(p, nullptr); }, "C:\\No\\Such", ERROR_PATH_NOT_FOUND},
      {"drive root exists", [](const char* p) { return CreateDirectoryA(p, nullptr); }, "E:\\", ERROR_ALREADY_EXISTS},
      {"not empty", RemoveDirectoryA, "C:\\ProgramData\\Kva", ERROR_DIR_NOT_EMPTY},
      {"a file", RemoveDirectoryA, "C:\\ProgramData\\Kva\\file.bin", ERROR_DIRECTORY},
      {"missing", RemoveDirectoryA, "C:\\ProgramData\\Gone", ERROR_FILE_NOT_FOUND},
      {"missing parent", RemoveDirectoryA, "C:\\No\\Such", ERROR_PATH_NOT_FOUND},
      {"drive root", RemoveDirectoryA, "C:\\", ERROR_ACCESS_DENIED},
      {"delete a directory", DeleteFileA, "C:\\ProgramData\\Kva", ERROR_ACCESS_DENIED},
      {"delete missing", DeleteFileA, "C:\\ProgramData\\gone.bin", ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", DeleteFileA, "C:\\No\\gone.bin", ERROR_PATH_NOT_FOUND},
      {"delete a file", DeleteFileA, "C:\\ProgramData\\Kva\\file.bin", 0},
      {"remove the emptied folder", RemoveDirectoryA, "C:\\ProgramData\\Kva", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    BOOL ok = c.call(c.path);
    EXPECT_EQ(ok != FALSE, c.error == 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(fs::exists(root_ + "/C/ProgramData/Kva"));
}

TEST_F(FilesTest, AttributesTellFilesFromFoldersAndMissingPaths) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Dir", nullptr));
  writeHostFile("C:\\Dir\\five.bin", "12345");
  DWORD size = 0;
  EXPECT_EQ(attributes(u"C:\\Dir"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(attributes(u"C:\\Dir\\five.bin", &size), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(SetFileAttributesA("C:\\Dir\\five.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(attributes(u"C:\\Dir\\five.bin"), FILE_ATTRIBUTE_READONLY);

  SetLastError(0);
  EXPECT_EQ(attributes(u"C:\\Dir\\missing.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(attributes(u"C:\\Missing\\x.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(attributes(u"C:\\Dir\\five.bin\\below"), INVALID_FILE_ATTRIBUTES) << "a file is no folder";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\Dir", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The read-only mark blocks deletion and opening for writing until the attributes are normal
// again, and is forgotten with the file.
TEST_F(FilesTest, ReadOnlyMarkBlocksDeletionAndWritingUntilCleared) {
  writeHostFile("C:\\ro.bin", "data");
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(files().readOnly("C:/ro.bin"));

  SetLastError(0);
  EXPECT_FALSE(DeleteFileA("C:\\ro.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  FILE* f = nullptr;
  EXPECT_EQ(fopen_s(&f, "C:\\ro.bin", "wb"), EACCES);
  errno = 0;
  EXPECT_EQ(_fsopen("C:\\ro.bin", "r+b", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EACCES);
  FILE* r = _fsopen("C:\\ro.bin", "rb", _SH_DENYNO);
  ASSERT_NE(r, nullptr) << "reading is allowed";
  std::fclose(r);
  EXPECT_TRUE(fs::exists(host("C:\\ro.bin")));

  EXPECT_TRUE(SetFileAttributesA("C:\\ro.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\ro.bin"));
  writeHostFile("C:\\ro.bin", "again");
  EXPECT_FALSE(files().readOnly("C:\\ro.bin")) << "a new file under the same name is not read-only";
  EXPECT_TRUE(DeleteFileA("C:\\ro.bin"));

  SetLastError(0);
  EXPECT_FALSE(SetFileAttributesA("C:\\missing.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, StreamsOpenMappedFilesAndRefuseBadArguments) {
  FILE* f = nullptr;
  ASSERT_EQ(fopen_s(&f, "C:/stream.bin", "wb"), 0);
  ASSERT_NE(f, nullptr);
  std::fwrite("abc", 1, 3, f);
  std::fclose(f);
  std::ifstream in(root_ + "/C/stream.bin", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abc");

  ASSERT_TRUE(CreateDirectoryA("C:\\folder", nullptr));
  struct Case {
    const char* path;
    const char* mode;
    int share;
    int error;
  } cases[] = {
      {"C:\\folder", "rb", _SH_DENYNO, EACCES},      // a directory opens as no file
      {"C:\\missing.bin", "rb", _SH_DENYNO, ENOENT},
      {"C:\\nofolder\\x.bin", "wb", _SH_DENYNO, ENOENT},
      {"C:\\stream.bin", "xb", _SH_DENYNO, EINVAL},  // unknown mode
      {"C:\\stream.bin", "rbx", _SH_DENYNO, EINVAL},  // exclusive only with "w"
      {"C:\\stream.bin", "wbx", _SH_DENYNO, EEXIST},  // exclusive creation over a file
      {"C:\\stream.bin", "rbq", _SH_DENYNO, EINVAL},
      {"C:\\stream.bin", nullptr, _SH_DENYNO, EINVAL},
      {"C:\\stream.bin", "rb", 0x55, EINVAL},        // unknown sharing
      {nullptr, "rb", _SH_DENYNO, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "(null)") + " " + (c.mode != nullptr ? c.mode : "(null)"));
    errno = 0;
    EXPECT_EQ(_fsopen(c.path, c.mode, c.share), nullptr);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(fopen_s(nullptr, "C:\\stream.bin", "rb"), EINVAL);
  FILE* shared = _fsopen("C:\\stream.bin", "rt", _SH_DENYWR);
  ASSERT_NE(shared, nullptr) << "text mode and other sharing modes are accepted";
  std::fclose(shared);
}

// A stream that writes makes its file at the mapped name: a link there (dangling, or to a file
// outside the state root) is never written through. "w" replaces the link with the file, "a"
// refuses it, "x" finds the name taken.
TEST_F(FilesTest, StreamWritesNeverFollowALinkAtTheirName) {
  const std::string target = outer_ + "/outside.bin";
  const struct {
    const char* what;
    bool targetExists;
    const char* mode;
    int error;  // 0: the write succeeds
  } cases[] = {
      {"a dangling link, replaced", false, "wb", 0},
      {"a link to a file outside, replaced", true, "wb", 0},
      {"a dangling link, appended to", false, "ab", ELOOP},
      {"a link to a file outside, appended to", true, "ab", ELOOP},
      {"a dangling link, made exclusively", false, "wbx", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    if (c.targetExists) std::ofstream(target, std::ios::binary) << "outside";
    const std::string name = host("C:\\linked.bin");
    fs::create_directories(fs::path(name).parent_path());
    fs::remove(name);
    fs::create_symlink(target, name);
    errno = 0;
    FILE* f = _fsopen("C:\\linked.bin", c.mode, _SH_DENYNO);
    if (c.error == 0) {
      ASSERT_NE(f, nullptr) << std::strerror(errno);
      std::fwrite("new", 1, 3, f);
      std::fclose(f);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << "a file of its own at the name";
      std::ifstream in(name, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "new");
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, c.error);
      if (f != nullptr) std::fclose(f);
    }
    EXPECT_EQ(fs::exists(target), c.targetExists) << "nothing is made outside";
    if (c.targetExists) {
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "outside");
    }
  }
}

// DeleteFileW on a link deletes the link, never what it leads to, as published: one leading
// nowhere as well as one to a file; a link to a folder is refused as a folder is.
TEST_F(FilesTest, DeleteFileDeletesALinkNeverItsTarget) {
  const std::string target = outer_ + "/outside.bin", folder = outer_ + "/outside-folder";
  const struct {
    const char* what;
    const char* leadsTo;  // "file", "nothing", "folder"
    DWORD error;
  } cases[] = {
      {"a link leading nowhere", "nothing", 0},
      {"a link to a file outside", "file", 0},
      {"a link to a folder outside", "folder", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove(target);
    std::ofstream(target, std::ios::binary) << "outside";
    fs::create_directories(folder);
    const std::string name = host("C:\\links\\kept.bin");
    fs::create_directories(fs::path(name).parent_path());
    fs::remove(name);
    const std::string leadsTo = c.leadsTo;
    if (leadsTo == "folder")
      fs::create_directory_symlink(folder, name);
    else
      fs::create_symlink(leadsTo == "file" ? target : target + ".gone", name);
    SetLastError(0);
    const BOOL deleted = DeleteFileW(u"C:\\links\\kept.bin");
    if (c.error == 0) {
      EXPECT_TRUE(deleted) << GetLastError();
      EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "the link is gone";
    } else {
      EXPECT_FALSE(deleted);
      EXPECT_EQ(GetLastError(), c.error);
    }
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "outside");
    EXPECT_TRUE(fs::is_directory(folder));
    fs::remove(name);
  }
}

// A link at a folder below the state root (the drive's folder, a folder of it): no stream write
// goes through it, whatever its mode; nothing lands in the folder it leads to.
TEST_F(FilesTest, StreamWritesNeverGoThroughALinkedFolderBelowTheRoot) {
  const std::string outside = outer_ + "/outside-folder";
  for (const char* mode : {"wb", "ab", "wbx", "r+b"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside + "/file.bin", std::ios::binary) << "outside";
    const std::string folder = host("C:\\linked");
    fs::create_directories(fs::path(folder).parent_path());
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
    FILE* f = _fsopen("C:\\linked\\file.bin", mode, _SH_DENYNO);
    EXPECT_EQ(f, nullptr) << "opened through the link";
    if (f != nullptr) {
      std::fwrite("new", 1, 3, f);
      std::fclose(f);
    }
    std::ifstream in(outside + "/file.bin", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    fs::remove(folder);
  }
}

// A stream opened for reading and writing ("r+") reads an existing file as it is: it neither
// empties nor makes the file, as on Windows (a missing file fails with ENOENT).
TEST_F(FilesTest, AReadWriteStreamKeepsTheFileAndMakesNone) {
  writeHostFile("C:\\kept.bin", "kept bytes");
  FILE* f = nullptr;
  ASSERT_EQ(fopen_s(&f, "C:\\kept.bin", "r+b"), 0);
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 10u);
  std::fclose(f);
  EXPECT_EQ(std::string(buffer), "kept bytes");
  std::ifstream in(host("C:\\kept.bin"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "kept bytes");

  FILE* missing = nullptr;
  EXPECT_EQ(fopen_s(&missing, "C:\\missing.bin", "r+b"), ENOENT);
  EXPECT_EQ(missing, nullptr);
  if (missing != nullptr) std::fclose(missing);
  EXPECT_FALSE(fs::exists(host("C:\\missing.bin"))) << "no file is made";
}

// The first reading open of a path since forgetReads() is kept with the file it found: a file
// replaced after it is told from it, later reads do not change it, and forgetReads() starts anew.
TEST_F(FilesTest, TheFirstReadOfAPathKeepsTheFileItFound) {
  writeHostFile("C:\\db.bin", "first");
  const std::string name = host("C:\\db.bin");
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return platform::test::FileIdentity::of(st);
  };
  files().forgetReads();
  EXPECT_FALSE(files().firstRead(name)) << "nothing read yet";
  const platform::test::FileIdentity first = identity(name);
  FILE* f = _fsopen("C:\\db.bin", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(files().firstRead(name), first);
  // Replaced by another file (another inode), then read again: the first read is what is kept.
  std::ofstream(outer_ + "/other.bin", std::ios::binary) << "second, longer";
  fs::rename(outer_ + "/other.bin", name);
  f = _fsopen("C:\\db.bin", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(files().firstRead(name), first);
  EXPECT_NE(identity(name), first);
  // Every read is kept in order: the first file, then the one that replaced it (found again by a
  // third read, not listed twice in a row).
  const platform::test::FileIdentity second = identity(name);
  f = _fsopen("C:\\db.bin", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(files().reads(name), (std::vector<platform::test::FileIdentity>{first, second}));
  // A file the product moves onto the path is kept as its own, as it is right after the move.
  EXPECT_TRUE(files().movedIn(name).empty());
  writeHostFile("C:\\db.bin.new", "moved in");
  ASSERT_TRUE(MoveFileExW(u"C:\\db.bin.new", u"C:\\db.bin", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(files().movedIn(name), std::vector<platform::test::FileIdentity>{identity(name)});
  // A writing open is no read.
  files().forgetReads();
  f = _fsopen("C:\\db.bin", "ab", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(files().firstRead(name));
  EXPECT_TRUE(files().reads(name).empty()) << "forgetReads() starts anew";
  EXPECT_TRUE(files().movedIn(name).empty()) << "forgetReads() starts anew";
  f = _fsopen("C:\\db.bin", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(files().firstRead(name), identity(name));
}

TEST_F(FilesTest, FaultPointsFailEachCallWithTheArmedError) {
  ASSERT_TRUE(CreateDirectoryA("C:\\f", nullptr));
  writeHostFile("C:\\f\\x.bin", "x");
  struct Case {
    const char* point;
    bool (*call)();
  } cases[] = {
      {"CreateDirectoryA", [] { return CreateDirectoryA("C:\\g", nullptr) != FALSE; }},
      {"RemoveDirectoryA", [] { return RemoveDirectoryA("C:\\g") != FALSE; }},
      {"SetFileAttributesA", [] { return SetFileAttributesA("C:\\f\\x.bin", FILE_ATTRIBUTE_NORMAL) != FALSE; }},
      {"GetFileAttributesExW", [] {
         WIN32_FILE_ATTRIBUTE_DATA d{};
         return GetFileAttributesExW(u"C:\\f\\x.bin", GetFileExInfoStandard, &d) != FALSE;
       }},
      {"DeleteFileA", [] { return DeleteFileA("C:\\f\\x.bin") != FALSE; }},  // last: it removes the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    platform::test::faults().arm(c.point, platform::test::FaultRule::nth(1), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(c.call()) << "only the armed call fails";
    platform::test::faults().disarm(c.point);
  }
  platform::test::faults().arm("_fsopen", platform::test::FaultRule::always(), EMFILE);
  platform::test::faults().arm("fopen_s", platform::test::FaultRule::always(), ENOSPC);
  errno = 0;
  EXPECT_EQ(_fsopen("C:\\f\\y.bin", "wb", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EMFILE);
  FILE* f = nullptr;
  EXPECT_EQ(fopen_s(&f, "C:\\f\\y.bin", "wb"), ENOSPC);
  EXPECT_FALSE(fs::exists(root_ + "/C/f/y.bin"));
}

// The power-cut model: data written through a stream survives a cut only once committed, a rename
// only once written through; from the cut every file call fails until the power is back.
TEST_F(FilesTest, APowerCutKeepsWhatWasCommittedAndWrittenThrough) {
  auto write = [](const char* path, const char* text, bool commit) {
    FILE* f = nullptr;
    ASSERT_EQ(fopen_s(&f, path, "wb"), 0);
    std::fputs(text, f);
    std::fflush(f);
    if (commit) {
      EXPECT_EQ(_commit(_fileno(f)), 0);
    }
    std::fclose(f);
  };
  auto read = [&](const char* path) {
    std::ifstream in(host(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(CreateDirectoryA("C:\\p", nullptr));
  // A folder sync makes every rename into that folder durable: the undone rename has its own.
  ASSERT_TRUE(CreateDirectoryA("C:\\q", nullptr));
  writeHostFile("C:\\q\\kept.bin", "old");
  writeHostFile("C:\\p\\through.bin", "old");
  write("C:\\p\\lost.bin", "never committed", false);
  write("C:\\p\\saved.bin", "committed", true);
  write("C:\\q\\a.tmp", "renamed", true);
  write("C:\\p\\b.tmp", "renamed through", true);
  ASSERT_TRUE(MoveFileExW(u"C:\\q\\a.tmp", u"C:\\q\\kept.bin", MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(u"C:\\p\\b.tmp", u"C:\\p\\through.bin", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read("C:\\q\\kept.bin"), "renamed");

  files().powerCut();
  EXPECT_EQ(read("C:\\p\\lost.bin"), "");
  EXPECT_EQ(read("C:\\p\\saved.bin"), "committed");
  EXPECT_EQ(read("C:\\q\\kept.bin"), "old") << "a rename not written through is undone";
  EXPECT_EQ(read("C:\\p\\through.bin"), "renamed through");
  errno = 0;
  EXPECT_EQ(_fsopen("C:\\p\\saved.bin", "rb", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EIO);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA("C:\\p\\saved.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  files().powerOn();

  // An armed cut comes at the start of the call it names, which fails.
  write("C:\\p\\c.tmp", "not yet", false);
  files().armPowerCut("MoveFileExW");
  EXPECT_FALSE(MoveFileExW(u"C:\\p\\c.tmp", u"C:\\p\\saved.bin", MOVEFILE_REPLACE_EXISTING));
  files().powerOn();
  EXPECT_EQ(read("C:\\p\\c.tmp"), "");
  EXPECT_EQ(read("C:\\p\\saved.bin"), "committed");
}

// CreateHardLinkW gives a file a second name without copying it: both names show one file until one
// is deleted; it refuses a name that is taken, a folder, a missing file, another drive and
// security attributes, fails at its fault point and while the power is off, and its new name is
// undone by a power cut until its folder is synced by a rename written through.
TEST_F(FilesTest, CreateHardLinkGivesAFileASecondNameThatAPowerCutUndoesUntilSynced) {
  auto read = [&](const char* path) {
    std::ifstream in(host(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  writeHostFile("C:\\h\\a.bin", "first");
  ASSERT_TRUE(CreateHardLinkW(u"C:\\h\\a.bin.bak", u"C:\\h\\a.bin", nullptr));
  struct stat one {}, two {};
  ASSERT_EQ(::stat(host("C:\\h\\a.bin").c_str(), &one), 0);
  ASSERT_EQ(::stat(host("C:\\h\\a.bin.bak").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino) << "one file under two names";
  EXPECT_EQ(one.st_nlink, 2u);
  // A replace of one name leaves the file under the other.
  writeHostFile("C:\\h\\b.tmp", "second");
  ASSERT_TRUE(MoveFileExW(u"C:\\h\\b.tmp", u"C:\\h\\a.bin", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read("C:\\h\\a.bin"), "second");
  EXPECT_EQ(read("C:\\h\\a.bin.bak"), "first");
  // And a rename of it puts it back.
  ASSERT_TRUE(MoveFileExW(u"C:\\h\\a.bin.bak", u"C:\\h\\a.bin", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read("C:\\h\\a.bin"), "first");
  EXPECT_FALSE(fs::exists(host("C:\\h\\a.bin.bak")));

  ASSERT_TRUE(CreateDirectoryA("C:\\h\\sub", nullptr));
  writeHostFile("D:\\other.bin", "elsewhere");
  writeHostFile("C:\\h\\taken.bin", "taken");
  struct Case {
    const char16_t* name;
    const char16_t* existing;
    DWORD error;
  } refused[] = {
      {u"C:\\h\\taken.bin", u"C:\\h\\a.bin", ERROR_ALREADY_EXISTS},
      {u"C:\\h\\sub", u"C:\\h\\a.bin", ERROR_ALREADY_EXISTS},
      {u"C:\\h\\s.bin", u"C:\\h\\sub", ERROR_ACCESS_DENIED},
      {u"C:\\h\\m.bin", u"C:\\h\\missing.bin", ERROR_FILE_NOT_FOUND},
      {u"C:\\h\\m.bin", u"C:\\nowhere\\missing.bin", ERROR_PATH_NOT_FOUND},
      {u"C:\\h\\d.bin", u"D:\\other.bin", ERROR_NOT_SAME_DEVICE},
  };
  for (const Case& c : refused) {
    SetLastError(0);
    EXPECT_FALSE(CreateHardLinkW(c.name, c.existing, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(read("C:\\h\\taken.bin"), "taken") << "a refused link changes nothing";
  SetLastError(0);
  EXPECT_FALSE(CreateHardLinkW(u"C:\\h\\s.bin", u"C:\\h\\a.bin", reinterpret_cast<LPSECURITY_ATTRIBUTES>(8)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  constexpr DWORD kDiskFull = 112;
  platform::test::faults().arm("CreateHardLinkW", platform::test::FaultRule::nth(1), kDiskFull);
  SetLastError(0);
  EXPECT_FALSE(CreateHardLinkW(u"C:\\h\\f.bin", u"C:\\h\\a.bin", nullptr));
  EXPECT_EQ(GetLastError(), kDiskFull);
  EXPECT_FALSE(fs::exists(host("C:\\h\\f.bin")));

  // The read-only mark is the file's.
  files().setReadOnly("C:\\h\\taken.bin", true);
  ASSERT_TRUE(CreateHardLinkW(u"C:\\h\\taken2.bin", u"C:\\h\\taken.bin", nullptr));
  EXPECT_TRUE(files().readOnly("C:\\h\\taken2.bin"));
  files().setReadOnly("C:\\h\\taken.bin", false);
  files().setReadOnly("C:\\h\\taken2.bin", false);

  // Not synced: a cut undoes the new name and leaves the file under its old one. Synced by a
  // rename written through into its folder: it stays.
  ASSERT_TRUE(CreateHardLinkW(u"C:\\h\\lost.bak", u"C:\\h\\a.bin", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\k", nullptr));
  writeHostFile("C:\\k\\kept.bin", "kept");
  ASSERT_TRUE(CreateHardLinkW(u"C:\\k\\kept.bak", u"C:\\k\\kept.bin", nullptr));
  writeHostFile("C:\\k\\x.tmp", "x");
  ASSERT_TRUE(MoveFileExW(u"C:\\k\\x.tmp", u"C:\\k\\x.bin", MOVEFILE_WRITE_THROUGH));
  files().armPowerCut("CreateHardLinkW", 2);
  ASSERT_TRUE(CreateHardLinkW(u"C:\\h\\c1.bak", u"C:\\h\\a.bin", nullptr)) << "the cut comes at the second call";
  EXPECT_FALSE(files().poweredOff());
  SetLastError(0);
  EXPECT_FALSE(CreateHardLinkW(u"C:\\h\\c2.bak", u"C:\\h\\a.bin", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_TRUE(files().poweredOff());
  files().powerOn();
  EXPECT_FALSE(fs::exists(host("C:\\h\\lost.bak")));
  EXPECT_FALSE(fs::exists(host("C:\\h\\c1.bak")));
  EXPECT_EQ(read("C:\\h\\a.bin"), "first");
  EXPECT_EQ(read("C:\\k\\kept.bak"), "kept");
  // A name deleted again is not undone by a later cut: what was put there since stays.
  ASSERT_TRUE(CreateHardLinkW(u"C:\\h\\again.bak", u"C:\\h\\a.bin", nullptr));
  ASSERT_TRUE(DeleteFileW(u"C:\\h\\again.bak"));
  writeHostFile("C:\\h\\again.bak", "someone's");
  files().powerCut();
  files().powerOn();
  EXPECT_EQ(read("C:\\h\\again.bak"), "someone's");
}

// A file takes 1023 names made by CreateHardLinkW beside its own; the next is refused with
// ERROR_TOO_MANY_LINKS and made nowhere. Deleting one name makes room for one more.
TEST_F(FilesTest, CreateHardLinkMakesUpTo1023NamesBesideTheFilesOwn) {
  writeHostFile("C:\\l\\one.bin", "one");
  auto linkName = [](unsigned i) {
    const std::string name = "C:\\l\\n" + std::to_string(i) + ".bak";
    return std::u16string(name.begin(), name.end());
  };
  unsigned made = 0;
  for (unsigned i = 0; i < 1100; ++i) {
    if (!CreateHardLinkW(linkName(i).c_str(), u"C:\\l\\one.bin", nullptr)) break;
    ++made;
  }
  EXPECT_EQ(made, 1023u) << "the published limit: 1023 links made by this call for a file";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_LINKS));
  EXPECT_FALSE(fs::exists(host("C:\\l\\n" + std::to_string(made) + ".bak")));
  ASSERT_TRUE(DeleteFileW(linkName(0).c_str()));
  EXPECT_TRUE(CreateHardLinkW(linkName(0).c_str(), u"C:\\l\\one.bin", nullptr));
  EXPECT_FALSE(CreateHardLinkW(u"C:\\l\\over.bak", u"C:\\l\\one.bin", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_LINKS));
}

// MoveFileExW renames in one step: it replaces a target only when asked, never a read-only one or a
// folder, and the read-only mark travels with the file.
TEST_F(FilesTest, MoveFileExReplacesOnlyWhenAskedAndCarriesTheReadOnlyMark) {
  writeHostFile("C:\\d\\a.bin", "new");
  writeHostFile("C:\\d\\b.bin", "old");
  ASSERT_TRUE(CreateDirectoryA("C:\\d\\sub", nullptr));
  struct Case {
    const char16_t* from;
    const char16_t* to;
    DWORD flags;
    DWORD error;
  } refused[] = {
      {u"C:\\d\\a.bin", u"C:\\d\\b.bin", 0, ERROR_ALREADY_EXISTS},
      {u"C:\\d\\missing.bin", u"C:\\d\\c.bin", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
      {u"C:\\d\\a.bin", u"C:\\d\\sub", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {u"C:\\d\\sub", u"C:\\d\\c.bin", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {u"C:\\d\\a.bin", u"C:\\d\\b.bin", 0x100, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : refused) {
    SetLastError(0);
    EXPECT_FALSE(MoveFileExW(c.from, c.to, c.flags));
    EXPECT_EQ(GetLastError(), c.error);
  }
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\b.bin", FILE_ATTRIBUTE_READONLY));
  SetLastError(0);
  EXPECT_FALSE(MoveFileExW(u"C:\\d\\a.bin", u"C:\\d\\b.bin", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\b.bin", FILE_ATTRIBUTE_NORMAL));

  ASSERT_TRUE(MoveFileExW(u"C:\\d\\a.bin", u"C:\\d\\b.bin", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  std::ifstream in(host("C:\\d\\b.bin"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "new");
  EXPECT_FALSE(fs::exists(host("C:\\d\\a.bin")));

  ASSERT_TRUE(SetFileAttributesA("C:\\d\\b.bin", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MoveFileExW(u"C:\\d\\b.bin", u"C:\\d\\c.bin", 0));
  EXPECT_TRUE(files().readOnly("C:\\d\\c.bin"));
  EXPECT_FALSE(files().readOnly("C:\\d\\b.bin"));
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(u"C:\\d\\c.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\c.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"C:\\d\\c.bin"));

  platform::test::faults().arm("MoveFileExW", platform::test::FaultRule::nth(1), ERROR_GEN_FAILURE);
  writeHostFile("C:\\d\\a.bin", "x");
  SetLastError(0);
  EXPECT_FALSE(MoveFileExW(u"C:\\d\\a.bin", u"C:\\d\\e.bin", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(fs::exists(host("C:\\d\\a.bin")));
}

TEST_F(FilesTest, AccessCheckTellsMissingAndReadOnlyPaths) {
  writeHostFile("C:\\acc\\f.bin", "x");
  EXPECT_EQ(_access("C:\\acc", 0), 0);
  EXPECT_EQ(_access("C:\\acc\\f.bin", 6), 0);
  ASSERT_TRUE(SetFileAttributesA("C:\\acc\\f.bin", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* path;
    int mode;
    int error;
  } cases[] = {
      {"C:\\acc\\f.bin", 2, EACCES}, {"C:\\acc\\f.bin", 6, EACCES}, {"C:\\acc\\none", 0, ENOENT},
      {"C:\\none\\f.bin", 4, ENOENT}, {"C:\\acc", 1, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(_access(c.path, c.mode), -1) << c.path << " " << c.mode;
    EXPECT_EQ(errno, c.error) << c.path << " " << c.mode;
  }
  EXPECT_EQ(_access("C:\\acc\\f.bin", 4), 0) << "reading a read-only file is allowed";
}

TEST_F(FilesTest, CodePageConversionsRoundTripAndReportShortBuffers) {
  const char narrow[] = "C:\\D\xC3\xA9j\xC3\xA0\\\xF0\x9F\x98\x80.bin";
  int needed = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
  ASSERT_GT(needed, 0);
  std::u16string wide(static_cast<size_t>(needed), u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide.data(), needed), needed);
  EXPECT_EQ(wide.back(), u'\0') << "the terminator is converted and counted";
  EXPECT_EQ(wide.substr(0, 6), u"C:\\D\u00E9j");
  char back[64] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, back, sizeof back, nullptr, nullptr),
            static_cast<int>(sizeof narrow));
  EXPECT_STREQ(back, narrow);
  EXPECT_EQ(GetACP(), CP_UTF8);

  SetLastError(0);
  char16_t small[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow, -1, small, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, back, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const char bad[] = {'a', '\xFF', 'b'};
  char16_t out[3] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bad, 3, out, 3), 3);
  EXPECT_EQ(out[1], u'\uFFFD') << "a malformed byte becomes the replacement character";
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 8, bad, 3, out, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST_F(FilesTest, ANewStateRootTakesTheFollowingCalls) {
  ASSERT_TRUE(CreateDirectoryA("C:\\first", nullptr));
  std::string second = outer_ + "/second";
  ASSERT_TRUE(files().setStateRoot(second));
  EXPECT_EQ(files().stateRoot(), second);
  EXPECT_TRUE(CreateDirectoryA("C:\\first", nullptr)) << "the new root starts empty";
  EXPECT_TRUE(fs::is_directory(second + "/C/first"));
  EXPECT_FALSE(files().setStateRoot("")) << "an empty name is refused";
  EXPECT_EQ(files().stateRoot(), second);
}

}  // namespace
