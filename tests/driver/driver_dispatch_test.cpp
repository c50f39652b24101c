// The device object's bookkeeping around the sensor link, through the driver host with the test
// device class on a simulated sensor.
#include <gtest/gtest.h>

#include "MocIoctl.h"
#include "TestEditionControl.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

namespace {

// Each test loads the test driver with the sensor path on, plugs a simulated sensor, and opens one
// synchronous handle.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("KvaMocTestWbdi"), "KvaMocTestWbdi.dll"), STATUS_SUCCESS);
    // Must be set before plug, because PrepareHardware reads it when the device starts.
    control().useSensor = true;
    sim = simsensor::SimSensor::create();
    device = host.plug(sim);
    ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
    handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(handle);
    host.unload();
  }
  TestEditionControl& control() {
    // The control block lives inside the loaded driver, so it is reached through the exported
    // accessor on each call.
    return *reinterpret_cast<TestEditionControl* (*)()>(host.symbol("KvaTestEditionControl"))();
  }
  TestEditionControl::Counters counters() {
    // Copied under the lock because the driver writes the counters from its own thread.
    std::lock_guard<std::mutex> lk(control().mu);
    return control().counters;
  }
  // Returns the Win32 error, or 0 on success; the output bytes are discarded.
  DWORD send(ULONG code, std::vector<uint8_t> in, DWORD outLen) {
    std::vector<uint8_t> out(outLen);
    DWORD n = 0;
    DWORD error = DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                  out.empty() ? nullptr : out.data(), outLen, &n, nullptr)
                      ? 0
                      : GetLastError();
    // The device class copies its counters once its dispatcher returned, just after the completion.
    platform::test::runFor(1);
    return error;
  }

  platform::hosts::DriverHost host;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// The counters add up across cases. Input byte 1 raises verify, 2 raises identify, and 4 raises
// enroll. Bytes 3 and empty input then leave all three at 1, so they count nothing.
TEST_F(DispatchTest, SampleChecksCountTheirPurpose) {
  struct {
    std::vector<uint8_t> in;
    UCHAR verify, identify, enroll;
  } cases[] = {{{1}, 1, 0, 0}, {{2}, 1, 1, 0}, {{4}, 1, 1, 1}, {{3}, 1, 1, 1}, {{}, 1, 1, 1}};
  for (auto& c : cases) {
    // An empty input is traced as -1.
    SCOPED_TRACE(c.in.empty() ? -1 : c.in[0]);
    // Advances the virtual clock, so each check happens at a later virtual time.
    platform::test::runFor(10);
    send(IOCTL_MOC_CHECK_SAMPLE, c.in, 9);
    auto k = counters();
    EXPECT_EQ(k.verifySampleCheck, c.verify);
    EXPECT_EQ(k.identifySampleCheck, c.identify);
    EXPECT_EQ(k.enrollSampleCheck, c.enroll);
    EXPECT_NE(k.lastSampleCheckTime, 0u);
  }
}

TEST_F(DispatchTest, EnrolmentBookkeepingFollowsOnlySuccess) {
  // A begin that the link refuses (no slot byte) counts nothing.
  EXPECT_NE(send(IOCTL_MOC_ENROLL_BEGIN, {}, 0), 0u);
  EXPECT_EQ(counters().enrollBegin, 0);
  EXPECT_EQ(counters().enrollActive, 0u);
  // With a slot byte the link accepts the begin, and both the begin count and the active flag
  // become 1.
  EXPECT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {0}, 0), 0u);
  EXPECT_EQ(counters().enrollBegin, 1);
  EXPECT_EQ(counters().enrollActive, 1u);
  // The duplicate check ends the active enrolment whatever the sensor answers.
  send(IOCTL_MOC_CHECK_DUPLICATE, {}, 35);
  EXPECT_EQ(counters().enrollActive, 0u);
}

TEST_F(DispatchTest, MatchIsTimedAndSecureConnectIsRemembered) {
  // After a match the recorded match time is nonzero, and a secure connect request sets the
  // remembered flag to 1.
  send(IOCTL_MOC_MATCH, {}, 94);
  EXPECT_NE(counters().lastMatchTime, 0u);
  send(IOCTL_MOC_CONNECT_SECURE, {}, 0);
  EXPECT_EQ(counters().secureConnectRequested, 1u);
}

TEST_F(DispatchTest, IdentifyAfterAMatchOnTheLockScreenIsParkedOnce) {
  // Capture parameters with the identify purpose; the same constant is sent for both captures.
  static const WINBIO_CAPTURE_PARAMETERS kIdentify = {32, WINBIO_PURPOSE_IDENTIFY, {0x001B, 0x0401}, {}, 0x20};
  // Each capture gets its own overlapped handle, so CancelIoEx on one handle reaches only that
  // capture.
  auto capture = [&](OVERLAPPED* ov, UCHAR* out) {
    ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    DeviceIoControl(h, IOCTL_BIOMETRIC_CAPTURE_DATA, const_cast<WINBIO_CAPTURE_PARAMETERS*>(&kIdentify),
                    sizeof kIdentify, out, 161, nullptr, ov);
    return h;
  };
  // Consumed by the next CaptureData only, so the second capture below takes the normal path.
  control().matchedOnLockedConsole = true;
  OVERLAPPED first = {};
  UCHAR out[161];
  HANDLE h1 = capture(&first, out);
  // A full virtual second passes with no capture poll sent to the sensor, and the request stays
  // pending.
  platform::test::runFor(1000);
  EXPECT_EQ(sim->log().count(0x0645), 0u) << "a parked capture is not polled";
  EXPECT_EQ(WaitForSingleObject(first.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Its cancel completes it.
  EXPECT_TRUE(CancelIoEx(h1, nullptr));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(h1, &first, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // The next identify capture is polled as usual.
  sim->faults().captureStatuses({3, 0});
  OVERLAPPED second = {};
  HANDLE h2 = capture(&second, out);
  EXPECT_TRUE(GetOverlappedResult(h2, &second, &n, TRUE));
  EXPECT_EQ(sim->log().count(0x0645), 2u);
  for (HANDLE h : {h1, h2}) CloseHandle(h);
  CloseHandle(first.hEvent);
  CloseHandle(second.hEvent);
}

// The forwarded follow-up codes are the device object's, not the link's; a code nobody serves is
// refused.
TEST_F(DispatchTest, CodesTheLinkDoesNotServeAreNotSupported) {
  // With the sensor path, the device object serves the match outcome with one input byte, while a
  // code no queue handles comes back as ERROR_NOT_SUPPORTED.
  EXPECT_EQ(send(IOCTL_MOC_MATCH_OUTCOME, {11}, 0), 0u);
  EXPECT_EQ(send(0x440018, {}, 0), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
