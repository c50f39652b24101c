// The secure connection end to end: the service host relays the framework's connect and reconnect
// through a real adapter deliverable and the Oskory driver to the simulated sensor, and the
// harness verifier checks the answer as the framework would. A secure enrolment then commits the
// identity the session's MAC key gives the enrolment nonce (the sensor refuses any other), and a
// secure identification returns an authorization bound to the caller's nonce.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SecureConnectionVerifier.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_test.h"
#include "testcerts/TestCertificates.h"

namespace {

using harness::Bytes;
using platform::hosts::SecureConnectionResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

constexpr size_t kConnectOverhead = 374;  // header, MAC, random, keys, hash and signatures

simsensor::Touch Finger(const std::string& name) {
  simsensor::Touch touch;
  touch.finger = name;
  return touch;
}

// The account that enrols: the service begins its enrolments with a query for its SID.
// A user account's SID, S-1-5-21-x-y-z-rid: 28 bytes.
WINBIO_IDENTITY EnrollingAccount() {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = 28;
  const uint8_t sid[28] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0x31, 0x42, 0x53, 0x64,
                           0x75, 0x86, 0x97, 0x08, 0xA9, 0xBA, 0xCB, 0x0C, 0xE9, 0x03, 0, 0};
  std::memcpy(id.Value.AccountSid.Data, sid, sizeof sid);
  return id;
}

WINBIO_IDENTITY SecureId(const Bytes& value) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SECURE_ID;
  std::memcpy(id.Value.SecureId, value.data(), sizeof id.Value.SecureId);
  return id;
}

uint32_t Word(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The answer of the adapter turned back into the driver's reply, for the verifier: the device's
// random, claim and MAC with their length fields.
Bytes ReplyOf(const Bytes& data) {
  const uint32_t model = Word(data, 8);
  auto put = [](Bytes& b, const uint8_t* from, size_t n) {
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.insert(b.end(), from, from + n);
  };
  Bytes reply;
  put(reply, data.data() + 52, 32);
  put(reply, data.data() + 84, model + 290);
  put(reply, data.data() + 20, 32);
  return reply;
}

Bytes RandomNonce() { return harness::HostHandshake::make().nonce; }

class SecureStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();
  }
  void TearDown() override {
    unit.reset();
    host.unload();
  }
  void start(simsensor::SimConfig config = {}) {
    config.strictSecureIdentity = true;
    stack.start(config);
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll"), S_OK);
    openUnit();
  }
  void openUnit() {
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->attach().ok());
    ASSERT_EQ(unit->openDatabase(), S_OK);
    ASSERT_TRUE(unit->pipelineInit().ok());
    ASSERT_TRUE(unit->activate().ok());
  }
  // A connect through the adapter, checked by the verifier; the session's MAC key.
  Bytes connect(const testcerts::CertificateChain& chain) {
    const harness::HostHandshake hs = harness::HostHandshake::make();
    const SecureConnectionResult r = unit->connectSecure(hs.connectRequest());
    EXPECT_EQ(r.result, S_OK);
    if (r.result != S_OK) return {};
    EXPECT_EQ(r.data.size(), kConnectOverhead + chain.ModelSize + chain.Ca1Size + chain.Ca2Size);
    EXPECT_EQ(Word(r.data, 0), 3359u);
    EXPECT_EQ(Word(r.data, 8), chain.ModelSize);
    EXPECT_EQ(Word(r.data, 12), chain.Ca1Size);
    EXPECT_EQ(Word(r.data, 16), chain.Ca2Size);
    const size_t ca1 = kConnectOverhead + chain.ModelSize;
    EXPECT_EQ(Bytes(r.data.begin() + ca1, r.data.begin() + ca1 + chain.Ca1Size),
              Bytes(chain.Ca1, chain.Ca1 + chain.Ca1Size));
    const harness::ConnectVerdict v = harness::verifyConnect(hs, ReplyOf(r.data));
    EXPECT_TRUE(v.macVerifies) << v.problem;
    EXPECT_TRUE(v.deviceSignatureVerifies) << v.problem;
    EXPECT_TRUE(v.modelSignatureVerifies) << v.problem;
    EXPECT_TRUE(v.chainVerifies) << v.problem;
    return v.macKey;
  }
  // A reconnect through the adapter whose MAC verifies under `macKey`.
  void reconnect(const Bytes& macKey, const testcerts::CertificateChain& chain) {
    const Bytes nonce = RandomNonce();
    const SecureConnectionResult r = unit->connectSecure(harness::reconnectRequest(nonce));
    ASSERT_EQ(r.result, S_OK);
    ASSERT_EQ(r.data.size(), 52u);
    EXPECT_EQ(Word(r.data, 0), 52u);
    EXPECT_EQ(Word(r.data, 8), chain.ModelSize);
    Bytes reply = {32, 0};
    reply.insert(reply.end(), r.data.begin() + 20, r.data.begin() + 52);
    EXPECT_TRUE(harness::verifyReconnect(macKey, nonce, reply));
  }
  // A secure enrolment: the authenticated begin's nonce, the samples, the commit of `identity`.
  HRESULT enroll(const std::string& finger, const Bytes& macKey, Bytes* identity) {
    const auto begin = unit->enrollBeginAuthenticated(EnrollingAccount(), 2);
    EXPECT_EQ(begin.result, S_OK);
    if (begin.result != S_OK) return begin.result;
    EXPECT_EQ(begin.nonce.size(), 32u);
    EXPECT_NE(begin.nonce, Bytes(32, 0)) << "the sensor's enrolment nonce";
    *identity = harness::enrolmentIdentity(macKey, begin.nonce);
    for (int samples = 0; samples < 20; ++samples) {
      stack.sim->touch(Finger(finger));
      const auto sample = unit->enrollCapture();
      if (FAILED(sample.result())) return sample.result();
      if (sample.complete()) break;
    }
    return unit->enrollCommit(SecureId(*identity), 2).result;
  }
  // A secure identification of `finger`, its authorization verified under `macKey`.
  void identifies(const std::string& finger, const Bytes& macKey, const Bytes& identity) {
    const Bytes nonce = RandomNonce();
    stack.sim->touch(Finger(finger));
    const auto r = unit->identifyAuthenticated(nonce);
    ASSERT_EQ(r.match.result, S_OK);
    EXPECT_EQ(r.match.identity.Type, static_cast<WINBIO_IDENTITY_TYPE>(WINBIO_ID_TYPE_SECURE_ID));
    const Bytes got(r.match.identity.Value.SecureId, r.match.identity.Value.SecureId + 32);
    EXPECT_EQ(got, identity);
    EXPECT_EQ(r.match.subFactor, 2);
    ASSERT_EQ(r.authorization.size(), 32u);
    EXPECT_TRUE(harness::verifyMatchAuthorization(macKey, nonce, got, r.authorization));
  }

  StateRoot root;
  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

