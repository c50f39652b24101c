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
    std::lock_guard<SchedMutex> lk(schedMutex());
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
  std::lock_guard<SchedMutex> lk(schedMutex());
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
    std::lock_guard<SchedMutex> lk(schedMutex());
    done = true;
    wakeAll(doneList);
  });
  SchedLock lk(schedMutex());
  while (!done) blockOn(lk, &doneList, kNoDeadline, "worker item", name_);
}

bool SerialWorker::onWorkerThread() const {
  std::lock_guard<SchedMutex> lk(schedMutex());
  return threadId_ != 0 && threadId_ == GetCurrentThreadId();
}

}  // namespace platform::core

namespace platform::core {

struct ThreadPool::State {
  std::string name;
  std::deque<std::function<void()>> items;  // scheduler lock, as the rest
  WaitList idle;                            // threads waiting for an item
  int idleCount = 0;                        // of them, not yet handed an item
  int threads = 0;
  bool stopping = false;

  static void loop(const std::shared_ptr<State>& s) {
    SchedLock lk(schedMutex());
    for (;;) {
      if (s->items.empty()) {
        if (s->stopping) return;
        s->idleCount++;  // the poster that wakes this thread takes it off the count
        blockOn(lk, &s->idle, kNoDeadline, kIdleWait, s->name);
        continue;
      }
      auto fn = std::move(s->items.front());
      s->items.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what the item holds goes before the thread waits again
      lk.lock();
    }
  }
};

ThreadPool::ThreadPool(std::string name) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

ThreadPool::~ThreadPool() {
  std::lock_guard<SchedMutex> lk(schedMutex());
  state_->stopping = true;
  state_->idleCount = 0;
  wakeAll(state_->idle);
}

void ThreadPool::post(std::function<void()> fn) {
  std::string threadName;
  {
    std::lock_guard<SchedMutex> lk(schedMutex());
    state_->items.push_back(std::move(fn));
    if (state_->idleCount > 0) {
      state_->idleCount--;
      if (wakeOne(state_->idle)) return;
      state_->idleCount = 0;  // in a forked child: the idle threads were the parent's
    }
    threadName = state_->name + "#" + std::to_string(++state_->threads);
  }
  // Every thread is busy: one more. Until it runs, the caller keeps the clock from moving.
  startParticipant(threadName, [s = state_] {
    State::loop(s);
    return DWORD{0};
  }, false);
}

}  // namespace platform::core
