// Each request kind (a capture, a deletion list, a private request with a follow-up of its own) sent
// at each command of a restart's start sequence, with the template-table read of the host-slot
// binding refused once, twice and always, and at each step of a rebalance, an orderly removal and a
// surprise removal; Ulvaren and Corvanta editions, on the virtual clock. For each: no command of the
// request reaches the sensor after the stop began and before the start sequence ended, the request
// is answered once, and a deletion list answered with success is carried out whole once the device
// runs again (a removal drops it).
#include <algorithm>
#include <map>

#include "RestartRig.h"
#include "platform/display_test.h"
#include "platform/iomgr.h"

namespace {

using namespace restart_rig;
using platform::umdf::DevicePhase;

enum class Kind { Capture, DeletionList, PrivateRequest };

const char* name(Kind kind) {
  switch (kind) {
    case Kind::Capture: return "capture";
    case Kind::DeletionList: return "deletion list";
    case Kind::PrivateRequest: return "sample outcome";
  }
  return "";
}

// The commands each kind makes the sensor take.
std::vector<uint16_t> commandsOf(Kind kind) {
  switch (kind) {
    case Kind::Capture: return {kStartCapture, kCaptureStatus, kCancelCapture};
    case Kind::DeletionList: return {kDeleteTemplate};
    case Kind::PrivateRequest: return {kCaptureStatus};  // the finger-lift wait after the sample
  }
  return {};
}

const std::vector<uint8_t> kDeletedSlots = {3, 4, 5};

// When in the stop the request is sent: at a step of the sequence (held there meanwhile), or at the
// nth command (1-based) of the restart's start sequence, every command of which is slow.
struct Moment {
  Stop stop;
  std::string step;
  size_t command;
  int refusals;  // of the binding's template-table read: 0 none, -1 every one
};

std::string describe(const Moment& m) {
  std::string text = name(m.stop);
  if (m.command == 0) return text + " at \"" + m.step + "\"";
  text += " at start command " + std::to_string(m.command);
  if (m.refusals != 0)
    text += m.refusals < 0 ? ", binding read always refused" : ", binding read refused " + std::to_string(m.refusals) + "x";
  return text;
}

constexpr uint64_t kSlowCommandMs = 20;

class StartStopSweep : public RestartRig {
 protected:
  void begin(const Edition& edition, int refusals) {
    startEdition(edition, kLongTemplateEntriesBit, kFingerLiftBit);
    if (refusals != 0) {
      simsensor::CommandFault rule = sim->faults().command(kReadTemplateList).refuse(0x01);
      if (refusals < 0)
        rule.always();
      else
        rule.times(static_cast<uint64_t>(refusals));
    }
  }

  // The codes of a restart's start sequence (from PrepareHardware to D0Entry, or to the end when it
  // fails) with the binding read refused so.
  std::vector<uint16_t> startSequence(const Edition& edition, int refusals) {
    begin(edition, refusals);
    watchSteps("", kSlowCommandMs);
    beginStop(Stop::Rebalance);
    waitStop();
    const size_t prepared = exchangesAt("EvtDevicePrepareHardware", 0);
    std::vector<uint16_t> sequence = codes(prepared, exchangesAt("EvtDeviceD0Entry", exchanges()));
    EXPECT_EQ(device->phase(), refusals < 0 ? DevicePhase::Removed : DevicePhase::Started);
    restart();
    return sequence;
  }

  Pending& send(Kind kind) {
    switch (kind) {
      case Kind::Capture: return sendCapture();
      case Kind::DeletionList: return sendPending(IOCTL_MOC_DELETE_TEMPLATES, kDeletedSlots, 0);
      case Kind::PrivateRequest: break;
    }
    return sendPending(IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0), 0);
  }

