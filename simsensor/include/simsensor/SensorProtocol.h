// The sensor's wire protocol as the simulated sensor speaks it: the 12-byte CommandBlock that
// starts every exchange on bulk OUT, the 5-byte StatusBlock that ends it on bulk IN, the status
// bytes the sensor answers with, and the command and vendor-request codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace simsensor {

constexpr size_t kCommandBlockSize = 12;
constexpr size_t kStatusBlockSize = 5;
constexpr size_t kInfoBlockSize = 8;

// Byte 0 of a CommandBlock: which data phase follows (the low nibble is the command group).
constexpr uint8_t kFlagDataOut = 0x80;  // host to sensor
constexpr uint8_t kFlagDataIn = 0x40;   // sensor to host

// Status bytes of the StatusBlock.
namespace status {
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kRefused = 0x01;
constexpr uint8_t kBadParameter = 0x02;  // wrong data length, bad memory space, unknown block
constexpr uint8_t kSlotOutOfRange = 0x03;
constexpr uint8_t kSlotInUse = 0x04;
constexpr uint8_t kWrongState = 0x05;
constexpr uint8_t kTooFewSamples = 0x06;
constexpr uint8_t kNoSecureSession = 0x07;
constexpr uint8_t kCryptoFailure = 0x08;
constexpr uint8_t kIdentityCheckFailed = 0x09;
constexpr uint8_t kNotOperational = 0x0A;
constexpr uint8_t kUnknownCommand = 0x0B;
constexpr uint8_t kFlashWriteFailed = 0x0C;  // the changed flash could not be kept: nothing changed
}  // namespace status

// Command codes: bytes 0 and 1 of the CommandBlock read as a little-endian 16-bit value.
namespace cmd {
constexpr uint16_t kStartCapture = 0x0505;
constexpr uint16_t kCancelCapture = 0x0705;
constexpr uint16_t kGetCaptureStatus = 0x0645;
constexpr uint16_t kCheckSample = 0x0845;
constexpr uint16_t kCheckDuplicate = 0x1045;
constexpr uint16_t kReadTemplateList = 0x0E45;
constexpr uint16_t kDeleteTemplate = 0x0F05;
constexpr uint16_t kEnrollBegin = 0x2005;
constexpr uint16_t kEnrollCommit = 0x2185;
constexpr uint16_t kMatch = 0x2245;
constexpr uint16_t kSecureEnrollBegin = 0x0945;
constexpr uint16_t kSecureEnrollCommit = 0x0A85;
constexpr uint16_t kSecureMatchNonce = 0x0B85;
constexpr uint16_t kSecureMatchResult = 0x0C45;
constexpr uint16_t kRestartSensor = 0x0606;
constexpr uint16_t kConnect = 0x0185;
constexpr uint16_t kReadConnectResponse = 0x0245;
constexpr uint16_t kReconnect = 0x0385;
constexpr uint16_t kReadReconnectResponse = 0x0445;
constexpr uint16_t kReadInfoBlock = 0x0640;
constexpr uint16_t kReadSensorId = 0x1646;
constexpr uint16_t kReadSensorParameters = 0x0D45;
constexpr uint16_t kReadOperatingMode = 0x0E46;
constexpr uint16_t kInitializeSensor = 0x1305;
constexpr uint16_t kSetSensorMode = 0x1605;
constexpr uint16_t kNotifyDisplayState = 0x1705;
constexpr uint16_t kDeactivate = 0x1505;
constexpr uint16_t kReportMatchSuccess = 0x1105;
constexpr uint16_t kEraseSector = 0x0500;
constexpr uint16_t kWriteImageHeader = 0x0186;
constexpr uint16_t kWriteMemoryBlock = 0x0386;
constexpr uint16_t kReadDownloadStatus = 0x0746;
}  // namespace cmd

// Vendor requests on endpoint 0 (bRequest).
namespace vendor {
constexpr uint8_t kTypeVendorIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t kTypeVendorOut = 0x40;  // host to device, vendor, device
constexpr uint8_t kReadInfoBlock = 0x07;
constexpr uint8_t kEraseSector = 0x33;
constexpr uint8_t kWriteMemory = 0x40;
constexpr uint8_t kReadMemory = 0x41;
}  // namespace vendor

struct CommandBlock {
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  uint8_t b2 = 0;
  uint8_t b3 = 0;
  uint8_t b4 = 0;
  uint8_t b5 = 0;         // memory space
  uint32_t address = 0;   // bytes 6..9: device address, reply offset or sector address
  uint16_t length = 0;    // bytes 10..11: data-phase length

  uint16_t code() const { return static_cast<uint16_t>(b0 | (b1 << 8)); }
  bool announcesOut() const { return (b0 & kFlagDataOut) != 0; }
  bool announcesIn() const { return (b0 & kFlagDataIn) != 0; }

  // Exactly 12 bytes, or nothing.
  static std::optional<CommandBlock> parse(const uint8_t* data, size_t length);
  static CommandBlock make(uint16_t code, uint8_t b2 = 0, uint8_t b3 = 0, uint16_t length = 0, uint32_t address = 0,
                           uint8_t b5 = 0);
  std::array<uint8_t, kCommandBlockSize> encode() const;
};

struct StatusBlock {
  uint8_t status = status::kSuccess;
  uint32_t detail = 0;

  std::array<uint8_t, kStatusBlockSize> encode() const;
  // Missing bytes read as 0: what a short status transfer shows in a zeroed buffer (a host must
  // take such a transfer as a failed status phase, never as these values).
  static StatusBlock parse(const uint8_t* data, size_t length);
};

// The detail word of a refusal: the command code in the low half, the status in the high half.
inline uint32_t refusalDetail(uint16_t code, uint8_t statusByte) {
  return static_cast<uint32_t>(code) | (static_cast<uint32_t>(statusByte) << 16);
}

}  // namespace simsensor
