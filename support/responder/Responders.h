// The responder interface of the logging library and its two responders: one writes lines to the
// debugger output, one to a log file. The broadcaster (Msg.h) hands every message to each
// registered responder; the system registers none, its diagnostics are its traces.
#pragma once

#include <windows.h>

#include <cstdio>

class IResponder {
 public:
  virtual ~IResponder();
  // A message of `level` from `name`, source line `line`. Does nothing here.
  virtual void Log(INT level, const char* name, INT line, const char* text);
  // A named count. Does nothing here.
  virtual void Count(const char* name, INT count);
  // A percentage of progress. Does nothing here.
  virtual void Progress(INT percentage);
};

// Writes levels up to and including its maximum level (2) to the debugger output, tagged.
class CDbgViewResponder : public IResponder {
 public:
  static constexpr INT DefaultMaximumLevel = 2;
  static constexpr size_t BufferSize = 2048;

  // The tag is kept as given (not copied): it must outlive the responder.
  explicit CDbgViewResponder(const char* tag);
  ~CDbgViewResponder() override;

  // "[pid][tid][hh:mm:ss mmm][tag][name@line] text\n"
  void Log(INT level, const char* name, INT line, const char* text) override;
  // "name count is n", no line end.
  void Count(const char* name, INT count) override;
  // "Progress is n", no line end.
  void Progress(INT percentage) override;

 private:
  INT MaximumLevel;
  const char* Tag;  // not owned
};

// Writes levels from its minimum level upwards to a log file it creates. An existing file is never
// opened or overwritten: the responder then stays silent for its lifetime, as it does when the
// file cannot be created.
class CLogResPonder : public IResponder {
 public:
  static constexpr size_t BufferSize = 1024;
  static constexpr char Banner[] = ">>>>>>Korvale Log Start \n";
  static constexpr char EndText[] = ">>>>>>End \n\r";

  // Creates the file and writes the banner when `path` is not null and `enable` is not 0.
  CLogResPonder(const char* path, INT enable, INT minimumLevel);
  // Writes the end text and closes the file, when one is open.
  ~CLogResPonder() override;
  CLogResPonder(const CLogResPonder&) = delete;
  CLogResPonder& operator=(const CLogResPonder&) = delete;

  // "[pid][tid][hh:mm:ss mmm][name@line] text\n", written at once.
  void Log(INT level, const char* name, INT line, const char* text) override;

  bool IsOpen() const { return File != nullptr; }

 private:
  FILE* File = nullptr;  // the log file; null until opened, and when it could not be
  INT MinimumLevel;
};
