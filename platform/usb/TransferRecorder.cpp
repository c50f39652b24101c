#include "platform/usb/TransferRecorder.h"

namespace platform::usb {

uint64_t TransferRecord::digestOf(const uint8_t* data, size_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

void TransferRecorder::add(TransferRecord record) {
  std::lock_guard<std::mutex> lk(mu_);
  record.seq = ++nextSeq_;
  records_.push_back(std::move(record));
}

void TransferRecorder::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  records_.clear();
}

std::vector<TransferRecord> TransferRecorder::all() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

namespace {
template <class Pred>
std::vector<TransferRecord> select(const std::vector<TransferRecord>& in, Pred pred) {
  std::vector<TransferRecord> out;
  for (const auto& r : in)
    if (pred(r)) out.push_back(r);
  return out;
}
}  // namespace

std::vector<TransferRecord> TransferRecorder::byEndpoint(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lk(mu_);
  return select(records_, [&](const TransferRecord& r) { return r.endpoint == endpoint; });
}

std::vector<TransferRecord> TransferRecorder::byKind(TransferKind kind) const {
  std::lock_guard<std::mutex> lk(mu_);
  return select(records_, [&](const TransferRecord& r) { return r.kind == kind; });
}

std::vector<TransferRecord> TransferRecorder::between(platform::core::Ticks from, platform::core::Ticks to) const {
  std::lock_guard<std::mutex> lk(mu_);
  return select(records_, [&](const TransferRecord& r) { return r.start >= from && r.start < to; });
}

std::vector<TransferRecord> TransferRecorder::outsidePoweredWindow() const {
  std::lock_guard<std::mutex> lk(mu_);
  return select(records_, [](const TransferRecord& r) { return !r.powered; });
}

size_t TransferRecorder::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_.size();
}

}  // namespace platform::usb
