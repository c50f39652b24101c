// The sensor adapter through the whole stack: the service host with a real adapter deliverable,
// the Oskory driver and the simulated sensor. A finger captured and pushed to the engine, the
// attributes read once, cancellation from a second participant and with the display off, the
// capacity question on a full template store, the control units relayed to the driver, the
// lock-screen rule, and captures left outstanding when the service moves on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "StackRig.h"
#include "platform/console_session.h"
#include "platform/display_test.h"
#include "platform/iomgr.h"
#include "platform/pipes_test.h"
#include "platform/service_host.h"
#include "platform/trace_test.h"

namespace {

using platform::hosts::CaptureResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

constexpr char kEnrollRecordPipe[] = "\\\\.\\Pipe\\EnrollRecordPipe";

simsensor::Touch Finger(const char* name = "left index") {
  simsensor::Touch touch;
  touch.finger = name;
  return touch;
}

class SensorStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    stack.start();
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll"), S_OK);
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
    auto attached = unit->attach();
    ASSERT_EQ(attached.sensor, S_OK);
    ASSERT_EQ(attached.engine, S_OK);
    ASSERT_EQ(unit->activate().sensor, S_OK);
  }
  void TearDown() override {
    unit.reset();
    host.unload();
    platform::test::display().reset();
    platform::test::consoleSession().reset();
  }
  // Begins a capture and waits until the driver holds its request.
  void beginPending(WINBIO_BIR_PURPOSE purpose) {
    unit->beginCapture(purpose);
    ASSERT_TRUE(platform::test::runUntil([&] { return unit->capturePending(); }, 10000));
  }
  size_t attributeReads() {
    return platform::test::traces(
               platform::test::TraceFilter().inModule("KvaMocWbdi.dll").containing("attributes: not operational"))
        .size();
  }

  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

// The whole capture as the service runs it: the request stays pending until a finger comes, the
// finish collects the driver's record and the engine accepts the sample.
TEST_F(SensorStackTest, CapturesARealFingerAndPushesItToTheEngine) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    beginPending(WINBIO_PURPOSE_IDENTIFY);
    platform::test::runFor(200);
    EXPECT_TRUE(unit->capturePending()) << "no finger yet";
    EXPECT_EQ(platform::iomgr::outstandingRequests(), 1u) << "StartCapture left its request pending in the driver";
    stack.sim->touch(Finger());
    CaptureResult r = unit->endCapture();
    EXPECT_EQ(r.start, S_OK);
    EXPECT_EQ(r.finish, S_OK);
    EXPECT_EQ(r.push, S_OK) << "the engine accepted the sample";
    EXPECT_EQ(r.rejectDetail, 0u);
  }
  EXPECT_EQ(attributeReads(), 1u) << "the attributes are read at the first capture only";

  PWINBIO_BIR sample = nullptr;
  SIZE_T size = 0;
  ASSERT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->SensorInterface->ExportSensorData(p, &sample, &size); }),
            S_OK);
  EXPECT_EQ(size, 136u);
  EXPECT_EQ(sample->StandardDataBlock.Offset, 80u);
  HeapFree(GetProcessHeap(), 0, sample);  // the caller's, as the service's

  // A bad sample reaches the engine, whose sample check rejects it.
  simsensor::Touch bad = Finger();
  bad.sampleStatus = 12;
  stack.sim->touch(bad);
  CaptureResult r = unit->capture(WINBIO_PURPOSE_VERIFY);
  EXPECT_EQ(r.finish, S_OK);
  EXPECT_EQ(r.push, WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(r.rejectDetail, 8u);
}

TEST_F(SensorStackTest, DeviceStateThroughTheDriver) {
  WINBIO_SENSOR_STATUS status = 0;
  EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->SensorInterface->QueryStatus(p, &status); }), S_OK);
  EXPECT_EQ(status, WINBIO_SENSOR_READY);
  EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->SensorInterface->Reset(p); }), S_OK);
}

// Cancel comes from another participant while the pipeline participant waits for the capture.
TEST_F(SensorStackTest, CancelFromASecondParticipant) {
  beginPending(WINBIO_PURPOSE_IDENTIFY);
  EXPECT_EQ(unit->cancel(), S_OK);
  CaptureResult r = unit->endCapture();
  EXPECT_EQ(r.start, S_OK);
  EXPECT_EQ(r.finish, WINBIO_E_CANCELED);
  EXPECT_EQ(r.push, S_FALSE);

  // Nothing pending: the cancel finds nothing, and the next capture is not cancelled.
  EXPECT_EQ(unit->cancel(), S_OK);
  stack.sim->touch(Finger());
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_IDENTIFY).result(), S_OK);
}

// The driver ends a capture cancelled while the console display is off with its own error.
TEST_F(SensorStackTest, ACaptureCancelledWhileTheDisplayIsOff) {
  platform::test::display().set(0);
  platform::test::runFor(100);
  beginPending(WINBIO_PURPOSE_IDENTIFY);
  EXPECT_EQ(unit->cancel(), S_OK);
  CaptureResult r = unit->endCapture();
  EXPECT_EQ(r.finish, static_cast<HRESULT>(0x800710DF));
  EXPECT_EQ(r.push, S_FALSE);
}

