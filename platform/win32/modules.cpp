// The module registry: load names, handles, file versions and "BINARY" resources; the calls that
// find modules and read their resources; the version resource built from the file version.
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "win32_internal.h"
#include "win32_modules.h"

namespace platform::win32 {
namespace {

using platform::test::FileVersion;

constexpr FileVersion kHostVersion{10, 0, 26100, 1};
constexpr WORD kBinaryVersionId = 1;
constexpr WORD kRtVersion = 16;

// The version resource: a VS_VERSIONINFO header (length, value length, type, the key
// "VS_VERSION_INFO" padded to 32-bit alignment) followed by the VS_FIXEDFILEINFO, no children.
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
constexpr size_t kFixedInfoOffset = 40;
constexpr size_t kVersionBlockSize = kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO);
static_assert(6 + sizeof(kVersionKey) <= kFixedInfoOffset);

struct Resource {
  std::unique_ptr<BYTE[]> data;  // never null, even for an empty resource
  DWORD size = 0;
};
using ResourcePtr = std::shared_ptr<Resource>;

struct Module {
  std::string loadName;
  HMODULE handle = nullptr;
  std::string path;
  FileVersion version;
  std::map<WORD, ResourcePtr> binary;
  ResourcePtr versionBlock;
  FileVersion versionBlockOf;
  // Replaced resources stay readable while the module is registered: product code may still hold
  // a pointer from LockResource.
  std::vector<ResourcePtr> retired;
};

struct ModuleTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Module>> byName;  // by folded load name
  std::map<uintptr_t, Module*> byHandle;
  std::map<const Resource*, Module*> live;  // every resource handle that may be used
  Module* host = nullptr;
  uintptr_t nextHandle = 0x7FFA00000000;

  ModuleTable() { makeHost(nullptr); }

  static std::string hostFileName() {
    char buf[PATH_MAX];
    std::string path = realpath("/proc/self/exe", buf) != nullptr ? buf : "host";
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  void makeHost(HMODULE handle) {
    auto m = std::make_unique<Module>();
    m->loadName = hostFileName();
    m->handle = handle != nullptr ? handle : newHandle();
    m->version = kHostVersion;
    host = m.get();
    byHandle[reinterpret_cast<uintptr_t>(m->handle)] = host;
    byName[foldCase(m->loadName)] = std::move(m);
  }

  HMODULE newHandle() {
    nextHandle += 0x100000;
    return reinterpret_cast<HMODULE>(nextHandle);
  }

  Module* find(const std::string& loadName) {
    auto it = byName.find(foldCase(loadName));
    return it == byName.end() ? nullptr : it->second.get();
  }

  Module* findOrAdd(const std::string& loadName) {
    if (Module* m = find(loadName)) return m;
    auto m = std::make_unique<Module>();
    m->loadName = loadName;
    m->handle = newHandle();
    Module* raw = m.get();
    byHandle[reinterpret_cast<uintptr_t>(raw->handle)] = raw;
    byName[foldCase(loadName)] = std::move(m);
    return raw;
  }

  Module* byModuleHandle(HMODULE h) {
    if (h == nullptr) return host;
    auto it = byHandle.find(reinterpret_cast<uintptr_t>(h));
    return it == byHandle.end() ? nullptr : it->second;
  }

  ResourcePtr addResource(Module* owner, const BYTE* bytes, size_t size) {
    auto r = std::make_shared<Resource>();
    r->data = std::make_unique<BYTE[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(r->data.get(), bytes, size);
    r->size = static_cast<DWORD>(size);
    live[r.get()] = owner;
    return r;
  }

  void drop(Module* m) {
    auto forget = [&](const ResourcePtr& r) {
      if (r) live.erase(r.get());
    };
    for (auto& [id, r] : m->binary) forget(r);
    for (auto& r : m->retired) forget(r);
    forget(m->versionBlock);
    if (!m->path.empty()) platform::trace::clearModuleLoadName(m->path);
    byHandle.erase(reinterpret_cast<uintptr_t>(m->handle));
    byName.erase(foldCase(m->loadName));
  }

  Resource* versionBlock(Module* m) {
    if (!m->versionBlock || !(m->versionBlockOf == m->version)) {
      BYTE block[kVersionBlockSize] = {};
      auto put16 = [&](size_t at, WORD v) { std::memcpy(block + at, &v, sizeof v); };
      put16(0, static_cast<WORD>(kVersionBlockSize));
      put16(2, static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)));
      put16(4, 0);  // binary value
      std::memcpy(block + 6, kVersionKey, sizeof kVersionKey);
      VS_FIXEDFILEINFO info{};
      info.dwSignature = VS_FFI_SIGNATURE;
      info.dwStrucVersion = VS_FFI_STRUCVERSION;
      info.dwFileVersionMS = static_cast<DWORD>(m->version.major) << 16 | m->version.minor;
      info.dwFileVersionLS = static_cast<DWORD>(m->version.build) << 16 | m->version.revision;
      info.dwProductVersionMS = info.dwFileVersionMS;
      info.dwProductVersionLS = info.dwFileVersionLS;
      std::memcpy(block + kFixedInfoOffset, &info, sizeof info);
      if (m->versionBlock) m->retired.push_back(m->versionBlock);
      m->versionBlock = addResource(m, block, sizeof block);
      m->versionBlockOf = m->version;
    }
    return m->versionBlock.get();
  }
};

