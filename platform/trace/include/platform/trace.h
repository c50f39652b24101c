// The trace module's calls for the rest of the stand-in (never for product code).
#pragma once

#include <string>

namespace platform::trace {

// Records the name a loaded file (shared library or executable) was loaded under, so that traces
// from code inside it carry that name. The win32 module registry keeps this up to date; a file
// with no entry is named by its file name.
void setModuleLoadName(const std::string& path, const std::string& loadName);
void clearModuleLoadName(const std::string& path);

// The load name of the module holding `address` (code or data).
std::string moduleNameOf(const void* address);

}  // namespace platform::trace
