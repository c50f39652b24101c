// Enrolment, identification, verification and deletion through the whole stack: the service host
// runs the framework's sequences on a real adapter deliverable, the Oskory driver and the
// simulated sensor, which enrols and matches the fingers itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DatabaseLayout.h"
#include "EngineFixture.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/console_session.h"
#include "platform/service_host.h"
#include "platform/trace_test.h"
#include "platform/win32_test.h"

namespace {

using platform::hosts::EnrollCommitResult;
using platform::hosts::MatchResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;
using platform::hosts::StoredRecord;
using platform::test::ConsoleLockState;

constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME;
constexpr const char* kAdapterEditions[] = {"TarnwickMocAdapter", "CorvantaMocAdapter", "OskoryMocAdapter",
                                            "MorvistaneMocAdapter"};

simsensor::Touch Finger(const std::string& name) {
  simsensor::Touch touch;
  touch.finger = name;
  return touch;
}

bool SameSid(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
  return a.Type == WINBIO_ID_TYPE_SID && b.Type == WINBIO_ID_TYPE_SID &&
         a.Value.AccountSid.Size == b.Value.AccountSid.Size &&
         std::memcmp(a.Value.AccountSid.Data, b.Value.AccountSid.Data, a.Value.AccountSid.Size) == 0;
}

// A whole enrolment: how many samples it took and how the commit ended.
struct Enrolled {
  HRESULT begin = S_FALSE;
  int samples = 0;
  EnrollCommitResult commit;
};

class EngineStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();
    platform::test::consoleSession().reset();
    platform::test::clearTraces();
  }
  void TearDown() override {
    unit.reset();
    host.unload();
    platform::test::consoleSession().reset();
  }
  // The stack with a sensor of `slots` slots taking `samples` samples per enrolment, and the
  // adapter edition's unit attached, its database open and activated.
  void start(const char* adapter = "OskoryMocAdapter", uint8_t slots = 10, uint8_t samples = 4) {
    simsensor::SimConfig config;
    config.slotCount = slots;
    config.samplesPerEnrollment = samples;
    stack.start(config);
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(adapter), std::string(adapter) + ".dll"), S_OK);
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->attach().ok());
    ASSERT_EQ(unit->openDatabase(), S_OK);
    ASSERT_TRUE(unit->pipelineInit().ok());
    ASSERT_TRUE(unit->activate().ok());
  }
  Enrolled enroll(const WINBIO_IDENTITY& identity, UCHAR subFactor, const std::string& finger) {
    Enrolled e;
    e.begin = unit->enrollBegin(identity, subFactor);
    if (FAILED(e.begin)) return e;
    for (;;) {
      stack.sim->touch(Finger(finger));
      auto sample = unit->enrollCapture();
      ++e.samples;
      if (FAILED(sample.result()) || sample.complete() || e.samples > 20) break;
    }
    e.commit = unit->enrollCommit(identity, subFactor);
    return e;
  }
  MatchResult identify(const std::string& finger) {
    stack.sim->touch(Finger(finger));
    return unit->identify();
  }
  MatchResult verify(const std::string& finger, const WINBIO_IDENTITY& identity, UCHAR subFactor) {
    stack.sim->touch(Finger(finger));
    return unit->verify(identity, subFactor);
  }
  std::vector<StoredRecord> records() {
    std::vector<StoredRecord> found;
    EXPECT_EQ(unit->records(Wildcard(), WINBIO_SUBTYPE_ANY, found), S_OK);
    return found;
  }
  size_t usedSlots() {
    size_t n = 0;
    for (const auto& slot : stack.sim->state().flash.slots) n += slot.used ? 1 : 0;
    return n;
  }
  size_t driverTraces(const std::string& text) {
    return platform::test::traces(platform::test::TraceFilter().inModule("KvaMocWbdi.dll").containing(text)).size();
  }
  // The driver completes a match outcome before it acts on it and traces it: the trace is waited
  // for.
  bool driverTraced(const std::string& text, size_t times) {
    return platform::test::runUntil([&] { return driverTraces(text) >= times; }, 5000) && driverTraces(text) == times;
  }

  StateRoot root;
  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

