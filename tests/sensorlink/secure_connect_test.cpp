// IOCTL_MOC_CONNECT_SECURE through the driver host: the request's size checks, the connect and
// reconnect commands with their payloads, the chunked and unchunked response reads, refusals and
// failed transfers at each step, a reply shorter than the buffer, and the secure-session flag.
// The simulated sensor's answers are checked by the harness verifier on the project's crypto
// client: the connect MAC, the device signature, the model signature and the certificate chain,
// for each model certificate of the test set, then the reconnect MAC.
#include <functional>

#include "ExtendedError.h"
#include "LinkHostRig.h"
#include "MocIoctl.h"
#include "SecureConnectionVerifier.h"
#include "SensorDevice.h"
#include "testcerts/TestCertificates.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::Reply;
using linkhost::TestDevice;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using simsensor::SimConfig;
using simsensor::SimSensor;

namespace {

constexpr size_t kReplyBuffer = 1206;  // the adapter's: the longest model certificate + 360

// The CommandBlocks the sensor received, as (code, offset, length).
struct Sent {
  uint16_t code;
  uint32_t address;
  uint16_t length;
  bool operator==(const Sent& o) const { return code == o.code && address == o.address && length == o.length; }
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "{0x" << s.code << std::dec << " @" << s.address << " len=" << s.length << "}";
}
std::vector<Sent> sent(const SimSensor& sim) {
  std::vector<Sent> out;
  for (const auto& x : sim.log().exchanges()) out.push_back({x.code(), x.block.address, x.block.length});
  return out;
}

Bytes pattern(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + 3 * i);
  return b;
}

// PayloadSize, Version 1, Flags, then bytes counting up; cut to `length` (a request too short for
// its header included).
Bytes request(uint16_t flags, size_t length) {
  Bytes r(std::max<size_t>(length, 8), 0);
  r[0] = static_cast<uint8_t>(length);
  r[4] = 1;
  r[6] = static_cast<uint8_t>(flags);
  r[7] = static_cast<uint8_t>(flags >> 8);
  for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
  r.resize(length);
  return r;
}

// A sensor that already holds session keys, as after a connect the link did not see.
void sessionOnSensor(TestDevice& d) {
  d.sim->editState([](simsensor::SimState& s) {
    s.volatileState.secure.session = true;
    s.volatileState.secure.macKey.fill(0x5A);
  });
}

ULONG site(ULONG s, ULONG win32) { return s << 16 | win32; }

struct Case {
  const char* name;
  std::array<uint8_t, 8> capability;
  std::function<void(TestDevice&)> arrange;  // after the plug, before the request
  Bytes in;
  size_t outLength;
  NTSTATUS status;
  size_t information;
  ULONG extendedError;  // what DispatchSensorIoctl returned
  std::vector<Sent> blocks;
  ULONG flagAfter;
};

