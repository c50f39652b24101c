#include "Msg.h"

#include <cstdarg>
#include <cstdio>

CMsgBase::CMsgBase() = default;

CMsgBase::~CMsgBase() { ClearResponders(); }

void CMsgBase::AddResponder(IResponder* responder) { Responders.push_back(responder); }

void CMsgBase::ClearResponders() {
  while (!Responders.empty()) {
    IResponder* first = Responders.front();
    Responders.erase(Responders.begin());
    delete first;
  }
}

void CMsgBase::Log(INT level, const char* name, INT line, const char* format, ...) {
  char text[BufferSize] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A message that does not fit is not sent cut short: it goes out empty.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) text[0] = 0;
  }
  std::lock_guard<std::mutex> hold(Lock);
  for (IResponder* responder : Responders) responder->Log(level, name, line, text);
}

void CMsgBase::Count(const char* name, INT count) {
  std::lock_guard<std::mutex> hold(Lock);
  for (IResponder* responder : Responders) responder->Count(name, count);
}

void CMsgBase::Progress(INT percentage) {
  std::lock_guard<std::mutex> hold(Lock);
  for (IResponder* responder : Responders) responder->Progress(percentage);
}

CMsg::~CMsg() = default;

CMsg& CMsg::Instance() {
  // Constructed once, safely on any thread; its destructor runs at process exit.
  static CMsg instance;
  return instance;
}
