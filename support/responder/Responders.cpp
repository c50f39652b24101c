#include "Responders.h"

#include <share.h>

#include <cstdarg>
#include <string>

namespace {

// Formats into a zeroed buffer; a text that does not fit leaves the buffer empty.
template <size_t N>
void FormatOrEmpty(char (&buffer)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));

template <size_t N>
void FormatOrEmpty(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, N, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= N) buffer[0] = 0;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

IResponder::~IResponder() = default;
void IResponder::Log(INT, const char*, INT, const char*) {}
void IResponder::Count(const char*, INT) {}
void IResponder::Progress(INT) {}

// ---- Debugger output ----

CDbgViewResponder::CDbgViewResponder(const char* tag) : MaximumLevel(DefaultMaximumLevel), Tag(tag) {}

CDbgViewResponder::~CDbgViewResponder() = default;

void CDbgViewResponder::Log(INT level, const char* name, INT line, const char* text) {
  if (level > MaximumLevel) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char buffer[BufferSize] = {};
  FormatOrEmpty(buffer, "[%05d][%05d][%02d:%02d:%02d %03d][%s][%s@%d] %s\n", static_cast<int>(GetCurrentProcessId()),
                static_cast<int>(GetCurrentThreadId()), now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                OrEmpty(Tag), OrEmpty(name), line, OrEmpty(text));
  OutputDebugStringA(buffer);
}

void CDbgViewResponder::Count(const char* name, INT count) {
  char buffer[BufferSize] = {};
  FormatOrEmpty(buffer, "%s count is %d", OrEmpty(name), count);
  OutputDebugStringA(buffer);
}

void CDbgViewResponder::Progress(INT percentage) {
  char buffer[BufferSize] = {};
  FormatOrEmpty(buffer, "Progress is %d", percentage);
  OutputDebugStringA(buffer);
}

// ---- Log file ----

CLogResPonder::CLogResPonder(const char* path, INT enable, INT minimumLevel) : MinimumLevel(minimumLevel) {
  if (path == nullptr || enable == 0) return;
  // Only a new file is written, in one exclusive creation: whatever is at the path already (a
  // file, a link) makes the creation fail and is neither followed, opened nor changed.
  FILE* file = nullptr;
  if (fopen_s(&file, path, "wbx") != 0 || file == nullptr) return;
  File = file;
  std::fwrite(Banner, 1, sizeof Banner - 1, File);
  std::fflush(File);
}

CLogResPonder::~CLogResPonder() {
  if (File == nullptr) return;
  std::fwrite(EndText, 1, sizeof EndText - 1, File);
  std::fclose(File);
  File = nullptr;
}

void CLogResPonder::Log(INT level, const char* name, INT line, const char* text) {
  if (level < MinimumLevel || File == nullptr) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char buffer[BufferSize] = {};
  FormatOrEmpty(buffer, "[%05d][%05d][%02d:%02d:%02d %03d][%s@%d] %s\n", static_cast<int>(GetCurrentProcessId()),
                static_cast<int>(GetCurrentThreadId()), now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                OrEmpty(name), line, OrEmpty(text));
  // Each line goes to the file at once; a write that fails is not retried.
  const size_t length = std::char_traits<char>::length(buffer);
  if (length != 0) {
    std::fwrite(buffer, 1, length, File);
    std::fflush(File);
  }
}
