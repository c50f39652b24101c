// The sensor link handle: creation (capability block, vendor fallback, command class, chunk flags,
// the counted lock) and destruction of a link that stopped part-way; the template-store and match
// requests sent through the driver host to a test device class that hands them to the link.
#include <functional>

#include "ExtendedError.h"
#include "LinkHostRig.h"
#include "MocIoctl.h"
#include "MultiHostSensorCommand.h"
#include "SensorDevice.h"
#include "SensorIoLock.h"
#include "platform/console_session.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::Reply;
using linkhost::TestDevice;
using linkhost::ViolationCapture;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using simsensor::SimConfig;
using simsensor::SimSensor;

namespace {

// Capability block given to the simulated sensor in creation cases. A link that read it, directly
// or through the vendor request, is expected to keep these bytes.
constexpr std::array<uint8_t, 8> kRichCapability = {0x6C, 0x39, 0x06, 0, 0, 0, 0, 0};

// Gives n bytes counting up from first, wrapping at 256. pattern(0x40) is 0x40..0x5F, and
// pattern(1, 31) is the 31-byte nonce that a secure match rejects.
Bytes pattern(uint8_t first, size_t n = 32) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Takes `a` by value so it can append to its own copy; concat({5}, identity) gives the 33-byte
// commit input.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The CommandBlocks the sensor received, as (code, byte 2, byte 3, length).
struct Sent {
  uint16_t code;
  uint8_t b2, b3;
  uint16_t length;
  // Equality over all four fields lets a whole expected sequence be compared with one EXPECT_EQ,
  // order and count included.
  bool operator==(const Sent& o) const { return code == o.code && b2 == o.b2 && b3 == o.b3 && length == o.length; }
};
// Printer gtest uses on a mismatch. Bytes are cast to unsigned so they print as numbers, not
// characters, and the length switches back to decimal.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "{0x" << s.code << " b2=" << unsigned(s.b2) << " b3=" << unsigned(s.b3) << " len=" << std::dec
            << s.length << "}";
}
// Lists every exchange in the log, in the order the sensor received it.
std::vector<Sent> sent(const SimSensor& sim) {
  std::vector<Sent> out;
  for (const auto& x : sim.log().exchanges()) out.push_back({x.code(), x.block.b2, x.block.b3, x.block.length});
  return out;
}

// The next bulk IN (a command's data phase) brings only `bytes` bytes.
std::function<void(TestDevice&)> shortDataIn(size_t bytes) {
  // Returned as an arrange step, so the fault is armed after the device is plugged. It cuts the
  // first transfer on endpoint 0x81, the bulk IN, to `bytes` bytes and leaves later transfers
  // alone.
  return [bytes](TestDevice& d) {
    d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                       UsbFaultAction::truncateTo(bytes));
  };
}

// ---- Creation ----

struct CreationCase {
  const char* name;
  std::function<void(TestDevice&)> arrange;  // faults armed before SensorLinkCreate
  // The status SensorLinkCreate must return. For a failed bulk read this is that read's status,
  // even when the vendor request supplied the capability block.
  NTSTATUS expected;
  bool hasDevice;                            // creation got as far as the device and its initialisation
  std::array<uint8_t, 8> capability;         // the block the link kept
  size_t vendorRequests;                     // 0xC0/0x07 fallbacks sent
};

