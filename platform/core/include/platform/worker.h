// Participant threads that run posted work items: a serial worker runs them one at a time, in
// order (the runtime uses one per device for PnP/power callbacks and one for cancel routines); a
// thread pool runs each on a free thread of its own (the runtime presents requests on one per
// device).
#pragma once

#include <deque>
#include <functional>
#include <memory>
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

// Threads that are reused: an item runs on an idle thread, and a new thread starts only when every
// thread is busy with an item (running it or blocked in it), so an item that blocks never holds
// up the others. An idle thread waits with no deadline: it never holds the virtual clock. The
// threads are named "<name>#1", "<name>#2", ... and stay until the pool is destroyed.
class ThreadPool {
 public:
  explicit ThreadPool(std::string name);
  ~ThreadPool();  // the queued items still run; the threads end once idle, unwaited
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Called without the scheduler lock.
  void post(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::core
