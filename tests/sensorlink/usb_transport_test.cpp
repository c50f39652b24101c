// The transport: pipe selection, device traits, the phases of one exchange, how a failing phase
// is reported (status, ExtendedError, one pipe reset, no retry), the short status phase, memory
// objects per transfer, vendor requests and the status map.
#include <functional>

#include "ExtendedError.h"
#include "SensorLinkRig.h"
#include "platform/trace_test.h"
#include "platform/umdf.h"

using linktest::Rig;
using platform::core::Ticks;
using platform::test::FaultRule;
using platform::usb::EndpointDesc;
using platform::usb::EndpointType;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using simsensor::SimConfig;

namespace {

// One second in simulated ticks. The timeout checks compare elapsed simulated time for equality,
// so 30 * kSecond and 5 * kSecond must match the transport's bulk and control timeouts to the
// tick.
constexpr Ticks kSecond = 1000 * platform::core::kTicksPerMs;

// Each case plugs a fresh simulated sensor with the given endpoints on interface 0, then checks
// both the status SelectPipes returns and which pipes it kept. The failing cases still expect the
// pipes that were found: "no bulk OUT" keeps 0x81 and both interrupt pipes. So selection walks
// every endpoint before it judges what is missing. Without interface 0, no pipe is kept.
TEST(PipeSelection, ShapesOfInterfaceZero) {
  struct Case {
    const char* name;
    std::vector<EndpointDesc> endpoints;
    bool interface0;
    NTSTATUS expected;
    UCHAR bulkIn, bulkOut;  // the endpoints chosen
    bool has83, has84;
  };
  const EndpointDesc out1{0x01, EndpointType::Bulk, 512, 0}, out2{0x02, EndpointType::Bulk, 512, 0};
  const EndpointDesc in1{0x81, EndpointType::Bulk, 512, 0}, in2{0x82, EndpointType::Bulk, 512, 0};
  const EndpointDesc int83{0x83, EndpointType::Interrupt, 8, 4}, int84{0x84, EndpointType::Interrupt, 8, 4};
  const EndpointDesc int85{0x85, EndpointType::Interrupt, 8, 4};
  // In the fifth case in1, out1, out2, in2 end as 0x82/0x02, so the last endpoint of each
  // direction wins. A lone 0x83 gives has83 without has84. In the sixth case 0x85 fills neither
  // interrupt slot.
  const Case cases[] = {
      {"bulk pair and 0x83/0x84", {out1, in1, int83, int84}, true, STATUS_SUCCESS, 0x81, 0x01, true, true},
      {"no bulk OUT", {in1, int83, int84}, true, STATUS_INVALID_DEVICE_STATE, 0x81, 0, true, true},
      {"no bulk IN", {out1, int83}, true, STATUS_INVALID_DEVICE_STATE, 0, 0x01, true, false},
      {"no interface 0", {out1, in1, int83, int84}, false, STATUS_INVALID_HANDLE, 0, 0, false, false},
      {"later pipes of a direction replace earlier ones", {in1, out1, out2, in2, int83}, true, STATUS_SUCCESS, 0x82,
       0x02, true, false},
      {"other interrupt endpoints are ignored", {out1, in1, int85}, true, STATUS_SUCCESS, 0x81, 0x01, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimConfig config;
    config.endpoints = c.endpoints;
    config.hasInterface0 = c.interface0;
    Rig rig;
    rig.plug(simsensor::SimSensor::create(config));
    // The transport is built on the USB device that rig.plug just created, so it has to come after
    // the plug.
    CUsbTransport transport(linktest::lastUsbDevice());
    EXPECT_EQ(transport.SelectPipes(), c.expected);
    // The endpoint address of a selected pipe (0 for none).
    auto address = [](WDFUSBPIPE p) -> UCHAR {
      // A null pipe maps to 0, the value the cases use for "no pipe selected".
      if (p == nullptr) return 0;
      WDFUSBINTERFACE itf = WdfUsbTargetDeviceGetInterface(linktest::lastUsbDevice(), 0);
      for (BYTE i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(itf); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        // Pipes are matched by handle against interface 0's configured pipes.
        if (WdfUsbInterfaceGetConfiguredPipe(itf, i, &info) == p) return info.EndpointAddress;
      }
      // A non-null pipe that is not among interface 0's configured pipes gives 0xFF. No case
      // expects 0xFF, so such a pipe always fails the checks below.
      return 0xFF;
    };
    EXPECT_EQ(address(transport.GetBulkInPipe()), c.bulkIn);
    EXPECT_EQ(address(transport.GetBulkOutPipe()), c.bulkOut);
    EXPECT_EQ(transport.GetInterruptPipe83() != nullptr, c.has83);
    EXPECT_EQ(transport.GetInterruptPipe84() != nullptr, c.has84);
  }
}

TEST(DeviceTraits, KeptWhenReadZeroAfterAFailedRead) {
  // Traces are cleared first so the count below sees only the lines from this test.
  platform::test::clearTraces();
  Rig rig;
  SimConfig config;
  config.traits = 0x5;
  rig.link(config);
  ASSERT_EQ(rig.transport->RetrieveDeviceTraits(), STATUS_SUCCESS);
  EXPECT_EQ(rig.transport->GetDeviceTraits(), 0x5u);
  // The one successful read produces exactly one line containing "remote wake". Its text, for
  // traits 0x5, is fixed below.
  auto traced = platform::test::traces(platform::test::TraceFilter().containing("remote wake"));
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].text, "high speed TRUE, self powered TRUE, remote wake FALSE");

