// A byte buffer in the adapter's trace, as lines of hexadecimal pairs led by the context's trace
// prefix. The engine and the storage slots dump identities, hashes and blobs with it.
#pragma once

#include <cstddef>

void TraceHexDump(const char* prefix, const void* bytes, size_t count, size_t bytesPerLine);
