#include "DatabaseCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "DatabaseLayout.h"
#include "StateFiles.h"

namespace {

uint32_t Little(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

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

}  // namespace

const size_t kDatabaseRecordBytes = TemplateRecordSize;

std::string MainDatabaseFile(const std::string& folder) { return folder + "/" + MAIN_DATABASE_FILE_NAME; }

DatabaseFileState InspectDatabaseFile(const std::string& file) {
  DatabaseFileState state;
  struct stat st = {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return state;  // only a file that is not there is absent
    state.kind = DatabaseFileKind::Unreadable;
    state.holds = FileError("look at", file, errno);
    return state;
  }
  std::string bytes, error;
  if (!ReadFileWhole(file, bytes, error)) {
    state.kind = DatabaseFileKind::Unreadable;
    state.holds = error;
    return state;
  }
  const size_t length = bytes.size();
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
    if (headerLength > length) {
      state.holds = "its header says the header is " + Bytes(headerLength) + " long, but the file holds only " +
                    Bytes(length);
    } else if (headerLength + count * TemplateRecordSize > length) {
      state.holds = "it is cut short: its header counts " + std::to_string(count) + " records of " +
                    std::to_string(TemplateRecordSize) + " bytes after " + Bytes(headerLength) + " of header (" +
                    Bytes(headerLength + count * TemplateRecordSize) + "), but the file holds only " + Bytes(length);
    } else {
      state.kind = DatabaseFileKind::Whole;
    }
  }
  return state;
}