// Every adapter edition enrols a finger into a free slot, commits it with the framework's
// identity, stores the record, and then identifies and verifies it.
TEST_F(EngineStackTest, EnrolIdentifyAndVerifyOnEveryAdapterEdition) {
  for (const char* adapter : kAdapterEditions) {
    SCOPED_TRACE(adapter);
    // A fresh sensor and database for each edition.
    unit.reset();
    host.unload();
    stack.driver.unload();
    StateRoot fresh;
    ASSERT_TRUE(fresh.ok());
    platform::test::registry().reset();
    start(adapter);
    const WINBIO_IDENTITY alice = AccountSid(1);
    Enrolled e = enroll(alice, 2, "alice right index");
    ASSERT_EQ(e.begin, S_OK);
    EXPECT_EQ(e.samples, 4) << "one capture per sample the sensor asks for";
    ASSERT_EQ(e.commit.result, S_OK);
    EXPECT_FALSE(e.commit.duplicate);

    // The template is in the first free slot with the identity, the record in the database.
    const simsensor::TemplateSlot slot = stack.sim->state().flash.slots.at(0);
    EXPECT_TRUE(slot.used);
    EXPECT_EQ(slot.subfactor, 2);
    EXPECT_EQ(slot.kind, 0) << "an account SID";
    EXPECT_EQ(std::memcmp(slot.identity.data(), alice.Value.AccountSid.Data, 28), 0);
    auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(SameSid(stored[0].identity, alice));
    EXPECT_EQ(stored[0].subFactor, 2);
    EXPECT_TRUE(fresh.exists(kMainFile));

    MatchResult id = identify("alice right index");
    EXPECT_EQ(id.result, S_OK);
    EXPECT_TRUE(SameSid(id.identity, alice));
    EXPECT_EQ(id.subFactor, 2);

    MatchResult v = verify("alice right index", alice, WINBIO_SUBTYPE_ANY);
    EXPECT_EQ(v.result, S_OK);
    EXPECT_TRUE(v.match);
  }
}

