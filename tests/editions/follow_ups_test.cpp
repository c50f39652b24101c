// What the driver does on its own after a sample or match outcome, a duplicate or a commit was
// reported: the finger-lift wait holds the next capture back, the lock-screen deactivation comes
// before it, nothing reaches a sensor whose bus a system sleep suspended, and the template deletions
// end when the device goes. Through the driver host and the simulated sensor on the virtual clock.
#include <string>

#include "SensorRig.h"
#include "platform/console_session.h"
#include "platform/display_test.h"
#include "platform/trace_test.h"

namespace {

using platform::core::msToTicks;
using platform::core::Ticks;

constexpr uint16_t kStartCapture = 0x0505;
constexpr uint16_t kCaptureStatus = 0x0645;
constexpr uint16_t kDeleteTemplate = 0x0F05;
constexpr uint16_t kMatchSuccess = 0x1105;
constexpr uint16_t kDeactivate = 0x1505;

constexpr uint8_t kDeactivateBit = 0x04;         // byte 0
constexpr uint8_t kFingerLiftBit = 0x08;         // byte 1
constexpr uint8_t kDisplayOffSuspendBit = 0x02;  // byte 2
constexpr uint8_t kFingerResting = 4;     // a capture status that is neither finished nor lifted

constexpr NTSTATUS kSecondCaptureRequest = static_cast<NTSTATUS>(0x8009800Bu);

class FollowUpTest : public SensorRig {
 protected:
  void restart() {
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
  size_t count(uint16_t code) { return sim->log().count(code); }
  Ticks timeOf(uint16_t code, size_t n) { return sim->log().nth(code, n)->time; }
  // Where the nth command of `code` came among all the sensor saw.
  size_t positionOf(uint16_t code, size_t n) {
    auto all = sim->log().exchanges();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].code() == code && n-- == 0) return i;
    return all.size();
  }
  void lockConsole(bool locked) {
    platform::test::consoleSession().setLockState(locked ? platform::test::ConsoleLockState::Locked
                                                         : platform::test::ConsoleLockState::Unlocked);
  }
  // A capture of a finger that stays on the sensor for `restMs` after it was sampled. Returns the
  // time the finger lifts.
  Ticks captureRestingFinger(UCHAR purpose, uint64_t restMs) {
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.liftAfter = msToTicks(restMs);
    sim->touch(touch);
    RigCapture& c = capture(purpose);
    EXPECT_EQ(result(c), 0u);
    // The last status read finished the capture: the finger rests from then on.
    return timeOf(kCaptureStatus, count(kCaptureStatus) - 1) + msToTicks(restMs);
  }
  size_t suspendedTraffic() { return sim->log().violations(simsensor::ViolationKind::Suspended).size(); }
  // A good enrolment sample with the finger resting `restMs` longer, then an enrolment capture that
  // waits for the lift. Returns the waiting capture.
  RigCapture& captureWaitingForTheLift(uint64_t restMs, uint8_t capability2 = 0) {
    simsensor::SimConfig c = config(0, kFingerLiftBit, capability2);
    c.samplesPerEnrollment = 5;
    start(c);
    EXPECT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {0}).error, 0u);
    captureRestingFinger(WINBIO_PURPOSE_ENROLL, restMs);
    EXPECT_EQ(send(IOCTL_MOC_CHECK_SAMPLE, {4}, 9).error, 0u);
    EXPECT_EQ(send(IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0)).error, 0u);
    platform::test::runFor(300);
    RigCapture& next = capture(WINBIO_PURPOSE_ENROLL);
    platform::test::runFor(200);
    EXPECT_EQ(count(kStartCapture), 1u) << "held back while the finger rests";
    return next;
  }
};

// A good enrolment sample: the next enrolment capture, sent while the finger still rests, starts on
// the sensor only once it was lifted.
TEST_F(FollowUpTest, TheNextEnrolmentCaptureStartsAfterTheLift) {
  simsensor::SimConfig c = config(0, kFingerLiftBit);
  c.samplesPerEnrollment = 5;
  start(c);
  ASSERT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {0}).error, 0u);
  const Ticks lift = captureRestingFinger(WINBIO_PURPOSE_ENROLL, 2000);
  ASSERT_EQ(send(IOCTL_MOC_CHECK_SAMPLE, {4}, 9).error, 0u);
  ASSERT_EQ(send(IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0)).error, 0u);
  platform::test::runFor(300);
  RigCapture& next = capture(WINBIO_PURPOSE_ENROLL);
  platform::test::runFor(1000);
  EXPECT_EQ(count(kStartCapture), 1u) << "held back while the finger rests";
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kStartCapture) == 2; }, 5000));
  EXPECT_GE(timeOf(kStartCapture, 1), lift) << "started after the lift";
  EXPECT_LT(timeOf(kStartCapture, 1), lift + msToTicks(200)) << "and soon after it";

  // The held capture runs as any other: the next finger finishes it.
  simsensor::Touch touch;
  touch.finger = "right index";
  sim->touch(touch);
  EXPECT_EQ(result(next), 0u);
  EXPECT_TRUE(sim->log().violations().empty());
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
}

