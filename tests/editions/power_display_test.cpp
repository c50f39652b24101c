// The console display, the interrupt endpoint, the timed deactivations and the follow-up requests
// of matches and enrolments, through the driver host and the simulated sensor on the virtual clock.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "SensorRig.h"
#include "platform/console_session.h"
#include "platform/display_test.h"
#include "platform/iomgr.h"
#include "platform/trace_test.h"
#include "platform/tracelogging_test.h"
#include "platform/win32_test.h"

namespace {

constexpr uint16_t kStartCapture = 0x0505;
constexpr uint16_t kCaptureStatus = 0x0645;
constexpr uint16_t kCancelCapture = 0x0705;
constexpr uint16_t kDeleteTemplate = 0x0F05;
constexpr uint16_t kMatchSuccess = 0x1105;
constexpr uint16_t kDeactivate = 0x1505;
constexpr uint16_t kDisplayNotice = 0x1705;
constexpr uint16_t kSensorMode = 0x1605;

// Capability bits as the sensor reports them.
constexpr uint8_t kDeactivateBit = 0x04;       // byte 0
constexpr uint8_t kHoldsIdleBit = 0x20;        // byte 0
constexpr uint8_t kLowPowerPollBit = 0x40;     // byte 0
constexpr uint8_t kFingerLiftBit = 0x08;       // byte 1
constexpr uint8_t kInterruptReaderBit = 0x10;  // byte 1
constexpr uint8_t kDisplaySensorModeBit = 0x20;  // byte 1
constexpr uint8_t kDisplayOffSuspendBit = 0x02;  // byte 2

// Busy for a while of real time, `n` steps: moves one thread's call along another's path.
void spin(int n) {
  std::atomic<int> steps{0};
  while (steps.fetch_add(1, std::memory_order_relaxed) < n) {
  }
}

class PowerDisplayTest : public SensorRig {
 protected:
  void TearDown() override {
    SensorRig::TearDown();
    platform::test::display().reset();
  }
  size_t count(uint16_t code) { return sim->log().count(code); }
  // Sets the display and waits until the driver's callback has taken the new state.
  bool displayReaches(DWORD state) {
    platform::test::clearTraces();
    platform::test::display().set(state);
    const std::string seen = "display state " + std::to_string(state);
    return platform::test::runUntil(
        [&] { return !platform::test::traces(platform::test::TraceFilter().containing(seen)).empty(); }, 1000);
  }
  void lockConsole(bool locked) {
    platform::test::consoleSession().setLockState(locked ? platform::test::ConsoleLockState::Locked
                                                         : platform::test::ConsoleLockState::Unlocked);
  }
  // A match request refreshes the console lock state and the used-slot count.
  void match() { send(IOCTL_MOC_MATCH, {}, 94); }
  void enrol(uint8_t slot) {
    ASSERT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {slot}).error, 0u);
    std::vector<uint8_t> commit(33, 0);
    commit[0] = static_cast<uint8_t>(1 + slot);  // the subfactor
    commit[1] = static_cast<uint8_t>(0x40 + slot);
    ASSERT_EQ(send(IOCTL_MOC_ENROLL_COMMIT, commit).error, 0u);
  }
  // A capture waits in low power with low-power polling on; `beforeTheHold` times the hold (the
  // display coming on, or a second capture request that is refused and keeps the capture's power
  // reference). A finger that lands afterwards must finish the capture, and the device must idle
  // again. The rig is started here and torn down at the end, so a caller can loop over cases.
  void holdThenTouch(bool display, const std::function<void()>& beforeTheHold) {
    start(config(display ? (kHoldsIdleBit | kLowPowerPollBit) : kLowPowerPollBit));
    RigCapture& c = capture();
    platform::test::runFor(500);
    platform::test::clearTraces();
    if (display) platform::test::display().set(0);
    ASSERT_TRUE(idles()) << "the capture waits in low power, the wake timer armed";
    beforeTheHold();
    if (HasFatalFailure()) return;
    if (display) {
      platform::test::display().set(1);
    } else {
      RigCapture& second = capture();
      EXPECT_TRUE(platform::test::runUntil([&] { return done(second); }, 5000));
      EXPECT_EQ(static_cast<NTSTATUS>(second.ov.Internal), static_cast<NTSTATUS>(0x8009800Bu));
    }
    platform::test::runFor(300);
    EXPECT_FALSE(done(c));
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.delay = platform::core::msToTicks(1000);
    sim->touch(touch);
    ASSERT_TRUE(platform::test::runUntil([&] { return done(c); }, 10000)) << "the finger is seen";
    EXPECT_EQ(result(c), 0u);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    EXPECT_TRUE(idles());
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
    platform::test::display().reset();
  }
};

