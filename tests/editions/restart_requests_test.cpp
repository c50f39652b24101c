// Requests that arrive while the device is stopped and started again: none of their commands reaches
// a sensor whose start sequence has not ended or whose stop has begun, and every deletion list
// answered with success is carried out whole, whatever stops, second lists and slow restarts come
// between. Ulvaren and Corvanta editions, through the driver host and the simulated sensor on the
// virtual clock.
#include "RestartRig.h"
#include "platform/display_test.h"
#include "platform/trace_test.h"

namespace {

using namespace restart_rig;
using platform::umdf::DevicePhase;

class RestartRequestsTest : public RestartRig {
 protected:
  // Where the nth command of `code` came among all the sensor saw (all of them when it never came).
  size_t positionOf(uint16_t code, size_t n) {
    auto all = sim->log().exchanges();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].code() == code && n-- == 0) return i;
    return all.size();
  }
  bool startedAgain() {
    return platform::test::runUntil([&] { return device->phase() == DevicePhase::Started; }, 60000);
  }
};

std::vector<uint8_t> range(uint8_t first, uint8_t last) {
  std::vector<uint8_t> out;
  for (unsigned s = first; s <= last; ++s) out.push_back(static_cast<uint8_t>(s));
  return out;
}

// A capture sent while a restart's start sequence runs is not started before it ended: not during
// the pause after a refused read of the template table (before the host slot is bound), and not
// while the first commands cross the bus slowly (the new device object has no sensor link yet).
TEST_F(RestartRequestsTest, ACaptureDuringARestartWaitsForTheStartSequence) {
  enum class Moment { BindingRetryPause, FirstSlowCommand };
  const struct {
    Moment moment;
    const char* name;
  } moments[] = {{Moment::BindingRetryPause, "in the pause after a refused binding read"},
                 {Moment::FirstSlowCommand, "at the first slow command of the restart"}};
  for (const Edition& edition : kEditions) {
    for (const auto& m : moments) {
      SCOPED_TRACE(std::string(edition.name) + ", " + m.name);
      startEdition(edition, kLongTemplateEntriesBit);
      const bool slow = m.moment == Moment::FirstSlowCommand;
      watchSteps("", slow ? 20 : 0);
      if (!slow) sim->faults().command(kReadTemplateList).refuse(0x01).times(1);
      const size_t readsBefore = sim->log().count(kReadTemplateList);
      beginStop(Stop::Rebalance);
      if (slow)
        ASSERT_TRUE(platform::test::runUntil(
            [&] { return exchanges() > exchangesAt("EvtDevicePrepareHardware", SIZE_MAX - 1); }, 10000));
      else
        ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kReadTemplateList) > readsBefore; }, 10000));
      Pending& c = sendCapture();
      platform::test::runFor(5);
      waitStop();
      ASSERT_EQ(device->phase(), DevicePhase::Started);
      const size_t started = exchangesAt("EvtDeviceD0Entry", exchanges());
      EXPECT_GE(positionOf(kStartCapture, 0), started) << "no capture started during the start sequence";
      if (!answered(c)) touchFinger();
      const NTSTATUS status = statusOf(c);
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED ||
                  status == static_cast<NTSTATUS>(0x80070001))
          << std::hex << status;
      // The device serves the next capture from start to end.
      platform::test::runFor(100);
      sim->faults().captureStatuses({3, 0});
      EXPECT_EQ(statusOf(sendCapture()), STATUS_SUCCESS);
      EXPECT_TRUE(sim->log().violations().empty());
      EXPECT_TRUE(platform::test::violations().empty());
      restart();
    }
  }
}

// A rebalance waits for a slow request of the sequential queue. A capture sent meanwhile has its
// power reference refused: it is answered without a command to the departing sensor.
TEST_F(RestartRequestsTest, ACaptureSentWhileAStopWaitsIsNotStarted) {
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    startEdition(edition);
    device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                    platform::test::FaultRule::times(1),
                                    platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(300)));
    Pending& slow = sendPending(IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350);
    platform::test::runFor(10);
    ASSERT_FALSE(answered(slow));
    beginStop(Stop::Rebalance);
    platform::test::runFor(100);
    Pending& c = sendCapture();
    EXPECT_TRUE(platform::test::runUntil([&] { return answered(c); }, 100)) << "answered at once";
    EXPECT_EQ(statusOf(c), STATUS_CANCELLED);
    waitStop();
    EXPECT_EQ(statusOf(slow), STATUS_SUCCESS);
    EXPECT_EQ(sim->log().count(kStartCapture), 0u) << "nothing started on the departing sensor";
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    sim->faults().captureStatuses({3, 0});
    EXPECT_EQ(statusOf(sendCapture()), STATUS_SUCCESS);
    EXPECT_TRUE(sim->log().violations().empty());
    restart();
  }
}