// On the lock screen every outcome ends in a deactivation about a second after the lift; an identify
// capture sent meanwhile starts on the sensor only after it. A matched outcome parks that capture.
TEST_F(FollowUpTest, OnTheLockScreenTheDeactivationComesBeforeTheNextCapture) {
  for (uint8_t outcome : {0, 11}) {
    SCOPED_TRACE(outcome);
    start(config(kDeactivateBit, kFingerLiftBit));
    lockConsole(true);
    const Ticks lift = captureRestingFinger(WINBIO_PURPOSE_IDENTIFY, 1500);
    send(IOCTL_MOC_MATCH, {}, 94);
    ASSERT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {outcome}).error, 0u);
    platform::test::runFor(300);
    EXPECT_EQ(count(kMatchSuccess), outcome == 0 ? 1u : 0u);
    RigCapture& next = capture(WINBIO_PURPOSE_IDENTIFY);
    EXPECT_TRUE(platform::test::runUntil([&] { return count(kStartCapture) == 2; }, 10000));
    ASSERT_EQ(count(kDeactivate), 1u);
    const Ticks deactivated = timeOf(kDeactivate, 0);
    EXPECT_GE(deactivated, lift + msToTicks(1000)) << "a second after the lift";
    EXPECT_LT(deactivated, lift + msToTicks(1300));
    EXPECT_LT(positionOf(kDeactivate, 0), positionOf(kStartCapture, 1)) << "before the next capture starts";
    const size_t polls = count(kCaptureStatus);
    platform::test::runFor(500);
    if (outcome == 0)
      EXPECT_EQ(count(kCaptureStatus), polls) << "parked after a match on the lock screen";
    else
      EXPECT_GT(count(kCaptureStatus), polls) << "polled";
    EXPECT_FALSE(done(next));
    EXPECT_TRUE(CancelIoEx(overlappedHandle, &next.ov));
    EXPECT_EQ(result(next), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count(kDeactivate), 1u);
    restart();
  }
}

// A system sleep 300 ms into each wait that follows a completed request: nothing is sent on the
// suspended bus, the dropped command is not sent after the resume either, and the device works on.
TEST_F(FollowUpTest, ASleepDuringAFollowUpSendsNothingToTheSuspendedSensor) {
  enum class Wait { Commit, Duplicate, LockScreen, SampleLift, MatchLift };
  const struct {
    Wait wait;
    const char* name;
  } cases[] = {{Wait::Commit, "commit"},
               {Wait::Duplicate, "duplicate found"},
               {Wait::LockScreen, "lock-screen deactivation"},
               {Wait::SampleLift, "lift after a sample"},
               {Wait::MatchLift, "lift after a match"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    simsensor::SimConfig c = config(kDeactivateBit, kFingerLiftBit);
    c.relaxedEnrollment = true;
    start(c);
    platform::test::clearTraces();
    // The finger rests through the lift waits.
    sim->faults().captureStatuses(std::vector<uint8_t>(100, kFingerResting));
    switch (k.wait) {
      case Wait::Commit: {
        ASSERT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {0}).error, 0u);
        std::vector<uint8_t> commit(33, 0);
        commit[0] = 1;
        commit[1] = 0x40;
        ASSERT_EQ(send(IOCTL_MOC_ENROLL_COMMIT, commit).error, 0u);
        break;
      }
      case Wait::Duplicate:
        ASSERT_EQ(send(IOCTL_MOC_DUPLICATE_FOUND).error, 0u);
        break;
      case Wait::LockScreen:
      case Wait::MatchLift:
        lockConsole(k.wait == Wait::LockScreen);
        send(IOCTL_MOC_MATCH, {}, 94);
        ASSERT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {11}).error, 0u);
        break;
      case Wait::SampleLift:
        ASSERT_EQ(send(IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0)).error, 0u);
        break;
    }
    platform::test::runFor(300);
    device->systemSleep(PowerActionSleep);
    const size_t commands = sim->log().exchanges().size();
    platform::test::runFor(3000);
    EXPECT_EQ(suspendedTraffic(), 0u) << "nothing on the suspended bus";
    EXPECT_EQ(sim->log().exchanges().size(), commands);
    sim->faults().clear();
    device->systemResume();
    platform::test::runFor(3000);
    EXPECT_EQ(count(kDeactivate), 0u) << "the dropped deactivation stays dropped";
    EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing("dropped")).empty());
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    EXPECT_TRUE(idles());
    // The device works after the resume.
    EXPECT_EQ(send(IOCTL_MOC_ENROLL_CAPACITY, {}, 1).error, 0u);
    sim->faults().captureStatuses({3, 0});
    EXPECT_EQ(result(capture()), 0u);
    EXPECT_EQ(suspendedTraffic(), 0u);
    lockConsole(false);
    restart();
  }
}

