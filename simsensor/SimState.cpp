#include "simsensor/SimState.h"

namespace simsensor {

std::optional<InfoBlock> SimState::infoBlock(uint8_t n) const {
  switch (n) {
    case 8: return config.block8;
    case 10: {
      InfoBlock b{};
      for (size_t i = 0; i < flash.firmwareVersion.size(); ++i) b[i] = flash.firmwareVersion[i];
      return b;
    }
    case 11: return config.block11;
    case 12: return config.block12;
    case 13: return config.capability;
    default: return std::nullopt;
  }
}

bool FlashState::sameKeptPart(const FlashState& other) const {
  auto sameSlot = [](const TemplateSlot& a, const TemplateSlot& b) {
    return a.used == b.used && a.kind == b.kind && a.subfactor == b.subfactor && a.identity == b.identity &&
           a.hostSlot == b.hostSlot && a.hostUuid == b.hostUuid && a.finger == b.finger;
  };
  if (firmwareVersion != other.firmwareVersion || operatingMode != other.operatingMode ||
      slots.size() != other.slots.size())
    return false;
  for (size_t i = 0; i < slots.size(); ++i)
    if (!sameSlot(slots[i], other.slots[i])) return false;
  return true;
}

SimState SimState::fromConfig(const SimConfig& config) {
  SimState s;
  s.config = config;
  s.flash.firmwareVersion = config.firmwareVersion;
  s.flash.operatingMode = config.operatingMode;
  s.flash.slots.resize(config.slotCount);
  return s;
}

}  // namespace simsensor

namespace simsensor {

std::vector<uint8_t> DeviceMemory::initialRam() {
  std::vector<uint8_t> ram(kRamSize, 0);
  // The bytes where the host puts its flash marker: something it must save and write back.
  ram[kMarkerAddress - kRamBase] = 0xA5;
  ram[kMarkerAddress - kRamBase + 1] = 0x5A;
  return ram;
}

}  // namespace simsensor
