#include "FileUtil.h"

#include <io.h>
#include <share.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr DWORD kNoLength = 0xFFFFFFFF;
constexpr size_t kMaxPath = 260;

// The continuation bytes a UTF-8 lead byte announces; -1 for a byte that cannot lead.
int ContinuationCount(unsigned char lead) {
  if (lead < 0x80) return 0;
  if ((lead & 0xE0) == 0xC0) return 1;
  if ((lead & 0xF0) == 0xE0) return 2;
  if ((lead & 0xF8) == 0xF0) return 3;
  return -1;
}

// The narrow path in the ANSI code page (UTF-8) as wide text for the wide system calls. A
// malformed sequence becomes U+FFFD, so such a path names no file rather than another one. False,
// with `wide` empty, when there is no memory for the text.
bool WidenPath(const char* path, std::u16string& wide) noexcept try {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  while (*p != 0) {
    unsigned char lead = *p;
    int extra = ContinuationCount(lead);
    char32_t code = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    ++p;
    bool ok = extra >= 0;
    // A byte that does not continue the sequence (the terminating NUL included) is not consumed.
    for (int i = 0; ok && i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) {
        ok = false;
      } else {
        code = code << 6 | (*p & 0x3F);
        ++p;
      }
    }
    constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  wide.swap(out);
  return true;
} catch (const std::bad_alloc&) {
  wide.clear();
  return false;
}

// Binary input stream shared for reading and writing.
FILE* OpenForReading(const char* path) { return _fsopen(path, "rb", _SH_DENYNO); }

// Creates or truncates the file and writes `header`, then the data, through a binary stream.
// 0, the errno of opening, or EIO when a write, the flush or the close fails.
errno_t WriteWhole(const char* path, std::string_view header, const BYTE* data, DWORD size) {
  if (path == nullptr || (data == nullptr && size > 0)) return EINVAL;
  FILE* f = nullptr;
  errno_t opened = fopen_s(&f, path, "wb");
  if (opened != 0 || f == nullptr) return opened != 0 ? opened : EIO;
  bool written = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  written = written && (size == 0 || std::fwrite(data, 1, size, f) == size);
  bool flushed = std::fflush(f) == 0;
  bool closed = std::fclose(f) == 0;
  return written && flushed && closed ? 0 : EIO;
}

}  // namespace

bool ProbePath(const char* path, bool& exists) {
  exists = false;
  if (path == nullptr) return true;
  std::u16string wide;
  if (!WidenPath(path, wide)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    return error != ERROR_NOT_ENOUGH_MEMORY;
  }
  exists = data.dwFileAttributes != INVALID_FILE_ATTRIBUTES;
  return true;
}

bool PathExists(const char* path) {
  bool exists = false;
  return ProbePath(path, exists) && exists;
}

bool MakeDirectory(const char* path) { return path != nullptr && CreateDirectoryA(path, nullptr) != FALSE; }

bool RemoveDirectoryIfExists(const char* path) {
  return PathExists(path) && RemoveDirectoryA(path) != FALSE;
}

bool DeleteFileIfExists(const char* path) {
  if (path == nullptr) return false;
  if (DeleteFileA(path)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  // A read-only file refuses deletion until its attributes are back to normal.
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  return DeleteFileA(path) != FALSE;
}

DWORD QueryFileLength(const char* path) {
  if (path == nullptr) return kNoLength;
  FILE* f = OpenForReading(path);
  if (f == nullptr) return kNoLength;
  long long length = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::fclose(f);
  return length < 0 ? kNoLength : static_cast<DWORD>(length);
}

bool ReadFileBytes(const char* path, BYTE* buffer, DWORD size) {
  if (!PathExists(path) || (buffer == nullptr && size > 0)) return false;
  FILE* f = OpenForReading(path);
  if (f == nullptr) return false;
  if (size > 0) std::fread(buffer, 1, size, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return !failed;
}

bool WriteFileBytes(const char* path, const BYTE* data, DWORD size) { return WriteWhole(path, "", data, size) == 0; }

bool FileExists(const char* path) { return path != nullptr && _access(path, 0) == 0; }

int MakeDirectoryPath(const char* path) {
  if (path == nullptr || std::strlen(path) > kMaxPath) return -1;
  char prefix[kMaxPath + 1] = {};
  for (size_t at = 0; path[at] != 0; ++at) {
    if (path[at] != '\\' && path[at] != '/') continue;
    std::memcpy(prefix, path, at);
    prefix[at] = 0;
    // A drive ("C:") or an empty prefix is a root that is there already.
    if (at == 0 || (at == 2 && prefix[1] == ':')) continue;
    if (_access(prefix, 0) != 0 && !CreateDirectoryA(prefix, nullptr)) return -1;
  }
  return 0;
}

errno_t WriteFileStdio(const char* path, const BYTE* data, DWORD size) { return WriteWhole(path, "", data, size); }

int WriteFileDirect(const BYTE* data, DWORD size, const char* path) { return WriteWhole(path, "", data, size) == 0 ? 1 : 0; }

bool WritePgmFile(const char* path, const BYTE* data, DWORD size, int width, int height) {
  char header[64];
  std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", width, height);
  return WriteWhole(path, header, data, size) == 0;
}

void GetProgramDataFolder(char* folder, const char* subfolder) {
  if (folder == nullptr) return;
  std::memset(folder, 0, kMaxPath);
  PWSTR programData = nullptr;
  // Without memory for the path the folder is not had: the buffer stays empty.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &programData)) &&
      programData != nullptr) try {
    std::string path;
    int length = WideCharToMultiByte(CP_ACP, 0, programData, -1, nullptr, 0, nullptr, nullptr);
    if (length > 0) {
      path.resize(static_cast<size_t>(length));
      WideCharToMultiByte(CP_ACP, 0, programData, -1, path.data(), length, nullptr, nullptr);
      path.resize(static_cast<size_t>(length) - 1);
      path += "\\Korvale";
      if (subfolder != nullptr) path += std::string("\\") + subfolder;
      // A path that does not fit the buffer is not given out cut short.
      if (path.size() < kMaxPath) std::memcpy(folder, path.c_str(), path.size() + 1);
    }
  } catch (const std::bad_alloc&) {
    std::memset(folder, 0, kMaxPath);
  }
  CoTaskMemFree(programData);
}