TEST_F(PowerDisplayTest, DisplayOffHoldsTheCaptureAndDisplayOnStartsItAgain) {
  start(config(0, 0, kDisplayOffSuspendBit));
  sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
  RigCapture& c = capture();
  platform::test::runFor(100);
  platform::test::clearTraces();
  // The state delivered at registration may already have been reported at an earlier power-up.
  const size_t noticesBefore = parameters(kDisplayNotice).size();
  platform::test::display().set(0);
  platform::test::runFor(200);
  EXPECT_EQ(count(kCancelCapture), 1u) << "the capture stops on the sensor";
  EXPECT_FALSE(done(c)) << "the request stays pending";
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing("D0Capture -> D0Idle")).empty());
  const size_t polls = count(kCaptureStatus);
  platform::test::runFor(500);
  EXPECT_EQ(count(kCaptureStatus), polls) << "no capture-wait thread polls while the display is off";

  sim->faults().clear();
  sim->faults().captureStatuses({3, 0});
  platform::test::display().set(1);
  EXPECT_EQ(result(c), 0u) << "started again and finished";
  EXPECT_EQ(count(kStartCapture), 2u);

  // The sensor hears of both changes at the next power-up.
  ASSERT_TRUE(idles());
  EXPECT_EQ(send(IOCTL_MOC_ENROLL_CAPACITY, {}, 1).error, 0u);
  std::vector<uint8_t> notices = parameters(kDisplayNotice);
  EXPECT_EQ(std::vector<uint8_t>(notices.begin() + static_cast<long>(noticesBefore), notices.end()),
            (std::vector<uint8_t>{0, 1}));
}

// The display coming on while a capture request is being held for the display off: whichever of
// the two comes first, the capture starts on the sensor once the display is on; it is never left
// held with the display on. The request's handler and the display callback run on threads of
// their own, and each round they meet at another moment.
TEST_F(PowerDisplayTest, TheDisplayComingOnAsACaptureIsHeldStartsIt) {
  start(config(0, 0, kDisplayOffSuspendBit));
  constexpr int kRounds = 150;
  int leftHeld = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(displayReaches(0));
    const size_t starts = count(kStartCapture);
    RigCapture& c = capture();
    // A short spin of real time, longer each round, moves the display-on along the handler's path.
    spin((round % 30) * 200);
    platform::test::display().set(1);
    if (!platform::test::runUntil([&] { return count(kStartCapture) > starts; }, 1000)) ++leftHeld;
    EXPECT_TRUE(CancelIoEx(overlappedHandle, &c.ov));
    EXPECT_EQ(result(c), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << round;
    CloseHandle(c.ov.hEvent);
    captures.clear();
  }
  EXPECT_EQ(leftHeld, 0) << "captures left held with the display on, of " << kRounds;
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 5000));
}

// On a sensor whose pending capture holds the device while the display is on, the display going
// off as the capture starts lets the device fall to low power with wake armed, whichever moment it
// meets the capture's start at: a finger that lands there wakes the device and is reported.
TEST_F(PowerDisplayTest, TheDisplayGoingOffAsAHeldCaptureStartsLeavesWakeArmed) {
  start(config(kHoldsIdleBit));
  constexpr int kRounds = 60;
  int unseen = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(displayReaches(1));
    sim->editState([](simsensor::SimState& s) { s.volatileState.finger.reset(); });
    RigCapture& c = capture();
    // A short spin of real time, longer each round, moves the display-off along the capture's start.
    spin((round % 30) * 200);
    platform::test::display().set(0);
    ASSERT_TRUE(idles()) << "round " << round;
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.delay = platform::core::msToTicks(100);
    sim->touch(touch);
    if (!platform::test::runUntil([&] { return done(c); }, 1000)) {
      ++unseen;
      EXPECT_TRUE(CancelIoEx(overlappedHandle, &c.ov));
      sim->editState([](simsensor::SimState& s) { s.touches.clear(); });
    }
    result(c);
    CloseHandle(c.ov.hEvent);
    captures.clear();
  }
  EXPECT_EQ(unseen, 0) << "fingers not seen in low power, of " << kRounds;
}