// A removal in the middle of a long deletion list ends the worker at once: the release does not
// sit out a pause for every slot left.
TEST_F(FollowUpTest, ARemovalEndsALongDeletionList) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "removal");
    start(config());
    std::vector<uint8_t> slots(256);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, slots).error, 0u);
    platform::test::runFor(1000);
    const size_t deleted = count(kDeleteTemplate);
    EXPECT_GE(deleted, 5u);
    const Ticks before = platform::core::now();
    if (surprise)
      device->surpriseRemove();
    else
      device->remove();
    EXPECT_EQ(device->phase(), platform::umdf::DevicePhase::Removed);
    EXPECT_LT(platform::core::now() - before, msToTicks(1000)) << "removed within a second";
    EXPECT_LE(count(kDeleteTemplate), deleted + 1);
    restart();
  }
}

// A sleep in the middle of a deletion list: every slot is still deleted, in order, none on the
// suspended bus.
TEST_F(FollowUpTest, DeletionsGoOnAfterASleep) {
  start(config());
  ASSERT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {0, 1, 2, 3, 4, 5, 6, 7}).error, 0u);
  platform::test::runFor(350);
  device->systemSleep(PowerActionSleep);
  platform::test::runFor(2000);
  device->systemResume();
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kDeleteTemplate) == 8; }, 10000));
  std::vector<uint8_t> order;
  for (const auto& e : sim->log().commands(kDeleteTemplate)) order.push_back(e.block.b2);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(suspendedTraffic(), 0u);
}

// A capture waiting for the lift is cancelable: the cancel answers it at once, and it is never
// started on the sensor. The device idles afterwards and the next capture runs.
TEST_F(FollowUpTest, ACaptureWaitingForTheLiftIsCancelledAtOnce) {
  RigCapture& next = captureWaitingForTheLift(3000);
  const Ticks cancelled = platform::core::now();
  EXPECT_TRUE(CancelIoEx(overlappedHandle, &next.ov));
  EXPECT_TRUE(platform::test::runUntil([&] { return done(next); }, 100)) << "answered within 100 ms";
  EXPECT_LT(platform::core::now() - cancelled, msToTicks(100));
  EXPECT_EQ(result(next), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  platform::test::runFor(4000);
  EXPECT_EQ(count(kStartCapture), 1u) << "nothing is started for the cancelled capture";
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
  EXPECT_TRUE(idles());
  sim->faults().captureStatuses({3, 0});
  EXPECT_EQ(result(capture(WINBIO_PURPOSE_ENROLL)), 0u);
  EXPECT_EQ(count(kStartCapture), 2u);
}

// The display going off while a capture waits for the lift, on an edition that holds captures while
// the display is off: the capture is held, not started, until the display comes on.
TEST_F(FollowUpTest, TheDisplayGoingOffDuringTheLiftWaitHoldsTheCapture) {
  RigCapture& next = captureWaitingForTheLift(1500, kDisplayOffSuspendBit);
  platform::test::display().set(0);
  platform::test::runFor(3000);
  EXPECT_EQ(count(kStartCapture), 1u) << "held for the display after the lift";
  EXPECT_FALSE(done(next));
  platform::test::display().set(1);
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kStartCapture) == 2; }, 2000)) << "started at display on";
  simsensor::Touch touch;
  touch.finger = "right index";
  sim->touch(touch);
  EXPECT_EQ(result(next), 0u);
  platform::test::display().reset();
}

