#include "StateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// How long a second run waits quietly before it says what it is waiting for.
constexpr auto kQuietWait = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(50);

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

std::string DirectoryOf(const std::string& file) {
  std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

std::string FileError(const char* verb, const std::string& file, int error) {
  return std::string("could not ") + verb + " " + file + ": " + std::strerror(error);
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
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = FileError("create", temporary, errno);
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
  return ReplaceFileWith(temporary, file, error);
}

bool ReadFileWhole(const std::string& file, std::string& text, std::string& error) {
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
