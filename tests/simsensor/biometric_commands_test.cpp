// The simulated sensor's biometric, capture and template commands: the template store with its
// enrolment, the entries of the template list, capture status, the replies that carry an outcome
// byte, secure match, and refusals that keep their reply.
#include <gtest/gtest.h>

#include <functional>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes pattern(uint8_t first, size_t n = 32) {
  // The bytes count up from first and wrap past 0xFF, giving each slot or call a recognisable
  // fill.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A sensor that commits an open enrolment without its samples: the store's tests need no fingers.
SimConfig relaxed(SimConfig config = SimConfig{}) {
  config.relaxedEnrollment = true;
  return config;
}

// Opens an enrolment on `slot` and commits `identity` with `code` (0x2185 or 0x0A85).
Exchange enrol(SensorHost& host, uint8_t slot, uint16_t code, uint8_t subfactor, const Bytes& identity) {
  // This is an EXPECT, not an ASSERT, so the commit still runs and its status reaches the caller
  // even if the begin is refused.
  EXPECT_EQ(host.command(cmd::kEnrollBegin, slot).status, 0);
  // The commit announces the identity's size as its OUT length and sends the identity as the data
  // phase. The subfactor goes in the byte after the code.
  return host.exchange(CommandBlock::make(code, subfactor, 0, static_cast<uint16_t>(identity.size())), identity);
}

