/*
 * Registers a library a host loaded under its load name and, when the library exports
 * PlatformModuleResources, records that table's version and each of its binary resources in the
 * module registry.
 */
#include "module_registration.h"

#include <dlfcn.h>

#include <vector>

#include "platform/module_resources.h"
#include "platform/win32_test.h"

namespace platform::hosts {

void registerLoadedModule(void* handle, const std::string& loadName, const std::string& path) {
  auto& modules = platform::test::modules();
  modules.registerModule(loadName, path);
  using ResourcesFn = const KvaModuleResources* (*)();
  // The export is optional: a library without it is still registered, with no version and no
  // resources.
  if (auto resources = reinterpret_cast<ResourcesFn>(dlsym(handle, "PlatformModuleResources"))) {
    const KvaModuleResources* r = resources();
    modules.setVersion(loadName, {r->version[0], r->version[1], r->version[2], r->version[3]});
    for (size_t i = 0; i < r->binaryCount; ++i)
      modules.setResource(loadName, r->binary[i].id,
                          std::vector<BYTE>(r->binary[i].data, r->binary[i].data + r->binary[i].size));
  }
}

}  // namespace platform::hosts
