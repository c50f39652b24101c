// Debugger output: written to the trace sinks, marked as debugger output.
#pragma once

#include "wintypes.h"

namespace platform::trace {
// `anchor` is any address inside the calling module; the record carries that module's load name.
void debugOutput(LPCSTR text, const void* anchor);
}  // namespace platform::trace

// Internal linkage on purpose: each module gets its own copy, whose address names the module. The
// caller's return address would not do: a call in tail position returns past the caller.
static inline void OutputDebugStringA(LPCSTR text) {
  ::platform::trace::debugOutput(text, reinterpret_cast<const void*>(&OutputDebugStringA));
}
