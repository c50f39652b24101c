// Where records go: the in-memory ring (always) and one output sink chosen by the harness or the
// environment (KVA_TRACE=off|stderr|file:<path>|append:<path>, KVA_TRACE_LEVEL=0..5).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "debug_output.h"
#include "platform/trace.h"
#include "platform/wpp_runtime.h"
#include "trace_internal.h"

namespace platform::trace {
namespace {

using platform::test::TraceRecord;

constexpr int kDefaultMaxLevel = 4;

struct Sinks {
  std::mutex mu;
  std::deque<TraceRecord> ring;
  bool configured = false;
  FILE* out = nullptr;  // stderr, the trace file or nothing
  bool ownsOut = false;
  int maxLevel = kDefaultMaxLevel;
  bool capture = true;  // records go to the ring
};
Sinks& S() {
  static Sinks* s = new Sinks;  // never destroyed: traces may come from static destructors
  return *s;
}

const char* levelName(int level) {
  switch (level) {
    case 1: return "CRITICAL";
    case 2: return "ERROR";
    case 3: return "WARNING";
    case 4: return "INFO";
    case 5: return "VERBOSE";
    default: return "LEVEL?";
  }
}

void writeLine(FILE* f, const TraceRecord& r) {
  double seconds = static_cast<double>(r.time) / 1e7;
  if (r.debugger) {
    std::fprintf(f, "[%12.4f] %s %s debugger: %s\n", seconds, r.thread.c_str(), r.module.c_str(), r.text.c_str());
  } else {
    std::fprintf(f, "[%12.4f] %s %s %s %s %s: %s\n", seconds, r.thread.c_str(), r.module.c_str(), levelName(r.level),
                 r.flag.c_str(), r.function.c_str(), r.text.c_str());
  }
  std::fflush(f);
}

// Under the sinks lock, after every change of the ring or the output.
void noteConsumersLocked(const Sinks& s) { recordsWanted.store(s.capture || s.out != nullptr); }

void closeOutLocked(Sinks& s) {
  if (s.ownsOut && s.out != nullptr) std::fclose(s.out);
  s.out = nullptr;
  s.ownsOut = false;
}

// A trace file the setting names, opened for writing. The path is the user's choice: a link there
// (/dev/stderr, a file elsewhere) is followed. A program that keeps a file of its own names the
// descriptor it opened (/proc/self/fd/N), never a path someone else may change.
FILE* openTraceFile(const char* path, bool append) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Opens the sink a setting names; false for an unknown sink or a file that cannot be opened.
bool openSink(const std::string& sink, FILE*& out, bool& owns) {
  out = nullptr;
  owns = false;
  if (sink.empty() || sink == "off") return true;
  if (sink == "stderr") {
    out = stderr;
    return true;
  }
  if (sink.rfind("file:", 0) == 0 && sink.size() > 5) {
    out = openTraceFile(sink.c_str() + 5, false);
    owns = out != nullptr;
    return out != nullptr;
  }
  if (sink.rfind("append:", 0) == 0 && sink.size() > 7) {
    out = openTraceFile(sink.c_str() + 7, true);
    owns = out != nullptr;
    return out != nullptr;
  }
  return false;
}

bool parseLevel(const char* text, int& level) {
  if (text == nullptr) return true;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || v < 0 || v > 5) return false;
  level = static_cast<int>(v);
  return true;
}

// Under the sinks lock.
bool applyEnvironmentLocked(Sinks& s) {
  const char* sinkText = std::getenv("KVA_TRACE");
  const char* levelText = std::getenv("KVA_TRACE_LEVEL");
  int level = kDefaultMaxLevel;
  FILE* out = nullptr;
  bool owns = false;
  bool ok = parseLevel(levelText, level) && openSink(sinkText != nullptr ? sinkText : "", out, owns);
  closeOutLocked(s);
  s.configured = true;
  if (!ok) {
    if (owns) std::fclose(out);
    std::fprintf(stderr,
                 "trace: ignoring KVA_TRACE=\"%s\" KVA_TRACE_LEVEL=\"%s\" (expected off, stderr, file:<path> or "
                 "append:<path>, and a level 0..5); output is off\n",
                 sinkText != nullptr ? sinkText : "", levelText != nullptr ? levelText : "");
    s.maxLevel = kDefaultMaxLevel;
    noteConsumersLocked(s);
    return false;
  }
  s.out = out;
  s.ownsOut = owns;
  s.maxLevel = level;
  noteConsumersLocked(s);
  return true;
}

bool matches(const TraceRecord& r, const platform::test::TraceFilter& f) {
  if (!f.module.empty() && r.module != f.module) return false;
  if (f.level && r.level != *f.level) return false;
  if (!f.flag.empty() && r.flag != f.flag) return false;
  if (!f.function.empty() && r.function != f.function) return false;
  if (!f.textContains.empty() && r.text.find(f.textContains) == std::string::npos) return false;
  if (f.firstArgument && r.firstArgument != f.firstArgument) return false;
  if (f.debugger && r.debugger != *f.debugger) return false;
  return true;
}

}  // namespace

std::atomic<bool> recordsWanted{true};

void publish(TraceRecord record) {
  Sinks& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.configured) applyEnvironmentLocked(s);
  if (s.out != nullptr && (record.debugger || record.level <= s.maxLevel)) writeLine(s.out, record);
  if (!s.capture) return;
  s.ring.push_back(std::move(record));
  if (s.ring.size() > platform::test::kTraceRingCapacity) s.ring.pop_front();
}

}  // namespace platform::trace

namespace platform::test {
using namespace platform::trace;

std::vector<TraceRecord> traces(const TraceFilter& filter) {
  std::lock_guard<std::mutex> lk(S().mu);
  std::vector<TraceRecord> out;
  for (const TraceRecord& r : S().ring)
    if (matches(r, filter)) out.push_back(r);
  return out;
}

void clearTraces() {
  std::lock_guard<std::mutex> lk(S().mu);
  S().ring.clear();
}

bool setTraceOutput(const std::string& sink, int maxLevel) {
  FILE* out = nullptr;
  bool owns = false;
  if (!openSink(sink, out, owns)) return false;
  Sinks& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  closeOutLocked(s);
  s.configured = true;
  s.out = out;
  s.ownsOut = owns;
  s.maxLevel = maxLevel;
  noteConsumersLocked(s);
  return true;
}

void setTraceCapture(bool on) {
  Sinks& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.configured) applyEnvironmentLocked(s);
  s.capture = on;
  if (!on) s.ring.clear();
  noteConsumersLocked(s);
}

bool traceOutputFromEnvironment() {
  Sinks& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  return applyEnvironmentLocked(s);
}

}  // namespace platform::test

namespace platform::trace {

void debugOutput(LPCSTR text, const void* anchor) {
  if (text == nullptr) return;
  platform::test::TraceRecord record;
  record.time = platform::core::now();
  record.module = moduleNameOf(anchor);
  record.text = text;
  record.debugger = true;
  record.thread = platform::core::currentParticipantName();
  publish(std::move(record));
}

}  // namespace platform::trace