// Each case plugs a sensor with kRichCapability, arms its faults and creates the link by hand. It
// then checks the returned status, whether a device was set up, how many vendor requests went out
// and the block the link kept.
TEST(LinkCreation, CapabilityBlockFallbackAndWhereCreationStops) {
  const CreationCase cases[] = {
      {"block 13 read with 0x0640", nullptr, STATUS_SUCCESS, true, kRichCapability, 0},
      {"refused: the vendor request's bytes",
       [](TestDevice& d) { d.sim->faults().command(0x0640).whenByte2(13).refuse(0x01).keepReply(); }, STATUS_SUCCESS,
       true, kRichCapability, 1},
      {"bulk transfer fails: its status, the vendor request's bytes",
       [](TestDevice& d) {
         // The first bulk IN fails. Creation still falls back to the vendor request and keeps its
         // bytes, yet returns the timeout.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       STATUS_IO_TIMEOUT, true, kRichCapability, 1},
      {"bulk reply cut short: a failed read, the vendor request's bytes", shortDataIn(4), STATUS_INFO_LENGTH_MISMATCH,
       true, kRichCapability, 1},
      {"refused, then a short vendor reply: no capabilities",
       [](TestDevice& d) {
         // The sensor refuses the block read but still replies, and the vendor reply is cut to 7
         // of its 8 bytes. The link keeps an all-zero block and creation still succeeds.
         d.sim->faults().command(0x0640).whenByte2(13).refuse(0x01).keepReply();
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1),
                                            UsbFaultAction::truncateTo(7));
       },
       STATUS_SUCCESS, true, {}, 1},
      {"bulk transfer and vendor request fail: no capabilities",
       [](TestDevice& d) {
         // Both sources fail. The block stays zero, and the status is the bulk transfer's, not the
         // vendor request's stall.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_NO_SUCH_DEVICE));
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1),
                                            UsbFaultAction::stall(STATUS_UNSUCCESSFUL));
       },
       STATUS_NO_SUCH_DEVICE, true, {}, 1},
      {"traits not read: stops before the device",
       [](TestDevice& d) {
         // The device-information query fails first, so creation stops before any device or
         // exchange and sends no vendor request.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onDeviceInformation(), FaultRule::nth(1),
                                            UsbFaultAction::failQuery(STATUS_IO_TIMEOUT));
       },
       STATUS_IO_TIMEOUT, false, {}, 0},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case; the link is created below by SensorLinkCreate rather than by
    // plug.
    Host host(false);
    SimConfig config;
    config.capability = kRichCapability;
    TestDevice& d = host.plug(config);
    // Faults are armed before the logs are cleared, so only creation's traffic is counted
    // afterwards.
    if (c.arrange) c.arrange(d);
    d.sim->log().clear();
    d.runtime->usbPort()->recorder().clear();

    CSensorLink* link = nullptr;
    EXPECT_EQ(SensorLinkCreate(d.device, d.usb, &link), c.expected);
    ASSERT_NE(link, nullptr) << "the caller owns the handle whatever happened";
    EXPECT_EQ(link->Device != nullptr, c.hasDevice);
    auto vendor = d.runtime->usbPort()->recorder().byKind(platform::usb::TransferKind::Control);
    EXPECT_EQ(vendor.size(), c.vendorRequests);
    // Every fallback is the same standard setup packet: request type 0xC0, request 7, value 13
    // matching the block number, index 0 and length 8.
    for (const auto& v : vendor)
      EXPECT_EQ(v.setup->toBytes(), (std::array<uint8_t, 8>{0xC0, 0x07, 13, 0, 0, 0, 8, 0}));
    if (link->Device != nullptr) {
      EXPECT_TRUE(std::equal(c.capability.begin(), c.capability.end(), link->Device->CapabilityBlock));
      EXPECT_NE(link->Device->Command, nullptr);
      // With a device, exactly one command goes out, 0x0640 for block 13 with length 8, even when
      // its data phase then fails.
      EXPECT_EQ(sent(*d.sim), (std::vector<Sent>{{0x0640, 13, 0, 8}}));
    } else {
      EXPECT_TRUE(d.sim->log().exchanges().empty());
    }

    // The test keeps a use of the lock of its own: the link's use must come and go on top of it.
    SensorIoLockInitialize();
    SensorIoLockDelete();  // back to the link's own use, if it took one
    {
      ViolationCapture v;
      EnterCriticalSection(&SensorIoLock);
      LeaveCriticalSection(&SensorIoLock);
      EXPECT_EQ(v.saw("after deletion"), !c.hasDevice) << "the link holds the lock exactly when it took it";
    }
    // The test takes a use again, creating the lock anew if it was deleted, so destroying the link
    // must leave it usable: 2 drops to 1 with a device, and 1 stays 1 without one.
    SensorIoLockInitialize();
    EXPECT_EQ(SensorLinkDestroy(link), STATUS_SUCCESS);
    {
      ViolationCapture v;
      EnterCriticalSection(&SensorIoLock);
      LeaveCriticalSection(&SensorIoLock);
      EXPECT_EQ(v.count(), 0u) << "destroying the link gave back only its own use";
    }
    // Drops the test's own use, taking the count back to zero for the next case.
    SensorIoLockDelete();
  }
}

