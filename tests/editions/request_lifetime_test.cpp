// Requests in flight while the device sleeps, is rebalanced or removed, and cancels racing
// completions and removals: every request is completed once, nothing runs twice on the sensor, and
// the device gives back every power reference. The timing of each case is forced with the USB
// fault injector on the virtual clock, never left to chance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MocIoctl.h"
#include "platform/core.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"
#include "platform/tracelogging_test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

using platform::umdf::DevicePhase;
using platform::umdf::PowerState;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;

namespace {

constexpr uint16_t kStartCapture = 0x0505;
constexpr uint16_t kCaptureStatus = 0x0645;
constexpr uint16_t kCancelCapture = 0x0705;
constexpr uint16_t kReadTemplateList = 0x0E45;
constexpr uint8_t kCommandEndpoint = 0x01;
constexpr DWORD kAborted = ERROR_OPERATION_ABORTED;

// The next command written to the sensor takes this long on the bus.
uint64_t delayNextCommand(platform::umdf::RuntimeDevice* device, uint64_t ms) {
  return device->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(kCommandEndpoint),
                                         platform::test::FaultRule::times(1),
                                         UsbFaultAction::delayBy(platform::core::msToTicks(ms)));
}

struct Request {
  OVERLAPPED ov{};
  uint8_t out[400] = {};
  WINBIO_CAPTURE_PARAMETERS in{};
};

class LifetimeTest : public ::testing::Test {
 protected:
  void start(uint8_t capability1 = 0) {
    simsensor::SimConfig config;
    config.idVendor = 0x2F12;
    config.capability[1] = capability1;
    if (!loaded) {
      ASSERT_EQ(host.load(platform::hosts::deliverablePath("UlvarenMocWbdi"), "UlvarenMocWbdi.dll"),
                STATUS_SUCCESS);
      loaded = true;
    }
    sim = simsensor::SimSensor::create(config);
    device = host.plug(sim);
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    open();
  }
  void open() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void close() {
    for (auto& r : requests) CloseHandle(r->ov.hEvent);
    requests.clear();
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  void TearDown() override {
    close();
    host.unload();
  }

  Request& send(ULONG code, DWORD inLength, DWORD outLength) {
    requests.push_back(std::make_unique<Request>());
    Request& r = *requests.back();
    r.in.PayloadSize = sizeof(r.in);
    r.in.Purpose = WINBIO_PURPOSE_IDENTIFY;
    r.in.Format.Owner = 0x001B;
    r.in.Format.Type = 0x0401;
    r.in.Flags = 0x20;
    r.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(handle, code, &r.in, inLength, r.out, outLength, nullptr, &r.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    return r;
  }
  Request& capture() { return send(IOCTL_BIOMETRIC_CAPTURE_DATA, sizeof(WINBIO_CAPTURE_PARAMETERS), 161); }
  Request& templateList() { return send(IOCTL_MOC_GET_TEMPLATE_LIST, 0, 350); }

  DWORD result(Request& r) {
    DWORD n = 0;
    return GetOverlappedResult(handle, &r.ov, &n, TRUE) ? 0 : GetLastError();
  }
  bool done(Request& r) { return WaitForSingleObject(r.ov.hEvent, 0) == WAIT_OBJECT_0; }
  bool idles() {
    return platform::test::runUntil([&] { return device->powerState() == PowerState::Dx; }, 20000);
  }

  platform::hosts::DriverHost host;
  bool loaded = false;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<Request>> requests;
};

enum class InFlight { SequentialExchange, CaptureStart, PendingCapture, PendingCaptureMidPoll };
enum class Event { SleepAndResume, Rebalance, SurpriseRemoval, Removal };

const char* name(InFlight f) {
  switch (f) {
    case InFlight::SequentialExchange: return "sequential handler in a USB exchange";
    case InFlight::CaptureStart: return "capture start on the bus";
    case InFlight::PendingCapture: return "pending capture";
    case InFlight::PendingCaptureMidPoll: return "pending capture with a poll on the bus";
  }
  return "";
}
const char* name(Event e) {
  switch (e) {
    case Event::SleepAndResume: return "system sleep and resume";
    case Event::Rebalance: return "rebalance";
    case Event::SurpriseRemoval: return "surprise removal";
    case Event::Removal: return "orderly removal";
  }
  return "";
}

TEST_F(LifetimeTest, RequestsInFlightAcrossPowerAndPnpEvents) {
  const InFlight inFlight[] = {InFlight::SequentialExchange, InFlight::CaptureStart, InFlight::PendingCapture,
                               InFlight::PendingCaptureMidPoll};
  const Event events[] = {Event::SleepAndResume, Event::Rebalance, Event::SurpriseRemoval, Event::Removal};
  for (InFlight f : inFlight) {
    for (Event e : events) {
      SCOPED_TRACE(std::string(name(f)) + " x " + name(e));
      start();
      const bool captures = f != InFlight::SequentialExchange;
      // Status 3: the capture goes on and keeps its power reference.
      if (captures) sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
      Request* r = nullptr;
      switch (f) {
        case InFlight::SequentialExchange:
          delayNextCommand(device, 50);
          r = &templateList();
          break;
        case InFlight::CaptureStart:
          delayNextCommand(device, 50);
          r = &capture();
          break;
        case InFlight::PendingCapture:
          r = &capture();
          break;
        case InFlight::PendingCaptureMidPoll:
          r = &capture();
          platform::test::runFor(10);
          delayNextCommand(device, 50);  // the first poll, 64 ms after the start
          platform::test::runFor(60);
          break;
      }
      platform::test::runFor(10);
      ASSERT_FALSE(done(*r)) << "the request is in flight when the event comes";

      switch (e) {
        case Event::SleepAndResume:
          device->systemSleep(PowerActionSleep);
          device->systemResume();
          break;
        case Event::Rebalance:
          device->rebalance();
          break;
        case Event::SurpriseRemoval:
          device->surpriseRemove();
          break;
        case Event::Removal:
          device->remove();
          break;
      }

      const bool removed = e == Event::SurpriseRemoval || e == Event::Removal;
      if (!captures) {
        EXPECT_EQ(result(*r), 0u) << "the exchange finishes and its handler completes the request";
        EXPECT_EQ(sim->log().count(kReadTemplateList), 1u) << "the command runs once";
      } else if (e == Event::SleepAndResume) {
        // The capture survives the sleep and finishes normally afterwards.
        platform::test::runFor(200);
        EXPECT_FALSE(done(*r));
        sim->faults().clear();
        sim->faults().captureStatuses({0});
        EXPECT_EQ(result(*r), 0u);
        EXPECT_EQ(r->out[156], 0);
        EXPECT_EQ(sim->log().count(kStartCapture), 1u) << "the capture is not started again";
      } else {
        // The object that kept the capture goes: the caller hears that it was cancelled.
        EXPECT_EQ(result(*r), kAborted);
        EXPECT_EQ(sim->log().count(kStartCapture), 1u);
        EXPECT_LE(sim->log().count(kCancelCapture), 1u);
      }

      if (removed) {
        EXPECT_EQ(device->phase(), DevicePhase::Removed);
      } else {
        ASSERT_EQ(device->phase(), DevicePhase::Started);
        EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
        EXPECT_TRUE(idles()) << "the device idles afterwards";
        // And it serves a capture from start to end.
        sim->faults().clear();
        sim->faults().captureStatuses({3, 0});
        EXPECT_EQ(result(capture()), 0u);
        EXPECT_TRUE(idles());
      }
      close();
      host.unload();
      loaded = false;
      EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
    }
  }
}

// The caller cancels and the device is removed at once, while the cancel routine is still sending
// the sensor its cancel command: the routine finishes with the object alive, the request is
// answered once.
TEST_F(LifetimeTest, CancelFollowedAtOnceByRemoval) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool surprise = round % 2 == 1;
    start();
    sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
    Request& r = capture();
    platform::test::runFor(100 + round);
    delayNextCommand(device, 30 + round);  // the cancel command, or a poll just before it
    EXPECT_TRUE(CancelIoEx(handle, &r.ov));
    if (surprise)
      device->surpriseRemove();
    else
      device->remove();
    EXPECT_EQ(result(r), kAborted);
    EXPECT_EQ(device->phase(), DevicePhase::Removed);
    close();
    host.unload();
    loaded = false;
    EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
  }
}

