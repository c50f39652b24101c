// The multi-host command class on a sensor with long template entries: the host slot that the
// binding picks from the sensor's slot table and this computer's SMBIOS UUID, the 49-byte commit
// payloads, and the host slot in the match, secure match and duplicate-check blocks.
#include <functional>

#include "LinkHostRig.h"
#include "MultiHostSensorCommand.h"
#include "SensorDevice.h"
#include "platform/console_session.h"
#include "platform/win32_services_test.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::TestDevice;
using platform::test::smbios;
using simsensor::SimConfig;
using simsensor::SimSensor;
using simsensor::SimState;
using simsensor::TemplateSlot;

namespace {

// Capability bytes given to the simulated sensor: with byte 0 set the tests expect multi-host
// behaviour, with all zeros single-host behaviour.
constexpr std::array<uint8_t, 8> kMultiHost = {0x01, 0x00, 0x00, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 8> kSingleHost = {};

// This computer: the UUID as the SMBIOS 3.x table stores it, and as the host keeps it (first three
// fields most significant byte first).
constexpr std::array<BYTE, 16> kStoredUuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The same sixteen bytes as kStoredUuid with the first four, the next two and the next two each
// reversed, e.g. 10 32 54 76 becomes 76 54 32 10.
const std::array<uint8_t, 16> kThisHost = {0x76, 0x54, 0x32, 0x10, 0xBA, 0x98, 0xFE, 0xDC,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// Sixteen equal bytes, 0x31 for n = 1 and 0x32 for n = 2, so no such UUID equals kThisHost.
std::array<uint8_t, 16> otherHost(uint8_t n) {
  std::array<uint8_t, 16> u{};
  u.fill(static_cast<uint8_t>(0x30 + n));
  return u;
}

// Installs an SMBIOS table whose system information carries kStoredUuid, so the binding finds this
// computer's UUID.
void useThisHost() {
  smbios().set(3, 3, {platform::test::smbiosSystemInformation("Maker", "Product", "1", kStoredUuid),
                      platform::test::smbiosEndOfTable()});
}

// Bytes 0x80 to 0x9F; 32 is the length the commits accept, while 31 is refused below.
Bytes identity() {
  Bytes id(32);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x80 + i);
  return id;
}

struct Entry {
  Entry(uint8_t slot, uint8_t hostSlot, std::array<uint8_t, 16> uuid, bool used = true,
        std::optional<uint8_t> byte0 = std::nullopt)
      : slot(slot), hostSlot(hostSlot), uuid(uuid), used(used), byte0(byte0) {}
  uint8_t slot;  // the sensor's template slot
  uint8_t hostSlot;
  std::array<uint8_t, 16> uuid;
  bool used;
  std::optional<uint8_t> byte0;  // entry byte 0 other than 0 / 1
};

class MultiHostTest : public ::testing::Test {
 protected:
  // Each test starts with this computer's UUID present and the console session reset; TearDown
  // removes the table so later tests do not inherit it.
  void SetUp() override {
    useThisHost();
    platform::test::consoleSession().reset();
  }
  void TearDown() override { smbios().reset(); }

  // A multi-host sensor (long entries) whose store holds `entries`, linked through `host`.
  static TestDevice& plug(Host& host, const std::vector<Entry>& entries, uint8_t slotCount = 10,
                          std::array<uint8_t, 8> capability = kMultiHost) {
    SimConfig config;
    config.capability = capability;
    config.slotCount = slotCount;
    TestDevice& d = host.plug(config);
    EXPECT_EQ(d.linkStatus, STATUS_SUCCESS);
    // The entries are written into the simulated flash after the device has started, so the state
    // present at start held none of them.
    d.sim->editState([&](SimState& s) {
      for (const Entry& e : entries) {
        TemplateSlot& t = s.flash.slots.at(e.slot);
        t.used = e.used;
        t.hostSlot = e.hostSlot;
        t.hostUuid = e.uuid;
        t.entryByte0 = e.byte0;
        t.subfactor = 1;
      }
    });
    // Drops the start-up traffic so tests see only their own exchanges.
    d.sim->log().clear();
    return d;
  }

  // The host slot the link sends now: byte 2 of a match.
  static uint8_t hostSlotOnTheWire(TestDevice& d) {
    // Runs a real match and returns byte 2 of the last match block logged; 0xEE means no match
    // block was logged at all.
    UCHAR reply[42];
    ULONG ext = 0;
    EXPECT_EQ(d.link->Device->Command->Match(reply, sizeof reply, &ext), STATUS_SUCCESS);
    auto match = d.sim->log().commands(0x2245);
    return match.empty() ? 0xEE : match.back().block.b2;
  }
};

// Worked cases: other hosts at 3 and 7 give 7 + 1 = 8; 255 + 1 wraps to 0; with twelve slots only
// slots 0 to 9 count, so the largest counted host slot is 1 and the binding is 2; an entry of this
// host gives its own host slot.
TEST_F(MultiHostTest, SlotTableFixturesGiveTheBoundHostSlot) {
  const auto A = otherHost(1), B = otherHost(2);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    uint8_t slotCount;
    uint8_t bound;
  } cases[] = {
      {"no used entry", {}, 10, 0},
      {"two other hosts: the slot after the largest", {{0, 0, A}, {1, 1, B}, {2, 0, A}}, 10, 2},
      {"other hosts at 3 and 7", {{4, 3, A}, {6, 7, B}}, 10, 8},
      {"this host's entry wins", {{0, 0, A}, {1, 5, kThisHost}, {2, 1, B}}, 10, 5},
      {"the first entry of this host decides", {{0, 9, A}, {3, 5, kThisHost}, {5, 2, kThisHost}}, 10, 5},
      {"this host's UUID in a free entry does not count", {{0, 6, kThisHost, false}, {1, 2, A}}, 10, 3},
      {"entry byte 0 other than 1 is not used", {{0, 6, kThisHost, true, 2}, {1, 2, A}}, 10, 3},
      {"255 wraps to 0", {{0, 255, A}, {1, 4, B}}, 10, 0},
      {"only the first ten entries count", {{0, 1, A}, {10, 7, kThisHost}, {11, 9, B}}, 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    TestDevice& d = plug(host, c.entries, c.slotCount);
    // Until a binding succeeds the match carries 0xFF.
    EXPECT_EQ(hostSlotOnTheWire(d), 0xFF) << "unbound";
    d.sim->log().clear();
    ASSERT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
    auto read = d.sim->log().commands(0x0E45);
    ASSERT_EQ(read.size(), 1u);
    // 520 bytes are ten entries of 52 bytes, even when the sensor has twelve slots.
    EXPECT_EQ(read[0].block.length, 520) << "ten long entries";
    EXPECT_EQ(hostSlotOnTheWire(d), c.bound);
  }
}

TEST_F(MultiHostTest, FailedBindingKeepsTheSlotBoundBefore) {
  Host host;
  TestDevice& d = plug(host, {{0, 3, otherHost(1)}});
  ASSERT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
  ASSERT_EQ(hostSlotOnTheWire(d), 4);
  d.sim->editState([](SimState& s) {
    s.flash.slots[1].used = true;
    s.flash.slots[1].hostSlot = 7;
    s.flash.slots[1].hostUuid = otherHost(2);
  });

  // The read is refused once; the binding from before, host slot 3 + 1 = 4, must survive it.
  d.sim->faults().command(0x0E45).refuse(0x01).times(1);
  EXPECT_EQ(d.link->BindHostSlot(), STATUS_DATA_ERROR) << "the read's status";
  EXPECT_EQ(hostSlotOnTheWire(d), 4);

  smbios().remove();
  d.sim->log().clear();
  // Without a UUID the binding gives up before reading the slot table.
  EXPECT_EQ(d.link->BindHostSlot(), STATUS_UNSUCCESSFUL) << "no SMBIOS UUID";
  EXPECT_EQ(d.sim->log().count(0x0E45), 0u) << "nothing read without a UUID";
  EXPECT_EQ(hostSlotOnTheWire(d), 4);

  useThisHost();
  EXPECT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS) << "a second binding recomputes";
  // Entries now hold host slots 3 and 7 of other hosts, so the fresh binding gives 7 + 1 = 8.
  EXPECT_EQ(hostSlotOnTheWire(d), 8);
}

TEST_F(MultiHostTest, SingleHostLinkBindsNothing) {
  Host host;
  TestDevice& d = plug(host, {}, 10, kSingleHost);
  EXPECT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
  EXPECT_TRUE(d.sim->log().exchanges().empty());
  // A single-host link neither reads the slot table nor sends 0xFF; its match carries 0.
  EXPECT_EQ(hostSlotOnTheWire(d), 0) << "byte 2 of a single-host match";
}

TEST_F(MultiHostTest, CommitsCarryFortyNineBytes) {
  const Bytes id = identity();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure commit" : "plain commit");
    Host host;
    TestDevice& d = plug(host, {{0, 2, otherHost(1)}});
    ASSERT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
    // An enrolment open on slot 6, committed without samples: the sensor is told to allow that.
    d.sim->editState([](SimState& s) {
      s.volatileState.enrollSlot = 6;
      s.config.relaxedEnrollment = true;
    });
    d.sim->log().clear();
    CSensorCommand& command = *d.link->Device->Command;
    ULONG ext = 0;
    NTSTATUS status = secure ? command.SecureEnrollCommit(9, id.data(), 32, &ext) : command.EnrollCommit(9, id.data(), 32, &ext);
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto commits = d.sim->log().commands(secure ? 0x0A85 : 0x2185);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].block.length, 49);
    EXPECT_EQ(commits[0].block.b2, 9) << "subfactor";
    Bytes expected = id;
    // 32 identity bytes, 1 host slot byte and 16 UUID bytes make 49; the entry of another host at
    // host slot 2 gives a binding of 3.
    expected.push_back(3);  // the host slot after 2
    expected.insert(expected.end(), kThisHost.begin(), kThisHost.end());
    EXPECT_EQ(commits[0].dataOut, expected);
    auto stored = d.sim->state().flash.slots[6];
    EXPECT_EQ(stored.hostSlot, 3);
    EXPECT_EQ(stored.hostUuid, kThisHost);

    // The identity checks and their sites are those of the single-host commits.
    d.sim->log().clear();
    ext = 0;
    EXPECT_EQ(secure ? command.SecureEnrollCommit(9, id.data(), 31, &ext) : command.EnrollCommit(9, id.data(), 31, &ext),
              STATUS_INVALID_BUFFER_SIZE);
    // The lower 16 bits are the same for both commits; only the upper half tells the secure commit
    // from the plain one.
    EXPECT_EQ(ext, (secure ? 0xE051u : 0xE091u) << 16 | 1784);
    EXPECT_EQ(secure ? command.SecureEnrollCommit(9, nullptr, 32, &ext) : command.EnrollCommit(9, nullptr, 32, &ext),
              STATUS_INVALID_PARAMETER);
    // Neither refused call reaches the sensor.
    EXPECT_TRUE(d.sim->log().exchanges().empty());
  }
}

