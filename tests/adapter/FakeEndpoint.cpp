/*
 * Implements the scripted reader. The constructor publishes and enables a uniquely named biometric
 * reader interface with the I/O manager, pointing at this object, and submit answers each request
 * synchronously. A reply comes first from the per-code once queue, then from the standing answer.
 * All state sits behind one mutex, and reactions run after it is released.
 */
#include "FakeEndpoint.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "winbio_types.h"

FakeEndpoint::FakeEndpoint() {
  // A process-wide counter gives each instance its own link, so several endpoints can be published
  // at once.
  static std::atomic<int> instances{0};
  std::string link = "\\\\?\\FAKE#ENDPOINT#" + std::to_string(++instances) + "#{E2B5183A-99EA-4CC3-AD6B-80CA8D715B80}";
  // Each char is copied into a char16_t, which keeps this ASCII link intact.
  link_.assign(link.begin(), link.end());
  id_ = platform::iomgr::publishInterface(GUID_DEVINTERFACE_BIOMETRIC_READER, link_, this);
  platform::iomgr::setInterfaceEnabled(id_, true);
}

FakeEndpoint::~FakeEndpoint() { platform::iomgr::retireInterface(id_); }

void FakeEndpoint::answer(ULONG code, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  always_[code] = std::move(reply);
}

void FakeEndpoint::answerOnce(ULONG code, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  once_[code].push_back(std::move(reply));
}

std::vector<FakeEndpoint::Request> FakeEndpoint::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seen_;
}

std::vector<FakeEndpoint::Request> FakeEndpoint::requests(ULONG code) const {
  std::vector<Request> out;
  // Filters a snapshot that requests() took under the lock, so this overload locks nothing itself.
  for (const Request& r : requests())
    if (r.code == code) out.push_back(r);
  return out;
}

void FakeEndpoint::clearRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  seen_.clear();
}

void FakeEndpoint::onSuccess(ULONG code, std::function<void(const Request&)> react) {
  std::lock_guard<std::mutex> lk(mu_);
  reactions_[code] = std::move(react);
}

void FakeEndpoint::submit(const std::shared_ptr<platform::iomgr::IoRequest>& request) {
  // Codes with no script fail with STATUS_NOT_SUPPORTED and no bytes.
  Reply reply{STATUS_NOT_SUPPORTED, {}};
  std::function<void(const Request&)> react;
  const Request seen{request->code, request->input, request->outLen, request->overlapped != nullptr};
  {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(seen);
    // The reaction is copied out so it can run after the lock is released and may call answer
    // itself.
    if (auto r = reactions_.find(request->code); r != reactions_.end()) react = r->second;
    auto queued = once_.find(request->code);
    if (queued != once_.end() && !queued->second.empty()) {
      reply = std::move(queued->second.front());
      queued->second.pop_front();
    } else if (auto scripted = always_.find(request->code); scripted != always_.end()) {
      reply = scripted->second;
    }
  }
  if (react && NT_SUCCESS(reply.status)) react(seen);
  // Only as much as the output buffer holds is copied: a 10-byte reply into a 4-byte buffer gives
  // 4.
  size_t n = std::min(reply.bytes.size(), request->outLen);
  if (n > 0) std::memcpy(request->output.data(), reply.bytes.data(), n);
  // A failing status reports zero bytes, even when some were copied.
  platform::iomgr::complete(request, reply.status, NT_SUCCESS(reply.status) ? n : 0);
}