// The caller sends its next capture the moment the previous one completes: the capture-wait thread
// has left the capture state before the completion, so none is refused and no reference is left.
TEST_F(LifetimeTest, BackToBackCaptures) {
  start();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    sim->faults().captureStatuses({3, 0});
    Request& r = capture();
    ASSERT_EQ(result(r), 0u);
    CloseHandle(r.ov.hEvent);
    requests.pop_back();
  }
  EXPECT_EQ(sim->log().count(kStartCapture), 200u);
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
  EXPECT_TRUE(idles());
}

// A capture answered instead of kept gives its power reference back and stops the capture it
// started on the sensor, so the device idles again.
TEST_F(LifetimeTest, CaptureAnsweredInsteadOfKeptLeavesTheDeviceIdle) {
  start();
  sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
  // The capture start crosses the bus slowly: the cancel lands before the request can be kept.
  delayNextCommand(device, 50);
  Request& r = capture();
  platform::test::runFor(10);
  EXPECT_TRUE(CancelIoEx(handle, &r.ov));
  EXPECT_EQ(result(r), kAborted);
  EXPECT_EQ(sim->log().count(kCancelCapture), 1u) << "the sensor stops the capture it started";
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
  EXPECT_TRUE(idles());
}

// A capture that took its power reference just before the system went to sleep is kept for the
// power-up instead of being refused in low power.
TEST_F(LifetimeTest, CaptureRacingASleepWaitsForThePowerUp) {
  start();
  sim->faults().captureStatuses(std::vector<uint8_t>(400, 3));
  delayNextCommand(device, 50);
  Request& r = capture();
  platform::test::runFor(10);
  device->systemSleep(PowerActionSleep);
  platform::test::runFor(100);
  EXPECT_FALSE(done(r)) << "kept while the system sleeps";
  device->systemResume();
  sim->faults().clear();
  sim->faults().captureStatuses({0});
  EXPECT_EQ(result(r), 0u);
  EXPECT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0; }, 20000));
}

// Two sensors share the process's TraceLogging provider: removing one leaves the other's
// over-current events.
TEST_F(LifetimeTest, TwoSensorsKeepTheirOverCurrentEvents) {
  constexpr uint8_t kInterruptReader = 0x10;
  start(kInterruptReader);
  auto firstSim = sim;
  auto* first = device;
  start(kInterruptReader);
  platform::test::setTraceLoggingConsumer("KvaMocWbdiLoggingProvider", 5);
  first->remove();
  platform::test::clearTraceLoggingEvents();
  sim->interrupt(0x01);
  EXPECT_TRUE(platform::test::runUntil([] { return !platform::test::traceLoggingEvents().empty(); }, 1000));
  platform::test::resetTraceLoggingConsumers();
}

}  // namespace
