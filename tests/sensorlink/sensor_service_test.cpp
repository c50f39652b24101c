// The service link against the simulated sensor: information blocks with their vendor fallback,
// identity, parameters and the operating-mode commands with their sites, the sector erase range
// with its fallback, and the flash marker and register sequence against the sensor's memory model.
#include <algorithm>
#include <functional>

#include "LinkHostRig.h"
#include "ServiceSensorCommand.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::TestDevice;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using simsensor::SimConfig;
using simsensor::SimState;

namespace {

// bRequest of the vendor sector erase; the erase test finds it as the second setup byte.
constexpr uint8_t kVendorErase = 0x33;
// bRequest values of the vendor memory write and read; memoryOps sorts the sensor's vendor
// requests by them.
constexpr uint8_t kVendorWrite = 0x40;
constexpr uint8_t kVendorRead = 0x41;
// RAM address of the two marker bytes that SetFlashMarker reads and overwrites and that
// RunFlashSequence restores; program() also writes it to register 0x78.
constexpr uint32_t kMarker = 0x20034000;
// Register the flash sequence polls with one-byte reads; program() ends by writing 0x82 to it, and
// the abort writes 4 to it.
constexpr uint32_t kControl = 0x4000002C;

// A service link (with the sensor link whose lock it uses) on a freshly plugged sensor.
TestDevice& plug(Host& host, SimConfig config = SimConfig{}) {
  // Every test depends on the service link coming up. The log is cleared so each test sees only
  // the exchanges of the calls it makes.
  TestDevice& d = host.plug(std::move(config));
  EXPECT_EQ(d.serviceStatus, STATUS_SUCCESS);
  d.sim->log().clear();
  return d;
}

TEST(ServiceInfoBlock, ReadWithItsVendorFallback) {
  // commands counts the 0x0640 exchanges the sensor logs, and vendorRequests counts the control
  // transfers of the fallback. The fallback runs after a refusal, a failed bulk IN or a short bulk
  // IN.
  struct Case {
    const char* name;
    uint8_t block;
    ULONG length;
    bool buffer;
    std::function<void(TestDevice&)> arrange;
    NTSTATUS expected;
    size_t commands, vendorRequests;
  } cases[] = {
      {"length 7: nothing sent", 12, 7, true, nullptr, STATUS_INVALID_PARAMETER, 0, 0},
      {"no buffer: nothing sent", 12, 8, false, nullptr, STATUS_INVALID_PARAMETER, 0, 0},
      {"read with 0x0640", 12, 8, true, nullptr, STATUS_SUCCESS, 1, 0},
      {"refused: the vendor request's bytes", 12, 8, true,
       [](TestDevice& d) { d.sim->faults().command(0x0640).refuse(0x01); }, STATUS_SUCCESS, 1, 1},
      {"failed transfer: the vendor request's bytes", 12, 8, true,
       [](TestDevice& d) {
         // The first bulk IN fails, so the command gets no reply. It still counts as one logged
         // exchange, and the vendor request then supplies the block.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_SUCCESS, 1, 1},
      {"both fail: the vendor request's status", 12, 8, true,
       [](TestDevice& d) {
         // Both paths fail, and the status of the vendor request, not the refusal, is what reaches
         // the caller.
         d.sim->faults().command(0x0640).refuse(0x01);
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_NO_SUCH_DEVICE));
       },
       STATUS_NO_SUCH_DEVICE, 1, 1},
      {"short data phase: the vendor request's bytes", 12, 8, true,
       [](TestDevice& d) {
         // Four of the eight bytes arrive, which counts as a failed read and sends the service to
         // the fallback.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                            UsbFaultAction::truncateTo(4));
       },
       STATUS_SUCCESS, 1, 1},
      {"refused with the block delivered, then the vendor request fails", 12, 8, true,
       [](TestDevice& d) {
         d.sim->faults().command(0x0640).refuse(0x01).keepReply();
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_IO_TIMEOUT, 1, 1},
      {"refused, then a short vendor reply", 12, 8, true,
       [](TestDevice& d) {
         // The fallback delivers 4 of 8 bytes, and the whole read then fails with a length
         // mismatch rather than success.
         d.sim->faults().command(0x0640).refuse(0x01).keepReply();
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1),
                                            UsbFaultAction::truncateTo(4));
       },
       STATUS_INFO_LENGTH_MISMATCH, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    SimConfig config;
    // The command path and the vendor path read the same block, so every successful case expects
    // bytes 1 through 8.
    config.block12 = {1, 2, 3, 4, 5, 6, 7, 8};
    TestDevice& d = plug(host, config);
    if (c.arrange) c.arrange(d);
    // Cleared after plugging so that only the control transfers of ReadInfoBlock are counted.
    d.runtime->usbPort()->recorder().clear();
    // 0xEE tells apart three outcomes: an untouched buffer, a zeroed one and one filled with the
    // block.
    Bytes buffer(8, 0xEE);
    // A length of 7, or a null buffer, is rejected before anything goes on the wire.
    EXPECT_EQ(d.service->ReadInfoBlock(c.block, c.buffer ? buffer.data() : nullptr, c.length), c.expected);
    auto commands = d.sim->log().exchanges();
    EXPECT_EQ(commands.size(), c.commands);
    for (const auto& x : commands) {
      EXPECT_EQ(x.code(), 0x0640);
      EXPECT_EQ(x.block.b2, c.block);
      EXPECT_EQ(x.block.length, 8);
    }
    auto vendor = d.runtime->usbPort()->recorder().byKind(platform::usb::TransferKind::Control);
    ASSERT_EQ(vendor.size(), c.vendorRequests);
    // This is the standard setup packet. 0xC0 is a vendor device-to-host request, 0x07 is the
    // request, wValue is 12 (the block), wIndex is 0, and wLength is 8 in little-endian.
    for (const auto& v : vendor) EXPECT_EQ(v.setup->toBytes(), (std::array<uint8_t, 8>{0xC0, 0x07, 12, 0, 0, 0, 8, 0}));
    if (c.expected == STATUS_SUCCESS) {
      EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    // A call rejected up front leaves the caller's bytes as they were. A call that reached the
    // sensor and then failed leaves zeros instead.
    if (c.commands == 0) {
      EXPECT_EQ(buffer, Bytes(8, 0xEE));
    } else if (c.expected != STATUS_SUCCESS) {
      EXPECT_EQ(buffer, Bytes(8, 0)) << "neither the refused block nor a part of the vendor reply";
    }
    // The sensor model saw no protocol violation in any case, including the fallbacks.
    EXPECT_TRUE(d.sim->log().violations().empty());
  }
}

// One service command row: the member to call, the command block the sensor should see, and what a
// refusal returns.
struct ServiceCase {
  const char* name;
  // The callable sizes the reply vector to the member's reply and runs the member into it.
  std::function<NTSTATUS(CSensorService&, Bytes*)> call;
  uint16_t code;
  uint8_t b2;
  uint16_t length;
  // A refusal returns site << 16 | 23, whatever the refused status byte. For example, the mode
  // read's site 0xE146 gives 0xE1460017.
  ULONG site;  // of a non-zero status byte
  // Derives the expected reply bytes from the sensor state. It is null for commands that return no
  // data.
  std::function<Bytes(SimState&)> reply;
};

TEST(ServiceCommands, OnTheWireAndRefused) {
  const ServiceCase cases[] = {
      {"sensor id", [](CSensorService& s, Bytes* r) { r->assign(32, 0); return s.ReadSensorId(r->data(), 32); },
       0x1646, 0, 32, 0xEF36, [](SimState& s) { return Bytes(s.config.uniqueId.begin(), s.config.uniqueId.end()); }},
      {"parameters", [](CSensorService& s, Bytes* r) { r->assign(2, 0xEE); return s.ReadSensorParameters(r->data()); },
       0x0D45, 0, 2, 0xE176, [](SimState&) { return Bytes{9, 10}; }},
      {"operating mode",
       [](CSensorService& s, Bytes* r) {
         r->assign(1, 0xFF);
         return s.ReadOperatingMode(r->data());
       },
       0x0E46, 0, 1, 0xE146, [](SimState&) { return Bytes{1}; }},
      {"initialise", [](CSensorService& s, Bytes*) { return s.InitializeSensor(0); }, 0x1305, 0, 0, 0xE166, nullptr},
      {"sensor mode", [](CSensorService& s, Bytes*) { return s.SetSensorMode(4); }, 0x1605, 4, 0, 0xE1A6, nullptr},
      {"display state", [](CSensorService& s, Bytes*) { return s.NotifyDisplayState(1); }, 0x1705, 1, 0, 0xE196,
       nullptr},
      {"deactivate", [](CSensorService& s, Bytes*) { return s.Deactivate(); }, 0x1505, 0, 0, 0xE196, nullptr},
      {"match success", [](CSensorService& s, Bytes*) { return s.ReportMatchSuccess(); }, 0x1105, 0, 0, 0xE186,
       nullptr},
      {"template list",
       [](CSensorService& s, Bytes* r) {
         r->assign(350, 0xEE);
         return s.ReadTemplateList(r->data(), 350);
       },
       0x0E45, 0, 350, 0xE116, [](SimState&) { return Bytes(350, 0); }},
      {"delete", [](CSensorService& s, Bytes*) { return s.DeleteTemplate(255); }, 0x0F05, 255, 0, 0xE106, nullptr},
  };
  for (const ServiceCase& c : cases) {
    // Each command runs once accepted and once refused with status byte 0x05.
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (refuse ? ", refused" : ""));
      Host host;
      TestDevice& d = plug(host);
      if (refuse) d.sim->faults().command(c.code).refuse(0x05);
      Bytes reply;
      EXPECT_EQ(c.call(*d.service, &reply), refuse ? static_cast<NTSTATUS>(c.site << 16 | 23) : STATUS_SUCCESS);
      auto x = d.sim->log().exchanges();
      // Exactly one exchange in both runs: a refusal of these commands brings no retry and no
      // fallback.
      ASSERT_EQ(x.size(), 1u);
      EXPECT_EQ(x[0].code(), c.code);
      EXPECT_EQ(x[0].block.b2, c.b2);
      EXPECT_EQ(x[0].block.b3, 0);
      // The length in the command block equals the reply length: 32, 2, 1 or 350, and 0 for
      // commands without data.
      EXPECT_EQ(x[0].block.length, c.length);
      // The reply is compared only on success. The state is read after the call, so a command like
      // the ID read is checked against the sensor's own unique ID.
      if (c.reply && !refuse) {
        SimState state = d.sim->state();
        EXPECT_EQ(reply, c.reply(state));
      }
    }
  }
}