// A removal or a stop while a capture waits for the lift answers the capture at once, and nothing is
// sent to the departing sensor for it.
TEST_F(FollowUpTest, ARemovalOrAStopSendsNothingForACaptureWaitingForTheLift) {
  for (const char* event : {"surprise removal", "removal", "rebalance"}) {
    SCOPED_TRACE(event);
    RigCapture& next = captureWaitingForTheLift(5000);
    const size_t exchanges = sim->log().exchanges().size();
    const std::string name = event;
    if (name == "surprise removal")
      device->surpriseRemove();
    else if (name == "removal")
      device->remove();
    else
      device->rebalance();
    EXPECT_TRUE(platform::test::runUntil([&] { return done(next); }, 1000)) << "answered at once";
    EXPECT_EQ(result(next), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count(kStartCapture), 1u) << "not started on the departing sensor";
    auto after = sim->log().exchanges();
    for (size_t i = exchanges; i < after.size(); ++i)
      EXPECT_NE(after[i].code(), kStartCapture);
    if (name == "rebalance") {
      ASSERT_TRUE(platform::test::runUntil(
          [&] { return device->phase() == platform::umdf::DevicePhase::Started; }, 10000));
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    }
    restart();
  }
}

// A stop 250 ms into a deletion list answered with success: the slots it left are deleted after the
// restart, in order, none twice and none on the stopped bus.
TEST_F(FollowUpTest, AStopInADeletionListDeletesTheRestAfterTheRestart) {
  simsensor::SimConfig c = config();
  c.relaxedEnrollment = true;
  start(c);
  ASSERT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).error, 0u);
  platform::test::runFor(250);
  const size_t before = count(kDeleteTemplate);
  EXPECT_GE(before, 1u);
  EXPECT_LT(before, 10u);
  device->rebalance();
  ASSERT_TRUE(
      platform::test::runUntil([&] { return device->phase() == platform::umdf::DevicePhase::Started; }, 10000));
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kDeleteTemplate) >= 10; }, 10000));
  platform::test::runFor(500);
  std::vector<uint8_t> order;
  for (const auto& e : sim->log().commands(kDeleteTemplate)) order.push_back(e.block.b2);
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(suspendedTraffic(), 0u);
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
}

// A deletion list whose worker cannot be made is not answered with success: nothing would delete it.
TEST_F(FollowUpTest, ADeletionListWithoutItsWorkerFails) {
  start(config());
  platform::test::faults().arm("CreateThread", platform::test::FaultRule::times(1), ERROR_NOT_ENOUGH_MEMORY,
                               "UlvarenMocWbdi.dll");
  EXPECT_NE(send(IOCTL_MOC_DELETE_TEMPLATES, {3, 4}).error, 0u);
  platform::test::faults().clear();
  platform::test::runFor(500);
  EXPECT_EQ(count(kDeleteTemplate), 0u);
  EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {5}).error, 0u) << "the next list is taken";
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kDeleteTemplate) == 1; }, 2000));
  EXPECT_EQ(sim->log().commands(kDeleteTemplate)[0].block.b2, 5);
}

// A match on the lock screen parks the next identify capture until the deactivation that follows
// the unlock. When that deactivation never reaches the driver, the parked capture is polled after a
// bounded wait: a finger resting on the sensor finishes it.
TEST_F(FollowUpTest, AParkedCaptureWhoseDeactivationNeverComesRuns) {
  start(config());
  lockConsole(true);
  send(IOCTL_MOC_MATCH, {}, 94);
  ASSERT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {0}).error, 0u);
  simsensor::Touch touch;
  touch.finger = "right index";
  sim->touch(touch);
  RigCapture& next = capture(WINBIO_PURPOSE_IDENTIFY);
  platform::test::runFor(1000);
  EXPECT_FALSE(done(next)) << "parked";
  EXPECT_TRUE(platform::test::runUntil([&] { return done(next); }, 10000)) << "polled after the bounded wait";
  EXPECT_EQ(result(next), 0u);
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
  // The park was used up: the next identify capture is polled at once.
  sim->faults().captureStatuses({3, 0});
  RigCapture& after = capture(WINBIO_PURPOSE_IDENTIFY);
  EXPECT_TRUE(platform::test::runUntil([&] { return done(after); }, 1000));
  EXPECT_EQ(result(after), 0u);
  lockConsole(false);
}

}  // namespace
