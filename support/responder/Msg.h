// The broadcaster of the logging library: formats a message once and hands the text to every
// registered responder, in the order they were added, one message at a time.
#pragma once

#include <mutex>
#include <vector>

#include "Responders.h"

class CMsgBase {
 public:
  static constexpr size_t BufferSize = 2048;

  CMsgBase();
  // Deletes every responder.
  virtual ~CMsgBase();
  CMsgBase(const CMsgBase&) = delete;
  CMsgBase& operator=(const CMsgBase&) = delete;

  // The broadcaster owns the responder from now on. Responders are added and cleared while no
  // other thread logs: these two take no lock.
  void AddResponder(IResponder* responder);
  // Deletes the responders one by one from the front.
  void ClearResponders();

  // Formats `format` with the arguments (printf rules) and passes the text to every responder.
  // A text that does not fit 2048 bytes with its NUL goes out empty. A responder must not log
  // through the same broadcaster from inside its own operations.
  void Log(INT level, const char* name, INT line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void Count(const char* name, INT count);
  void Progress(INT percentage);

 private:
  std::vector<IResponder*> Responders;  // owned
  std::mutex Lock;
};

// The process-wide broadcaster.
class CMsg : public CMsgBase {
 public:
  ~CMsg() override;
  // Made on first use; destroyed at process exit, which deletes its responders (and so writes the
  // end text of an open log file).
  static CMsg& Instance();

 private:
  CMsg() = default;
};