TEST(SimTemplates, CommitStoresTheIdentityKindItsShapeSays) {
  Bytes sid(32, 0);
  sid[0] = 0x01;
  sid[1] = 0x05;
  // Revision 1 and 5 sub-authorities: 8 header bytes plus 5 × 4 make 28 bytes, and the rest stays
  // zero.
  for (size_t i = 2; i < 28; ++i) sid[i] = static_cast<uint8_t>(i);
  // S-1-5-32-544, 16 bytes; S-1-5-18, 12 bytes: shorter than a GUID's 16 bytes, still SIDs.
  Bytes shortSid = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  shortSid.resize(32, 0);
  Bytes system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  system.resize(32, 0);
  Bytes guid = pattern(0x10, 16);
  guid.resize(32, 0);
  // Revision 1 and a count of 6 (or 0) sub-authorities is no SID the identity field holds.
  Bytes notSid = guid;
  notSid[0] = 0x01;
  notSid[1] = 0x06;
  Bytes noSubAuthority = notSid;
  noSubAuthority[1] = 0;
  // Five sub-authorities and a byte after them: no SID either.
  Bytes sidAndMore = sid;
  sidAndMore[28] = 0x7F;
  struct Case {
    const char* name;
    uint16_t code;
    Bytes identity;
    uint8_t kind;
  } cases[] = {
      {"secure commit", cmd::kSecureEnrollCommit, pattern(0x40), 1},
      {"wildcard", cmd::kEnrollCommit, Bytes(32, 0), 0},
      {"GUID", cmd::kEnrollCommit, guid, 2},
      {"account SID", cmd::kEnrollCommit, sid, 0},
      {"SID of 16 bytes", cmd::kEnrollCommit, shortSid, 0},
      {"SID of 12 bytes", cmd::kEnrollCommit, system, 0},
      {"six sub-authorities in 16 bytes", cmd::kEnrollCommit, notSid, 2},
      {"no sub-authority in 16 bytes", cmd::kEnrollCommit, noSubAuthority, 2},
      {"a SID's 28 bytes and one more", cmd::kEnrollCommit, sidAndMore, 1},
      {"secure identifier without a session", cmd::kEnrollCommit, pattern(0x40), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorHost host(relaxed());
    ASSERT_EQ(enrol(host, 3, c.code, 7, c.identity).status, 0);
    // The list reads 10 entries of 35 bytes each.
    Exchange list = host.command(cmd::kReadTemplateList, 0, 10 * 35);
    ASSERT_EQ(list.status, 0);
    // Slot 3's entry starts at 3 × 35 = 105.
    Bytes entry(list.reply.begin() + 3 * 35, list.reply.begin() + 4 * 35);
    // An entry is the used flag 1, the kind, subfactor 7, then the 32 identity bytes.
    Bytes expected = {1, c.kind, 7};
    expected.insert(expected.end(), c.identity.begin(), c.identity.end());
    EXPECT_EQ(entry, expected);
    Bytes others = list.reply;
    // Entry 3 is zeroed so that the whole remaining list must be zero.
    std::fill(others.begin() + 3 * 35, others.begin() + 4 * 35, 0);
    EXPECT_EQ(others, Bytes(others.size(), 0)) << "every other entry is free";
  }
}

TEST(SimTemplates, LongEntriesCarryTheHostAndSecureIdentitiesMayBeHashed) {
  SimConfig config = relaxed(SimConfig::profile(Profile::MultiHostRich));  // long entries, identity hash
  SensorHost host(config);
  Bytes commit = pattern(0x40);
  // In long-entry mode a commit is 32 identity bytes, a host-slot byte and a 16-byte UUID, 49
  // bytes in all.
  commit.push_back(2);  // host slot
  Bytes uuid = pattern(0xA0, 16);
  commit.insert(commit.end(), uuid.begin(), uuid.end());
  // The begin inside enrol succeeds and only the 32-byte commit is refused. The enrolment of slot
  // 0 stays open, so the 49-byte commit below needs no new begin.
  EXPECT_EQ(enrol(host, 0, cmd::kEnrollCommit, 1, pattern(0x40)).status, status::kBadParameter)
      << "a 32-byte commit in long-entry mode";
  ASSERT_EQ(host.exchange(CommandBlock::make(cmd::kEnrollCommit, 1, 0, 49), commit).status, 0);
  // The single long entry is 52 bytes: used flag, kind, one unchecked byte, the 32-byte hash, the
  // host slot at 35 and the UUID from 36.
  Exchange list = host.command(cmd::kReadTemplateList, 0, 52);
  ASSERT_EQ(list.reply.size(), 52u);
  // SHA-256 of the bytes 40 41 .. 5F, worked out apart from any library the project links.
  const uint8_t hash[32] = {0xCA, 0x2A, 0x4F, 0xE7, 0x27, 0xFA, 0xAE, 0xCF, 0x16, 0xEC, 0xD1, 0x30, 0xA8, 0x6E, 0x08, 0x85,
                            0xC5, 0x54, 0x0C, 0x05, 0x37, 0x53, 0x40, 0x44, 0x50, 0x71, 0xC0, 0x65, 0x75, 0x55, 0xFD, 0x42};
  EXPECT_EQ(list.reply[0], 1);
  EXPECT_EQ(list.reply[1], 1);
  EXPECT_EQ(Bytes(list.reply.begin() + 3, list.reply.begin() + 35), Bytes(hash, hash + 32));
  EXPECT_EQ(list.reply[35], 2);
  EXPECT_EQ(Bytes(list.reply.begin() + 36, list.reply.end()), uuid);
  // Only the list shows the hash; the flash slot keeps the committed identity.
  EXPECT_EQ(host.sim->state().flash.slots[0].identity[0], 0x40) << "kept raw";
}

TEST(SimTemplates, RefusalsOfTheStore) {
  struct Case {
    const char* name;
    std::function<Exchange(SensorHost&)> run;
    uint8_t status;
  } cases[] = {
      {"begin past the last slot", [](SensorHost& h) { return h.command(cmd::kEnrollBegin, 10); },
       status::kSlotOutOfRange},
      {"begin on a used slot",
       [](SensorHost& h) {
         // The enrolment's status is not checked; what matters is that slot 2 is used before the
         // second begin.
         enrol(h, 2, cmd::kEnrollCommit, 1, pattern(1));
         return h.command(cmd::kEnrollBegin, 2);
       },
       status::kSlotInUse},
      {"commit without an enrolment",
       [](SensorHost& h) { return h.exchange(CommandBlock::make(cmd::kEnrollCommit, 1, 0, 32), pattern(1)); },
       status::kWrongState},
      {"commit of subfactor 0", [](SensorHost& h) { return enrol(h, 2, cmd::kEnrollCommit, 0, pattern(1)); },
       status::kBadParameter},
      {"delete past the last slot", [](SensorHost& h) { return h.command(cmd::kDeleteTemplate, 10); },
       status::kSlotOutOfRange},
      {"match nonce of 31 bytes",
       [](SensorHost& h) { return h.exchange(CommandBlock::make(cmd::kSecureMatchNonce, 0, 0, 31), pattern(1, 31)); },
       status::kBadParameter},
  };
  for (const Case& c : cases) {
    SensorHost host(relaxed());
    EXPECT_EQ(c.run(host).status, c.status) << c.name;
  }
}

TEST(SimTemplates, DeleteOneOrEverySlot) {
  SensorHost host(relaxed());
  for (uint8_t slot : {1, 4, 6}) ASSERT_EQ(enrol(host, slot, cmd::kEnrollCommit, 1, pattern(slot)).status, 0);
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 4).status, 0);
  // Deleting a slot that is already free still succeeds.
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 4).status, 0) << "a free slot deletes fine";
  auto slots = host.sim->state().flash.slots;
  EXPECT_TRUE(slots[1].used && !slots[4].used && slots[6].used);
  // Slot 0xFF deletes every slot at once.
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 0xFF).status, 0);
  for (const auto& s : host.sim->state().flash.slots) EXPECT_FALSE(s.used);
}