// In this table, multi-host follows bit 0 of byte 0 and extended length follows bit 2 of byte 2.
// The chunk settings follow bits 0..2 of byte 1: 0 gives no chunking, 1 gives chunks of 1024, and
// 2 sets the flag with size 0. Byte 1 of 0xF8 has those bits clear, so the last case has none.
TEST(LinkCreation, CommandClassAndChunkFlagsFollowTheCapabilityBlock) {
  struct Case {
    std::array<uint8_t, 8> capability;
    bool multiHost, extendedLength;
    ULONG chunked, chunkSize;
  } cases[] = {
      {{0x00, 0x00, 0x00}, false, false, 0, 0},
      {{0x01, 0x01, 0x00}, true, false, 1, 1024},
      {{0x7D, 0x79, 0x06}, true, true, 1, 1024},
      {{0x6C, 0x3A, 0x04}, false, true, 1, 0},  // byte 1 bits 0..2 = 2: flag set, read in one piece
      {{0xFE, 0xF8, 0xFB}, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << unsigned(c.capability[0]) << " " << unsigned(c.capability[1])
                                      << " " << unsigned(c.capability[2]));
    Host host;
    SimConfig config;
    config.capability = c.capability;
    TestDevice& d = host.plug(config);
    ASSERT_EQ(d.linkStatus, STATUS_SUCCESS);
    CSensorDevice& device = *d.link->Device;
    EXPECT_EQ(device.MultiHost, c.multiHost ? 1u : 0u);
    EXPECT_EQ(device.ExtendedLength, c.extendedLength ? 1u : 0u);
    // The command object's dynamic type shows the class chosen: CMultiHostSensorCommand exactly
    // when multi-host is set.
    EXPECT_EQ(dynamic_cast<CMultiHostSensorCommand*>(device.Command) != nullptr, c.multiHost);
    EXPECT_EQ(device.Command->GetChunkedRead(), c.chunked);
    EXPECT_EQ(device.Command->GetChunkSize(), c.chunkSize);
    // No link starts with a secure session.
    EXPECT_EQ(d.link->SecureSessionFlag(), 0u);
  }
}

