// The simulated sensor's model of fingers, captures, deactivation, refusals and enrolment, as the
// host sees it on the wire: each row runs a short scenario on the virtual clock and writes down
// what the sensor answered.
//
// Trace words: a digit is the capture state of one status read; "sN/rM" is the status byte N and
// reply byte 0 M of a command; other words are named where they are written.
#include <gtest/gtest.h>

#include <functional>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;

namespace {

constexpr uint8_t kIdentify = 2;
constexpr uint8_t kEnrol = 4;

class Scenario {
 public:
  explicit Scenario(SensorHost& host) : h(host) {}

  void arm(uint8_t purpose = kIdentify) { EXPECT_EQ(h.command(cmd::kStartCapture, purpose).status, 0); }
  // One status read now; `n` reads, each 64 ms after the last, as the driver's capture wait polls.
  void poll() { note(std::to_string(h.command(cmd::kGetCaptureStatus, kIdentify, 5).reply.at(0))); }
  void pollEvery64(int n) {
    for (int i = 0; i < n; ++i) {
      wait(64);
      poll();
    }
  }
  void wait(uint64_t ms) { platform::test::runFor(ms); }
  void command(uint16_t code, uint8_t b2 = 0, uint16_t length = 0, std::vector<uint8_t> data = {}) {
    Exchange x = data.empty() ? h.command(code, b2, length) : h.exchange(CommandBlock::make(code, b2, 0, length), data);
    std::string word = "s" + std::to_string(x.status);
    if (!x.reply.empty()) word += "/r" + std::to_string(x.reply[0]);
    note(word);
  }
  void place(Touch t) { h.sim->touch(std::move(t)); }
  void note(const std::string& word) { trace += (trace.empty() ? "" : " ") + word; }