// A pending capture lets the device fall to low power only where the finger can bring it back:
// wake armed, or the low-power poll. A sensor that cannot wake, or whose wake settings are refused,
// keeps the device at full power and polled; a finger that lands long after the start is seen.
TEST_F(PowerDisplayTest, ACaptureWhoseFingerCannotWakeTheDeviceKeepsItAtFullPower) {
  struct {
    const char* name;
    uint32_t traits;
    bool refuseWakeSettings;
    uint8_t capability0;
    bool idles;         // the device falls to low power while the capture waits
    uint64_t reportMs;  // the finger is reported within this of its landing
  } cases[] = {
      {"no remote wake", platform::usb::kTraitHighSpeed, false, 0, false, 1000},
      {"wake settings refused", platform::usb::kTraitRemoteWake | platform::usb::kTraitHighSpeed, true, 0, false,
       1000},
      // The wake timer's poll comes every 2 s plus the idle time-out, 5 s without remote wake.
      {"no remote wake, low-power poll", platform::usb::kTraitHighSpeed, false, kLowPowerPollBit, true, 8000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    simsensor::SimConfig c = config(k.capability0);
    c.traits = k.traits;
    start(c);
    if (k.refuseWakeSettings)
      platform::test::faults().arm("WdfDeviceAssignS0IdleSettings", platform::test::FaultRule::always(),
                                   STATUS_INSUFFICIENT_RESOURCES);
    RigCapture& capture = this->capture();
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.delay = platform::core::msToTicks(8000);
    sim->touch(touch);
    platform::test::runFor(7000);
    EXPECT_EQ(device->powerState() == platform::umdf::PowerState::Dx, k.idles);
    const bool seen = platform::test::runUntil([&] { return done(capture); }, 1000 + k.reportMs);
    EXPECT_TRUE(seen) << "the finger is seen";
    if (!seen) CancelIoEx(overlappedHandle, &capture.ov);
    EXPECT_EQ(result(capture), 0u);
    platform::test::faults().clear();
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 5000));
    EXPECT_TRUE(idles()) << "the finished capture lets the device idle";
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
}

TEST_F(PowerDisplayTest, CancelWhileTheDisplayIsOffOrDimmed) {
  struct {
    DWORD display;
    uint8_t capability2;
    DWORD error;
  } cases[] = {
      {0, 0, ERROR_DEVICE_NOT_AVAILABLE},                     // 0x800710DF
      {0, kDisplayOffSuspendBit, ERROR_DEVICE_NOT_AVAILABLE},  // held for the display, then cancelled
      {2, 0, ERROR_OPERATION_ABORTED},                        // dimmed is not off
  };
  for (auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.display) + " " + std::to_string(k.capability2));
    start(config(0, 0, k.capability2));
    sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
    RigCapture& c = capture();
    platform::test::runFor(100);
    platform::test::display().set(k.display);
    platform::test::runFor(100);
    EXPECT_FALSE(done(c));
    EXPECT_TRUE(CancelIoEx(overlappedHandle, &c.ov));
    EXPECT_EQ(result(c), k.error);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 10000));
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
    platform::test::display().reset();
  }
}

