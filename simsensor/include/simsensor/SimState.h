// The state behind the simulated sensor's replies. Flash survives a restart and a reconnect;
// volatile state is reset by both. Later features (templates, capture, secure session, firmware
// download, channels) add their own parts next to these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "simsensor/SimConfig.h"

namespace simsensor {

// One template slot of the sensor's store.
struct TemplateSlot {
  bool used = false;
  uint8_t kind = 0;  // identity kind: 0 account SID, 1 secure identifier, 2 GUID
  uint8_t subfactor = 0;
  std::array<uint8_t, 32> identity{};  // as committed, never hashed
  uint8_t hostSlot = 0;                // long-entry mode: the enrolling computer's host slot
  std::array<uint8_t, 16> hostUuid{};  // long-entry mode: that computer's host UUID
};

struct FlashState {
  std::array<uint8_t, 4> firmwareVersion{};
  uint8_t operatingMode = 1;
  std::vector<TemplateSlot> slots;  // slotCount entries
};

struct VolatileState {
  std::optional<uint8_t> sensorMode;    // last mode set (3 display on, 4 display off / idle)
  std::optional<uint8_t> displayState;  // last display notification (0 off, 1 on)
  bool deactivated = false;
  uint32_t matchSuccessReports = 0;
  uint32_t initializeCount = 0;

  std::optional<uint8_t> capturePurpose;  // a capture armed by 0x0505, until cancelled or finished
  uint32_t captureTimeUs = 0;             // bytes 1..4 of the capture status
  std::optional<uint8_t> enrollSlot;      // the enrolment opened by 0x2005 or 0x0945
  std::array<uint8_t, 32> enrollNonce{};  // drawn by 0x0945
  std::optional<std::array<uint8_t, 32>> matchNonce;  // kept by 0x0B85 for the next 0x0C45
  uint32_t noncesDrawn = 0;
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
