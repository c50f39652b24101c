// The state behind the simulated sensor's replies. Flash survives a restart and a reconnect;
// volatile state is reset by both. Later features (templates, capture, secure session, firmware
// download, channels) add their own parts next to these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "simsensor/SimConfig.h"

namespace simsensor {

struct FlashState {
  std::array<uint8_t, 4> firmwareVersion{};
  uint8_t operatingMode = 1;
};

struct VolatileState {
  std::optional<uint8_t> sensorMode;    // last mode set (3 display on, 4 display off / idle)
  std::optional<uint8_t> displayState;  // last display notification (0 off, 1 on)
  bool deactivated = false;
  uint32_t matchSuccessReports = 0;
  uint32_t initializeCount = 0;
};

struct SimState {
  SimConfig config;
  FlashState flash;
  VolatileState volatileState;
  bool connected = true;
  bool suspended = false;
  bool wakeArmed = false;
  uint32_t boots = 1;  // presentations on the bus since the device was created

  // Information block n (8, 10, 11, 12 or 13), or nothing for a block the sensor does not have.
  std::optional<InfoBlock> infoBlock(uint8_t n) const;

  static SimState fromConfig(const SimConfig& config);
};

}  // namespace simsensor
