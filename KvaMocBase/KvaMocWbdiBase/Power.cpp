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
constexpr DWORD kTimedWaitStepMs = 50;
}  // namespace

NTSTATUS CBioDev::D0Entry(WDF_POWER_DEVICE_STATE previousState) {
  BeginPowerSession();
  SystemPowerAction = WdfDeviceGetSystemPowerAction(Device);
  EnterCriticalSection(&DeviceLock);
  bool pending = PendingCaptureRequest != nullptr;
  LeaveCriticalSection(&DeviceLock);
  if (pending) CaptureTime = GetLocalTimeMs();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s D0 entry from %ws, %ws", SensorIdHashText,
              DevicePowerStateName(previousState), PowerActionName(static_cast<POWER_ACTION>(SystemPowerAction)));
  if (!PowerSettingRegistered) RegisterDisplayNotification();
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
  EnterCriticalSection(&DeviceLock);
  const bool timerWake = WakeTimerPowerUp != 0;
  WakeTimerPowerUp = 0;
  LeaveCriticalSection(&DeviceLock);
  if (CapLowPowerPoll && WakeTimerArmed && timerWake && state == States[StateD2Capture]) {
    // Woken by the wake timer: one poll, no capture-wait thread. Any other power-up (the display, a
    // request) resumes the capture with its thread below, or nobody would poll while it holds the
    // device at full power; so does a hold taken during this power-up or after it
    // (TakeCaptureIdleReference), and a poll that keeps the device at full power itself.
    if (ParkOnLockScreen())
      ParkCapture();
    else if (PollCapture())
      SetState(StateD0Idle);
    else
      ResumeCaptureHeldAtFullPower();  // the poll kept the device at full power (a state it does not know)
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

  EnterCriticalSection(&DeviceLock);
  const bool reportOff = DisplayOffPending != 0;
  const bool reportOn = DisplayOnPending != 0;
  DisplayOffPending = 0;
  DisplayOnPending = 0;
  LeaveCriticalSection(&DeviceLock);
  if (reportOff) {
    NTSTATUS status = ServiceLink->NotifyDisplayState(0);
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s display-off notice 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  }
  if (reportOn) {
    NTSTATUS status = ServiceLink->NotifyDisplayState(1);
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s display-on notice 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  }
  // A display change the sensor could not take (the device had no power for it: a restart was
  // finishing, or it was going, or the system slept) is made now.
  EnterCriticalSection(&DeviceLock);
  const FollowUp session = PowerCallbackSessionLocked();
  LeaveCriticalSection(&DeviceLock);
  ApplyOwedSensorMode(session);
  if (ModuleFlashPending && MaintenanceTimer != nullptr) WdfTimerStop(MaintenanceTimer, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::D0Exit(WDF_POWER_DEVICE_STATE targetState) {
  // Commands of the session send nothing from here on; one that is on the bus finishes first.
  EndPowerSession();
  // The last power-down of a stop or a removal: a capture that has not reached the sensor yet is
  // answered instead of being started on it.
  if (targetState == WdfPowerDeviceD3Final) MarkDeparting();
  EnterCriticalSection(&StateLock);
  const UCHAR display = CurrentDisplayState();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s D0 exit to %ws, %ws, capture thread %p, display %u",
              SensorIdHashText, DevicePowerStateName(targetState),
              PowerActionName(WdfDeviceGetSystemPowerAction(Device)), CaptureWaitThreadHandle, display);
  if (CaptureWaitThreadHandle != nullptr && CapDeactivate && display == 0) {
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

// ---- the console display ----

UCHAR CBioDev::CurrentDisplayState() {
  EnterCriticalSection(&DeviceLock);
  UCHAR state = DisplayState;
  LeaveCriticalSection(&DeviceLock);
  return state;
}

// Subscribes to the console display state; a failure is retried at the next D0 entry.
void CBioDev::RegisterDisplayNotification() {
  PowerSettingSubscription.Callback = OnDisplayStateChange;
  PowerSettingSubscription.Context = this;
  DWORD result = PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK,
                                                  &PowerSettingSubscription, &PowerSettingHandle);
  if (result != ERROR_SUCCESS) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s display notification: error %u", SensorIdHashText, result);
    PowerSettingHandle = nullptr;
    return;
  }
  PowerSettingRegistered = 1;
}

ULONG CALLBACK CBioDev::OnDisplayStateChange(PVOID context, ULONG type, PVOID setting) {
  UNREFERENCED_PARAMETER(type);
  auto* object = static_cast<CBioDev*>(context);
  const auto* broadcast = static_cast<const POWERBROADCAST_SETTING*>(setting);
  if (object == nullptr || broadcast == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "display notification without a device or a setting");
    return 0;
  }
  // A setting that carries no data byte has no state to read.
  if (broadcast->DataLength < 1) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s display notification without data", object->SensorIdHashText);
    return 0;
  }
  const UCHAR state = broadcast->Data[0];
  EnterCriticalSection(&object->DeviceLock);
  object->DisplayState = state;
  WDFREQUEST pendingCapture = object->PendingCaptureRequest;
  const bool pending = pendingCapture != nullptr;
  LeaveCriticalSection(&object->DeviceLock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s display state %u", object->SensorIdHashText, state);

  if (state == 1) {
    if (object->CapDisplayOffSuspend) {
      EnterCriticalSection(&object->DeviceLock);
      object->DisplayOnPending = 1;
      LeaveCriticalSection(&object->DeviceLock);
      object->ResumeCaptureForDisplay();
    } else if (object->CapCaptureHoldsIdle && pending) {
      object->TakeCaptureIdleReference(pendingCapture);
    }
    if (object->CapCaptureSensorMode && pending) object->ChangeSensorModeForDisplay(3);
    if (object->CapDisplaySensorMode) object->ChangeSensorModeForDisplay(3);
  } else if (state == 0) {
    if (object->CapDisplayOffSuspend) {
      EnterCriticalSection(&object->DeviceLock);
      object->DisplayOffPending = 1;
      LeaveCriticalSection(&object->DeviceLock);
      object->SetIdleWithoutWake();
      object->SuspendCaptureForDisplay();
    } else if (object->CapCaptureHoldsIdle && pending) {
      // The capture goes on without holding the device up: it may idle into D2Capture.
      EnterCriticalSection(&object->DeviceLock);
      if (object->IdleReferenceHeld != 0 && object->PendingCaptureRequest != nullptr)
        object->LetPendingCaptureIdleLocked();
      LeaveCriticalSection(&object->DeviceLock);
    }
    EnterCriticalSection(&object->DeviceLock);
    const bool enrolling = object->EnrollActive != 0;
    LeaveCriticalSection(&object->DeviceLock);
    if (object->CapCaptureSensorMode && !enrolling && pending) object->ChangeSensorModeForDisplay(4);
    if (object->CapDisplaySensorMode) object->ChangeSensorModeForDisplay(4);
  }
  return 0;
}