// With every template slot in use, the first enrolment capture after an activation reports a full
// database; the next one does not ask again.
TEST_F(SensorStackTest, AFullTemplateStoreOnTheFirstEnrolmentCapture) {
  stack.sim->editState([](simsensor::SimState& s) {
    for (auto& slot : s.flash.slots) slot.used = true;
  });
  for (HRESULT want : {WINBIO_E_DATABASE_FULL, S_OK}) {
    stack.sim->touch(Finger());
    CaptureResult r = unit->capture(WINBIO_PURPOSE_ENROLL);
    EXPECT_EQ(r.start, S_OK);
    EXPECT_EQ(r.finish, want);
  }
  ASSERT_EQ(unit->activate().sensor, S_OK);
  stack.sim->touch(Finger());
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_ENROLL).finish, WINBIO_E_DATABASE_FULL) << "asked again after activation";

  // A slot frees up: the next activation's first enrolment capture goes through.
  stack.sim->editState([](simsensor::SimState& s) { s.flash.slots[0].used = false; });
  ASSERT_EQ(unit->activate().sensor, S_OK);
  stack.sim->touch(Finger());
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_ENROLL).result(), S_OK);
}

// The privileged control unit reaches the driver: the version report and the enrolment-record
// pipe. The plain one only names the codes.
TEST_F(SensorStackTest, ControlUnitsRelayedToTheDriver) {
  auto versions = unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, true, IOCTL_MOC_GET_VERSIONS, {0}, 32);
  EXPECT_EQ(versions.result, S_OK);
  EXPECT_EQ(versions.operationStatus, 0u);
  ASSERT_EQ(versions.received.size(), 32u);
  const simsensor::SimConfig config;
  EXPECT_EQ(std::vector<uint8_t>(versions.received.begin() + 24, versions.received.end()),
            std::vector<uint8_t>(config.block11.begin(), config.block11.end()))
      << "the report ends with information block 11";

  EXPECT_TRUE(platform::test::pipes().instances(kEnrollRecordPipe).empty());
  auto open = unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, true, IOCTL_MOC_ENROLL_PIPE, {1}, 0);
  EXPECT_EQ(open.result, S_OK);
  EXPECT_EQ(platform::test::pipes().instances(kEnrollRecordPipe).size(), 1u) << "the driver made the pipe";
  auto close = unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, true, IOCTL_MOC_ENROLL_PIPE, {2}, 0);
  EXPECT_EQ(close.result, S_OK);
  EXPECT_TRUE(platform::test::pipes().instances(kEnrollRecordPipe).empty());

  auto plain = unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, false, IOCTL_MOC_ENROLL_PIPE, {1}, 1);
  EXPECT_EQ(plain.result, S_OK);
  EXPECT_TRUE(platform::test::pipes().instances(kEnrollRecordPipe).empty()) << "nothing was sent";
  EXPECT_EQ(unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, true, IOCTL_MOC_ENROLL_PIPE, {1, 0}, 0).result,
            E_INVALIDARG);
  EXPECT_EQ(unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, true, IOCTL_MOC_GET_IDENTIFY_STATS, {0}, 32).result,
            E_INVALIDARG);
}

// After a match on a locked console the driver parks the next identify capture, which then waits
// without polling; the host cancels it when the console is unlocked.
TEST_F(SensorStackTest, UnlockingTheConsoleCancelsTheParkedIdentifyCapture) {
  EXPECT_EQ(unit->consoleUnlocked(), S_FALSE) << "no capture";
  platform::test::consoleSession().setLockState(platform::test::ConsoleLockState::Locked);
  std::vector<uint8_t> reply(94);
  stack.request(IOCTL_MOC_MATCH, {}, reply);  // the driver notes the lock state at a match
  std::vector<uint8_t> none;
  ASSERT_TRUE(stack.request(IOCTL_MOC_MATCH_OUTCOME, {0}, none));

  beginPending(WINBIO_PURPOSE_IDENTIFY);
  stack.sim->touch(Finger());
  platform::test::runFor(2000);
  EXPECT_TRUE(unit->capturePending()) << "parked: the finger is not collected";

  platform::test::consoleSession().setLockState(platform::test::ConsoleLockState::Unlocked);
  EXPECT_EQ(unit->consoleUnlocked(), S_OK);
  CaptureResult r = unit->endCapture();
  EXPECT_EQ(r.finish, WINBIO_E_CANCELED);

  // Only an identify capture is the lock screen's; an enrolment capture goes on.
  beginPending(WINBIO_PURPOSE_ENROLL);
  EXPECT_EQ(unit->consoleUnlocked(), S_FALSE);
  EXPECT_TRUE(unit->capturePending());
  stack.sim->touch(Finger());
  EXPECT_EQ(unit->endCapture().finish, S_OK);
}

// A capture the service started and never finished is cancelled in the driver before its buffer
// is reused or freed: by a second start, and by a detach.
TEST_F(SensorStackTest, CapturesLeftOutstanding) {
  LPOVERLAPPED first = nullptr;
  LPOVERLAPPED second = nullptr;
  auto start = [&](LPOVERLAPPED* ov) {
    return unit->run(
        [&](PWINBIO_PIPELINE p) { return p->SensorInterface->StartCapture(p, WINBIO_PURPOSE_IDENTIFY, ov); });
  };
  ASSERT_EQ(start(&first), S_OK);
  ASSERT_EQ(start(&second), S_OK);
  EXPECT_EQ(first, second) << "one OVERLAPPED per pipeline";
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 1u) << "the first request was ended";
  stack.sim->touch(Finger());
  ASSERT_EQ(WaitForSingleObject(second->hEvent, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  ULONG detail = 0xEEEE;
  EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->SensorInterface->FinishCapture(p, &detail); }), S_OK);
  EXPECT_EQ(detail, 0u);

  ASSERT_EQ(start(&first), S_OK);
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 1u);
  EXPECT_EQ(unit->teardown().sensor, S_OK);
  EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u) << "the detach ended the capture";

  // The driver took the cancellation: a new attach captures as before.
  ASSERT_EQ(unit->attach().sensor, S_OK);
  stack.sim->touch(Finger());
  EXPECT_EQ(unit->capture(WINBIO_PURPOSE_IDENTIFY).finish, S_OK);
}

}  // namespace
