#include "DatabaseFile.h"

#include <share.h>

#include <cstdio>
#include <new>
#include <string>

#include <windows.h>

#include "util/FileUtil.h"
#include "util/TextConversion.h"

namespace {

// What QueryFileLength answers for a file it cannot open.
constexpr DWORD NoFileLength = 0xFFFFFFFF;
// Appended to the database path for the file a rewrite goes to first.
constexpr char TemporarySuffix[] = ".new";

}  // namespace

HRESULT ReadWholeFile(const char* path, std::vector<UCHAR>& bytes) {
  if (path == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  DWORD length = QueryFileLength(path);
  if (length == NoFileLength) return WINBIO_E_DATABASE_CORRUPTED;
  std::vector<UCHAR> buffer;
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    return WINBIO_E_DATABASE_CORRUPTED;
  }
  FILE* f = _fsopen(path, "rb", _SH_DENYNO);
  if (f == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  // No more than was measured; a file that shrank in between is not read as whole.
  size_t read = length == 0 ? 0 : std::fread(buffer.data(), 1, length, f);
  bool failed = read != length || std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return WINBIO_E_DATABASE_CORRUPTED;
  bytes.swap(buffer);
  return S_OK;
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
    return WINBIO_E_DATABASE_CORRUPTED;
  }
  if (widePath.empty()) return WINBIO_E_DATABASE_CORRUPTED;
  FILE* f = _fsopen(temporary.c_str(), "wb", _SH_DENYNO);
  if (f == nullptr) return WINBIO_E_DATABASE_CORRUPTED;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  written = std::fflush(f) == 0 && written;
  bool closed = std::fclose(f) == 0;
  if (!written || !closed ||
      !MoveFileExW(wideTemporary.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(temporary.c_str());
    return WINBIO_E_DATABASE_CORRUPTED;
  }
  return S_OK;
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

HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path) {
  std::vector<UCHAR> image;
  HRESULT hr = EncodeDatabaseImage(content, image);
  ReleaseKeptParts(content);
  return FAILED(hr) ? hr : ReplaceWholeFile(path, image);
}

HRESULT WriteEmptyDatabaseFile(const char* path) {
  std::vector<UCHAR> image = EmptyDatabaseImage();
  return FAILED(ReplaceWholeFile(path, image)) ? WINBIO_E_DATABASE_CANT_CREATE : S_OK;
}