// A display change's sensor mode: owed, so sent as soon as the device can. With full power it is sent
// here, inside the power session; a device that cannot be brought to full power now (being started
// again) gets it from the worker once it can, or at its next D0Entry; a session that ends before the
// command goes (a system sleep) leaves it owed for the next D0Entry; a device that goes sends
// nothing.
void CBioDev::ChangeSensorModeForDisplay(UCHAR mode) {
  EnterCriticalSection(&DeviceLock);
  SensorModeOwed = mode;
  LeaveCriticalSection(&DeviceLock);
  const FollowUp followUp = BeginFollowUp(TRUE);
  if (!NT_SUCCESS(followUp.Power)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor mode %u: no power %!STATUS!, owed", SensorIdHashText,
                mode, followUp.Power);
    StartOwedWork();
    return;
  }
  ApplyOwedSensorMode(followUp);
  EndFollowUp(followUp);
}

// Sends the owed sensor mode, if any, for the display as it is now: display off is mode 4, on is
// mode 3, and any other state (dimmed) keeps the mode the last display change asked for. The mode is
// taken and sent inside the power session `followUp` began in; once that session is over it stays
// owed. The caller holds none of DeviceLock, DeleteLock and SlotCommandLock.
void CBioDev::ApplyOwedSensorMode(const FollowUp& followUp) {
  EnterCriticalSection(&SensorModeLock);
  EnterCriticalSection(&DeviceLock);
  const UCHAR owed = SensorModeOwed;
  const UCHAR display = DisplayState;
  const bool send = owed != 0 && ServiceLink != nullptr && EnterSessionLocked(followUp, "sensor mode");
  if (send) SensorModeOwed = 0;
  LeaveCriticalSection(&DeviceLock);
  if (send) {
    const UCHAR mode = display == 0 ? 4 : display == 1 ? 3 : owed;
    NTSTATUS status = ServiceLink->SetSensorMode(mode);
    LeaveSession();
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor mode %u: 0x%08X", SensorIdHashText, mode,
                  static_cast<unsigned>(status));
  }
  LeaveCriticalSection(&SensorModeLock);
}

