#include "TraceHexDump.h"

#include <cstdio>
#include <cstdlib>

#include "AdapterTrace.h"

namespace {

constexpr size_t kLineCapacity = 4096;
constexpr size_t kPairWidth = 3;  // "XX "

}  // namespace

void TraceHexDump(const char* prefix, const void* bytes, size_t count, size_t bytesPerLine) {
  // The formatting costs more than the exchanges it describes: none of it while nobody traces.
  if (bytes == nullptr || count == 0 || !WPP_LEVEL_ENABLED(TRACE_ENTRY)) return;
  auto* line = static_cast<char*>(std::malloc(kLineCapacity));
  if (line == nullptr) return;
  // A line ends after bytesPerLine pairs, or earlier when the buffer could not take another pair.
  const size_t perLine =
      bytesPerLine == 0 || bytesPerLine > (kLineCapacity - 1) / kPairWidth ? (kLineCapacity - 1) / kPairWidth
                                                                           : bytesPerLine;
  const auto* b = static_cast<const unsigned char*>(bytes);
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(line + used * kPairWidth, kPairWidth + 1, "%02X ", b[i]);
    if (++used == perLine) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENTRY, "%s %s", prefix != nullptr ? prefix : "", line);
      used = 0;
    }
  }
  if (used > 0) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENTRY, "%s %s", prefix != nullptr ? prefix : "", line);
  std::free(line);
}