TEST_F(PowerDisplayTest, HeldCaptureLetsTheDeviceIdleWithTheDisplayOffAndTheWakeTimerPolls) {
  start(config(kHoldsIdleBit | kLowPowerPollBit));
  sim->faults().captureStatuses(std::vector<uint8_t>(400, 1));
  RigCapture& c = capture();
  platform::test::runFor(2000);
  EXPECT_EQ(device->powerState(), platform::umdf::PowerState::D0) << "held while the display is on";
  platform::test::display().set(0);
  ASSERT_TRUE(idles());
  platform::test::clearTraces();
  const size_t polls = count(kCaptureStatus);
  platform::test::runFor(10000);
  const size_t wakes = count(kCaptureStatus) - polls;
  EXPECT_GE(wakes, 3u) << "a poll about every 2 s (plus the idle time-out)";
  EXPECT_LE(wakes, 5u);
  EXPECT_FALSE(done(c));
  EXPECT_TRUE(CancelIoEx(overlappedHandle, &c.ov));
  EXPECT_EQ(result(c), static_cast<DWORD>(ERROR_DEVICE_NOT_AVAILABLE));
}

// With low-power polling, a capture waiting in low power that something other than the wake timer
// powers up (the display coming on, or a second capture request that is refused) is polled by its
// thread again: a finger that lands afterwards finishes it, and the device idles again.
TEST_F(PowerDisplayTest, ACaptureInLowPowerPoweredUpByOthersIsPolledAgain) {
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "display on" : "refused second request");
    holdThenTouch(display, [] {});
    if (HasFatalFailure()) return;
  }
}

// A hold taken around the wake timer's wake (before it, while the timer's own power-up runs, or
// while the device stays at full power after the timer's single poll) resumes the capture's
// polling: the display coming on with the capture holding the device, and a refused second request
// that keeps the capture's power reference. A finger that lands afterwards finishes the capture.
TEST_F(PowerDisplayTest, AHoldAroundTheWakeTimersWakeFindsTheFinger) {
  const int offsets[] = {-10, -1, 0, 1, 2, 5, 20, 100, 250, 400, 500};
  for (bool display : {true, false}) {
    for (int offset : offsets) {
      SCOPED_TRACE(std::string(display ? "display on " : "second request ") + std::to_string(offset) + " ms");
      holdThenTouch(display, [&] {
        const size_t polls = count(kCaptureStatus);
        if (offset < 0) {
          // The power-down started the wake timer: it wakes the device 2 s later.
          auto exits = platform::test::traces(platform::test::TraceFilter().containing("D0 exit to"));
          ASSERT_FALSE(exits.empty());
          const platform::core::Ticks due = exits.back().time + platform::core::msToTicks(2000);
          const platform::core::Ticks hold = due - platform::core::msToTicks(static_cast<uint64_t>(-offset));
          ASSERT_TRUE(platform::test::runUntil([&] { return platform::core::now() >= hold; }, 5000));
          EXPECT_EQ(count(kCaptureStatus), polls) << "before the wake";
        } else {
          ASSERT_TRUE(platform::test::runUntil([&] { return count(kCaptureStatus) > polls; }, 5000))
              << "the wake timer's poll";
          platform::test::runFor(static_cast<uint64_t>(offset));
        }
      });
      if (HasFatalFailure()) return;
    }
  }
}

// A capture state the driver does not know, read by the wake timer's single poll, keeps the device
// at full power: the capture is polled on and ends after the bounded number of such polls.
TEST_F(PowerDisplayTest, AnUnknownCaptureStateAtTheWakeTimersPollEndsTheCapture) {
  start(config(kLowPowerPollBit));
  RigCapture& c = capture();
  ASSERT_TRUE(idles()) << "no finger: the capture waits in low power";
  const size_t polls = count(kCaptureStatus);
  sim->faults().captureStatuses(std::vector<uint8_t>(100, 0x9C));
  ASSERT_TRUE(platform::test::runUntil([&] { return done(c); }, 10000)) << "the capture ends";
  EXPECT_EQ(result(c), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(count(kCaptureStatus) - polls, 1u + 16u) << "the timer's poll, then the bounded polls";
  EXPECT_EQ(count(kCancelCapture), 1u);
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 5000));
  EXPECT_TRUE(idles());
}

TEST_F(PowerDisplayTest, PowerDownWithTheDisplayOffAndACaptureRunningDeactivates) {
  start(config(kDeactivateBit));
  platform::test::display().set(0);
  platform::test::runFor(10);
  sim->faults().captureStatuses(std::vector<uint8_t>(400, 1));
  RigCapture& c = capture();
  ASSERT_TRUE(idles());
  EXPECT_EQ(count(kDeactivate), 1u);
  EXPECT_TRUE(CancelIoEx(overlappedHandle, &c.ov));
  result(c);
}