// List A is being deleted when list B arrives; a stop comes while B is owed, and, in the second
// case, another stop while what the first carried over is being deleted. Both lists were answered
// with success: every slot of both is deleted once the device runs again, A's first, each once.
TEST_F(RestartRequestsTest, AStopBesideASecondDeletionListLosesNothing) {
  for (const Edition& edition : kEditions) {
    for (int stops : {1, 2}) {
      SCOPED_TRACE(std::string(edition.name) + ", " + std::to_string(stops) + " stops");
      startEdition(edition);
      const size_t from = exchanges();
      Pending& a = sendPending(IOCTL_MOC_DELETE_TEMPLATES, range(0, 19), 0);
      EXPECT_EQ(statusOf(a), STATUS_SUCCESS);
      ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kDeleteTemplate) >= 2; }, 5000));
      Pending& b = sendPending(IOCTL_MOC_DELETE_TEMPLATES, {100, 101, 102}, 0);
      ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kDeleteTemplate) >= 6; }, 5000));
      device->rebalance();
      ASSERT_TRUE(startedAgain());
      EXPECT_EQ(statusOf(b), STATUS_SUCCESS);
      if (stops == 2) {
        ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kDeleteTemplate) >= 9; }, 10000));
        device->rebalance();
        ASSERT_TRUE(startedAgain());
      }
      std::vector<uint8_t> expected = range(0, 19);
      expected.insert(expected.end(), {100, 101, 102});
      EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= expected.size(); }, 20000));
      platform::test::runFor(500);
      EXPECT_EQ(deletedFrom(from), expected);
      EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u);
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

// A restart whose every command takes two seconds: the deletions carried over it wait for it however
// long it takes, and are all made once the device runs.
TEST_F(RestartRequestsTest, CarriedDeletionsSurviveASlowRestart) {
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    startEdition(edition);
    const size_t from = exchanges();
    Pending& list = sendPending(IOCTL_MOC_DELETE_TEMPLATES, range(0, 9), 0);
    EXPECT_EQ(statusOf(list), STATUS_SUCCESS);
    ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kDeleteTemplate) >= 3; }, 5000));
    watchSteps("", 2000);
    device->rebalance();
    ASSERT_TRUE(startedAgain());
    EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 10; }, 20000));
    platform::test::runFor(500);
    EXPECT_EQ(deletedFrom(from), range(0, 9));
    restart();
  }
}

// Deletion lists on a device that is stopped over and over: each list is taken at once, and every
// slot of every list answered with success is deleted once, in the order of the lists.
TEST_F(RestartRequestsTest, DeletionListsAcrossRepeatedStopsAreCarriedOutInOrder) {
  startEdition(kEditions[0]);
  const size_t from = exchanges();
  const std::vector<std::vector<uint8_t>> lists = {{0, 1, 2, 3}, {4, 5, 6}, {7, 8}, {9}};
  for (size_t i = 0; i < lists.size(); ++i) {
    Pending& p = sendPending(IOCTL_MOC_DELETE_TEMPLATES, lists[i], 0);
    EXPECT_TRUE(platform::test::runUntil([&] { return answered(p); }, 50)) << "list " << i << " taken at once";
    EXPECT_EQ(statusOf(p), STATUS_SUCCESS);
    platform::test::runFor(150);
    device->rebalance();
    ASSERT_TRUE(startedAgain());
  }
  EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 10; }, 20000));
  platform::test::runFor(500);
  EXPECT_EQ(deletedFrom(from), range(0, 9));
}

