// Files and directories over Windows paths: the mapping below the state root, the emulated
// read-only attribute, the Win32 file calls and the C library's shared open.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/utf.h"
#include "platform/win32_services_test.h"
#include "io.h"
#include "share.h"
#include "win32_files.h"
#include "win32_internal.h"

namespace platform::win32 {
namespace {

struct FileState {
  mutable std::mutex mu;
  std::string root;          // absolute; empty until first use
  bool ownsRoot = false;     // made by us: removed when the process ends
  std::set<std::string> readOnly;  // mapped host paths
  // The power-cut model. A file's data written through a stream is on the disk only once the
  // stream was committed (_commit); a rename only once its folder was synced (write-through).
  std::map<int, std::string> writers;  // descriptor -> host path of a stream opened for writing
  std::set<std::string> unsynced;      // host paths whose data a power cut loses
  struct PendingRename {
    std::string to;
    std::string before;  // where the replaced file waits, empty when there was none
  };
  std::vector<PendingRename> pendingRenames;  // in rename order
  unsigned backups = 0;
  // host path -> the files its readings found since forgetReads(), and the files MoveFileExW put
  // there since
  std::map<std::string, std::vector<platform::test::FileIdentity>> reads;
  std::map<std::string, std::vector<platform::test::FileIdentity>> movedIn;
  std::string powerCutAt;  // the call at whose start the power goes, empty when not armed
  uint64_t powerCutCalls = 0;  // the calls of that name still to come before the one it goes at
  bool poweredOff = false;
};
FileState& FS() {
  static FileState* s = new FileState;
  return *s;
}

void removeOwnedRoot() {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.ownsRoot) return;
  std::error_code ec;
  std::filesystem::remove_all(s.root, ec);
  s.ownsRoot = false;
}

// Under the lock: the state root, made on first use.
const std::string& rootLocked(FileState& s) {
  if (s.root.empty()) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    std::string pattern = (ec ? std::string("/tmp") : tmp.string()) + "/kva-state-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) platform::core::fatal("win32: cannot create a state root under " + pattern);
    s.root = buf.data();
    s.ownsRoot = true;
    std::atexit(removeOwnedRoot);
  }
  return s.root;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

struct Mapped {
  std::string host;
  bool driveRoot = false;  // "C:\" itself
};

// "X:\a\b" -> <root>/X/a/b. Empty components and "." are dropped, ".." goes up one level but
// never above the drive. Anything else (relative, "\a", "\\server\share", "\\?\...", "C:a") does
// not map.
std::optional<Mapped> mapPath(std::string_view path, bool makeDrive) {
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      !isSeparator(path[2]))
    return std::nullopt;
  std::vector<std::string_view> parts;
  size_t at = 3;
  while (at <= path.size()) {
    size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  FileState& s = FS();
  std::string driveDir;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    driveDir = rootLocked(s) + "/" + drive;
  }
  if (makeDrive) ::mkdir(driveDir.c_str(), 0777);  // C:\ always exists on Windows
  Mapped m;
  m.host = driveDir;
  for (std::string_view p : parts) {
    m.host += '/';
    m.host.append(p);
  }
  m.driveRoot = parts.empty();
  return m;
}

// A wide path as the narrow (UTF-8) path the mapping takes.
std::string narrowPath(LPCWSTR path) {
  return platform::text::toUtf8(std::u16string_view(path, platform::text::wideLength(path)));
}

std::string printable(const char* path) { return path != nullptr ? "\"" + std::string(path) + "\"" : "(null)"; }

// Maps a path for a product call; a path that does not map is a runtime check.
std::optional<Mapped> mapForCall(const char* call, const char* path) {
  if (path == nullptr) return std::nullopt;
  auto m = mapPath(path, true);
  if (!m)
    platform::core::violation("win32", std::string(call) + ": relative or escaping path " + printable(path) +
                                           " (only drive-absolute paths below the drive map)");
  return m;
}

