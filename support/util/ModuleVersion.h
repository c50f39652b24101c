// File-version lookups of a loaded module, shared by the driver and the adapter.
#pragma once

#include <windows.h>

// The file version of the module loaded under `moduleName` (the process's executable when no
// module is loaded under it): the most and least significant parts. The outputs are left as the
// caller set them when the module has no version resource.
void GetModuleFileVersion(DWORD* mostSignificant, DWORD* leastSignificant, LPCWSTR moduleName);
// The same version as "a.b.c.d" in a zeroed buffer; the buffer is left unchanged without one.
void FormatModuleFileVersion(char* text, size_t size, LPCWSTR moduleName);
