// The two untyped channels of the edition modules, against a scripted USB device: the raw
// exchange (one write, one read) and the record channel (a record read as header, then body).
#include <functional>

#include "FakeDevice.h"
#include "SensorLinkRig.h"

using linktest::Rig;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using Bytes = std::vector<uint8_t>;

namespace {

// Each test gets a scripted FakeDevice instead of the simulated sensor; linkTo plugs it and
// selects its pipes before the test body runs.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.linkTo(fake); }
  std::shared_ptr<FakeDevice> fake = std::make_shared<FakeDevice>();
  Rig rig;
};

TEST_F(ChannelTest, RawExchangeIsOneWriteThenOneRead) {
  // The reply is queued on endpoint 0x81 before the exchange so the read finds it waiting.
  fake->send(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes request = {0x06, 0x29, 0x02, 0x00};
  Bytes reply(16, 0xEE);
  // Starts at 99 so the test sees it overwritten with the received count.
  ULONG came = 99;
  ASSERT_EQ(rig.command->RawExchange(request.data(), 4, reply.data(), 16, &came), STATUS_SUCCESS);
  EXPECT_EQ(came, 8u) << "the caller learns that the reply came short";
  EXPECT_EQ(fake->received, std::vector<Bytes>{request});
  // Bytes beyond the 8 received keep their 0xEE fill.
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The read asks for the whole 16-byte buffer although the device sends only 8.
  EXPECT_EQ(rig.phases(), "OUT4 IN16") << "no CommandBlock, no status phase";
}

TEST_F(ChannelTest, RawExchangeArgumentsAndFailures) {
  uint8_t request[4] = {1, 2, 3, 4};
  uint8_t reply[8];
  struct Case {
    const char* name;
    const uint8_t* request;
    ULONG requestLength;
    uint8_t* reply;
    ULONG replyLength;
  } cases[] = {{"no request", nullptr, 4, reply, 8},
               {"empty request", request, 0, reply, 8},
               {"no reply buffer", request, 4, nullptr, 8},
               {"reply length 0", request, 4, reply, 0}};
  // Every bad argument gets the same status and is rejected before any transfer.
  for (const Case& c : cases) {
    EXPECT_EQ(rig.command->RawExchange(c.request, c.requestLength, c.reply, c.replyLength), STATUS_UNSUCCESSFUL)
        << c.name;
  }
  EXPECT_EQ(rig.phases(), "") << "nothing is sent";

  // Failing the first write on endpoint 0x01 makes RawExchange return that write's status; the
  // recorder then shows a reset of that pipe and no IN.
  rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(1), UsbFaultAction::fail(STATUS_CANCELLED));
  EXPECT_EQ(rig.command->RawExchange(request, 4, reply, 8), STATUS_CANCELLED);
  EXPECT_EQ(rig.phases(), "OUT4 RESET01") << "no read after a failed write";
}

TEST_F(ChannelTest, RecordSendMovesEveryByteOrFails) {
  Bytes record = {0x17, 0x03, 0x03, 0x00, 0x02, 0xAA, 0xBB};
  // With 0x10 the record goes out as one transfer of all its 7 bytes.
  EXPECT_EQ(rig.command->RecordIo(record.data(), 7, 0x10), STATUS_SUCCESS);
  EXPECT_EQ(fake->received, std::vector<Bytes>{record});
  EXPECT_EQ(rig.command->RecordIo(nullptr, 7, 0x10), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.command->RecordIo(record.data(), 0, 0x10), STATUS_UNSUCCESSFUL);

  rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(1), UsbFaultAction::truncateTo(3));
  // A send cut to 3 of 7 bytes is reported as STATUS_UNSUCCESSFUL, while a failed send passes its
  // own status through.
  EXPECT_EQ(rig.command->RecordIo(record.data(), 7, 0x10), STATUS_UNSUCCESSFUL) << "a short send";
  rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(1), UsbFaultAction::fail(STATUS_IO_TIMEOUT));
  EXPECT_EQ(rig.command->RecordIo(record.data(), 7, 0x10), STATUS_IO_TIMEOUT) << "a failed send gives its status";
}

// One step of a receive scenario: the device sends `deliver` (when set), then the caller reads
// `size` bytes and expects `status` and, on success, `got`.
struct Step {
  std::optional<Bytes> deliver;
  ULONG size;
  NTSTATUS status;
  Bytes got;
};

