#include "StateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DatabaseLayout.h"

namespace {

// How long a second run waits quietly before it says what it is waiting for.
constexpr auto kQuietWait = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(50);
// The files a write probe makes and removes are named after this (a run killed in between leaves
// one; the bare name is what earlier runs used).
constexpr char kProbe[] = ".kvamoc-probe";

bool SyncPath(const std::string& path, int flags, std::string& error) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    error = FileError("open", path, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) error = FileError("flush", path, errno);
  ::close(fd);
  return ok;
}

// Clears the name `path` for a file this run creates: whatever is there (a file, a link of any
// kind, dangling or not, an empty folder) is removed. A folder that holds something is left alone,
// as it may be anyone's; the creation then fails on it.
void ClearName(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    ::rmdir(path.c_str());
  else
    ::unlink(path.c_str());
}

// Creates `path` as a new file of this run's own: the name is cleared first, and the creation
// neither follows a link nor opens anything that appeared there since (O_EXCL, O_NOFOLLOW), so
// that what is written lands in this folder and nowhere else. -1 with errno on failure.
int CreateNew(const std::string& path) {
  ClearName(path);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// The reason a file could not be made at `path`, in words: for a name that could not be cleared
// (EEXIST), what is there.
std::string CreateError(const std::string& path, int error) {
  if (error != EEXIST) return FileError("create", path, error);
  struct stat st = {};
  std::string there = "something that could not be removed";
  if (::lstat(path.c_str(), &st) == 0)
    there = S_ISDIR(st.st_mode)   ? "a folder that holds files"
            : S_ISLNK(st.st_mode) ? "a link that could not be removed"
            : S_ISREG(st.st_mode) ? "a file that could not be removed (it may be immutable or its folder "
                                    "may forbid removing it)"
                                  : "a special file that could not be removed";
  return "could not create " + path + ": " + there + " is in its place (it is left as it is: move it away)";
}

std::string DirectoryOf(const std::string& file) {
  std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

std::string FileError(const char* verb, const std::string& file, int error) {
  return std::string("could not ") + verb + " " + file + ": " + CauseOf(error);
}

std::string CauseOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "no space is left on the file system";
    case EACCES:
    case EPERM:
    case EROFS: return "it is not writable";
    case EIO: return "an I/O error";
    default: return std::strerror(error);
  }
}

std::string WriteProbe(const std::string& folder, size_t bytes) {
  // A name of its own, made exclusively: whatever sits at another name (a link, a folder) is
  // neither written through nor met.
  std::string name = folder + "/" + kProbe + "-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write in " + folder + ": " + CauseOf(errno);
  const std::string probe = name;
  const std::string block(std::max<size_t>(bytes, 1), '\0');
  int error = 0;
  for (size_t written = 0; written < block.size() && error == 0;) {
    ssize_t n = ::write(fd, block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else written += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  ::unlink(probe.c_str());
  return error == 0 ? std::string() : "cannot write in " + folder + ": " + CauseOf(error);
}

namespace {
// The name under which the stack keeps its database aside while a delete may be undone: its main
// database file's only. A file of another name that ends the same way is someone's, never a
// leftover.
constexpr char kKeptDatabaseFile[] = MAIN_DATABASE_FILE_NAME ".kpt";

bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> LeftoversIn(const std::string& folder, const std::vector<std::string>& files,
                                     bool anyTemporary) {
  std::error_code ec;
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    bool leftover = name.rfind(".replaced-", 0) == 0 || name.rfind(kProbe, 0) == 0 ||
                    (anyTemporary && (EndsWith(name, ".new") || name == kKeptDatabaseFile));
    for (const std::string& file : files) leftover = leftover || name == file + ".new";
    if (leftover) leftovers.push_back(entry.path().string());
  }
  return leftovers;
}
}  // namespace

void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& files, bool anyTemporary) {
  // Of any kind: a link (followed by nothing), a file, an empty folder.
  for (const std::string& path : LeftoversIn(folder, files, anyTemporary)) ClearName(path);
}