// A list sent while another is owed: its slots follow the owed ones; a slot still owed is deleted
// once, since that one deletion removes the template both lists name.
TEST_F(RestartRequestsTest, ASlotOwedTwiceIsDeletedOnce) {
  startEdition(kEditions[0]);
  const size_t from = exchanges();
  EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {1, 2, 3}, 0)), STATUS_SUCCESS);
  EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {3, 4, 4}, 0)), STATUS_SUCCESS);
  EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 4; }, 5000));
  platform::test::runFor(500);
  EXPECT_EQ(deletedFrom(from), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Slot 7 holds a template and the device idles; list {7, 1, 2, 3} is answered and the worker waits
// for full power, which is slow (held at its D0Entry) or comes only after a system sleep; list {7}
// is answered meanwhile. Nothing was sent for 7 yet, so the one deletion removes the template both
// lists name: 7 is deleted once, and a template enrolled into 7 after that deletion stays.
TEST_F(RestartRequestsTest, ASlotNamedAgainWhileItsDeletionWaitsForPowerIsDeletedOnce) {
  enum class Wait { PowerUpHeld, SystemAsleep };
  for (const Edition& edition : kEditions) {
    for (Wait wait : {Wait::PowerUpHeld, Wait::SystemAsleep}) {
      SCOPED_TRACE(std::string(edition.name) + (wait == Wait::PowerUpHeld ? ", power-up held" : ", system asleep"));
      startEdition(edition);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot : {1, 2, 3, 7}) s.flash.slots[slot].used = true;
      });
      ASSERT_TRUE(idles());
      const size_t from = exchanges();
      if (wait == Wait::PowerUpHeld) {
        watchSteps("EvtDeviceD0Entry");
      } else {
        device->systemSleep(PowerActionSleep);
      }
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {7, 1, 2, 3}, 0)), STATUS_SUCCESS);
      if (wait == Wait::PowerUpHeld) {
        ASSERT_TRUE(heldAtStep());
      }
      platform::test::runFor(200);
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {7}, 0)), STATUS_SUCCESS);
      EXPECT_TRUE(deletedFrom(from).empty()) << "nothing sent before the power-up";
      if (wait == Wait::PowerUpHeld) {
        release();
      } else {
        device->systemResume();
      }
      ASSERT_TRUE(platform::test::runUntil([&] { return !deletedFrom(from).empty(); }, 10000));
      // The user enrols a new finger into the slot just freed.
      sim->editState([](simsensor::SimState& s) { s.flash.slots[7].used = true; });
      EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 4; }, 10000));
      platform::test::runFor(1000);
      EXPECT_EQ(deletedFrom(from), (std::vector<uint8_t>{7, 1, 2, 3}));
      EXPECT_TRUE(sim->state().flash.slots[7].used) << "the template enrolled after the deletion stays";
      EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u);
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

// Every slot owed (256 of them) while the worker waits for power, then a list naming the first of
// them again and a stop: the slot is owed once, carried over the restart once and deleted once.
TEST_F(RestartRequestsTest, AFullQueueWithADuplicateAcrossAStopDeletesEachSlotOnce) {
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    startEdition(edition);
    ASSERT_TRUE(idles());
    const size_t from = exchanges();
    watchSteps("EvtDeviceD0Entry");
    const std::vector<uint8_t> all = range(0, 255);
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, all, 0)), STATUS_SUCCESS);
    ASSERT_TRUE(heldAtStep());
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {0}, 0)), STATUS_SUCCESS);
    beginStop(Stop::Rebalance);
    platform::test::runFor(50);
    release();
    waitStop();
    ASSERT_TRUE(startedAgain());
    EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= all.size(); }, 120000));
    platform::test::runFor(1000);
    EXPECT_EQ(deletedFrom(from), all);
    restart();
  }
}

