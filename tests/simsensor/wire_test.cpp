// The simulated sensor's wire machine: the phases it sees and answers for each kind of exchange,
// the interleaving check, and how transport faults, resets and detaches end an exchange.
#include <gtest/gtest.h>

#include "SensorHost.h"
#include "kernel32_core.h"

using namespace simsensor;
using namespace simtest;
using platform::core::now;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;

namespace {

constexpr uint16_t kTestWrite = 0x7385;  // OUT data phase, handled by the fixture
constexpr uint16_t kTestRead = 0x7345;   // IN data phase of a 6-byte record

// The sensor with two commands of its own that show what reached the handler.
class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    host.sim->addCommand({kTestWrite, "TestWrite", true, true, [this](CommandContext& c) { written = c.dataOut; }});
    host.sim->addCommand({kTestRead, "TestRead", true, true, [](CommandContext& c) { c.reply = {1, 2, 3, 4, 5, 6}; }});
  }
  // (endpoint, direction, length) of every transfer the sensor saw.
  std::string phases() {
    std::string s;
    for (const auto& t : host.sim->log().transfers())
      s += (s.empty() ? "" : " ") + std::string(t.in ? "IN" : "OUT") + std::to_string(t.length);
    return s;
  }
  SensorHost host;
  std::vector<uint8_t> written;
};

TEST_F(Wire, PhasesForEachDirectionDataAndLength) {
  const InfoBlock block8 = host.sim->state().config.block8;
  struct Case {
    const char* name;
    CommandBlock block;
    std::vector<uint8_t> data;
    std::string phases;
    std::vector<uint8_t> reply;
    uint8_t status;
    size_t protocolViolations;
  };
  const std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> padded(six);
  padded.resize(10, 0);
  const Case cases[] = {
      {"no data phase", CommandBlock::make(cmd::kReportMatchSuccess), {}, "OUT12 IN5", {}, 0, 0},
      {"IN of the record's length", CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8), {}, "OUT12 IN8 IN5",
       std::vector<uint8_t>(block8.begin(), block8.end()), 0, 0},
      {"IN longer than the record: zero-filled", CommandBlock::make(kTestRead, 0, 0, 10), {}, "OUT12 IN10 IN5", padded,
       0, 0},
      {"IN shorter than the record: cut", CommandBlock::make(kTestRead, 0, 0, 4), {}, "OUT12 IN4 IN5", {1, 2, 3, 4}, 0,
       0},
      {"IN announced with length 0: no data phase", CommandBlock::make(kTestRead), {}, "OUT12 IN5", {}, 0, 0},
      {"OUT of the announced length", CommandBlock::make(kTestWrite, 0, 0, 3), {7, 8, 9}, "OUT12 OUT3 IN5", {}, 0, 0},
      {"OUT announced with length 0: no data phase", CommandBlock::make(kTestWrite), {}, "OUT12 IN5", {}, 0, 0},
      {"OUT of another length than announced", CommandBlock::make(kTestWrite, 0, 0, 4), {7, 8, 9}, "OUT12 OUT3 IN5", {},
       status::kBadParameter, 1},
      {"unknown command with IN: zeros", CommandBlock::make(0x7F40, 0, 0, 6), {}, "OUT12 IN6 IN5",
       std::vector<uint8_t>(6, 0), status::kUnknownCommand, 0},
      {"unknown command with OUT: awaited first", CommandBlock::make(0x7F80, 0, 0, 2), {1, 2}, "OUT12 OUT2 IN5", {},
       status::kUnknownCommand, 0},
      {"unknown command without data", CommandBlock::make(0x7F00), {}, "OUT12 IN5", {}, status::kUnknownCommand, 0},
      {"both data flags: no data phase", CommandBlock::make(0x73C5, 0, 0, 4), {}, "OUT12 IN5", {}, status::kBadParameter,
       1},
  };
  for (const Case& c : cases) {
    host.sim->log().clear();
    written.clear();
    Exchange x = host.exchange(c.block, c.data);
    EXPECT_EQ(x.result, STATUS_SUCCESS) << c.name;
    EXPECT_EQ(phases(), c.phases) << c.name;
    EXPECT_EQ(x.reply, c.reply) << c.name;
    EXPECT_EQ(x.status, c.status) << c.name;
    EXPECT_EQ(x.detail, c.status == 0 ? 0u : refusalDetail(c.block.code(), c.status)) << c.name;
    EXPECT_EQ(host.sim->log().violations(ViolationKind::Protocol).size(), c.protocolViolations) << c.name;
    auto ex = host.sim->log().exchanges();
    ASSERT_EQ(ex.size(), 1u) << c.name;
    EXPECT_EQ(ex[0].status, std::optional<uint8_t>(c.status)) << c.name;
    EXPECT_EQ(ex[0].dataOut, c.data) << c.name;
    EXPECT_TRUE(ex[0].completed) << c.name;
    if (c.block.code() == kTestWrite && c.status == 0) {
      EXPECT_EQ(written, c.data) << c.name;
    }
  }
  EXPECT_TRUE(host.sim->log().violations(ViolationKind::Interleave).empty());
}

