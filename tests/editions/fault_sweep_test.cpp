// Failures inside the driver, swept: each fault point of the stand-in fails at its 1st, 2nd, 3rd ...
// call from the driver in turn while a device starts and serves an enrolment and an identify.
// Every run ends (no abort, no request left pending for ever), each failed step answers a failure
// status, the sensor never sees an exchange out of step, and once the faults are cleared a device
// that started captures again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "MocIoctl.h"
#include "SensorRig.h"
#include "platform/core.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

using platform::test::FaultRule;
using platform::umdf::DevicePhase;

namespace {

// A driver edition with the sensor profile it is swept on.
struct Profile {
  const char* name;
  const char* deliverable;
  const char* loadName;
  simsensor::SimConfig (*config)();
};

const Profile kProfiles[] = {
    {"Ulvaren", "UlvarenMocWbdi", "UlvarenMocWbdi.dll",
     [] {
       simsensor::SimConfig c;
       c.idVendor = 0x2F12;
       return c;
     }},
    // Short entries, finger-lift wait and low-power polling.
    {"Tarnwick", "TarnwickMocWbdi", "TarnwickMocWbdi.dll",
     [] {
       simsensor::SimConfig c;
       c.idVendor = 0x2F11;
       c.capability[0] = 0x40;
       c.capability[1] = 0x08;
       return c;
     }},
    // Several hosts' long entries, slot policy 1.
    {"Corvanta", "CorvantaMocWbdi", "CorvantaMocWbdi.dll",
     [] {
       simsensor::SimConfig c = simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich);
       c.idVendor = 0x2F10;
       return c;
     }},
};
// Virtual time a capture with a finger on the sensor gets before it counts as stuck.
constexpr uint64_t kCaptureLimitMs = 30000;

// One driver host with one simulated sensor; requests go on an overlapped handle and are waited for
// on the virtual clock, so a request the driver never completes shows as such instead of hanging.
class Run {
 public:
  explicit Run(const Profile& profile) : profile_(profile) {
    EXPECT_EQ(host_.load(platform::hosts::deliverablePath(profile.deliverable), profile.loadName), STATUS_SUCCESS);
  }
  ~Run() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    host_.unload();
  }

  bool start() {
    sim_ = simsensor::SimSensor::create(profile_.config());
    device_ = host_.plug(sim_);
    if (device_ == nullptr || device_->phase() != DevicePhase::Started) return false;
    handle_ = CreateFileW(device_->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
  }

  struct Answer {
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> out;
  };
  // Sends a request and waits for it; one not completed within `limitMs` of virtual time is
  // cancelled and reported as not completed.
  Answer request(ULONG code, std::vector<uint8_t> in, DWORD outLength, uint64_t limitMs = 5000) {
    Answer a;
    a.out.assign(outLength, 0xCC);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                    a.out.empty() ? nullptr : a.out.data(), outLength, nullptr, &ov);
    a.completed =
        platform::test::runUntil([&] { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }, limitMs);
    if (!a.completed) CancelIoEx(handle_, &ov);
    DWORD n = 0;
    GetOverlappedResult(handle_, &ov, &n, TRUE);
    a.status = static_cast<NTSTATUS>(ov.Internal);
    CloseHandle(ov.hEvent);
    return a;
  }

  // A capture with a finger placed for it.
  Answer capture(UCHAR purpose, const char* finger) {
    simsensor::Touch touch;
    touch.finger = finger;
    sim_->touch(touch);
    const WINBIO_CAPTURE_PARAMETERS p = CaptureParameters(purpose);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    return request(IOCTL_BIOMETRIC_CAPTURE_DATA, std::vector<uint8_t>(bytes, bytes + sizeof(p)), 161, kCaptureLimitMs);
  }

  simsensor::SimSensor& sim() { return *sim_; }

 private:
  const Profile& profile_;
  platform::hosts::DriverHost host_;
  std::shared_ptr<simsensor::SimSensor> sim_;
  platform::umdf::RuntimeDevice* device_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The status a completed request reports, as text for the failure messages.
std::string Describe(const char* step, const Run::Answer& a) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %s 0x%08X", step, a.completed ? "completed" : "NOT completed",
                static_cast<unsigned>(a.status));
  return text;
}

// A capture that ended: with success and a finished capture record, or with a failure status.
void ExpectCaptureEnded(const char* step, const Run::Answer& a) {
  EXPECT_TRUE(a.completed) << Describe(step, a);
  if (a.completed && NT_SUCCESS(a.status)) {
    EXPECT_EQ(a.out[156], 0) << step << ": a success carries the capture";
  }
}

