#include "DatabaseFile.h"

#include <share.h>

#include <cstdio>
#include <new>
#include <string>

#include <windows.h>

#include "util/FileUtil.h"

namespace {

// What QueryFileLength answers for a file it cannot open.
constexpr DWORD NoFileLength = 0xFFFFFFFF;
// Appended to the database path for the file a rewrite goes to first.
constexpr char TemporarySuffix[] = ".new";

// The narrow path (ANSI code page) as wide text for the wide file calls; empty when it cannot be
// converted.
std::u16string WidePath(const char* path) {
  int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (length <= 0) return {};
  std::u16string wide(static_cast<size_t>(length), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), length) != length) return {};
  wide.resize(static_cast<size_t>(length) - 1);  // the terminator stays behind data()
  return wide;
}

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
  std::string temporary = std::string(path) + TemporarySuffix;
  std::u16string widePath = WidePath(path);
  std::u16string wideTemporary = WidePath(temporary.c_str());
  if (widePath.empty() || wideTemporary.empty()) return WINBIO_E_DATABASE_CORRUPTED;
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
