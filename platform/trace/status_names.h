// Names of the status codes the product uses, for %!STATUS!, %!HRESULT! and %!WINERROR!.
#pragma once

#include <string>

#include "wintypes.h"

namespace platform::trace {

// Null when the code has no known name.
const char* ntStatusName(NTSTATUS status);
const char* win32ErrorName(DWORD error);
// Empty when unknown; a Win32 error wrapped in an HRESULT reads "HRESULT_FROM_WIN32(ERROR_...)".
std::string hresultName(HRESULT hr);

}  // namespace platform::trace
