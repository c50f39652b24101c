// The capture path through the driver host: parameter checks, the pending request, the
// capture-wait thread, cancellation, second requests and polling in low power.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/core.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

using platform::umdf::DevicePhase;
using platform::umdf::PowerState;

namespace {

constexpr uint16_t kStartCapture = 0x0505;
constexpr uint16_t kCaptureStatus = 0x0645;
constexpr uint16_t kCancelCapture = 0x0705;

WINBIO_CAPTURE_PARAMETERS Parameters(UCHAR purpose = WINBIO_PURPOSE_IDENTIFY, USHORT owner = 0x001B,
                                     USHORT type = 0x0401, UCHAR flags = 0x20) {
  WINBIO_CAPTURE_PARAMETERS p{};
  p.PayloadSize = sizeof(p);
  p.Purpose = purpose;
  p.Format.Owner = owner;
  p.Format.Type = type;
  p.Flags = flags;
  return p;
}

struct Pending {
  OVERLAPPED ov{};
  uint8_t out[200] = {};
  WINBIO_CAPTURE_PARAMETERS in{};
};

class CaptureTest : public ::testing::Test {
 protected:
  void start(uint8_t capability0 = 0) {
    simsensor::SimConfig config;
    config.idVendor = 0x2F12;
    config.capability[0] = capability0;
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("UlvarenMocWbdi"), "UlvarenMocWbdi.dll"), STATUS_SUCCESS);
    sim = simsensor::SimSensor::create(config);
    device = host.plug(sim);
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    for (auto& p : pending) CloseHandle(p->ov.hEvent);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    host.unload();
  }

  Pending& capture(WINBIO_CAPTURE_PARAMETERS in = Parameters(), DWORD outLen = 161) {
    pending.push_back(std::make_unique<Pending>());
    Pending& p = *pending.back();
    p.in = in;
    p.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, &p.in, sizeof(p.in), p.out, outLen, nullptr, &p.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    return p;
  }
  // The Win32 error of a finished request (0 on success), waiting for it.
  DWORD result(Pending& p, DWORD* returned = nullptr) {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle, &p.ov, &n, TRUE);
    if (returned != nullptr) *returned = n;
    return ok ? 0 : GetLastError();
  }
  bool done(Pending& p) { return WaitForSingleObject(p.ov.hEvent, 0) == WAIT_OBJECT_0; }
  // The next command written to the sensor stays on the bus this long.
  void delayCommand(uint64_t ms) {
    device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(0x01), platform::test::FaultRule::times(1),
                                    platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(ms)));
  }

  platform::hosts::DriverHost host;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<Pending>> pending;
};

