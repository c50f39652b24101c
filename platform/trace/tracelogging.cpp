// TraceLogging: provider registration, the harness consumer's levels, event records, and a copy
// of each event in the trace sinks.
#include <map>
#include <mutex>

#include "platform/tracelogging_test.h"
#include "platform/utf.h"
#include "trace_internal.h"
#include "traceloggingprovider.h"

namespace platform::trace {
namespace {

constexpr int kDefaultConsumerLevel = WINEVENT_LEVEL_VERBOSE;
// Events written without TraceLoggingLevel are verbose.
constexpr UCHAR kDefaultEventLevel = WINEVENT_LEVEL_VERBOSE;

struct Registered {
  std::string provider;
  std::string module;
};

struct TraceLoggingState {
  std::mutex mu;
  std::map<std::string, std::optional<int>> consumers;  // by provider name; absent: the default
  std::map<const void*, Registered> registered;
  std::vector<platform::test::TraceLoggingEvent> events;
  std::vector<platform::test::TraceLoggingRegistration> registrations;
};
TraceLoggingState& T() {
  static TraceLoggingState* t = new TraceLoggingState;  // never destroyed: events may come late
  return *t;
}

std::optional<int> consumerLevelLocked(TraceLoggingState& t, const char* provider) {
  auto it = t.consumers.find(provider != nullptr ? provider : "");
  return it == t.consumers.end() ? std::optional<int>(kDefaultConsumerLevel) : it->second;
}

bool listens(std::optional<int> consumer, UCHAR level) { return consumer && (level == 0 || level <= *consumer); }

std::string wideText(const WCHAR* text) {
  return text != nullptr ? platform::text::toUtf8(std::u16string_view(text, platform::text::wideLength(text))) : "";
}

}  // namespace

void traceLoggingWrite(TraceLoggingProviderState* provider, const char* eventName,
                       std::initializer_list<TraceLoggingArg> args) {
  if (provider == nullptr) return;
  platform::test::TraceLoggingEvent event;
  event.level = kDefaultEventLevel;
  for (const TraceLoggingArg& a : args) {
    platform::test::TraceLoggingField field;
    field.name = a.name != nullptr ? a.name : "";
    switch (a.kind) {
      case TraceLoggingArg::Kind::Level: event.level = static_cast<UCHAR>(a.number); continue;
      case TraceLoggingArg::Kind::Keyword: event.keyword = a.number; continue;
      case TraceLoggingArg::Kind::String:
        field.type = platform::test::TraceLoggingField::Type::String;
        field.text = a.narrow != nullptr ? a.narrow : "";
        break;
      case TraceLoggingArg::Kind::WideString:
        field.type = platform::test::TraceLoggingField::Type::WideString;
        if (a.wide != nullptr) field.wide.assign(a.wide, platform::text::wideLength(a.wide));
        field.text = wideText(a.wide);
        break;
      case TraceLoggingArg::Kind::UInt32:
        field.type = platform::test::TraceLoggingField::Type::UInt32;
        field.number = static_cast<uint32_t>(a.number);
        field.text = std::to_string(field.number);
        break;
    }
    event.fields.push_back(std::move(field));
  }
  if (!TraceLoggingProviderEnabled(provider, event.level, event.keyword)) return;

  ModuleIdentity m = moduleOf(provider);
  event.time = platform::core::now();
  event.provider = provider->name != nullptr ? provider->name : "";
  event.providerId = provider->id;
  event.module = m.name;
  event.name = eventName != nullptr ? eventName : "";
  event.thread = platform::core::currentParticipantName();

  platform::test::TraceRecord record;
  record.time = event.time;
  record.provider = event.providerId;
  record.module = event.module;
  record.level = event.level;
  record.flag = "TraceLogging";
  record.function = event.name;
  for (const auto& f : event.fields) {
    if (!record.text.empty()) record.text += ", ";
    record.text += f.name + "=";
    record.text += f.type == platform::test::TraceLoggingField::Type::UInt32 ? f.text : "\"" + f.text + "\"";
  }
  record.thread = event.thread;
  {
    std::lock_guard<std::mutex> lk(T().mu);
    T().events.push_back(event);
  }
  publish(std::move(record));
}

}  // namespace platform::trace

using platform::trace::T;

HRESULT TraceLoggingRegister(TraceLoggingHProvider provider) {
  platform::core::noteCall("TraceLoggingRegister");
  if (provider == nullptr) return E_INVALIDARG;
  platform::test::TraceLoggingRegistration log;
  log.provider = provider->name != nullptr ? provider->name : "";
  log.module = platform::trace::moduleOf(provider).name;
  if (auto f = platform::core::faultHit("TraceLoggingRegister", log.module.c_str())) {
    log.result = static_cast<HRESULT>(*f);
  } else if (provider->registered.exchange(true)) {
    log.result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  } else {
    log.result = S_OK;
  }
  std::lock_guard<std::mutex> lk(T().mu);
  // An entry left by a module unloaded while registered is replaced by the new provider.
  if (log.result == S_OK) T().registered[provider] = {log.provider, log.module};
  T().registrations.push_back(log);
  return log.result;
}

void TraceLoggingUnregister(TraceLoggingHProvider provider) {
  platform::core::noteCall("TraceLoggingUnregister");
  if (provider == nullptr) return;
  platform::test::TraceLoggingRegistration log;
  log.provider = provider->name != nullptr ? provider->name : "";
  log.module = platform::trace::moduleOf(provider).name;
  log.registerCall = false;
  std::lock_guard<std::mutex> lk(T().mu);
  provider->registered = false;
  T().registered.erase(provider);
  T().registrations.push_back(log);
}

BOOLEAN TraceLoggingProviderEnabled(TraceLoggingHProvider provider, UCHAR level, ULONGLONG) {
  if (provider == nullptr || !provider->registered) return FALSE;
  std::lock_guard<std::mutex> lk(T().mu);
  return platform::trace::listens(platform::trace::consumerLevelLocked(T(), provider->name), level) ? TRUE : FALSE;
}

// ---- Harness ----
namespace platform::test {

void setTraceLoggingConsumer(const std::string& provider, std::optional<int> level) {
  std::lock_guard<std::mutex> lk(T().mu);
  T().consumers[provider] = level;
}

void resetTraceLoggingConsumers() {
  std::lock_guard<std::mutex> lk(T().mu);
  T().consumers.clear();
}

std::vector<TraceLoggingEvent> traceLoggingEvents() {
  std::lock_guard<std::mutex> lk(T().mu);
  return T().events;
}

void clearTraceLoggingEvents() {
  std::lock_guard<std::mutex> lk(T().mu);
  T().events.clear();
}

std::vector<TraceLoggingRegistration> traceLoggingRegistrations() {
  std::lock_guard<std::mutex> lk(T().mu);
  return T().registrations;
}

void clearTraceLoggingRegistrations() {
  std::lock_guard<std::mutex> lk(T().mu);
  T().registrations.clear();
}

bool traceLoggingRegistered(const std::string& provider, const std::string& module) {
  std::lock_guard<std::mutex> lk(T().mu);
  for (const auto& [address, r] : T().registered)
    if (r.provider == provider && r.module == module) return true;
  return false;
}

}  // namespace platform::test
