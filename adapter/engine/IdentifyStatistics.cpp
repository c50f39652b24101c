#include "IdentifyStatistics.h"

#include <cstring>
#include <vector>

#include "AdapterTrace.h"
#include "DatabaseFile.h"
#include "DatabaseLayout.h"
#include "EngineAdapter.h"
#include "util/ConsoleSession.h"
#include "util/FileUtil.h"

namespace {

// What QueryFileLength answers for a file it cannot open: never a length.
constexpr DWORD kNoFileLength = 0xFFFFFFFF;
constexpr LONG kConsoleLocked = 0;
constexpr size_t kHeaderLengthOffset = offsetof(DatabaseHeader, HeaderLength);
constexpr size_t kStatisticsOffset = offsetof(DatabaseHeader, IdentifyStatistics);

ULONG* Counters(IdentifyStatistics& s) { return &s.Attempts; }
static_assert(sizeof(IdentifyStatistics) == IdentifyStatisticsCount * sizeof(ULONG));

// The whole file, when it holds a database header of at least 29 bytes that lies inside it.
bool LoadStatisticsFile(PWINIBIO_ENGINE_CONTEXT context, std::vector<UCHAR>& file) {
  const char* path = context->StatisticsPath;
  if (QueryFileLength(path) == kNoFileLength || FAILED(ReadWholeFile(path, file))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s statistics: cannot read %s", context->TracePrefix, path);
    return false;
  }
  if (file.size() < DatabaseHeaderSize || ReadU32(file.data()) != DatabaseMagic) return false;
  const ULONG headerLength = ReadU16(file.data() + kHeaderLengthOffset);
  if (headerLength < DatabaseHeaderSize || headerLength > file.size()) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s statistics: header length %u of a %zu-byte file",
                context->TracePrefix, headerLength, file.size());
    return false;
  }
  return true;
}

void TraceCounters(PWINIBIO_ENGINE_CONTEXT context, const char* what) {
  const IdentifyStatistics& s = context->Statistics;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE,
              "%s statistics %s: attempts %u, successes %u, bad captures %u, unknown %u, other errors %u",
              context->TracePrefix, what, s.Attempts, s.Successes, s.BadCaptures, s.UnknownIdentities,
              s.OtherErrors);
}

}  // namespace

bool ReadIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context) {
  std::vector<UCHAR> file;
  if (!LoadStatisticsFile(context, file)) return false;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s database version %u", context->TracePrefix, file[4]);
  ULONG* counters = Counters(context->Statistics);
  for (size_t i = 0; i < IdentifyStatisticsCount; ++i)
    counters[i] = ReadU32(file.data() + kStatisticsOffset + i * sizeof(ULONG));
  TraceCounters(context, "read");
  return true;
}

bool WriteIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context) {
  std::vector<UCHAR> file;
  if (!LoadStatisticsFile(context, file)) return false;
  TraceCounters(context, "written");
  const ULONG* counters = Counters(context->Statistics);
  for (size_t i = 0; i < IdentifyStatisticsCount; ++i)
    WriteU32(file.data() + kStatisticsOffset + i * sizeof(ULONG), counters[i]);
  if (FAILED(ReplaceWholeFile(context->StatisticsPath, file))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s statistics: cannot write %s", context->TracePrefix,
                context->StatisticsPath);
    return false;
  }
  return true;
}

void UpdateIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context) {
  LONG lockState = 255;
  GetConsoleSessionLockState(&lockState);
  if (lockState != kConsoleLocked) return;
  static_assert(sizeof ENGINE_DATABASE_PATH <= StatisticsPathSize);
  std::memcpy(context->StatisticsPath, ENGINE_DATABASE_PATH, sizeof ENGINE_DATABASE_PATH);
  if (QueryFileLength(context->StatisticsPath) == kNoFileLength) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s statistics: no database at %s", context->TracePrefix,
                context->StatisticsPath);
    return;
  }
  ReadIdentifyStatistics(context);
  IdentifyStatistics& s = context->Statistics;
  ++s.Attempts;
  switch (context->LastMatchResult) {
    case S_OK: ++s.Successes; break;
    case WINBIO_E_UNKNOWN_ID: ++s.UnknownIdentities; break;
    case WINBIO_E_BAD_CAPTURE: ++s.BadCaptures; break;
    default: ++s.OtherErrors; break;
  }
  WriteIdentifyStatistics(context);
}
