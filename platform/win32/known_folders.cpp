// The known-folder query: only ProgramData, which maps below the state root like every path.
#include <cstdlib>
#include <cstring>

#include "kernel32_core.h"
#include "platform/core.h"
#include "shlobj.h"
#include "win32_files.h"

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE, PWSTR* path) {
  platform::core::noteCall("SHGetKnownFolderPath");
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  if (auto f = platform::core::faultHit("SHGetKnownFolderPath")) return *f != 0 ? static_cast<HRESULT>(*f) : E_FAIL;
  if (!(id == FOLDERID_ProgramData)) return E_INVALIDARG;
  static constexpr char kFolder[] = "C:\\ProgramData";
  if ((flags & KF_FLAG_CREATE) != 0 && !CreateDirectoryA(kFolder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return HRESULT_FROM_WIN32(GetLastError());
  auto* text = static_cast<PWSTR>(std::malloc(sizeof kFolder * sizeof(WCHAR)));
  if (text == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < sizeof kFolder; ++i) text[i] = static_cast<WCHAR>(kFolder[i]);
  *path = text;
  return S_OK;
}

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
