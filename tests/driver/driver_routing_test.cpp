// Request routing of the driver core, through the driver host with the test device class.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "MocIoctl.h"
#include "TestEditionControl.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"

using platform::hosts::DriverHost;
using platform::umdf::DevicePhase;
using platform::umdf::PowerState;

namespace {

// Loads the test driver with the sensor path off. Each test calls start itself, so knobs such as
// idleTimeoutMs, serveSequential and returnNullObject can be set before the device is plugged.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.load(platform::hosts::deliverablePath("KvaMocTestWbdi"), "KvaMocTestWbdi.dll"), 0); }
  void TearDown() override {
    // Handles are closed only if they were opened, because some tests never call start.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (syncHandle != INVALID_HANDLE_VALUE) CloseHandle(syncHandle);
    host.unload();
  }

  TestEditionControl& control() {
    // The control block lives in the loaded driver and is found through the host's symbol lookup.
    auto fn = reinterpret_cast<TestEditionControl* (*)()>(host.symbol("KvaTestEditionControl"));
    return *fn();
  }

  void start() {
    // Plugs with no simulated sensor. The overlapped handle carries held captures and the cancel
    // tests.
    device = host.plug();
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Synchronous requests go on a handle of their own: Windows does not take them on one opened
    // for overlapped I/O.
    syncHandle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(syncHandle, INVALID_HANDLE_VALUE);
  }

  // A synchronous request: the Win32 error (0 on success) and the bytes returned.
  DWORD send(ULONG code, std::vector<uint8_t> in = {}, DWORD outLen = 0, DWORD* returned = nullptr) {
    std::vector<uint8_t> out(outLen);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(syncHandle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              out.empty() ? nullptr : out.data(), outLen, &n, nullptr);
    // The byte count is written back even when the request fails.
    if (returned != nullptr) *returned = n;
    return ok ? 0 : GetLastError();
  }

  // Waits until the device class holds a capture request pending.
  bool captureHeld() {
    // Advances virtual time until the predicate holds. The lock is needed because the driver sets
    // pendingCapture on its own thread.
    return platform::test::runUntil([&] {
      std::lock_guard<std::mutex> lk(control().mu);
      return control().pendingCapture != nullptr;
    });
  }

  DriverHost host;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE syncHandle = INVALID_HANDLE_VALUE;
};