  void run(const Edition& edition, Kind kind, const Moment& m, const std::vector<uint16_t>& sequence) {
    begin(edition, m.refusals);
    watchSteps(m.step, m.command != 0 ? kSlowCommandMs : 0);
    beginStop(m.stop);
    Pending* request = nullptr;
    if (m.command == 0) {
      if (!heldAtStep()) {
        ADD_FAILURE() << "the stop never came to its step";
        restart();
        return;
      }
      request = &send(kind);
      platform::test::runFor(20);
      release();
    } else {
      EXPECT_TRUE(platform::test::runUntil(
          [&] { return exchanges() >= exchangesAt("EvtDevicePrepareHardware", SIZE_MAX - m.command) + m.command; },
          60000));
      request = &send(kind);
      platform::test::runFor(2);
    }
    waitStop();

    const bool running = device->phase() == DevicePhase::Started;
    EXPECT_EQ(running, m.stop == Stop::Rebalance && m.refusals >= 0);
    const size_t stopped = exchangesAt(m.stop == Stop::Rebalance ? "rebalance stop" : "removal begins", 0);
    const size_t started = running ? exchangesAt("EvtDeviceD0Entry", exchanges()) : exchanges();
    if (m.stop == Stop::Rebalance) {
      EXPECT_EQ(codes(exchangesAt("EvtDevicePrepareHardware", 0), started), sequence)
          << "the start sequence runs as without the request";
    }
    if (kind == Kind::Capture && running && !answered(*request)) touchFinger();
    EXPECT_TRUE(platform::test::runUntil([&] { return answered(*request); }, 15000)) << "answered";
    const NTSTATUS status = statusOf(*request);
    if (kind == Kind::DeletionList && status == STATUS_SUCCESS && running) {
      EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(stopped).size() >= kDeletedSlots.size(); }, 10000));
      platform::test::runFor(300);
      EXPECT_EQ(deletedFrom(stopped), kDeletedSlots) << "carried out whole once the device runs";
    }
    // Nothing of the request between the beginning of the stop and the end of the start sequence.
    const std::vector<uint16_t> own = commandsOf(kind);
    const std::vector<uint16_t> between = codes(stopped, started);
    for (size_t i = 0; i < between.size(); ++i)
      for (uint16_t code : own)
        EXPECT_NE(between[i], code) << "command " << i << " after the stop began";
    EXPECT_TRUE(sim->log().violations().empty());
    if (running) {
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    }
    restart();
    EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
  }
};