TEST(ServiceCommands, ArgumentChecksAndWhatARefusedModeReadLeaves) {
  Host host;
  TestDevice& d = plug(host);
  UCHAR id[32];
  // The argument failures of the ID read use site 0xEF31, not the 0xEF36 a refusal gives. Each
  // failure has its own low word.
  EXPECT_EQ(d.service->ReadSensorId(nullptr, 32), static_cast<NTSTATUS>(0xEF310057u));
  EXPECT_EQ(d.service->ReadSensorId(id, 0), static_cast<NTSTATUS>(0xEF3106F8u));
  EXPECT_EQ(d.service->ReadSensorParameters(nullptr), static_cast<NTSTATUS>(0xE1710057u));
  // The mode read reports a bad argument as a plain NTSTATUS, not as a site code.
  EXPECT_EQ(d.service->ReadOperatingMode(nullptr), STATUS_INVALID_PARAMETER) << "an NTSTATUS";
  // None of the rejected calls sent a command.
  EXPECT_TRUE(d.sim->log().exchanges().empty());

  // The mode byte is read into the preset even when the command is refused; a failed transfer
  // leaves the preset.
  UCHAR mode = 0xFF;
  // times(1) refuses only the next mode read, so the later reads in this test go through.
  d.sim->faults().command(0x0E46).refuse(0x01).times(1);
  // The refusal comes back as site 0xE146 with low word 0x17, yet the reply byte, 0 here, was
  // still stored.
  EXPECT_EQ(d.service->ReadOperatingMode(&mode), static_cast<NTSTATUS>(0xE1460017u));
  EXPECT_EQ(mode, 0);
  mode = 0xFF;
  d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                     UsbFaultAction::fail(STATUS_IO_TIMEOUT));
  // A failed bulk IN reports at site 0xE004 instead of the command's site, and it stores nothing.
  EXPECT_EQ(d.service->ReadOperatingMode(&mode), static_cast<NTSTATUS>(0xE0040079u));
  EXPECT_EQ(mode, 0xFF);

  // Parameters are zeroed before the read.
  UCHAR parameters[2] = {0xEE, 0xEE};
  d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                     UsbFaultAction::fail(STATUS_IO_TIMEOUT));
  // The parameters fail the same way, but the member zeroed both bytes before the read.
  EXPECT_EQ(d.service->ReadSensorParameters(parameters), static_cast<NTSTATUS>(0xE0040079u));
  EXPECT_EQ(parameters[0], 0);
  EXPECT_EQ(parameters[1], 0);
}

