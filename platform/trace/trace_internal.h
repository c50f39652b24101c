// Shared between the trace module's own files.
#pragma once

#include <string>

#include "platform/trace_test.h"

namespace platform::trace {

struct ModuleIdentity {
  const void* base = nullptr;  // load address; keys per-module state
  std::string name;            // load name
};
ModuleIdentity moduleOf(const void* address);

// Hands a finished record to the ring and the output sink.
void publish(platform::test::TraceRecord record);

}  // namespace platform::trace