TEST_F(MultiHostTest, HostSlotInTheMatchAndDuplicateCheckBlocks) {
  struct Case {
    const char* name;
    std::array<uint8_t, 8> capability;
    uint8_t slot;  // what the blocks carry
  } cases[] = {{"multi-host, bound to 4", kMultiHost, 4}, {"single host", kSingleHost, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    TestDevice& d = plug(host, {{0, 3, otherHost(1)}}, 10, c.capability);
    ASSERT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
    d.sim->log().clear();
    CSensorCommand& command = *d.link->Device->Command;
    UCHAR reply[94];
    const UCHAR nonce[32] = {};
    ULONG ext = 0;
    // Match, SecureMatch and CheckDuplicate together give four exchanges: SecureMatch sends one
    // block with 0 in byte 2, then the match block carrying the host slot.
    ASSERT_EQ(command.Match(reply, 62, &ext), STATUS_SUCCESS);
    ASSERT_EQ(command.SecureMatch(nonce, 32, reply, 74, &ext), STATUS_SUCCESS);
    ASSERT_EQ(command.CheckDuplicate(1, reply, 34, &ext), STATUS_SUCCESS);
    auto x = d.sim->log().exchanges();
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[0].code(), 0x2245);
    EXPECT_EQ(x[0].block.b2, c.slot);
    EXPECT_EQ(x[0].block.b3, 2) << "console-session flag";
    EXPECT_EQ(x[0].block.length, 62);
    EXPECT_EQ(x[1].code(), 0x0B85);
    EXPECT_EQ(x[1].block.b2, 0);
    EXPECT_EQ(x[2].code(), 0x0C45);
    EXPECT_EQ(x[2].block.b2, c.slot);
    EXPECT_EQ(x[2].block.b3, 2);
    EXPECT_EQ(x[3].code(), 0x1045);
    EXPECT_EQ(x[3].block.b2, 1) << "secure flag";
    // CheckDuplicate carries the host slot in byte 3, since byte 2 holds its flag.
    EXPECT_EQ(x[3].block.b3, c.slot);
  }
}

}  // namespace
