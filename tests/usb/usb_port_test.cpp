// The platform side of the USB link against a scripted device: endpoint checks, synchronous
// transfers with time-outs on the virtual clock, every injected fault, detach, the asynchronous
// IN contract and the transfer recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "FakeDevice.h"
#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"

using namespace platform::usb;
using platform::core::msToTicks;
using platform::core::now;
using platform::core::Ticks;
using platform::test::FaultRule;

namespace {

constexpr Ticks k30s = 30000 * platform::core::kTicksPerMs;
constexpr Ticks k5s = 5000 * platform::core::kTicksPerMs;
const std::vector<uint8_t> kEight = {1, 2, 3, 4, 5, 6, 7, 8};

struct ViolationCapture {
  ViolationCapture() {
    platform::test::clearViolations();
    platform::test::setFailureHandler([](const std::string&) {});
  }
  ~ViolationCapture() {
    platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  }
  size_t count() const { return platform::test::violations().size(); }
};

struct HostEvents : HostListener {
  std::atomic<int> detaches{0}, attaches{0}, wakes{0};
  void onDetach() override { detaches++; }
  void onAttach() override { attaches++; }
  void onRemoteWake() override { wakes++; }
};

// A device on a port, powered, as the runtime would have it after start.
struct Rig {
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  UsbPort port{dev, "usb1"};
  HostEvents host;
  Rig() {
    port.setPowered(true);
    port.setHostListener(&host);
  }
  NTSTATUS write(const std::vector<uint8_t>& bytes, size_t* moved = nullptr, Ticks timeout = k30s) {
    return port.transferOut(0x01, bytes.data(), bytes.size(), timeout, moved);
  }
  NTSTATUS read(uint8_t ep, size_t length, std::vector<uint8_t>* got, Ticks timeout = k30s) {
    std::vector<uint8_t> buf(length, 0xCD);
    size_t moved = 99;
    NTSTATUS st = port.transferIn(ep, buf.data(), buf.size(), timeout, &moved);
    buf.resize(moved);
    if (got != nullptr) *got = buf;
    return st;
  }
};

TEST(UsbPort, TransfersReachTheDeviceAndAreRecorded) {
  Rig r;
  std::vector<uint8_t> twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i + 1);
  size_t moved = 0;
  ASSERT_EQ(r.write(twenty, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 20u);
  r.dev->send(0x81, kEight);
  std::vector<uint8_t> got;
  ASSERT_EQ(r.read(0x81, 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, kEight);
  ASSERT_EQ(r.dev->received.size(), 1u);
  EXPECT_EQ(r.dev->received[0], twenty);

  auto records = r.port.recorder().all();
  ASSERT_EQ(records.size(), 2u);
  const TransferRecord& out = records[0];
  EXPECT_EQ(out.device, "usb1");
  EXPECT_EQ(out.kind, TransferKind::BulkOut);
  EXPECT_EQ(out.endpoint, 0x01);
  EXPECT_EQ(out.requested, 20u);
  EXPECT_EQ(out.moved, 20u);
  EXPECT_EQ(out.head, std::vector<uint8_t>(twenty.begin(), twenty.begin() + 16));
  EXPECT_EQ(out.digest, TransferRecord::digestOf(twenty.data(), twenty.size()));
  EXPECT_TRUE(out.powered);
  EXPECT_EQ(out.thread, "test/main");
  EXPECT_EQ(out.start, out.end);
  const TransferRecord& in = records[1];
  EXPECT_EQ(in.kind, TransferKind::BulkIn);
  EXPECT_EQ(in.requested, 512u);
  EXPECT_EQ(in.moved, 8u);
  EXPECT_EQ(in.status, STATUS_SUCCESS);
  EXPECT_FALSE(in.truncated);
  EXPECT_EQ(r.port.recorder().byEndpoint(0x81).size(), 1u);
  EXPECT_EQ(r.port.recorder().byKind(TransferKind::BulkOut).size(), 1u);
}

TEST(UsbPort, EndpointsInterfaceZeroDoesNotOfferAreRefused) {
  enum Op { Out, In, Reset };
  struct Case {
    const char* name;
    Op op;
    uint8_t endpoint;
  };
  const Case cases[] = {
      {"write to an IN endpoint", Out, 0x81},
      {"read from an OUT endpoint", In, 0x01},
      {"write to a missing endpoint", Out, 0x02},
      {"read from a missing endpoint", In, 0x84},
      {"reset of endpoint 0", Reset, 0x00},
      {"reset of a missing endpoint", Reset, 0x05},
  };
  for (const Case& c : cases) {
    Rig r;
    uint8_t buf[4] = {};
    NTSTATUS st = c.op == Out  ? r.port.transferOut(c.endpoint, buf, sizeof buf, k30s, nullptr)
                  : c.op == In ? r.port.transferIn(c.endpoint, buf, sizeof buf, k30s, nullptr)
                               : r.port.resetPipe(c.endpoint, k30s);
    EXPECT_EQ(st, STATUS_INVALID_DEVICE_REQUEST) << c.name;
    EXPECT_TRUE(r.dev->received.empty() && r.dev->resets.empty() && r.dev->pendingReads() == 0) << c.name;
    auto rec = r.port.recorder().all();
    ASSERT_EQ(rec.size(), 1u) << c.name;
    EXPECT_EQ(rec[0].status, STATUS_INVALID_DEVICE_REQUEST) << c.name;
  }
}

TEST(UsbPort, InterruptEndpointsAreReadLikeBulkOnes) {
  Rig r;
  r.dev->send(0x83, {0x03});
  std::vector<uint8_t> got;
  ASSERT_EQ(r.read(0x83, 1, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>{0x03});
  EXPECT_EQ(r.port.recorder().all().back().kind, TransferKind::InterruptIn);
}

TEST(UsbPort, InFaultsAndTheirTimeOnTheClock) {
  struct Case {
    const char* name;
    UsbFaultAction action;
    Ticks timeout;
    NTSTATUS status;
    size_t moved;
    Ticks elapsed;
    bool deviceAsked;  // the device handed its queued reply over
  };
  const Case cases[] = {
      {"fail", UsbFaultAction::fail(STATUS_DATA_ERROR), k30s, STATUS_DATA_ERROR, 0, 0, false},
      {"short", UsbFaultAction::truncateTo(3), k30s, STATUS_SUCCESS, 3, 0, true},
      {"zero-length", UsbFaultAction::truncateTo(0), k30s, STATUS_SUCCESS, 0, 0, true},
      {"no completion", UsbFaultAction::noCompletion(), k30s, STATUS_IO_TIMEOUT, 0, k30s, false},
      {"delay inside the time-out", UsbFaultAction::delayBy(msToTicks(250)), k30s, STATUS_SUCCESS, 8, msToTicks(250),
       true},
      {"delay past the time-out", UsbFaultAction::delayBy(msToTicks(60000)), k30s, STATUS_IO_TIMEOUT, 0, k30s, true},
  };
  for (const Case& c : cases) {
    Rig r;
    r.dev->send(0x81, kEight);
    r.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::always(), c.action);
    Ticks t0 = now();
    std::vector<uint8_t> got;
    EXPECT_EQ(r.read(0x81, 512, &got, c.timeout), c.status) << c.name;
    EXPECT_EQ(got.size(), c.moved) << c.name;
    EXPECT_EQ(now() - t0, c.elapsed) << c.name;
    EXPECT_EQ(r.dev->queued[0x81].empty(), c.deviceAsked) << c.name;
    auto rec = r.port.recorder().all();
    ASSERT_EQ(rec.size(), 1u) << c.name;
    EXPECT_EQ(rec[0].status, c.status) << c.name;
    EXPECT_EQ(rec[0].moved, c.moved) << c.name;
    EXPECT_EQ(rec[0].fault, toString(c.action.kind)) << c.name;
    EXPECT_EQ(r.port.faults().log().size(), 1u) << c.name;
  }
}

TEST(UsbPort, OutFaultsAndWhatTheDeviceReceives) {
  struct Case {
    const char* name;
    UsbFaultAction action;
    Ticks timeout;
    NTSTATUS status;
    size_t moved;
    Ticks elapsed;
    size_t deviceGot;  // bytes the device received (0: nothing arrived)
  };
  const Case cases[] = {
      {"fail", UsbFaultAction::fail(STATUS_UNSUCCESSFUL), k30s, STATUS_UNSUCCESSFUL, 0, 0, 0},
      {"short", UsbFaultAction::truncateTo(5), k30s, STATUS_SUCCESS, 5, 0, 5},
      {"no completion", UsbFaultAction::noCompletion(), k5s, STATUS_IO_TIMEOUT, 0, k5s, 0},
      {"delay", UsbFaultAction::delayBy(msToTicks(1000)), k30s, STATUS_SUCCESS, 8, msToTicks(1000), 8},
  };
  for (const Case& c : cases) {
    Rig r;
    r.port.faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::always(), c.action);
    Ticks t0 = now();
    size_t moved = 99;
    EXPECT_EQ(r.write(kEight, &moved, c.timeout), c.status) << c.name;
    EXPECT_EQ(moved, c.moved) << c.name;
    EXPECT_EQ(now() - t0, c.elapsed) << c.name;
    if (c.deviceGot == 0) {
      EXPECT_TRUE(r.dev->received.empty()) << c.name;
    } else {
      ASSERT_EQ(r.dev->received.size(), 1u) << c.name;
      EXPECT_EQ(r.dev->received[0].size(), c.deviceGot) << c.name;
    }
  }
}

TEST(UsbPort, OccurrenceRulesCountMatchingTransfersFromArming) {
  struct Case {
    const char* name;
    FaultRule rule;
    std::vector<bool> fails;  // for five reads in a row
  };
  const Case cases[] = {
      {"always", FaultRule::always(), {true, true, true, true, true}},
      {"nth 2", FaultRule::nth(2), {false, true, false, false, false}},
      {"from 3", FaultRule::from(3), {false, false, true, true, true}},
      {"times 2", FaultRule::times(2), {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.read(0x83, 1, nullptr, 0);  // before arming: not counted (and times out at once)
    r.port.faults().arm(UsbFaultMatch::onEndpoint(0x83), c.rule, UsbFaultAction::fail(STATUS_DATA_ERROR));
    for (size_t i = 0; i < c.fails.size(); ++i) {
      r.dev->send(0x83, {static_cast<uint8_t>(i)});
      // Transfers on other endpoints do not count.
      r.write({0xAA});
      NTSTATUS st = r.read(0x83, 1, nullptr);
      EXPECT_EQ(st == STATUS_DATA_ERROR, c.fails[i]) << c.name << " read " << i + 1;
      if (st == STATUS_DATA_ERROR) r.dev->queued[0x83].clear();
    }
  }
}

TEST(UsbPort, StallFailsEveryTransferUntilThePipeIsReset) {
  Rig r;
  constexpr NTSTATUS kStall = static_cast<NTSTATUS>(0xC0000001u);
  r.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::stall(kStall));
  r.dev->send(0x81, kEight);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.read(0x81, 8, nullptr), kStall) << "read " << i;
  EXPECT_EQ(r.write(kEight), STATUS_SUCCESS) << "the other pipe is not stalled";
  EXPECT_FALSE(r.dev->queued[0x81].empty()) << "a stalled pipe never reaches the device";
  ASSERT_EQ(r.port.resetPipe(0x81, k30s), STATUS_SUCCESS);
  EXPECT_EQ(r.dev->resets, std::vector<uint8_t>{0x81});
  std::vector<uint8_t> got;
  EXPECT_EQ(r.read(0x81, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, kEight);
  EXPECT_EQ(r.port.recorder().byKind(TransferKind::ResetPipe).size(), 1u);
}

TEST(UsbPort, TimedOutReadIsCancelledAtTheDeviceSoNoDataIsLost) {
  Rig r;
  Ticks t0 = now();
  EXPECT_EQ(r.read(0x81, 8, nullptr), STATUS_IO_TIMEOUT);
  EXPECT_EQ(now() - t0, k30s);
  EXPECT_EQ(r.dev->pendingReads(), 0u);
  EXPECT_EQ(r.dev->cancelled, 1u);
  r.dev->send(0x81, kEight);
  std::vector<uint8_t> got;
  EXPECT_EQ(r.read(0x81, 8, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, kEight);
}

TEST(UsbPort, ResetPipeEndsReadsWaitingOnIt) {
  Rig r;
  std::vector<NTSTATUS> results;
  r.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::noCompletion());
  r.port.submitIn(0x81, 8, [&](NTSTATUS s, std::vector<uint8_t>) { results.push_back(s); });  // held by the port
  r.port.submitIn(0x81, 8, [&](NTSTATUS s, std::vector<uint8_t>) { results.push_back(s); });  // held by the device
  EXPECT_EQ(r.dev->pendingReads(), 1u);
  EXPECT_EQ(r.port.resetPipe(0x81, k30s), STATUS_SUCCESS);
  EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_CANCELLED, STATUS_CANCELLED}));
  EXPECT_EQ(r.dev->pendingReads(), 0u);
}

