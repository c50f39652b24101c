// What both hosts do for a library they load: register it under its load name with the version and
// "BINARY" resources it exports.
#pragma once

#include <string>

namespace platform::hosts {

// The module registry answers GetModuleHandleW and resource lookups under the load name, and traces
// from the library carry that name. `handle` is the library's dlopen handle.
void registerLoadedModule(void* handle, const std::string& loadName, const std::string& path);

}  // namespace platform::hosts