// The display changes while a restart finishes (after the new object's D0Entry registered it for
// the display, before the device runs): the sensor-mode command cannot be sent then, and the display
// as it is when the device next enters D0 sets the mode (off: 4, on: 3).
TEST_F(RestartRequestsTest, ADisplayChangeDuringARestartSetsTheSensorModeAtTheNextD0Entry) {
  constexpr uint16_t kSensorMode = simsensor::cmd::kSetSensorMode;
  constexpr uint8_t kDisplaySensorModeBit = 0x20;  // byte 1
  for (const Edition& edition : kEditions) {
    for (DWORD display : {0u, 1u}) {
      SCOPED_TRACE(std::string(edition.name) + ", display " + std::to_string(display));
      platform::test::display().set(1 - display);
      startEdition(edition, 0, kDisplaySensorModeBit);
      platform::test::runFor(100);
      watchSteps("restart: D0Entry returned");
      beginStop(Stop::Rebalance);
      ASSERT_TRUE(heldAtStep());
      const size_t from = exchanges();
      platform::test::clearTraces();
      platform::test::display().set(display);
      const std::string seen = "display state " + std::to_string(display);
      EXPECT_TRUE(platform::test::runUntil(
          [&] { return !platform::test::traces(platform::test::TraceFilter().containing(seen)).empty(); }, 1000));
      platform::test::runFor(100);
      release();
      waitStop();
      ASSERT_EQ(device->phase(), DevicePhase::Started);
      // The device idles and comes back to full power for a deletion.
      ASSERT_TRUE(idles());
      const size_t idled = exchanges();
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {5}, 0)), STATUS_SUCCESS);
      EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(idled).size() == 1; }, 5000));
      std::vector<uint8_t> modes;
      const auto all = sim->log().exchanges();
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].code() == kSensorMode) modes.push_back(all[i].block.b2);
      EXPECT_EQ(modes, std::vector<uint8_t>{static_cast<uint8_t>(display != 0 ? 3 : 4)})
          << "the mode is set once the device can, for the display as it is";
      restart();
      platform::test::display().reset();
    }
  }
}


// A deletion command that fails once it was sent (the sensor refuses it, or its transfer fails)
// has not removed the template: the slot answered with success is still owed and is deleted later.
// The other slots of the list are deleted as well, each once.
TEST_F(RestartRequestsTest, ADeletionThatFailsOnTheWayIsSentAgain) {
  enum class Fault { SensorRefuses, TransferFails };
  for (const Edition& edition : kEditions) {
    for (Fault fault : {Fault::SensorRefuses, Fault::TransferFails}) {
      SCOPED_TRACE(std::string(edition.name) + (fault == Fault::SensorRefuses ? ", sensor refuses" : ", transfer fails"));
      startEdition(edition);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot : {1, 2, 3}) s.flash.slots[slot].used = true;
      });
      ASSERT_TRUE(idles());
      const size_t from = exchanges();
      if (fault == Fault::SensorRefuses)
        sim->faults().command(kDeleteTemplate).whenByte2(2).refuse(simsensor::status::kRefused).times(1);
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {1, 2, 3}, 0)), STATUS_SUCCESS);
      if (fault == Fault::TransferFails) {
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 1; }, 10000));
        device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                        platform::test::FaultRule::times(1),
                                        platform::usb::UsbFaultAction::fail(STATUS_DATA_ERROR));
      }
      platform::test::runFor(5000);
      const simsensor::SimState state = sim->state();
      for (uint8_t slot : {1, 2, 3})
        EXPECT_FALSE(state.flash.slots[slot].used) << "slot " << int(slot) << " answered as deleted still holds its template";
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

// The display comes on while a restart finishes (its sensor-mode command cannot be sent then) and
// a capture is sent once the device runs; the capture holds the device at full power while the
// display is on, so no D0Entry comes while it waits. The sensor must be in the display-on mode for
// that capture all the same, not in the display-off mode of before the restart.
TEST_F(RestartRequestsTest, ADisplayOnDuringARestartReachesTheSensorWhileACaptureHoldsFullPower) {
  constexpr uint8_t kHoldsIdleBit = 0x20;          // byte 0
  constexpr uint8_t kDisplaySensorModeBit = 0x20;  // byte 1
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    platform::test::display().set(0);
    startEdition(edition, kHoldsIdleBit, kDisplaySensorModeBit);
    platform::test::runFor(100);
    watchSteps("restart: D0Entry returned");
    beginStop(Stop::Rebalance);
    ASSERT_TRUE(heldAtStep());
    platform::test::clearTraces();
    platform::test::display().set(1);
    EXPECT_TRUE(platform::test::runUntil(
        [&] { return !platform::test::traces(platform::test::TraceFilter().containing("display state 1")).empty(); },
        1000));
    platform::test::runFor(100);
    release();
    waitStop();
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    Pending& capture = sendCapture();
    platform::test::runFor(3000);
    EXPECT_FALSE(answered(capture));
    EXPECT_EQ(sim->state().volatileState.sensorMode, std::optional<uint8_t>(3))
        << "display on, a capture running: the sensor is in the display-on mode";
    touchFinger();
    EXPECT_TRUE(platform::test::runUntil([&] { return answered(capture); }, 10000));
    restart();
    platform::test::display().reset();
  }
}


