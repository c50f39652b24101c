/*
 * Builds the simulated sensor's default configuration pieces: its endpoint list, a fixed unique
 * ID, a fixed device private key, and named profiles that start from a default-constructed
 * SimConfig.
 */
#include "simsensor/SimConfig.h"

namespace simsensor {

using platform::usb::EndpointDesc;
using platform::usb::EndpointType;

// By the USB address convention, 0x81, 0x83 and 0x84 are IN endpoints and 0x01 is OUT.
std::vector<EndpointDesc> SimConfig::defaultEndpoints() {
  return {
      {0x01, EndpointType::Bulk, 512, 0},
      {0x81, EndpointType::Bulk, 512, 0},
      {0x83, EndpointType::Interrupt, 8, 4},
      {0x84, EndpointType::Interrupt, 8, 4},
  };
}

std::array<uint8_t, 32> SimConfig::defaultUniqueId() {
  std::array<uint8_t, 32> id{};
  // Each byte is 0xA0 + 7i cut to 8 bits, so the last (i = 31) is 377 mod 256 = 0x79.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i * 7);
  return id;
}

std::array<uint8_t, 32> SimConfig::defaultDevicePrivateKey() {
  // A scalar well inside the P-256 group order: a deterministic test key.
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 + i * 5);
  return key;
}

// Minimal keeps every default; the two rich profiles differ from it only in their capability
// bytes.
SimConfig SimConfig::profile(Profile profile) {
  SimConfig c;
  switch (profile) {
    case Profile::Minimal:
      break;
    case Profile::SingleHostRich:
      c.capability = {0x6C, 0x39, 0x06, 0, 0, 0, 0, 0};
      break;
    case Profile::MultiHostRich:
      c.capability = {0x7D, 0x79, 0x06, 0, 0, 0, 0, 0};
      break;
  }
  return c;
}

}  // namespace simsensor