  SensorHost& h;
  std::string trace;
};

Touch finger(const std::string& name, uint32_t acquisitionUs = 150000) {
  Touch t;
  t.finger = name;
  t.captureTimeUs = acquisitionUs;
  return t;
}

struct Row {
  const char* name;
  std::function<void(SimConfig&)> configure;
  std::function<void(Scenario&)> run;
  const char* trace;
};

const Row kRows[] = {
    // Capture and finger.
    {"acquired for its time: 3, then 0 once; then it lifts at the next read", nullptr,
     [](Scenario& s) {
       s.place(finger("a"));
       s.arm();
       s.pollEvery64(4);
     },
     "3 3 0 1"},
    {"a waiting touch stays off the sensor until a capture is armed", nullptr,
     [](Scenario& s) {
       s.place(finger("a", 0));
       s.poll();
       s.wait(500);
       s.arm();
       s.poll();
     },
     "1 0"},
    {"the finger rests through liftAfterPolls reads, armed or not", nullptr,
     [](Scenario& s) {
       Touch t = finger("a", 0);
       t.liftAfterPolls = 2;
       s.place(t);
       s.arm();
       s.poll();
       s.poll();
       s.arm();
       s.poll();
       s.poll();
     },
     "0 4 4 1"},
    {"the finger lifts at its time after the finish", nullptr,
     [](Scenario& s) {
       Touch t = finger("a", 0);
       t.liftAfterPolls = 1000;
       t.liftAfter = 100 * platform::core::kTicksPerMs;
       s.place(t);
       s.arm();
       s.poll();
       s.poll();
       s.wait(99);
       s.poll();
       s.wait(1);
       s.poll();
     },
     "0 4 4 1"},
    {"a new capture needs a new touch, taken once the last finger lifted; the old sample is gone", nullptr,
     [](Scenario& s) {
       Touch first = finger("a", 0);
       first.liftAfterPolls = 1;
       s.place(first);
       s.place(finger("b"));
       s.arm();
       s.poll();
       s.arm();
       s.command(cmd::kCheckSample, kIdentify, 9);
       s.poll();
       s.poll();
       s.pollEvery64(3);
     },
     "0 s0/r12 4 3 3 3 0"},
    {"a finger that never lifts is taken as lifted after maxLiftPolls resting reads",
     [](SimConfig& c) { c.maxLiftPolls = 3; },
     [](Scenario& s) {
       Touch t = finger("a", 0);
       t.liftAfterPolls = 100;
       s.place(t);
       s.arm();
       for (int i = 0; i < 5; ++i) s.poll();
       s.note("violations=" + std::to_string(s.h.sim->log().violations(ViolationKind::LiftWait).size()));
     },
     "0 4 4 4 1 violations=1"},
    {"the cap is 1000 resting reads by default", nullptr,
     [](Scenario& s) {
       Touch t = finger("a", 0);
       t.liftAfterPolls = 5000;
       s.place(t);
       s.arm();
       s.poll();
       int resting = 0;
       while (resting < 2000 && s.h.command(cmd::kGetCaptureStatus, kIdentify, 5).reply.at(0) == 4) ++resting;
       s.note("resting=" + std::to_string(resting));
     },
     "0 resting=1000"},
    {"a touch's own capture states replace the time-based ones", nullptr,
     [](Scenario& s) {
       Touch t = finger("a");
       t.captureStatuses = {3, 2, 3, 0};
       s.place(t);
       s.arm();
       s.poll();
       s.poll();  // 2: disarmed, the finger stays down
       s.poll();
       s.arm();   // the acquisition starts again
       s.poll();
       s.poll();
     },
     "3 2 4 3 0"},
    {"a touch lands after its delay", nullptr,
     [](Scenario& s) {
       Touch t = finger("a", 0);
       t.delay = 300 * platform::core::kTicksPerMs;
       s.place(t);
       s.arm();
       s.poll();
       s.wait(299);
       s.poll();
       s.wait(1);
       s.poll();
     },
     "1 1 0"},
    {"a landing while an armed capture waits on a suspended bus signals remote wake", nullptr,
     [](Scenario& s) {
       Touch t = finger("a");
       t.delay = 100 * platform::core::kTicksPerMs;
       s.place(t);
       s.arm();
       s.h.port.suspend(true);
       s.wait(101);  // the landing at 100 ms has run by then
       s.note("wakes=" + std::to_string(s.h.events.wakes.load()));
       s.h.port.resume();
       s.poll();  // acquired since the landing
       s.wait(149);
       s.poll();
     },
     "wakes=1 3 0"},
    {"no capture armed: the landing wakes nobody", nullptr,
     [](Scenario& s) {
       Touch t = finger("a");
       t.delay = 100 * platform::core::kTicksPerMs;
       s.place(t);
       s.h.port.suspend(true);
       s.wait(200);
       s.note("wakes=" + std::to_string(s.h.events.wakes.load()));
       s.h.port.resume();
     },
     "wakes=0"},
    // Finger detection is a level: a finger whose sample has not been read yet wakes a bus that
    // suspends under it; a resting finger or one without an armed capture does not.
    {"a finger being acquired when the bus suspends signals remote wake at once", nullptr,
     [](Scenario& s) {
       s.place(finger("a"));
       s.arm();
       s.poll();
       s.wait(50);
       s.h.port.suspend(true);
       s.note("wakes=" + std::to_string(s.h.events.wakes.load()));
       s.h.port.resume();
       s.wait(100);
       s.poll();
     },
     "3 wakes=1 0"},
    {"an acquired sample not read yet signals at the suspend too, armed or not", nullptr,
     [](Scenario& s) {
       Touch t = finger("a");
       t.delay = 100 * platform::core::kTicksPerMs;
       s.place(t);
       s.arm();
       s.wait(400);  // landed at 100 ms, acquired by 250 ms, never read
       s.h.port.suspend(false);
       s.note("wakes=" + std::to_string(s.h.events.wakes.load()));
       s.h.port.resume();
       s.poll();
     },
     "wakes=1 0"},
    {"a resting finger, a cancelled capture or no finger: the suspend wakes nobody", nullptr,
     [](Scenario& s) {
       auto suspendOnce = [&s] {
         s.h.port.suspend(true);
         s.h.port.resume();
         s.note("wakes=" + std::to_string(s.h.events.wakes.load()));
       };
       s.arm();
       suspendOnce();  // armed, no finger
       s.place(finger("a", 0));
       s.poll();  // acquired at once: the finger now rests
       s.arm();
       suspendOnce();  // resting under a new capture
       s.place(finger("b"));
       s.poll();  // the resting one lifts, "b" goes down
       s.command(cmd::kCancelCapture, kIdentify);
       suspendOnce();  // down, but no capture armed
     },
     "wakes=0 0 wakes=0 3 s0 wakes=0"},
    // Deactivation.
    {"a deactivation leaves the armed capture alone; the next capture start ends it", nullptr,
     [](Scenario& s) {
       s.place(finger("a"));
       s.arm();
       s.pollEvery64(1);
       s.command(cmd::kDeactivate);
       s.note(s.h.sim->state().volatileState.deactivated ? "deactivated" : "active");
       s.pollEvery64(2);
       s.arm();
       s.note(s.h.sim->state().volatileState.deactivated ? "deactivated" : "active");
     },
     "3 s0 deactivated 3 0 active"},
    {"deactivateDisarms: the next read asks for a restart, once", [](SimConfig& c) { c.deactivateDisarms = true; },
     [](Scenario& s) {
       s.place(finger("a"));
       s.arm();
       s.pollEvery64(1);
       s.command(cmd::kDeactivate);
       s.poll();
       s.poll();
       s.arm();
       s.pollEvery64(3);
     },
     "3 s0 2 4 3 3 0"},
    // Replies whose byte 0 carries the outcome.
    {"a refused sample check, match and duplicate check say so in byte 0", nullptr,
     [](Scenario& s) {
       s.place(finger("a", 0));
       s.arm();
       s.poll();
       for (uint16_t code : {cmd::kCheckSample, cmd::kMatch, cmd::kCheckDuplicate})
         s.h.sim->faults().command(code).refuse(0x01).times(1);
       s.command(cmd::kCheckSample, kIdentify, 9);
       s.command(cmd::kMatch, 0, 42);
       s.command(cmd::kCheckDuplicate, 0, 34);
       s.command(cmd::kCheckSample, kIdentify, 9);  // not refused: the good sample
     },
     "0 s1/r12 s1/r12 s1/r12 s0/r0"},
    {"not operational: refused with byte 0 saying so", [](SimConfig& c) { c.operatingMode = 0; },
     [](Scenario& s) {
       s.command(cmd::kCheckSample, kIdentify, 9);
       s.command(cmd::kMatch, 0, 62);
       s.command(cmd::kCheckDuplicate, 0, 34);
       s.command(cmd::kReadSensorParameters, 0, 2);  // a judged command: its reply is zeros
     },
     "s10/r12 s10/r12 s10/r12 s10/r0"},
    // Enrolment.
    {"a commit needs the enrolment's good samples", [](SimConfig& c) { c.samplesPerEnrollment = 2; },
     [](Scenario& s) {
       s.command(cmd::kEnrollBegin, 1);
       s.place(finger("a", 0));
       s.arm(kEnrol);
       s.poll();
       s.command(cmd::kCheckSample, kEnrol, 9);
       s.command(cmd::kEnrollCommit, 3, 32, std::vector<uint8_t>(32, 0x55));
       s.place(finger("a", 0));
       s.arm(kEnrol);
       s.poll();  // the last finger lifts, the new one is acquired at once
       s.command(cmd::kCheckSample, kEnrol, 9);
       s.command(cmd::kEnrollCommit, 3, 32, std::vector<uint8_t>(32, 0x55));
     },
     "s0 0 s0/r0 s6 0 s0/r0 s0"},
    {"relaxed, a commit needs only the open enrolment", [](SimConfig& c) { c.relaxedEnrollment = true; },
     [](Scenario& s) {
       s.command(cmd::kEnrollBegin, 1);
       s.command(cmd::kEnrollCommit, 3, 32, std::vector<uint8_t>(32, 0x55));
     },
     "s0 s0"},
};

TEST(SimModel, AnswersAsTheSensorWould) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    SimConfig config;
    if (row.configure) row.configure(config);
    SensorHost host(config);
    Scenario s(host);
    row.run(s);
    EXPECT_EQ(s.trace, row.trace);
    for (const auto& v : host.sim->log().violations())
      if (v.kind != ViolationKind::LiftWait) ADD_FAILURE() << v.text;
  }
}

}  // namespace