// Display off: the running capture stops on the sensor while its request stays pending.
void CBioDev::SuspendCaptureForDisplay() {
  EnterCriticalSection(&DeviceLock);
  WDFREQUEST request = PendingCaptureRequest;
  LeaveCriticalSection(&DeviceLock);
  if (request != nullptr) RunCancelEvent(request, true);
}

// Display on: the kept request is started again. It is taken back from its cancel routine first, so
// that every answer of the restart reaches a request the driver alone owns; a request whose cancel
// routine already runs is left to it.
// Only a request held for the display is started again: a capture that kept running (the display
// came on without having been off) is left alone, or it would be refused as a second request.
void CBioDev::ResumeCaptureForDisplay() {
  CDevState* state = GetCurrentState();
  const bool idle = state == States[StateD0Idle] || state == States[StateD2Idle];
  EnterCriticalSection(&DeviceLock);
  const bool held = CaptureHeldForDisplay != 0 && idle;
  CaptureHeldForDisplay = 0;
  WDFREQUEST request = PendingCaptureRequest;
  bool resume = false;
  bool listed = true;
  if (held && request != nullptr && WdfRequestUnmarkCancelable(request) != STATUS_CANCELLED) {
    PendingCaptureRequest = nullptr;
    // A queue stop meanwhile finds it among the captures being started.
    listed = RememberStartingCapture(request);
    resume = true;
  }
  LeaveCriticalSection(&DeviceLock);
  if (!resume) return;
  if (listed)
    CaptureData(request);
  else
    AnswerCaptureRequest(request, STATUS_INSUFFICIENT_RESOURCES, false);
}

// ---- follow-ups and the timed waits ----

void CBioDev::BeginPowerSession() {
  EnterCriticalSection(&DeviceLock);
  FullPower = 1;
  LeaveCriticalSection(&DeviceLock);
}

// The device leaves full power (D0Exit), or is going away: the session is over, no command enters
// it any more. Returns once every command begun inside it has ended (those sent under DeviceLock
// by taking the lock, the others by their count), so the bus goes down after them (see
// EnterSessionLocked).
void CBioDev::EndPowerSession() {
  EnterCriticalSection(&DeviceLock);
  FullPower = 0;
  PowerSession++;
  while (SessionCommands != 0) {
    LeaveCriticalSection(&DeviceLock);
    if (SessionCommandsDone != nullptr)
      WaitForSingleObject(SessionCommandsDone, INFINITE);
    else
      Sleep(1);
    EnterCriticalSection(&DeviceLock);
  }
  LeaveCriticalSection(&DeviceLock);
}

// See the rule stated with the declaration. The caller holds DeviceLock.
bool CBioDev::EnterSessionLocked(const FollowUp& followUp, const char* what) {
  if (!FollowUpLiveLocked(followUp, what)) return false;
  if (SessionCommands++ == 0 && SessionCommandsDone != nullptr) ResetEvent(SessionCommandsDone);
  return true;
}