TEST_F(CaptureTest, ParametersAreChecked) {
  start();
  struct {
    const char* name;
    WINBIO_CAPTURE_PARAMETERS in;
    DWORD inLen;
    DWORD outLen;
    DWORD error;
    DWORD information;
    uint32_t payloadSize;
    uint32_t hresult;
  } cases[] = {
      {"purpose 0", Parameters(0), 32, 161, 0, 24, 24, 0x8009800E},
      {"bad format", Parameters(2, 0x001B, 0x0402), 32, 161, 0, 24, 24, 0x8009800C},
      {"bad flags", Parameters(2, 0x001B, 0x0401, 0x21), 32, 161, 0, 24, 24, 0x8009800D},
      {"bad purpose and flags", Parameters(3, 0x001B, 0x0401, 0x00), 32, 161, 0, 24, 24, 0x8009800D},
      {"short input", Parameters(), 31, 161, ERROR_INVALID_PARAMETER, 0, 0, 0},
      {"short output", Parameters(), 32, 160, 0, 4, 161, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[200] = {};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, &c.in, c.inLen, out, c.outLen, nullptr, &ov);
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(handle, &ov, &n, TRUE);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
    EXPECT_EQ(n, c.information);
    if (c.error == 0) {
      uint32_t size = 0, hr = 0;
      std::memcpy(&size, out, 4);
      std::memcpy(&hr, out + 4, 4);
      EXPECT_EQ(size, c.payloadSize);
      if (c.information == 24) {
        EXPECT_EQ(hr, c.hresult);
      }
    }
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(sim->log().count(kStartCapture), 0u) << "no checked-out request reaches the sensor";
}

TEST_F(CaptureTest, PendingCaptureCompletesWithTheRecord) {
  start();
  sim->faults().captureStatuses({3, 3, 0});
  Pending& p = capture(Parameters(WINBIO_PURPOSE_ENROLL));
  DWORD n = 0;
  ASSERT_EQ(result(p, &n), 0u);
  EXPECT_EQ(n, 161u);
  uint32_t v = 0;
  std::memcpy(&v, p.out, 4);
  EXPECT_EQ(v, 160u);
  std::memcpy(&v, p.out + 8, 4);
  EXPECT_EQ(v, WINBIO_SENSOR_ACCEPT);
  std::memcpy(&v, p.out + 16, 4);
  EXPECT_EQ(v, 136u);
  EXPECT_EQ(p.out[56], 0x20);
  EXPECT_EQ(p.out[65], WINBIO_PURPOSE_ENROLL);
  EXPECT_EQ(p.out[92], 0x1B);
  EXPECT_EQ(p.out[94], 0x01);
  EXPECT_EQ(p.out[95], 0x04);
  EXPECT_EQ(p.out[134], 8);
  EXPECT_EQ(p.out[156], 0);
  EXPECT_EQ(sim->log().count(kCaptureStatus), 3u);
  EXPECT_EQ(device->powerState(), PowerState::D0) << "status 3 keeps the device at full power";
  EXPECT_TRUE(platform::test::runUntil([] { return platform::core::runningCreatedThreads() == 0; }));
}

TEST_F(CaptureTest, SecondRequestRestartsTheCaptureAndIsRefused) {
  start();
  sim->faults().captureStatuses(std::vector<uint8_t>(40, 3));
  Pending& first = capture();
  platform::test::runFor(10);
  Pending& second = capture();
  EXPECT_EQ(result(second), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << "0x8009800B";
  EXPECT_EQ(sim->log().count(kStartCapture), 2u);
  EXPECT_FALSE(done(first));
  // The device goes while the cancel routine is still on the bus with the sensor's cancel command:
  // the routine finishes with its object alive.
  delayCommand(30);
  EXPECT_TRUE(CancelIoEx(handle, &first.ov));
  device->remove();
  EXPECT_EQ(result(first), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(device->phase(), DevicePhase::Removed);
}

TEST_F(CaptureTest, CancelCompletesSendsTheCancelAndLeavesNoThread) {
  start();
  sim->faults().captureStatuses(std::vector<uint8_t>(40, 3));
  Pending& p = capture();
  platform::test::runFor(200);
  EXPECT_FALSE(done(p));
  platform::test::clearTraces();
  EXPECT_TRUE(CancelIoEx(handle, nullptr));
  EXPECT_EQ(result(p), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(sim->log().count(kCancelCapture), 1u);
  EXPECT_TRUE(platform::test::runUntil([] { return platform::core::runningCreatedThreads() == 0; }));
  platform::test::runFor(1);  // the cancel routine switches the state after completing the request
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing("D0Capture -> D0Idle")).empty());
  EXPECT_EQ(device->powerReferences(), 0);
}

TEST_F(CaptureTest, StatusSequences) {
  struct {
    const char* name;
    std::vector<uint8_t> statuses;
    uint8_t capability0;
    bool idles;
    size_t extraStarts;
  } cases[] = {
      {"3 then 0 stays at full power", {3, 3, 3, 0}, 0, false, 0},
      {"1 lets the device idle; the wake timer polls", std::vector<uint8_t>(30, 1), 0x40, true, 0},
      {"2 restarts the capture", {2, 2, 0}, 0, false, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.capability0);
    std::vector<uint8_t> statuses = c.statuses;
    if (statuses.back() != 0) statuses.push_back(0);
    sim->faults().captureStatuses(statuses);
    Pending& p = capture();
    ASSERT_EQ(result(p), 0u);
    auto log = device->pnpLog();
    bool idled = false;
    for (auto& e : log)
      if (e.find("EvtDeviceD0Exit(D2)") != std::string::npos) idled = true;
    EXPECT_EQ(idled, c.idles);
    EXPECT_EQ(sim->log().count(kStartCapture), 1u + c.extraStarts);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    for (auto& q : pending) CloseHandle(q->ov.hEvent);
    pending.clear();
    host.unload();
  }
}

TEST_F(CaptureTest, FailedStatusReadCompletesUnsuccessful) {
  start();
  sim->faults().command(kCaptureStatus).refuse(0x01).always();
  Pending& p = capture();
  EXPECT_EQ(result(p), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(device->powerReferences(), 0);
}

// A capture state the driver does not know may hide the finished one: the capture gets a bounded
// number of polls to finish after it, then ends on the sensor and fails, instead of waiting for a
// new touch or polling for ever.
TEST_F(CaptureTest, AnUnknownCaptureStateEndsTheCaptureAfterALimit) {
  struct {
    const char* name;
    std::vector<uint8_t> statuses;  // then the sensor's own: no finger, 1 for ever
    DWORD error;
    size_t polls;
  } cases[] = {
      {"the finishing state garbled", {3, 3, 0x9C}, static_cast<DWORD>(ERROR_GEN_FAILURE), 3 + 16},
      {"garbled for ever", std::vector<uint8_t>(60, 0xFF), static_cast<DWORD>(ERROR_GEN_FAILURE), 1 + 16},
      {"one garbled state, then the capture finishes", {3, 0x83, 3, 0}, 0u, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    sim->faults().captureStatuses(c.statuses);
    Pending& p = capture();
    ASSERT_TRUE(platform::test::runUntil([&] { return done(p); }, 10000)) << "the capture ends";
    EXPECT_EQ(result(p), c.error);
    EXPECT_EQ(sim->log().count(kCancelCapture), c.error != 0 ? 1u : 0u);
    EXPECT_EQ(sim->log().count(kCaptureStatus), c.polls);
    EXPECT_TRUE(platform::test::runUntil([] { return platform::core::runningCreatedThreads() == 0; }));
    EXPECT_EQ(device->powerReferences(), 0);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    for (auto& q : pending) CloseHandle(q->ov.hEvent);
    pending.clear();
    host.unload();
  }
}

TEST_F(CaptureTest, RequestCancelledBeforeItIsKeptLeavesTheDeviceIdle) {
  start();
  // The capture start crosses the bus slowly: the cancel arrives while the driver holds the request
  // but has not made it cancelable yet.
  auto slow = device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(0x01),
                                              platform::test::FaultRule::times(1),
                                              platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(50)));
  Pending& first = capture();
  platform::test::runFor(10);
  EXPECT_TRUE(CancelIoEx(handle, &first.ov));
  EXPECT_EQ(result(first), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  device->usbPort()->faults().disarm(slow);
  // The next capture runs normally instead of being refused as a second request.
  sim->faults().captureStatuses({3, 0});
  Pending& second = capture();
  EXPECT_EQ(result(second), 0u);
}

// Each round forces one interleaving of a cancel, a second request and the poll that finishes the
// capture: the poll is held on the bus while the other event arrives.
TEST_F(CaptureTest, CancelAndCompletionRaceWithoutLosingARequest) {
  enum Race { CancelDuringFinishingPoll, CancelAfterCompletion, SecondDuringPoll };
  struct {
    const char* name;
    Race race;
    DWORD first;
  } cases[] = {
      {"cancel while the finishing poll is on the bus", CancelDuringFinishingPoll, ERROR_OPERATION_ABORTED},
      {"cancel after the completion", CancelAfterCompletion, 0},
      {"second request while a poll is on the bus", SecondDuringPoll, ERROR_OPERATION_ABORTED},
  };
  start();
  for (int round = 0; round < 30; ++round) {
    const auto& c = cases[round % 3];
    SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
    sim->faults().clear();
    if (c.race == SecondDuringPoll)
      sim->faults().captureStatuses(std::vector<uint8_t>(40, 3));
    else
      sim->faults().captureStatuses({3, 0});
    const size_t cancels = sim->log().count(kCancelCapture);
    Pending& p = capture();
    platform::test::runFor(70);  // the first poll (at 64 ms) answered 3
    if (c.race == CancelAfterCompletion) {
      EXPECT_EQ(result(p), 0u);
      EXPECT_FALSE(CancelIoEx(handle, &p.ov)) << "nothing left to cancel";
    } else {
      delayCommand(40 + round);  // the next poll, at 128 ms, stays on the bus
      platform::test::runFor(70);
      if (c.race == SecondDuringPoll) {
        Pending& second = capture();
        EXPECT_EQ(result(second), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
        EXPECT_FALSE(done(p)) << "the first stays pending";
      }
      EXPECT_TRUE(CancelIoEx(handle, &p.ov));
      EXPECT_EQ(result(p), c.first);
      EXPECT_EQ(sim->log().count(kCancelCapture), cancels + 1);
    }
    ASSERT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 10000));
  }
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
}

}  // namespace
