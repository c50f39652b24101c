// The harness side of TraceLogging: the consumer's level per provider, the events written and
// the providers' registrations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "wintypes.h"

namespace platform::test {

struct TraceLoggingField {
  enum class Type { String, WideString, UInt32 };
  std::string name;
  Type type = Type::String;
  std::string text;    // String: the exact bytes; WideString: as UTF-8
  std::u16string wide;  // WideString only
  uint32_t number = 0;  // UInt32 only
};

struct TraceLoggingEvent {
  platform::core::Ticks time = 0;
  std::string provider;  // the provider's name
  GUID providerId{};
  std::string module;  // load name of the module that defines the provider
  std::string name;    // event name
  UCHAR level = 0;
  ULONGLONG keyword = 0;
  std::vector<TraceLoggingField> fields;
  std::string thread;
};

struct TraceLoggingRegistration {
  std::string provider;
  std::string module;
  bool registerCall = true;  // false: TraceLoggingUnregister
  HRESULT result = 0;        // of a register call
};

// The consumer of a provider (by name): listening at a level (0 to 5; events at that level or
// more severe), or not at all (nullopt). Every provider starts at level 5.
void setTraceLoggingConsumer(const std::string& provider, std::optional<int> level);
void resetTraceLoggingConsumers();

std::vector<TraceLoggingEvent> traceLoggingEvents();
void clearTraceLoggingEvents();

// Every register and unregister call, in order.
std::vector<TraceLoggingRegistration> traceLoggingRegistrations();
void clearTraceLoggingRegistrations();
// Whether a provider of that name defined in that module is registered now.
bool traceLoggingRegistered(const std::string& provider, const std::string& module);

}  // namespace platform::test