TEST_F(StartStopSweep, EachRequestAtEachMomentOfAStopAndRestart) {
  const std::map<Stop, std::vector<std::string>> steps = {
      {Stop::Rebalance,
       {"rebalance stop", "EvtDeviceD0Exit", "EvtDeviceReleaseHardware", "EvtDevicePrepareHardware",
        "EvtDeviceD0Entry", "rebalance restarted"}},
      {Stop::Removal, {"removal begins", "EvtDeviceD0Exit", "EvtDeviceReleaseHardware"}},
      {Stop::SurpriseRemoval,
       {"removal begins", "EvtDeviceSurpriseRemoval", "EvtDeviceD0Exit", "EvtDeviceReleaseHardware"}},
  };
  for (const Edition& edition : kEditions) {
    std::map<int, std::vector<uint16_t>> sequences;
    for (int refusals : {0, 1, 2, -1}) sequences[refusals] = startSequence(edition, refusals);
    ASSERT_GT(sequences[1].size(), sequences[0].size()) << "the refused read is tried again";
    std::vector<Moment> moments;
    for (const auto& [stop, names] : steps)
      for (const std::string& step : names) moments.push_back({stop, step, 0, 0});
    for (int refusals : {1, 2, -1})
      for (size_t k = 1; k <= sequences[refusals].size(); ++k) moments.push_back({Stop::Rebalance, "", k, refusals});
    for (Kind kind : {Kind::Capture, Kind::DeletionList, Kind::PrivateRequest}) {
      for (const Moment& m : moments) {
        SCOPED_TRACE(std::string(edition.name) + ", " + name(kind) + ", " + describe(m));
        run(edition, kind, m, sequences[m.refusals]);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A second deletion list naming one slot of the first, at each moment of the worker: while it waits
// for full power (the power-up held at its D0Entry), between two of its sends, after its last; then
// a rebalance or none. Each slot the worker frees gets a new template (an enrolment) once its last
// deletion due came. Due: each slot of the first list once, and the slot of the second list once
// more only when its deletion had been sent before the second list came (it may hold a newer
// template by then). The sensor sees exactly that, in order, and every template enrolled after its
// slot's last deletion stays.
class SecondListSweep : public RestartRig {
 protected:
  enum class At { WaitingForPower, BetweenSends, AfterTheLast };
  struct Case {
    At at;
    size_t sent;  // deletions of the first list sent before the second list
    uint8_t slot;
    bool rebalance;
  };
  static std::string describe(const Case& c) {
    std::string text = c.at == At::WaitingForPower ? "waiting for power"
                       : c.at == At::BetweenSends  ? "after send " + std::to_string(c.sent)
                                                   : "after the last send";
    return text + ", second list {" + std::to_string(c.slot) + "}" + (c.rebalance ? ", rebalance" : "");
  }

  void run(const Edition& edition, const std::vector<uint8_t>& first, const Case& c) {
    startEdition(edition);
    sim->editState([&](simsensor::SimState& s) {
      for (uint8_t slot : first) s.flash.slots[slot].used = true;
    });
    ASSERT_TRUE(idles());
    const size_t from = exchanges();
    if (c.at == At::WaitingForPower) watchSteps("EvtDeviceD0Entry");
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, first, 0)), STATUS_SUCCESS);
    if (c.at == At::WaitingForPower) {
      ASSERT_TRUE(heldAtStep());
    } else {
      ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= c.sent; }, 10000));
    }
    std::vector<uint8_t> expected = first;
    const std::vector<uint8_t> sentBefore = deletedFrom(from);
    EXPECT_EQ(sentBefore.size(), c.sent);
    if (std::find(sentBefore.begin(), sentBefore.end(), c.slot) != sentBefore.end()) expected.push_back(c.slot);
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, {c.slot}, 0)), STATUS_SUCCESS);
    if (c.rebalance) beginStop(Stop::Rebalance);
    if (c.at == At::WaitingForPower) {
      platform::test::runFor(50);
      release();
    }
    waitStop();
    ASSERT_EQ(device->phase(), DevicePhase::Started);

    // Enrols into each slot as soon as its last deletion due was sent.
    std::map<uint8_t, size_t> due;
    for (uint8_t slot : expected) due[slot]++;
    size_t seen = 0;
    while (seen < expected.size()) {
      if (!platform::test::runUntil([&] { return deletedFrom(from).size() > seen; }, 20000)) break;
      const std::vector<uint8_t> now = deletedFrom(from);
      for (; seen < now.size(); ++seen) {
        const uint8_t slot = now[seen];
        if (due.count(slot) != 0 && --due[slot] == 0)
          sim->editState([slot](simsensor::SimState& s) { s.flash.slots[slot].used = true; });
      }
    }
    platform::test::runFor(1000);
    EXPECT_EQ(deletedFrom(from), expected) << "no slot deleted more often than it was due";
    const simsensor::SimState state = sim->state();
    for (uint8_t slot : first) EXPECT_TRUE(state.flash.slots[slot].used) << "the template enrolled into " << int(slot) << " stays";
    EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    restart();
  }
};

TEST_F(SecondListSweep, ASecondListAtEachMomentOfTheWorkerDeletesEachSlotAsOftenAsItIsDue) {
  const std::vector<uint8_t> first = {7, 1, 2, 3};
  std::vector<Case> cases;
  for (bool rebalance : {false, true})
    for (uint8_t slot : first) {
      cases.push_back({At::WaitingForPower, 0, slot, rebalance});
      for (size_t k = 1; k < first.size(); ++k) cases.push_back({At::BetweenSends, k, slot, rebalance});
      cases.push_back({At::AfterTheLast, first.size(), slot, rebalance});
    }
  for (const Edition& edition : kEditions)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(edition.name) + ", " + describe(c));
      run(edition, first, c);
      if (HasFatalFailure()) return;
    }
}

