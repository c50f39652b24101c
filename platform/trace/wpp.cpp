// WPP-style tracing: per-module init state, record building and format checks.
#include <mutex>
#include <optional>
#include <set>

#include "platform/utf.h"
#include "platform/wpp_runtime.h"
#include "trace_internal.h"

namespace platform::trace {
namespace {

struct WppState {
  std::mutex mu;
  std::set<const void*> enabled;  // module base addresses between init and cleanup
};
WppState& W() {
  static WppState* w = new WppState;  // never destroyed: traces may come from static destructors
  return *w;
}

bool enabledModule(const void* base) {
  std::lock_guard<std::mutex> lk(W().mu);
  return W().enabled.count(base) != 0;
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

}  // namespace

void wppInit(const WppControl* control) {
  ModuleIdentity m = moduleOf(control);
  std::lock_guard<std::mutex> lk(W().mu);
  W().enabled.insert(m.base);
}

void wppCleanup(const WppControl* control) {
  ModuleIdentity m = moduleOf(control);
  std::lock_guard<std::mutex> lk(W().mu);
  W().enabled.erase(m.base);
}

bool wppEnabled(const WppControl* control) { return enabledModule(moduleOf(control).base); }

void wppEmit(const WppControl* control, int level, int flag, const char* function, const char* format,
             const FormatArg* args, size_t count) {
  ModuleIdentity m = moduleOf(control);
  if (!enabledModule(m.base)) return;
  FormatOptions options;
  options.wppExtensions = true;
  options.function = function;
  FormatResult formatted = formatArgs(format, args, count, options);

  platform::test::TraceRecord record;
  record.time = platform::core::now();
  record.provider = control->provider;
  record.module = m.name;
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
