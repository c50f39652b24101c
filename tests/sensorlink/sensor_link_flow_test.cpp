// Enrolment and identification through the driver host as the adapter runs them: the capture
// commands through the link's pass-throughs, fingers placed on the simulated sensor, then the
// sample check, duplicate check, commit and match requests; in the plain and secure forms, and on
// a multi-host sensor whose store also holds another computer's templates.
#include "LinkHostRig.h"
#include "MocIoctl.h"
#include "SecureConnectionVerifier.h"
#include "SensorDevice.h"
#include "platform/console_session.h"
#include "platform/win32_services_test.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::Reply;
using linkhost::TestDevice;
using simsensor::SimConfig;
using simsensor::SimState;
using simsensor::Touch;

namespace {

// Purpose byte of an enrolment capture. The same value goes to StartCapture, to GetCaptureStatus
// and as the one input byte of IOCTL_MOC_CHECK_SAMPLE, so each sample is checked under the purpose
// it was captured for.
constexpr uint8_t kEnrol = 4;
// Purpose byte of an identification capture, used the same way before a match.
constexpr uint8_t kIdentify = 2;

// Builds a 32-byte identity whose byte i is seed + 3*i, wrapping at 256. Seed 0x11 gives 0x11,
// 0x14, 0x17 and ends at 0x6E, so each seed used here gives an identity the tests can tell apart
// in replies and in the simulated flash.
Bytes identityOf(uint8_t seed) {
  Bytes id(32);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + 3 * i);
  return id;
}

// Reads four bytes at `at` as a little-endian unsigned value, with no bounds check, so the reply
// must hold at+4 bytes; C0 D4 01 00 gives 120000. The top byte is widened to uint32_t before its
// 24-bit shift so a value of 0x80 or more does not shift into the sign bit of an int.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Drives one device through a host: captures go straight to the device's link, and the later steps
// go as requests through host.ioctl. It keeps references, so the Host and TestDevice must outlive
// it.
class Flow {
 public:
  Flow(Host& host, TestDevice& d) : host_(host), d_(d) {}

  // Places `finger` and runs a capture for `purpose` to its end through the link, polling 64 ms
  // apart as the capture path does.
  void capture(const std::string& finger, uint8_t purpose, uint8_t sampleStatus = 0) {
    // The touch is placed before StartCapture so the capture has a finger. captureTimeUs comes
    // back as the capture-time metric of a match, and a nonzero sampleStatus comes back as the
    // sample check's result.
    Touch t;
    t.finger = finger;
    t.sampleStatus = sampleStatus;
    t.captureTimeUs = 120000;
    d_.sim->touch(t);
    ASSERT_EQ(d_.link->StartCapture(purpose), STATUS_SUCCESS);
    // The 0xEE first byte makes the loop poll at least once. Polling stops as soon as the sensor
    // reports 0, and after ten polls of 64 ms the assertion below fails. ASSERT_* here return only
    // from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    UCHAR status[5] = {0xEE};
    for (int poll = 0; poll < 10 && status[0] != 0; ++poll) {
      platform::test::runFor(64);
      ASSERT_EQ(d_.link->GetCaptureStatus(purpose, status), STATUS_SUCCESS);
    }
    ASSERT_EQ(status[0], 0) << "capture finished";
  }
  Reply request(ULONG code, const Bytes& in, size_t out) { return host_.ioctl(d_, code, in, out); }
  // Enrols `finger` into `slot` with good samples and commits it: the outcome of each step.
  void enrol(const std::string& finger, uint8_t slot, uint8_t subfactor, const Bytes& identity, size_t samples) {
    // With a secure session the begin asks for 32 output bytes, the enrolment nonce; the plain
    // form asks for none.
    size_t nonceOut = d_.link->SecureSessionFlag() != 0 ? 32 : 0;
    ASSERT_EQ(request(IOCTL_MOC_ENROLL_BEGIN, {slot}, nonceOut).status, STATUS_SUCCESS);
    for (size_t i = 0; i < samples; ++i) {
      capture(finger, kEnrol);
      Reply sample = request(IOCTL_MOC_CHECK_SAMPLE, {kEnrol}, 9);
      ASSERT_EQ(sample.status, STATUS_SUCCESS);
      ASSERT_EQ(sample.out[0], 0) << "good sample " << i;
    }
    // In the 35-byte duplicate reply a nonzero byte 1 means no duplicate was found. The plain test
    // shows 0 there when one exists, followed by the duplicate's subfactor and identity.
    Reply duplicate = request(IOCTL_MOC_CHECK_DUPLICATE, {}, 35);
    ASSERT_EQ(duplicate.status, STATUS_SUCCESS);
    ASSERT_NE(duplicate.out[1], 0) << "no duplicate";
    // The commit input is the subfactor byte followed by the 32-byte identity, 33 bytes in all.
    Bytes commit = identity;
    commit.insert(commit.begin(), subfactor);
    ASSERT_EQ(request(IOCTL_MOC_ENROLL_COMMIT, commit, 0).status, STATUS_SUCCESS);
  }
  // A plain match sends no input and offers 62 output bytes; a secure match sends a 32-byte nonce
  // of 0x6E and offers 94. Reply.information tells how many the link filled: 42 plain without
  // extended length, 74 secure without it, 94 secure with it.
  Reply match(const std::string& finger) {
    capture(finger, kIdentify);
    if (d_.link->SecureSessionFlag() == 0) return request(IOCTL_MOC_MATCH, {}, 62);
    return request(IOCTL_MOC_MATCH, Bytes(32, 0x6E), 94);
  }