TEST_F(PowerDisplayTest, OverCurrentBytesBecomeEvents) {
  start(config(0, kInterruptReaderBit));
  platform::test::setTraceLoggingConsumer("KvaMocWbdiLoggingProvider", 5);
  struct {
    uint8_t byte;
    std::vector<std::string> texts;
  } cases[] = {{3, {"OCP_SVA", "OCP_SVIO"}}, {1, {"OCP_SVA"}}, {2, {"OCP_SVIO"}}, {4, {}}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.byte);
    platform::test::clearTraceLoggingEvents();
    sim->interrupt(k.byte);
    platform::test::runFor(100);
    std::vector<std::string> texts;
    for (auto& e : platform::test::traceLoggingEvents()) texts.push_back(e.fields.at(0).text);
    EXPECT_EQ(texts, k.texts);
  }
  platform::test::resetTraceLoggingConsumers();
}

TEST_F(PowerDisplayTest, EnrolmentCommitIsFollowedByADeactivationUnlessACaptureStarts) {
  for (bool captureStarts : {false, true}) {
    SCOPED_TRACE(captureStarts);
    simsensor::SimConfig c = config(kDeactivateBit);
    c.relaxedEnrollment = true;
    start(c);
    sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
    enrol(0);
    platform::test::runFor(1000);
    EXPECT_EQ(count(kDeactivate), 0u);
    if (captureStarts) capture();
    platform::test::runFor(1200);
    EXPECT_EQ(count(kDeactivate), captureStarts ? 0u : 1u);
    if (captureStarts) {
      CancelIoEx(overlappedHandle, nullptr);
      result(*captures.back());
    }
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
}

TEST_F(PowerDisplayTest, MatchOnTheLockScreenReportsTheSuccessWaitsForTheLiftThenDeactivates) {
  start(config(kDeactivateBit, kFingerLiftBit));
  lockConsole(true);
  match();
  sim->faults().captureStatuses({4, 4, 1});
  const size_t polls = count(kCaptureStatus);
  EXPECT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {0}).error, 0u);
  platform::test::runFor(500);
  EXPECT_EQ(count(kMatchSuccess), 1u);
  EXPECT_EQ(count(kCaptureStatus) - polls, 3u) << "polled until the finger was lifted";
  EXPECT_EQ(count(kDeactivate), 0u);
  platform::test::runFor(800);
  EXPECT_EQ(count(kDeactivate), 1u) << "about one second after the outcome";
}

TEST_F(PowerDisplayTest, UnlockedMissWithEverySlotUsedDeactivatesAfterFiveSeconds) {
  simsensor::SimConfig c = config(kDeactivateBit);
  c.relaxedEnrollment = true;
  c.slotCount = 3;
  start(c);
  for (uint8_t slot = 0; slot < 3; ++slot) enrol(slot);
  platform::test::runFor(3000);
  EXPECT_EQ(send(IOCTL_MOC_ENROLL_CAPACITY, {}, 1).out[0], 0) << "no free slot";
  const size_t deactivations = count(kDeactivate);
  lockConsole(false);
  match();
  EXPECT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {11}).error, 0u);
  platform::test::runFor(4800);
  EXPECT_EQ(count(kDeactivate), deactivations);
  platform::test::runFor(400);
  EXPECT_EQ(count(kDeactivate), deactivations + 1);
}

TEST_F(PowerDisplayTest, FailedMatchesAreCountedOnTheLockScreen) {
  start(config());
  lockConsole(true);
  match();
  std::vector<std::string> counts;
  for (uint8_t outcome : {11, 11, 11, 0}) {
    platform::test::clearTraces();
    EXPECT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {outcome}).error, 0u);
    platform::test::runFor(10);
    auto t = platform::test::traces(platform::test::TraceFilter().containing("failed matches"));
    ASSERT_EQ(t.size(), 1u);
    counts.push_back(t[0].text.substr(t[0].text.rfind(' ') + 1));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "0", "0"}));
  EXPECT_EQ(count(kDeactivate), 0u);
}

