// The simulated sensor's flash sectors, device memory and flash controller, as the vendor requests
// and the sector erase command reach them.
#include <gtest/gtest.h>

#include <functional>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

// Splits a 32-bit address into wValue for the low 16 bits and wIndex for the high 16 bits, for
// example 0x40000054 becomes wValue 0x0054 and wIndex 0x4000.
constexpr uint16_t lo(uint32_t a) { return static_cast<uint16_t>(a & 0xFFFF); }
constexpr uint16_t hi(uint32_t a) { return static_cast<uint16_t>(a >> 16); }

VendorResult read(SensorHost& h, uint32_t address, uint16_t count) {
  return h.vendor(vendor::kTypeVendorIn, vendor::kReadMemory, lo(address), hi(address), count);
}
VendorResult write(SensorHost& h, uint32_t address, Bytes data) {
  return h.vendor(vendor::kTypeVendorOut, vendor::kWriteMemory, lo(address), hi(address),
                  static_cast<uint16_t>(data.size()), data);
}
// Register offsets are added to 0x40000000, and the value is written little-endian, so 0x11223344
// goes out as 44 33 22 11.
VendorResult writeRegister(SensorHost& h, uint32_t offset, uint32_t value) {
  return write(h, 0x40000000 + offset,
               {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)});
}
// The sector address is shifted left by 8 and then split: 0x1F8000 becomes 0x1F800000, giving
// wValue 0x0000 and wIndex 0x1F80.
VendorResult eraseVendor(SensorHost& h, uint32_t sector) {
  return h.vendor(vendor::kTypeVendorOut, vendor::kEraseSector, static_cast<uint16_t>((sector << 8) & 0xFFFF),
                  static_cast<uint16_t>((sector >> 8) & 0xFFFF), 0);
}

// Each case runs on a fresh host. Data is compared only when success is expected, because a stall
// returns nothing to compare.
TEST(SimMemory, RamRegistersAndSectorsByAddress) {
  struct Case {
    const char* name;
    std::function<VendorResult(SensorHost&)> run;
    NTSTATUS result;
    Bytes data;  // read back
  } cases[] = {
      {"marker bytes", [](SensorHost& h) { return read(h, 0x20034000, 2); }, STATUS_SUCCESS, {0xA5, 0x5A}},
      {"RAM written and read",
       [](SensorHost& h) {
         // Two bytes from 0x2003FFFE are the last two in RAM. The same read one byte later crosses
         // the end and stalls.
         write(h, 0x2003FFFE, {1, 2});
         return read(h, 0x2003FFFE, 2);
       },
       STATUS_SUCCESS, {1, 2}},
      {"register read of fewer bytes: the low ones",
       [](SensorHost& h) {
         writeRegister(h, 0x54, 0x11223344);
         // Reading two bytes of a four-byte register returns its low bytes in little-endian order.
         return read(h, 0x40000054, 2);
       },
       STATUS_SUCCESS, {0x44, 0x33}},
      {"past the end of RAM", [](SensorHost& h) { return read(h, 0x2003FFFF, 2); }, SimSensor::kStallStatus, {}},
      {"unmapped write", [](SensorHost& h) { return write(h, 0x30000000, {1}); }, SimSensor::kStallStatus, {}},
      {"erase of a sector", [](SensorHost& h) { return eraseVendor(h, 0x1F8000); }, STATUS_SUCCESS, {}},
      {"erase outside the flash", [](SensorHost& h) { return eraseVendor(h, 0x200000); }, SimSensor::kStallStatus, {}},
      {"erase not sector aligned",
       [](SensorHost& h) { return h.vendor(vendor::kTypeVendorOut, vendor::kEraseSector, 0x0100, 0x0EB0, 0); },
       SimSensor::kStallStatus, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorHost host;
    VendorResult r = c.run(host);
    EXPECT_EQ(r.result, c.result);
    if (NT_SUCCESS(c.result)) {
      EXPECT_EQ(r.data, c.data);
    }
  }
}

TEST(SimMemory, SectorEraseCommandAndRamAfterAReconnect) {
  SensorHost host;
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kEraseSector, 0, 0, 0, 0xEB000)).status, 0);
  // Only the address 0xEB000 is accepted here; 0xEB800 is refused as a bad parameter.
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kEraseSector, 0, 0, 0, 0xEB800)).status, status::kBadParameter);
  EXPECT_EQ(eraseVendor(host, 0xEB000).result, STATUS_SUCCESS);
  // Two erases are counted, from the command and the vendor request; the refused command does not
  // add to the count.
  EXPECT_EQ(host.sim->state().flash.erasesAt(0xEB000), 2u);

  // The marker bytes are overwritten before the reconnect, so reading them back proves RAM was
  // reset.
  write(host, 0x20034000, {0x1C, 0x02});
  host.sim->disconnect();
  host.sim->reconnect();
  EXPECT_EQ(read(host, 0x20034000, 2).data, (Bytes{0xA5, 0x5A})) << "RAM is volatile";
  EXPECT_EQ(host.sim->state().flash.erasesAt(0xEB000), 2u) << "flash is not";
}

// The register program is written in order, started by writing 0x82 to 0x2C, and then 0x2C is
// polled. Leaving out one step, or scripting an error, changes the final poll value.
TEST(SimMemory, FlashControllerAcceptsOnlyItsProgram) {
  const std::vector<std::pair<uint32_t, uint32_t>> program = {
      {0x34, 6}, {0x38, 0}, {0x30, 0}, {0x44, 1}, {0x48, 0}, {0x4C, 2},          {0x40, 2},
      {0x54, 5}, {0x58, 0}, {0x50, 6}, {0x80, 1}, {0x78, 0x20034000}, {0x7C, 2}, {0x98, 0xFF}};
  struct Case {
    const char* name;
    size_t skip;  // a step left out (program.size(): none)
    bool error;
    Bytes polls;
  } cases[] = {
      {"the program", program.size(), false, {0x02, 0x02, 0x02, 0x40, 0x40}},
      {"a step missing", 5, false, {0x02, 0x02, 0x02, 0x48, 0x48}},
      {"an error scripted", program.size(), true, {0x02, 0x02, 0x02, 0x48, 0x48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorHost host;
    // The flash error is set before any register write, so the whole run sees it.
    host.sim->editState([&](SimState& s) { s.config.flashError = c.error; });
    for (size_t i = 0; i < program.size(); ++i)
      if (i != c.skip) writeRegister(host, program[i].first, program[i].second);
    writeRegister(host, 0x2C, 0x82);
    Bytes polls;
    // at(0) throws if a read returns no data, so an empty reply fails the test instead of reading
    // out of bounds.
    for (size_t i = 0; i < c.polls.size(); ++i) polls.push_back(read(host, 0x4000002C, 1).data.at(0));
    EXPECT_EQ(polls, c.polls);
    writeRegister(host, 0x2C, 4);
    auto m = host.sim->state().volatileState.memory;
    // Start and abort are each counted once, even in the cases that end in an error.
    EXPECT_EQ(m.starts, 1u);
    EXPECT_EQ(m.aborts, 1u);
    EXPECT_EQ(read(host, 0x4000002C, 1).data, (Bytes{4})) << "idle after the abort";
  }
}

}  // namespace
