// A device class for tests of the driver core: it records what reaches it and serves a few codes
// so that routing, queue and power behaviour can be observed through the driver host.
#include <windows.h>
#include <wdf.h>

#include "BioDev.h"
#include "DeviceContext.h"
#include "Edition.h"
#include "MocIoctl.h"
#include "TestEditionControl.h"
#include "platform/core.h"
#include "platform/umdf.h"

const WCHAR DriverModuleName[] = u"KvaMocTestWbdi.dll";

// Declared here so KvaTestReleaseHardware can call the core's release callback directly, outside
// of any PnP transition.
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;

namespace {
// The one control block shared with the tests through KvaTestEditionControl. Tests set the knobs
// before they plug the device. The driver writes the records under mu.
TestEditionControl g_control;

class CTestBioDev : public CBioDev {
 public:
  // Counts each object and remembers its device, so tests can compare objects made with objects
  // destroyed across a rebalance or a failed device add.
  explicit CTestBioDev(WDFDEVICE device) : CBioDev(device) {
    std::lock_guard<std::mutex> lk(g_control.mu);
    g_control.objectsMade++;
    g_control.device = device;
  }
  ~CTestBioDev() override {
    std::lock_guard<std::mutex> lk(g_control.mu);
    g_control.objectsDestroyed++;
  }

  // When useSensor is off, a device plugged with no simulated sensor still starts. A nonzero
  // idleTimeoutMs lets the framework drop the idle device out of D0. A failure to assign the idle
  // settings becomes the start status.
  NTSTATUS PrepareHardware() override {
    // Routing tests plug no USB device: the hardware part is skipped unless asked for.
    NTSTATUS status = g_control.useSensor ? CBioDev::PrepareHardware() : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    if (g_control.idleTimeoutMs != 0) {
      WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
      WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
      idle.IdleTimeout = g_control.idleTimeoutMs;
      status = WdfDeviceAssignS0IdleSettings(Device, &idle);
    }
    return status;
  }

  void CaptureData(WDFREQUEST request) override {
    if (g_control.useSensor) {
      // One-shot knob: it zeroes the object's last-match and lock-state fields before the base
      // capture path runs. It is then cleared, so only the next capture sees it.
      if (g_control.matchedOnLockedConsole) {
        g_control.matchedOnLockedConsole = false;
        LastMatchOutcome = 0;
        SessionLockState = 0;
      }
      CBioDev::CaptureData(request);
      return;
    }
    // Without the sensor, the capture is held until it is cancelled or stopped. If it cannot be
    // marked cancelable, it is completed at once with that status. captureHeld in the tests polls
    // pendingCapture.
    NTSTATUS status = WdfRequestMarkCancelableEx(request, EvtRequestCancel);
    if (!NT_SUCCESS(status)) {
      WdfRequestComplete(request, status);
      return;
    }
    std::lock_guard<std::mutex> lk(g_control.mu);
    g_control.pendingCapture = request;
  }

  void CancelCapture(WDFREQUEST request) override {
    if (g_control.useSensor) {
      CBioDev::CancelCapture(request);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(g_control.mu);
      // Records which runtime participant ran the cancel, so a test can check the thread. The
      // tests see STATUS_CANCELLED as ERROR_OPERATION_ABORTED.
      g_control.cancelThreads.push_back(platform::core::currentParticipantName());
      g_control.pendingCapture = nullptr;
    }
    WdfRequestComplete(request, STATUS_CANCELLED);
  }

  // The request this class keeps without the sensor is taken back like any kept request.
  void StopRequest(WDFREQUEST request, ULONG actionFlags) override {
    if (g_control.useSensor) {
      CBioDev::StopRequest(request, actionFlags);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(g_control.mu);
      // Clears the slot only when the stopped request is the held capture.
      if (g_control.pendingCapture == request) g_control.pendingCapture = nullptr;
    }
    StopKeptRequest(request, actionFlags);
  }

  NTSTATUS SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) override {
    // Every code that reaches the sequential queue is logged and the counters are copied, even
    // when the base refused the code.
    NTSTATUS status = CBioDev::SequentialDeviceControl(request, outputLength, inputLength, code);
    {
      std::lock_guard<std::mutex> lk(g_control.mu);
      g_control.sequentialCodes.push_back(code);
      g_control.counters = {EnrollBeginCount,    EnrollSampleCheckCount, IdentifySampleCheckCount,
                            VerifySampleCheckCount, EnrollActive,        SecureConnectRequested,
                            LastSampleCheckTime, LastMatchTime};
    }
    // This class serves a code itself only when three things hold: the base returned
    // STATUS_NOT_SUPPORTED, serveSequential is set, and the code is IOCTL_MOC_DEACTIVATE.
    if (status != STATUS_NOT_SUPPORTED || !g_control.serveSequential || code != IOCTL_MOC_DEACTIVATE) return status;
    // inFlight counts requests being served at once, and maxInFlight keeps its peak; the ordering
    // test expects a peak of 1.
    int now = ++g_control.inFlight;
    {
      std::lock_guard<std::mutex> lk(g_control.mu);
      g_control.maxInFlight = std::max(g_control.maxInFlight, now);
    }
    PVOID in = nullptr;
    size_t inLength = 0;
    PVOID out = nullptr;
    size_t outLength = 0;
    GetRequestBuffers(request, &in, &inLength, &out, &outLength);
    // The power state is sampled on entry. Sleep(5) widens the window in which an overlapping
    // request would raise maxInFlight.
    bool inD0 = platform::umdf::powerStateOf(Device) == platform::umdf::PowerState::D0;
    Sleep(5);
    // An empty input records -1. For example, input {7} in D0 records "serve 7 in D0".
    g_control.record("serve " + std::to_string(inLength > 0 ? static_cast<UCHAR*>(in)[0] : -1) +
                     (inD0 ? " in D0" : " in low power"));
    --g_control.inFlight;
    WdfRequestComplete(request, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
};
}  // namespace

// With returnNullObject set, the factory yields nothing, and device add must fail before the
// interface exists.
CBioDev* CreateEditionBioDev(WDFDEVICE device) {
  if (g_control.returnNullObject) return nullptr;
  return new CTestBioDev(device);
}

// Exported unmangled so tests can find it through the host's symbol lookup.
extern "C" __attribute__((visibility("default"))) TestEditionControl* KvaTestEditionControl() { return &g_control; }

extern "C" __attribute__((visibility("default"))) NTSTATUS KvaTestReleaseHardware(WDFDEVICE device) {
  return EvtDeviceReleaseHardware(device, nullptr);
}