  // Only the first device-information query after arming fails, so the second RetrieveDeviceTraits
  // meets the fault.
  rig.port().faults().arm(UsbFaultMatch::onDeviceInformation(), FaultRule::nth(1),
                          UsbFaultAction::failQuery(STATUS_IO_TIMEOUT));
  EXPECT_EQ(rig.transport->RetrieveDeviceTraits(), STATUS_IO_TIMEOUT);
  // After the failed query the traits read 0, not the earlier 0x5. A failed read overwrites what
  // the previous read stored.
  EXPECT_EQ(rig.transport->GetDeviceTraits(), 0u);
}

// The block of a command announcing `length` bytes in the direction its code says (0 = none).
CommandBlock blockFor(USHORT code, USHORT length) {
  CommandBlock b;
  // The announced length is the only varying field. Callers pass 0 whenever no data phase should
  // be announced.
  InitCommandBlock(&b, code, 8, 0, length);
  return b;
}

// The next exchange after a failed one finds the sensor in step: it succeeds, and the sensor saw
// nothing out of order.
void expectNextExchangeInStep(Rig& rig) {
  // This is the same 8-byte IN command 0x0640 used in the data-phase tests.
  uint8_t block[8] = {};
  CommandBlock next = blockFor(0x0640, sizeof block);
  // The fields are pre-set to 0xAA/0xBB, so a Status of 0 afterwards proves that a real status
  // block was parsed.
  CommandStatus status{0xAA, 0xBB};
  ULONG ext = 0;
  EXPECT_EQ(rig.transport->ExchangeCommand(&next, block, sizeof block, &status, SENSOR_DATA_IN, &ext), STATUS_SUCCESS);
  EXPECT_EQ(status.Status, 0u);
  const auto violations = rig.sim().log().violations();
  // gtest streams the message only when the expectation fails, so front() is reached only when
  // violations is non-empty.
  EXPECT_TRUE(violations.empty()) << violations.front().text;
}

