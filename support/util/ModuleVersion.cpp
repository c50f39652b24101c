/*
 * Reads the fixed block of a loaded module's version resource and hands out its file version,
 * either as the two raw 32-bit words or as dotted text. Both public functions share one lookup and
 * return without touching their outputs when that lookup finds nothing.
 */
#include "ModuleVersion.h"

#include <cstdio>

namespace {
// The fixed file information of the module's version resource, or null.
const VS_FIXEDFILEINFO* FindFixedFileInfo(LPCWSTR moduleName) {
  HMODULE module = GetModuleHandleW(moduleName);  // null: the process's executable
  // Only the version resource with identifier 1 is looked at; a module without one yields null.
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION);
  if (resource == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return nullptr;
  LPVOID block = LockResource(loaded);
  if (block == nullptr) return nullptr;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The root path asks for the fixed block, and a block shorter than the structure is refused so
  // the fields read later stay inside it.
  if (!VerQueryValueW(block, u"\\", reinterpret_cast<LPVOID*>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return nullptr;
  return info;
}
}  // namespace

void GetModuleFileVersion(DWORD* mostSignificant, DWORD* leastSignificant, LPCWSTR moduleName) {
  const VS_FIXEDFILEINFO* info = FindFixedFileInfo(moduleName);
  if (info == nullptr) return;
  *mostSignificant = info->dwFileVersionMS;
  *leastSignificant = info->dwFileVersionLS;
}

void FormatModuleFileVersion(char* text, size_t size, LPCWSTR moduleName) {
  const VS_FIXEDFILEINFO* info = FindFixedFileInfo(moduleName);
  // A zero size returns before the buffer is touched.
  if (info == nullptr || size == 0) return;
  // Zeroing first leaves nothing stale after the terminator; snprintf cuts text that does not fit,
  // so a size of 4 gives "2.3".
  std::memset(text, 0, size);
  std::snprintf(text, size, "%d.%d.%d.%d", static_cast<int>(info->dwFileVersionMS >> 16),
                static_cast<int>(info->dwFileVersionMS & 0xFFFF), static_cast<int>(info->dwFileVersionLS >> 16),
                static_cast<int>(info->dwFileVersionLS & 0xFFFF));
}
