// The simulated sensor's secure connection on the wire: the connect payload's checks, the reply's
// layout for each model certificate and its reads by offset, reconnect, the states that refuse,
// a session that ends with the boot, seeded determinism and the reply-editing fault. The values
// themselves are checked by the harness verifier (the project's crypto client, which the sensor
// does not use).
#include <gtest/gtest.h>

#include "SecureConnectionVerifier.h"
#include "SensorHost.h"
#include "testcerts/TestCertificates.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes connectPayload(const harness::HostHandshake& hs) {
  Bytes p = {0x20, 0x00};
  p.insert(p.end(), hs.nonce.begin(), hs.nonce.end());
  p.insert(p.end(), {0x41, 0x00});
  p.insert(p.end(), hs.publicKey.begin(), hs.publicKey.end());
  return p;
}

Exchange connect(SensorHost& h, const Bytes& payload) {
  return h.exchange(CommandBlock::make(cmd::kConnect, 0, 0, static_cast<uint16_t>(payload.size())), payload);
}

Exchange readReply(SensorHost& h, uint32_t offset, uint16_t length) {
  return h.exchange(CommandBlock::make(cmd::kReadConnectResponse, 0, 0, length, offset));
}

Exchange reconnect(SensorHost& h, const Bytes& nonce) {
  Bytes p = {0x20, 0x00};
  p.insert(p.end(), nonce.begin(), nonce.end());
  return h.exchange(CommandBlock::make(cmd::kReconnect, 0, 0, static_cast<uint16_t>(p.size())), p);
}

TEST(SimSecure, ConnectReplyForEachModelCertificate) {
  const struct {
    ModelCertificate certificate;
    size_t length;
  } cases[] = {{ModelCertificate::A, 807}, {ModelCertificate::B, 808}, {ModelCertificate::C, 846}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SimConfig config;
    config.modelCertificate = c.certificate;
    SensorHost h(config);
    const harness::HostHandshake hs = harness::HostHandshake::make();
    ASSERT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
    // The whole reply in one read, zero-filled to the length asked; then in pieces by offset.
    Exchange whole = readReply(h, 0, 1206);
    ASSERT_EQ(whole.status, status::kSuccess);
    ASSERT_EQ(whole.reply.size(), 1206u);
    const size_t total = c.length + 360;
    EXPECT_EQ(whole.reply[34] | (whole.reply[35] << 8), static_cast<int>(c.length + 290)) << "claim length";
    EXPECT_EQ(Bytes(whole.reply.begin() + static_cast<std::ptrdiff_t>(total), whole.reply.end()),
              Bytes(1206 - total, 0));
    const harness::ConnectVerdict v = harness::verifyConnect(hs, whole.reply);
    EXPECT_TRUE(v.all()) << v.problem;
    Exchange tail = readReply(h, 1000, 300);
    ASSERT_EQ(tail.status, status::kSuccess);
    Bytes expected(whole.reply.begin() + 1000, whole.reply.end());
    expected.resize(300, 0);
    EXPECT_EQ(tail.reply, expected);
  }
}