std::string LeftoverInTheWay(const std::string& folder, const std::vector<std::string>& files, bool anyTemporary) {
  for (const std::string& path : LeftoversIn(folder, files, anyTemporary)) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The stand-in's links and the probe's files are never written through: a save never meets
    // them.
    if (name.rfind(".replaced-", 0) == 0 || name.rfind(kProbe, 0) == 0) continue;
    struct stat st = {};
    const std::string there = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "a folder that holds files"
                                                                                      : "something that could not be removed";
    const std::string what = name == kKeptDatabaseFile
                                 ? "the name under which a delete keeps the template database aside"
                                 : "the name of the temporary file a save writes first";
    return path + " is in the way: " + there + " stands at " + what + " (it is left as it is: move it away)";
  }
  return "";
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

void NoteSaved() {
  static const long killAfter = [] {
    const char* text = std::getenv("KVAMOC_TEST_KILL_AFTER_SAVES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static std::atomic<long> saves{0};
  if (killAfter > 0 && ++saves == killAfter) ::raise(SIGKILL);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor lets the next run in
}

bool StateLock::take(const std::string& directory, const std::string& program, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    error = "could not create the state directory " + directory + ": " + ec.message();
    return false;
  }
  const std::string file = directory + "/.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = FileError("open", file, errno) + " (the lock that keeps runs on " + directory + " apart)";
    return false;
  }
  const auto quietUntil = std::chrono::steady_clock::now() + kQuietWait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = FileError("lock", file, errno);
      return false;
    }
    if (std::chrono::steady_clock::now() < quietUntil) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    std::fprintf(stderr, "%s: waiting for another run on %s to finish...\n", program.c_str(), directory.c_str());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = FileError("lock", file, errno);
        return false;
      }
    }
    break;
  }
  return true;
}

bool ReplaceFileWith(const std::string& temporary, const std::string& file, std::string& error) {
  if (!SyncPath(temporary, O_RDONLY, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    error = FileError("replace", file, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the directory that holds it is on the disk.
  return SyncPath(DirectoryOf(file), O_RDONLY | O_DIRECTORY, error);
}

bool WriteFileWhole(const std::string& file, const std::string& text, std::string& error) {
  const std::string temporary = file + ".new";
  int fd = CreateNew(temporary);
  if (fd < 0) {
    error = CreateError(temporary, errno);
    return false;
  }
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = FileError("write", temporary, n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    error = FileError("write", temporary, errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (!ReplaceFileWith(temporary, file, error)) return false;
  NoteSaved();
  return true;
}

bool NoLinkBelow(const std::string& base, const std::string& path, std::string& error) {
  if (path.compare(0, base.size(), base) != 0) return true;
  for (size_t at = base.size(); at < path.size();) {
    at = path.find('/', at + 1);
    if (at == std::string::npos) at = path.size();
    const std::string part = path.substr(0, at);
    struct stat st = {};
    if (::lstat(part.c_str(), &st) != 0) return true;  // not there yet: made as a folder
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(part, ec).string();
      error = part + " is a link" + (target.empty() ? std::string() : " (to " + target + ")") +
              ": nothing of the state directory is written through a link below it (put the folder it stands "
              "for in its place, or remove it)";
      return false;
    }
  }
  return true;
}

bool SyncFolder(const std::string& folder, std::string& error) {
  return SyncPath(folder, O_RDONLY | O_DIRECTORY, error);
}

bool IsFile(const std::string& path, std::string& error) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) {
    error = FileError("look at", path, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a directory, not a file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  return true;
}

bool IsReadOnly(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return false;  // made when written
  // A file whose write permissions are all off is read-only for everyone, the superuser too: it is
  // never replaced behind its owner's back (a rename would replace it, whatever its mode).
  return ::access(path.c_str(), W_OK) != 0 || (!S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0);
}

bool ReadFileWhole(const std::string& file, std::string& text, std::string& error) {
  // A directory opens as a stream that reads as empty, and a pipe may never end: neither is read.
  if (!IsFile(file, error)) return false;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  if (in) all << in.rdbuf();
  if (!in || in.bad()) {
    error = FileError("read", file, errno != 0 ? errno : EIO);
    return false;
  }
  text = all.str();
  return true;
}
