// Shared between the trace module's own files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/trace_test.h"

namespace platform::trace {

struct ModuleIdentity {
  const void* base = nullptr;  // load address; keys per-module state
  std::string path;            // the file, as the loader reports it
  std::string name;            // load name
};
ModuleIdentity moduleOf(const void* address);
// The same for a module already looked up: its load name as of now.
ModuleIdentity moduleOf(const void* base, const std::string& path);
// Changes whenever a load name is set or cleared.
uint64_t moduleNamesGeneration();

// Hands a finished record to the ring and the output sink.
void publish(platform::test::TraceRecord record);

}  // namespace platform::trace
