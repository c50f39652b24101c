// The simulated sensor's USB shape, its identity and service commands, vendor requests, the
// operating-mode gate, scripted status bytes and the restart.
#include <gtest/gtest.h>

#include <functional>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;
using platform::core::now;
using platform::usb::EndpointType;

namespace {

// Copies an InfoBlock into a vector, so it can be compared with the reply vectors that commands
// and vendor requests return.
std::vector<uint8_t> bytesOf(const InfoBlock& b) { return {b.begin(), b.end()}; }

// A default SimConfig supplies the expected identity, so the port's descriptor must carry the
// defaults unchanged.
TEST(SimShape, DefaultDeviceAsTheHostReadsIt) {
  SensorHost host;
  auto d = host.port.descriptor();
  SimConfig c;
  EXPECT_EQ(d.idVendor, c.idVendor);
  EXPECT_EQ(d.idProduct, c.idProduct);
  EXPECT_EQ(d.bcdDevice, c.bcdDevice);
  EXPECT_EQ(d.serial, c.serial);
  // The trait bits are compared as one whole value, so adding or dropping any single trait fails
  // here.
  EXPECT_EQ(d.traits, 0x6u);
  ASSERT_EQ(d.interfaces.size(), 1u);
  EXPECT_EQ(d.interfaces[0].number, 0);
  EXPECT_EQ(d.interfaces[0].alternate, 0);
  struct Ep {
    uint8_t address;
    EndpointType type;
    uint16_t maxPacket;
  };
  // Endpoints are compared by index, so the descriptor must list them in exactly this order; bit
  // 0x80 of an address marks an IN endpoint.
  const Ep expected[] = {{0x01, EndpointType::Bulk, 512},
                         {0x81, EndpointType::Bulk, 512},
                         {0x83, EndpointType::Interrupt, 8},
                         {0x84, EndpointType::Interrupt, 8}};
  ASSERT_EQ(d.interfaces[0].endpoints.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(d.interfaces[0].endpoints[i].address, expected[i].address) << i;
    EXPECT_EQ(d.interfaces[0].endpoints[i].type, expected[i].type) << i;
    EXPECT_EQ(d.interfaces[0].endpoints[i].maxPacket, expected[i].maxPacket) << i;
  }
}

// Each case takes away something the host needs. The transfer on the listed endpoint must then be
// refused, and so must a bulkOut sent straight to the simulator on 0x02, which none of these
// shapes configure.
TEST(SimShape, ConfiguredShapesTheHostCannotUse) {
  struct Case {
    const char* name;
    std::function<void(SimConfig&)> shape;
    uint8_t endpoint;  // the transfer that must be refused
  };
  const Case cases[] = {
      {"no interface 0", [](SimConfig& c) { c.hasInterface0 = false; }, 0x01},
      {"no bulk OUT",
       [](SimConfig& c) { c.endpoints.erase(c.endpoints.begin()); },  // 0x01 is first
       0x01},
      {"no interrupt 0x83",
       [](SimConfig& c) {
         // Replacing the whole list keeps only the two bulk pipes, so both interrupt endpoints
         // disappear.
         c.endpoints = {{0x01, EndpointType::Bulk, 512, 0}, {0x81, EndpointType::Bulk, 512, 0}};
       },
       0x83},
  };
  for (const Case& c : cases) {
    SimConfig config;
    c.shape(config);
    SensorHost host(config);
    uint8_t b[12] = {};
    // Bit 0x80 of the endpoint picks the direction: 0x83 becomes a one-byte transferIn, while 0x01
    // becomes a transferOut of the twelve zero bytes.
    NTSTATUS st = (c.endpoint & 0x80) != 0 ? host.port.transferIn(c.endpoint, b, 1, kBulkTimeout, nullptr)
                                           : host.port.transferOut(c.endpoint, b, sizeof b, kBulkTimeout, nullptr);
    EXPECT_EQ(st, STATUS_INVALID_DEVICE_REQUEST) << c.name;
    EXPECT_EQ(host.sim->bulkOut(0x02, b, sizeof b), STATUS_INVALID_DEVICE_REQUEST) << c.name;
  }
}

// The command block goes out on the added 0x02 pipe and the reply comes back on 0x82, which shows
// commands are not tied to the first pipe of each direction.
TEST(SimShape, SecondBulkPipeOfADirectionWorksToo) {
  SimConfig config;
  config.endpoints.push_back({0x02, EndpointType::Bulk, 512, 0});
  config.endpoints.push_back({0x82, EndpointType::Bulk, 512, 0});
  SensorHost host(config);
  auto block = CommandBlock::make(cmd::kReadOperatingMode, 0, 0, 1).encode();
  ASSERT_EQ(host.port.transferOut(0x02, block.data(), block.size(), kBulkTimeout, nullptr), STATUS_SUCCESS);
  // Starting at 0xFF means a transfer that writes nothing cannot pass for the expected mode 1.
  uint8_t mode = 0xFF;
  ASSERT_EQ(host.port.transferIn(0x82, &mode, 1, kBulkTimeout, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(mode, 1);
}

// Each block is read twice, once with the block number in byte 2 of a command and once in wValue
// of a 0xC0 vendor request, and both replies must match the same eight bytes.
TEST(SimCommands, InformationBlocksByCommandAndByVendorRequestAgree) {
  SimConfig config = SimConfig::profile(Profile::MultiHostRich);
  SensorHost host(config);
  InfoBlock block10{};
  // block10 starts zeroed, so every byte after the firmware version stays zero.
  std::copy(config.firmwareVersion.begin(), config.firmwareVersion.end(), block10.begin());
  struct Case {
    uint8_t n;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {8, bytesOf(config.block8)},  {10, bytesOf(block10)}, {11, bytesOf(config.block11)},
      {12, bytesOf(config.block12)}, {13, {0x7D, 0x79, 0x06, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Exchange x = host.command(cmd::kReadInfoBlock, c.n, 8);
    EXPECT_EQ(x.status, 0) << "block " << int(c.n);
    EXPECT_EQ(x.reply, c.expected) << "block " << int(c.n);
    VendorResult v = host.vendor(0xC0, vendor::kReadInfoBlock, c.n, 0, 8);
    EXPECT_EQ(v.result, STATUS_SUCCESS) << "block " << int(c.n);
    EXPECT_EQ(v.data, c.expected) << "block " << int(c.n);
  }
  // A block the sensor does not have: refused by command, stalled by vendor request.
  Exchange x = host.command(cmd::kReadInfoBlock, 9, 8);
  // A refused block still has its data phase: the reply holds the eight requested bytes, all zero.
  EXPECT_EQ(x.status, status::kBadParameter);
  EXPECT_EQ(x.reply, std::vector<uint8_t>(8, 0));
  // The same unknown block over the control pipe stalls instead of returning a status.
  EXPECT_EQ(host.vendor(0xC0, vendor::kReadInfoBlock, 9, 0, 8).result, SimSensor::kStallStatus);
  // The vendor data stage is cut to wLength.
  EXPECT_EQ(host.vendor(0xC0, vendor::kReadInfoBlock, 13, 0, 4).data, (std::vector<uint8_t>{0x7D, 0x79, 0x06, 0}));
}

// Each malformed request is followed by a good block read, which must succeed, so a stall affects
// only the request that caused it.
TEST(SimCommands, VendorRequestsOutsideTheTableStallThatRequestOnly) {
  SensorHost host;
  struct Case {
    const char* name;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
  };
  const Case cases[] = {
      {"block read with the OUT request type", 0x40, vendor::kReadInfoBlock, 8, 0},
      {"block read with a non-zero wIndex", 0xC0, vendor::kReadInfoBlock, 8, 1},
      {"block number past a byte", 0xC0, vendor::kReadInfoBlock, 0x108, 0},
      {"unknown request", 0xC0, 0x55, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.vendor(c.bmRequestType, c.bRequest, c.wValue, c.wIndex, 8).result, SimSensor::kStallStatus) << c.name;
    EXPECT_EQ(host.vendor(0xC0, vendor::kReadInfoBlock, 8, 0, 8).result, STATUS_SUCCESS) << c.name;
  }
  // The log keeps every vendor request in order, good and bad. With four cases that makes eight
  // entries, where the even ones stalled and the odd ones did not.
  auto log = host.sim->log().vendorRequests();
  ASSERT_EQ(log.size(), 2 * std::size(cases));
  EXPECT_TRUE(log[0].stalled);
  EXPECT_FALSE(log[1].stalled);
  // Filtering by bRequest 0x55 finds only the single unknown request.
  EXPECT_EQ(host.sim->log().vendorRequests(0x55).size(), 1u);
}

// Every command must succeed with status 0, detail 0 and its exact reply. Commands that change
// state also check it through an effect predicate.
TEST(SimCommands, IdentityAndServiceCommands) {
  SensorHost host;
  SimConfig c;
  struct Case {
    const char* name;
    uint16_t code;
    uint8_t b2;
    uint16_t length;
    std::vector<uint8_t> reply;
    // Left null for the read-only commands, which have no state to check.
    std::function<bool(const SimState&)> effect;
  };
  const Case cases[] = {
      {"sensor parameters", cmd::kReadSensorParameters, 0, 2, {9, 10}, nullptr},
      {"sensor id", cmd::kReadSensorId, 0, 32, {c.uniqueId.begin(), c.uniqueId.end()}, nullptr},
      {"operating mode", cmd::kReadOperatingMode, 0, 1, {1}, nullptr},
      {"initialise", cmd::kInitializeSensor, 0, 0, {}, [](const SimState& s) { return s.volatileState.initializeCount == 1; }},
      {"sensor mode", cmd::kSetSensorMode, 3, 0, {},
       [](const SimState& s) { return s.volatileState.sensorMode == std::optional<uint8_t>(3); }},
      {"display state", cmd::kNotifyDisplayState, 0, 0, {},
       [](const SimState& s) { return s.volatileState.displayState == std::optional<uint8_t>(0); }},
      {"deactivate", cmd::kDeactivate, 0, 0, {}, [](const SimState& s) { return s.volatileState.deactivated; }},
      {"match success", cmd::kReportMatchSuccess, 0, 0, {},
       [](const SimState& s) { return s.volatileState.matchSuccessReports == 1; }},
  };
  for (const Case& k : cases) {
    // A length of 0 is used for the commands that return no data, so their reply must be empty.
    Exchange x = host.command(k.code, k.b2, k.length);
    EXPECT_EQ(x.result, STATUS_SUCCESS) << k.name;
    EXPECT_EQ(x.status, 0) << k.name;
    EXPECT_EQ(x.detail, 0u) << k.name;
    EXPECT_EQ(x.reply, k.reply) << k.name;
    if (k.effect) {
      // The host is fresh and each command is sent once, so counters such as initializeCount are
      // expected to be exactly 1.
      EXPECT_TRUE(k.effect(host.sim->state())) << k.name;
    }
    // nth(code, 0) is the first logged exchange with that code. Its b2 shows the argument byte
    // arrived, for example 3 for the sensor mode.
    auto logged = host.sim->log().nth(k.code, 0);
    ASSERT_TRUE(logged.has_value()) << k.name;
    EXPECT_EQ(logged->block.b2, k.b2) << k.name;
    EXPECT_EQ(logged->status, std::optional<uint8_t>(0)) << k.name;
  }
  // The whole sequence must leave no protocol violations in the log.
  EXPECT_TRUE(host.sim->log().violations().empty());
}

// With operatingMode 0, only the three identity reads answer with status 0. Every other command
// gets kNotOperational and leaves state untouched.
TEST(SimCommands, NotOperationalSensorIdentifiesItselfAndRefusesTheRest) {
  SimConfig config;
  config.operatingMode = 0;
  SensorHost host(config);
  struct Case {
    uint16_t code;
    uint8_t b2;
    uint16_t length;
    uint8_t status;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {cmd::kReadInfoBlock, 13, 8, 0, std::vector<uint8_t>(8, 0)},
      {cmd::kReadSensorId, 0, 32, 0, {config.uniqueId.begin(), config.uniqueId.end()}},
      {cmd::kReadOperatingMode, 0, 1, 0, {0}},
      {cmd::kReadSensorParameters, 0, 2, status::kNotOperational, {0, 0}},
      {cmd::kInitializeSensor, 0, 0, status::kNotOperational, {}},
      {cmd::kSetSensorMode, 4, 0, status::kNotOperational, {}},
      {cmd::kNotifyDisplayState, 1, 0, status::kNotOperational, {}},
      {cmd::kDeactivate, 0, 0, status::kNotOperational, {}},
      {cmd::kReportMatchSuccess, 0, 0, status::kNotOperational, {}},
  };
  for (const Case& c : cases) {
    Exchange x = host.command(c.code, c.b2, c.length);
    EXPECT_EQ(x.status, c.status) << std::hex << c.code;
    EXPECT_EQ(x.reply, c.reply) << std::hex << c.code;
  }
  // None of the refused commands may have changed volatile state.
  SimState s = host.sim->state();
  EXPECT_EQ(s.volatileState.initializeCount, 0u);
  EXPECT_FALSE(s.volatileState.deactivated);
  EXPECT_FALSE(s.volatileState.sensorMode.has_value());
}

// Each case arms the fault plan on a fresh host and then checks every step's status and detail, in
// order.
TEST(SimCommands, ScriptedStatusBytes) {
  struct Step {
    uint16_t code;
    uint8_t b2;
    uint16_t length;
    uint8_t status;
    uint32_t detail;
  };
  struct Case {
    const char* name;
    std::function<void(FaultPlan&)> arm;
    std::vector<Step> steps;
  };
  // This is the detail expected when refuse() is given no explicit detail; it is derived from the
  // command and the status, here kDeactivate and 4.
  const uint32_t refusedDeactivate = refusalDetail(cmd::kDeactivate, 4);
  const Case cases[] = {
      {"once, then the command runs",
       [](FaultPlan& f) { f.command(cmd::kDeactivate).refuse(0x04).times(1); },
       {{cmd::kDeactivate, 0, 0, 4, refusedDeactivate}, {cmd::kDeactivate, 0, 0, 0, 0}}},
      {"only for one byte 2",
       [](FaultPlan& f) { f.command(cmd::kReadInfoBlock).whenByte2(13); },
       {{cmd::kReadInfoBlock, 8, 8, 0, 0}, {cmd::kReadInfoBlock, 13, 8, 1, refusalDetail(cmd::kReadInfoBlock, 1)}}},
      {"the nth with a chosen detail",
       [](FaultPlan& f) { f.command(cmd::kReadOperatingMode).nth(2).refuse(0x07, 0xDEADBEEF); },
       {{cmd::kReadOperatingMode, 0, 1, 0, 0},
        {cmd::kReadOperatingMode, 0, 1, 7, 0xDEADBEEF},
        {cmd::kReadOperatingMode, 0, 1, 0, 0}}},
      {"from the nth on",
       [](FaultPlan& f) { f.command(cmd::kReportMatchSuccess).from(2).refuse(0x05); },
       {{cmd::kReportMatchSuccess, 0, 0, 0, 0},
        {cmd::kReportMatchSuccess, 0, 0, 5, refusalDetail(cmd::kReportMatchSuccess, 5)},
        {cmd::kReportMatchSuccess, 0, 0, 5, refusalDetail(cmd::kReportMatchSuccess, 5)}}},
  };
  for (const Case& c : cases) {
    SensorHost host;
    // The plan is armed before any command, so nth, from and times count from the first exchange.
    c.arm(host.sim->faults());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Exchange x = host.command(s.code, s.b2, s.length);
      EXPECT_EQ(x.status, s.status) << c.name << " step " << i;
      EXPECT_EQ(x.detail, s.detail) << c.name << " step " << i;
      if (s.status != 0) {
        // A scripted refusal keeps the reply length but fills it with zeros.
        EXPECT_EQ(x.reply, std::vector<uint8_t>(s.length, 0)) << c.name << ": refused data is zeros";
      }
      auto logged = host.sim->log().exchanges().back();
      // The log marks an exchange as scripted exactly when the plan refused it.
      EXPECT_EQ(logged.scripted, s.status != 0) << c.name << " step " << i;
    }
  }
  // A refused command does not run.
  SensorHost host;
  // This arms the command with no refuse() call. The refusal alone must stop the deactivation from
  // taking effect.
  host.sim->faults().command(cmd::kDeactivate);
  host.command(cmd::kDeactivate);
  EXPECT_FALSE(host.sim->state().volatileState.deactivated);
}

TEST(SimCommands, RestartHasNoStatusPhaseAndPresentsTheDeviceAfresh) {
  SensorHost host;
  // A volatile value and a flash value are seeded here, so the restart can show which of them
  // survives.
  host.sim->editState([](SimState& s) {
    s.volatileState.sensorMode = 4;
    s.flash.operatingMode = 2;
  });
  auto block = CommandBlock::make(cmd::kRestartSensor).encode();
  Ticks t0 = now();
  // The block is written raw rather than exchanged, because a restart has no status phase to read.
  ASSERT_EQ(host.write({block.begin(), block.end()}), STATUS_SUCCESS) << "the write itself succeeds";
  EXPECT_EQ(host.events.detaches.load(), 1) << "the sensor leaves the bus right after the block";
  // While the device is detached, any command fails with STATUS_NO_SUCH_DEVICE.
  EXPECT_EQ(host.command(cmd::kReadOperatingMode, 0, 1).result, STATUS_NO_SUCH_DEVICE);
  ASSERT_TRUE(platform::test::runUntil([&] { return host.events.attaches.load() == 1; }, 1000));
  // Simulated time is exact, so the attach must come exactly restartDelay after the write.
  EXPECT_EQ(host.events.lastAttach.load() - t0, SimConfig{}.restartDelay);
  SimState s = host.sim->state();
  // Two boots: the first power-up, then the restart.
  EXPECT_EQ(s.boots, 2u);
  EXPECT_FALSE(s.volatileState.sensorMode.has_value());
  Exchange x = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(x.reply, std::vector<uint8_t>{2}) << "flash survives the restart";
  EXPECT_EQ(host.sim->log().count(cmd::kRestartSensor), 1u);
  EXPECT_TRUE(host.sim->log().violations().empty());
}

// When the restart is scripted to fail, the sensor never detaches and keeps answering, and no
// status phase is reported as left owing.
TEST(SimCommands, RefusedRestartStaysOnTheBusAndOwesNothing) {
  SensorHost host;
  host.sim->faults().command(cmd::kRestartSensor).refuse(0x01);
  auto block = CommandBlock::make(cmd::kRestartSensor).encode();
  ASSERT_EQ(host.write({block.begin(), block.end()}), STATUS_SUCCESS);
  platform::test::runFor(1000);
  EXPECT_EQ(host.events.detaches.load(), 0);
  // The default operating mode 1 still answers, showing the sensor stayed up.
  EXPECT_EQ(host.command(cmd::kReadOperatingMode, 0, 1).reply, std::vector<uint8_t>{1});
  EXPECT_TRUE(host.sim->log().violations().empty());
}

}  // namespace
