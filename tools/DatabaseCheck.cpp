/*
 * Reads a database file through one descriptor and reads it again if it changes meanwhile. It then
 * sorts the bytes into a kind by checking the header's mark, length and record count against the
 * file's length. DatabaseRecords() pulls the fields of each counted record, but only from a file
 * judged Whole. Judge() has already checked that the header and every counted record lie inside
 * the bytes, so DatabaseRecords() indexes them without checking again. Multi-byte header fields
 * are read little-endian.
 */
#include "DatabaseCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DatabaseLayout.h"
#include "StateFiles.h"

namespace {

// How many times a file that changes while it is read is read again before it is reported.
constexpr int kReadAttempts = 5;

// Builds the value from the highest byte down; for example, bytes 34 12 at width 2 give 0x1234.
// The caller must ensure that at + width is no more than bytes.size().
uint32_t Little(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Gives at most count bytes, fewer when the string is shorter, as uppercase hex pairs separated by
// spaces.
std::string HexBytes(const std::string& bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(bytes[i]));
    text += pair;
  }
  return text;
}

std::string Bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The kind of a database file from its bytes, and what it holds in words.
void Judge(DatabaseFileState& state) {
  const std::string& bytes = state.bytes;
  const size_t length = bytes.size();
  // The kind stays ReadsAsEmpty for the empty, short and unmarked cases, and is changed only once
  // the mark matches.
  state.kind = DatabaseFileKind::ReadsAsEmpty;
  if (length == 0) {
    state.holds = "it is empty (0 bytes)";
  } else if (length < DatabaseHeaderFixedSize) {
    state.holds = "it holds only " + Bytes(length) + ", fewer than the " + std::to_string(DatabaseHeaderFixedSize) +
                  " bytes that start a database";
  } else if (Little(bytes, 0, 4) != DatabaseMagic) {
    state.holds = "it does not begin with the database's mark 70 80 68 66 (it begins " + HexBytes(bytes, 4) + ")";
  } else {
    const size_t count = Little(bytes, offsetof(DatabaseHeader, RecordCount), 2);
    const size_t headerLength = Little(bytes, offsetof(DatabaseHeader, HeaderLength), 2);
    state.kind = DatabaseFileKind::Damaged;
    // The checks run in order, and each one relies on the ones before it having passed.
    if (headerLength < DatabaseHeaderSize) {
      // The engine refuses such a file, and the storage would read its records over the header.
      state.holds = "its header says the header is " + Bytes(headerLength) + " long, shorter than the " +
                    std::to_string(DatabaseHeaderSize) + " bytes of a database header";
    } else if (headerLength > length) {
      state.holds = "its header says the header is " + Bytes(headerLength) + " long, but the file holds only " +
                    Bytes(length);
    } else if (headerLength + count * TemplateRecordSize > length) {
      state.holds = "it is cut short: its header counts " + std::to_string(count) + " records of " +
                    std::to_string(TemplateRecordSize) + " bytes after " + Bytes(headerLength) + " of header (" +
                    Bytes(headerLength + count * TemplateRecordSize) + "), but the file holds only " + Bytes(length);
    } else {
      // This is the only path that makes a file Whole, and DatabaseRecords() relies on it.
      state.kind = DatabaseFileKind::Whole;
    }
  }
}

}  // namespace

// The header declares this extern, so callers get the record size without DatabaseLayout.h.
const size_t kDatabaseRecordBytes = TemplateRecordSize;

std::string MainDatabaseFile(const std::string& folder) { return folder + "/" + MAIN_DATABASE_FILE_NAME; }

std::optional<platform::test::FileIdentity> FileIdentityOf(const std::string& file) {
  struct stat st = {};
  // Any stat failure gives nullopt, not only a missing file.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return platform::test::FileIdentity::of(st);
}

