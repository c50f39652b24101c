// The simulated sensor's fingers: a touch finishes an armed capture, the sample it leaves is what
// the sample check, the enrolment, the duplicate check and the match work on; the match replies
// of every length; long-entry mode compares only the templates of the host slot asked for.
#include <gtest/gtest.h>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kEnrol = 4;
constexpr uint8_t kIdentify = 2;

Touch touch(const std::string& finger, uint8_t status = 0) {
  Touch t;
  t.finger = finger;
  t.sampleStatus = status;
  t.captureTimeUs = 0x00012345;
  return t;
}

// Arms a capture for `purpose` and polls it as the driver does, 64 ms apart, while the sensor
// says it is acquiring; returns the first other capture state.
uint8_t capture(SensorHost& host, uint8_t purpose) {
  EXPECT_EQ(host.command(cmd::kStartCapture, purpose).status, 0);
  for (int poll = 0; poll < 100; ++poll) {
    platform::test::runFor(64);
    uint8_t state = host.command(cmd::kGetCaptureStatus, purpose, 5).reply.at(0);
    if (state != 3) return state;
  }
  return 3;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

Bytes withHost(const Bytes& identity, uint8_t hostSlot) {
  Bytes b = identity;
  b.push_back(hostSlot);
  b.resize(b.size() + 16, 0xAB);
  return b;
}

TEST(SimFingers, TouchCarriesItsMatchOutcomeAndMetrics) {
  SensorHost host;
  Touch scripted = touch("f2");
  scripted.matchStatus = 5;
  scripted.metrics = MatchMetrics{1, 2, 3, 4, 5};
  host.sim->touch(scripted);
  ASSERT_EQ(capture(host, kIdentify), 0);
  Exchange x = host.command(cmd::kMatch, 0, 62);
  EXPECT_EQ(x.reply[0], 5);
  const uint32_t words[] = {0x12345, 1, 2, 3, 0, 4, 5};
  for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(le32(x.reply, 34 + 4 * i), words[i]) << "word " << i;
}

TEST(SimFingers, EnrolmentCountsGoodSamplesOfOneFinger) {
  SimConfig config;
  config.samplesPerEnrollment = 2;
  SensorHost host(config);
  ASSERT_EQ(host.command(cmd::kEnrollBegin, 3).status, 0);
  struct Step {
    const char* finger;
    uint8_t status;
    uint8_t purpose;
    uint8_t reply;
  } steps[] = {
      {"a", 5, kEnrol, 5},       // a rejected sample: not counted, finger still open
      {"a", 0, kIdentify, 0},    // not an enrolment purpose: not counted
      {"a", 0, kEnrol, 0},       // fixes the finger
      {"b", 0, 16, 10},          // another finger
      {"a", 0, 8, 0},
  };
  for (const Step& s : steps) {
    host.sim->touch(touch(s.finger, s.status));
    ASSERT_EQ(capture(host, s.purpose), 0);
    EXPECT_EQ(host.command(cmd::kCheckSample, s.purpose, 9).reply[0], s.reply) << s.finger;
  }
  EXPECT_EQ(host.sim->state().volatileState.goodSamples, 2u);
  ASSERT_EQ(host.exchange(CommandBlock::make(cmd::kEnrollCommit, 1, 0, 32), Bytes(32, 0x55)).status, 0);
  EXPECT_EQ(host.sim->state().flash.slots[3].finger, "a");

  // Too few samples: refused, the enrolment stays open.
  ASSERT_EQ(host.command(cmd::kEnrollBegin, 4).status, 0);
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kEnrollCommit, 1, 0, 32), Bytes(32, 0x56)).status,
            status::kTooFewSamples);
  EXPECT_EQ(host.sim->state().volatileState.enrollSlot, std::optional<uint8_t>(4));
}

