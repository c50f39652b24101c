// The bulk pipes as the sensor sees them: the exchange in progress and the phases it still owes,
// the replies queued for the host, and the IN transfers the host has waiting. Pure bookkeeping:
// the sensor holds its lock around every call and runs the deliveries after releasing it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/usb/UsbTypes.h"
#include "simsensor/SensorProtocol.h"

namespace simsensor {

class Wire {
 public:
  enum class Phase { Idle, AwaitingDataOut, AwaitingReplies };

  struct PendingIn {
    uint64_t token = 0;
    uint8_t endpoint = 0;
    size_t maxLength = 0;
    platform::usb::InCompletion completion;
  };
  struct Delivery {
    PendingIn in;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> bytes;
    size_t queuedLength = 0;  // before a cut to the IN's length
  };

  Phase phase() const { return phase_; }
  const CommandBlock& current() const { return current_; }
  size_t currentLogIndex() const { return logIndex_; }
  size_t queuedReplies() const { return replies_.size(); }

  // A CommandBlock arrived and starts an exchange.
  void begin(const CommandBlock& block, size_t logIndex);
  void awaitDataOut() { phase_ = Phase::AwaitingDataOut; }
  // Queues one IN phase of the exchange in progress.
  void queueReply(std::vector<uint8_t> bytes);
  // The exchange's phases are all queued: it ends when the host has read them.
  void seal();
  // Drops the exchange and whatever it still had queued.
  void abandon();
  // A reset of bulk IN: the queued replies and stream records go, and with them an exchange that
  // awaited them.
  void flushReplies();

  // The stream queue: records of the TLS channel and the raw session, one per IN transfer, handed
  // out only while no reply is queued.
  void queueStream(std::vector<uint8_t> record) { stream_.push_back(std::move(record)); }
  void flushStream() { stream_.clear(); }
  size_t queuedStream() const { return stream_.size(); }

  uint64_t addPendingIn(uint8_t endpoint, size_t maxLength, platform::usb::InCompletion completion);
  // Removes the pending INs that `pred` selects, in submission order.
  std::vector<PendingIn> takePendingIn(const std::function<bool(const PendingIn&)>& pred);
  void queueInterrupt(uint8_t byte, size_t backlog);

  // Hands queued data to waiting INs: replies to bulk IN endpoints, interrupt bytes to
  // `interruptEndpoint`.
  std::vector<Delivery> serve(const std::function<bool(uint8_t)>& isBulkIn, uint8_t interruptEndpoint);

  // Back to a freshly attached device: no exchange, nothing queued, nothing pending.
  std::vector<PendingIn> reset();

 private:
  Phase phase_ = Phase::Idle;
  CommandBlock current_;
  size_t logIndex_ = 0;
  std::deque<std::vector<uint8_t>> replies_;
  std::deque<std::vector<uint8_t>> stream_;
  std::deque<uint8_t> interruptBytes_;
  std::vector<PendingIn> pendingIn_;
  uint64_t nextToken_ = 0;
};

}  // namespace simsensor