// A system sleep, a rebalance, an orderly and a surprise removal at each moment of the exchange of a
// command the driver sends on its own, a template deletion of the worker or the sensor mode of a
// display change: before its OUT (the command waits for the bus behind a slow request of the
// sequential queue), between its OUT and its IN (the OUT is slow), before its status (the IN is
// slow). The stop waits for the exchange: nothing reaches a suspended bus or one outside the
// device's powered window, the slow request is answered, and a device that runs again makes the
// deletions of the list each once.
class ExchangeStopSweep : public RestartRig {
 protected:
  enum class Command { Deletion, ModeChange };
  enum class At { BeforeTheOut, BetweenOutAndIn, BeforeTheStatus };
  enum class StopKind { Sleep, Rebalance, Removal, SurpriseRemoval };
  static std::string describe(Command command, At at, StopKind stop) {
    const char* c = command == Command::Deletion ? "deletion" : "mode change";
    const char* a = at == At::BeforeTheOut      ? "before the out"
                    : at == At::BetweenOutAndIn ? "between the out and the in"
                                                : "before the status";
    const char* k = stop == StopKind::Sleep       ? "system sleep"
                    : stop == StopKind::Rebalance ? "rebalance"
                    : stop == StopKind::Removal   ? "orderly removal"
                                                  : "surprise removal";
    return std::string(c) + ", " + k + " " + a;
  }

  void run(const Edition& edition, Command command, At at, StopKind stop) {
    const std::vector<uint8_t> list = {1, 2, 3};
    platform::test::display().set(1);
    startEdition(edition, 0, command == Command::ModeChange ? kDisplaySensorModeBit : 0);
    // The display's first notice (and its sensor mode) comes shortly after the start.
    platform::test::runFor(100);
    sim->editState([&](simsensor::SimState& s) {
      for (uint8_t slot : list) s.flash.slots[slot].used = true;
    });
    const size_t from = exchanges();
    const uint16_t code = command == Command::Deletion ? kDeleteTemplate : kSetSensorMode;
    const size_t before = sim->log().count(code);
    Pending* slow = nullptr;
    if (at == At::BeforeTheOut) {
      slowNext(kCommandEndpoint, 300);
      const size_t reads = sim->log().count(kReadTemplateList);
      slow = &sendPending(IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350);
      EXPECT_TRUE(platform::test::runUntil([&] { return sim->log().count(kReadTemplateList) > reads; }, 5000));
    } else {
      slowNext(at == At::BetweenOutAndIn ? kCommandEndpoint : kReplyEndpoint, 300);
    }
    if (command == Command::Deletion)
      EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, list, 0)), STATUS_SUCCESS);
    else
      platform::test::display().set(0);
    if (at == At::BeforeTheOut) {
      platform::test::runFor(50);
      EXPECT_EQ(sim->log().count(code), before) << "the command waits for the bus" << [&] {
        std::string t;
        for (uint16_t x : codes(from, exchanges())) t += " " + std::to_string(x);
        return t;
      }();
    } else {
      EXPECT_TRUE(platform::test::runUntil([&] { return sim->log().count(code) > before; }, 5000));
      platform::test::runFor(50);
    }
    bool running = true;
    switch (stop) {
      case StopKind::Sleep:
        device->systemSleep(PowerActionSleep);
        platform::test::runFor(1000);
        device->systemResume();
        break;
      case StopKind::Rebalance:
      case StopKind::Removal:
      case StopKind::SurpriseRemoval:
        beginStop(stop == StopKind::Rebalance ? Stop::Rebalance
                  : stop == StopKind::Removal ? Stop::Removal
                                              : Stop::SurpriseRemoval);
        waitStop();
        running = stop == StopKind::Rebalance;
        break;
    }
    EXPECT_EQ(device->phase() == DevicePhase::Started, running);
    if (slow != nullptr) {
      EXPECT_TRUE(platform::test::runUntil([&] { return answered(*slow); }, 5000));
    }
    if (command == Command::Deletion && running) {
      EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= list.size(); }, 10000));
      platform::test::runFor(500);
      EXPECT_EQ(deletedFrom(from), list) << "each slot deleted once";
    }
    platform::test::runFor(200);
    EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u) << "nothing on a suspended bus";
    EXPECT_EQ(device->usbPort()->recorder().outsidePoweredWindow().size(), 0u) << "nothing outside the powered window";
    if (running) {
      EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    }
    restart();
    platform::test::display().reset();
  }
};

