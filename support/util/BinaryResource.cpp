#include "BinaryResource.h"

#include <cstring>

namespace {

struct LoadedResource {
  const void* data = nullptr;
  DWORD size = 0;
};

bool LoadBinaryResource(WORD id, LPCWSTR moduleName, LoadedResource& out) {
  HMODULE module = GetModuleHandleW(moduleName);  // null: the process's executable
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), u"BINARY");
  if (resource == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return false;
  out.size = SizeofResource(module, resource);
  out.data = LockResource(loaded);
  return true;
}

}  // namespace

DWORD GetBinaryResourceSize(WORD id, LPCWSTR moduleName) {
  LoadedResource r;
  return LoadBinaryResource(id, moduleName, r) ? r.size : 0;
}

bool CopyBinaryResource(WORD id, BYTE* buffer, DWORD bufferSize, LPCWSTR moduleName) {
  LoadedResource r;
  if (buffer == nullptr || !LoadBinaryResource(id, moduleName, r) || r.data == nullptr || bufferSize < r.size)
    return false;
  std::memset(buffer, 0, bufferSize);
  std::memcpy(buffer, r.data, r.size);
  return true;
}