std::vector<Case> cases() {
  const std::array<uint8_t, 8> plain = {};
  const std::array<uint8_t, 8> chunked = {0x00, 0x01};
  const std::array<uint8_t, 8> chunkedNoSize = {0x00, 0x02};
  // A connect carries a real host key: the sensor agrees a secret with it.
  const Bytes connect = harness::HostHandshake::make().connectRequest();
  Bytes connectFlags2 = connect;
  connectFlags2[6] = 2;
  const Sent connectBlock{0x0185, 0, 101};
  auto refuse = [](uint16_t code, uint64_t nth = 0) {
    return [code, nth](TestDevice& d) {
      auto f = d.sim->faults().command(code).refuse(0x01);
      if (nth != 0) f.nth(nth);
    };
  };
  // The bulk INs of a connect: 0x0185's status, then 0x0245's data and status per piece.
  auto onResponseData = [](UsbFaultAction action) {
    return [action](TestDevice& d) {
      d.runtime->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(2), action);
    };
  };
  return {
      {"reconnect: 40 bytes in, 34 out", plain, sessionOnSensor, request(1, 40), 34, STATUS_SUCCESS, 34, 0,
       {{0x0385, 0, 34}, {0x0445, 0, 34}}, 1},
      {"connect: the adapter's buffer in one read", plain, nullptr, connect, kReplyBuffer, STATUS_SUCCESS,
       kReplyBuffer, 0, {connectBlock, {0x0245, 0, kReplyBuffer}}, 1},
      {"connect with Flags 2 is a connect", plain, nullptr, connectFlags2, 1167, STATUS_SUCCESS, 1167, 0,
       {connectBlock, {0x0245, 0, 1167}}, 1},
      {"chunks of 1024: 1500 bytes as 1024 + 476", chunked, nullptr, connect, 1500, STATUS_SUCCESS, 1500, 0,
       {connectBlock, {0x0245, 0, 1024}, {0x0245, 1024, 476}}, 1},
      {"chunked flag with chunk size 0: one read", chunkedNoSize, nullptr, connect, 1500, STATUS_SUCCESS, 1500, 0,
       {connectBlock, {0x0245, 0, 1500}}, 1},
      {"connect of 104 bytes: nothing sent", plain, nullptr, request(0, 104), kReplyBuffer, STATUS_INVALID_PARAMETER,
       0, site(0xE001, 87), {}, 0},
      {"reconnect of 39 bytes", plain, sessionOnSensor, request(1, 39), 34, STATUS_INVALID_PARAMETER, 0,
       site(0xE001, 87), {}, 0},
      {"input shorter than the header", plain, nullptr, request(0, 7), 34, STATUS_INVALID_PARAMETER, 0,
       site(0xE001, 87), {}, 0},
      {"output of 3 bytes", plain, sessionOnSensor, request(1, 40), 3, STATUS_INVALID_PARAMETER, 0, site(0xE001, 87),
       {}, 0},
      {"refused connect: no response read", plain, refuse(0x0185), connect, kReplyBuffer, STATUS_DATA_ERROR, 0,
       site(0xE006, 23), {connectBlock}, 0},
      {"refused response", plain, refuse(0x0245), connect, kReplyBuffer, STATUS_DATA_ERROR, 0, site(0xE016, 23),
       {connectBlock, {0x0245, 0, kReplyBuffer}}, 0},
      {"refused second chunk: no third", chunked, refuse(0x0245, 2), connect, 2100,
       STATUS_DATA_ERROR, 0, site(0xE016, 23), {connectBlock, {0x0245, 0, 1024}, {0x0245, 1024, 1024}}, 0},
      {"reconnect without session keys on the sensor", plain, nullptr, request(1, 40), 34, STATUS_DATA_ERROR, 0,
       site(0xE026, 23), {{0x0385, 0, 34}}, 0},
      {"refused reconnect response", plain,
       [](TestDevice& d) {
         sessionOnSensor(d);
         d.sim->faults().command(0x0445).refuse(0x05);
       },
       request(1, 40), 34, STATUS_DATA_ERROR, 0, site(0xE036, 23), {{0x0385, 0, 34}, {0x0445, 0, 34}}, 0},
      {"response shorter than the buffer: the bytes that came", plain, onResponseData(UsbFaultAction::truncateTo(1000)),
       connect, kReplyBuffer, STATUS_SUCCESS, 1000, 0, {connectBlock, {0x0245, 0, kReplyBuffer}}, 1},
      {"response transfer fails", plain, onResponseData(UsbFaultAction::fail(STATUS_IO_TIMEOUT)), connect,
       kReplyBuffer, STATUS_IO_TIMEOUT, 0, site(0xE004, StatusToWin32(STATUS_IO_TIMEOUT)),
       {connectBlock, {0x0245, 0, kReplyBuffer}}, 0},
  };
}

TEST(SecureConnect, RequestSizesCommandsAndOutcomes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Host host;
    SimConfig config;
    config.capability = c.capability;
    TestDevice& d = host.plug(config);
    ASSERT_EQ(d.linkStatus, STATUS_SUCCESS);
    if (c.arrange) c.arrange(d);
    d.sim->log().clear();
    Reply r = host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, c.in, c.outLength);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    EXPECT_EQ(d.lastDispatched(), static_cast<NTSTATUS>(c.extendedError));
    EXPECT_EQ(sent(*d.sim), c.blocks);
    EXPECT_EQ(d.link->SecureSessionFlag(), c.flagAfter);
    if (c.blocks.empty()) continue;
    // The host nonce of every request that passed the size check is kept; the key of a connect.
    EXPECT_TRUE(std::equal(c.in.begin() + 8, c.in.begin() + 40, d.link->Device->HostNonce));
    const auto first = d.sim->log().exchanges().front();
    // Length 32, the nonce; for a connect then length 65, the key.
    Bytes payload = {0x20, 0x00};
    payload.insert(payload.end(), c.in.begin() + 8, c.in.begin() + 40);
    if (first.code() == 0x0185) {
      EXPECT_TRUE(std::equal(c.in.begin() + 40, c.in.begin() + 105, d.link->Device->HostPublicKey));
      payload.insert(payload.end(), {0x41, 0x00});
      payload.insert(payload.end(), c.in.begin() + 40, c.in.begin() + 105);
    }
    EXPECT_EQ(first.dataOut, payload);
  }
}