TEST(Exchange, DataPhaseFollowsDirectionPointerAndLength) {
  struct Case {
    const char* name;
    USHORT code;
    ULONG direction;
    bool pointer;
    ULONG length;
    const char* phases;
  };
  // 0x0B85 takes 32 bytes from the host; 0x0640 answers an 8-byte block.
  const Case cases[] = {
      {"out with data", 0x0B85, SENSOR_DATA_OUT, true, 32, "OUT12 OUT32 IN5"},
      {"out without a pointer", 0x0B85, SENSOR_DATA_OUT, false, 32, "OUT12 IN5"},
      {"out of length 0", 0x0B85, SENSOR_DATA_OUT, true, 0, "OUT12 IN5"},
      {"in with a buffer", 0x0640, SENSOR_DATA_IN, true, 8, "OUT12 IN8 IN5"},
      {"in without a pointer", 0x0640, SENSOR_DATA_IN, false, 8, "OUT12 IN5"},
      {"in of length 0", 0x0640, SENSOR_DATA_IN, true, 0, "OUT12 IN5"},
      {"no direction", 0x0640, 0, true, 8, "OUT12 IN5"},
      {"both direction bits", 0x0640, 0x30, true, 8, "OUT12 IN5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.link();
    uint8_t data[32] = {};
    // A data phase runs only with a pointer, a non-zero length and a direction exactly equal to
    // SENSOR_DATA_OUT or SENSOR_DATA_IN. For example, "both direction bits" (0x30) equals neither
    // value, and "in without a pointer" lacks the buffer. Both go straight from the 12-byte block
    // to the 5-byte status.
    bool phase = c.pointer && c.length != 0 && (c.direction == SENSOR_DATA_OUT || c.direction == SENSOR_DATA_IN);
    // The block announces a length only when the host will run that phase. This keeps the sensor's
    // view of the exchange matching the host's, so the violation check below can hold.
    CommandBlock b = blockFor(c.code, phase ? static_cast<USHORT>(c.length) : 0);
    CommandStatus status{0xFF, 0xFF};
    // This sentinel shows whether the transport wrote ExtendedError at all.
    ULONG ext = 0xDEADBEEF;
    EXPECT_EQ(rig.transport->ExchangeCommand(&b, c.pointer ? data : nullptr, c.length, &status, c.direction, &ext),
              STATUS_SUCCESS);
    // Each transfer is recorded as its direction and byte count. OUT12 is the command block, OUT32
    // or IN8 the data phase, and IN5 the status block.
    EXPECT_EQ(rig.phases(), c.phases);
    EXPECT_EQ(ext, 0xDEADBEEFu) << "success leaves ExtendedError alone";
    EXPECT_TRUE(rig.sim().log().violations().empty());
    // Only the IN command that actually ran its phase has reply data to compare. The buffer must
    // hold the simulator's configured 8-byte block.
    if (c.code == 0x0640 && phase) {
      auto block8 = rig.sim().state().config.block8;
      EXPECT_TRUE(std::equal(block8.begin(), block8.end(), data));
      EXPECT_EQ(status.Status, 0u);
    }
  }
}

TEST(Exchange, NonZeroStatusByteIsHandedOverNotJudged) {
  Rig rig;
  rig.link();
  // The sensor answers 0x1105 with status byte 7 and detail 0x11223344.
  rig.sim().faults().command(0x1105).refuse(0x07, 0x11223344);
  CommandBlock b = blockFor(0x1105, 0);
  CommandStatus status{};
  ULONG ext = 0xDEADBEEF;
  // The transfers themselves succeed, so the transport returns success and copies both fields into
  // CommandStatus. It leaves the refusal for the caller to judge and does not touch ext.
  EXPECT_EQ(rig.transport->ExchangeCommand(&b, nullptr, 0, &status, 0, &ext), STATUS_SUCCESS);
  EXPECT_EQ(status.Status, 7u);
  EXPECT_EQ(status.Detail, 0x11223344u);
  EXPECT_EQ(ext, 0xDEADBEEFu);
}

TEST(Exchange, FailingPhaseGivesItsStatusSiteOneResetAndNoRetry) {
  struct Case {
    const char* name;
    USHORT code;
    ULONG direction;
    ULONG length;
    UCHAR endpoint;
    uint64_t nth;  // which transfer on that endpoint fails
    UsbFaultAction action;
    NTSTATUS expected;
    ULONG ext;
    const char* phases;
  };
  // ext puts the failing phase's site in the high 16 bits: 0xE002 block, 0xE003 data out, 0xE004
  // data in, 0xE005 status. The low 16 bits hold StatusToWin32 of the status. For example,
  // STATUS_CANCELLED (0xC0000120) maps to 995 = 0x3E3, giving 0xE00303E3. STATUS_ACCESS_DENIED is
  // not in the map, so its low half is 0. nth counts per endpoint: data out is the 2nd transfer on
  // 0x01, after the block, and a status after data in is the 2nd on 0x81.
  const Case cases[] = {
      {"command block", 0x0640, SENSOR_DATA_IN, 8, 0x01, 1, UsbFaultAction::fail(STATUS_UNSUCCESSFUL),
       STATUS_UNSUCCESSFUL, 0xE002001F, "OUT12 RESET01"},
      {"data out", 0x0B85, SENSOR_DATA_OUT, 32, 0x01, 2, UsbFaultAction::fail(STATUS_CANCELLED), STATUS_CANCELLED,
       0xE00303E3, "OUT12 OUT32 RESET01"},
      {"data in", 0x0640, SENSOR_DATA_IN, 8, 0x81, 1, UsbFaultAction::stall(STATUS_NO_SUCH_DEVICE),
       STATUS_NO_SUCH_DEVICE, 0xE00401B1, "OUT12 IN8 RESET81"},
      {"status in", 0x0640, SENSOR_DATA_IN, 8, 0x81, 2, UsbFaultAction::noCompletion(), STATUS_IO_TIMEOUT,
       0xE0050079, "OUT12 IN8 IN5 RESET81"},
      {"status of a command without data", 0x1105, 0, 0, 0x81, 1, UsbFaultAction::fail(STATUS_INVALID_DEVICE_REQUEST),
       STATUS_INVALID_DEVICE_REQUEST, 0xE005015E, "OUT12 IN5 RESET81"},
      {"a status the map does not hold", 0x1105, 0, 0, 0x01, 1, UsbFaultAction::fail(STATUS_ACCESS_DENIED),
       STATUS_ACCESS_DENIED, 0xE0020000, "OUT12 RESET01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.link();
    // The baseline is taken after link, so objects the link holds are not counted. The exchange
    // must return to it even when it fails.
    size_t liveMemory = platform::umdf::liveMemoryObjects();
    // Only the nth transfer on the named endpoint after this point takes the fault action. Earlier
    // transfers on it, and transfers on the other endpoint, go through.
    rig.port().faults().arm(UsbFaultMatch::onEndpoint(c.endpoint), FaultRule::nth(c.nth), c.action);
    uint8_t data[32] = {};
    CommandBlock b = blockFor(c.code, static_cast<USHORT>(c.length));
    CommandStatus status{0xAA, 0xBB};
    ULONG ext = 0;
    // The clock is simulated, so a transfer that never completes moves time forward by exactly its
    // timeout.
    Ticks t0 = platform::core::now();
    EXPECT_EQ(rig.transport->ExchangeCommand(&b, c.length != 0 ? data : nullptr, c.length, &status, c.direction, &ext),
              c.expected);
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(rig.phases(), c.phases) << "one reset of the failing pipe, nothing retried";
    EXPECT_EQ(status.Status, 0xAAu) << "no status pair on failure";
    if (c.action.kind == UsbFaultAction::Kind::NoCompletion) {
      // The elapsed time equals a single timeout exactly, which also shows the transfer was not
      // waited on twice.
      EXPECT_EQ(platform::core::now() - t0, 30 * kSecond) << "a bulk transfer gets 30 s";
    }
    EXPECT_EQ(platform::umdf::liveMemoryObjects(), liveMemory) << "every memory object is deleted";
  }
}

// A status phase that comes short is no status: the exchange fails at the status site and the
// bulk IN pipe is reset, so that whatever the sensor still has queued for the exchange (its real
// status block behind a stray packet) is dropped and the next command starts in step.
TEST(Exchange, ShortStatusPhaseFailsAndResetsThePipe) {
  struct Case {
    const char* name;
    size_t delivered;  // bytes of the status read that arrive
    bool stray;        // they are a packet the sensor queued ahead of its status block
  };
  const Case cases[] = {
      {"status cut to 0 bytes", 0, false},
      {"status cut to 1 byte", 1, false},
      {"status cut to 4 bytes", 4, false},
      // The sensor queued 3 bytes before its status block: the host reads them as the status.
      {"a 3-byte packet ahead of the status block", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.link();
    CommandBlock b = blockFor(0x1105, 0);
    if (c.stray) {
      // A block that announces a 3-byte IN phase, sent as a command without data: the sensor's
      // 3 bytes come where the host reads the status, and its status block stays queued.
      b = blockFor(0x0640, 3);
    } else {
      // For 0x1105 without data, the first transfer on 0x81 is the status read. truncateTo
      // delivers only 0, 1 or 4 of its 5 bytes.
      rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                              UsbFaultAction::truncateTo(c.delivered));
    }
    CommandStatus status{0xAA, 0xBB};
    ULONG ext = 0;
    // Any status read short of 5 bytes fails with STATUS_DATA_ERROR, even when 0 bytes arrive.
    EXPECT_EQ(rig.transport->ExchangeCommand(&b, nullptr, 0, &status, 0, &ext), STATUS_DATA_ERROR);
    // 0xE005 is the status site. 0x17 = 23 is the map's value for STATUS_DATA_ERROR (0xC000003E).
    EXPECT_EQ(ext, 0xE0050017u);
    EXPECT_EQ(status.Status, 0xAAu) << "never read as a success status";
    EXPECT_EQ(rig.phases(), "OUT12 IN5 RESET81") << "the bulk IN pipe is reset once, nothing retried";
    // In the stray case the sensor's real status block is still queued. Only the reset of 0x81
    // stops the next exchange from reading it as its own status.
    expectNextExchangeInStep(rig);
  }
}

// A failure on the first memory object, the command block's, stops the exchange before any
// transfer.
TEST(Exchange, MemoryObjectProblems) {
  struct Case {
    const char* name;
    const char* point;
    NTSTATUS expected;
    ULONG ext;
  } cases[] = {
      {"creation fails", "WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES, 0xE00205AA},
      {"buffer of another size", "WdfMemoryGetBuffer.size", STATUS_INSUFFICIENT_RESOURCES, 0xE00205AA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.link();
    size_t liveMemory = platform::umdf::liveMemoryObjects();
    // Clearing drops faults left over from the link or from an earlier case, so nth(1) counts from
    // this exchange.
    platform::test::faults().clear();
    // "WdfMemoryGetBuffer.size" makes the buffer report another size. The transport treats this
    // like a failed creation, with the same status and site.
    platform::test::faults().arm(c.point, FaultRule::nth(1), STATUS_INSUFFICIENT_RESOURCES);
    CommandBlock b = blockFor(0x1105, 0);
    ULONG ext = 0;
    // Status is null here. Nothing is read, so the transport never writes through it.
    EXPECT_EQ(rig.transport->ExchangeCommand(&b, nullptr, 0, nullptr, 0, &ext), c.expected);
    // 0xE00205AA is site 0xE002 of the block phase plus 0x5AA = 1450, the map's value for
    // STATUS_INSUFFICIENT_RESOURCES (0xC000009A).
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(rig.phases(), "") << "nothing went out";
    EXPECT_EQ(platform::umdf::liveMemoryObjects(), liveMemory);
    // Clearing again keeps an armed rule from outliving the case.
    platform::test::faults().clear();
  }
}

// A phase after the command block that fails on the host's side (no memory object, or one of
// another size) leaves the sensor owing or awaiting that phase: its pipe is reset like after a
// failed transfer, and the next exchange runs in step.
TEST(Exchange, HostSideFailureAfterTheCommandResetsThePipe) {
  struct Case {
    const char* name;
    USHORT code;
    ULONG direction;
    ULONG length;
    uint64_t nth;  // which memory object of the exchange fails
    const char* phases;
  };
  // nth counts memory objects in the order the exchange makes them: 1 block, 2 data phase (or the
  // status of a command without data), 3 status after a data phase. The pipe reset is the one the
  // owed phase uses: 0x81 for data in and for every status, 0x01 for data out. For example,
  // "status after data out" fails at the third object, after OUT32, and resets 0x81.
  const Case cases[] = {
      {"data in", 0x0640, SENSOR_DATA_IN, 8, 2, "OUT12 RESET81"},
      {"status after data in", 0x0640, SENSOR_DATA_IN, 8, 3, "OUT12 IN8 RESET81"},
      {"data out", 0x0B85, SENSOR_DATA_OUT, 32, 2, "OUT12 RESET01"},
      {"status after data out", 0x0B85, SENSOR_DATA_OUT, 32, 3, "OUT12 OUT32 RESET81"},
      {"status of a command without data", 0x1105, 0, 0, 2, "OUT12 RESET81"},
  };
  // Both host-side fault points are run against every case.
  for (const char* point : {"WdfMemoryCreate", "WdfMemoryGetBuffer.size"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(point) + ": " + c.name);
      Rig rig;
      rig.link();
      size_t liveMemory = platform::umdf::liveMemoryObjects();
      platform::test::faults().clear();
      platform::test::faults().arm(point, FaultRule::nth(c.nth), STATUS_INSUFFICIENT_RESOURCES);
      uint8_t data[32] = {};
      CommandBlock b = blockFor(c.code, static_cast<USHORT>(c.length));
      CommandStatus status{0xAA, 0xBB};
      ULONG ext = 0;
      EXPECT_EQ(rig.transport->ExchangeCommand(&b, c.length != 0 ? data : nullptr, c.length, &status, c.direction,
                                               &ext),
                STATUS_INSUFFICIENT_RESOURCES);
      // The site differs per case and only being set is checked here. The sites appear in the
      // transfer-failure cases above.
      EXPECT_NE(ext, 0u);
      EXPECT_EQ(status.Status, 0xAAu);
      EXPECT_EQ(rig.phases(), c.phases);
      // Faults are cleared before the memory check and the follow-up exchange, so the next
      // exchange cannot meet the rule.
      platform::test::faults().clear();
      EXPECT_EQ(platform::umdf::liveMemoryObjects(), liveMemory);
      expectNextExchangeInStep(rig);
    }
  }
}

TEST(ControlTransfer, VendorRequestsOnEndpointZero) {
  Rig rig;
  rig.link();
  uint8_t block[8] = {};
  // 0xC0 is a device-to-host vendor request. Request 0x07 with wValue 13 reads 8 bytes, and the
  // reply is the simulator's capability block.
  ASSERT_EQ(rig.transport->ControlTransfer(0xC0, 0x07, 13, 0, 8, block, sizeof block), STATUS_SUCCESS);
  auto capability = rig.sim().state().config.capability;
  EXPECT_TRUE(std::equal(capability.begin(), capability.end(), block));
  // 0x40 is host-to-device with wLength 0. The simulator erases the sector at 0xEB000, which is
  // wIndex 0x0EB0 shifted left by 8.
  EXPECT_EQ(rig.transport->ControlTransfer(0x40, 0x33, 0x0000, 0x0EB0, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(rig.sim().state().flash.erasesAt(0xEB000), 1u) << "the sector erase without a data stage";
  auto vendor = rig.sim().log().vendorRequests();
  ASSERT_EQ(vendor.size(), 2u);
  // The setup packet is encoded with wValue, wIndex and wLength little-endian. wIndex 0x0EB0
  // becomes B0 0E, and wLength 8 becomes 08 00.
  EXPECT_EQ(vendor[0].setup.toBytes(), (std::array<uint8_t, 8>{0xC0, 0x07, 13, 0, 0, 0, 8, 0}));
  EXPECT_EQ(vendor[1].setup.toBytes(), (std::array<uint8_t, 8>{0x40, 0x33, 0, 0, 0xB0, 0x0E, 0, 0}));
  // Control transfers go through endpoint zero without any pipe reset.
  EXPECT_TRUE(rig.port().recorder().byKind(platform::usb::TransferKind::ResetPipe).empty()) << "no reset, no retry";

  // A request the device never answers ends after 5 s.
  rig.port().faults().arm(UsbFaultMatch::onControl(0x41), FaultRule::nth(1), UsbFaultAction::noCompletion());
  uint8_t one = 0;
  Ticks t0 = platform::core::now();
  EXPECT_EQ(rig.command->ControlTransfer(0xC0, 0x41, 0x4000, 0x2003, 1, &one, 1), STATUS_IO_TIMEOUT);
  // The elapsed simulated time is exactly one 5-second control timeout.
  EXPECT_EQ(platform::core::now() - t0, 5 * kSecond);
}

TEST(StatusMap, ThirteenFixedPairs) {
  const std::pair<uint32_t, ULONG> expected[] = {
      {0xC0000001, 31}, {0xC000003E, 23},  {0xC000000D, 87},   {0xC0000120, 995}, {0xC00000BB, 50},
      {0xC000000E, 433}, {0xC00000B5, 121}, {0xC0000010, 350},  {0xC000009A, 1450}, {0xC0000206, 1784},
      {0xC00000A0, 487}, {0xC00000D0, 71},  {0xC0000004, 24}};
  // The map has exactly 13 entries, so adding or removing a pair breaks this line until the table
  // above follows.
  static_assert(std::size(StatusToWin32Map) == 13);
  for (auto [status, error] : expected)
    EXPECT_EQ(StatusToWin32(static_cast<NTSTATUS>(status)), error) << std::hex << status;
  // Values absent from the map give 0, including STATUS_SUCCESS (0).
  for (uint32_t unknown : {0x00000000u, 0xC0000022u, 0x80000005u})
    EXPECT_EQ(StatusToWin32(static_cast<NTSTATUS>(unknown)), 0u) << std::hex << unknown;
  // The site goes in the high 16 bits and the mapped value in the low 16. 0x17 = 23 is the pair
  // for STATUS_DATA_ERROR (0xC000003E).
  EXPECT_EQ(MakeExtendedError(0xE0B6, STATUS_DATA_ERROR), 0xE0B60017u);
}

}  // namespace
