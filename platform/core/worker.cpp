#include "platform/worker.h"

#include "kernel32_core.h"

namespace platform::core {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {
  thread_ = startParticipant(name_, [this] {
    loop();
    return DWORD{0};
  });
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard<std::mutex> lk(schedMutex());
    stopping_ = true;
    wakeAll(wake_);
  }
  if (!onWorkerThread()) WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
}

void SerialWorker::loop() {
  SchedLock lk(schedMutex());
  threadId_ = GetCurrentThreadId();
  for (;;) {
    if (items_.empty()) {
      if (stopping_) return;
      blockOn(lk, &wake_, kNoDeadline, kIdleWait, name_);
      continue;
    }
    auto fn = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    fn();
    lk.lock();
  }
}

void SerialWorker::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(schedMutex());
  postLocked(std::move(fn));
}

void SerialWorker::postLocked(std::function<void()> fn) {
  items_.push_back(std::move(fn));
  wakeAll(wake_);
}

void SerialWorker::run(const std::function<void()>& fn) {
  if (onWorkerThread()) {
    fn();
    return;
  }
  bool done = false;
  WaitList doneList;
  post([&] {
    fn();
    std::lock_guard<std::mutex> lk(schedMutex());
    done = true;
    wakeAll(doneList);
  });
  SchedLock lk(schedMutex());
  while (!done) blockOn(lk, &doneList, kNoDeadline, "worker item", name_);
}

bool SerialWorker::onWorkerThread() const {
  std::lock_guard<std::mutex> lk(schedMutex());
  return threadId_ != 0 && threadId_ == GetCurrentThreadId();
}

}  // namespace platform::core