// Each case gives the expected Win32 error and whether the code reached the sequential queue.
// Sixteen output bytes are offered so the returned count can be checked.
TEST_F(RoutingTest, CodesReachTheirQueues) {
  start();
  struct Case {
    ULONG code;
    DWORD error;
    bool passesSequential;
  } cases[] = {
      {IOCTL_BIOMETRIC_VENDOR, 0, false},                          // completed at once, no data
      {0x440018, ERROR_NOT_SUPPORTED, false},                      // unknown: straight from the default queue
      {IOCTL_MOC_SESSION_OPEN, ERROR_NOT_SUPPORTED, false},        // an edition code the base does not take
      {IOCTL_MOC_MATCH_OUTCOME, ERROR_NOT_SUPPORTED, true},        // forwarded, served by nobody
      {IOCTL_MOC_ENROLL_BEGIN, ERROR_NOT_SUPPORTED, true},         // forwarded to the sensor link's range
      {IOCTL_MOC_CONNECT_SECURE, ERROR_NOT_SUPPORTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    size_t before = control().sequentialCodes.size();
    // Preset to 99, so the check below shows the driver really wrote 0.
    DWORD returned = 99;
    EXPECT_EQ(send(c.code, {}, 16, &returned), c.error);
    if (c.error == 0) {
      EXPECT_EQ(returned, 0u);
    }
    std::lock_guard<std::mutex> lk(control().mu);
    // Requires both a new entry and this code as the last one, so an entry left by an earlier case
    // does not count.
    bool passed = control().sequentialCodes.size() > before && control().sequentialCodes.back() == c.code;
    EXPECT_EQ(passed, c.passesSequential);
  }
}

TEST_F(RoutingTest, RequestAfterReleaseHardwareFindsNoObject) {
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // With no sensor, the capture is held by the device class, so the overlapped call reports
  // ERROR_IO_PENDING.
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(captureHeld());
  // Calls the release callback directly on the test thread while the capture is still held, which
  // destroys the object.
  auto releaseHardware = reinterpret_cast<NTSTATUS (*)(WDFDEVICE)>(host.symbol("KvaTestReleaseHardware"));
  EXPECT_EQ(releaseHardware(device->handle()), 0);
  EXPECT_EQ(control().objectsDestroyed, 1);
  // 0x80070001: no device object.
  EXPECT_EQ(send(IOCTL_BIOMETRIC_VENDOR), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // The pending capture is cancelled by the runtime's cancel thread without an object.
  EXPECT_TRUE(CancelIoEx(handle, nullptr));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(handle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // An empty cancelThreads shows that the device class's CancelCapture never ran, so the runtime
  // completed the cancel on its own.
  EXPECT_TRUE(control().cancelThreads.empty()) << "the object's cancel path ran without an object";
  CloseHandle(ov.hEvent);
}

TEST_F(RoutingTest, CancelIoExRunsTheCancelRoutineOnARuntimeThread) {
  start();
  // With nothing pending, CancelIoEx fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(handle, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, nullptr, 0, nullptr, 0, nullptr, &ov));
  DWORD n = 0;
  // A non-waiting query reports ERROR_IO_INCOMPLETE while the capture is pending.
  EXPECT_FALSE(GetOverlappedResult(handle, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  ASSERT_TRUE(captureHeld());
  EXPECT_TRUE(CancelIoEx(handle, nullptr));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 1000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(handle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  ASSERT_EQ(control().cancelThreads.size(), 1u);
  // The name recorded by CancelCapture through currentParticipantName: the runtime's cancel
  // thread, not the test thread.
  EXPECT_EQ(control().cancelThreads[0], "dev1/cancel");
  // The capture has completed, so a second cancel finds nothing again.
  EXPECT_FALSE(CancelIoEx(handle, nullptr));
  CloseHandle(ov.hEvent);
}

TEST_F(RoutingTest, ForwardedRequestWaitsForFullPower) {
  // The one-second idle timeout lets the device reach Dx within the 5000 ms wait below.
  control().idleTimeoutMs = 1000;
  control().serveSequential = true;
  start();
  ASSERT_TRUE(platform::test::runUntil([&] { return device->powerState() == PowerState::Dx; }, 5000));
  // The forwarded request must bring the device back to D0 before it is served. The log therefore
  // shows a D0 exit and a D0 entry, and the power reference is released afterwards.
  EXPECT_EQ(send(IOCTL_MOC_DEACTIVATE, {7}), 0u);
  {
    std::lock_guard<std::mutex> lk(control().mu);
    EXPECT_EQ(control().events, (std::vector<std::string>{"serve 7 in D0"}));
  }
  auto log = device->pnpLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "EvtDeviceD0Exit(D3)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "EvtDeviceD0Entry(D3)"), log.end());
  EXPECT_EQ(device->powerReferences(), 0);
  // Idle again once the request is done.
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerState() == PowerState::Dx; }, 5000));
}

TEST_F(RoutingTest, SequentialQueuePresentsOneRequestAtATimeInOrder) {
  control().serveSequential = true;
  start();
  // Six requests with input bytes 0 to 5 must be served in sending order, never overlapping.
  constexpr int kCount = 6;
  OVERLAPPED ov[kCount] = {};
  uint8_t input[kCount];
  for (int i = 0; i < kCount; ++i) {
    input[i] = static_cast<uint8_t>(i);
    ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // FALSE is expected because each request is still pending on the overlapped handle.
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_MOC_DEACTIVATE, &input[i], 1, nullptr, 0, nullptr, &ov[i]));
    // The default queue forwards in parallel; let each one reach the sequential queue before the next.
    platform::test::runFor(1);
  }
  for (int i = 0; i < kCount; ++i) {
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(handle, &ov[i], &n, TRUE));
    CloseHandle(ov[i].hEvent);
  }
  std::lock_guard<std::mutex> lk(control().mu);
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back("serve " + std::to_string(i) + " in D0");
  EXPECT_EQ(control().events, expected);
  EXPECT_EQ(control().maxInFlight, 1);
}

