// What the WPP-style trace macros of wpp.h call. One control block per translation unit that
// includes wpp.h; the runtime keys its state by the module (shared library or executable) the
// control block lives in, so init and cleanup in one file govern the traces of the whole module,
// and two deliverables loaded side by side never share a state.
#pragma once

#include <cstddef>

#include "platform/winformat.h"
#include "wintypes.h"

namespace platform::trace {

struct WppControl {
  GUID provider;
  const char* const* flagNames;  // indexed by the flag enumerators
  size_t flagCount;
};

void wppInit(const WppControl* control);
void wppCleanup(const WppControl* control);
// True between init and cleanup for the module that holds `control`.
bool wppEnabled(const WppControl* control);
void wppEmit(const WppControl* control, int level, int flag, const char* function, const char* format,
             const FormatArg* args, size_t count);

template <class... A>
void wppTrace(const WppControl* control, int level, int flag, const char* function, const char* format,
              const A&... args) {
  const FormatArg list[sizeof...(A) + 1] = {FormatArg(args)..., FormatArg()};
  wppEmit(control, level, flag, function, format, list, sizeof...(A));
}

// The driver form passes its driver object and registry path, the adapter form a name; neither
// changes what is traced here.
template <class... A>
void wppInitTracing(const WppControl* control, const A&...) {
  wppInit(control);
}
template <class... A>
void wppCleanupTracing(const WppControl* control, const A&...) {
  wppCleanup(control);
}

}  // namespace platform::trace