TEST(SimSecure, StatesAndPayloadsThatAreRefused) {
  SensorHost h;
  const harness::HostHandshake hs = harness::HostHandshake::make();
  const Bytes nonce(32, 0x42);
  EXPECT_EQ(readReply(h, 0, 64).status, status::kNoSecureSession) << "no connect since boot";
  EXPECT_EQ(reconnect(h, nonce).status, status::kNoSecureSession);
  EXPECT_EQ(h.command(cmd::kReadReconnectResponse, 0, 34).status, status::kNoSecureSession);

  Bytes shortNonce = connectPayload(hs);
  shortNonce[0] = 31;
  EXPECT_EQ(connect(h, shortNonce).status, status::kBadParameter);
  Bytes offCurve = connectPayload(hs);
  offCurve[100] ^= 0x01;
  EXPECT_EQ(connect(h, offCurve).status, status::kCryptoFailure);
  EXPECT_EQ(readReply(h, 0, 64).status, status::kNoSecureSession) << "a refused connect leaves no session";

  ASSERT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
  EXPECT_EQ(h.command(cmd::kReadReconnectResponse, 0, 34).status, status::kWrongState) << "no reconnect yet";
  Bytes wrongLength = {0x1F, 0x00};
  wrongLength.insert(wrongLength.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(h.exchange(CommandBlock::make(cmd::kReconnect, 0, 0, 34), wrongLength).status, status::kBadParameter);
  ASSERT_EQ(reconnect(h, nonce).status, status::kSuccess);
  Exchange re = h.command(cmd::kReadReconnectResponse, 0, 40);
  ASSERT_EQ(re.status, status::kSuccess);
  const harness::ConnectVerdict v = harness::verifyConnect(hs, readReply(h, 0, 1206).reply);
  EXPECT_TRUE(harness::verifyReconnect(v.macKey, nonce, Bytes(re.reply.begin(), re.reply.begin() + 34)));
  EXPECT_EQ(Bytes(re.reply.begin() + 34, re.reply.end()), Bytes(6, 0)) << "zero-filled to the length asked";

  // The session ends with the boot.
  h.sim->disconnect();
  h.sim->reconnect();
  EXPECT_EQ(reconnect(h, nonce).status, status::kNoSecureSession);
  EXPECT_EQ(readReply(h, 0, 64).status, status::kNoSecureSession);
}

TEST(SimSecure, SeededSensorsAnswerAlikeAndEachBootHasItsFirmwareKey) {
  const harness::HostHandshake hs = harness::HostHandshake::make();
  auto replyOf = [&](SensorHost& h) {
    EXPECT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
    return readReply(h, 0, 1167).reply;
  };
  SimConfig config;
  config.seed = 7;
  SensorHost one(config), two(config);
  const Bytes first = replyOf(one);
  EXPECT_EQ(replyOf(two), first) << "same seed, same device random and firmware key";
  const Bytes again = replyOf(one);
  EXPECT_NE(Bytes(again.begin() + 2, again.begin() + 34), Bytes(first.begin() + 2, first.begin() + 34))
      << "a new device random per connect";
  const size_t firmwareKey = 36 + 807 + 65;
  EXPECT_EQ(Bytes(again.begin() + firmwareKey, again.begin() + firmwareKey + 65),
            Bytes(first.begin() + firmwareKey, first.begin() + firmwareKey + 65))
      << "one firmware key per boot";
  one.sim->disconnect();
  one.sim->reconnect();
  const Bytes rebooted = replyOf(one);
  EXPECT_NE(Bytes(rebooted.begin() + firmwareKey, rebooted.begin() + firmwareKey + 65),
            Bytes(first.begin() + firmwareKey, first.begin() + firmwareKey + 65))
      << "a new firmware key pair at the next boot";
  EXPECT_TRUE(harness::verifyConnect(hs, rebooted).all());
}

TEST(SimSecure, PresentedCertificateAndReplyEdits) {
  SimConfig config;
  config.modelCertificateBytes = Bytes(900, 0x30);
  SensorHost h(config);
  const harness::HostHandshake hs = harness::HostHandshake::make();
  ASSERT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
  Exchange r = readReply(h, 0, 1260);
  EXPECT_EQ(r.reply[34] | (r.reply[35] << 8), 1190) << "a 900-byte certificate";
  const harness::ConnectVerdict v = harness::verifyConnect(hs, r.reply);
  EXPECT_TRUE(v.macVerifies && v.deviceSignatureVerifies) << "the session is sound";
  EXPECT_FALSE(v.modelSignatureVerifies);
  EXPECT_FALSE(v.chainVerifies);

  h.sim->faults().editConnectReply([](Bytes& reply) { reply[0] = 31; });
  ASSERT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
  EXPECT_EQ(readReply(h, 0, 2).reply, (Bytes{31, 0}));
  h.sim->faults().clear();
  ASSERT_EQ(connect(h, connectPayload(hs)).status, status::kSuccess);
  EXPECT_EQ(readReply(h, 0, 2).reply, (Bytes{32, 0}));
}

}  // namespace
