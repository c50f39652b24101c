// RegOpenKeyExW, RegQueryValueExW, RegCloseKey over the registry store. Open keys are handles of
// their own (not kernel handles): a path and the access they were opened with.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "win32_registry.h"

namespace {

namespace reg = platform::win32::registry;

struct OpenKey {
  std::u16string path;
  REGSAM access = 0;
};

struct KeyTable {
  std::mutex mu;
  std::map<uintptr_t, OpenKey> open;
  uintptr_t next = 0x00A00000;  // apart from the kernel handle range, so a mix-up fails
};
KeyTable& T() {
  static KeyTable* t = new KeyTable;
  return *t;
}

// The key behind a handle: the predefined root (all access) or an open key.
bool resolve(HKEY key, OpenKey& out) {
  if (key == HKEY_LOCAL_MACHINE) {
    out = {u"HKEY_LOCAL_MACHINE", KEY_READ | KEY_WRITE};
    return true;
  }
  std::lock_guard<std::mutex> lk(T().mu);
  auto it = T().open.find(reinterpret_cast<uintptr_t>(key));
  if (it == T().open.end()) return false;
  out = it->second;
  return true;
}

std::u16string_view view(LPCWSTR text) {
  return text != nullptr ? std::u16string_view(text, platform::text::wideLength(text)) : std::u16string_view();
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  platform::core::noteCall("RegOpenKeyExW");
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey parent;
  if (!resolve(key, parent)) return ERROR_INVALID_HANDLE;
  if (auto f = platform::core::faultHit("RegOpenKeyExW")) return static_cast<LSTATUS>(*f);
  std::u16string path = reg::joinPath(parent.path, view(subKey));
  if (!reg::keyExists(path)) return ERROR_FILE_NOT_FOUND;
  std::lock_guard<std::mutex> lk(T().mu);
  T().next += 4;
  T().open[T().next] = {std::move(path), desired};
  *result = reinterpret_cast<HKEY>(T().next);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  platform::core::noteCall("RegQueryValueExW");
  OpenKey k;
  if (!resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  if ((k.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (auto f = platform::core::faultHit("RegQueryValueExW")) return static_cast<LSTATUS>(*f);
  auto value = reg::queryValue(k.path, view(valueName));
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = value->type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  auto needed = static_cast<DWORD>(value->data.size());
  if (data != nullptr) {
    if (*dataSize < needed) {
      *dataSize = needed;
      return ERROR_MORE_DATA;
    }
    if (needed != 0) std::memcpy(data, value->data.data(), needed);
  }
  *dataSize = needed;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  platform::core::noteCall("RegCloseKey");
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    if (T().open.erase(reinterpret_cast<uintptr_t>(key)) != 0) return ERROR_SUCCESS;
  }
  platform::core::violation("win32", "RegCloseKey: closing a closed or unknown key");
  return ERROR_INVALID_HANDLE;
}