TEST(SecureConnect, AFailedRequestLeavesAnEstablishedSessionFlagSet) {
  Host host;
  TestDevice& d = host.plug();
  const harness::HostHandshake hs = harness::HostHandshake::make();
  ASSERT_EQ(host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, hs.connectRequest(), kReplyBuffer).status, STATUS_SUCCESS);
  ASSERT_EQ(d.link->SecureSessionFlag(), 1u);
  d.sim->faults().command(0x0185).refuse(0x08);
  EXPECT_EQ(host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, hs.connectRequest(), kReplyBuffer).status, STATUS_DATA_ERROR);
  EXPECT_EQ(host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, request(0, 104), kReplyBuffer).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(d.link->SecureSessionFlag(), 1u);
}

// The harness verifier accepts what the sensor answers through the driver, for each model
// certificate of the test set, in one read and in chunks; a reconnect's MAC is under the same keys.
TEST(SecureConnect, HarnessVerifierAcceptsTheSensorsAnswers) {
  const struct {
    simsensor::ModelCertificate certificate;
    size_t length;
    std::array<uint8_t, 8> capability;
  } cases[] = {
      {simsensor::ModelCertificate::A, 807, {}},
      {simsensor::ModelCertificate::B, 808, {0x00, 0x01}},
      {simsensor::ModelCertificate::C, 846, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Host host;
    SimConfig config;
    config.modelCertificate = c.certificate;
    config.capability = c.capability;
    TestDevice& d = host.plug(config);
    const harness::HostHandshake hs = harness::HostHandshake::make();
    Reply r = host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, hs.connectRequest(), kReplyBuffer);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, kReplyBuffer);
    const harness::ConnectVerdict v = harness::verifyConnect(hs, r.out);
    ASSERT_TRUE(v.reply.problem.empty()) << v.reply.problem;
    EXPECT_EQ(v.reply.modelCertificate.size(), c.length);
    EXPECT_TRUE(v.all()) << v.problem;
    EXPECT_EQ(Bytes(r.out.begin() + static_cast<std::ptrdiff_t>(c.length) + 360, r.out.end()),
              Bytes(kReplyBuffer - c.length - 360, 0))
        << "zeros past the reply";

    const Bytes nonce = pattern(0x21, 32);
    Reply re = host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, harness::reconnectRequest(nonce), 34);
    ASSERT_EQ(re.status, STATUS_SUCCESS);
    EXPECT_TRUE(harness::verifyReconnect(v.macKey, nonce, re.out));
    EXPECT_FALSE(harness::verifyReconnect(v.macKey, pattern(0x22, 32), re.out)) << "the MAC covers the nonce";
  }
}

// The verifier is no rubber stamp: a reply that lies in any checked field fails the right check.
TEST(SecureConnect, HarnessVerifierRefusesChangedReplies) {
  const size_t m = 807;
  const struct {
    const char* name;
    size_t at;  // byte of the reply changed
    bool mac, device, model, chain;
  } cases[] = {
      {"device random", 2 + 5, false, true, true, true},
      {"model certificate, its key", 36 + 262 + 20, false, true, false, false},
      {"model certificate, its padding", 36 + 500, false, true, true, false},
      {"device public key", 36 + m + 10, false, false, false, true},
      {"firmware hash", 36 + m + 130 + 3, false, false, true, true},
      {"model signature", 36 + m + 162 + 7, false, true, false, true},
      {"device signature", 36 + m + 226 + 9, false, false, true, true},
      {"MAC", 36 + m + 292 + 1, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    TestDevice& d = host.plug();
    d.sim->faults().editConnectReply([at = c.at](std::vector<uint8_t>& reply) { reply[at] ^= 0x01; });
    const harness::HostHandshake hs = harness::HostHandshake::make();
    Reply r = host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, hs.connectRequest(), kReplyBuffer);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << "the driver relays without looking";
    const harness::ConnectVerdict v = harness::verifyConnect(hs, r.out);
    ASSERT_TRUE(v.reply.problem.empty()) << v.reply.problem;
    EXPECT_EQ(v.macVerifies, c.mac);
    EXPECT_EQ(v.deviceSignatureVerifies, c.device);
    EXPECT_EQ(v.modelSignatureVerifies, c.model);
    EXPECT_EQ(v.chainVerifies, c.chain);
  }
}

}  // namespace
