// The Tarnwick driver opens and closes a raw session on the simulated sensor and moves session
// data over the record channel: the simulated sensor's default session handler echoes every
// payload as one record (F1 00 00, the body length big-endian, the body).
#include <algorithm>

#include "SensorRig.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr NTSTATUS kBadBuffers = static_cast<NTSTATUS>(0x80070057);
constexpr uint8_t kCloseRecordPrefix[] = {0xF0, 0x00, 0x00, 0x50, 0x00, 0x0B, 0x01, 0x01};

class TarnwickTest : public SensorRig {
 protected:
  void SetUp() override {
    simsensor::SimConfig c;
    c.idVendor = 0x2F11;
    start(c, "TarnwickMocWbdi", "TarnwickMocWbdi.dll");
  }
  void TearDown() override {
    if (sim) {
      EXPECT_TRUE(sim->log().violations().empty());
    }
    SensorRig::TearDown();
  }
  size_t opensSent() { return sim->log().count(0x010B); }
  size_t closesSent() {
    size_t n = 0;
    for (const auto& t : sim->log().transfers(0x01))
      if (t.length == 85 && std::equal(std::begin(kCloseRecordPrefix), std::end(kCloseRecordPrefix), t.bytes.begin()))
        ++n;
    return n;
  }
  bool sessionOpen() { return sim->state().volatileState.channels.sessionOpen; }
  void setCloseStatus(uint8_t status) {
    sim->editState([&](simsensor::SimState& s) { s.channelFaults.session.closeStatus = status; });
  }
  RigCompletion open(DWORD outLength = 0) { return complete(IOCTL_MOC_SESSION_OPEN, {}, outLength); }
  RigCompletion close() { return complete(IOCTL_MOC_SESSION_CLOSE, {}, 0); }
  RigCompletion sendData(Bytes data) { return complete(IOCTL_MOC_SESSION_SEND, std::move(data), 0); }
  RigCompletion receive(size_t n, DWORD outLength) { return complete(IOCTL_MOC_SESSION_RECEIVE, Bytes(n, 0), outLength); }
};

TEST_F(TarnwickTest, OpenTwiceSendsOnce) {
  auto first = open(8);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.information, 0u) << "nothing is written to the output";
  EXPECT_EQ(open().status, STATUS_SUCCESS);
  EXPECT_EQ(opensSent(), 1u);
  EXPECT_TRUE(sessionOpen());
}

TEST_F(TarnwickTest, CloseWithoutOpenSendsNothing) {
  EXPECT_EQ(close().status, STATUS_SUCCESS);
  EXPECT_EQ(closesSent(), 0u);
}

// A refused close leaves the session open, so the next close sends the record again; once closed,
// a further close sends nothing.
TEST_F(TarnwickTest, RefusedCloseIsSentAgain) {
  ASSERT_EQ(open().status, STATUS_SUCCESS);
  setCloseStatus(0x01);
  EXPECT_EQ(close().status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(closesSent(), 1u);
  setCloseStatus(0x00);
  EXPECT_EQ(close().status, STATUS_SUCCESS);
  EXPECT_EQ(closesSent(), 2u);
  EXPECT_FALSE(sessionOpen());
  EXPECT_EQ(close().status, STATUS_SUCCESS);
  EXPECT_EQ(closesSent(), 2u);
}

// An open the sensor refuses, or whose reply comes short (its status byte missing), fails and
// leaves the session closed: the next open asks again.
TEST_F(TarnwickTest, FailedOpenLeavesTheSessionClosed) {
  sim->faults().command(0x010B).refuse(0x01).times(1);
  EXPECT_EQ(open().status, STATUS_UNSUCCESSFUL);
  device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(0x81), platform::test::FaultRule::times(1),
                                  platform::usb::UsbFaultAction::truncateTo(0));
  EXPECT_EQ(open().status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(open().status, STATUS_SUCCESS);
  EXPECT_EQ(opensSent(), 3u);
}

TEST_F(TarnwickTest, SendLengths) {
  ASSERT_EQ(open().status, STATUS_SUCCESS);
  struct Case {
    size_t length;
    NTSTATUS status;
  };
  for (const Case& c : {Case{0, kBadBuffers}, Case{0xFE01, kBadBuffers}, Case{0xFE00, STATUS_SUCCESS},
                        Case{1, STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.length);
    const size_t before = sim->state().volatileState.channels.sessionPayloads.size();
    Bytes data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xF1 + i);
    auto r = sendData(data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, 0u);
    const auto payloads = sim->state().volatileState.channels.sessionPayloads;
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(payloads.size(), before) << "nothing is sent";
    } else {
      ASSERT_EQ(payloads.size(), before + 1);
      EXPECT_EQ(payloads.back(), data);
      // Read the echo back, so that the next case starts with nothing queued.
      EXPECT_EQ(receive(5, 5).status, STATUS_SUCCESS);
      EXPECT_EQ(receive(c.length, static_cast<DWORD>(c.length)).status, STATUS_SUCCESS);
    }
  }
}

