// "BINARY" resources of a loaded module, shared by the driver and the adapter.
#pragma once

#include <windows.h>

// The size of resource `id` of the module loaded under `moduleName` (the process's executable
// when no module is loaded under it); 0 when it cannot be found or loaded.
DWORD GetBinaryResourceSize(WORD id, LPCWSTR moduleName);
// Zeroes `buffer` and copies the resource to its start. False, leaving the buffer untouched, when
// the resource cannot be found or loaded or is larger than `bufferSize`.
bool CopyBinaryResource(WORD id, BYTE* buffer, DWORD bufferSize, LPCWSTR moduleName);