// A deletion list is answered at once, also while the worker's deletion command is slow on the bus
// (a sensor that takes long to answer, up to the transfer's timeout): the list only joins the owed
// slots.
TEST_F(RestartRequestsTest, AListIsAnsweredAtOnceWhileADeletionIsSlowOnTheBus) {
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    startEdition(edition);
    ASSERT_TRUE(idles());
    const size_t from = exchanges();
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {1, 2, 3}, 0)), STATUS_SUCCESS);
    ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 1; }, 10000));
    const uint64_t slow = device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                                          platform::test::FaultRule::times(1),
                                                          platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(2000)));
    // The worker's next command (slot 2) is on the bus now, slow.
    platform::test::runFor(150);
    Pending& second = sendPending(IOCTL_MOC_DELETE_TEMPLATES, {9}, 0);
    EXPECT_TRUE(platform::test::runUntil([&] { return answered(second); }, 200))
        << "the second list waits for the first list's command on the bus";
    EXPECT_EQ(statusOf(second), STATUS_SUCCESS);
    device->usbPort()->faults().disarm(slow);
    EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 4; }, 10000));
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    restart();
  }
}


// A deletion that fails at any place of a list is sent again in its place, before the slots behind
// it: a refusal the sensor gets over (a plain refusal, a flash write that failed), a transfer lost on
// the bus. A refusal that lasts is given up after a bounded number of tries, and the slots behind it
// are still deleted. Every other slot is deleted once.
TEST_F(RestartRequestsTest, ADeletionFailingAtEachPlaceOfAListIsSentAgainInItsPlace) {
  enum class Fault { Refused, FlashWriteFailed, TransferFails, RefusedForGood };
  struct Case {
    Fault fault;
    const char* name;
    size_t sentAgain;  // how many times more the failing slot's command reaches the sensor
  };
  constexpr size_t kRefusalLimit = 10;
  const Case cases[] = {
      {Fault::Refused, "refused once", 1},
      {Fault::FlashWriteFailed, "flash write failed twice", 2},
      {Fault::TransferFails, "transfer fails", 0},
      {Fault::RefusedForGood, "refused for good", kRefusalLimit - 1},
  };
  const std::vector<uint8_t> list = {4, 5, 6};
  for (const Edition& edition : kEditions) {
    for (const Case& c : cases) {
      for (size_t place = 0; place < list.size(); ++place) {
        SCOPED_TRACE(std::string(edition.name) + ", " + c.name + ", place " + std::to_string(place));
        startEdition(edition);
        sim->editState([&](simsensor::SimState& s) {
          for (uint8_t slot : list) s.flash.slots[slot].used = true;
        });
        const uint8_t failing = list[place];
        const size_t from = exchanges();
        switch (c.fault) {
          case Fault::Refused:
            sim->faults().command(kDeleteTemplate).whenByte2(failing).refuse(simsensor::status::kRefused).times(1);
            break;
          case Fault::FlashWriteFailed:
            sim->faults().command(kDeleteTemplate).whenByte2(failing).refuse(simsensor::status::kFlashWriteFailed).times(2);
            break;
          case Fault::RefusedForGood:
            sim->faults().command(kDeleteTemplate).whenByte2(failing).refuse(simsensor::status::kRefused).always();
            break;
          case Fault::TransferFails:
            break;
        }
        // The device is at full power: the first command after the list is the first deletion.
        if (c.fault == Fault::TransferFails && place == 0)
          device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                          platform::test::FaultRule::times(1),
                                          platform::usb::UsbFaultAction::fail(STATUS_DATA_ERROR));
        EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, list, 0)), STATUS_SUCCESS);
        if (c.fault == Fault::TransferFails && place != 0) {
          ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= place; }, 10000));
          device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                          platform::test::FaultRule::times(1),
                                          platform::usb::UsbFaultAction::fail(STATUS_DATA_ERROR));
        }
        std::vector<uint8_t> expected;
        for (uint8_t slot : list) {
          expected.push_back(slot);
          if (slot == failing) expected.insert(expected.end(), c.sentAgain, slot);
        }
        EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= expected.size(); }, 20000));
        platform::test::runFor(1000);
        EXPECT_EQ(deletedFrom(from), expected);
        const simsensor::SimState state = sim->state();
        for (uint8_t slot : list)
          EXPECT_EQ(state.flash.slots[slot].used, c.fault == Fault::RefusedForGood && slot == failing)
              << "slot " << int(slot);
        EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
        sim->faults().clear();
        restart();
      }
    }
  }
}

}  // namespace