bool isDirectory(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing entry: ERROR_FILE_NOT_FOUND when its folder exists, else ERROR_PATH_NOT_FOUND.
DWORD missingError(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash != std::string::npos && isDirectory(host.substr(0, slash)) ? ERROR_FILE_NOT_FOUND
                                                                           : ERROR_PATH_NOT_FOUND;
}

DWORD win32Error(int error, const std::string& host) {
  switch (error) {
    case ENOENT: return missingError(host);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

bool isReadOnly(const std::string& host) {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.readOnly.count(host) != 0;
}

void setReadOnlyMark(const std::string& host, bool on) {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  if (on)
    s.readOnly.insert(host);
  else
    s.readOnly.erase(host);
}

FILETIME fileTime(const timespec& t) {
  constexpr int64_t kUnixEpochIn1601Seconds = 11644473600LL;
  uint64_t ticks = static_cast<uint64_t>(t.tv_sec + kUnixEpochIn1601Seconds) * 10000000ull +
                   static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Fault points of the Win32 calls: the armed value is the Win32 error.
bool faulted(const char* call) {
  if (auto f = platform::core::faultHit(call)) {
    SetLastError(static_cast<DWORD>(*f));
    return true;
  }
  return false;
}

// What a power cut does to the disk: renames whose folder was never synced are undone (a replaced
// file comes back), then data never committed is lost (the file is left empty). Under the lock.
void applyPowerCutLocked(FileState& s) {
  for (auto it = s.pendingRenames.rbegin(); it != s.pendingRenames.rend(); ++it) {
    if (!it->before.empty())
      ::rename(it->before.c_str(), it->to.c_str());
    else
      ::unlink(it->to.c_str());
  }
  s.pendingRenames.clear();
  for (const std::string& host : s.unsynced) ::truncate(host.c_str(), 0);
  s.unsynced.clear();
}

// True when the power is off for this call: every file call fails until the harness turns it
// back on. An armed cut happens at the start of the call it names.
bool powerOff(const char* call) {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.powerCutAt.empty() && s.powerCutAt == call && s.powerCutCalls-- <= 1) {
    s.powerCutAt.clear();
    applyPowerCutLocked(s);
    s.poweredOff = true;
  }
  return s.poweredOff;
}

// The folder of a host path synced to the disk: every rename into it is then durable.
void syncFolder(const std::string& host) {
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = host.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  auto& pending = s.pendingRenames;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->to.compare(0, slash + 1, host, 0, slash + 1) == 0 && it->to.find('/', slash + 1) == std::string::npos) {
      if (!it->before.empty()) ::unlink(it->before.c_str());
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

// The C library's modes: [rwa] then any of "+", "b", "t", and "x" after "w". Returns the host
// mode, or nothing.
std::optional<std::string> hostMode(const char* mode, bool& writes) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return std::nullopt;
  writes = mode[0] != 'r';
  std::string out(1, mode[0]);
  bool plus = false;
  bool exclusive = false;
  for (const char* p = mode + 1; *p != 0; ++p) {
    if (*p == '+' && !plus) {
      plus = true;
      writes = true;
    } else if (*p == 'x' && mode[0] == 'w' && !exclusive) {
      exclusive = true;
    } else if (*p != 'b' && *p != 't') {
      return std::nullopt;
    }
  }
  if (plus) out += '+';
  // Exclusive creation: an existing file, or a link of any kind, at the path fails with EEXIST.
  if (exclusive) out += 'x';
  return out;  // streams are binary on the host either way
}

// A stream that writes `host` (host mode "w", "a", "r+", with "+" or "x"), made without following a
// link: what a write creates or truncates is always a file in the mapped folder, never a link's
// target elsewhere. A link at the name is removed first when the mode replaces the file anyway
// ("w"); "a", "r+" and "x" refuse a link there (ELOOP, EEXIST). "r+" neither creates nor empties
// the file: a missing one fails with ENOENT.
// Whether a link stands at a folder between the state root and `host` (the root itself, the
// caller's choice, may be one): a write below it would land outside the mapped folders.
bool linkBelowRoot(const std::string& host) {
  std::string root;
  {
    FileState& s = FS();
    std::lock_guard<std::mutex> lk(s.mu);
    root = rootLocked(s);
  }
  if (host.compare(0, root.size() + 1, root + "/") != 0) return false;
  for (size_t at = host.find('/', root.size() + 1); at != std::string::npos; at = host.find('/', at + 1)) {
    struct stat st {};
    if (::lstat(host.substr(0, at).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

FILE* openForWriting(const std::string& host, const std::string& mode) {
  if (linkBelowRoot(host)) {
    errno = ELOOP;
    return nullptr;
  }
  const bool exclusive = mode.find('x') != std::string::npos;
  int flags = O_NOFOLLOW | O_CLOEXEC | (mode.find('+') != std::string::npos ? O_RDWR : O_WRONLY);
  if (mode[0] == 'r') {
    // read-write on the file as it is
  } else if (mode[0] == 'a') {
    flags |= O_CREAT | O_APPEND;
  } else if (exclusive) {
    flags |= O_CREAT | O_EXCL;
  } else {
    flags |= O_CREAT | O_TRUNC;
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(host.c_str());
  }
  const int fd = ::open(host.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  std::string fdMode = mode;
  fdMode.erase(std::remove(fdMode.begin(), fdMode.end(), 'x'), fdMode.end());
  FILE* f = ::fdopen(fd, fdMode.c_str());
  if (f == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return f;
}

// The shared body of _fsopen and fopen_s: the stream, or null with the errno value in `error`.
FILE* openStream(const char* call, const char* fileName, const char* mode, int& error) {
  bool writes = false;
  auto host = hostMode(mode, writes);
  if (!host) {
    error = EINVAL;
    return nullptr;
  }
  if (auto f = platform::core::faultHit(call)) {
    error = static_cast<int>(*f);
    return nullptr;
  }
  if (powerOff(call)) {
    error = EIO;
    return nullptr;
  }
  auto m = mapForCall(call, fileName);
  if (!m) {
    error = fileName == nullptr ? EINVAL : ENOENT;
    return nullptr;
  }
  if (isDirectory(m->host) || (writes && isReadOnly(m->host))) {
    error = EACCES;
    return nullptr;
  }
  FILE* f = writes ? openForWriting(m->host, *host) : std::fopen(m->host.c_str(), host->c_str());
  if (f == nullptr) {
    error = errno;
  } else {
    FileState& s = FS();
    std::lock_guard<std::mutex> lk(s.mu);
    struct stat st {};
    if (!writes && ::fstat(::fileno(f), &st) == 0) {
      std::vector<platform::test::FileIdentity>& found = s.reads[m->host];
      const platform::test::FileIdentity id = platform::test::FileIdentity::of(st);
      if (found.empty() || !(found.back() == id)) found.push_back(id);
    }
    // Descriptors are reused once a stream is closed: the entry is always the latest opening's.
    if (writes) {
      s.writers[::fileno(f)] = m->host;
      s.unsynced.insert(m->host);
    } else {
      s.writers.erase(::fileno(f));
    }
  }
  return f;
}

}  // namespace
}  // namespace platform::win32

using namespace platform::win32;

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
  platform::core::noteCall("GetFileAttributesExW");
  if (fileName == nullptr || fileInformation == nullptr || infoLevel != GetFileExInfoStandard)
    return fail(ERROR_INVALID_PARAMETER);
  if (faulted("GetFileAttributesExW")) return FALSE;
  if (powerOff("GetFileAttributesExW")) return fail(ERROR_NOT_READY);
  std::string path = platform::text::toUtf8(std::u16string_view(fileName, platform::text::wideLength(fileName)));
  auto m = mapForCall("GetFileAttributesExW", path.c_str());
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(m->host.c_str(), &st) != 0) return fail(win32Error(errno, m->host));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  bool readOnly = isReadOnly(m->host);
  if (S_ISDIR(st.st_mode))
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | (readOnly ? FILE_ATTRIBUTE_READONLY : 0);
  else
    data.dwFileAttributes = readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  data.ftCreationTime = fileTime(st.st_mtim);
  data.ftLastAccessTime = fileTime(st.st_atim);
  data.ftLastWriteTime = fileTime(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
  }
  std::memcpy(fileInformation, &data, sizeof data);
  return TRUE;
}

namespace platform::win32 {
namespace {

// The bodies of the narrow and wide forms; `call` names the fault point and the runtime check.
BOOL setFileAttributes(const char* call, const std::string& fileName, DWORD fileAttributes) {
  if (faulted(call)) return FALSE;
  if (powerOff(call)) return fail(ERROR_NOT_READY);
  auto m = mapForCall(call, fileName.c_str());
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(m->host.c_str(), &st) != 0) return fail(win32Error(errno, m->host));
  setReadOnlyMark(m->host, (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
  return TRUE;
}

BOOL deleteFile(const char* call, const std::string& fileName) {
  if (faulted(call)) return FALSE;
  if (powerOff(call)) return fail(ERROR_NOT_READY);
  auto m = mapForCall(call, fileName.c_str());
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  // A link at the name is deleted, never what it leads to, whether that is there or not; a link
  // to a folder is a folder's link, refused as a folder is.
  struct stat st {};
  if (::lstat(m->host.c_str(), &st) != 0) return fail(win32Error(errno, m->host));
  struct stat target {};
  const bool folder =
      S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(m->host.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
  if (folder || isReadOnly(m->host)) return fail(ERROR_ACCESS_DENIED);
  if (::unlink(m->host.c_str()) != 0) return fail(win32Error(errno, m->host));
  setReadOnlyMark(m->host, false);
  {
    FileState& s = FS();
    std::lock_guard<std::mutex> lk(s.mu);
    s.unsynced.erase(m->host);
    // A new name deleted again has nothing left for a power cut to undo: the undo must not remove
    // whatever is put at that name later.
    auto& pending = s.pendingRenames;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const FileState::PendingRename& r) { return r.to == m->host && r.before.empty(); }),
                  pending.end());
  }
  return TRUE;
}

}  // namespace
}  // namespace platform::win32

BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes) {
  platform::core::noteCall("SetFileAttributesA");
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return setFileAttributes("SetFileAttributesA", fileName, fileAttributes);
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  platform::core::noteCall("SetFileAttributesW");
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return setFileAttributes("SetFileAttributesW", narrowPath(fileName), fileAttributes);
}

BOOL DeleteFileA(LPCSTR fileName) {
  platform::core::noteCall("DeleteFileA");
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return deleteFile("DeleteFileA", fileName);
}

BOOL DeleteFileW(LPCWSTR fileName) {
  platform::core::noteCall("DeleteFileW");
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  return deleteFile("DeleteFileW", narrowPath(fileName));
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  platform::core::noteCall("MoveFileExW");
  if (existingFileName == nullptr || newFileName == nullptr ||
      (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (faulted("MoveFileExW")) return FALSE;
  if (powerOff("MoveFileExW")) return fail(ERROR_NOT_READY);
  auto from = mapForCall("MoveFileExW", narrowPath(existingFileName).c_str());
  auto to = mapForCall("MoveFileExW", narrowPath(newFileName).c_str());
  if (!from || !to) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(from->host.c_str(), &st) != 0) return fail(win32Error(errno, from->host));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (::stat(to->host.c_str(), &st) == 0) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(st.st_mode) || isReadOnly(to->host)) return fail(ERROR_ACCESS_DENIED);
  }
  {
    // Until its folder is synced the rename can be undone by a power cut: the file it replaces is
    // kept aside (a second link) to come back then.
    FileState& s = FS();
    std::lock_guard<std::mutex> lk(s.mu);
    std::string before;
    if (::stat(to->host.c_str(), &st) == 0) {
      before = rootLocked(s) + "/.replaced-" + std::to_string(++s.backups);
      if (::link(to->host.c_str(), before.c_str()) != 0) before.clear();
    }
    if (::rename(from->host.c_str(), to->host.c_str()) != 0) {
      int error = errno;
      if (!before.empty()) ::unlink(before.c_str());
      return fail(win32Error(error, to->host));
    }
    s.pendingRenames.push_back({to->host, before});
    if (::stat(to->host.c_str(), &st) == 0) s.movedIn[to->host].push_back(platform::test::FileIdentity::of(st));
    // The data goes with the name: committed or not, as it was.
    s.unsynced.erase(to->host);
    if (s.unsynced.erase(from->host) != 0) s.unsynced.insert(to->host);
  }
  // Write-through: the call returns once the rename is on the disk.
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) syncFolder(to->host);
  bool readOnly = isReadOnly(from->host);
  setReadOnlyMark(from->host, false);
  setReadOnlyMark(to->host, readOnly);
  // A replace that is on the disk but whose answer is a failure, as when the write-through's own
  // completion fails: the caller cannot tell it from one that did not happen.
  if (faulted("MoveFileExW landed")) return FALSE;
  return TRUE;
}

BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES securityAttributes) {
  platform::core::noteCall("CreateHardLinkW");
  if (fileName == nullptr || existingFileName == nullptr || securityAttributes != nullptr)
    return fail(ERROR_INVALID_PARAMETER);
  if (faulted("CreateHardLinkW")) return FALSE;
  if (powerOff("CreateHardLinkW")) return fail(ERROR_NOT_READY);
  const std::string newName = narrowPath(fileName), existing = narrowPath(existingFileName);
  auto to = mapForCall("CreateHardLinkW", newName.c_str());
  auto from = mapForCall("CreateHardLinkW", existing.c_str());
  if (!from || !to) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(from->host.c_str(), &st) != 0) return fail(win32Error(errno, from->host));
  // Files only: a folder (or anything but a file) has no second name.
  if (!S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  // Every link of a file is on its volume: one drive here.
  if (std::toupper(static_cast<unsigned char>(newName[0])) != std::toupper(static_cast<unsigned char>(existing[0])))
    return fail(ERROR_NOT_SAME_DEVICE);
  struct stat there {};
  if (::lstat(to->host.c_str(), &there) == 0) return fail(ERROR_ALREADY_EXISTS);
  // 1023 names made by this call beside the file's own: 1024 in all.
  if (st.st_nlink >= 1024) return fail(ERROR_TOO_MANY_LINKS);
  if (::link(from->host.c_str(), to->host.c_str()) != 0) {
    const int error = errno;
    return fail(error == EMLINK ? ERROR_TOO_MANY_LINKS : error == EXDEV ? ERROR_NOT_SAME_DEVICE : win32Error(error, to->host));
  }
  {
    // The new name is on the disk once its folder is synced; a power cut before that undoes it.
    FileState& s = FS();
    std::lock_guard<std::mutex> lk(s.mu);
    s.pendingRenames.push_back({to->host, ""});
  }
  // The read-only mark is the file's: it shows under the new name too.
  if (isReadOnly(from->host)) setReadOnlyMark(to->host, true);
  return TRUE;
}

