// The harness side of the win32 module: registry presets and read-back, the OS profile, and the
// module registry (load names, versions, "BINARY" resources).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "win32_modules.h"

namespace platform::test {

// ---- Registry ----
using RegistryValue = platform::win32::registry::Value;

struct RegistryEntry {
  std::string path;
  std::string name;
  RegistryValue value;
};

class Registry {
 public:
  // Back to the default store: only the OS profile's values under
  // HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
  void reset();
  void preset(const std::vector<RegistryEntry>& entries);
  void createKey(const std::string& path);
  bool keyExists(const std::string& path) const;
  void set(const std::string& path, const std::string& name, const RegistryValue& value);
  bool remove(const std::string& path, const std::string& name);
  std::optional<RegistryValue> get(const std::string& path, const std::string& name) const;
  // Every value of a key, by name.
  std::map<std::string, RegistryValue> values(const std::string& path) const;
  // A text file of keys and values. Values that follow the OS profile are not written (their
  // deletion is); load replaces the whole store and leaves it untouched on error.
  bool save(const std::string& file, std::string* error = nullptr) const;
  bool load(const std::string& file, std::string* error = nullptr);
};
Registry& registry();

// ---- OS profile ----
struct OsProfile {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 26100;
  DWORD ubr = 1;
  WORD architecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
};
// The registry's CurrentVersion values follow it unless a test set or deleted them.
void setOsProfile(const OsProfile& profile);
OsProfile osProfile();

// ---- Modules ----
struct FileVersion {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;
  bool operator==(const FileVersion&) const = default;
};

class Modules {
 public:
  // Registers (or finds) a module under the name it is loaded as, e.g. "CorvantaMocWbdi.dll".
  // `path` is the loaded file: traces from code inside it then carry the load name.
  HMODULE registerModule(const std::string& loadName, const std::string& path = "");
  // Forgets a module; its handle and resources are invalid afterwards.
  bool unregisterModule(const std::string& loadName);
  // The host executable's entry (default version 10.0.26100.1, no "BINARY" resources).
  HMODULE host() const;
  std::string hostName() const;
  // These register the name when it is not known yet.
  void setVersion(const std::string& loadName, FileVersion version);
  void setResource(const std::string& loadName, WORD id, std::vector<BYTE> bytes);
  bool removeResource(const std::string& loadName, WORD id);
  // Only the host executable, with its defaults.
  void reset();
};
Modules& modules();

}  // namespace platform::test
