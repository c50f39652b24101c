// What the simulated sensor saw and answered, for tests to assert on: every transfer on its
// endpoints, every command exchange decoded, every vendor request, and every protocol violation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/usb/UsbTypes.h"
#include "simsensor/SensorProtocol.h"

namespace simsensor {

struct WireRecord {
  static constexpr size_t kKeptBytes = 64;
  platform::core::Ticks time = 0;
  uint8_t endpoint = 0;
  bool in = false;                 // sensor to host
  size_t length = 0;
  std::vector<uint8_t> bytes;      // the first kKeptBytes bytes
  uint64_t digest = 0;             // FNV-1a (64 bit) of all of them
};

struct ExchangeRecord {
  platform::core::Ticks time = 0;  // when the CommandBlock arrived
  CommandBlock block;
  std::vector<uint8_t> dataOut;    // the OUT data phase as received
  std::optional<uint8_t> status;   // the sensor's answer; unset when the command never ran
  uint32_t detail = 0;
  bool completed = false;          // the host read every phase the sensor queued
  bool known = false;              // the command table has the code
  bool scripted = false;           // the status came from the fault plan

  uint16_t code() const { return block.code(); }
};

struct VendorRecord {
  platform::core::Ticks time = 0;
  platform::usb::SetupPacket setup;
  std::vector<uint8_t> dataOut;
  size_t replied = 0;
  bool stalled = false;
};

enum class ViolationKind {
  Interleave,  // a new exchange began before the previous one was finished
  Protocol,    // a malformed block, a wrong data length, an unclassifiable transfer
  Overflow,    // a reply longer than the IN transfer that asked for it
  Suspended,   // traffic while the bus was suspended
  LiftWait,    // a finger rested through maxLiftPolls status reads in a row and was taken as lifted
};

struct SimViolation {
  platform::core::Ticks time = 0;
  ViolationKind kind = ViolationKind::Protocol;
  std::string text;
};

class SimLog {
 public:
  std::vector<WireRecord> transfers() const;
  std::vector<WireRecord> transfers(uint8_t endpoint) const;
  std::vector<ExchangeRecord> exchanges() const;
  std::vector<ExchangeRecord> commands(uint16_t code) const;
  size_t count(uint16_t code) const;
  // The nth (0-based) exchange of `code`.
  std::optional<ExchangeRecord> nth(uint16_t code, size_t n) const;
  std::vector<VendorRecord> vendorRequests() const;
  std::vector<VendorRecord> vendorRequests(uint8_t bRequest) const;
  std::vector<SimViolation> violations() const;
  std::vector<SimViolation> violations(ViolationKind kind) const;
  void clear();

  // Used by the sensor.
  void addTransfer(WireRecord record);
  size_t addExchange(ExchangeRecord record);  // returns its index for finishExchange
  void finishExchange(size_t index, std::vector<uint8_t> dataOut, uint8_t statusByte, uint32_t detail, bool scripted);
  void markCompleted(size_t index);
  void addVendor(VendorRecord record);
  void addViolation(SimViolation violation);

 private:
  mutable std::mutex mu_;
  std::vector<WireRecord> transfers_;
  std::vector<ExchangeRecord> exchanges_;
  std::vector<VendorRecord> vendor_;
  std::vector<SimViolation> violations_;
  size_t base_ = 0;  // exchanges cleared so far, so indexes stay valid across clear()
};

const char* toString(ViolationKind kind);

}  // namespace simsensor