namespace {

// A sensor slow to answer (300 ms) the first deletion of {1, 2, 3}, or the sensor-mode command of a
// display that goes off, and a system sleep while that command is on the bus: the sleep waits for
// the command's whole exchange, nothing reaches the suspended bus, and after the resume the
// deletions are made, each once, and the sensor is in the display-off mode.
TEST_F(RestartRequestsTest, ASleepWaitsForADeletionOrAModeChangeSlowOnTheBus) {
  enum class Command { Deletion, ModeChange };
  for (const Edition& edition : kEditions) {
    for (Command command : {Command::Deletion, Command::ModeChange}) {
      SCOPED_TRACE(std::string(edition.name) + (command == Command::Deletion ? ", deletion" : ", mode change"));
      platform::test::display().set(1);
      startEdition(edition, 0, command == Command::ModeChange ? kDisplaySensorModeBit : 0);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot : {1, 2, 3}) s.flash.slots[slot].used = true;
      });
      const size_t from = exchanges();
      // The sensor takes the command at once and answers it 300 ms later.
      slowNext(kCommandEndpoint, 300);
      if (command == Command::Deletion)
        EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {1, 2, 3}, 0)), STATUS_SUCCESS);
      else
        platform::test::display().set(0);
      const uint16_t code = command == Command::Deletion ? kDeleteTemplate : kSetSensorMode;
      ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(code) >= 1; }, 5000));
      platform::test::runFor(50);
      device->systemSleep(PowerActionSleep);
      platform::test::runFor(1000);
      device->systemResume();
      if (command == Command::Deletion) {
        EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 3; }, 10000));
        platform::test::runFor(500);
        EXPECT_EQ(deletedFrom(from), (std::vector<uint8_t>{1, 2, 3}));
      } else {
        // The device comes back for a request; the sensor is in the display-off mode.
        send(IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350);
        EXPECT_EQ(sim->state().volatileState.sensorMode, std::optional<uint8_t>(4));
      }
      EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u)
          << "nothing on the suspended bus";
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
      platform::test::display().reset();
    }
  }
}

// Slots 0-9 hold templates; list {9, 8, 7, 6, 5, 4} is answered and the worker deletes 9; slots 4-8
// are then deleted directly (as the storage's open removes templates without a record) and an
// enrolment takes slot 4 and commits. The direct deletions settled what the list owed: the worker
// sends nothing more, and the template enrolled into 4 stays.
TEST_F(RestartRequestsTest, ASlotDeletedDirectlyAndEnrolledIntoIsNotDeletedAgain) {
  for (const Edition& edition : kEditions) {
    SCOPED_TRACE(edition.name);
    startEdition(edition);
    sim->editState([](simsensor::SimState& s) {
      for (uint8_t slot = 0; slot < 10; ++slot) s.flash.slots[slot].used = true;
    });
    const size_t from = exchanges();
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {9, 8, 7, 6, 5, 4}, 0)), STATUS_SUCCESS);
    ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 1; }, 5000));
    for (uint8_t slot = 4; slot <= 8; ++slot) EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATE, {slot}).error, 0u);
    EXPECT_EQ(enrol(4), STATUS_SUCCESS) << "the enrolment is answered done";
    platform::test::runFor(2000);
    EXPECT_EQ(deletedFrom(from), (std::vector<uint8_t>{9, 4, 5, 6, 7, 8}));
    const simsensor::SimState state = sim->state();
    EXPECT_TRUE(state.flash.slots[4].used) << "the template enrolled into 4 stays";
    for (uint8_t slot = 5; slot <= 9; ++slot) EXPECT_FALSE(state.flash.slots[slot].used) << int(slot);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    restart();
  }
}

}  // namespace