void CBioDev::LeaveSession() {
  EnterCriticalSection(&DeviceLock);
  if (SessionCommands != 0 && --SessionCommands == 0 && SessionCommandsDone != nullptr) SetEvent(SessionCommandsDone);
  LeaveCriticalSection(&DeviceLock);
}

CBioDev::FollowUp CBioDev::PowerCallbackSessionLocked() {
  FollowUp session;
  session.Session = PowerSession;
  session.Live = FullPower != 0;
  return session;
}

// Takes the follow-up's power reference: without waiting on the power-managed queue (the request
// was presented in D0 and is not yet completed), with a wait for full power elsewhere.
CBioDev::FollowUp CBioDev::BeginFollowUp(BOOLEAN waitForD0) {
  FollowUp followUp;
  followUp.Power = WdfDeviceStopIdle(Device, waitForD0);
  if (!NT_SUCCESS(followUp.Power)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s follow-up: no power %!STATUS!", SensorIdHashText,
                followUp.Power);
    return followUp;
  }
  EnterCriticalSection(&DeviceLock);
  followUp.Session = PowerSession;
  followUp.Live = FullPower != 0;
  LeaveCriticalSection(&DeviceLock);
  return followUp;
}

// Gives the reference back when the follow-up holds one (an empty FollowUp holds none).
void CBioDev::EndFollowUp(const FollowUp& followUp) {
  if (NT_SUCCESS(followUp.Power)) WdfDeviceResumeIdle(Device);
}

// Whether the follow-up may still send to the sensor; the caller holds DeviceLock and sends under
// it. A dropped command is traced.
bool CBioDev::FollowUpLiveLocked(const FollowUp& followUp, const char* what) {
  if (followUp.Live && FullPower != 0 && PowerSession == followUp.Session) return true;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %s dropped: the device left full power", SensorIdHashText,
              what);
  return false;
}

void CBioDev::TimedWaitDeactivate(ULONG timeoutMs, bool checkFull, const FollowUp& followUp) {
  TimedWaitFor(timeoutMs, followUp, "deactivation", [&] {
    if (CapCaptureSensorMode && checkFull && UsedSlotCount == TemplateSlotCount) {
      NTSTATUS mode = ServiceLink->SetSensorMode(4);
      if (mode != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor mode 4: 0x%08X", SensorIdHashText,
                    static_cast<unsigned>(mode));
    }
    NTSTATUS status = ServiceLink->Deactivate();
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s deactivate 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  });
}

void CBioDev::TimedWaitSensorMode(ULONG timeoutMs, const FollowUp& followUp) {
  TimedWaitFor(timeoutMs, followUp, "sensor mode 4", [&] {
    NTSTATUS status = ServiceLink->SetSensorMode(4);
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor mode 4: 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  });
}

// Checks every 50 ms, under DeviceLock, whether a capture started (the wait ends), the device left
// full power (the command is dropped) or the time is up (the command runs, still under the lock).
template <class Command>
void CBioDev::TimedWaitFor(ULONG timeoutMs, const FollowUp& followUp, const char* what, Command command) {
  const ULONGLONG start = GetLocalTimeMs();
  for (;;) {
    EnterCriticalSection(&DeviceLock);
    if (!FollowUpLiveLocked(followUp, what)) {
      LeaveCriticalSection(&DeviceLock);
      return;
    }
    if (CaptureActive) {
      LeaveCriticalSection(&DeviceLock);
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s a capture started: the wait ends", SensorIdHashText);
      return;
    }
    if (GetLocalTimeMs() - start > timeoutMs) {
      SendInSession(followUp, what, command);
      LeaveCriticalSection(&DeviceLock);
      return;
    }
    LeaveCriticalSection(&DeviceLock);
    Sleep(kTimedWaitStepMs);
  }
}
