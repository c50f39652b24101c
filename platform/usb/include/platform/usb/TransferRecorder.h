// Every transfer the host made on one USB device, as tests read it back: when, where, how much
// was asked and moved, the outcome, the first bytes and a digest of the data, whether the device
// was in its powered window, and which thread asked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/usb/UsbTypes.h"

namespace platform::usb {

struct TransferRecord {
  static constexpr size_t kHeadBytes = 16;

  uint64_t seq = 0;
  std::string device;
  platform::core::Ticks start = 0;  // when the transfer was issued
  platform::core::Ticks end = 0;    // when it completed
  uint8_t endpoint = 0;
  TransferKind kind = TransferKind::BulkOut;
  std::optional<SetupPacket> setup;  // control transfers
  size_t requested = 0;
  size_t moved = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> head;  // the first kHeadBytes bytes moved
  uint64_t digest = 0;        // FNV-1a (64 bit) of every byte moved
  bool powered = false;       // issued inside the device's powered window
  bool truncated = false;     // the device sent more than the host asked for; the rest was dropped
  std::string thread;
  std::string fault;  // the injected fault that shaped this transfer, if any

  static uint64_t digestOf(const uint8_t* data, size_t length);
};

class TransferRecorder {
 public:
  void add(TransferRecord record);
  void clear();

  std::vector<TransferRecord> all() const;
  std::vector<TransferRecord> byEndpoint(uint8_t endpoint) const;
  std::vector<TransferRecord> byKind(TransferKind kind) const;
  // Transfers issued in [from, to) on the platform clock.
  std::vector<TransferRecord> between(platform::core::Ticks from, platform::core::Ticks to) const;
  // The "I/O while not in D0" entries.
  std::vector<TransferRecord> outsidePoweredWindow() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<TransferRecord> records_;
  uint64_t nextSeq_ = 0;
};

}  // namespace platform::usb