// ---- Sector erase ----

TEST(ServiceErase, RangeOfSectorsWithItsFallback) {
  // The range is inclusive in 0x1000 steps: (0x1F8000 - 0xEB000) / 0x1000 + 1 = 0x10D + 1 = 270
  // sectors.
  constexpr uint32_t kFirst = 0xEB000, kLast = 0x1F8000;
  struct Case {
    const char* name;
    std::function<void(TestDevice&)> arrange;
    NTSTATUS expected;
    size_t commands, vendorErases;
    // Sectors up to and including this address have been erased once; those after it not at all.
    uint32_t lastErased;  // sectors after it are untouched
  } cases[] = {
      {"every sector by command", nullptr, STATUS_SUCCESS, 270, 0, kLast},
      {"every command refused, every vendor erase works",
       [](TestDevice& d) { d.sim->faults().command(0x0500).refuse(0x01); }, STATUS_SUCCESS, 270, 270, kLast},
      {"vendor erase of 0xEC000 fails: the range stops",
       [](TestDevice& d) {
         // Every command is refused, and the vendor erase of the second sector (nth 2) fails. The
         // range stops there with two of each sent and only kFirst erased.
         d.sim->faults().command(0x0500).refuse(0x01);
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(kVendorErase), FaultRule::nth(2),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_IO_TIMEOUT, 2, 2, kFirst},
      {"a failed sector transfer gets the vendor erase",
       [](TestDevice& d) {
         // The 11th bulk OUT fails, so that command never reaches the sensor and only 269 are
         // logged. Its single vendor erase still leaves every sector erased.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(11),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_SUCCESS, 269, 1, kLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    TestDevice& d = plug(host);
    if (c.arrange) c.arrange(d);
    d.runtime->usbPort()->recorder().clear();
    EXPECT_EQ(d.service->EraseFlashRange(), c.expected);

    auto commands = d.sim->log().commands(0x0500);
    EXPECT_EQ(commands.size(), c.commands);
    for (size_t i = 0; i < commands.size(); ++i) {
      // The code 0x0500 appears as bytes 0x00 and 0x05, and no data follows the block.
      EXPECT_EQ(commands[i].block.b0, 0x00);
      EXPECT_EQ(commands[i].block.b1, 0x05);
      EXPECT_EQ(commands[i].block.length, 0);
    }
    if (!commands.empty()) {
      EXPECT_EQ(commands[0].block.address, kFirst);
    }
    auto vendor = d.runtime->usbPort()->recorder().byKind(platform::usb::TransferKind::Control);
    EXPECT_EQ(vendor.size(), c.vendorErases);
    if (c.vendorErases == 270) {
      // The vendor erase puts the sector address shifted right by 8 in wIndex, with wValue 0. For
      // example, 0xEB000 gives 0x0EB0 and 0x1F8000 gives 0x1F80.
      EXPECT_EQ(vendor[0].setup->toBytes(), (std::array<uint8_t, 8>{0x40, 0x33, 0, 0, 0xB0, 0x0E, 0, 0}));
      EXPECT_EQ(vendor[269].setup->toBytes(), (std::array<uint8_t, 8>{0x40, 0x33, 0, 0, 0x80, 0x1F, 0, 0}));
    }
    SimState s = d.sim->state();
    // Exactly one erase per sector, even where a refused command was followed by a vendor erase.
    for (uint32_t a = kFirst; a <= kLast; a += 0x1000) {
      EXPECT_EQ(s.flash.erasesAt(a), a <= c.lastErased ? 1u : 0u) << std::hex << a;
    }
    // The sectors just outside the range are never touched.
    EXPECT_EQ(s.flash.erasesAt(kFirst - 0x1000), 0u);
    EXPECT_EQ(s.flash.erasesAt(kLast + 0x1000), 0u);
  }
}

// ---- Flash marker and register sequence ----

struct MemoryOp {
  bool write;
  uint32_t address;
  // Reads are stored as zeros of the requested length, so comparisons check only the address and
  // the size.
  Bytes data;  // written bytes, or as many zeros as were read
  bool operator==(const MemoryOp& o) const { return write == o.write && address == o.address && data == o.data; }
};
// Lets gtest print a mismatched operation as "W 4000002c: 82 0 0 0".
std::ostream& operator<<(std::ostream& os, const MemoryOp& m) {
  os << (m.write ? "W " : "R ") << std::hex << m.address << ":";
  for (uint8_t b : m.data) os << " " << unsigned(b);
  return os;
}

// The vendor memory reads and writes the sensor saw, in order (reads as their length).
std::vector<MemoryOp> memoryOps(TestDevice& d) {
  std::vector<MemoryOp> out;
  for (const auto& v : d.sim->log().vendorRequests()) {
    // The 32-bit address is split across the setup: wValue holds the low half and wIndex the high
    // half. For example, kMarker gives wValue 0x4000 and wIndex 0x2003.
    uint32_t address = v.setup.wValue | (static_cast<uint32_t>(v.setup.wIndex) << 16);
    if (v.setup.bRequest == kVendorWrite) out.push_back({true, address, v.dataOut});
    if (v.setup.bRequest == kVendorRead) out.push_back({false, address, Bytes(v.setup.wLength, 0)});
  }
  return out;
}

// A four-byte little-endian register write at 0x40000000 + offset. For example, reg(0x2C, 0x82)
// writes {0x82, 0, 0, 0} to kControl.
MemoryOp reg(uint32_t offset, uint32_t value) {
  return {true, 0x40000000 + offset,
          {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
           static_cast<uint8_t>(value >> 24)}};
}

// The fifteen register writes the sequence must issue, in this order. The last one writes the
// control register that is then polled.
std::vector<MemoryOp> program() {
  return {reg(0x34, 6), reg(0x38, 0),   reg(0x30, 0), reg(0x44, 1),          reg(0x48, 0),
          reg(0x4C, 2), reg(0x40, 2),   reg(0x54, 5), reg(0x58, 0),          reg(0x50, 6),
          reg(0x80, 1), reg(0x78, 0x20034000), reg(0x7C, 2), reg(0x98, 0xFF), reg(0x2C, 0x82)};
}

Bytes markerBytes(TestDevice& d) {
  SimState s = d.sim->state();
  // The marker's offset into the model's RAM array, counted from the RAM base.
  size_t at = kMarker - simsensor::DeviceMemory::kRamBase;
  return {s.volatileState.memory.ram[at], s.volatileState.memory.ram[at + 1]};
}

TEST(ServiceFlash, MarkerSavesTheBytesAndWritesItself) {
  Host host;
  TestDevice& d = plug(host);
  // A fresh sensor holds A5 5A at the marker.
  ASSERT_EQ(markerBytes(d), (Bytes{0xA5, 0x5A}));
  EXPECT_EQ(d.service->SetFlashMarker(), STATUS_SUCCESS);
  // The marker is read one byte at a time, then overwritten in a single two-byte write.
  EXPECT_EQ(memoryOps(d), (std::vector<MemoryOp>{{false, kMarker, {0}}, {false, kMarker + 1, {0}},
                                                  {true, kMarker, {0x1C, 0x02}}}));
  EXPECT_EQ(markerBytes(d), (Bytes{0x1C, 0x02}));
  // The old bytes are kept on the command object; RunFlashSequence later writes them back.
  EXPECT_EQ(d.service->Command->SavedMarker[0], 0xA5);
  EXPECT_EQ(d.service->Command->SavedMarker[1], 0x5A);
}

TEST(ServiceFlash, MarkerNotReadWritesNothing) {
  Host host;
  TestDevice& d = plug(host);
  // The read of the second marker byte fails, so nothing is saved and nothing is written.
  d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(kVendorRead), FaultRule::nth(2),
                                     UsbFaultAction::fail(STATUS_IO_TIMEOUT));
  EXPECT_EQ(d.service->SetFlashMarker(), STATUS_IO_TIMEOUT);
  EXPECT_TRUE(d.sim->log().vendorRequests(kVendorWrite).empty());
  EXPECT_EQ(markerBytes(d), (Bytes{0xA5, 0x5A}));
  // Without saved bytes the sequence does not run either.
  d.sim->log().clear();
  // With no saved bytes, the sequence refuses to start and sends nothing at all.
  EXPECT_EQ(d.service->RunFlashSequence(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(d.sim->log().vendorRequests().empty());
}

TEST(ServiceFlash, SequenceAgainstTheControllerRestoresOnEveryPath) {
  // readMarker checks the marker before programming. A poll is a one-byte read of the control
  // register. The abort writes 4 to it, and the restore writes the saved bytes back.
  const MemoryOp readMarker{false, kMarker, {0, 0}};
  const MemoryOp poll{false, kControl, {0}};
  const MemoryOp abort = reg(0x2C, 4);
  const MemoryOp restore{true, kMarker, {0xA5, 0x5A}};
  auto seq = [](std::initializer_list<std::vector<MemoryOp>> parts) {
    std::vector<MemoryOp> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto polls = [&](size_t n) { return std::vector<MemoryOp>(n, poll); };
  struct Case {
    const char* name;
    std::function<void(TestDevice&)> arrange;  // after the marker was set
    NTSTATUS expected;
    std::vector<MemoryOp> ops;
    uint32_t starts, aborts;
  } cases[] = {
      {"done after three busy polls", nullptr, STATUS_SUCCESS,
       seq({{readMarker}, program(), polls(4), {poll}, {restore}}), 1, 0},
      {"done with the error bit: aborted",
       [](TestDevice& d) { d.sim->editState([](SimState& s) { s.config.flashError = true; }); }, STATUS_UNSUCCESSFUL,
       seq({{readMarker}, program(), polls(4), {poll}, {abort, restore}}), 1, 1},
      {"done on the last poll: 999 busy reads",
       [](TestDevice& d) { d.sim->editState([](SimState& s) { s.config.flashBusyReads = 999; }); }, STATUS_SUCCESS,
       seq({{readMarker}, program(), polls(1000), {poll}, {restore}}), 1, 0},
      {"never done: 1000 busy polls, aborted",
       [](TestDevice& d) { d.sim->editState([](SimState& s) { s.config.flashBusyReads = 1000; }); },
       STATUS_UNSUCCESSFUL, seq({{readMarker}, program(), polls(1000), {abort, restore}}), 1, 1},
      {"a poll not read: aborted",
       [](TestDevice& d) {
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(kVendorRead, 0x002C), FaultRule::nth(2),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_UNSUCCESSFUL, seq({{readMarker}, program(), polls(1), {abort, restore}}), 1, 1},
      {"the second read after done fails: aborted",
       [](TestDevice& d) {
         // The fifth control read is the one after the controller was found done.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(kVendorRead, 0x002C), FaultRule::nth(5),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_UNSUCCESSFUL, seq({{readMarker}, program(), polls(4), {abort, restore}}), 1, 1},
      {"marker gone: only the restore",
       [](TestDevice& d) {
         d.sim->editState([](SimState& s) {
           s.volatileState.memory.ram[kMarker - simsensor::DeviceMemory::kRamBase + 1] = 0x03;
         });
       },
       STATUS_UNSUCCESSFUL, {readMarker, restore}, 0, 0},
      {"marker not read: only the restore, the read's status",
       [](TestDevice& d) {
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(kVendorRead), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_NO_SUCH_DEVICE));
       },
       STATUS_NO_SUCH_DEVICE, {restore}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    TestDevice& d = plug(host);
    // The marker must be set first, so saved bytes exist. Faults are armed afterwards so that they
    // hit the sequence's transfers.
    ASSERT_EQ(d.service->SetFlashMarker(), STATUS_SUCCESS);
    if (c.arrange) c.arrange(d);
    d.sim->log().clear();
    // Simulated time, used to check the waits between polls.
    platform::core::Ticks t0 = platform::core::now();
    EXPECT_EQ(d.service->RunFlashSequence(), c.expected);
    auto ops = memoryOps(d);
    EXPECT_EQ(ops.size(), c.ops.size());
    EXPECT_EQ(ops, c.ops);
    SimState s = d.sim->state();
    // starts and aborts count how often the model's controller was started and aborted.
    EXPECT_EQ(s.volatileState.memory.starts, c.starts);
    EXPECT_EQ(s.volatileState.memory.aborts, c.aborts);
    if (c.expected == STATUS_SUCCESS) {
      EXPECT_TRUE(s.volatileState.memory.controller == simsensor::DeviceMemory::Controller::Done);
    }
    // Every path, including failures, leaves the original marker bytes in place.
    EXPECT_EQ(markerBytes(d), (Bytes{0xA5, 0x5A})) << "restored";
    // 10 ms after every poll that found the controller busy, except the last one allowed.
    const uint32_t busyReads = s.config.flashBusyReads;
    // Timing is checked only where the number of polls is fixed. With 3 busy reads that is 30 ms;
    // with 999 or 1000 it is 999 × 10 = 9990 ms, because the 1000th busy poll is not followed by a
    // wait.
    if (c.expected == STATUS_SUCCESS || busyReads >= 1000) {
      EXPECT_EQ(platform::core::now() - t0, std::min(busyReads, 999u) * 10 * platform::core::kTicksPerMs);
    }
  }
}

}  // namespace