TEST(SimFingers, MatchRepliesOfEveryLength) {
  struct Case {
    uint16_t code;
    uint16_t length;
    size_t metricsAt;
    size_t words;
  } cases[] = {{cmd::kMatch, 42, 34, 2}, {cmd::kMatch, 62, 34, 7}, {cmd::kSecureMatchResult, 74, 66, 2},
               {cmd::kSecureMatchResult, 94, 66, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SensorHost host;
    host.sim->editState([](SimState& s) {
      for (uint8_t i : {1, 4}) {
        s.flash.slots[i].used = true;
        s.flash.slots[i].subfactor = static_cast<uint8_t>(i + 1);
        s.flash.slots[i].finger = i == 1 ? "other" : "me";
        s.flash.slots[i].identity.fill(static_cast<uint8_t>(0x10 * i));
      }
      s.metrics.coverage = 77;
    });
    host.sim->touch(touch("me"));
    ASSERT_EQ(capture(host, kIdentify), 0);
    if (c.code == cmd::kSecureMatchResult) {
      ASSERT_EQ(host.exchange(CommandBlock::make(cmd::kSecureMatchNonce, 0, 0, 32), Bytes(32, 1)).status, 0);
    }
    Exchange x = host.command(c.code, 0, c.length);
    ASSERT_EQ(x.status, 0);
    ASSERT_EQ(x.reply.size(), c.length);
    EXPECT_EQ(x.reply[0], 0);
    EXPECT_EQ(x.reply[1], 5);
    EXPECT_EQ(Bytes(x.reply.begin() + 2, x.reply.begin() + 34), Bytes(32, 0x40));
    if (c.code == cmd::kSecureMatchResult) {
      EXPECT_EQ(Bytes(x.reply.begin() + 34, x.reply.begin() + 66), Bytes(32, 0)) << "no session: zero authorization";
    }
    const uint32_t words[] = {0x12345, 30000, 77, 80, 2, 0, 0};
    for (size_t i = 0; i < c.words; ++i) EXPECT_EQ(le32(x.reply, c.metricsAt + 4 * i), words[i]) << "word " << i;
    // The sample stays for another look until the next capture.
    EXPECT_EQ(host.command(cmd::kMatch, 0, 42).reply[0], 0);
  }
}

TEST(SimFingers, LongEntriesCompareOnlyTheHostSlotAskedFor) {
  SimConfig config = SimConfig::profile(Profile::MultiHostRich);
  config.samplesPerEnrollment = 1;
  SensorHost host(config);
  const Bytes id(32, 0x31);
  ASSERT_EQ(host.command(cmd::kEnrollBegin, 0).status, 0);
  host.sim->touch(touch("shared"));
  ASSERT_EQ(capture(host, kEnrol), 0);
  ASSERT_EQ(host.command(cmd::kCheckSample, kEnrol, 9).reply[0], 0);
  ASSERT_EQ(host.exchange(CommandBlock::make(cmd::kEnrollCommit, 2, 0, 49), withHost(id, 3)).status, 0);

  host.sim->touch(touch("shared"));
  ASSERT_EQ(capture(host, kIdentify), 0);
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kMatch, 3, 2, 42)).reply[0], 0) << "host slot 3";
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kMatch, 4, 2, 42)).reply[0], 11) << "host slot 4";

  // A second enrolment of the same finger: a duplicate for host slot 3 only.
  ASSERT_EQ(host.command(cmd::kEnrollBegin, 1).status, 0);
  host.sim->touch(touch("shared"));
  ASSERT_EQ(capture(host, kEnrol), 0);
  ASSERT_EQ(host.command(cmd::kCheckSample, kEnrol, 9).reply[0], 0);
  Exchange mine = host.exchange(CommandBlock::make(cmd::kCheckDuplicate, 0, 3, 34));
  EXPECT_EQ(mine.reply[0], 0);
  EXPECT_EQ(mine.reply[1], 2);
  EXPECT_EQ(Bytes(mine.reply.begin() + 2, mine.reply.end()), id);
  EXPECT_EQ(host.exchange(CommandBlock::make(cmd::kCheckDuplicate, 0, 4, 34)).reply[0], 1);
}

}  // namespace
