// The harness side of tracing: the in-memory record ring and the choice of output sink.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core.h"
#include "wintypes.h"

namespace platform::test {

struct TraceRecord {
  platform::core::Ticks time = 0;  // clock time of the call
  GUID provider{};                 // zero for debugger output
  std::string module;              // load name of the module that traced
  int level = 0;                   // TRACE_LEVEL_*; 0 for debugger output
  std::string flag;                // the flag's name, e.g. "TRACE_QUEUE"
  std::string function;
  std::string text;
  std::optional<std::string> firstArgument;  // the first argument's text, when it is a string
  bool debugger = false;                     // written with OutputDebugStringA
  std::string thread;                        // participant name
};

// Every member left empty matches any record. Built by chaining:
//   traces(TraceFilter().withFlag("TRACE_QUEUE").atLevel(TRACE_LEVEL_ERROR))
struct TraceFilter {
  std::string module;
  std::optional<int> level;
  std::string flag;
  std::string function;
  std::string textContains;
  std::optional<std::string> firstArgument;
  std::optional<bool> debugger;

  TraceFilter& inModule(std::string name) { module = std::move(name); return *this; }
  TraceFilter& atLevel(int value) { level = value; return *this; }
  TraceFilter& withFlag(std::string name) { flag = std::move(name); return *this; }
  TraceFilter& inFunction(std::string name) { function = std::move(name); return *this; }
  TraceFilter& containing(std::string text) { textContains = std::move(text); return *this; }
  TraceFilter& withFirstArgument(std::string text) { firstArgument = std::move(text); return *this; }
  TraceFilter& fromDebugger(bool value = true) { debugger = value; return *this; }
};

// The ring keeps the newest records up to this many.
inline constexpr size_t kTraceRingCapacity = 65536;

std::vector<TraceRecord> traces(const TraceFilter& filter = {});
void clearTraces();
// Whether records go to the ring (on by default). With the ring off and no output sink nothing
// listens, and the trace calls of the deliverables cost a few instructions (the benchmarks).
void setTraceCapture(bool on);

// The output sink besides the ring: "off", "stderr", "file:<path>" (the file is rewritten) or
// "append:<path>" (records are added at its end).
// Only records at `maxLevel` or more severe are written there; debugger output always is.
// Returns false, changing nothing, for an unknown sink or a file that cannot be opened.
bool setTraceOutput(const std::string& sink, int maxLevel = 4);
// Applies KVA_TRACE (the same names; unset means off) and KVA_TRACE_LEVEL (default 4), as the
// process does on its first trace. Returns false when either is malformed (output then off).
bool traceOutputFromEnvironment();

}  // namespace platform::test
