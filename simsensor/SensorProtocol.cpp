/*
 * Converts command blocks and status blocks between their struct fields and fixed byte layouts,
 * where multi-byte fields are little-endian. A command block is 12 bytes: six single bytes, a
 * 4-byte address, then a 2-byte length. A status block is a status byte followed by a 4-byte
 * detail. Each encode mirrors its parse, so parsing an encoded block gives back the same fields.
 */
#include "simsensor/SensorProtocol.h"

namespace simsensor {

// Any null pointer or length other than kCommandBlockSize gives nothing, so callers can use this
// to test whether a transfer is a block at all.
std::optional<CommandBlock> CommandBlock::parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length != kCommandBlockSize) return std::nullopt;
  CommandBlock b;
  b.b0 = data[0];
  b.b1 = data[1];
  b.b2 = data[2];
  b.b3 = data[3];
  b.b4 = data[4];
  b.b5 = data[5];
  // Bytes 78 56 34 12 give address 0x12345678.
  b.address = static_cast<uint32_t>(data[6]) | (static_cast<uint32_t>(data[7]) << 8) |
              (static_cast<uint32_t>(data[8]) << 16) | (static_cast<uint32_t>(data[9]) << 24);
  b.length = static_cast<uint16_t>(data[10] | (data[11] << 8));
  return b;
}

// The code splits low byte first: 0x0102 gives b0 0x02 and b1 0x01.
CommandBlock CommandBlock::make(uint16_t code, uint8_t b2, uint8_t b3, uint16_t length, uint32_t address, uint8_t b5) {
  CommandBlock b;
  b.b0 = static_cast<uint8_t>(code & 0xFF);
  b.b1 = static_cast<uint8_t>(code >> 8);
  b.b2 = b2;
  b.b3 = b3;
  b.b5 = b5;
  b.address = address;
  b.length = length;
  return b;
}

std::array<uint8_t, kCommandBlockSize> CommandBlock::encode() const {
  return {b0,
          b1,
          b2,
          b3,
          b4,
          b5,
          static_cast<uint8_t>(address & 0xFF),
          static_cast<uint8_t>((address >> 8) & 0xFF),
          static_cast<uint8_t>((address >> 16) & 0xFF),
          static_cast<uint8_t>(address >> 24),
          static_cast<uint8_t>(length & 0xFF),
          static_cast<uint8_t>(length >> 8)};
}

std::array<uint8_t, kStatusBlockSize> StatusBlock::encode() const {
  return {status, static_cast<uint8_t>(detail & 0xFF), static_cast<uint8_t>((detail >> 8) & 0xFF),
          static_cast<uint8_t>((detail >> 16) & 0xFF), static_cast<uint8_t>(detail >> 24)};
}

// Unlike CommandBlock::parse, this never fails: a null or short input leaves the missing bytes
// zero (one byte 0x05 gives status 5, detail 0), and extra bytes are ignored.
StatusBlock StatusBlock::parse(const uint8_t* data, size_t length) {
  uint8_t b[kStatusBlockSize] = {};
  for (size_t i = 0; data != nullptr && i < length && i < kStatusBlockSize; ++i) b[i] = data[i];
  StatusBlock s;
  s.status = b[0];
  s.detail = static_cast<uint32_t>(b[1]) | (static_cast<uint32_t>(b[2]) << 8) | (static_cast<uint32_t>(b[3]) << 16) |
             (static_cast<uint32_t>(b[4]) << 24);
  return s;
}

}  // namespace simsensor
