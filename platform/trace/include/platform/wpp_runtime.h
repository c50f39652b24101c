// What the WPP-style trace macros of wpp.h call. One control block and one call site per
// translation unit that includes wpp.h; the runtime keys its state by the module (shared library or executable) the
// control block lives in, so init and cleanup in one file govern the traces of the whole module,
// and two deliverables loaded side by side never share a state.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/winformat.h"
#include "wintypes.h"

namespace platform::trace {

struct WppControl {
  GUID provider;
  const char* const* flagNames;  // indexed by the flag enumerators
  size_t flagCount;
};

// The tracing state of one loaded module: on between its init and its cleanup.
struct WppModule {
  std::atomic<bool> enabled{false};
};

// What the trace calls of one translation unit hand over: its control block, and the module it
// lives in, looked up at the first call and kept (the unit's code and data live and go with it).
struct WppSite {
  const WppControl* control;
  std::atomic<WppModule*> module{nullptr};
};

// True while something takes the records: the harness's ring or an output sink. With neither,
// as on a system where no trace session listens, a trace call does nothing.
extern std::atomic<bool> recordsWanted;

// The module of `site`, looked up and remembered.
WppModule* wppResolve(WppSite* site);
void wppInit(WppSite* site);
void wppCleanup(WppSite* site);
// True between init and cleanup for the module that holds `site`, while records are wanted: a few
// loads once the site knows its module.
inline bool wppEnabled(WppSite* site) {
  if (!recordsWanted.load(std::memory_order_relaxed)) return false;
  WppModule* module = site->module.load(std::memory_order_acquire);
  if (module == nullptr) module = wppResolve(site);
  return module->enabled.load(std::memory_order_relaxed);
}
void wppEmit(WppSite* site, int level, int flag, const char* function, const char* format, const FormatArg* args,
             size_t count);

template <class... A>
void wppTrace(WppSite* site, int level, int flag, const char* function, const char* format, const A&... args) {
  const FormatArg list[sizeof...(A) + 1] = {FormatArg(args)..., FormatArg()};
  wppEmit(site, level, flag, function, format, list, sizeof...(A));
}

// The driver form passes its driver object and registry path, the adapter form a name; neither
// changes what is traced here.
template <class... A>
void wppInitTracing(WppSite* site, const A&...) {
  wppInit(site);
}
template <class... A>
void wppCleanupTracing(WppSite* site, const A&...) {
  wppCleanup(site);
}

}  // namespace platform::trace