TEST_F(Wire, BulkOutThatIsNoCommandBlockGetsNoReply) {
  EXPECT_EQ(host.write({1, 2, 3, 4, 5, 6, 7}), STATUS_SUCCESS);
  Ticks t0 = now();
  EXPECT_EQ(host.read(5, nullptr), STATUS_IO_TIMEOUT);
  EXPECT_EQ(now() - t0, kBulkTimeout);
  EXPECT_EQ(host.sim->log().violations(ViolationKind::Protocol).size(), 1u);
  EXPECT_EQ(host.command(cmd::kReportMatchSuccess).status, 0);
}

TEST_F(Wire, NewCommandBeforeTheRepliesAreReadIsAnInterleavingViolation) {
  ViolationCapture capture;
  auto first = CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8).encode();
  ASSERT_EQ(host.write({first.begin(), first.end()}), STATUS_SUCCESS);
  Exchange second = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(capture.count(), 1u) << "the test fails through the platform's runtime check";
  ASSERT_EQ(host.sim->log().violations(ViolationKind::Interleave).size(), 1u);
  // The interrupted exchange is dropped: the host reading now gets the second command's replies.
  EXPECT_EQ(second.reply, std::vector<uint8_t>{1});
  EXPECT_EQ(second.status, 0);
  auto ex = host.sim->log().exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_FALSE(ex[0].completed) << "its replies were never read";
  EXPECT_TRUE(ex[1].completed);
}

TEST_F(Wire, NewCommandInPlaceOfAnOwedDataPhaseIsAnInterleavingViolation) {
  ViolationCapture capture;
  auto owing = CommandBlock::make(kTestWrite, 0, 0, 32).encode();
  ASSERT_EQ(host.write({owing.begin(), owing.end()}), STATUS_SUCCESS);
  auto other = CommandBlock::make(cmd::kReportMatchSuccess).encode();
  ASSERT_EQ(host.write({other.begin(), other.end()}), STATUS_SUCCESS);
  std::vector<uint8_t> sb;
  ASSERT_EQ(host.read(5, &sb), STATUS_SUCCESS);
  EXPECT_EQ(sb[0], status::kBadParameter) << "the command that owed its data is refused";
  EXPECT_EQ(capture.count(), 1u);
  EXPECT_EQ(host.sim->log().violations(ViolationKind::Interleave).size(), 1u);
  EXPECT_TRUE(written.empty());
}

TEST_F(Wire, FailedTransferAndPipeResetEndTheExchangeWithoutAViolation) {
  struct Case {
    const char* name;
    CommandBlock block;
    std::vector<uint8_t> data;
    uint8_t endpoint;
    int failedPhase;
  };
  const Case cases[] = {
      {"data IN fails", CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8), {}, 0x81, 3},
      {"status IN fails", CommandBlock::make(cmd::kReportMatchSuccess), {}, 0x81, 4},
      {"data OUT fails", CommandBlock::make(kTestWrite, 0, 0, 2), {1, 2}, 0x01, 2},
  };
  for (const Case& c : cases) {
    SensorHost h;
    h.sim->addCommand({kTestWrite, "TestWrite", true, true, [](CommandContext&) {}});
    if (c.endpoint == 0x01)  // let the block through, fail the data phase
      h.port.faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(2), UsbFaultAction::fail(STATUS_DATA_ERROR));
    else
      h.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::fail(STATUS_DATA_ERROR));
    Exchange x = h.exchange(c.block, c.data);
    EXPECT_EQ(x.result, STATUS_DATA_ERROR) << c.name;
    EXPECT_EQ(x.failedPhase, c.failedPhase) << c.name;
    Exchange next = h.command(cmd::kReadOperatingMode, 0, 1);
    EXPECT_EQ(next.status, 0) << c.name;
    EXPECT_EQ(next.reply, std::vector<uint8_t>{1}) << c.name << ": no stale reply left behind";
    EXPECT_TRUE(h.sim->log().violations().empty()) << c.name;
  }
}