UINT GetACP() { return CP_UTF8; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength) {
  if ((codePage != CP_ACP && codePage != CP_UTF8) || multiByte == nullptr || multiByteLength == 0 ||
      multiByteLength < -1 || wideLength < 0 || (wide == nullptr && wideLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
  std::u16string out = platform::text::toUtf16(std::string_view(multiByte, length));
  if (wideLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(wideLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(out.begin(), out.end(), wide);
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if ((codePage != CP_ACP && codePage != CP_UTF8) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
      multiByteLength < 0 || (multiByte == nullptr && multiByteLength != 0) || defaultChar != nullptr ||
      usedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = wideLength == -1 ? platform::text::wideLength(wide) + 1 : static_cast<size_t>(wideLength);
  std::string out = platform::text::toUtf8(std::u16string_view(wide, length));
  if (multiByteLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(multiByteLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(out.begin(), out.end(), multiByte);
  return static_cast<int>(out.size());
}

int _access(const char* path, int mode) {
  platform::core::noteCall("_access");
  if (mode != 0 && mode != 2 && mode != 4 && mode != 6) {
    errno = EINVAL;
    return -1;
  }
  if (auto f = platform::core::faultHit("_access")) {
    errno = static_cast<int>(*f);
    return -1;
  }
  if (powerOff("_access")) {
    errno = EIO;
    return -1;
  }
  auto m = mapForCall("_access", path);
  struct stat st {};
  if (!m || ::stat(m->host.c_str(), &st) != 0) {
    errno = ENOENT;
    return -1;
  }
  if ((mode & 2) != 0 && isReadOnly(m->host)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  platform::core::noteCall("CreateDirectoryA");
  if (pathName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (faulted("CreateDirectoryA")) return FALSE;
  bool validSecurity = true;
  auto security = platform::win32::securityText(securityAttributes, &validSecurity);
  if (!validSecurity) return fail(ERROR_INVALID_PARAMETER);
  auto m = mapForCall("CreateDirectoryA", pathName);
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  if (::mkdir(m->host.c_str(), 0777) != 0) {
    // A missing folder on the way is ERROR_PATH_NOT_FOUND whatever the last component.
    return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32Error(errno, m->host));
  }
  // The descriptor is kept as text for tests to read (access is not enforced).
  platform::win32::recordDirectorySecurity(m->host, security);
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
  platform::core::noteCall("RemoveDirectoryA");
  if (pathName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (faulted("RemoveDirectoryA")) return FALSE;
  auto m = mapForCall("RemoveDirectoryA", pathName);
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::stat(m->host.c_str(), &st) != 0) return fail(win32Error(errno, m->host));
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  if (m->driveRoot || isReadOnly(m->host)) return fail(ERROR_ACCESS_DENIED);
  if (::rmdir(m->host.c_str()) != 0) return fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : win32Error(errno, m->host));
  setReadOnlyMark(m->host, false);
  return TRUE;
}

FILE* _fsopen(const char* fileName, const char* mode, int shareFlag) {
  platform::core::noteCall("_fsopen");
  if (shareFlag != _SH_DENYRW && shareFlag != _SH_DENYWR && shareFlag != _SH_DENYRD && shareFlag != _SH_DENYNO) {
    errno = EINVAL;
    return nullptr;
  }
  int error = 0;
  FILE* f = openStream("_fsopen", fileName, mode, error);
  if (f == nullptr) errno = error;
  return f;
}

errno_t fopen_s(FILE** file, const char* fileName, const char* mode) {
  platform::core::noteCall("fopen_s");
  if (file == nullptr) return EINVAL;
  int error = 0;
  *file = openStream("fopen_s", fileName, mode, error);
  return *file != nullptr ? 0 : error;
}

int _fileno(FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::fileno(stream);
}

int _commit(int fd) {
  platform::core::noteCall("_commit");
  if (auto f = platform::core::faultHit("_commit")) {
    errno = static_cast<int>(*f);
    return -1;
  }
  if (powerOff("_commit")) {
    errno = EIO;
    return -1;
  }
  if (::fsync(fd) != 0) return -1;
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  auto writer = s.writers.find(fd);
  if (writer != s.writers.end()) s.unsynced.erase(writer->second);
  return 0;
}

// ---- Harness ----
namespace platform::test {

void Files::armPowerCut(const std::string& call, uint64_t nth) {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  s.powerCutAt = nth == 0 ? std::string() : call;
  s.powerCutCalls = nth;
}

bool Files::poweredOff() const {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.poweredOff;
}

void Files::powerCut() {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  s.powerCutAt.clear();
  applyPowerCutLocked(s);
  s.poweredOff = true;
}

void Files::powerOn() {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  s.powerCutAt.clear();
  s.poweredOff = false;
}

std::optional<FileIdentity> Files::firstRead(const std::string& hostPath) const {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.reads.find(hostPath);
  if (it == s.reads.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<FileIdentity> Files::reads(const std::string& hostPath) const {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.reads.find(hostPath);
  return it == s.reads.end() ? std::vector<FileIdentity>() : it->second;
}

std::vector<FileIdentity> Files::movedIn(const std::string& hostPath) const {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.movedIn.find(hostPath);
  return it == s.movedIn.end() ? std::vector<FileIdentity>() : it->second;
}

void Files::forgetReads() {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  s.reads.clear();
  s.movedIn.clear();
}

bool Files::setStateRoot(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(directory, ec);
  if (ec || directory.empty()) return false;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return false;
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.ownsRoot) {
    std::filesystem::remove_all(s.root, ec);
    s.ownsRoot = false;
  }
  s.root = dir.lexically_normal().string();
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  s.readOnly.clear();
  return true;
}

std::string Files::stateRoot() const {
  FileState& s = FS();
  std::lock_guard<std::mutex> lk(s.mu);
  return rootLocked(s);
}

std::optional<std::string> Files::hostPath(const std::string& windowsPath) const {
  auto m = mapPath(windowsPath, false);
  if (!m) return std::nullopt;
  return m->host;
}

void Files::setReadOnly(const std::string& windowsPath, bool readOnly) {
  if (auto m = mapPath(windowsPath, false)) setReadOnlyMark(m->host, readOnly);
}

bool Files::readOnly(const std::string& windowsPath) const {
  auto m = mapPath(windowsPath, false);
  return m && isReadOnly(m->host);
}

Files& files() {
  static Files f;
  return f;
}

}  // namespace platform::test
