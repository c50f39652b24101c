#include "Wire.h"

#include <algorithm>

namespace simsensor {

void Wire::begin(const CommandBlock& block, size_t logIndex) {
  current_ = block;
  logIndex_ = logIndex;
  replies_.clear();
  phase_ = Phase::AwaitingReplies;
}

void Wire::queueReply(std::vector<uint8_t> bytes) { replies_.push_back(std::move(bytes)); }

void Wire::seal() { phase_ = replies_.empty() ? Phase::Idle : Phase::AwaitingReplies; }

void Wire::abandon() {
  replies_.clear();
  phase_ = Phase::Idle;
}

void Wire::flushReplies() {
  replies_.clear();
  stream_.clear();
  if (phase_ == Phase::AwaitingReplies) phase_ = Phase::Idle;
}

uint64_t Wire::addPendingIn(uint8_t endpoint, size_t maxLength, platform::usb::InCompletion completion) {
  pendingIn_.push_back({++nextToken_, endpoint, maxLength, std::move(completion)});
  return nextToken_;
}

std::vector<Wire::PendingIn> Wire::takePendingIn(const std::function<bool(const PendingIn&)>& pred) {
  std::vector<PendingIn> taken;
  auto keep = std::stable_partition(pendingIn_.begin(), pendingIn_.end(), [&](const PendingIn& p) { return !pred(p); });
  std::move(keep, pendingIn_.end(), std::back_inserter(taken));
  pendingIn_.erase(keep, pendingIn_.end());
  return taken;
}

void Wire::queueInterrupt(uint8_t byte, size_t backlog) {
  interruptBytes_.push_back(byte);
  while (interruptBytes_.size() > backlog) interruptBytes_.pop_front();
}

std::vector<Wire::Delivery> Wire::serve(const std::function<bool(uint8_t)>& isBulkIn, uint8_t interruptEndpoint) {
  std::vector<Delivery> out;
  for (auto it = pendingIn_.begin(); it != pendingIn_.end();) {
    std::vector<uint8_t> bytes;
    bool have = false;
    if (isBulkIn(it->endpoint) && !replies_.empty()) {
      bytes = std::move(replies_.front());
      replies_.pop_front();
      have = true;
      if (replies_.empty() && phase_ == Phase::AwaitingReplies) phase_ = Phase::Idle;
    } else if (isBulkIn(it->endpoint) && !stream_.empty()) {
      bytes = std::move(stream_.front());
      stream_.pop_front();
      have = true;
    } else if (it->endpoint == interruptEndpoint && !interruptBytes_.empty()) {
      bytes.push_back(interruptBytes_.front());
      interruptBytes_.pop_front();
      have = true;
    }
    if (!have) {
      ++it;
      continue;
    }
    Delivery d;
    d.queuedLength = bytes.size();
    d.bytes = std::move(bytes);
    d.in = std::move(*it);
    it = pendingIn_.erase(it);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Wire::PendingIn> Wire::reset() {
  abandon();
  stream_.clear();
  interruptBytes_.clear();
  return takePendingIn([](const PendingIn&) { return true; });
}

}  // namespace simsensor