// Each model certificate of the table, held by the sensor: the connect verifies and a reconnect's
// MAC verifies under the same session.
TEST_F(SecureStackTest, ConnectAndReconnectWithEachCarriedCertificate) {
  const simsensor::ModelCertificate models[] = {simsensor::ModelCertificate::A, simsensor::ModelCertificate::B,
                                                simsensor::ModelCertificate::C};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(testcerts::kChains[i].ModelSize);
    unit.reset();
    host.unload();
    stack.driver.unload();
    simsensor::SimConfig config;
    config.modelCertificate = models[i];
    start(config);
    const Bytes macKey = connect(testcerts::kChains[i]);
    ASSERT_FALSE(macKey.empty());
    reconnect(macKey, testcerts::kChains[i]);
  }
}

// A secure enrolment commits the identity HMAC(MAC key, "enroll" 00 || enrolment nonce), which the
// sensor checks against its own session; a secure identification of that finger returns it with
// an authorization that verifies for the caller's nonce.
TEST_F(SecureStackTest, SecureEnrolmentAndIdentification) {
  start();
  const Bytes macKey = connect(testcerts::kChains[0]);
  ASSERT_FALSE(macKey.empty());
  Bytes identity;
  ASSERT_EQ(enroll("carol left thumb", macKey, &identity), S_OK);
  const auto slots = stack.sim->state().flash.slots;
  size_t committed = 0;
  for (const auto& slot : slots) {
    if (!slot.used) continue;
    ++committed;
    EXPECT_EQ(Bytes(slot.identity.begin(), slot.identity.end()), identity);
    EXPECT_EQ(slot.kind, 1) << "a secure identifier";
  }
  EXPECT_EQ(committed, 1u);
  identifies("carol left thumb", macKey, identity);
}

