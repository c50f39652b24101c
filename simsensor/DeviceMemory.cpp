// Flash sectors, device memory and the flash controller: the sector erase command and its vendor
// fallback, and the vendor reads and writes of RAM and of the controller's registers.
#include <algorithm>

#include "simsensor/CommandTable.h"

namespace simsensor {
namespace {

using RegisterWrite = DeviceMemory::RegisterWrite;
using Controller = DeviceMemory::Controller;

// A control-register write of kControlStart runs the writes queued since the last start or abort,
// and kControlAbort drops them; any other value is only stored.
constexpr uint32_t kControlStart = 0x82;
constexpr uint32_t kControlAbort = 4;
// Bits of the control byte as read back: busy while reads are counted down, done once finished,
// and the error bit together with done.
constexpr uint8_t kControlBusy = 0x02;
constexpr uint8_t kControlDone = 0x40;
constexpr uint8_t kControlError = 0x08;

// The program the controller accepts before its start command; any other ends with the error bit.
const std::vector<RegisterWrite>& expectedProgram() {
  // The comparison at finish is pair by pair over offset and value, so order, count and repeats
  // all matter.
  static const std::vector<RegisterWrite> program = {
      {0x34, 6}, {0x38, 0}, {0x30, 0}, {0x44, 1}, {0x48, 0}, {0x4C, 2},          {0x40, 2},
      {0x54, 5}, {0x58, 0}, {0x50, 6}, {0x80, 1}, {0x78, 0x20034000}, {0x7C, 2}, {0x98, 0xFF},
  };
  return program;
}

bool eraseSector(SimState& s, uint32_t address) {
  // Only a sector-aligned address below the flash size is erased, and an erase only counts per
  // sector: address 3 × kSectorSize adds one to sectorErases[3].
  if (address % FlashState::kSectorSize != 0 || address >= FlashState::kSize) return false;
  s.flash.sectorErases[address / FlashState::kSectorSize]++;
  return true;
}

void eraseCommand(CommandContext& c) {
  if (!eraseSector(c.state, c.block.address)) c.refuse(status::kBadParameter);
}

// An address range inside RAM or the register window, or nothing.
enum class Region { None, Ram, Registers };
Region regionOf(uint32_t address, size_t count) {
  auto inside = [&](uint32_t base, uint32_t size) {
    // Comparing the offset and then the remaining room, instead of address + count, keeps the sum
    // from wrapping; a range that ends exactly at a region's end is inside.
    return address >= base && address - base <= size && count <= size - (address - base);
  };
  if (inside(DeviceMemory::kRamBase, DeviceMemory::kRamSize)) return Region::Ram;
  if (inside(DeviceMemory::kRegisterBase, DeviceMemory::kRegisterSize)) return Region::Registers;
  return Region::None;
}

// wValue gives the low 16 bits and wIndex the high ones: wValue 0x1234 with wIndex 0x0002 is
// address 0x00021234.
uint32_t addressOf(const platform::usb::SetupPacket& p) { return static_cast<uint32_t>(p.wValue | (p.wIndex << 16)); }

// The control register's low byte as the controller shows it.
uint8_t controlByte(SimState& s) {
  DeviceMemory& m = s.volatileState.memory;
  switch (m.controller) {
    case Controller::Idle: return m.registers[DeviceMemory::kControlOffset];
    case Controller::Busy:
      // Each read while busy uses up one busy read. With flashBusyReads = 2 the reads show busy,
      // busy, and then the finished state.
      if (m.busyReadsLeft > 0) {
        m.busyReadsLeft--;
        return kControlBusy;
      }
      // The recursive call returns the byte of the state just chosen.
      m.controller = s.config.flashError || m.lastProgram != expectedProgram() ? Controller::DoneWithError
                                                                                : Controller::Done;
      return controlByte(s);
    case Controller::Done: return kControlDone;
    case Controller::DoneWithError: return kControlDone | kControlError;
  }
  return 0;
}

void controlWritten(SimState& s, uint32_t value) {
  DeviceMemory& m = s.volatileState.memory;
  if (value == kControlStart) {
    // The queued writes move to lastProgram, so the next program starts empty and the check at
    // finish sees this one.
    m.lastProgram = m.program;
    m.program.clear();
    m.starts++;
    m.controller = Controller::Busy;
    m.busyReadsLeft = s.config.flashBusyReads;
  } else if (value == kControlAbort) {
    // An abort leaves lastProgram as it was.
    m.program.clear();
    m.aborts++;
    m.controller = Controller::Idle;
  }
}

void readMemory(VendorContext& c) {
  const uint32_t address = addressOf(c.setup);
  const size_t count = c.setup.wLength;
  DeviceMemory& m = c.state.volatileState.memory;
  switch (regionOf(address, count)) {
    case Region::None: c.stall = true; return;
    case Region::Ram: {
      auto from = m.ram.begin() + (address - DeviceMemory::kRamBase);
      c.reply.assign(from, from + static_cast<std::ptrdiff_t>(count));
      return;
    }
    case Region::Registers: {
      const uint32_t offset = address - DeviceMemory::kRegisterBase;
      c.reply.assign(m.registers.begin() + offset, m.registers.begin() + offset + count);
      // A read that covers the control offset shows the controller's live byte, not the stored
      // one, and so moves the busy countdown on.
      if (offset <= DeviceMemory::kControlOffset && DeviceMemory::kControlOffset < offset + count)
        c.reply[DeviceMemory::kControlOffset - offset] = controlByte(c.state);
      return;
    }
  }
}

void writeMemory(VendorContext& c) {
  const uint32_t address = addressOf(c.setup);
  // Never more bytes than the host actually sent.
  const size_t count = std::min<size_t>(c.setup.wLength, c.dataOut.size());
  DeviceMemory& m = c.state.volatileState.memory;
  switch (regionOf(address, count)) {
    case Region::None: c.stall = true; return;
    case Region::Ram:
      std::copy_n(c.dataOut.begin(), count, m.ram.begin() + (address - DeviceMemory::kRamBase));
      return;
    case Region::Registers: {
      const uint32_t offset = address - DeviceMemory::kRegisterBase;
      std::copy_n(c.dataOut.begin(), count, m.registers.begin() + offset);
      uint32_t value = 0;
      // Little-endian from up to four bytes: 82 00 00 00 is the start command.
      for (size_t i = 0; i < count && i < 4; ++i) value |= static_cast<uint32_t>(c.dataOut[i]) << (8 * i);
      if (offset == DeviceMemory::kControlOffset)
        controlWritten(c.state, value);
      else
        m.program.push_back({offset, value});
      return;
    }
  }
}

// Sector a = (wIndex << 8) | (wValue >> 8).
void eraseVendor(VendorContext& c) {
  // wIndex 0x0001 with wValue 0x2000 gives address 0x120.
  const uint32_t address = static_cast<uint32_t>((c.setup.wIndex << 8) | (c.setup.wValue >> 8));
  if (!eraseSector(c.state, address)) c.stall = true;
}

}  // namespace

void addMemoryCommands(CommandTable& table) {
  // Maintenance of the flash goes on while the sensor is not operational.
  table.add({cmd::kEraseSector, "EraseSector", false, true, eraseCommand});
}

void addMemoryVendorRequests(VendorTable& table) {
  // The sector erase can also be reached through this vendor request, which stalls where the
  // command would refuse.
  table.add({vendor::kTypeVendorOut, vendor::kEraseSector, "EraseSector", eraseVendor});
  table.add({vendor::kTypeVendorIn, vendor::kReadMemory, "ReadMemory", readMemory});
  table.add({vendor::kTypeVendorOut, vendor::kWriteMemory, "WriteMemory", writeMemory});
}

}  // namespace simsensor