 private:
  Host& host_;
  TestDevice& d_;
};

// Three samples per enrolment, so enrol with 3 good samples reaches the commit, and the slot and
// subfactor passed to enrol show up in the simulated flash.
TEST(LinkFlows, PlainEnrolmentDuplicateAndMatchOfScriptedFingers) {
  platform::test::consoleSession().reset();
  Host host;
  SimConfig config;
  config.samplesPerEnrollment = 3;
  TestDevice& d = host.plug(config);
  Flow flow(host, d);
  const Bytes alice = identityOf(0x11);
  ASSERT_NO_FATAL_FAILURE(flow.enrol("alice-right-index", 1, 2, alice, 3));
  auto slot = d.sim->state().flash.slots[1];
  EXPECT_TRUE(slot.used);
  EXPECT_EQ(slot.subfactor, 2);

  Reply matched = flow.match("alice-right-index");
  ASSERT_EQ(matched.status, STATUS_SUCCESS);
  // The plain match layout checked below: byte 0 the result, byte 1 the subfactor, bytes 2..33 the
  // identity, then the capture time at 34 and the compare time at 38.
  ASSERT_EQ(matched.information, 42u) << "no extended length: 42 bytes";
  EXPECT_EQ(matched.out[0], 0);
  EXPECT_EQ(matched.out[1], 2);
  EXPECT_EQ(Bytes(matched.out.begin() + 2, matched.out.begin() + 34), alice);
  EXPECT_EQ(le32(matched.out, 34), 120000u) << "capture time";
  EXPECT_EQ(le32(matched.out, 38), 30000u) << "compare time";

  // An unenrolled finger gives result 11 with the subfactor and identity bytes zeroed.
  Reply other = flow.match("bob-left-thumb");
  EXPECT_EQ(other.out[0], 11) << "no match";
  EXPECT_EQ(Bytes(other.out.begin() + 1, other.out.begin() + 34), Bytes(33, 0));

  // A capture with sample status 7: the sample check reports 7, and a match on that sample gives
  // 12 instead of a match.
  flow.capture("alice-right-index", kIdentify, 7);
  EXPECT_EQ(flow.request(IOCTL_MOC_CHECK_SAMPLE, {kIdentify}, 9).out[0], 7) << "the sample's reject value";
  EXPECT_EQ(flow.request(IOCTL_MOC_MATCH, {}, 42).out[0], 12) << "a rejected sample does not match";

  // A second enrolment of the same finger: its first good sample shows the duplicate; a sample of
  // another finger is not counted; a commit without enough samples is refused.
  ASSERT_EQ(flow.request(IOCTL_MOC_ENROLL_BEGIN, {5}, 0).status, STATUS_SUCCESS);
  // A second enrolment of alice's finger. The duplicate reply shows result 0, byte 1 of 0 for a
  // found duplicate, the stored subfactor 2 and alice's identity in the last 32 bytes.
  flow.capture("alice-right-index", kEnrol);
  ASSERT_EQ(flow.request(IOCTL_MOC_CHECK_SAMPLE, {kEnrol}, 9).out[0], 0);
  Reply duplicate = flow.request(IOCTL_MOC_CHECK_DUPLICATE, {}, 35);
  EXPECT_EQ(duplicate.out[0], 0);
  EXPECT_EQ(duplicate.out[1], 0) << "a duplicate exists";
  EXPECT_EQ(duplicate.out[2], 2);
  EXPECT_EQ(Bytes(duplicate.out.begin() + 3, duplicate.out.end()), alice);
  flow.capture("carol-ring", kEnrol);
  EXPECT_EQ(flow.request(IOCTL_MOC_CHECK_SAMPLE, {kEnrol}, 9).out[0], 10) << "another finger";
  Bytes commit = identityOf(0x70);
  commit.insert(commit.begin(), 3);
  EXPECT_EQ(flow.request(IOCTL_MOC_ENROLL_COMMIT, commit, 0).status, STATUS_DATA_ERROR) << "one good sample of three";
  EXPECT_TRUE(d.sim->log().violations().empty());
}