TEST(LinkCreation, NullHandleAndPipesMissing) {
  // Destroying a null handle is refused with STATUS_MEMORY_NOT_ALLOCATED rather than ignored.
  EXPECT_EQ(SensorLinkDestroy(nullptr), STATUS_MEMORY_NOT_ALLOCATED);
  EXPECT_EQ(SensorServiceDestroy(nullptr), STATUS_MEMORY_NOT_ALLOCATED);
  Host host(false);
  SimConfig config;
  config.endpoints = {{0x01, platform::usb::EndpointType::Bulk, 512, 0}};  // no bulk IN
  TestDevice& d = host.plug(config);
  CSensorLink* link = nullptr;
  // Without a bulk IN pipe, creation stops with STATUS_INVALID_DEVICE_STATE before any device or
  // exchange, yet still hands back a handle.
  EXPECT_EQ(SensorLinkCreate(d.device, d.usb, &link), STATUS_INVALID_DEVICE_STATE);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Device, nullptr);
  EXPECT_TRUE(d.sim->log().exchanges().empty());
  // A link that stopped part-way sends nothing and declines requests.
  UCHAR status[5] = {};
  EXPECT_EQ(link->GetCaptureStatus(1, status), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(link->BindHostSlot(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(SensorLinkDestroy(link), STATUS_SUCCESS);

  CSensorService* service = nullptr;
  // The service link behaves the same way: a handle comes back, its calls decline with the
  // creation status, and destroying it succeeds.
  EXPECT_EQ(SensorServiceCreate(d.usb, &service), STATUS_INVALID_DEVICE_STATE);
  ASSERT_NE(service, nullptr);
  UCHAR block[8];
  EXPECT_EQ(service->ReadInfoBlock(13, block, 8), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(SensorServiceDestroy(service), STATUS_SUCCESS);
}

// ---- Requests through the driver host ----

struct RequestCase {
  const char* name;
  std::array<uint8_t, 8> capability;
  bool secure;                                   // the link's secure session is up
  std::function<void(TestDevice&)> arrange;
  ULONG code;
  Bytes in;
  size_t outLength;
  NTSTATUS status;
  // The bytes the request reported as written. This can be less than outLength, as with a 42-byte
  // plain match into 94.
  size_t information;
  ULONG extendedError;                           // what DispatchSensorIoctl returned
  // Command blocks expected on the wire, in order; the list is empty where the link rejects the
  // request before sending.
  std::vector<Sent> blocks;
  // Extra checks on the reply and on the simulated state; this may be null.
  std::function<void(const Reply&, TestDevice&)> check;
};

// An enrolment open on slot 4, committed without samples: the sensor is told to allow that.
void openEnrolment(TestDevice& d) {
  d.sim->editState([](simsensor::SimState& s) {
    // Byte 0 of the commit input goes out as byte 2 of the command. So the cases below commit
    // subfactor 5, while the template lands in slot 4, the slot opened here.
    s.volatileState.enrollSlot = 4;
    s.config.relaxedEnrollment = true;
  });
}


// Each case runs on a fresh device. Cases with wrong input or output sizes are rejected before
// anything is sent, so their block lists are empty. Sent keeps a block's length in 16 bits, and a
// 70000-byte list is refused with STATUS_INVALID_BUFFER_SIZE.
std::vector<RequestCase> requestCases() {
  const std::array<uint8_t, 8> plain = {};
  const std::array<uint8_t, 8> extended = {0x00, 0x00, 0x04};
  const Bytes identity = pattern(0x40);
  const Bytes nonce(32, 0x4E);
  // Subfactor 5 followed by pattern(0x40): the 33-byte commit input.
  const Bytes commit = concat({5}, identity);
  // Arrange step that makes the sensor refuse one command code; it is used where the expected
  // status is STATUS_DATA_ERROR.
  auto refuse = [](uint16_t code) { return [code](TestDevice& d) { d.sim->faults().command(code).refuse(0x04); }; };
  // Packs a site number into the high 16 bits and a Win32 code into the low ones: siteOf(0xE081,
  // 87) is 0xE0810057. Every failing case in this table expects this form from
  // DispatchSensorIoctl.
  auto siteOf = [](ULONG site, ULONG win32) { return site << 16 | win32; };
  return {
      // Enrolment begin.
      {"enrol begin, plain", plain, false, nullptr, IOCTL_MOC_ENROLL_BEGIN, {3}, 0, STATUS_SUCCESS, 0, 0,
       {{0x2005, 3, 0, 0}},
       [](const Reply&, TestDevice& d) { EXPECT_EQ(d.sim->state().volatileState.enrollSlot, std::optional<uint8_t>(3)); }},
      {"enrol begin, plain, 2-byte input", plain, false, nullptr, IOCTL_MOC_ENROLL_BEGIN, {3, 0}, 0,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE081, 87), {}, nullptr},
      {"enrol begin, plain, refused", plain, false, refuse(0x2005), IOCTL_MOC_ENROLL_BEGIN, {3}, 0, STATUS_DATA_ERROR,
       0, siteOf(0xE086, 23), {{0x2005, 3, 0, 0}}, nullptr},
      {"enrol begin, secure", plain, true, nullptr, IOCTL_MOC_ENROLL_BEGIN, {6}, 32, STATUS_SUCCESS, 32, 0,
       {{0x0945, 6, 0, 32}},
       [](const Reply& r, TestDevice& d) {
         // The 32 bytes returned by a secure begin equal the nonce the sensor keeps for the open
         // enrolment.
         auto kept = d.sim->state().volatileState.enrollNonce;
         EXPECT_EQ(r.out, Bytes(kept.begin(), kept.end())) << "the enrolment nonce";
       }},
      {"enrol begin, secure, no output: nothing sent", plain, true, nullptr, IOCTL_MOC_ENROLL_BEGIN, {6}, 0,
       STATUS_SUCCESS, 0, 0, {}, nullptr},
      {"enrol begin, secure, 16-byte output", plain, true, nullptr, IOCTL_MOC_ENROLL_BEGIN, {6}, 16,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE041, 87), {}, nullptr},
      {"enrol begin, secure, no input", plain, true, nullptr, IOCTL_MOC_ENROLL_BEGIN, {}, 32, STATUS_INVALID_PARAMETER,
       0, siteOf(0xE041, 87), {}, nullptr},
      // Enrolment commit.
      {"enrol commit, plain", plain, false, openEnrolment, IOCTL_MOC_ENROLL_COMMIT, commit, 0, STATUS_SUCCESS, 0, 0,
       {{0x2185, 5, 0, 32}},
       [identity](const Reply&, TestDevice& d) {
         // The command's data phase carries the identity without the leading subfactor byte, and
         // the slot filled is the one opened by openEnrolment.
         EXPECT_EQ(d.sim->log().exchanges().at(0).dataOut, identity);
         EXPECT_TRUE(d.sim->state().flash.slots[4].used);
       }},
      {"enrol commit, plain, 32-byte input", plain, false, openEnrolment, IOCTL_MOC_ENROLL_COMMIT, identity, 0,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE091, 87), {}, nullptr},
      {"enrol commit, plain, no enrolment open", plain, false, nullptr, IOCTL_MOC_ENROLL_COMMIT, commit, 0,
       STATUS_DATA_ERROR, 0, siteOf(0xE096, 23), {{0x2185, 5, 0, 32}}, nullptr},
      {"enrol commit, secure", plain, true, openEnrolment, IOCTL_MOC_ENROLL_COMMIT, commit, 0, STATUS_SUCCESS, 0, 0,
       {{0x0A85, 5, 0, 32}},
       [](const Reply&, TestDevice& d) { EXPECT_EQ(d.sim->state().flash.slots[4].kind, 1); }},
      {"enrol commit, secure, 34-byte input", plain, true, openEnrolment, IOCTL_MOC_ENROLL_COMMIT, concat(commit, {0}),
       0, STATUS_INVALID_PARAMETER, 0, siteOf(0xE051, 87), {}, nullptr},
      // Match.
      {"match, plain, 94 bytes out", plain, false, nullptr, IOCTL_MOC_MATCH, {}, 94, STATUS_SUCCESS, 42, 0,
       {{0x2245, 0, 2, 42}},
       [](const Reply& r, TestDevice&) {
         // No capture ran, so the result is 12. Without extended length the link reports 42 bytes
         // and leaves the rest of the 94-byte buffer as it was, 0xEE.
         EXPECT_EQ(r.out[0], 12) << "no finished sample";
         EXPECT_EQ(r.out[42], 0xEE) << "nothing past the 42 bytes";
       }},
      {"match, plain, extended length", extended, false, nullptr, IOCTL_MOC_MATCH, {}, 62, STATUS_SUCCESS, 62, 0,
       {{0x2245, 0, 2, 62}}, nullptr},
      {"match, plain, extended length into 42", extended, false, nullptr, IOCTL_MOC_MATCH, {}, 42,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE0A1, 87), {}, nullptr},
      {"match, reply cut short", plain, false, shortDataIn(41), IOCTL_MOC_MATCH, {}, 42, STATUS_INFO_LENGTH_MISMATCH, 0,
       siteOf(0xE004, 24), {{0x2245, 0, 2, 42}},
       [](const Reply& r, TestDevice&) { EXPECT_EQ(r.out, Bytes(42, 0xEE)) << "none of the short reply"; }},
      {"match, plain, 41 bytes out", plain, false, nullptr, IOCTL_MOC_MATCH, {}, 41, STATUS_INVALID_PARAMETER, 0,
       siteOf(0xE0A1, 87), {}, nullptr},
      {"match, plain, data phase fails", plain, false,
       [](TestDevice& d) {
         // A failed data phase gives the same site as a short one, 0xE004, with a different Win32
         // code.
         d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                            UsbFaultAction::fail(STATUS_IO_TIMEOUT));
       },
       IOCTL_MOC_MATCH, {}, 42, STATUS_IO_TIMEOUT, 0, siteOf(0xE004, 121), {{0x2245, 0, 2, 42}}, nullptr},
      {"match, secure, 94 out without extended length", plain, true, nullptr, IOCTL_MOC_MATCH, nonce, 94,
       STATUS_SUCCESS, 74, 0, {{0x0B85, 0, 0, 32}, {0x0C45, 0, 2, 74}},
       [nonce](const Reply&, TestDevice& d) { EXPECT_EQ(d.sim->log().exchanges().at(0).dataOut, nonce); }},
      {"match, secure, extended length", extended, true, nullptr, IOCTL_MOC_MATCH, nonce, 94, STATUS_SUCCESS, 94, 0,
       {{0x0B85, 0, 0, 32}, {0x0C45, 0, 2, 94}}, nullptr},
      {"match, secure, extended length, 74 out", extended, true, nullptr, IOCTL_MOC_MATCH, nonce, 74, STATUS_SUCCESS,
       74, 0, {{0x0B85, 0, 0, 32}, {0x0C45, 0, 2, 74}}, nullptr},
      {"match, secure, 80 out", plain, true, nullptr, IOCTL_MOC_MATCH, nonce, 80, STATUS_INVALID_PARAMETER, 0,
       siteOf(0xE061, 87), {}, nullptr},
      {"match, secure, 31-byte nonce", plain, true, nullptr, IOCTL_MOC_MATCH, pattern(1, 31), 74,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE061, 87), {}, nullptr},
      {"match, secure, nonce refused", plain, true, refuse(0x0B85), IOCTL_MOC_MATCH, nonce, 74, STATUS_DATA_ERROR, 0,
       siteOf(0xE066, 23), {{0x0B85, 0, 0, 32}}, nullptr},
      // Sample check.
      {"sample check", plain, false, nullptr, IOCTL_MOC_CHECK_SAMPLE, {8}, 9, STATUS_SUCCESS, 9, 0,
       {{0x0845, 8, 0, 9}}, [](const Reply& r, TestDevice&) { EXPECT_EQ(r.out[0], 12); }},
      {"sample check, 10 bytes out", plain, false, nullptr, IOCTL_MOC_CHECK_SAMPLE, {8}, 10, STATUS_INVALID_PARAMETER,
       0, siteOf(0xE0E1, 87), {}, nullptr},
      {"sample check, no purpose", plain, false, nullptr, IOCTL_MOC_CHECK_SAMPLE, {}, 9, STATUS_INVALID_PARAMETER, 0,
       siteOf(0xE0E1, 87), {}, nullptr},
      {"sample check, refused: the reply still comes", plain, false,
       [](TestDevice& d) { d.sim->faults().command(0x0845).refuse(0x03).keepReply(); }, IOCTL_MOC_CHECK_SAMPLE, {2}, 9,
       STATUS_SUCCESS, 9, 0, {{0x0845, 2, 0, 9}}, nullptr},
      // Duplicate check.
      {"duplicate check, plain session", plain, false, nullptr, IOCTL_MOC_CHECK_DUPLICATE, {}, 35, STATUS_SUCCESS, 35,
       0, {{0x1045, 0, 0, 34}},
       [](const Reply& r, TestDevice&) {
         EXPECT_EQ(r.out[0], 0) << "an account SID";
         EXPECT_EQ(r.out[1], 1) << "no duplicate";
       }},
      {"duplicate check, secure session", plain, true, nullptr, IOCTL_MOC_CHECK_DUPLICATE, {}, 35, STATUS_SUCCESS, 35,
       0, {{0x1045, 1, 0, 34}}, [](const Reply& r, TestDevice&) { EXPECT_EQ(r.out[0], 1) << "a secure identity"; }},
      {"duplicate check, 34 bytes out", plain, false, nullptr, IOCTL_MOC_CHECK_DUPLICATE, {}, 34,
       STATUS_INVALID_PARAMETER, 0, siteOf(0xE0F1, 87), {}, nullptr},
      // Template list.
      {"template list of 520 bytes: one command", plain, false,
       [](TestDevice& d) {
         d.sim->editState([](simsensor::SimState& s) {
           s.flash.slots[9].used = true;
           s.flash.slots[9].subfactor = 7;
         });
       },
       IOCTL_MOC_GET_TEMPLATE_LIST, {}, 520, STATUS_SUCCESS, 520, 0, {{0x0E45, 0, 0, 520}},
       [](const Reply& r, TestDevice&) {
         // Plain list entries are 35 bytes, so slot 9 starts at 315, with the used flag at 0 and
         // the subfactor at 2. Ten slots fill 350 bytes, and the remaining 170 of the 520 stay
         // zero.
         EXPECT_EQ(r.out[9 * 35], 1);
         EXPECT_EQ(r.out[9 * 35 + 2], 7);
         EXPECT_EQ(Bytes(r.out.begin() + 350, r.out.end()), Bytes(170, 0)) << "past the last slot";
       }},
      {"template list, no output", plain, false, nullptr, IOCTL_MOC_GET_TEMPLATE_LIST, {}, 0, STATUS_INVALID_PARAMETER,
       0, siteOf(0xE2F1, 87), {}, nullptr},
      {"template list longer than a block can say", plain, false, nullptr, IOCTL_MOC_GET_TEMPLATE_LIST, {}, 70000,
       STATUS_INVALID_BUFFER_SIZE, 0, siteOf(0xE111, 1784), {}, nullptr},
      {"template list, refused", plain, false, refuse(0x0E45), IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350, STATUS_DATA_ERROR,
       0, siteOf(0xE116, 23), {{0x0E45, 0, 0, 350}}, nullptr},
      {"template list cut short: the bytes that came", plain, false, shortDataIn(100), IOCTL_MOC_GET_TEMPLATE_LIST, {},
       350, STATUS_SUCCESS, 100, 0, {{0x0E45, 0, 0, 350}},
       [](const Reply& r, TestDevice&) {
         // Unlike a short match reply, a short list is not an error: information is the 100 bytes
         // received and the rest keeps 0xEE.
         EXPECT_EQ(Bytes(r.out.begin() + 100, r.out.end()), Bytes(250, 0xEE)) << "nothing past them";
       }},
      // Template deletion.
      {"delete 255: every slot", plain, false,
       [](TestDevice& d) {
         d.sim->editState([](simsensor::SimState& s) {
           // Slots 0, 3 and 9 are in use. Deleting 255 goes out as byte 2 of one command and
           // clears every slot.
           for (uint8_t i : {0, 3, 9}) s.flash.slots[i].used = true;
         });
       },
       IOCTL_MOC_DELETE_TEMPLATE, {255}, 0, STATUS_SUCCESS, 0, 0, {{0x0F05, 255, 0, 0}},
       [](const Reply&, TestDevice& d) {
         for (const auto& s : d.sim->state().flash.slots) EXPECT_FALSE(s.used);
       }},
      {"delete, 2-byte input", plain, false, nullptr, IOCTL_MOC_DELETE_TEMPLATE, {1, 0}, 0, STATUS_INVALID_PARAMETER, 0,
       siteOf(0xE1F1, 87), {}, nullptr},
      {"delete past the last slot", plain, false, nullptr, IOCTL_MOC_DELETE_TEMPLATE, {10}, 0, STATUS_DATA_ERROR, 0,
       siteOf(0xE106, 23), {{0x0F05, 10, 0, 0}}, nullptr},
  };
}