// The account enrols its finger again on a new unit: the enrolment begin's query for the account
// finds no record of its SID, and with the secure session set the storage purges the account's
// earlier secure enrolment, its record and its template slot on the sensor, before the new one
// begins.
TEST_F(SecureStackTest, EnrolmentBeginPurgesTheAccountsEarlierSecureEnrolment) {
  start();
  const Bytes first = connect(testcerts::kChains[0]);
  ASSERT_FALSE(first.empty());
  Bytes identity;
  ASSERT_EQ(enroll("erin right index", first, &identity), S_OK);
  auto usedSlots = [&] {
    size_t used = 0;
    for (const auto& slot : stack.sim->state().flash.slots) used += slot.used ? 1 : 0;
    return used;
  };
  ASSERT_EQ(usedSlots(), 1u);

  unit.reset();
  openUnit();
  const Bytes second = connect(testcerts::kChains[0]);
  ASSERT_FALSE(second.empty());
  unit->clearSlotCalls();
  const auto begin = unit->enrollBeginAuthenticated(EnrollingAccount(), 2);
  EXPECT_EQ(begin.result, S_OK);
  const auto calls = unit->slotCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Storage.QueryBySubject");
  EXPECT_EQ(usedSlots(), 0u) << "the account's earlier template went at the enrolment begin";
  std::vector<platform::hosts::StoredRecord> left;
  WINBIO_IDENTITY wildcard = {};
  wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
  wildcard.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  ASSERT_EQ(unit->records(wildcard, 2, left), S_OK);
  EXPECT_TRUE(left.empty()) << "and its record with it";
}

// The sensor restarts: its session is gone, so the framework's reconnect is refused by the sensor
// and relayed as a failed request; a new connect verifies with the new firmware key, its
// reconnect verifies, and the finger enrolled before the restart identifies under the new keys.
TEST_F(SecureStackTest, ReconnectAfterASensorRestart) {
  start();
  const Bytes before = connect(testcerts::kChains[0]);
  ASSERT_FALSE(before.empty());
  Bytes identity;
  ASSERT_EQ(enroll("dave right index", before, &identity), S_OK);

  unit.reset();
  stack.driver.unload();
  stack.sim->disconnect();
  stack.sim->reconnect();
  ASSERT_EQ(stack.driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll"), STATUS_SUCCESS);
  stack.device = stack.driver.plug(stack.sim);
  ASSERT_EQ(stack.device->phase(), platform::umdf::DevicePhase::Started);
  openUnit();

  const SecureConnectionResult refused = unit->connectSecure(harness::reconnectRequest(RandomNonce()));
  EXPECT_EQ(static_cast<uint32_t>(refused.result) & 0xFFFF0000u, 0xED040000u)
      << std::hex << static_cast<uint32_t>(refused.result);
  EXPECT_TRUE(refused.data.empty());

  const Bytes after = connect(testcerts::kChains[0]);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before) << "a new session";
  reconnect(after, testcerts::kChains[0]);
  identifies("dave right index", after, identity);
}

// The sensor presents a certificate the adapter does not carry: by length, or the same length with
// other bytes. The relay refuses both before the framework sees an answer.
TEST_F(SecureStackTest, ACertificateTheAdapterDoesNotCarry) {
  struct Case {
    const char* what;
    Bytes certificate;
    HRESULT expected;
  };
  Bytes changed(testcerts::kModelC, testcerts::kModelC + sizeof testcerts::kModelC);
  changed[200] ^= 0x01;
  const Case cases[] = {
      {"900 bytes", Bytes(900, 0x30), static_cast<HRESULT>(0xED050001)},
      {"the 846-byte certificate with one byte changed", changed, static_cast<HRESULT>(0xED050002)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    unit.reset();
    host.unload();
    stack.driver.unload();
    simsensor::SimConfig config;
    config.modelCertificate = simsensor::ModelCertificate::C;
    config.modelCertificateBytes = k.certificate;
    start(config);
    const harness::HostHandshake hs = harness::HostHandshake::make();
    const SecureConnectionResult r = unit->connectSecure(hs.connectRequest());
    EXPECT_EQ(r.result, k.expected);
    EXPECT_TRUE(r.data.empty());
  }
}

}  // namespace
