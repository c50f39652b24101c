// Plain data shared by USB device backends and the platform side of the bus: the device's
// descriptor data, setup packets, transfer kinds and the results a backend hands back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wintypes.h"

namespace platform::usb {

// Device traits word, as the device-information query reports it.
constexpr uint32_t kTraitSelfPowered = 0x1;
constexpr uint32_t kTraitRemoteWake = 0x2;
constexpr uint32_t kTraitHighSpeed = 0x4;

constexpr uint8_t kEndpointDirIn = 0x80;
constexpr uint8_t kControlEndpoint = 0x00;

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDesc {
  uint8_t address = 0;  // bit 7 set = IN
  EndpointType type = EndpointType::Bulk;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  bool isIn() const { return (address & kEndpointDirIn) != 0; }
};

struct InterfaceDesc {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0xFF;
  std::vector<EndpointDesc> endpoints;  // in the order the configuration lists them
};

// What the host reads from a device: ids, the serial for the instance id, the one configuration
// and the traits word.
struct DeviceDescriptor {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  std::string serial;
  std::vector<InterfaceDesc> interfaces;  // the only configuration
  uint32_t traits = 0;

  const InterfaceDesc* findInterface(uint8_t number, uint8_t alternate = 0) const;
  // The endpoint of interface 0 (alternate 0) with this address, or null.
  const EndpointDesc* findEndpoint(uint8_t address) const;
};

// The 8-byte setup stage of a control transfer.
struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool isIn() const { return (bmRequestType & kEndpointDirIn) != 0; }
  std::array<uint8_t, 8> toBytes() const;
  static SetupPacket fromBytes(const uint8_t (&bytes)[8]);
  static SetupPacket fromBytes(const std::array<uint8_t, 8>& bytes);
};

// The answer of a backend to a control transfer that it answers at all. A stalled request is an
// answer with a failure status.
struct ControlReply {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> data;  // device-to-host data stage
};

// Called exactly once per submitted IN transfer, with the bytes the device sent and a status.
using InCompletion = std::function<void(NTSTATUS status, std::vector<uint8_t> bytes)>;

enum class TransferKind : uint8_t { BulkOut, BulkIn, InterruptOut, InterruptIn, Control, ResetPipe };
const char* toString(TransferKind kind);

}  // namespace platform::usb