TEST(SimCapture, StatusPollsAnswerNoFingerUnlessScripted) {
  SensorHost host;
  host.sim->editState([](SimState& s) { s.volatileState.captureTimeUs = 0x01020304; });
  ASSERT_EQ(host.command(cmd::kStartCapture, 2).status, 0);
  EXPECT_EQ(host.sim->state().volatileState.capturePurpose, std::optional<uint8_t>(2));
  // The scripted statuses are answered in order, then polls fall back to the unscripted 1, giving
  // 3, 0, 1.
  host.sim->faults().captureStatuses({3, 0});
  std::vector<uint8_t> seen;
  for (int i = 0; i < 3; ++i) {
    Exchange x = host.command(cmd::kGetCaptureStatus, 2, 5);
    ASSERT_EQ(x.reply.size(), 5u);
    // Each reply carries the capture time little-endian after its status byte: 0x01020304 becomes
    // 04 03 02 01.
    EXPECT_EQ(Bytes(x.reply.begin() + 1, x.reply.end()), (Bytes{4, 3, 2, 1})) << "the capture time";
    seen.push_back(x.reply[0]);
  }
  EXPECT_EQ(seen, (Bytes{3, 0, 1}));
  // After the three polls the capture purpose is cleared. The lines below show that a cancel
  // clears it too.
  EXPECT_FALSE(host.sim->state().volatileState.capturePurpose.has_value()) << "a finished capture disarms";
  ASSERT_EQ(host.command(cmd::kStartCapture, 2).status, 0);
  ASSERT_EQ(host.command(cmd::kCancelCapture, 2).status, 0);
  EXPECT_FALSE(host.sim->state().volatileState.capturePurpose.has_value());
}

TEST(SimReplies, OutcomeByteOfSampleDuplicateAndMatch) {
  struct Case {
    uint16_t code;
    uint16_t length;
    uint8_t natural;  // without a finished sample or an enrolment
  } cases[] = {{cmd::kCheckSample, 9, 12}, {cmd::kCheckDuplicate, 34, 1}, {cmd::kMatch, 42, 12}, {cmd::kMatch, 62, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SensorHost host;
    Exchange x = host.command(c.code, 0, c.length);
    EXPECT_EQ(x.status, 0);
    ASSERT_EQ(x.reply.size(), c.length);
    EXPECT_EQ(x.reply[0], c.natural);
    // A scripted outcome applies to the next reply of that code only.
    host.sim->faults().nextOutcome(c.code, 11);
    EXPECT_EQ(host.command(c.code, 0, c.length).reply[0], 11) << "scripted";
    EXPECT_EQ(host.command(c.code, 0, c.length).reply[0], c.natural) << "once";
  }
  SensorHost host;
  Exchange sample = host.command(cmd::kCheckSample, 2, 9);
  // Bytes 5 to 8 of the sample reply read little-endian as 0x61A8, i.e. 25000.
  EXPECT_EQ(Bytes(sample.reply.begin() + 5, sample.reply.end()), (Bytes{0xA8, 0x61, 0, 0})) << "check time";
}

TEST(SimReplies, SecureMatchNeedsAKeptNonce) {
  SensorHost host;
  // The exchange is refused with kWrongState, yet its 74-byte reply still arrives, with outcome
  // 12.
  Exchange without = host.command(cmd::kSecureMatchResult, 0, 74);
  EXPECT_EQ(without.status, status::kWrongState);
  EXPECT_EQ(without.reply[0], 12) << "the reply still comes";
  ASSERT_EQ(host.exchange(CommandBlock::make(cmd::kSecureMatchNonce, 0, 0, 32), pattern(9)).status, 0);
  Exchange with = host.command(cmd::kSecureMatchResult, 0, 94);
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.reply.size(), 94u);
  // A successful secure match consumes the kept nonce, so the next request is refused again.
  EXPECT_EQ(host.command(cmd::kSecureMatchResult, 0, 74).status, status::kWrongState) << "the nonce is used up";
}

TEST(SimReplies, SecureEnrolmentBeginDrawsANewNonceEachTime) {
  SensorHost host;
  Exchange a = host.command(cmd::kSecureEnrollBegin, 1, 32);
  Exchange b = host.command(cmd::kSecureEnrollBegin, 1, 32);
  ASSERT_EQ(a.status, 0);
  EXPECT_NE(a.reply, b.reply);
  auto kept = host.sim->state().volatileState.enrollNonce;
  // Each begin draws a fresh nonce and the sensor keeps only the latest one, which equals b's
  // reply.
  EXPECT_EQ(b.reply, Bytes(kept.begin(), kept.end()));
}

TEST(SimReplies, RefusalThatKeepsItsReplyLeavesTheSensorAsItWas) {
  SensorHost host;
  // keepReply makes a refused command still send its data reply, while the refusal stops the
  // command from running.
  host.sim->faults().command(cmd::kCheckSample).refuse(0x03).keepReply();
  host.sim->faults().command(cmd::kEnrollBegin).refuse(0x04).keepReply();
  Exchange x = host.command(cmd::kCheckSample, 2, 9);
  EXPECT_EQ(x.status, 3);
  EXPECT_EQ(x.reply[0], 12) << "the reply it would have sent";
  EXPECT_EQ(host.command(cmd::kEnrollBegin, 5).status, 4);
  // Had the refused begin run, it would have set enrollSlot.
  EXPECT_FALSE(host.sim->state().volatileState.enrollSlot.has_value()) << "a refused command does not run";
}

TEST(SimReplies, NotOperationalSensorRefusesThem) {
  SimConfig config;
  // With operating mode 0, each listed command is refused with kNotOperational.
  config.operatingMode = 0;
  SensorHost host(config);
  for (uint16_t code : {cmd::kStartCapture, cmd::kDeleteTemplate, cmd::kEnrollBegin})
    EXPECT_EQ(host.command(code).status, status::kNotOperational) << std::hex << code;
}

}  // namespace