TEST_F(PowerDisplayTest, GoodEnrolmentSamplesWaitForTheLiftButTheLast) {
  simsensor::SimConfig c = config(0, kFingerLiftBit);
  c.samplesPerEnrollment = 5;
  start(c);
  const uint8_t samplesPlusOne = send(IOCTL_MOC_GET_PARAMETERS, {}, 8).out[0];
  ASSERT_EQ(samplesPlusOne, 6);
  sim->faults().captureStatuses(std::vector<uint8_t>(10, 1));
  std::vector<size_t> polls;
  for (int sample = 1; sample <= 5; ++sample) {
    const size_t before = count(kCaptureStatus);
    EXPECT_EQ(send(IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0)).error, 0u);
    platform::test::runFor(100);
    polls.push_back(count(kCaptureStatus) - before);
  }
  EXPECT_EQ(polls, (std::vector<size_t>{1, 1, 1, 1, 0}));
}

TEST_F(PowerDisplayTest, TemplateDeletionsRunInTheBackgroundInOrder) {
  start(config());
  EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {3, 1, 2}).error, 0u);
  EXPECT_LE(count(kDeleteTemplate), 1u) << "the request completes before the deletions";
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kDeleteTemplate) == 3; }, 5000));
  auto deletions = sim->log().commands(kDeleteTemplate);
  ASSERT_EQ(deletions.size(), 3u);
  EXPECT_EQ(parameters(kDeleteTemplate), (std::vector<uint8_t>{3, 1, 2}));
  for (size_t i = 1; i < deletions.size(); ++i)
    EXPECT_GE(deletions[i].time - deletions[i - 1].time, platform::core::msToTicks(100));
  // A second list waits for the first.
  EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {4, 5}).error, 0u);
  EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATES, {6}).error, 0u);
  EXPECT_TRUE(platform::test::runUntil([&] { return count(kDeleteTemplate) == 6; }, 5000));
  EXPECT_EQ(parameters(kDeleteTemplate), (std::vector<uint8_t>{3, 1, 2, 4, 5, 6}));
}

TEST_F(PowerDisplayTest, DisplayChangesSetTheSensorMode) {
  start(config(0, kDisplaySensorModeBit));
  platform::test::runFor(100);
  const size_t before = count(kSensorMode);
  platform::test::display().set(0);
  platform::test::runFor(100);
  platform::test::display().set(2);
  platform::test::runFor(100);
  platform::test::display().set(1);
  platform::test::runFor(100);
  std::vector<uint8_t> modes = parameters(kSensorMode);
  EXPECT_EQ(std::vector<uint8_t>(modes.begin() + static_cast<long>(before), modes.end()),
            (std::vector<uint8_t>{4, 3})) << "off: 4, dimmed: nothing, on: 3";
  // A setting that carries no state is ignored.
  platform::test::display().deliverWithLength(0, 0);
  platform::test::runFor(100);
  EXPECT_EQ(parameters(kSensorMode).size(), modes.size());
}

// The module's one-time flash step runs 5 s after a power-down, unless the device powers up first.
TEST_F(PowerDisplayTest, MaintenanceRunsFiveSecondsAfterThePowerDown) {
  simsensor::SimConfig c = config();
  c.idVendor = 0x2F0C;
  c.idProduct = 0x0C31;
  c.firmwareVersion = {0x08, 0x00, 0x03, 0x03};
  start(c);
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\UlvarenMocWbdi\\Parameters";
  auto recorded = [&] { return platform::test::registry().get(key, "DriverState").has_value(); };
  ASSERT_TRUE(idles());
  platform::test::runFor(3000);
  // A power-up before the 5 s stops the timer; the next power-down starts it again.
  EXPECT_EQ(send(IOCTL_MOC_ENROLL_CAPACITY, {}, 1).error, 0u);
  ASSERT_TRUE(idles());
  platform::test::runFor(4800);
  EXPECT_FALSE(recorded());
  platform::test::runFor(400);
  EXPECT_TRUE(platform::test::runUntil(recorded, 20000)) << "the maintenance ran and recorded the sensor";
}

