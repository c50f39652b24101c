// WPP-style tracing: per-module init state, record building and format checks.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/utf.h"
#include "platform/wpp_runtime.h"
#include "trace_internal.h"

namespace platform::trace {
namespace {

// One loaded module as its traces see it. A module is its load address and file: a library
// loaded again at the same address is the same module, another file there is another.
struct ModuleTrace : WppModule {
  const void* base = nullptr;
  std::string path;
  std::string name;             // the load name, as of `generation`
  uint64_t generation = 0;      // of the load-name table
};

struct WppState {
  std::mutex mu;
  std::map<std::pair<const void*, std::string>, std::unique_ptr<ModuleTrace>> modules;
};
WppState& W() {
  static WppState* w = new WppState;  // never destroyed: traces may come from static destructors
  return *w;
}

std::string flagName(const WppControl* control, int flag) {
  if (flag >= 0 && static_cast<size_t>(flag) < control->flagCount) return control->flagNames[flag];
  return "flag#" + std::to_string(flag);
}

std::optional<std::string> stringText(const FormatArg& arg) {
  if (arg.kind == FormatArg::Kind::Narrow && arg.narrow != nullptr) return std::string(arg.narrow);
  if (arg.kind == FormatArg::Kind::Wide && arg.wide != nullptr)
    return platform::text::toUtf8(std::u16string_view(arg.wide, platform::text::wideLength(arg.wide)));
  return std::nullopt;
}

ModuleTrace* moduleOfSite(WppSite* site) { return static_cast<ModuleTrace*>(wppResolve(site)); }

// The module's load name; looked up again only when the load-name table changed.
std::string loadName(ModuleTrace* m) {
  std::lock_guard<std::mutex> lk(W().mu);
  const uint64_t generation = moduleNamesGeneration();
  if (m->generation != generation) {
    m->name = moduleOf(m->base, m->path).name;
    m->generation = generation;
  }
  return m->name;
}

}  // namespace

WppModule* wppResolve(WppSite* site) {
  if (WppModule* known = site->module.load(std::memory_order_acquire)) return known;
  ModuleIdentity id = moduleOf(site->control);
  std::lock_guard<std::mutex> lk(W().mu);
  auto& slot = W().modules[{id.base, id.path}];
  if (!slot) {
    slot = std::make_unique<ModuleTrace>();
    slot->base = id.base;
    slot->path = id.path;
  }
  site->module.store(slot.get(), std::memory_order_release);
  return slot.get();
}

void wppInit(WppSite* site) { moduleOfSite(site)->enabled.store(true, std::memory_order_relaxed); }

void wppCleanup(WppSite* site) { moduleOfSite(site)->enabled.store(false, std::memory_order_relaxed); }

void wppEmit(WppSite* site, int level, int flag, const char* function, const char* format, const FormatArg* args,
             size_t count) {
  ModuleTrace* m = moduleOfSite(site);
  if (!m->enabled.load(std::memory_order_relaxed)) return;
  const WppControl* control = site->control;
  FormatOptions options;
  options.wppExtensions = true;
  options.function = function;
  FormatResult formatted = formatArgs(format, args, count, options);

  platform::test::TraceRecord record;
  record.time = platform::core::now();
  record.provider = control->provider;
  record.module = loadName(m);
  record.level = level;
  record.flag = flagName(control, flag);
  record.function = function != nullptr ? function : "";
  record.text = std::move(formatted.text);
  if (count > 0) record.firstArgument = stringText(args[0]);
  record.thread = platform::core::currentParticipantName();
  std::string functionName = record.function;
  publish(std::move(record));

  // On Windows the trace preprocessor rejects such a call at build time.
  if (!formatted.error.empty())
    platform::core::violation("trace", "TraceEvents in " + functionName + ": " + formatted.error + " (format \"" +
                                           (format != nullptr ? format : "(null)") + "\")");
}

}  // namespace platform::trace