DatabaseFileState InspectDatabaseFile(const std::string& file) {
  DatabaseFileState state;
  // The bytes and identity are cleared, so an Unreadable state never carries partial data.
  auto unreadable = [&](const std::string& why) {
    state.kind = DatabaseFileKind::Unreadable;
    state.holds = why;
    state.bytes.clear();
    state.identity.reset();
    return state;
  };
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // One descriptor for the look and the read: the bytes judged are the bytes of the file looked
    // at. A directory opens too and is refused by its type; a pipe is never waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // The default-constructed state is Absent, with no bytes, text or identity.
      if (errno == ENOENT) return DatabaseFileState{};  // only a file that is not there is absent
      return unreadable(FileError("look at", file, errno));
    }
    struct stat before = {}, after = {};
    if (::fstat(fd, &before) != 0) {
      const int error = errno;
      ::close(fd);
      return unreadable(FileError("look at", file, error));
    }
    if (!S_ISREG(before.st_mode)) {
      ::close(fd);
      return unreadable(S_ISDIR(before.st_mode) ? file + " is a directory, not a file" : file + " is not a regular file");
    }
    std::string bytes;
    char buffer[65536];
    int error = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // An interrupted read is retried, a read of 0 means end of file, and any other error stops
      // the loop and is reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    // The second fstat runs only after a clean read, so its error never hides the read's error.
    if (error == 0 && ::fstat(fd, &after) != 0) error = errno;
    ::close(fd);
    if (error != 0) return unreadable(FileError("read", file, error));
    const platform::test::FileIdentity identity = platform::test::FileIdentity::of(before);
    // The file is read again when its identity changed between the two fstats, or when the count
    // of bytes read differs from the size at open; for example, a file that grows from 100 to 120
    // bytes during the read gives 120 ≠ 100.
    if (!(platform::test::FileIdentity::of(after) == identity) || bytes.size() != static_cast<size_t>(before.st_size))
      continue;
    state.bytes = std::move(bytes);
    state.identity = identity;
    Judge(state);
    return state;
  }
  // This is reached only after every attempt saw the file change.
  return unreadable(file + " kept changing while it was read (something is writing it: let it finish first)");
}

std::optional<std::vector<DatabaseRecord>> DatabaseRecords(const DatabaseFileState& state) {
  std::vector<DatabaseRecord> records;
  // An Absent or ReadsAsEmpty file gives an empty list, not nullopt: the stack reads no records
  // from it.
  if (state.kind == DatabaseFileKind::Absent || state.kind == DatabaseFileKind::ReadsAsEmpty) return records;
  // A Damaged or Unreadable file gives nullopt.
  if (state.kind != DatabaseFileKind::Whole) return std::nullopt;
  const std::string& bytes = state.bytes;
  const size_t count = Little(bytes, offsetof(DatabaseHeader, RecordCount), 2);
  const size_t headerLength = Little(bytes, offsetof(DatabaseHeader, HeaderLength), 2);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = headerLength + i * TemplateRecordSize;  // inside the file: the file is whole
    DatabaseRecord record;
    // The single-byte fields and the identity bytes are copied as they lie in the record.
    record.type = static_cast<uint8_t>(bytes[at + offsetof(TemplateRecord, RecordType)]);
    record.inUse = static_cast<uint8_t>(bytes[at + offsetof(TemplateRecord, InUse)]);
    record.kind = static_cast<uint8_t>(bytes[at + offsetof(TemplateRecord, IdentityKind)]);
    record.subfactor = static_cast<uint8_t>(bytes[at + offsetof(TemplateRecord, SubFactor)]);
    for (size_t b = 0; b < record.identity.size(); ++b)
      record.identity[b] = static_cast<uint8_t>(bytes[at + offsetof(TemplateRecord, Identity) + b]);
    records.push_back(record);
  }
  return records;
}

bool RecordPairsInShortEntries(const DatabaseRecord& record) {
  // A record pairs only when both its type and its in-use byte match.
  return record.type == RecordTypeShort && record.inUse == RecordInUse;
}