TEST_F(ExchangeStopSweep, AStopAtEachMomentOfACommandsExchangeWaitsForIt) {
  for (const Edition& edition : kEditions)
    for (Command command : {Command::Deletion, Command::ModeChange})
      for (At at : {At::BeforeTheOut, At::BetweenOutAndIn, At::BeforeTheStatus})
        for (StopKind stop : {StopKind::Sleep, StopKind::Rebalance, StopKind::Removal, StopKind::SurpriseRemoval}) {
          SCOPED_TRACE(std::string(edition.name) + ", " + describe(command, at, stop));
          run(edition, command, at, stop);
          if (HasFatalFailure()) return;
        }
}

// A direct deletion of an owed slot and an enrolment into it (begin and commit, answered done) at
// each moment of the worker: while it waits for full power, before the out, between the out and the
// in, before the status of each of its sends, in the pause after each, after its last. The slot is
// owed until any deletion of it is sent or an enrolment begins in it: no deletion of the slot comes
// after the enrolment's begin, so the template enrolled stays; the worker deletes each slot of the
// list once (the slot taken over only when its deletion was sent before the direct one), the
// others in the list's order.
class SlotTakenOverSweep : public RestartRig {
 protected:
  enum class At { WaitingForPower, BeforeTheOut, BetweenOutAndIn, BeforeTheStatus, InThePause, AfterTheLast };
  struct Case {
    At at;
    size_t sent;  // the worker's deletions answered before the moment
    uint8_t slot;
  };
  static std::string describe(const Case& c) {
    const std::string k = std::to_string(c.sent + 1);
    std::string text = c.at == At::WaitingForPower   ? "waiting for power"
                       : c.at == At::BeforeTheOut    ? "before the out of send " + k
                       : c.at == At::BetweenOutAndIn ? "between the out and the in of send " + k
                       : c.at == At::BeforeTheStatus ? "before the status of send " + k
                       : c.at == At::InThePause      ? "in the pause after send " + std::to_string(c.sent)
                                                     : "after the last send";
    return text + ", slot " + std::to_string(c.slot);
  }