TEST_F(PowerDisplayTest, DuplicateFoundSwitchesTheInterfaceOffAndOn) {
  start(config());
  const size_t before = platform::iomgr::interfaceStateHistory().size();
  EXPECT_EQ(send(IOCTL_MOC_DUPLICATE_FOUND).error, 0u);
  platform::test::runFor(100);
  auto history = platform::iomgr::interfaceStateHistory();
  ASSERT_EQ(history.size(), before + 2);
  EXPECT_FALSE(history[before].enabled);
  EXPECT_TRUE(history[before + 1].enabled);
  EXPECT_EQ(history[before].id, history[before + 1].id);
  EXPECT_EQ(send(IOCTL_MOC_GET_PARAMETERS, {}, 8).error, 0u) << "the handle still works";
}

// A finger that lands while the device idles with a capture pending wakes it: the sensor signals
// remote wake on the suspended bus, the device comes back to full power and the capture finishes.
TEST_F(PowerDisplayTest, AFingerLandingInLowPowerWakesTheDevice) {
  start(config());
  RigCapture& c = capture();
  ASSERT_TRUE(idles()) << "no finger: the capture gives its power reference back";
  EXPECT_FALSE(done(c));
  simsensor::Touch touch;
  touch.finger = "right index";
  touch.delay = platform::core::msToTicks(2000);
  sim->touch(touch);
  EXPECT_EQ(result(c), 0u);
  EXPECT_EQ(c.out[156], 0);
  auto log = device->pnpLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "remote wake"), log.end());
}

// A capture that holds the device at full power while the display is on waits in low power with the
// display off; the display comes on and its callback brings the device to full power for the
// capture. The capture ends at each moment of that power-up: polled by the power-up's own D0Entry
// (the finger already down, no remote wake), polled by a wake's power-up that the display's waits
// for (held at its D0Entry), by the capture's thread after the power-up, or cancelled while the
// power-up is held. Afterwards no power reference is left and the device idles.
TEST_F(PowerDisplayTest, ACaptureEndingAtEachMomentOfTheDisplaysPowerUpLeavesNoReference) {
  enum class End { PolledAtTheDisplaysD0Entry, PolledByAWakesPowerUp, PolledAfterThePowerUp, CancelledInThePowerUp };
  const struct {
    const char* name;
    End end;
    bool remoteWake;
  } cases[] = {
      {"polled at the display's D0Entry", End::PolledAtTheDisplaysD0Entry, false},
      {"polled by a wake's power-up", End::PolledByAWakesPowerUp, true},
      {"polled after the power-up", End::PolledAfterThePowerUp, true},
      {"cancelled in the power-up", End::CancelledInThePowerUp, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    simsensor::SimConfig c = config(kHoldsIdleBit | kLowPowerPollBit);
    if (!k.remoteWake) c.traits = platform::usb::kTraitHighSpeed;
    start(c);
    RigCapture& capture = this->capture();
    platform::test::runFor(300);
    platform::test::display().set(0);
    ASSERT_TRUE(idles()) << "the capture waits in low power";
    // The next power-up is held at its D0Entry until the test lets it go on.
    HANDLE atEntry = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> armed{k.end != End::PolledAtTheDisplaysD0Entry && k.end != End::PolledAfterThePowerUp};
    device->setStepHook([&](const std::string& step) {
      if (step.rfind("EvtDeviceD0Entry", 0) != 0 || !armed.exchange(false)) return;
      SetEvent(atEntry);
      WaitForSingleObject(go, INFINITE);
    });
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.delay = platform::core::msToTicks(k.end == End::PolledAfterThePowerUp ? 600 : 100);
    if (k.end != End::CancelledInThePowerUp) sim->touch(touch);
    switch (k.end) {
      case End::PolledAtTheDisplaysD0Entry:
        platform::test::runFor(400);  // the finger is down; the wake timer polls only after 2 s
        platform::test::display().set(1);
        break;
      case End::PolledByAWakesPowerUp:
        ASSERT_TRUE(platform::test::runUntil([&] { return WaitForSingleObject(atEntry, 0) == WAIT_OBJECT_0; }, 5000));
        // The callback has seen the capture pending and waits for the power-up.
        ASSERT_TRUE(displayReaches(1));
        platform::test::runFor(300);  // the finger's sample is taken meanwhile
        SetEvent(go);
        break;
      case End::PolledAfterThePowerUp:
        platform::test::display().set(1);
        break;
      case End::CancelledInThePowerUp:
        ASSERT_TRUE(displayReaches(1));
        ASSERT_TRUE(platform::test::runUntil([&] { return WaitForSingleObject(atEntry, 0) == WAIT_OBJECT_0; }, 5000));
        CancelIoEx(overlappedHandle, &capture.ov);
        platform::test::runFor(50);
        SetEvent(go);
        break;
    }
    ASSERT_TRUE(platform::test::runUntil([&] { return done(capture); }, 10000)) << "the capture ends";
    if (k.end == End::CancelledInThePowerUp)
      EXPECT_NE(result(capture), 0u);
    else
      EXPECT_EQ(result(capture), 0u);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 5000))
        << "no reference left without a capture";
    EXPECT_TRUE(idles()) << "the device idles again";
    device->setStepHook(nullptr);
    SetEvent(go);
    CloseHandle(atEntry);
    CloseHandle(go);
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
    platform::test::display().reset();
  }
}

