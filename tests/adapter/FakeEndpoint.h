// A biometric reader interface with no driver behind it: each I/O control is answered at once with
// the reply scripted for its code (STATUS_NOT_SUPPORTED when none is), and every request is kept
// for the test to look at. For adapter tests that need exact replies and failures.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iomgr.h"

class FakeEndpoint : public platform::iomgr::DeviceTarget {
 public:
  struct Reply {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> bytes;  // copied into the output buffer as far as it reaches
  };
  struct Request {
    ULONG code;
    std::vector<uint8_t> input;
    size_t outputLength;
    bool overlapped;
  };

  FakeEndpoint();  // published and enabled
  ~FakeEndpoint() override;
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  const std::u16string& link() const { return link_; }
  // Every later request with `code` gets `reply` (after the ones queued with answerOnce).
  void answer(ULONG code, Reply reply);
  // The next request with `code` gets `reply`, once.
  void answerOnce(ULONG code, Reply reply);
  static Reply fail(NTSTATUS status) { return Reply{status, {}}; }
  static Reply bytes(std::vector<uint8_t> data) { return Reply{STATUS_SUCCESS, std::move(data)}; }

  // `react` runs after each request with `code` that is answered with success, outside the lock
  // (it may script later answers): a device whose state a request changes.
  void onSuccess(ULONG code, std::function<void(const Request&)> react);

  std::vector<Request> requests() const;
  std::vector<Request> requests(ULONG code) const;
  void clearRequests();

  void submit(const std::shared_ptr<platform::iomgr::IoRequest>& request) override;

 private:
  mutable std::mutex mu_;
  uint64_t id_ = 0;
  std::u16string link_;
  std::map<ULONG, std::deque<Reply>> once_;
  std::map<ULONG, Reply> always_;
  std::vector<Request> seen_;
  std::map<ULONG, std::function<void(const Request&)>> reactions_;
};