TEST(LinkFlows, SecureFormsCarryTheNonceAndTheLongReplies) {
  platform::test::consoleSession().reset();
  Host host;
  SimConfig config;
  config.capability = {0x00, 0x00, 0x04};  // extended-length replies
  config.samplesPerEnrollment = 2;
  TestDevice& d = host.plug(config);
  // SecureSession is set on the device directly, with no connect, so SecureSessionFlag reads
  // nonzero and Flow takes the secure forms of begin and match. The commit then goes out as 0x0A85
  // and is stored with kind 1.
  d.link->Device->SecureSession = 1;
  Flow flow(host, d);
  const Bytes id = identityOf(0x90);
  ASSERT_NO_FATAL_FAILURE(flow.enrol("dana-middle", 3, 4, id, 2));
  EXPECT_EQ(d.sim->log().count(0x0945), 1u) << "secure begin with its nonce";
  EXPECT_EQ(d.sim->log().count(0x0A85), 1u) << "secure commit";
  EXPECT_EQ(d.sim->state().flash.slots[3].kind, 1) << "a secure identifier";

  // The log is cleared so that nth(0x0B85, 0) below finds the match's own nonce command.
  d.sim->log().clear();
  Reply matched = flow.match("dana-middle");
  ASSERT_EQ(matched.status, STATUS_SUCCESS);
  // With extended length the secure reply fills all 94 bytes: the identity at 2..33, then metrics
  // from byte 66, with the capture time there and the templates compared at 82.
  ASSERT_EQ(matched.information, 94u);
  EXPECT_EQ(d.sim->log().nth(0x0B85, 0)->dataOut, Bytes(32, 0x6E)) << "the request's nonce";
  EXPECT_EQ(matched.out[0], 0);
  EXPECT_EQ(matched.out[1], 4);
  EXPECT_EQ(Bytes(matched.out.begin() + 2, matched.out.begin() + 34), id);
  EXPECT_EQ(le32(matched.out, 66), 120000u) << "metrics after the authorization";
  EXPECT_EQ(le32(matched.out, 82), 1u) << "templates compared";

  Reply duplicate = flow.request(IOCTL_MOC_CHECK_DUPLICATE, {}, 35);
  EXPECT_EQ(duplicate.out[0], 1) << "a secure identity";
}

// A secure session set up by a connect through the link: the enrolment begin takes its secure
// form and brings the enrolment nonce, a strict sensor takes only the session's enrolment MAC over
// it as the identity, and the match's authorization verifies under the session's MAC key.
TEST(LinkFlows, SecureSessionFromAConnectCarriesTheSessionsMacs) {
  // strictSecureIdentity makes the sensor accept only the identity derived from the session, which
  // the flipped-bit commit below shows.
  platform::test::consoleSession().reset();
  Host host;
  SimConfig config;
  config.samplesPerEnrollment = 2;
  config.strictSecureIdentity = true;
  TestDevice& d = host.plug(config);
  const harness::HostHandshake hs = harness::HostHandshake::make();
  // The connect request from a fresh host handshake, with room for a 1206-byte reply.
  // verifyConnect checks that reply against the handshake and yields the session's MAC key.
  Reply connected = host.ioctl(d, IOCTL_MOC_CONNECT_SECURE, hs.connectRequest(), 1206);
  ASSERT_EQ(connected.status, STATUS_SUCCESS);
  ASSERT_EQ(d.link->SecureSessionFlag(), 1u);
  const harness::ConnectVerdict session = harness::verifyConnect(hs, connected.out);
  ASSERT_TRUE(session.all()) << session.problem;

  Flow flow(host, d);
  d.sim->log().clear();
  // Only the secure begin (0x0945) is logged, not the plain one (0x2005), and its 32 output bytes
  // are the nonce the identity is derived from.
  Reply begin = flow.request(IOCTL_MOC_ENROLL_BEGIN, {2}, 32);
  ASSERT_EQ(begin.status, STATUS_SUCCESS);
  ASSERT_EQ(begin.information, 32u);
  EXPECT_EQ(d.sim->log().count(0x0945), 1u) << "the secure begin";
  EXPECT_EQ(d.sim->log().count(0x2005), 0u);
  for (int i = 0; i < 2; ++i) {
    flow.capture("erin-ring", kEnrol);
    ASSERT_EQ(flow.request(IOCTL_MOC_CHECK_SAMPLE, {kEnrol}, 9).out[0], 0);
  }
  // The expected identity is computed from the MAC key and the begin's nonce. Flipping the low bit
  // of its first byte and prepending subfactor 3 gives a commit the strict sensor refuses, while
  // the exact identity is accepted and stored in slot 2.
  const Bytes identity = harness::enrolmentIdentity(session.macKey, begin.out);
  Bytes wrong = identity;
  wrong[0] ^= 0x01;
  wrong.insert(wrong.begin(), 3);
  EXPECT_EQ(flow.request(IOCTL_MOC_ENROLL_COMMIT, wrong, 0).status, STATUS_DATA_ERROR)
      << "another identity is refused";
  Bytes commit = identity;
  commit.insert(commit.begin(), 3);
  ASSERT_EQ(flow.request(IOCTL_MOC_ENROLL_COMMIT, commit, 0).status, STATUS_SUCCESS);
  const auto stored = d.sim->state().flash.slots[2].identity;
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), identity);

  // Without extended length the secure match fills 74 bytes: result, subfactor, the identity at
  // 2..33 and the 32-byte authorization at 34..65. The authorization must verify under the MAC key
  // over Flow::match's 0x6E nonce and fail for a 0x6F nonce.
  Reply matched = flow.match("erin-ring");
  ASSERT_EQ(matched.status, STATUS_SUCCESS);
  ASSERT_EQ(matched.information, 74u);
  ASSERT_EQ(matched.out[0], 0);
  const Bytes replied(matched.out.begin() + 2, matched.out.begin() + 34);
  EXPECT_EQ(replied, identity);
  const Bytes authorization(matched.out.begin() + 34, matched.out.begin() + 66);
  EXPECT_TRUE(harness::verifyMatchAuthorization(session.macKey, Bytes(32, 0x6E), replied, authorization));
  EXPECT_FALSE(harness::verifyMatchAuthorization(session.macKey, Bytes(32, 0x6F), replied, authorization))
      << "the authorization covers the match nonce";
}

