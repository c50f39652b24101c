// The service host's capture and cancel against the driver and the simulated sensor, with a sensor
// role of the test's own (StartCapture sends the capture request overlapped and hands out its
// OVERLAPPED, FinishCapture collects it, PushDataToEngine gives the record to the adapter's real
// engine) and the adapter's engine and storage tables linked into the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceRequest.h"
#include "EndpointRig.h"
#include "InterfaceTables.h"
#include "StackRig.h"
#include "platform/iomgr.h"
#include "platform/service_host.h"
#include "platform/test.h"

namespace {

using platform::hosts::CaptureResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

// The test's sensor role: one capture buffer and OVERLAPPED, and the order of its calls.
struct TestSensor {
  HRESULT attachResult = S_OK;
  OVERLAPPED overlapped = {};
  UCHAR record[161] = {};
  std::vector<std::string> calls;
  // Runs inside StartCapture before the capture request is sent.
  std::function<void()> duringStart;
} g_sensor;

HRESULT WINAPI TestAttach(PWINBIO_PIPELINE) {
  g_sensor.calls.push_back("attach");
  if (FAILED(g_sensor.attachResult)) return g_sensor.attachResult;
  g_sensor.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return S_OK;
}
HRESULT WINAPI TestDetach(PWINBIO_PIPELINE) {
  g_sensor.calls.push_back("detach");
  if (g_sensor.overlapped.hEvent != nullptr) CloseHandle(g_sensor.overlapped.hEvent);
  g_sensor.overlapped.hEvent = nullptr;
  return S_OK;
}
HRESULT WINAPI TestStartCapture(PWINBIO_PIPELINE p, WINBIO_BIR_PURPOSE purpose, LPOVERLAPPED* overlapped) {
  g_sensor.calls.push_back("start");
  if (g_sensor.duringStart) g_sensor.duringStart();
  WINBIO_CAPTURE_PARAMETERS parameters = {};
  parameters.PayloadSize = sizeof parameters;
  parameters.Purpose = purpose;
  parameters.Format = {WINBIO_ANSI_381_FORMAT_OWNER, WINBIO_ANSI_381_FORMAT_TYPE};
  parameters.Flags = WINBIO_DATA_FLAG_RAW;
  if (!DeviceIoControl(p->SensorHandle, IOCTL_BIOMETRIC_CAPTURE_DATA, &parameters, sizeof parameters,
                       g_sensor.record, sizeof g_sensor.record, nullptr, &g_sensor.overlapped) &&
      GetLastError() != ERROR_IO_PENDING)
    return MapIoErrorToHresult(GetLastError());
  *overlapped = &g_sensor.overlapped;
  return S_OK;
}
HRESULT WINAPI TestFinishCapture(PWINBIO_PIPELINE p, PWINBIO_REJECT_DETAIL rejectDetail) {
  g_sensor.calls.push_back("finish");
  *rejectDetail = 0;
  DWORD n = 0;
  if (!GetOverlappedResult(p->SensorHandle, &g_sensor.overlapped, &n, TRUE)) return MapIoErrorToHresult(GetLastError());
  return S_OK;
}
HRESULT WINAPI TestCancel(PWINBIO_PIPELINE p) {
  g_sensor.calls.push_back("cancel");
  return CancelIoEx(p->SensorHandle, nullptr) || GetLastError() == ERROR_NOT_FOUND ? S_OK
                                                                                   : MapIoErrorToHresult(GetLastError());
}
HRESULT WINAPI TestPushDataToEngine(PWINBIO_PIPELINE p, WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS,
                                    PWINBIO_REJECT_DETAIL rejectDetail) {
  g_sensor.calls.push_back("push");
  return p->EngineInterface->AcceptSampleData(p, reinterpret_cast<PWINBIO_BIR>(g_sensor.record + kCaptureRecordBir),
                                              kCaptureRecordBirSize, purpose, rejectDetail);
}

WINBIO_SENSOR_INTERFACE g_table;
HRESULT WINAPI QueryTestSensor(PWINBIO_SENSOR_INTERFACE* table) {
  PWINBIO_SENSOR_INTERFACE adapter = nullptr;
  HRESULT hr = WbioQuerySensorInterface(&adapter);
  g_table = *adapter;
  g_table.Attach = TestAttach;
  g_table.Detach = TestDetach;
  g_table.StartCapture = TestStartCapture;
  g_table.FinishCapture = TestFinishCapture;
  g_table.Cancel = TestCancel;
  g_table.PushDataToEngine = TestPushDataToEngine;
  *table = &g_table;
  return hr;
}

class HostCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack.start();
    g_sensor = TestSensor{};
    ServiceHost::LinkedAdapter adapter;
    adapter.dllMain = DllMain;
    adapter.querySensor = QueryTestSensor;
    adapter.queryEngine = WbioQueryEngineInterface;
    adapter.queryStorage = WbioQueryStorageInterface;
    ASSERT_EQ(host.loadLinked(adapter, "TestAdapter.dll"), S_OK);
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
  }
  void attach() {
    auto attached = unit->attach();
    ASSERT_EQ(attached.sensor, S_OK);
    ASSERT_EQ(attached.engine, S_OK);
    g_sensor.calls.clear();
  }
  void TearDown() override {
    unit.reset();
    host.unload();
  }

  StackRig stack;
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

