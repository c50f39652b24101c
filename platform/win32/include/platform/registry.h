// The registry store for the rest of the stand-in (the WDF registry calls, the harness). Paths are
// full, starting at the root key ("HKEY_LOCAL_MACHINE\\SYSTEM\\..."; "HKLM" is accepted too);
// key and value names compare without regard to case. Product code uses the Reg* calls instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32_registry.h"

namespace platform::win32::registry {

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;

  static Value dword(DWORD v);
  // REG_SZ: UTF-16 with the terminating NUL.
  static Value string(std::u16string_view text);
  static Value string(std::string_view utf8);
  static Value binary(std::vector<BYTE> bytes);
  // REG_MULTI_SZ: each string NUL-terminated, then one more NUL.
  static Value multiString(const std::vector<std::string>& utf8);

  // Empty when the type differs or the data are malformed for it.
  std::optional<DWORD> asDword() const;
  std::optional<std::string> asString() const;
  std::optional<std::vector<std::string>> asMultiString() const;

  bool operator==(const Value&) const = default;
};

bool keyExists(std::u16string_view path);
// Creates the key and any missing parents.
void createKey(std::u16string_view path);
std::optional<Value> queryValue(std::u16string_view path, std::u16string_view name);
// Creates the key when missing. Replaces a value that follows the OS profile for good.
void assignValue(std::u16string_view path, std::u16string_view name, Value value);
bool deleteValue(std::u16string_view path, std::u16string_view name);
// "A\\B" + "C\\D" -> "A\\B\\C\\D"; an empty part adds nothing.
std::u16string joinPath(std::u16string_view parent, std::u16string_view sub);

}  // namespace platform::win32::registry
