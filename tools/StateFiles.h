// The state directory's files, for one run at a time: the lock that keeps a second run out until
// the first has saved, and whole-file replacement so that a file is never seen half written.
#pragma once

#include <string>

// An exclusive lock on a state directory, held from before any state is read until the object is
// destroyed (the process's end included). A second run waits for the first, saying so on stderr
// when the wait is longer than a moment.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Creates `directory` when missing and takes its lock. False with a reason when it cannot.
  bool take(const std::string& directory, const std::string& program, std::string& error);

 private:
  int fd_ = -1;
};

// Writes `text` to a temporary file beside `file`, flushes it to the disk and puts it in the
// file's place, so that the file holds either the old text or the new, whole. False with a reason.
bool WriteFileWhole(const std::string& file, const std::string& text, std::string& error);
// Puts `temporary` (written already, beside `file`) in `file`'s place the same way: flushed to the
// disk, renamed over the file, and the directory flushed. The temporary is removed on failure.
bool ReplaceFileWith(const std::string& temporary, const std::string& file, std::string& error);
// The file's whole text. False with a reason when it cannot be read.
bool ReadFileWhole(const std::string& file, std::string& text, std::string& error);
// "could not <verb> <file>: <strerror(errno)>"
std::string FileError(const char* verb, const std::string& file, int error);
