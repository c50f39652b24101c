// A finger placed at any moment of a pending capture is reported: the finger lands every 10 ms from
// the capture's start to 2 s after it, across the first polls, the device's fall to low power and
// its time there, on an edition whose device idles during a capture and on one that polls in low
// power. Through the driver host and the simulated sensor on the virtual clock.
#include <ostream>
#include <string>
#include <vector>

#include "SensorRig.h"

namespace {

constexpr uint16_t kStartCapture = 0x0505;
constexpr uint8_t kLowPowerPollBit = 0x40;  // capability byte 0

// Landing times swept, in ms after the capture started on the sensor.
constexpr uint64_t kLastLandingMs = 2000;
constexpr uint64_t kLandingStepMs = 10;
// The finger's acquisition, and what the capture may take beyond it: a poll or two, or the wake
// from low power and the poll after it. Far less than the low-power poll's 2 s.
constexpr uint64_t kAcquisitionMs = 150;
constexpr uint64_t kReportSlackMs = 400;

struct Edition {
  const char* tag;  // in the test's name
  const char* deliverable;
  const char* loadName;
  uint16_t vendor;
  uint8_t capability0;
};

const Edition kEditions[] = {
    {"UlvarenIdlesDuringACapture", "UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12, 0},
    {"CorvantaPollsInLowPower", "CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10, kLowPowerPollBit},
};

// One edition and a quarter of the landing times: each runs in a process of its own, within the
// virtual-time budget of one.
struct Sweep {
  const Edition* edition;
  uint64_t firstLandingMs;
  uint64_t lastLandingMs;
};

void PrintTo(const Sweep& s, std::ostream* os) {
  *os << s.edition->tag << ", " << s.firstLandingMs << " to " << s.lastLandingMs << " ms";
}

class FingerTimingTest : public SensorRig, public ::testing::WithParamInterface<Sweep> {};

TEST_P(FingerTimingTest, AFingerLandingAtAnyMomentOfACaptureIsReported) {
  const Sweep& sweep = GetParam();
  const Edition& e = *sweep.edition;
  simsensor::SimConfig c = config(e.capability0);
  c.idVendor = e.vendor;
  start(c, e.deliverable, e.loadName);
  if (HasFatalFailure()) return;
  for (uint64_t landing = sweep.firstLandingMs; landing <= sweep.lastLandingMs; landing += kLandingStepMs) {
    SCOPED_TRACE("landing " + std::to_string(landing) + " ms after the start");
    // Each capture starts alike: the device idles, nothing rests on the sensor.
    sim->editState([](simsensor::SimState& s) { s.volatileState.finger.reset(); });
    ASSERT_TRUE(idles());
    const size_t starts = sim->log().count(kStartCapture);
    simsensor::Touch touch;
    touch.finger = "finger at " + std::to_string(landing);
    touch.delay = platform::core::msToTicks(landing);
    const platform::core::Ticks placedAt = platform::core::now();
    sim->touch(touch);
    RigCapture& capture = this->capture();
    ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().count(kStartCapture) > starts; }, 5000));
    ASSERT_EQ(sim->log().nth(kStartCapture, starts)->time, placedAt) << "the capture starts as the finger is placed";

    ASSERT_TRUE(
        platform::test::runUntil([&] { return done(capture); }, landing + kAcquisitionMs + kReportSlackMs))
        << "the finger is reported soon after its acquisition";
    EXPECT_EQ(result(capture), 0u);
    EXPECT_EQ(capture.out[156], 0) << "a finished capture";
    const auto sample = sim->state().volatileState.lastSample;
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->finger, touch.finger) << "captured with that finger";
    CloseHandle(capture.ov.hEvent);
    captures.clear();
  }
  EXPECT_TRUE(sim->log().violations().empty());
}

constexpr uint64_t kQuarterMs = 500;

std::vector<Sweep> sweeps() {
  std::vector<Sweep> all;
  for (const Edition& e : kEditions)
    for (uint64_t first = 0; first < kLastLandingMs; first += kQuarterMs)
      all.push_back({&e, first, first + kQuarterMs >= kLastLandingMs ? kLastLandingMs : first + kQuarterMs - kLandingStepMs});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Editions, FingerTimingTest, ::testing::ValuesIn(sweeps()),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                           return std::string(info.param.edition->tag) + "From" +
                                  std::to_string(info.param.firstLandingMs) + "ms";
                         });

}  // namespace