TEST(LinkFlows, MultiHostSensorKeepsToThisHostsTemplates) {
  platform::test::consoleSession().reset();
  platform::test::smbios().reset();  // UUID 00 11 22 ... FF as stored, SMBIOS 3.3
  // thisHost is the stored UUID with its first four bytes reversed, the next two pairs each
  // swapped and the last eight unchanged. The link is expected to store it in this order with each
  // of this host's templates.
  const std::array<uint8_t, 16> thisHost = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  Host host;
  SimConfig config = SimConfig::profile(simsensor::Profile::MultiHostRich);
  config.samplesPerEnrollment = 1;
  TestDevice& d = host.plug(config);
  // Another computer enrolled the same finger in slot 0 under host slot 6.
  d.sim->editState([](SimState& s) {
    auto& t = s.flash.slots[0];
    t.used = true;
    t.subfactor = 9;
    t.hostSlot = 6;
    t.hostUuid.fill(0x42);
    t.finger = "erin-thumb";
    t.identity.fill(0x42);
  });
  // BindHostSlot runs before any request. The checks below show this host's slot as 7 in the
  // stored template, in byte 3 of the duplicate check and in byte 2 of the match.
  ASSERT_EQ(d.link->BindHostSlot(), STATUS_SUCCESS);
  Flow flow(host, d);
  EXPECT_EQ(flow.match("erin-thumb").out[0], 11) << "another host's template";

  const Bytes id = identityOf(0x21);
  ASSERT_NO_FATAL_FAILURE(flow.enrol("erin-thumb", 2, 1, id, 1));
  // The commit goes out as one command whose block length is 49, against the 32 of the plain
  // commit in the request table.
  auto commit = d.sim->log().commands(0x2185);
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].block.length, 49);
  auto stored = d.sim->state().flash.slots[2];
  EXPECT_EQ(stored.hostSlot, 7);
  EXPECT_EQ(stored.hostUuid, thisHost);
  EXPECT_EQ(d.sim->log().commands(0x1045).back().block.b3, 7);

  Reply matched = flow.match("erin-thumb");
  EXPECT_EQ(matched.out[0], 0);
  EXPECT_EQ(Bytes(matched.out.begin() + 2, matched.out.begin() + 34), id);
  EXPECT_EQ(d.sim->log().commands(0x2245).back().block.b2, 7);

  // The template list shows both hosts' long entries.
  Reply list = flow.request(IOCTL_MOC_GET_TEMPLATE_LIST, {}, 10 * 52);
  ASSERT_EQ(list.information, 520u);
  EXPECT_EQ(list.out[35], 6);
  EXPECT_EQ(list.out[2 * 52 + 35], 7);
  EXPECT_EQ(Bytes(list.out.begin() + 2 * 52 + 36, list.out.begin() + 3 * 52), Bytes(thisHost.begin(), thisHost.end()));
}

}  // namespace