TEST_F(RoutingTest, RestartedDeviceServesRequestsAgain) {
  start();
  EXPECT_EQ(send(IOCTL_BIOMETRIC_VENDOR), 0u);
  // A rebalance stops and restarts the device. A new object is made (2 made, 1 destroyed), and
  // both direct and forwarded routing work on it.
  device->rebalance();
  EXPECT_EQ(device->phase(), DevicePhase::Started);
  EXPECT_EQ(control().objectsMade, 2);
  EXPECT_EQ(control().objectsDestroyed, 1);
  EXPECT_EQ(send(IOCTL_BIOMETRIC_VENDOR), 0u);
  EXPECT_EQ(send(IOCTL_MOC_MATCH_OUTCOME), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(RoutingTest, PendingCaptureSurvivesARebalance) {
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, nullptr, 0, nullptr, 0, nullptr, &ov));
  ASSERT_TRUE(captureHeld());
  // The default queue is not power-managed: the stop leaves the kept request with the driver, and
  // its cancel reaches the restarted device's object.
  device->rebalance();
  ASSERT_EQ(device->phase(), DevicePhase::Started);
  // The restart made a second object while the held capture stayed pending.
  EXPECT_EQ(control().objectsMade, 2);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still pending";
  EXPECT_TRUE(CancelIoEx(handle, nullptr));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(handle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
}

TEST_F(RoutingTest, RemovalCancelsHeldRequestsAndRefusesNewOnes) {
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_BIOMETRIC_CAPTURE_DATA, nullptr, 0, nullptr, 0, nullptr, &ov));
  ASSERT_TRUE(captureHeld());
  // Surprise removal completes the held capture as aborted and destroys the object once. Later
  // requests get ERROR_NO_SUCH_DEVICE.
  device->surpriseRemove();
  EXPECT_EQ(device->phase(), DevicePhase::Removed);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(handle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(send(IOCTL_BIOMETRIC_VENDOR), static_cast<DWORD>(ERROR_NO_SUCH_DEVICE));
  EXPECT_EQ(control().objectsDestroyed, 1);
  CloseHandle(ov.hEvent);
}

TEST_F(RoutingTest, FactoryWithoutObjectFailsDeviceAddBeforeTheInterface) {
  control().returnNullObject = true;
  device = host.plug();
  EXPECT_EQ(device->phase(), DevicePhase::AddFailed);
  // The null object turns into STATUS_INSUFFICIENT_RESOURCES, and no interface is registered.
  EXPECT_EQ(device->failureStatus(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(platform::iomgr::interfaces().empty());
  EXPECT_TRUE(device->interfaceLink().empty());
}

// Device add that fails after the object was made frees it: nothing else would.
TEST_F(RoutingTest, FailedDeviceAddFreesTheObject) {
  // Both fault points come after the object is made, so each failed add must destroy exactly the
  // object it made.
  const char* points[] = {"WdfDeviceCreateDeviceInterface", "WdfIoQueueCreate"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    // Baselines are taken because the loop runs twice and the counts add up across passes.
    const int made = control().objectsMade;
    const int destroyed = control().objectsDestroyed;
    // The fault is scoped to the test driver's module and cleared right after plug, so only this
    // device add fails.
    platform::test::faults().arm(point, platform::test::FaultRule::always(), STATUS_INSUFFICIENT_RESOURCES,
                                 "KvaMocTestWbdi.dll");
    device = host.plug();
    platform::test::faults().clear();
    EXPECT_EQ(device->phase(), DevicePhase::AddFailed);
    EXPECT_EQ(device->failureStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(control().objectsMade, made + 1);
    EXPECT_EQ(control().objectsDestroyed, destroyed + 1);
  }
}

// Eight threads each send 20 requests on the shared synchronous handle, alternating a code that
// succeeds with one that is refused. Each thread counts outcomes that differ from this pattern.
TEST_F(RoutingTest, ParallelRequestsAllComplete) {
  start();
  constexpr int kThreads = 8;
  std::vector<HANDLE> threads;
  // Static, so the captureless lambda can reach it and still convert to a thread routine.
  static HANDLE shared;
  shared = syncHandle;
  for (int i = 0; i < kThreads; ++i)
    threads.push_back(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      DWORD failures = 0;
      for (int k = 0; k < 20; ++k) {
        DWORD n = 0;
        ULONG code = (k % 2) == 0 ? IOCTL_BIOMETRIC_VENDOR : IOCTL_MOC_MATCH_OUTCOME;
        BOOL ok = DeviceIoControl(shared, code, nullptr, 0, nullptr, 0, &n, nullptr);
        if (ok != ((k % 2) == 0)) ++failures;
      }
      return failures;
    }, nullptr, 0, nullptr));
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD failures = 1;
    GetExitCodeThread(t, &failures);
    EXPECT_EQ(failures, 0u);
    CloseHandle(t);
  }
  // After all threads end, no request is left outstanding in the I/O manager.
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
}

}  // namespace