TEST(LinkRequests, ThroughTheDriverHost) {
  platform::test::consoleSession().reset();  // unlocked console: byte 3 of the match commands is 2
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    Host host;
    SimConfig config;
    config.capability = c.capability;
    TestDevice& d = host.plug(config);
    ASSERT_EQ(d.linkStatus, STATUS_SUCCESS);
    // The secure session is switched on directly, and faults are armed after the link exists so
    // they hit the request, not creation.
    if (c.secure) d.link->Device->SecureSession = 1;
    if (c.arrange) c.arrange(d);
    // Clearing the log means only the request's own exchanges are compared.
    d.sim->log().clear();

    Reply r = host.ioctl(d, c.code, c.in, c.outLength);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    // lastDispatched is what DispatchSensorIoctl returned for this request: 0 on success, a siteOf
    // value on failure.
    EXPECT_EQ(d.lastDispatched(), static_cast<NTSTATUS>(c.extendedError));
    EXPECT_EQ(sent(*d.sim), c.blocks);
    if (c.check) c.check(r, d);
    EXPECT_TRUE(d.sim->log().violations().empty());
  }
}

// IOCTL_MOC_GET_PARAMETERS is outside the link's table. The link must leave its buffers alone,
// return STATUS_NOT_SUPPORTED and send nothing to the sensor.
TEST(LinkRequests, CodeOutsideTheTableIsLeftUntouched) {
  Host host;
  TestDevice& d = host.plug();
  d.sim->log().clear();
  // A handler that took the request's buffers would hit these.
  platform::test::faults().clear();
  platform::test::faults().arm("WdfRequestRetrieveInputBuffer", FaultRule::always(),
                               static_cast<int64_t>(STATUS_UNSUCCESSFUL));
  platform::test::faults().arm("WdfRequestRetrieveOutputBuffer", FaultRule::always(),
                               static_cast<int64_t>(STATUS_UNSUCCESSFUL));
  Reply r = host.ioctl(d, IOCTL_MOC_GET_PARAMETERS, {1, 2, 3}, 8);
  EXPECT_TRUE(platform::test::faults().log().empty()) << "no buffer was taken";
  // Cleared again so the always-fail rules do not reach later tests.
  platform::test::faults().clear();
  // The test device class completed it after the link declined it; a completion by the link
  // would have been a second one (a runtime check).
  EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(d.lastDispatched(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(d.sim->log().exchanges().empty());
}

// A failed input retrieval counts as a wrong size. It gets the same status and site as the table's
// 2-byte delete input, nothing is sent, and slot 2 stays in use.
TEST(LinkRequests, BufferNotRetrievedFailsTheSizeCheck) {
  Host host;
  TestDevice& d = host.plug();
  d.sim->editState([](simsensor::SimState& s) { s.flash.slots[2].used = true; });
  d.sim->log().clear();
  platform::test::faults().clear();
  platform::test::faults().arm("WdfRequestRetrieveInputBuffer", FaultRule::nth(1),
                               static_cast<int64_t>(STATUS_INSUFFICIENT_RESOURCES));
  Reply r = host.ioctl(d, IOCTL_MOC_DELETE_TEMPLATE, {2}, 0);
  platform::test::faults().clear();
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  // 0xE1F10057 is siteOf(0xE1F1, 87).
  EXPECT_EQ(d.lastDispatched(), static_cast<NTSTATUS>(0xE1F10057u));
  EXPECT_TRUE(d.sim->log().exchanges().empty());
  EXPECT_TRUE(d.sim->state().flash.slots[2].used);
}

}  // namespace