// The job of one run; every step ends, with success or a failure status.
void RunJob(Run& run) {
  const Run::Answer parameters = run.request(IOCTL_MOC_GET_PARAMETERS, {}, 8);
  EXPECT_TRUE(parameters.completed) << Describe("parameters", parameters);
  if (parameters.completed && NT_SUCCESS(parameters.status)) {
    EXPECT_NE(parameters.out[1], 0) << "a success carries the slot count, never a block of zeros";
  }

  // An enrolment with its commit.
  EXPECT_TRUE(run.request(IOCTL_MOC_ENROLL_BEGIN, {0}, 0).completed);
  ExpectCaptureEnded("enrolment capture", run.capture(WINBIO_PURPOSE_ENROLL, "alice"));
  EXPECT_TRUE(run.request(IOCTL_MOC_CHECK_SAMPLE, {4}, 9).completed);
  std::vector<uint8_t> commit(33, 0);
  commit[0] = 1;
  commit[1] = 0x40;
  EXPECT_TRUE(run.request(IOCTL_MOC_ENROLL_COMMIT, commit, 0).completed);

  // An identify.
  ExpectCaptureEnded("identify capture", run.capture(WINBIO_PURPOSE_IDENTIFY, "alice"));
  EXPECT_TRUE(run.request(IOCTL_MOC_MATCH, {}, 94).completed);
}

struct Point {
  const char* name;
  int64_t result;
};

// Sweeps one fault point: run n fails its n-th call from the driver, until a run no longer reaches
// an n-th call.
void Sweep(const Profile& profile, const Point& point) {
  constexpr uint64_t kMaxCalls = 400;
  uint64_t n = 1;
  for (; n <= kMaxCalls; ++n) {
    SCOPED_TRACE(std::string(point.name) + " call " + std::to_string(n));
    platform::test::faults().clear();
    auto run = std::make_unique<Run>(profile);
    platform::test::faults().arm(point.name, FaultRule::nth(n), point.result, profile.loadName);
    const bool started = run->start();
    if (started) RunJob(*run);
    const std::vector<std::string> hits = platform::test::faults().log();
    const bool fired = std::find(hits.begin(), hits.end(), point.name) != hits.end();
    platform::test::faults().clear();
    if (started) {
      // The device serves again once the fault is gone.
      ExpectCaptureEnded("capture after the fault", run->capture(WINBIO_PURPOSE_IDENTIFY, "bob"));
      const Run::Answer again = run->capture(WINBIO_PURPOSE_IDENTIFY, "bob");
      EXPECT_TRUE(again.completed && NT_SUCCESS(again.status)) << Describe("second capture after the fault", again);
      const auto violations = run->sim().log().violations();
      EXPECT_TRUE(violations.empty()) << violations.front().text;
    }
    run.reset();
    if (::testing::Test::HasFailure() || !fired) break;
  }
  EXPECT_GT(n, 1u) << point.name << " is never reached";
  std::printf("%s, %s: %llu call(s) swept\n", profile.name, point.name, static_cast<unsigned long long>(n - 1));
}

const Point kPoints[] = {
    {"new", 0},
    {"malloc", 0},
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
    {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY},
    {"WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES},
    {"WdfMemoryGetBuffer.size", STATUS_INSUFFICIENT_RESOURCES},
    {"WdfRequestRetrieveOutputBuffer", STATUS_INSUFFICIENT_RESOURCES},
    {"WdfRequestRetrieveInputBuffer", STATUS_INSUFFICIENT_RESOURCES},
};

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<const Profile*, const Point*>> {};

TEST_P(FaultSweepTest, EveryCallFailsCleanly) { Sweep(*std::get<0>(GetParam()), *std::get<1>(GetParam())); }

std::vector<const Profile*> Profiles() {
  std::vector<const Profile*> all;
  for (const Profile& p : kProfiles) all.push_back(&p);
  return all;
}
std::vector<const Point*> Points() {
  std::vector<const Point*> all;
  for (const Point& p : kPoints) all.push_back(&p);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FaultSweepTest, ::testing::Combine(::testing::ValuesIn(Profiles()), ::testing::ValuesIn(Points())),
                         [](const ::testing::TestParamInfo<FaultSweepTest::ParamType>& info) {
                           std::string name = std::string(std::get<0>(info.param)->name) + "_" +
                                              std::get<1>(info.param)->name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
