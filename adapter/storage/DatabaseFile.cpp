#include "DatabaseFile.h"

#include <io.h>
#include <share.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include <windows.h>

#include "util/FileUtil.h"
#include "util/TextConversion.h"

namespace {

// Appended to the database path for the file a rewrite goes to first.
constexpr char TemporarySuffix[] = ".new";
// Appended to the database path for the file as it was, kept aside while a change may be undone.
// Whatever stands at that name is removed as a kept file left behind: not the suffix of a backup
// made by hand (".bak", ".old"), which would be taken for one and lost; as short as the
// temporary's, so that no path fits the one and not the other.
constexpr char KeptSuffix[] = ".kpt";

// The wide forms of `path` and of its kept file's path.
HRESULT KeptPaths(const char* path, std::u16string& widePath, std::u16string& wideKept) {
  if (path == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  try {
    widePath = AnsiToWide(path);
    wideKept = AnsiToWide(std::string(path) + KeptSuffix);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return widePath.empty() || wideKept.empty() ? WINBIO_E_DATABASE_CORRUPTED : S_OK;
}

// Whether the path names a folder (which cannot be opened as a file); false when that cannot be
// told.
bool IsFolder(const char* path) {
  std::u16string wide;
  try {
    wide = AnsiToWide(path);
  } catch (const std::bad_alloc&) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return !wide.empty() && GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The answer for a file that could not be opened for reading: one that is not there (gone since it
// was found) or is a folder holds nothing readable, as a damaged one does not; a refusal (access,
// a sharing violation), a lack of memory or a failing disk is a failure of its own, which must not
// be taken for a file without records.
HRESULT OpenFailure(const char* path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return WINBIO_E_DATABASE_CORRUPTED;
    case EACCES:
    case EPERM:
      return IsFolder(path) ? WINBIO_E_DATABASE_CORRUPTED : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  }
}

HRESULT AttributesFailure(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
      return E_OUTOFMEMORY;
    case ERROR_SUCCESS:
      return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);  // failed without saying why: still no answer
    default:
      return HRESULT_FROM_WIN32(error);
  }
}

// The file's length through the open stream, left at the start; -1 when it cannot be measured.
long long StreamLength(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long long length = std::ftell(f);
  return std::fseek(f, 0, SEEK_SET) == 0 ? length : -1;
}

}  // namespace

HRESULT ProbeDatabaseFile(LPCWSTR path, bool& exists) {
  exists = false;
  if (path == nullptr) return S_OK;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
    exists = true;
    return S_OK;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
  return AttributesFailure(error);
}

HRESULT ProbeDatabaseFile(const char* path, bool& exists) {
  exists = false;
  if (path == nullptr) return S_OK;
  std::u16string wide;
  try {
    wide = AnsiToWide(path);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (wide.empty()) return S_OK;  // an empty path names no file
  return ProbeDatabaseFile(wide.c_str(), exists);
}

HRESULT ReadWholeFile(const char* path, std::vector<UCHAR>& bytes) {
  if (path == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  errno = 0;
  FILE* f = _fsopen(path, "rb", _SH_DENYNO);
  if (f == nullptr) return OpenFailure(path, errno);
  const long long length = StreamLength(f);
  HRESULT result = S_OK;
  std::vector<UCHAR> buffer;
  if (length < 0 || length >= 0xFFFFFFFFLL) {
    result = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  } else {
    try {
      buffer.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(result)) {
    // No more than was measured; a file that shrank in between is not read as whole, and a read
    // that comes short fails as any failed read does.
    const size_t read = buffer.empty() ? 0 : std::fread(buffer.data(), 1, buffer.size(), f);
    if (std::ferror(f) != 0 || read != buffer.size()) result = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
  }
  std::fclose(f);
  if (SUCCEEDED(result)) bytes.swap(buffer);
  return result;
}

HRESULT ReplaceWholeFile(const char* path, std::span<const UCHAR> bytes) {
  if (path == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  std::string temporary;
  std::u16string widePath, wideTemporary;
  try {
    temporary = std::string(path) + TemporarySuffix;
    widePath = AnsiToWide(path);
    wideTemporary = AnsiToWide(temporary);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (widePath.empty() || wideTemporary.empty()) return WINBIO_E_DATABASE_CORRUPTED;
  FILE* f = _fsopen(temporary.c_str(), "wb", _SH_DENYNO);
  if (f == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The new contents reach the disk before they take the old file's place: a power cut after the
  // replace must not leave a main file whose data was never written.
  written = std::fflush(f) == 0 && written;
  written = written && _commit(_fileno(f)) == 0;
  bool closed = std::fclose(f) == 0;
  // Write-through: the replace itself is on the disk when the call returns.
  if (!written || !closed ||
      !MoveFileExW(wideTemporary.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temporary.c_str());
    return WINBIO_E_DATABASE_CORRUPTED;
  }
  return S_OK;
}

HRESULT RemoveKeptFile(const char* path) {
  std::u16string widePath, wideKept;
  HRESULT result = KeptPaths(path, widePath, wideKept);
  if (FAILED(result)) return result;
  if (DeleteFileW(wideKept.c_str())) return S_OK;
  // Only "not there" is no kept file; anything else (refused, the disk) leaves it standing.
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
  return error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : WINBIO_E_DATABASE_CORRUPTED;
}

HRESULT KeepFileAside(const char* path) {
  std::u16string widePath, wideKept;
  HRESULT result = KeptPaths(path, widePath, wideKept);
  if (FAILED(result)) return result;
  // One a crash left is of an earlier change: the link is made afresh.
  result = RemoveKeptFile(path);
  if (FAILED(result)) return result;
  if (CreateHardLinkW(wideKept.c_str(), widePath.c_str(), nullptr)) return S_OK;
  return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : WINBIO_E_DATABASE_CORRUPTED;
}

HRESULT PutKeptFileBack(const char* path, std::span<const UCHAR> written) {
  std::u16string widePath, wideKept;
  HRESULT result = KeptPaths(path, widePath, wideKept);
  if (FAILED(result)) return result;
  std::vector<UCHAR> now, kept;
  result = ReadWholeFile(path, now);
  if (SUCCEEDED(result)) {
    try {
      result = ReadWholeFile((std::string(path) + KeptSuffix).c_str(), kept);
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  if (FAILED(result)) return result;
  if (now == kept) return S_OK;
  if (!std::equal(now.begin(), now.end(), written.begin(), written.end())) return S_FALSE;
  return MoveFileExW(wideKept.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? S_OK
             : WINBIO_E_DATABASE_CORRUPTED;
}

HRESULT ReadDatabaseFile(DatabaseContent& content, const char* path) {
  std::vector<UCHAR> file;
  HRESULT hr = ReadWholeFile(path, file);
  return FAILED(hr) ? hr : DecodeDatabaseImage(file, content);
}

HRESULT ReadLegacyDatabaseFile(DatabaseContent& content, const char* path) {
  std::vector<UCHAR> file;
  HRESULT hr = ReadWholeFile(path, file);
  return FAILED(hr) ? hr : DecodeLegacyImage(file, content.ShortRecords, content.LongRecords);
}

HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path, std::vector<UCHAR>& written) {
  written.clear();
  HRESULT hr = EncodeDatabaseImage(content, written);
  ReleaseKeptParts(content);
  return FAILED(hr) ? hr : ReplaceWholeFile(path, written);
}

HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path) {
  std::vector<UCHAR> image;
  return WriteDatabaseFile(content, path, image);
}

HRESULT WriteEmptyDatabaseFile(const char* path) {
  UCHAR image[DatabaseHeaderSize];
  EmptyDatabaseImage(image);
  HRESULT result = ReplaceWholeFile(path, image);
  return result == E_OUTOFMEMORY ? result : FAILED(result) ? WINBIO_E_DATABASE_CANT_CREATE : S_OK;
}