// A sensor record is read as its 5-byte header, then its body; only the bytes received are
// reported.
TEST_F(TarnwickTest, ReceiveReadsTheHeaderThenTheBody) {
  ASSERT_EQ(open().status, STATUS_SUCCESS);
  Bytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xF1 + i);
  ASSERT_EQ(sendData(payload).status, STATUS_SUCCESS);

  auto header = receive(5, 16);
  EXPECT_EQ(header.status, STATUS_SUCCESS);
  EXPECT_EQ(header.information, 5u);
  EXPECT_EQ(Bytes(header.out.begin(), header.out.begin() + 5), (Bytes{0xF1, 0x00, 0x00, 0x00, 0x14}));
  EXPECT_TRUE(std::all_of(header.out.begin() + 5, header.out.end(), [](uint8_t b) { return b == 0xCC; }));

  auto body = receive(20, 20);
  EXPECT_EQ(body.status, STATUS_SUCCESS);
  EXPECT_EQ(body.information, 20u);
  EXPECT_EQ(body.out, payload);
}

TEST_F(TarnwickTest, ReceiveBuffers) {
  struct Case {
    const char* name;
    size_t inLength;
    DWORD outLength;
  };
  const size_t reads = sim->log().transfers(0x81).size();
  for (const Case& c : {Case{"32 into 16", 32, 16}, Case{"no input", 0, 16}, Case{"no output", 5, 0},
                        Case{"0xFE01 bytes", 0xFE01, 0xFE01}}) {
    SCOPED_TRACE(c.name);
    auto r = receive(c.inLength, c.outLength);
    EXPECT_EQ(r.status, kBadBuffers);
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_EQ(sim->log().transfers(0x81).size(), reads) << "nothing is read from the sensor";
}

// A receive out of the header-then-body order fails instead of succeeding without data, and the
// channel starts afresh with the next record.
TEST_F(TarnwickTest, ReceiveOutOfOrderFailsAndResetsTheChannel) {
  ASSERT_EQ(open().status, STATUS_SUCCESS);
  ASSERT_EQ(sendData(Bytes(20, 0x21)).status, STATUS_SUCCESS);
  auto bodyFirst = receive(20, 20);
  EXPECT_EQ(bodyFirst.status, STATUS_UNSUCCESSFUL) << "a body without its header";
  EXPECT_EQ(bodyFirst.information, 0u);

  // The record is still the sensor's: its header, then a body of the wrong length.
  EXPECT_EQ(receive(5, 5).status, STATUS_SUCCESS);
  EXPECT_EQ(receive(7, 7).status, STATUS_UNSUCCESSFUL);

  // The half-read record is dropped; the next record reads whole.
  ASSERT_EQ(sendData(Bytes(3, 0x42)).status, STATUS_SUCCESS);
  auto header = receive(5, 5);
  EXPECT_EQ(header.status, STATUS_SUCCESS);
  EXPECT_EQ(header.out, (Bytes{0xF1, 0x00, 0x00, 0x00, 0x03}));
  auto body = receive(3, 3);
  EXPECT_EQ(body.status, STATUS_SUCCESS);
  EXPECT_EQ(body.out, Bytes(3, 0x42));
}

// A receive with nothing queued on the sensor waits for the transfer's time-out and fails.
TEST_F(TarnwickTest, ReceiveWithNothingQueuedTimesOut) {
  const platform::core::Ticks before = platform::core::now();
  auto r = receive(5, 5);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_GE(platform::core::now() - before, platform::core::msToTicks(30000));
}

}  // namespace