  void run(const Edition& edition, const std::vector<uint8_t>& list, const Case& c) {
    startEdition(edition);
    sim->editState([&](simsensor::SimState& s) {
      for (uint8_t slot : list) s.flash.slots[slot].used = true;
    });
    if (c.at == At::WaitingForPower) {
      ASSERT_TRUE(idles());
      watchSteps("EvtDeviceD0Entry");
    }
    const size_t from = exchanges();
    // A slow request of the sequential queue on the bus: the worker's next deletion waits behind it.
    Pending* slow = nullptr;
    auto holdTheBus = [&] {
      slowNext(kCommandEndpoint, 300);
      const size_t reads = sim->log().count(kReadTemplateList);
      slow = &sendPending(IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350);
      EXPECT_TRUE(platform::test::runUntil([&] { return sim->log().count(kReadTemplateList) > reads; }, 5000));
    };
    if (c.at == At::BeforeTheOut && c.sent == 0) holdTheBus();
    EXPECT_EQ(statusOf(sendPending(IOCTL_MOC_DELETE_TEMPLATES, list, 0)), STATUS_SUCCESS);
    // How many of the worker's deletions were sent (or are on their way) at the moment.
    size_t sentAtMoment = 0;
    switch (c.at) {
      case At::WaitingForPower:
        EXPECT_TRUE(heldAtStep());
        break;
      case At::BeforeTheOut:
        if (c.sent != 0) {
          EXPECT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= c.sent; }, 10000));
          holdTheBus();
        }
        platform::test::runFor(c.sent == 0 ? 20 : 150);
        EXPECT_EQ(deletedFrom(from).size(), c.sent) << "the worker's next deletion waits for the bus";
        sentAtMoment = c.sent + 1;
        break;
      case At::BetweenOutAndIn:
      case At::BeforeTheStatus:
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= c.sent; }, 10000));
        slowNext(c.at == At::BetweenOutAndIn ? kCommandEndpoint : kReplyEndpoint, 300);
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() > c.sent; }, 10000));
        platform::test::runFor(20);
        sentAtMoment = c.sent + 1;
        break;
      case At::InThePause:
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= c.sent; }, 10000));
        sentAtMoment = c.sent;
        break;
      case At::AfterTheLast:
        ASSERT_TRUE(platform::test::runUntil([&] { return deletedFrom(from).size() >= list.size(); }, 10000));
        platform::test::runFor(200);
        sentAtMoment = list.size();
        break;
    }
    Pending& deletion = sendPending(IOCTL_MOC_DELETE_TEMPLATE, {c.slot}, 0);
    if (c.at == At::WaitingForPower) {
      platform::test::runFor(50);
      release();
    }
    EXPECT_EQ(statusOf(deletion), STATUS_SUCCESS);
    EXPECT_EQ(enrol(c.slot), STATUS_SUCCESS) << "the enrolment is answered done";
    if (slow != nullptr) {
      EXPECT_TRUE(platform::test::runUntil([&] { return answered(*slow); }, 5000));
    }
    platform::test::runFor(100 * list.size() + 1000);

    const size_t position = static_cast<size_t>(std::find(list.begin(), list.end(), c.slot) - list.begin());
    const std::vector<uint8_t> deleted = deletedFrom(from);
    // Waiting for power, the worker and the direct deletion go on together: the worker may take the
    // first slot first.
    const size_t times = static_cast<size_t>(std::count(deleted.begin(), deleted.end(), c.slot));
    if (c.at == At::WaitingForPower && position == 0) {
      EXPECT_TRUE(times == 1 || times == 2) << times;
    } else {
      EXPECT_EQ(times, position < sentAtMoment ? 2u : 1u)
          << "the worker deletes the slot only when its deletion was sent before the direct one";
    }
    EXPECT_EQ(deletionsAfterBegin(from, c.slot), 0u) << "no deletion after the enrolment began";
    std::vector<uint8_t> others;
    for (uint8_t slot : deleted)
      if (slot != c.slot) others.push_back(slot);
    std::vector<uint8_t> expected;
    for (uint8_t slot : list)
      if (slot != c.slot) expected.push_back(slot);
    EXPECT_EQ(others, expected) << "every other slot deleted once, in order";
    const simsensor::SimState state = sim->state();
    EXPECT_TRUE(state.flash.slots[c.slot].used) << "the template enrolled stays";
    for (uint8_t slot : expected) EXPECT_FALSE(state.flash.slots[slot].used) << int(slot);
    EXPECT_EQ(sim->log().violations().size(), 0u);
    EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
    restart();
  }
};

TEST_F(SlotTakenOverSweep, ADirectDeletionAndAnEnrolmentAtEachMomentOfTheWorker) {
  const std::vector<uint8_t> list = {7, 1, 2, 3};
  std::vector<Case> cases;
  for (uint8_t slot : list) {
    cases.push_back({At::WaitingForPower, 0, slot});
    for (size_t k = 0; k < list.size(); ++k)
      for (At at : {At::BeforeTheOut, At::BetweenOutAndIn, At::BeforeTheStatus}) cases.push_back({at, k, slot});
    for (size_t k = 1; k < list.size(); ++k) cases.push_back({At::InThePause, k, slot});
    cases.push_back({At::AfterTheLast, list.size(), slot});
  }
  for (const Edition& edition : kEditions)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(edition.name) + ", " + describe(c));
      run(edition, list, c);
      if (HasFatalFailure()) return;
    }
}

}  // namespace
