// What holds a capture back before or while it runs: the gate that keeps new captures waiting while
// a follow-up of the previous one is under way, the hold of a capture while the display is off, and
// the park of an identify capture on the lock screen.
#include <windows.h>
#include <wdf.h>

#include "BioDev.h"
#include "DevState.h"
#include "DeviceContext.h"
#include "Trace.h"
#include "winbio_types.h"

// With the display off on an edition that holds captures then, the request is kept without a
// capture on the sensor until the display comes on. True when the request was kept or answered.
// The display is read again and the request kept as held in one step under DeviceLock: the
// display-on callback sets the state under the same lock before it looks for a held capture, so
// either it finds this one held, or the display is seen on here and the capture starts at once.
bool CBioDev::HoldCaptureForDisplay(WDFREQUEST request) {
  if (!CapDisplayOffSuspend || CurrentDisplayState() != 0) return false;
  // Before the hold: once held, the display coming on may start the capture with wake armed at
  // any moment, which this must not undo.
  SetIdleWithoutWake();
  EnterCriticalSection(&DeviceLock);
  if (DisplayState != 0) {
    LeaveCriticalSection(&DeviceLock);
    return false;
  }
  NTSTATUS kept = PendCaptureRequest(request);
  if (NT_SUCCESS(kept)) CaptureHeldForDisplay = 1;
  LeaveCriticalSection(&DeviceLock);
  if (!NT_SUCCESS(kept)) AnswerCaptureRequest(request, kept, false);
  return true;
}

// Waits while a follow-up holds new captures back. Meanwhile the request is cancelable, and a
// removal or a stop of the device ends the wait. Returns true when the capture may go on (the
// request is the caller's again); false when the request was answered here or is left to its
// cancel routine.
bool CBioDev::WaitForCaptureGate(WDFREQUEST request) {
  EnterCriticalSection(&DeviceLock);
  const bool held = CaptureHolds != 0 && Departing == 0;
  LeaveCriticalSection(&DeviceLock);
  if (!held) return true;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture waits for the follow-up", SensorIdHashText);
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EnterCriticalSection(&DeviceLock);
  StartingCapture* entry = FindStartingCaptureLocked(request);
  if (entry == nullptr || !NT_SUCCESS(WdfRequestMarkCancelableEx(request, EvtRequestCancel))) {
    // Cancelled before it could wait.
    AnswerCaptureRequest(request, STATUS_CANCELLED, false);
    LeaveCriticalSection(&DeviceLock);
    if (wake != nullptr) CloseHandle(wake);
    return false;
  }
  entry->AtGate = true;
  entry->GateCancelled = false;
  entry->GateWake = wake;
  for (;;) {
    entry = FindStartingCaptureLocked(request);
    if (entry == nullptr) {
      // Only this handler forgets a waiting request; should it be gone, it is no longer this one's.
      LeaveCriticalSection(&DeviceLock);
      if (wake != nullptr) CloseHandle(wake);
      return false;
    }
    const bool purged = (entry->StopFlags & WdfRequestStopActionPurge) != 0 || Departing != 0;
    if (entry->GateCancelled || purged || CaptureHolds == 0) break;
    // Reset under the lock that every waker holds, so no wake between this and the wait is lost.
    if (wake != nullptr) ResetEvent(wake);
    LeaveCriticalSection(&DeviceLock);
    // Every hold ends: the lift wait is bounded and ends when the device leaves full power.
    if (wake != nullptr)
      WaitForSingleObject(wake, INFINITE);
    else
      Sleep(CapturePollIntervalMs);
    EnterCriticalSection(&DeviceLock);
  }
  entry->AtGate = false;
  entry->GateWake = nullptr;
  bool goOn = false;
  if (entry->GateCancelled) {
    // Its cancel routine left the answer to this handler.
    AnswerCaptureRequest(request, STATUS_CANCELLED, false);
  } else if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
    // Its cancel routine is about to run; it finds the request no longer waiting and answers it.
  } else if ((entry->StopFlags & WdfRequestStopActionPurge) != 0 || Departing != 0) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s waiting capture answered: the device goes",
                SensorIdHashText);
    AnswerCaptureRequest(request, STATUS_CANCELLED, false);
  } else {
    goOn = true;
  }
  LeaveCriticalSection(&DeviceLock);
  if (wake != nullptr) CloseHandle(wake);
  return goOn;
}

// Wakes every capture waiting at the gate, to look again why it waits; the caller holds DeviceLock.
void CBioDev::WakeCaptureGateWaitersLocked() {
  for (const StartingCapture& entry : StartingCaptures)
    if (entry.AtGate && entry.GateWake != nullptr) SetEvent(entry.GateWake);
}

// The cancel routine of a capture that is still in its handler (waiting at the gate). True when the
// request was such a capture: its handler answers it, or, when the handler has already given it
// up to this routine, it is answered here.
bool CBioDev::CancelCaptureAtGate(WDFREQUEST request) {
  EnterCriticalSection(&DeviceLock);
  StartingCapture* entry = FindStartingCaptureLocked(request);
  if (entry == nullptr) {
    LeaveCriticalSection(&DeviceLock);
    return false;
  }
  if (entry->AtGate) {
    entry->GateCancelled = true;
    if (entry->GateWake != nullptr) SetEvent(entry->GateWake);
    LeaveCriticalSection(&DeviceLock);
    return true;
  }
  ForgetStartingCaptureLocked(request);
  LeaveCriticalSection(&DeviceLock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture cancelled before it started", SensorIdHashText);
  WdfRequestComplete(request, STATUS_CANCELLED);
  return true;
}

// The device is being stopped or removed: captures waiting at the gate are answered, and no
// capture that has not reached the sensor yet is started on it.
void CBioDev::MarkDeparting() {
  EnterCriticalSection(&DeviceLock);
  Departing = 1;
  WakeCaptureGateWaitersLocked();
  LeaveCriticalSection(&DeviceLock);
}

// The lock-screen park: an identify capture right after a match on a locked console is kept
// without polling, once.
bool CBioDev::ParkOnLockScreen() {
  if (CapturePurpose != WINBIO_PURPOSE_IDENTIFY || SessionLockState != 0 || LastMatchOutcome != 0) return false;
  LastMatchOutcome = 15;
  SessionLockState = 0xFFFFFFFF;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s identify capture parked on the lock screen", SensorIdHashText);
  return true;
}

// The parked capture stays pending and is not polled while the deactivation that ends the lock
// screen is due. Its thread waits a bounded time first: a deactivation that never reaches the
// driver (the unlock went wrong) does not leave the capture waiting for ever, it is then polled.
void CBioDev::ParkCapture() {
  EnterCriticalSection(&StateLock);
  StopCaptureWaitThread();
  SetState(StateD0Capture);
  EnterCriticalSection(&DeviceLock);
  CaptureParked = 1;
  LeaveCriticalSection(&DeviceLock);
  StartCaptureWaitThread();
  EnterCriticalSection(&DeviceLock);
  if (CaptureWaitThreadHandle == nullptr) CaptureParked = 0;
  LeaveCriticalSection(&DeviceLock);
  LeaveCriticalSection(&StateLock);
}