// A device in low power is stopped for a rebalance: the bus resumes and the driver's D0Entry runs
// before its D0Exit, so nothing of the stop or of the restart's start sequence meets a suspended
// bus; a capture that waited in low power is answered (cancelled) with the object that kept it.
TEST_F(PowerDisplayTest, ARebalanceInLowPowerResumesTheBusBeforeTheStop) {
  for (bool capturing : {false, true}) {
    SCOPED_TRACE(capturing ? "a capture waits" : "idle");
    start(config());
    RigCapture* c = capturing ? &capture() : nullptr;
    ASSERT_TRUE(idles());
    device->rebalance();
    ASSERT_TRUE(platform::test::runUntil([&] { return device->phase() == platform::umdf::DevicePhase::Started; }, 20000));
    EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u) << "no transfer on a suspended bus";
    const auto log = device->pnpLog();
    const auto stop = std::find(log.begin(), log.end(), "rebalance stop");
    ASSERT_NE(stop, log.end());
    ASSERT_NE(stop + 1, log.end());
    EXPECT_EQ(stop[1].rfind("EvtDeviceD0Entry(D", 0), 0u) << "powered up first: " << stop[1];
    EXPECT_NE(std::find(stop, log.end(), "EvtDeviceD0Exit(D3Final)"), log.end());
    if (c != nullptr) {
      // The object that kept it goes with the stop: the capture is answered, cancelled.
      ASSERT_TRUE(platform::test::runUntil([&] { return done(*c); }, 10000));
      EXPECT_EQ(result(*c), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    EXPECT_TRUE(idles());
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
}

// A capture waits in low power with wake armed; the system sleeps and the finger lands during the
// sleep (early or late in it). With the device's system wake on, its wake wakes the system; with it
// turned off (as a user may), the wake is armed again at the resume. Either way the wake is not
// lost: the device powers up at the resume and the capture ends with the finger.
TEST_F(PowerDisplayTest, AFingerLandingDuringASystemSleepIsSeenAtTheResume) {
  const struct {
    uint64_t landsAfterMs;
    bool systemWake;
  } cases[] = {{100, true}, {1500, true}, {100, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE("the finger lands " + std::to_string(k.landsAfterMs) + " ms into the sleep, system wake " +
                 (k.systemWake ? "on" : "off"));
    start(config());
    RigCapture& c = capture();
    ASSERT_TRUE(idles());
    if (!k.systemWake) {
      WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
      WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
      wake.Enabled = WdfFalse;
      ASSERT_EQ(WdfDeviceAssignSxWakeSettings(device->handle(), &wake), STATUS_SUCCESS);
    }
    device->systemSleep(PowerActionSleep);
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.delay = platform::core::msToTicks(k.landsAfterMs);
    sim->touch(touch);
    platform::test::runFor(2000);
    EXPECT_FALSE(done(c)) << "the system sleeps";
    device->systemResume();
    ASSERT_TRUE(platform::test::runUntil([&] { return done(c); }, 10000)) << "the finger is seen";
    EXPECT_EQ(result(c), 0u);
    EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    EXPECT_TRUE(idles());
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
}

}  // namespace