TEST(UsbPort, ControlTransfers) {
  Rig r;
  // Device-to-host: the reply is cut to the buffer and the cut is recorded.
  r.dev->controlReply = ControlReply{STATUS_SUCCESS, std::vector<uint8_t>(12, 0x5A)};
  SetupPacket readBlock{0xC0, 0x07, 13, 0, 8};
  uint8_t buf[8] = {};
  size_t moved = 0;
  ASSERT_EQ(r.port.controlTransfer(readBlock, buf, sizeof buf, k5s, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 8u);
  EXPECT_EQ(buf[7], 0x5A);
  ASSERT_EQ(r.dev->setups.size(), 1u);
  EXPECT_EQ(r.dev->setups[0].toBytes(), readBlock.toBytes());
  auto rec = r.port.recorder().all().back();
  EXPECT_TRUE(rec.truncated);
  ASSERT_TRUE(rec.setup.has_value());
  EXPECT_EQ(rec.setup->bRequest, 0x07);

  // Host-to-device: the data stage reaches the device.
  uint8_t marker[2] = {0x1C, 0x02};
  SetupPacket write{0x40, 0x40, 0x4000, 0x2003, 2};
  ASSERT_EQ(r.port.controlTransfer(write, marker, sizeof marker, k5s, &moved), STATUS_SUCCESS);
  EXPECT_EQ(r.dev->controlData.back(), (std::vector<uint8_t>{0x1C, 0x02}));

  // A fault on one request and value leaves the others alone; a control stall fails one request.
  r.port.faults().arm(UsbFaultMatch::onControl(0x07, 13), FaultRule::always(), UsbFaultAction::fail(STATUS_DATA_ERROR));
  r.port.faults().arm(UsbFaultMatch::onControl(0x41), FaultRule::nth(1), UsbFaultAction::stall(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(r.port.controlTransfer(readBlock, buf, sizeof buf, k5s, &moved), STATUS_DATA_ERROR);
  SetupPacket block8{0xC0, 0x07, 8, 0, 8};
  EXPECT_EQ(r.port.controlTransfer(block8, buf, sizeof buf, k5s, &moved), STATUS_SUCCESS);
  SetupPacket readMemory{0xC0, 0x41, 0x4000, 0x2003, 1};
  EXPECT_EQ(r.port.controlTransfer(readMemory, buf, 1, k5s, &moved), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.port.controlTransfer(readMemory, buf, 1, k5s, &moved), STATUS_SUCCESS);

  // A device that never answers: the 5 s time-out decides, on the virtual clock.
  r.dev->controlReply.reset();
  Ticks t0 = now();
  EXPECT_EQ(r.port.controlTransfer(block8, buf, sizeof buf, k5s, &moved), STATUS_IO_TIMEOUT);
  EXPECT_EQ(now() - t0, k5s);
  EXPECT_EQ(moved, 0u);
}

TEST(UsbPort, ShortInLeavesTheBytesPastTheCountAsTheyWere) {
  // A short transfer must show as one: the caller's bytes past the count are not zero-filled.
  struct Case {
    const char* name;
    bool control;
    size_t delivered;
  } cases[] = {{"bulk, 3 of 8", false, 3}, {"bulk, none", false, 0}, {"control, 3 of 8", true, 3},
               {"control, none", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.dev->send(0x81, kEight);
    r.dev->controlReply = ControlReply{STATUS_SUCCESS, kEight};
    if (c.control)
      r.port.faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::always(), UsbFaultAction::truncateTo(c.delivered));
    else
      r.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::always(), UsbFaultAction::truncateTo(c.delivered));
    std::vector<uint8_t> buf(8, 0xCD);
    size_t moved = 99;
    const SetupPacket readBlock{0xC0, 0x07, 13, 0, 8};
    const NTSTATUS st = c.control ? r.port.controlTransfer(readBlock, buf.data(), buf.size(), k5s, &moved)
                                  : r.port.transferIn(0x81, buf.data(), buf.size(), k30s, &moved);
    ASSERT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(moved, c.delivered);
    std::vector<uint8_t> expected(kEight.begin(), kEight.begin() + static_cast<std::ptrdiff_t>(c.delivered));
    expected.resize(8, 0xCD);
    EXPECT_EQ(buf, expected);
  }
}

TEST(UsbPort, DeviceInformationQuery) {
  Rig r;
  DeviceDescriptor info;
  ASSERT_EQ(r.port.queryDeviceInformation(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.traits, 0x6u);
  EXPECT_EQ(info.idVendor, 0x1234);
  r.port.faults().arm(UsbFaultMatch::onDeviceInformation(), FaultRule::nth(1),
                      UsbFaultAction::failQuery(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(r.port.queryDeviceInformation(&info), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(r.port.queryDeviceInformation(&info), STATUS_SUCCESS);
  EXPECT_EQ(r.port.queryDeviceInformation(nullptr), STATUS_INVALID_PARAMETER);
  r.port.detach();
  EXPECT_EQ(r.port.queryDeviceInformation(&info), STATUS_NO_SUCH_DEVICE);
}

TEST(UsbPort, DeviceDetachFailsPendingAndNewTransfers) {
  Rig r;
  NTSTATUS readerResult = STATUS_PENDING;
  Ticks readerDone = 0;
  HANDLE reader = platform::core::startParticipant("test/reader", [&] {
    uint8_t buf[8];
    readerResult = r.port.transferIn(0x81, buf, sizeof buf, k30s, nullptr);
    readerDone = now();
    return DWORD{0};
  });
  ASSERT_TRUE(platform::test::runUntil([&] { return r.dev->pendingReads() == 1; }));
  Ticks unplugAt = now();
  r.dev->unplug();
  ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
  CloseHandle(reader);
  EXPECT_EQ(readerResult, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(readerDone, unplugAt);
  EXPECT_EQ(r.host.detaches.load(), 1);
  EXPECT_TRUE(r.port.detached());
  EXPECT_EQ(r.write(kEight), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(r.port.resetPipe(0x01, k30s), STATUS_NO_SUCH_DEVICE);
  SetupPacket s{0xC0, 0x07, 8, 0, 8};
  uint8_t buf[8];
  EXPECT_EQ(r.port.controlTransfer(s, buf, 8, k5s, nullptr), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(r.dev->received.empty());
  auto reads = r.port.recorder().byEndpoint(0x81);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].thread, "test/reader");

  r.dev->plugBackIn();
  EXPECT_EQ(r.host.attaches.load(), 1);
  EXPECT_FALSE(r.port.detached());
  EXPECT_EQ(r.write(kEight), STATUS_SUCCESS);
}

TEST(UsbPort, HarnessDetachEndsTransfersThePortHolds) {
  Rig r;
  r.port.faults().arm(UsbFaultMatch::onEndpoint(0x83), FaultRule::always(), UsbFaultAction::noCompletion());
  std::vector<NTSTATUS> results;
  r.port.submitIn(0x83, 1, [&](NTSTATUS s, std::vector<uint8_t>) { results.push_back(s); });
  EXPECT_TRUE(results.empty());
  r.port.detach();
  EXPECT_EQ(results, std::vector<NTSTATUS>{STATUS_NO_SUCH_DEVICE});
  EXPECT_EQ(r.host.detaches.load(), 1);
  r.port.attach();
  EXPECT_EQ(r.host.attaches.load(), 1);
}

TEST(UsbPort, AsynchronousInCompletesExactlyOnce) {
  Rig r;
  int calls = 0;
  NTSTATUS last = STATUS_PENDING;
  auto count = [&](NTSTATUS s, std::vector<uint8_t>) {
    calls++;
    last = s;
  };
  // Cancelled while the device holds it: one completion, and the device's own cancel is absorbed.
  uint64_t a = r.port.submitIn(0x83, 1, count);
  EXPECT_TRUE(r.port.cancelIn(a));
  EXPECT_FALSE(r.port.cancelIn(a));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, STATUS_CANCELLED);
  EXPECT_EQ(r.dev->pendingReads(), 0u);
  // Completed by the device: cancelling afterwards changes nothing.
  calls = 0;
  uint64_t b = r.port.submitIn(0x83, 1, count);
  r.dev->send(0x83, {0x01});
  EXPECT_FALSE(r.port.cancelIn(b));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, STATUS_SUCCESS);
  // A device that completes twice breaks its contract: a runtime check, and the host sees one.
  ViolationCapture capture;
  calls = 0;
  r.port.submitIn(0x83, 1, count);
  r.dev->send(0x83, {0x02});
  r.dev->lastCompletion(STATUS_SUCCESS, {0x03});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.count(), 1u);
}

// A device that sends more than the IN asked for babbles: the transfer fails and none of it comes
// up, so a reply longer than its record can never be read as the next exchange's bytes.
TEST(UsbPort, InLongerThanTheBufferFailsAndMovesNothing) {
  Rig r;
  r.dev->send(0x81, std::vector<uint8_t>(10, 0x77));
  std::vector<uint8_t> got;
  EXPECT_EQ(r.read(0x81, 4, &got), STATUS_DATA_OVERRUN);
  EXPECT_TRUE(got.empty());
  auto rec = r.port.recorder().all().back();
  EXPECT_EQ(rec.status, STATUS_DATA_OVERRUN);
  EXPECT_EQ(rec.moved, 0u);
  // A reply that fits still comes whole.
  r.dev->send(0x81, std::vector<uint8_t>(4, 0x66));
  EXPECT_EQ(r.read(0x81, 4, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(4, 0x66));
}

TEST(UsbPort, PoweredWindowAndStrictMode) {
  Rig r;
  r.port.setPowered(false);
  EXPECT_EQ(r.write(kEight), STATUS_SUCCESS);
  EXPECT_EQ(r.port.recorder().outsidePoweredWindow().size(), 1u);
  {
    ViolationCapture capture;
    r.port.setStrictD0(true);
    EXPECT_EQ(r.write(kEight), STATUS_SUCCESS) << "reported, not refused";
    EXPECT_EQ(capture.count(), 1u);
    r.port.setPowered(true);
    EXPECT_EQ(r.write(kEight), STATUS_SUCCESS);
    EXPECT_EQ(capture.count(), 1u);
  }
  EXPECT_EQ(r.port.recorder().outsidePoweredWindow().size(), 2u);
}

TEST(UsbPort, BusEventsAndPowerReachTheirSide) {
  Rig r;
  r.dev->signalRemoteWake();
  EXPECT_EQ(r.host.wakes.load(), 1);
  r.port.suspend(true);
  EXPECT_EQ(r.dev->suspendedWithWake, std::optional<bool>(true));
  r.port.setHostListener(nullptr);
  r.dev->signalRemoteWake();
  EXPECT_EQ(r.host.wakes.load(), 1);
}

TEST(UsbPort, ParallelReadersEachGetOneTransfer) {
  Rig r;
  constexpr int kReaders = 4;
  std::vector<int> got(kReaders, -1);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kReaders; ++i)
    threads.push_back(platform::core::startParticipant("test/reader" + std::to_string(i), [&r, &got, i] {
      uint8_t b = 0;
      size_t moved = 0;
      if (r.port.transferIn(0x83, &b, 1, k30s, &moved) == STATUS_SUCCESS && moved == 1) got[i] = b;
      return DWORD{0};
    }));
  ASSERT_TRUE(platform::test::runUntil([&] { return r.dev->pendingReads() == kReaders; }));
  for (int i = 0; i < kReaders; ++i) r.dev->send(0x83, {static_cast<uint8_t>(10 + i)});
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(std::set<int>(got.begin(), got.end()), (std::set<int>{10, 11, 12, 13}));
  EXPECT_EQ(r.port.recorder().byKind(TransferKind::InterruptIn).size(), static_cast<size_t>(kReaders));
}

}  // namespace