ModuleTable& M() {
  static ModuleTable* t = new ModuleTable;
  return *t;
}

std::u16string_view view(LPCWSTR text) {
  return text != nullptr ? std::u16string_view(text, platform::text::wideLength(text)) : std::u16string_view();
}

WORD intResource(LPCWSTR p) { return static_cast<WORD>(reinterpret_cast<ULONG_PTR>(p)); }

}  // namespace
}  // namespace platform::win32

using platform::win32::M;

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  platform::core::noteCall("GetModuleHandleW");
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  if (moduleName == nullptr) return t.host->handle;
  std::string name = platform::text::toUtf8(platform::win32::view(moduleName));
  size_t slash = name.find_last_of("\\/");
  if (name.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) name += ".dll";
  if (platform::win32::Module* m = t.find(name)) return m->handle;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  using platform::win32::intResource;
  platform::core::noteCall("FindResourceW");
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  platform::win32::Module* m = t.byModuleHandle(module);
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (auto f = platform::core::faultHit("FindResourceW", m->loadName.c_str())) {
    SetLastError(static_cast<DWORD>(*f));
    return nullptr;
  }
  platform::win32::Resource* found = nullptr;
  if (IS_INTRESOURCE(type)) {
    if (intResource(type) != platform::win32::kRtVersion) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return nullptr;
    }
    if (IS_INTRESOURCE(name) && intResource(name) == platform::win32::kBinaryVersionId) found = t.versionBlock(m);
  } else {
    if (platform::win32::foldCase(platform::win32::view(type)) != u"binary" || m->binary.empty()) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return nullptr;
    }
    if (IS_INTRESOURCE(name)) {
      auto it = m->binary.find(intResource(name));
      if (it != m->binary.end()) found = it->second.get();
    }
  }
  if (found == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(found);
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  platform::core::noteCall("LoadResource");
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(reinterpret_cast<const platform::win32::Resource*>(resource));
  if (it == t.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (auto f = platform::core::faultHit("LoadResource", it->second->loadName.c_str())) {
    SetLastError(static_cast<DWORD>(*f));
    return nullptr;
  }
  return it->first->data.get();
}

LPVOID LockResource(HGLOBAL resourceData) { return resourceData; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(reinterpret_cast<const platform::win32::Resource*>(resource));
  if (it == t.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->first->size;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
  using namespace platform::win32;
  platform::core::noteCall("VerQueryValueW");
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (view(subBlock) != u"\\") {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The block has no size beside it: its own length field is all there is to trust.
  const auto* b = static_cast<const BYTE*>(block);
  WORD total = 0;
  WORD valueLength = 0;
  std::memcpy(&total, b, sizeof total);
  std::memcpy(&valueLength, b + 2, sizeof valueLength);
  if (total < kVersionBlockSize || valueLength != sizeof(VS_FIXEDFILEINFO) ||
      std::memcmp(b + 6, kVersionKey, sizeof kVersionKey) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD signature = 0;
  std::memcpy(&signature, b + kFixedInfoOffset, sizeof signature);
  if (signature != VS_FFI_SIGNATURE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *buffer = const_cast<BYTE*>(b + kFixedInfoOffset);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

// ---- Harness ----
namespace platform::test {
using platform::win32::Module;

HMODULE Modules::registerModule(const std::string& loadName, const std::string& path) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  Module* m = t.findOrAdd(loadName);
  if (!path.empty() && path != m->path) {
    if (!m->path.empty()) platform::trace::clearModuleLoadName(m->path);
    m->path = path;
    platform::trace::setModuleLoadName(path, m->loadName);
  }
  return m->handle;
}

bool Modules::unregisterModule(const std::string& loadName) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  Module* m = t.find(loadName);
  if (m == nullptr || m == t.host) return false;
  t.drop(m);
  return true;
}

HMODULE Modules::host() const {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.host->handle;
}

std::string Modules::hostName() const {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.host->loadName;
}

void Modules::setVersion(const std::string& loadName, FileVersion version) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  t.findOrAdd(loadName)->version = version;
}

void Modules::setResource(const std::string& loadName, WORD id, std::vector<BYTE> bytes) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  Module* m = t.findOrAdd(loadName);
  auto& slot = m->binary[id];
  if (slot) m->retired.push_back(slot);
  slot = t.addResource(m, bytes.data(), bytes.size());
}

bool Modules::removeResource(const std::string& loadName, WORD id) {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  Module* m = t.find(loadName);
  if (m == nullptr) return false;
  auto it = m->binary.find(id);
  if (it == m->binary.end()) return false;
  m->retired.push_back(it->second);
  m->binary.erase(it);
  return true;
}

void Modules::reset() {
  auto& t = M();
  std::lock_guard<std::mutex> lk(t.mu);
  // The host keeps its handle: product code may have kept it from an earlier call.
  HMODULE hostHandle = t.host->handle;
  std::vector<Module*> all;
  for (auto& [name, m] : t.byName) all.push_back(m.get());
  for (Module* m : all) t.drop(m);
  t.makeHost(hostHandle);
}

Modules& modules() {
  static Modules m;
  return m;
}

}  // namespace platform::test