TEST_F(ChannelTest, RecordsAreHandedOutAsHeaderThenBody) {
  // The header's last byte, 7, matches the 7-byte body read afterwards.
  const Bytes header = {0x17, 0x03, 0x03, 0x00, 0x07};
  const Bytes body = {1, 2, 3, 4, 5, 6, 7};
  Bytes record = header;
  record.insert(record.end(), body.begin(), body.end());
  Bytes got(7, 0);
  // Reading 7 bytes with no header handed out fails without touching the bus.
  ASSERT_EQ(rig.command->RecordIo(got.data(), 7, 0x20), STATUS_UNSUCCESSFUL) << "a body read with no header out";
  EXPECT_EQ(rig.phases(), "") << "...reads nothing";
  fake->send(0x81, record);
  got.assign(5, 0);
  ASSERT_EQ(rig.command->RecordIo(got.data(), 5, 0x20), STATUS_SUCCESS);
  EXPECT_EQ(got, header);
  got.assign(7, 0);
  ASSERT_EQ(rig.command->RecordIo(got.data(), 7, 0x20), STATUS_SUCCESS);
  EXPECT_EQ(got, body);
  // The whole record came in one 65536-byte read; the body was served from what that read kept.
  EXPECT_EQ(rig.phases(), "IN65536") << "one transfer carries one record";
}

// Each scenario on a device of its own (one driver host at a time: the linked driver is one).
TEST(RecordChannel, ReceiveScenarios) {
  // In the first scenario the 10-byte transfer splits into h5 and the body 9 8 7 6 5; in the
  // fourth the header announces 4 bytes, so a 3-byte body read fails and the next header needs a
  // fresh transfer.
  const Bytes h5 = {0xF1, 0, 0, 0, 5};
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  } scenarios[] = {
      {"a body of exactly five bytes",
       {{Bytes{0xF1, 0, 0, 0, 5, 9, 8, 7, 6, 5}, 5, STATUS_SUCCESS, h5}, {{}, 5, STATUS_SUCCESS, {9, 8, 7, 6, 5}}}},
      {"four bytes are no record", {{Bytes{1, 2, 3, 4}, 5, STATUS_UNSUCCESSFUL, {}}}},
      {"nor is a zero-length transfer", {{Bytes{}, 5, STATUS_UNSUCCESSFUL, {}}}},
      {"a body read of another length drops the record; the next one reads afresh",
       {{Bytes{0xF1, 0, 0, 0, 4, 1, 2, 3, 4}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 4}},
        {{}, 3, STATUS_UNSUCCESSFUL, {}},
        {Bytes{0xF1, 0, 0, 0, 2, 7, 7}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 2}},
        {{}, 2, STATUS_SUCCESS, {7, 7}}}},
      {"a second header read while one is out drops the record",
       {{Bytes{0xF1, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 9}},
        {{}, 5, STATUS_UNSUCCESSFUL, {}},
        {Bytes{0xF1, 0, 0, 0, 1, 3}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 1}},
        {{}, 1, STATUS_SUCCESS, {3}}}},
      {"a record without a body is done with its header",
       {{Bytes{0xF1, 0, 0, 0, 0}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 0}},
        {Bytes{0xF1, 0, 0, 0, 1, 4}, 5, STATUS_SUCCESS, {0xF1, 0, 0, 0, 1}},
        {{}, 1, STATUS_SUCCESS, {4}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto device = std::make_shared<FakeDevice>();
    Rig r;
    r.linkTo(device);
    // Steps share one channel state in order, so a step without a delivery reads what an earlier
    // step left behind.
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      if (step.deliver) device->send(0x81, *step.deliver);
      Bytes got(step.size, 0xEE);
      EXPECT_EQ(r.command->RecordIo(got.data(), step.size, 0x20), step.status) << "step " << i;
      // Contents are compared only where success is expected.
      if (NT_SUCCESS(step.status)) {
        EXPECT_EQ(got, step.got) << "step " << i;
      }
    }
  }
}

TEST_F(ChannelTest, FailedRecordReadIsUnsuccessful) {
  rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::fail(STATUS_CANCELLED));
  Bytes got(5, 0);
  // A failed read gives STATUS_UNSUCCESSFUL rather than the transfer's status, unlike a failed
  // send, and the recorder shows the IN pipe reset after it.
  EXPECT_EQ(rig.command->RecordIo(got.data(), 5, 0x20), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.phases(), "IN65536 RESET81");
}

}  // namespace