// A role whose attach fails has cleaned up after itself: the host never detaches it, not at once
// and not in the teardown; the roles after it are not attached and the unit is unusable with the
// failure until its teardown.
TEST_F(HostCaptureTest, AFailedAttachIsNeverDetached) {
  g_sensor.attachResult = E_FAIL;
  auto attached = unit->attach();
  EXPECT_EQ(attached.sensor, E_FAIL);
  EXPECT_EQ(attached.engine, S_FALSE);
  EXPECT_EQ(attached.storage, S_FALSE);
  EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"attach"}));
  EXPECT_FALSE(unit->attached(WINBIO_ADAPTER_TYPE_SENSOR));
  EXPECT_FALSE(unit->attached(WINBIO_ADAPTER_TYPE_ENGINE));
  EXPECT_EQ(unit->unusable(), E_FAIL);
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_IDENTIFY).start, E_FAIL) << "no capture on an unusable unit";
  auto detached = unit->teardown();
  EXPECT_EQ(detached.sensor, S_FALSE);
  EXPECT_EQ(detached.engine, S_FALSE);
  EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"attach"}));
}

TEST_F(HostCaptureTest, CaptureRunsStartWaitFinishAndPush) {
  attach();
  struct {
    const char* name;
    uint8_t sampleStatus;
    HRESULT push;
    ULONG rejectDetail;
  } cases[] = {{"good sample", 0, S_OK, 0}, {"sensor status 12", 12, WINBIO_E_BAD_CAPTURE, 8}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_sensor.calls.clear();
    simsensor::Touch touch;
    touch.finger = "right thumb";
    touch.sampleStatus = c.sampleStatus;
    touch.delay = platform::core::msToTicks(300);  // lands while the capture waits
    stack.sim->touch(touch);
    CaptureResult r = unit->capture(WINBIO_PURPOSE_IDENTIFY);
    EXPECT_EQ(r.start, S_OK);
    EXPECT_EQ(r.finish, S_OK);
    EXPECT_EQ(r.push, c.push);
    EXPECT_EQ(r.rejectDetail, c.rejectDetail);
    EXPECT_EQ(r.result(), c.push);
    EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"start", "finish", "push"}));
  }
}

// Cancel comes from another participant while the pipeline participant waits for the capture.
TEST_F(HostCaptureTest, CancelFromASecondParticipantEndsThePendingCapture) {
  attach();
  unit->beginCapture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_TRUE(platform::test::runUntil([&] { return unit->capturePending(); }, 10000));
  platform::test::runFor(500);
  EXPECT_TRUE(unit->capturePending()) << "no finger, so the capture stays pending";
  EXPECT_EQ(unit->cancel(), S_OK);
  CaptureResult r = unit->endCapture();
  EXPECT_EQ(r.start, S_OK);
  EXPECT_EQ(r.finish, WINBIO_E_CANCELED);
  EXPECT_EQ(r.push, S_FALSE) << "nothing is pushed after a failed finish";
  EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"start", "cancel", "finish"}));

  // With nothing pending, a cancel finds nothing and the next capture is not affected.
  EXPECT_EQ(unit->cancel(), S_OK);
  simsensor::Touch touch;
  touch.finger = "right thumb";
  stack.sim->touch(touch);
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_IDENTIFY).result(), S_OK);
}

// The console is unlocked while StartCapture runs, before the capture request is sent: a cancel
// then would find nothing, so the host remembers the unlock and cancels the identify capture as
// soon as StartCapture returns. The capture does not stay parked in the driver.
TEST_F(HostCaptureTest, AnUnlockDuringStartCaptureCancelsTheIdentifyCapture) {
  attach();
  HANDLE inStart = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE unlocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_sensor.duringStart = [&] {
    SetEvent(inStart);
    WaitForSingleObject(unlocked, INFINITE);
  };
  unit->beginCapture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_EQ(WaitForSingleObject(inStart, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(unit->capturePending()) << "StartCapture has not returned";
  EXPECT_EQ(unit->consoleUnlocked(), S_OK);
  SetEvent(unlocked);
  CaptureResult r = unit->endCapture();
  g_sensor.duringStart = nullptr;
  EXPECT_EQ(r.start, S_OK);
  EXPECT_EQ(r.finish, WINBIO_E_CANCELED);
  EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"start", "cancel", "finish"}));
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u) << "no capture request left in the driver";
  EXPECT_EQ(unit->consoleUnlocked(), S_FALSE) << "nothing under way";
  CloseHandle(inStart);
  CloseHandle(unlocked);

  // The next identify capture is not affected.
  simsensor::Touch touch;
  touch.finger = "right thumb";
  stack.sim->touch(touch);
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_IDENTIFY).result(), S_OK);
}

// A pipeline closed while its capture waits cancels the capture first; a second attach leaves the
// attached roles as they are.
TEST_F(HostCaptureTest, ClosingAPipelineCancelsItsCapture) {
  attach();
  PWINIBIO_ENGINE_CONTEXT engine = unit->pipeline()->EngineContext;
  auto again = unit->attach();
  EXPECT_EQ(again.sensor, S_FALSE);
  EXPECT_EQ(again.engine, S_FALSE);
  EXPECT_EQ(unit->pipeline()->EngineContext, engine);
  g_sensor.calls.clear();

  unit->beginCapture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_TRUE(platform::test::runUntil([&] { return unit->capturePending(); }, 10000));
  unit.reset();
  EXPECT_EQ(g_sensor.calls, (std::vector<std::string>{"start", "cancel", "finish", "detach"}));
}

}  // namespace