TEST_F(Wire, FailedCommandTransferNeverReachesTheSensor) {
  host.port.faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(1), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  Exchange x = host.command(cmd::kDeactivate);
  EXPECT_EQ(x.result, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(x.failedPhase, 1);
  EXPECT_EQ(host.sim->log().count(cmd::kDeactivate), 0u);
  EXPECT_FALSE(host.sim->state().volatileState.deactivated);
  EXPECT_EQ(host.port.recorder().byKind(platform::usb::TransferKind::ResetPipe).size(), 1u);
}

TEST_F(Wire, StatusThatNeverComesTimesOutInVirtualTime) {
  host.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::noCompletion());
  Ticks t0 = now();
  Exchange x = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(x.result, STATUS_IO_TIMEOUT);
  EXPECT_EQ(x.failedPhase, 3);
  EXPECT_EQ(now() - t0, kBulkTimeout);
  // The reset flushed what the sensor had queued; the next exchange reads its own replies.
  Exchange next = host.command(cmd::kReadInfoBlock, 12, 8);
  InfoBlock b12 = host.sim->state().config.block12;
  EXPECT_EQ(next.reply, std::vector<uint8_t>(b12.begin(), b12.end()));
  EXPECT_TRUE(host.sim->log().violations().empty());
}

TEST_F(Wire, ShortStatusReadsAsZerosInTheMissingBytes) {
  struct Case {
    size_t delivered;
    uint8_t status;
    uint32_t detail;
  };
  // A refusal with status 4 and detail 0x00040F05 (code 0x0F05).
  const Case cases[] = {
      {5, 0x04, 0x00040F05}, {3, 0x04, 0x00000F05}, {1, 0x04, 0}, {0, 0x00, 0},
  };
  for (const Case& c : cases) {
    SensorHost h;
    h.sim->faults().command(cmd::kDeleteTemplate).refuse(0x04);
    h.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::always(), UsbFaultAction::truncateTo(c.delivered));
    Exchange x = h.command(cmd::kDeleteTemplate, 2);
    EXPECT_EQ(x.result, STATUS_SUCCESS) << c.delivered;
    EXPECT_EQ(x.status, c.status) << c.delivered;
    EXPECT_EQ(x.detail, c.detail) << c.delivered;
  }
}

TEST_F(Wire, StalledPipeFailsUntilReset) {
  constexpr NTSTATUS kStall = STATUS_UNSUCCESSFUL;
  host.port.faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::stall(kStall));
  auto block = CommandBlock::make(cmd::kReadOperatingMode, 0, 0, 1).encode();
  ASSERT_EQ(host.port.transferOut(0x01, block.data(), block.size(), kBulkTimeout, nullptr), STATUS_SUCCESS);
  uint8_t buf[5];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.port.transferIn(0x81, buf, 1, kBulkTimeout, nullptr), kStall);
  ASSERT_EQ(host.port.resetPipe(0x81, kBulkTimeout), STATUS_SUCCESS);
  Exchange x = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(x.result, STATUS_SUCCESS);
  EXPECT_EQ(x.reply, std::vector<uint8_t>{1});
  EXPECT_TRUE(host.sim->log().violations().empty());
}

// The sensor's reply is longer than the read: the bus fails the read (the host takes none of it)
// and the simulator logs the overflow; after the host's pipe reset the next exchange is in step.
TEST_F(Wire, ReplyLongerThanTheReadFailsTheReadAndIsLogged) {
  auto block = CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8).encode();
  ASSERT_EQ(host.write({block.begin(), block.end()}), STATUS_SUCCESS);
  std::vector<uint8_t> got;
  EXPECT_EQ(host.read(4, &got), STATUS_DATA_OVERRUN);
  EXPECT_EQ(got, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(host.sim->log().violations(ViolationKind::Overflow).size(), 1u);
  Exchange x = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(x.result, STATUS_SUCCESS);
  EXPECT_EQ(x.reply, std::vector<uint8_t>{1});
}