namespace {

// A list that ends in 255 (every slot) is answered and the worker goes through the slots before it;
// meanwhile a slot is deleted directly and an enrolment takes it and commits, answered done. The
// enrolment began in that slot after the list: the list's deletion of every slot no longer covers
// it, so the worker removes every other template and leaves the one enrolled. Both places of 255
// in the list: last, and behind a single slot.
TEST_F(RestartRequestsTest, AnEnrolmentIntoASlotWhileEverySlotIsOwedIsNotDeleted) {
  const std::vector<uint8_t> lists[] = {{9, 8, 255}, {9, 255}};
  for (const Edition& edition : kEditions) {
    for (const std::vector<uint8_t>& list : lists) {
      SCOPED_TRACE(std::string(edition.name) + ", list of " + std::to_string(list.size()));
      startEdition(edition);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot = 0; slot < 10; ++slot) s.flash.slots[slot].used = true;
      });
      const size_t from = exchanges();
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, list, 0)), STATUS_SUCCESS);
      ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 1; }, 5000));
      EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATE, {4}).error, 0u);
      EXPECT_EQ(enrol(4), STATUS_SUCCESS) << "the enrolment is answered done";
      platform::test::runFor(3000);
      EXPECT_EQ(deletionsAfterBegin(from, 4), 0u) << "no deletion of 4 or of every slot after the begin into 4";
      const simsensor::SimState state = sim->state();
      EXPECT_TRUE(state.flash.slots[4].used) << "the template enrolled into 4 stays";
      for (uint8_t slot = 0; slot < 10; ++slot) {
        if (slot == 4) continue;
        EXPECT_FALSE(state.flash.slots[slot].used) << "slot " << int(slot) << " deleted";
      }
      EXPECT_EQ(sim->log().violations().size(), 0u);
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

// The same at each moment of the worker's sends of {9, 8, 255}: between the out and the in, and
// before the status, of each send (the direct deletion and the enrolment wait for it), and after
// the last. Whichever came first, the deletion of every slot or the begin into 4, the template
// enrolled stays, every other slot is emptied, and nothing deletes 4 after its begin.
TEST_F(RestartRequestsTest, AnEnrolmentAtEachMomentOfADeletionOfEverySlot) {
  enum class At { BetweenOutAndIn, BeforeTheStatus, AfterTheLast };
  const std::vector<uint8_t> list = {9, 8, 255};
  struct Case {
    At at;
    size_t sent;
  };
  std::vector<Case> cases;
  for (size_t k = 0; k < list.size(); ++k)
    for (At at : {At::BetweenOutAndIn, At::BeforeTheStatus}) cases.push_back({at, k});
  cases.push_back({At::AfterTheLast, list.size()});
  for (const Edition& edition : kEditions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(edition.name) + ", send " + std::to_string(c.sent + 1) +
                   (c.at == At::BetweenOutAndIn   ? ", between the out and the in"
                    : c.at == At::BeforeTheStatus ? ", before the status"
                                                  : ", after the last"));
      startEdition(edition);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot = 0; slot < 10; ++slot) s.flash.slots[slot].used = true;
      });
      const size_t from = exchanges();
      const uint8_t endpoint = c.at == At::BetweenOutAndIn ? kCommandEndpoint : kReplyEndpoint;
      if (c.at != At::AfterTheLast && c.sent == 0) slowNext(endpoint, 300);
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, list, 0)), STATUS_SUCCESS);
      if (c.at == At::AfterTheLast) {
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= list.size(); }, 10000));
        platform::test::runFor(200);
      } else {
        if (c.sent != 0) {
          ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= c.sent; }, 10000));
          slowNext(endpoint, 300);
        }
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() > c.sent; }, 10000));
        platform::test::runFor(20);
      }
      EXPECT_EQ(send(IOCTL_MOC_DELETE_TEMPLATE, {4}).error, 0u);
      EXPECT_EQ(enrol(4), STATUS_SUCCESS) << "the enrolment is answered done";
      platform::test::runFor(3000);
      EXPECT_EQ(deletionsAfterBegin(from, 4), 0u) << "no deletion of 4 or of every slot after the begin into 4";
      const simsensor::SimState state = sim->state();
      EXPECT_TRUE(state.flash.slots[4].used) << "the template enrolled into 4 stays";
      for (uint8_t slot = 0; slot < 10; ++slot) {
        if (slot == 4) continue;
        EXPECT_FALSE(state.flash.slots[slot].used) << "slot " << int(slot) << " deleted";
      }
      EXPECT_EQ(sim->log().violations().size(), 0u);
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace

namespace {

// A list naming a slot, sent as soon as an enrolment begin into that slot or a direct deletion of
// it was answered: the list came after the enrolment began or the deletion was sent, so the slot is
// owed again and the worker deletes it once. Round after round on one device, since the list and
// the end of the request's handler cross only when the list comes right after the answer.
TEST_F(RestartRequestsTest, AListRightAfterABeginOrADirectDeletionOwesTheSlotAgain) {
  const struct {
    ULONG code;
    const char* name;
  } commands[] = {{IOCTL_MOC_ENROLL_BEGIN, "enrolment begin"}, {IOCTL_MOC_DELETE_TEMPLATE, "direct deletion"}};
  constexpr int kRounds = 300;
  for (const Edition& edition : kEditions) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(edition.name) + ", " + command.name);
      startEdition(edition);
      int lost = 0;
      int twice = 0;
      for (int round = 0; round < kRounds; ++round) {
        const bool begin = command.code == IOCTL_MOC_ENROLL_BEGIN;
        sim->editState([&](simsensor::SimState& s) { s.flash.slots[4].used = !begin; });
        ASSERT_EQ(statusOf(sendPending(command.code, {4}, 0)), STATUS_SUCCESS);
        const size_t from = exchanges();
        ASSERT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {4}, 0)), STATUS_SUCCESS);
        platform::test::runFor(300);
        const std::vector<uint8_t> deleted = deletedFrom(from);
        const auto times = std::count(deleted.begin(), deleted.end(), 4);
        if (times == 0) lost++;
        if (times > 1) twice++;
      }
      EXPECT_EQ(lost, 0) << "lists whose deletion was dropped, of " << kRounds;
      EXPECT_EQ(twice, 0) << "lists whose slot was deleted more than once, of " << kRounds;
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

}  // namespace

namespace {

// A direct command of an owed slot that does not take it gives it back: a begin the sensor refuses
// (the slot still holds the template the list meant), a direct deletion the sensor refuses, and a
// begin refused slowly while the worker, finding nothing else owed, ends meanwhile. The worker
// deletes the slot once afterwards, and the template the list meant is gone.
TEST_F(RestartRequestsTest, ADirectCommandThatDoesNotTakeItsSlotLeavesItOwed) {
  enum class Kind { RefusedBegin, RefusedDeletion, SlowRefusedBeginWhileTheWorkerEnds };
  const struct {
    Kind kind;
    std::vector<uint8_t> list;
    const char* name;
  } cases[] = {{Kind::RefusedBegin, {9, 8, 4}, "a refused begin"},
               {Kind::RefusedDeletion, {9, 8, 4}, "a refused direct deletion"},
               {Kind::SlowRefusedBeginWhileTheWorkerEnds, {9, 4}, "a slow refused begin while the worker ends"}};
  for (const Edition& edition : kEditions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(edition.name) + ", " + c.name);
      startEdition(edition);
      sim->editState([](simsensor::SimState& s) {
        for (uint8_t slot = 0; slot < 10; ++slot) s.flash.slots[slot].used = true;
      });
      const size_t from = exchanges();
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, c.list, 0)), STATUS_SUCCESS);
      ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= 1; }, 5000));
      NTSTATUS status = STATUS_SUCCESS;
      switch (c.kind) {
        case Kind::RefusedBegin:
          status = statusOf(sendPending(IOCTL_MOC_ENROLL_BEGIN, {4}, 0));
          break;
        case Kind::RefusedDeletion:
          // Aimed at slot 4: the worker's deletion of 8 may be on the bus at the same moment.
          sim->faults().command(kDeleteTemplate).whenByte2(4).refuse(0x01).times(1);
          status = statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATE, {4}, 0));
          break;
        case Kind::SlowRefusedBeginWhileTheWorkerEnds:
          slowNext(kReplyEndpoint, 300);
          status = statusOf(sendPending(IOCTL_MOC_ENROLL_BEGIN, {4}, 0));
          break;
      }
      EXPECT_NE(status, STATUS_SUCCESS) << "the direct command did not take the slot";
      platform::test::runFor(2000);
      // Counted from the list on: the worker may delete the slot given back before the answer of the
      // direct command reaches the caller. A refused direct deletion is one of them.
      const std::vector<uint8_t> deleted = deletedFrom(from);
      const long direct = c.kind == Kind::RefusedDeletion ? 1 : 0;
      EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 4), direct + 1) << "the worker deletes 4 once";
      const simsensor::SimState state = sim->state();
      for (uint8_t slot : c.list) EXPECT_FALSE(state.flash.slots[slot].used) << int(slot);
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
      restart();
    }
  }
}

}  // namespace
