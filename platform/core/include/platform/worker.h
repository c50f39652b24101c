// A participant thread that runs posted work items one at a time, in order. The runtime uses one
// per device for PnP/power callbacks and one for cancel routines.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/core.h"

namespace platform::core {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  ~SerialWorker();  // runs what is queued, then ends the thread and waits for it
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> fn);
  // The same with the scheduler lock held by the caller.
  void postLocked(std::function<void()> fn);
  // Posts and waits (clock-aware) until the item has run. From the worker itself it runs inline.
  void run(const std::function<void()>& fn);
  bool onWorkerThread() const;
  const std::string& name() const { return name_; }

 private:
  void loop();
  std::string name_;
  std::deque<std::function<void()>> items_;  // scheduler lock
  WaitList wake_;
  bool stopping_ = false;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
};

}  // namespace platform::core