TEST_F(Wire, DetachEndsTheExchangeAndFailsTransfersUntilReconnect) {
  auto block = CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8).encode();
  ASSERT_EQ(host.write({block.begin(), block.end()}), STATUS_SUCCESS);
  host.sim->editState([](SimState& s) { s.volatileState.sensorMode = 3; });
  host.sim->disconnect();
  EXPECT_EQ(host.events.detaches.load(), 1);
  EXPECT_EQ(host.read(8, nullptr), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(host.command(cmd::kDeactivate).result, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(host.vendor(0xC0, 0x07, 8, 0, 8).result, STATUS_NO_SUCH_DEVICE);
  host.sim->reconnect();
  EXPECT_EQ(host.events.attaches.load(), 1);
  EXPECT_FALSE(host.sim->state().volatileState.sensorMode.has_value()) << "volatile state starts afresh";
  Exchange x = host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_EQ(x.reply, std::vector<uint8_t>{1});
  EXPECT_TRUE(host.sim->log().violations().empty());
}

TEST_F(Wire, ReadWaitingAtTheSensorFailsWhenItDetaches) {
  NTSTATUS result = STATUS_PENDING;
  HANDLE reader = platform::core::startParticipant("test/reader", [&] {
    uint8_t buf[5];
    result = host.port.transferIn(0x81, buf, sizeof buf, kBulkTimeout, nullptr);
    return DWORD{0};
  });
  platform::test::runFor(10);
  EXPECT_EQ(result, STATUS_PENDING);
  host.sim->disconnect();
  ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
  CloseHandle(reader);
  EXPECT_EQ(result, STATUS_NO_SUCH_DEVICE);
}

TEST_F(Wire, TrafficWhileSuspendedIsServedAndLogged) {
  host.port.suspend(true);
  EXPECT_TRUE(host.sim->state().wakeArmed);
  EXPECT_EQ(host.command(cmd::kReadOperatingMode, 0, 1).reply, std::vector<uint8_t>{1});
  EXPECT_FALSE(host.sim->log().violations(ViolationKind::Suspended).empty());
  host.port.resume();
  host.sim->log().clear();
  host.command(cmd::kReadOperatingMode, 0, 1);
  EXPECT_TRUE(host.sim->log().violations().empty());
}

TEST_F(Wire, InterruptBytesGoOutOneAReadOldestDroppedPastTheBacklog) {
  std::vector<uint8_t> got;
  uint8_t b = 0;
  size_t moved = 0;
  for (int i = 0; i < 18; ++i) host.sim->interrupt(static_cast<uint8_t>(i));
  for (int i = 2; i < 18; ++i) {
    ASSERT_EQ(host.port.transferIn(0x83, &b, 8, kBulkTimeout, &moved), STATUS_SUCCESS);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(b, i);
  }
  // Nothing left: a read waits for the next byte; 0x84 never sends.
  std::vector<NTSTATUS> results;
  std::vector<uint8_t> bytes;
  host.port.submitIn(0x83, 8, [&](NTSTATUS s, std::vector<uint8_t> v) {
    results.push_back(s);
    bytes = v;
  });
  EXPECT_TRUE(results.empty());
  host.sim->interrupt(0x03);
  EXPECT_EQ(results, std::vector<NTSTATUS>{STATUS_SUCCESS});
  EXPECT_EQ(bytes, std::vector<uint8_t>{0x03});
  Ticks t0 = now();
  EXPECT_EQ(host.port.transferIn(0x84, &b, 8, kBulkTimeout, &moved), STATUS_IO_TIMEOUT);
  EXPECT_EQ(now() - t0, kBulkTimeout);
}

// Hosts that serialise their exchanges never trip the check, however their threads interleave.
TEST_F(Wire, SerialisedThreadsNeverInterleave) {
  static CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<int> wrong(kThreads, 0);
  std::vector<HANDLE> threads;
  const SimConfig config = host.sim->state().config;
  const std::vector<uint8_t> expected[] = {
      std::vector<uint8_t>(config.block8.begin(), config.block8.end()),
      std::vector<uint8_t>(config.block11.begin(), config.block11.end()),
  };
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(platform::core::startParticipant("test/host" + std::to_string(t), [&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int which = (t + r) % 2;
        EnterCriticalSection(&lock);
        Exchange x = host.command(cmd::kReadInfoBlock, which == 0 ? 8 : 11, 8);
        LeaveCriticalSection(&lock);
        if (x.result != STATUS_SUCCESS || x.status != 0 || x.reply != expected[which]) wrong[t]++;
        Sleep(static_cast<DWORD>(t));
      }
      return DWORD{0};
    }));
  for (HANDLE h : threads) {
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  DeleteCriticalSection(&lock);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(host.sim->log().count(cmd::kReadInfoBlock), static_cast<size_t>(kThreads * kRounds));
  EXPECT_TRUE(host.sim->log().violations().empty());
}

// Two threads that skip the serialisation: the second block arrives while the first exchange's
// replies are unread, at a virtual instant the test fixes.
TEST_F(Wire, UnserialisedThreadsAreCaught) {
  ViolationCapture capture;
  Ticks t0 = now();
  HANDLE slow = platform::core::startParticipant("test/slow", [&] {
    auto block = CommandBlock::make(cmd::kReadInfoBlock, 8, 0, 8).encode();
    host.write({block.begin(), block.end()});
    Sleep(10);
    host.read(8, nullptr);
    host.read(5, nullptr);
    return DWORD{0};
  });
  Sleep(5);
  host.command(cmd::kReadOperatingMode, 0, 1);
  ASSERT_EQ(WaitForSingleObject(slow, INFINITE), WAIT_OBJECT_0);
  CloseHandle(slow);
  EXPECT_GE(capture.count(), 1u);
  auto v = host.sim->log().violations(ViolationKind::Interleave);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].time, t0 + platform::core::msToTicks(5));
}

}  // namespace
