// The device object's power transitions: the interrupt reader, the state events, the wake and
// maintenance timers.
#include "BioDev.h"
#include "DevState.h"
#include "DriverUtil.h"
#include "SensorService.h"
#include "Trace.h"

namespace {
constexpr LONGLONG kWakeTimerDue = -20000000LL;         // 2 s
constexpr LONGLONG kMaintenanceTimerDue = -50000000LL;  // 5 s
}  // namespace

NTSTATUS CBioDev::D0Entry(WDF_POWER_DEVICE_STATE previousState) {
  SystemPowerAction = WdfDeviceGetSystemPowerAction(Device);
  EnterCriticalSection(&DeviceLock);
  bool pending = PendingCaptureRequest != nullptr;
  LeaveCriticalSection(&DeviceLock);
  if (pending) CaptureTime = GetLocalTimeMs();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s D0 entry from %ws, %ws", SensorIdHashText,
              DevicePowerStateName(previousState), PowerActionName(static_cast<POWER_ACTION>(SystemPowerAction)));
  if (CapInterruptReader && InterruptPipe != nullptr) {
    NTSTATUS status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(InterruptPipe));
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s interrupt reader start %!STATUS!", SensorIdHashText, status);
    LastInterruptByte = 0;
  }

  EnterCriticalSection(&StateLock);
  // A capture taken back when the queue stopped is pending again before the state event polls it.
  ResumeSuspendedCapture();
  CDevState* state = GetCurrentState();
  if (CapLowPowerPoll && WakeTimerArmed && state == States[StateD2Capture]) {
    // Woken by the wake timer: one poll, no capture-wait thread.
    if (ParkOnLockScreen())
      SetState(StateD0Idle);
    else if (PollCapture())
      SetState(StateD0Idle);
  } else if (state != nullptr) {
    state->OnD0Entry();
  }
  LeaveCriticalSection(&StateLock);
  EnterCriticalSection(&DeviceLock);
  pending = PendingCaptureRequest != nullptr;
  LeaveCriticalSection(&DeviceLock);
  if (CapLowPowerPoll && WakeTimer != nullptr && pending && WakeTimerArmed) {
    WdfTimerStop(WakeTimer, FALSE);
    WakeTimerArmed = 0;
  }

  if (DisplayOffPending) {
    ServiceLink->NotifyDisplayState(0);
    DisplayOffPending = 0;
  }
  if (DisplayOnPending) {
    ServiceLink->NotifyDisplayState(1);
    DisplayOnPending = 0;
  }
  if (ModuleFlashPending && MaintenanceTimer != nullptr) WdfTimerStop(MaintenanceTimer, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::D0Exit(WDF_POWER_DEVICE_STATE targetState) {
  EnterCriticalSection(&StateLock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s D0 exit to %ws, %ws, capture thread %p, display %u",
              SensorIdHashText, DevicePowerStateName(targetState),
              PowerActionName(WdfDeviceGetSystemPowerAction(Device)), CaptureWaitThreadHandle, DisplayState);
  if (CaptureWaitThreadHandle != nullptr && CapDeactivate && DisplayState == 0) {
    NTSTATUS status = ServiceLink->Deactivate();
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s deactivate 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  }
  StopCaptureWaitThread();
  if (CapInterruptReader && InterruptPipe != nullptr)
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(InterruptPipe), WdfIoTargetCancelSentIo);
  CDevState* state = GetCurrentState();
  if (state != nullptr) state->OnD0Exit();
  LeaveCriticalSection(&StateLock);

  EnterCriticalSection(&DeviceLock);
  bool pending = PendingCaptureRequest != nullptr;
  LeaveCriticalSection(&DeviceLock);
  if (CapLowPowerPoll && WakeTimer != nullptr && pending && !WakeTimerArmed) {
    WdfTimerStart(WakeTimer, kWakeTimerDue);
    WakeTimerArmed = 1;
  }
  if (ModuleFlashPending && MaintenanceTimer != nullptr) WdfTimerStart(MaintenanceTimer, kMaintenanceTimerDue);
  return STATUS_SUCCESS;
}
