// TraceLogging over the stand-in: providers defined in product code, registered and unregistered
// by it, and events that reach the harness consumer (see platform/tracelogging_test.h) and the
// trace sinks.
//
//   TRACELOGGING_DECLARE_PROVIDER(MyProvider);
//   TRACELOGGING_DEFINE_PROVIDER(MyProvider, "MyProviderName",
//                                (0xa0e3d8ea, 0xc34f, 0x4419, 0xa1, 0xdb, 0x90, 0x43, 0x5b, 0x8b, 0x21, 0xd0));
//   TraceLoggingWrite(MyProvider, "EventName", TraceLoggingLevel(3), TraceLoggingString(text, "Field"));
//
// Each module that defines a provider has a provider of its own, even under the same name.
#pragma once

#include <atomic>
#include <initializer_list>

#include "wintypes.h"

#ifndef WINEVENT_LEVEL_LOG_ALWAYS
#define WINEVENT_LEVEL_LOG_ALWAYS 0
#define WINEVENT_LEVEL_CRITICAL 1
#define WINEVENT_LEVEL_ERROR 2
#define WINEVENT_LEVEL_WARNING 3
#define WINEVENT_LEVEL_INFO 4
#define WINEVENT_LEVEL_VERBOSE 5
#endif

namespace platform::trace {

// A provider as product code defines it. `registered` is changed only by the runtime.
struct TraceLoggingProviderState {
  const char* name;
  GUID id;
  std::atomic<bool> registered{false};
};

// One argument of TraceLoggingWrite: the event's level or keyword, or a field.
struct TraceLoggingArg {
  enum class Kind { Level, Keyword, String, WideString, UInt32 };
  Kind kind;
  const char* name;  // field name
  const char* narrow;
  const WCHAR* wide;
  ULONGLONG number;

  static TraceLoggingArg level(UCHAR value) { return {Kind::Level, nullptr, nullptr, nullptr, value}; }
  static TraceLoggingArg keyword(ULONGLONG value) { return {Kind::Keyword, nullptr, nullptr, nullptr, value}; }
  // The field name defaults to the value's expression, as on Windows; a description is ignored.
  static TraceLoggingArg string(const char* value, const char* expression, const char* name = nullptr,
                                const char* = nullptr) {
    return {Kind::String, name != nullptr ? name : expression, value, nullptr, 0};
  }
  static TraceLoggingArg wideString(const WCHAR* value, const char* expression, const char* name = nullptr,
                                    const char* = nullptr) {
    return {Kind::WideString, name != nullptr ? name : expression, nullptr, value, 0};
  }
  static TraceLoggingArg uint32(UINT32 value, const char* expression, const char* name = nullptr,
                                const char* = nullptr) {
    return {Kind::UInt32, name != nullptr ? name : expression, nullptr, nullptr, value};
  }
};

void traceLoggingWrite(TraceLoggingProviderState* provider, const char* eventName,
                       std::initializer_list<TraceLoggingArg> args);

}  // namespace platform::trace

typedef ::platform::trace::TraceLoggingProviderState* TraceLoggingHProvider;

#define TRACELOGGING_DECLARE_PROVIDER(handle) extern TraceLoggingHProvider const handle

#define KVA_TLG_GUID(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  GUID { l, w1, w2, { b1, b2, b3, b4, b5, b6, b7, b8 } }
// `id` is the parenthesised list of the GUID's eleven numbers.
#define TRACELOGGING_DEFINE_PROVIDER(handle, providerName, id)                                      \
  static ::platform::trace::TraceLoggingProviderState kvaTraceLoggingProvider_##handle{providerName, \
                                                                                       KVA_TLG_GUID id}; \
  extern TraceLoggingHProvider const handle = &kvaTraceLoggingProvider_##handle

// S_OK; a provider already registered gives HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS). Fault point
// TraceLoggingRegister (the armed HRESULT).
HRESULT TraceLoggingRegister(TraceLoggingHProvider provider);
void TraceLoggingUnregister(TraceLoggingHProvider provider);
// TRUE when the provider is registered and a consumer listens at `level` or more verbose (level 0
// whenever a consumer listens at all). Consumers take every keyword.
BOOLEAN TraceLoggingProviderEnabled(TraceLoggingHProvider provider, UCHAR level, ULONGLONG keyword);

// The event's default level is 5 (verbose) and its default keyword 0. Neither the arguments are
// evaluated nor the event is written unless some consumer listens to the provider.
#define TraceLoggingWrite(provider, eventName, ...)                                            \
  (TraceLoggingProviderEnabled((provider), 0, 0)                                                \
       ? ::platform::trace::traceLoggingWrite((provider), (eventName), {__VA_ARGS__})          \
       : static_cast<void>(0))

#define TraceLoggingLevel(eventLevel) ::platform::trace::TraceLoggingArg::level(eventLevel)
#define TraceLoggingKeyword(eventKeyword) ::platform::trace::TraceLoggingArg::keyword(eventKeyword)
#define TraceLoggingString(value, ...) \
  ::platform::trace::TraceLoggingArg::string((value), #value __VA_OPT__(, ) __VA_ARGS__)
#define TraceLoggingWideString(value, ...) \
  ::platform::trace::TraceLoggingArg::wideString((value), #value __VA_OPT__(, ) __VA_ARGS__)
#define TraceLoggingUInt32(value, ...) \
  ::platform::trace::TraceLoggingArg::uint32((value), #value __VA_OPT__(, ) __VA_ARGS__)
