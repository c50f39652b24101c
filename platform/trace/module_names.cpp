// Which module an address belongs to, and the name that module was loaded under.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/trace.h"
#include "trace_internal.h"

namespace platform::trace {
namespace {

struct Names {
  std::mutex mu;
  std::map<std::string, std::string> loadNames;  // canonical path -> load name
  std::map<std::string, std::string> canonical;  // path as the loader reports it -> canonical path
  std::atomic<uint64_t> generation{1};           // bumped by every change of loadNames
};
Names& N() {
  static Names* n = new Names;  // never destroyed: traces may come from static destructors
  return *n;
}

// Paths are compared after resolving links, so the harness may name a file as it likes.
std::string canonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

std::string fileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void setModuleLoadName(const std::string& path, const std::string& loadName) {
  std::string canon = canonicalPath(path);
  std::lock_guard<std::mutex> lk(N().mu);
  N().loadNames[canon] = loadName;
  N().generation++;
}

void clearModuleLoadName(const std::string& path) {
  std::string canon = canonicalPath(path);
  std::lock_guard<std::mutex> lk(N().mu);
  N().loadNames.erase(canon);
  N().generation++;
}

uint64_t moduleNamesGeneration() { return N().generation.load(); }

ModuleIdentity moduleOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return {nullptr, {}, "(unknown module)"};
  // The loader reports the main program with an empty name.
  std::string path = info.dli_fname != nullptr && info.dli_fname[0] != 0 ? info.dli_fname : "/proc/self/exe";
  return moduleOf(info.dli_fbase, path);
}

ModuleIdentity moduleOf(const void* base, const std::string& path) {
  if (base == nullptr && path.empty()) return {nullptr, {}, "(unknown module)"};
  ModuleIdentity id{base, path, {}};
  Names& n = N();
  std::unique_lock<std::mutex> lk(n.mu);
  auto c = n.canonical.find(path);
  if (c == n.canonical.end()) {
    lk.unlock();
    std::string canon = canonicalPath(path);
    lk.lock();
    c = n.canonical.emplace(path, canon).first;
  }
  auto named = n.loadNames.find(c->second);
  id.name = named != n.loadNames.end() ? named->second : fileName(c->second);
  return id;
}

std::string moduleNameOf(const void* address) { return moduleOf(address).name; }

}  // namespace platform::trace