TEST_F(EngineStackTest, AnUnknownFingerIsReportedToTheDriver) {
  start();
  const WINBIO_IDENTITY alice = AccountSid(1);
  ASSERT_EQ(enroll(alice, 2, "alice right index").commit.result, S_OK);
  const uint32_t successes = stack.sim->state().volatileState.matchSuccessReports;

  MatchResult id = identify("mallory thumb");
  EXPECT_EQ(id.result, WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(id.identity.Type, 0u);
  EXPECT_TRUE(driverTraced("match outcome 11", 1)) << "the driver heard of the failed match";
  MatchResult v = verify("mallory thumb", alice, WINBIO_SUBTYPE_ANY);
  EXPECT_EQ(v.result, WINBIO_E_NO_MATCH);
  EXPECT_FALSE(v.match);
  EXPECT_TRUE(driverTraced("match outcome 11", 2));
  EXPECT_EQ(stack.sim->state().volatileState.matchSuccessReports, successes) << "no match success reported";

  // The right finger under the wrong subfactor, or claimed by another account, does not verify.
  EXPECT_EQ(verify("alice right index", alice, 3).result, WINBIO_E_NO_MATCH);
  EXPECT_EQ(verify("alice right index", AccountSid(2), WINBIO_SUBTYPE_ANY).result, WINBIO_E_NO_MATCH);
  EXPECT_EQ(verify("alice right index", alice, 2).result, S_OK);
  EXPECT_TRUE(platform::test::runUntil(
      [&] { return stack.sim->state().volatileState.matchSuccessReports > successes; }, 5000))
      << "the driver reported the match to the sensor after completing the outcome";
}

TEST_F(EngineStackTest, ADuplicateFingerIsRefusedAndDiscardedByTheCaller) {
  start();
  const WINBIO_IDENTITY alice = AccountSid(1), bob = AccountSid(2);
  ASSERT_EQ(enroll(alice, 2, "alice right index").commit.result, S_OK);
  Enrolled again = enroll(bob, 6, "alice right index");
  EXPECT_EQ(again.commit.result, WINBIO_E_DUPLICATE_TEMPLATE);
  EXPECT_TRUE(again.commit.duplicate);
  EXPECT_EQ(unit->enrollDiscard(), S_OK);
  EXPECT_TRUE(SameSid(again.commit.duplicateIdentity, alice)) << "the finger belongs to alice";
  EXPECT_EQ(again.commit.duplicateSubFactor, 2);
  EXPECT_EQ(usedSlots(), 1u);
  EXPECT_EQ(records().size(), 1u);

  // The unit goes on: bob's own finger enrols into the next slot.
  Enrolled bobs = enroll(bob, 6, "bob left thumb");
  EXPECT_EQ(bobs.commit.result, S_OK);
  EXPECT_EQ(usedSlots(), 2u);
  EXPECT_TRUE(stack.sim->state().flash.slots.at(1).used);
  MatchResult id = identify("bob left thumb");
  EXPECT_EQ(id.result, S_OK);
  EXPECT_TRUE(SameSid(id.identity, bob));
  EXPECT_EQ(id.subFactor, 6);
}

TEST_F(EngineStackTest, AFullChipRefusesTheEnrolmentBeforeItBegins) {
  start("OskoryMocAdapter", 2);
  ASSERT_EQ(enroll(AccountSid(1), 1, "first").commit.result, S_OK);
  ASSERT_EQ(enroll(AccountSid(1), 2, "second").commit.result, S_OK);
  EXPECT_EQ(unit->enrollBegin(AccountSid(1), 3), WINBIO_E_DATABASE_FULL);
  EXPECT_FALSE(stack.sim->state().volatileState.enrollSlot.has_value()) << "no enrolment was begun on the chip";
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(EngineStackTest, DeletedFingersAreNoLongerKnown) {
  start();
  const WINBIO_IDENTITY alice = AccountSid(1);
  ASSERT_EQ(enroll(alice, 2, "alice right index").commit.result, S_OK);
  ASSERT_EQ(enroll(alice, 7, "alice left index").commit.result, S_OK);
  EXPECT_EQ(unit->deleteRecord(alice, 2), S_OK);
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].subFactor, 7);
  EXPECT_FALSE(stack.sim->state().flash.slots.at(0).used) << "the template went with its record";
  EXPECT_EQ(identify("alice right index").result, WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(identify("alice left index").result, S_OK);
  EXPECT_EQ(unit->deleteRecord(alice, 2), WINBIO_E_DATABASE_NO_SUCH_RECORD);
}

// The identify counters move only for identifications at the lock screen.
TEST_F(EngineStackTest, StatisticsCountOnlyLockedIdentifications) {
  start();
  ASSERT_EQ(enroll(AccountSid(1), 2, "alice right index").commit.result, S_OK);
  auto counters = [&] {
    Bytes file = root.get(kMainFile);
    std::vector<uint32_t> c(5, 0xFFFFFFFF);
    if (file.size() >= 29) std::memcpy(c.data(), &file[9], 20);
    return c;
  };
  const auto before = counters();
  ASSERT_EQ(identify("alice right index").result, S_OK);
  EXPECT_EQ(counters(), before) << "unlocked: not counted";

  platform::test::consoleSession().setLockState(ConsoleLockState::Locked);
  ASSERT_EQ(identify("mallory thumb").result, WINBIO_E_UNKNOWN_ID);
  auto after = counters();
  EXPECT_EQ(after[0], before[0] + 1) << "attempts";
  EXPECT_EQ(after[3], before[3] + 1) << "unknown identities";
  auto stored = records();
  EXPECT_EQ(stored.size(), 1u) << "the records survive the header update";
}

}  // namespace
