/*
 * Implements the descriptor lookups, the little-endian packing of the 8-byte setup stage, and the
 * text names of transfer kinds. findEndpoint searches only through findInterface(0, 0). The
 * raw-array fromBytes copies its input and hands it to the std::array overload, so both overloads
 * decode the same way.
 */
#include "platform/usb/UsbTypes.h"

namespace platform::usb {

const InterfaceDesc* DeviceDescriptor::findInterface(uint8_t number, uint8_t alternate) const {
  // The first match in list order wins, so a later duplicate number/alternate pair is never
  // returned.
  for (const auto& i : interfaces)
    if (i.number == number && i.alternate == alternate) return &i;
  return nullptr;
}

const EndpointDesc* DeviceDescriptor::findEndpoint(uint8_t address) const {
  // Only interface 0, alternate 0 is searched. A descriptor without it yields null for every
  // address.
  const InterfaceDesc* i = findInterface(0, 0);
  if (i == nullptr) return nullptr;
  for (const auto& e : i->endpoints)
    if (e.address == address) return &e;
  return nullptr;
}

std::array<uint8_t, 8> SetupPacket::toBytes() const {
  // Each 16-bit field goes low byte first. For example, wValue 0x0302 becomes bytes 0x02, 0x03.
  return {bmRequestType,
          bRequest,
          static_cast<uint8_t>(wValue & 0xFF),
          static_cast<uint8_t>(wValue >> 8),
          static_cast<uint8_t>(wIndex & 0xFF),
          static_cast<uint8_t>(wIndex >> 8),
          static_cast<uint8_t>(wLength & 0xFF),
          static_cast<uint8_t>(wLength >> 8)};
}

SetupPacket SetupPacket::fromBytes(const std::array<uint8_t, 8>& b) {
  SetupPacket s;
  s.bmRequestType = b[0];
  s.bRequest = b[1];
  // This is the inverse of toBytes: b[2]=0x02 and b[3]=0x03 give 0x0302.
  s.wValue = static_cast<uint16_t>(b[2] | (b[3] << 8));
  s.wIndex = static_cast<uint16_t>(b[4] | (b[5] << 8));
  s.wLength = static_cast<uint16_t>(b[6] | (b[7] << 8));
  return s;
}

SetupPacket SetupPacket::fromBytes(const uint8_t (&bytes)[8]) {
  std::array<uint8_t, 8> a{};
  for (size_t i = 0; i < 8; ++i) a[i] = bytes[i];
  return fromBytes(a);
}

const char* toString(TransferKind kind) {
  switch (kind) {
    case TransferKind::BulkOut: return "bulk-out";
    case TransferKind::BulkIn: return "bulk-in";
    case TransferKind::InterruptOut: return "interrupt-out";
    case TransferKind::InterruptIn: return "interrupt-in";
    case TransferKind::Control: return "control";
    case TransferKind::ResetPipe: return "reset-pipe";
  }
  // Reached only for a value outside the listed enumerators, since each of them returns inside the
  // switch.
  return "?";
}

}  // namespace platform::usb
