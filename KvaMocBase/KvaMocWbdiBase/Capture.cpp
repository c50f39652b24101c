// The capture path: the capture request is checked, the capture started on the sensor, the request
// kept pending and cancelable, and a thread polls the sensor every 64 ms until the capture is done.
#include <windows.h>
#include <wdf.h>

#include <new>

#include "BioDev.h"
#include "DevState.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "MocCaptureData.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"
#include "winbio_types.h"

namespace {

constexpr ULONG kCaptureParametersSize = 32;
constexpr ULONG kCaptureRecordSize = sizeof(MocCaptureData);
// How long a capture parked on the lock screen waits for the deactivation before it is polled.
constexpr DWORD kParkLimitMs = 5000;
constexpr NTSTATUS kSecondCaptureRequest = static_cast<NTSTATUS>(0x8009800Bu);
// Polls a capture may go on after the sensor answered a capture state this driver does not know.
constexpr ULONG kUnsureCapturePollLimit = 16;

// Capture states the poll knows: finished, idle, restart, acquiring, finger still down.
bool IsKnownCaptureState(UCHAR state) { return state <= 4; }

void Put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The 161-byte record a finished capture returns; the finger data stays on the sensor.
void WriteCaptureRecord(UCHAR* out, size_t length, UCHAR flags, UCHAR purpose) {
  std::memset(out, 0, length);
  MocCaptureData record = {};
  record.PayloadSize = MocCapturePayloadSize;
  record.SensorStatus = WINBIO_SENSOR_ACCEPT;
  record.CaptureDataSize = MocCaptureBirSize;
  record.Bir.HeaderBlock.Offset = MocCaptureHeaderOffset;
  record.Bir.StandardDataBlock.Offset = MocCaptureStandardDataOffset;
  record.BirHeader.DataFlags = flags;
  record.BirHeader.Purpose = purpose;
  record.BirHeader.BiometricDataFormat.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  record.BirHeader.BiometricDataFormat.Type = WINBIO_ANSI_381_FORMAT_TYPE;
  record.StandardData[MocCaptureStandardWordOffset] = static_cast<UCHAR>(MocCaptureStandardWord);
  record.StandardData[MocCaptureStandardWordOffset + 1] = static_cast<UCHAR>(MocCaptureStandardWord >> 8);
  std::memcpy(out, &record, sizeof(record));
}

DWORD WINAPI CaptureWaitThreadRoutine(LPVOID parameter) {
  static_cast<CBioDev*>(parameter)->CaptureWaitThread();
  return 0;
}

}  // namespace

// ---- the state machine ----

void CBioDev::CreateDeviceStates() {
  CurrentStateIndex = StateD0Idle;
  States[StateD0Idle] = new (std::nothrow) D0Idle(this);
  States[StateD2Idle] = new (std::nothrow) D2Idle(this);
  States[StateD0Capture] = new (std::nothrow) D0Capture(this);
  States[StateD2Capture] = new (std::nothrow) D2Capture(this);
  States[StateD0Download] = new (std::nothrow) D0Download(this);
}

void CBioDev::DeleteDeviceStates() {
  for (CDevState*& state : States) {
    delete state;
    state = nullptr;
  }
  CurrentStateIndex = StateD0Idle;
}

CDevState* CBioDev::GetCurrentState() {
  EnterCriticalSection(&StateIndexLock);
  CDevState* state = CurrentStateIndex < StateCount ? States[CurrentStateIndex] : nullptr;
  LeaveCriticalSection(&StateIndexLock);
  return state;
}

void CBioDev::SetState(ULONG index) {
  if (index >= StateCount || States[index] == nullptr) return;
  EnterCriticalSection(&StateIndexLock);
  CDevState* from = CurrentStateIndex < StateCount ? States[CurrentStateIndex] : nullptr;
  CurrentStateIndex = index;
  LeaveCriticalSection(&StateIndexLock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s state %ws -> %ws", SensorIdHashText,
              from != nullptr ? from->GetName() : u"?", States[index]->GetName());
}

// ---- power references of the capture ----

// Takes the power reference of `capture` (the request being started, or the pending one). The wait
// for full power happens outside every lock; what it waits for may end the capture meanwhile (the
// power-up's D0Entry polls it, a cancel completes it). So the rule, checked under DeviceLock after
// the wait: the capture keeps one reference while it is pending or being started, and none once it
// has ended (every path that ends it gives back what IdleReferenceHeld says it holds). A reference
// that finds the capture ended, or one held already, is given back at once. It is asked for even
// when one is held: the framework refuses it once the device is being stopped or removed, or while
// it is started again, and nothing may then be sent to the sensor for a capture. False when it was
// refused.
bool CBioDev::TakeCaptureIdleReference(WDFREQUEST capture) {
  NTSTATUS status = WdfDeviceStopIdle(Device, TRUE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture power reference %!STATUS!", SensorIdHashText, status);
    return false;
  }
  EnterCriticalSection(&DeviceLock);
  const bool live =
      capture != nullptr && (capture == PendingCaptureRequest || capture == SuspendedCaptureRequest ||
                             FindStartingCaptureLocked(capture) != nullptr);
  const bool keep = live && IdleReferenceHeld == 0;
  if (keep) IdleReferenceHeld = 1;
  LeaveCriticalSection(&DeviceLock);
  if (!keep) WdfDeviceResumeIdle(Device);
  if (!live) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture ended during its power-up: no reference kept",
                SensorIdHashText);
    return true;
  }
  // The device may have been at full power already (after the wake timer's single poll) or been
  // brought there by the wake timer's own power-up: either way no power-up polls the capture for
  // this reference, so the capture's thread is started here.
  ResumeCaptureHeldAtFullPower();
  return true;
}

// A capture left in D2Capture (by the wake timer's single poll) while the capture's power reference
// holds the device at full power would never be polled: no power-up comes, and the device cannot
// idle. It moves to D0Capture and its thread polls it.
void CBioDev::ResumeCaptureHeldAtFullPower() {
  EnterCriticalSection(&StateLock);
  EnterCriticalSection(&DeviceLock);
  const bool held = PendingCaptureRequest != nullptr && IdleReferenceHeld != 0 && FullPower != 0;
  LeaveCriticalSection(&DeviceLock);
  if (held && GetCurrentState() == States[StateD2Capture]) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture held at full power: polled again",
                SensorIdHashText);
    StopCaptureWaitThread();
    SetState(StateD0Capture);
    StartCaptureWaitThread();
  }
  LeaveCriticalSection(&StateLock);
}

// Gives the capture's power reference back; the caller holds DeviceLock.
void CBioDev::ReleaseCaptureIdleReferenceLocked() {
  if (IdleReferenceHeld == 0) return;
  IdleReferenceHeld = 0;
  WdfDeviceResumeIdle(Device);
}

// The pending capture goes on without holding the device at full power: wake is armed first, so
// that the finger brings the device back, and the reference is given back only where something
// will: the armed wake, or the low-power poll. A sensor that cannot wake, or whose wake could not
// be armed, keeps the device at full power and polled until the capture ends (the next poll tries
// to arm wake again). The caller holds DeviceLock.
void CBioDev::LetPendingCaptureIdleLocked() {
  const NTSTATUS wake = SetIdleWithWake();
  if (!CapLowPowerPoll && (RemoteWakeCapable == 0 || !NT_SUCCESS(wake))) return;
  ReleaseCaptureIdleReferenceLocked();
}

// ---- the request ----

// The entry of a capture request that is being started, or null; the caller holds DeviceLock.
CBioDev::StartingCapture* CBioDev::FindStartingCaptureLocked(WDFREQUEST request) {
  for (auto& entry : StartingCaptures)
    if (entry.Request == request) return &entry;
  return nullptr;
}

// The caller holds DeviceLock.
void CBioDev::ForgetStartingCaptureLocked(WDFREQUEST request) {
  for (auto it = StartingCaptures.begin(); it != StartingCaptures.end(); ++it)
    if (it->Request == request) {
      StartingCaptures.erase(it);
      return;
    }
}


void CBioDev::CaptureData(WDFREQUEST request) {
  PVOID input = nullptr;
  size_t inLength = 0;
  PVOID output = nullptr;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  if (input == nullptr || inLength < kCaptureParametersSize || output == nullptr || outLength < sizeof(DWORD)) {
    WdfRequestComplete(request, E_INVALIDARG);
    return;
  }
  auto* out = static_cast<UCHAR*>(output);
  if (outLength < kCaptureRecordSize) {
    Put32(out, kCaptureRecordSize);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(DWORD));
    return;
  }
  const auto* in = static_cast<const UCHAR*>(input);
  const UCHAR purpose = in[4];
  const USHORT owner = static_cast<USHORT>(in[6] | (in[7] << 8));
  const USHORT type = static_cast<USHORT>(in[8] | (in[9] << 8));
  const UCHAR flags = in[28];
  std::memset(out, 0, sizeof(WINBIO_CAPTURE_DATA));
  Put32(out, sizeof(WINBIO_CAPTURE_DATA));
  HRESULT result = S_OK;
  if (!IsCapturePurpose(purpose)) result = WINBIO_E_UNSUPPORTED_PURPOSE;
  if (type != WINBIO_ANSI_381_FORMAT_TYPE || owner != WINBIO_ANSI_381_FORMAT_OWNER)
    result = WINBIO_E_UNSUPPORTED_DATA_FORMAT;
  if (flags != WINBIO_DATA_FLAG_RAW) result = WINBIO_E_UNSUPPORTED_DATA_TYPE;
  if (result != S_OK) {
    Put32(out + 4, static_cast<ULONG>(result));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(WINBIO_CAPTURE_DATA));
    return;
  }
  CapturePurpose = purpose;
  CaptureFlags = flags;
  // From here the request is kept (PendCaptureRequest) or answered (AnswerCaptureRequest); until
  // then a queue stop finds it here.
  if (!RememberStartingCapture(request)) {
    WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // No capture while the display is off: the request waits until the display comes on. A finger-lift
  // wait or a lock-screen deactivation in progress comes first; the display is read again after it,
  // since it may have gone off meanwhile.
  if (HoldCaptureForDisplay(request)) return;
  if (!WaitForCaptureGate(request)) return;
  if (HoldCaptureForDisplay(request)) return;
  const UCHAR display = CurrentDisplayState();

  bool powered = TakeCaptureIdleReference(request);
  EnterCriticalSection(&DeviceLock);
  // The capture starts inside a power session (see EnterSessionLocked; DeviceLock is held from the
  // check to the end of the start): a system sleep that powered the device down after the power-up
  // is waited out, as the capture's own reference brings the device back at the resume.
  while (powered && FullPower == 0 && Departing == 0) {
    LeaveCriticalSection(&DeviceLock);
    const NTSTATUS again = WdfDeviceStopIdle(Device, TRUE);
    if (NT_SUCCESS(again)) WdfDeviceResumeIdle(Device);
    powered = NT_SUCCESS(again);
    EnterCriticalSection(&DeviceLock);
  }
  const StartingCapture* starting = FindStartingCaptureLocked(request);
  if (!powered || Departing != 0 || FullPower == 0 ||
      (starting != nullptr && (starting->StopFlags & WdfRequestStopActionPurge) != 0)) {
    // The device is being stopped or removed (its power reference refused from the moment the stop
    // begins): nothing is sent to it for this request.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture not started: the device goes", SensorIdHashText);
    AnswerCaptureRequest(request, STATUS_CANCELLED, false);
    LeaveCriticalSection(&DeviceLock);
    return;
  }
  NTSTATUS status = SensorLink->StartCapture(CapturePurpose);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture start 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
    AnswerCaptureRequest(request, STATUS_UNSUCCESSFUL, false);
    LeaveCriticalSection(&DeviceLock);
    return;
  }
  CaptureActive = 1;
  UnsureCapturePolls = 0;
  if (display == 0 && (CapCaptureSensorMode || CapDisplaySensorMode)) ServiceLink->SetSensorMode(4);
  LeaveCriticalSection(&DeviceLock);

  if (!(CapCaptureHoldsIdle && display != 0)) {
    if (display == 0 && CapDisplayOffSuspend)
      SetIdleWithoutWake();
    else
      SetIdleWithWake();
  }
  // The state events run one at a time, so a cancel cannot stop the thread of a capture that
  // starts while it runs.
  EnterCriticalSection(&StateLock);
  CDevState* state = GetCurrentState();
  if (state != nullptr)
    state->OnCapture(request);
  else
    AnswerCaptureRequest(request, kSecondCaptureRequest, true);
  LeaveCriticalSection(&StateLock);
}


// Lists the request among the captures being started; false when the list cannot grow (the
// request is then not listed and still the caller's).
bool CBioDev::RememberStartingCapture(WDFREQUEST request) {
  bool listed = true;
  EnterCriticalSection(&DeviceLock);
  try {
    if (FindStartingCaptureLocked(request) == nullptr)
      StartingCaptures.push_back({request, 0, false, false, nullptr});
  } catch (const std::bad_alloc&) {
    listed = false;
  }
  LeaveCriticalSection(&DeviceLock);
  if (!listed) TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture not listed: no memory", SensorIdHashText);
  return listed;
}

// Keeps the request as the pending capture. Returns STATUS_SUCCESS when it is kept; otherwise the
// status the caller answers it with (the request is then still the caller's).
NTSTATUS CBioDev::PendCaptureRequest(WDFREQUEST request) {
  EnterCriticalSection(&DeviceLock);
  NTSTATUS status = STATUS_SUCCESS;
  const StartingCapture* starting = FindStartingCaptureLocked(request);
  const ULONG stopFlags = starting != nullptr ? starting->StopFlags : 0;
  if (request == PendingCaptureRequest || request == SuspendedCaptureRequest) {
    // Already the kept one (a capture held for the display is submitted again): it stays as it is.
  } else if (PendingCaptureRequest != nullptr || SuspendedCaptureRequest != nullptr) {
    // One capture at a time: a second request is answered at once, not left without an owner.
    status = kSecondCaptureRequest;
  } else if ((stopFlags & WdfRequestStopActionPurge) != 0) {
    // Its queue is purged for a removal while the capture was being started: not kept.
    status = STATUS_CANCELLED;
  } else if (stopFlags != 0) {
    // Its queue stopped for a power-down meanwhile: kept without a cancel routine until the next D0
    // entry, and the stop acknowledged.
    SuspendedCaptureRequest = request;
    WdfRequestStopAcknowledge(request, FALSE);
  } else if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, EvtRequestCancel))) {
    status = STATUS_CANCELLED;
  } else {
    PendingCaptureRequest = request;
  }
  if (NT_SUCCESS(status)) ForgetStartingCaptureLocked(request);
  LeaveCriticalSection(&DeviceLock);
  return status;
}

// Answers a capture request that is not kept. When no other capture is kept, the capture it started
// on the sensor is cancelled and its power reference given back before the answer, so the device
// can idle again and the caller's next request starts afresh.
void CBioDev::AnswerCaptureRequest(WDFREQUEST request, NTSTATUS status, bool startedOnSensor) {
  EnterCriticalSection(&DeviceLock);
  ForgetStartingCaptureLocked(request);
  if (request == PendingCaptureRequest) {
    // A kept request is taken back from its cancel routine first; one that the routine already owns
    // is completed there.
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
      LeaveCriticalSection(&DeviceLock);
      return;
    }
    PendingCaptureRequest = nullptr;
  } else if (request == SuspendedCaptureRequest) {
    SuspendedCaptureRequest = nullptr;
  }
  if (PendingCaptureRequest == nullptr && SuspendedCaptureRequest == nullptr) {
    CaptureActive = 0;
    {
      // Only a device held at full power takes the command, and only inside its power session
      // (DeviceLock held from the check to the end of the command): a system sleep ends the
      // session whatever idle reference the capture holds.
      if (startedOnSensor && IdleReferenceHeld && FullPower != 0 && SensorLink != nullptr) {
        NTSTATUS cancel = SensorLink->CancelCapture(CapturePurpose);
        if (cancel != 0)
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture cancel 0x%08X", SensorIdHashText,
                      static_cast<unsigned>(cancel));
      }
    }
    ReleaseCaptureIdleReferenceLocked();
  }
  WdfRequestComplete(request, status);
  LeaveCriticalSection(&DeviceLock);
}

// The capture taken back at a power-down is pending again, with its cancel routine; the state event
// of the power-up that follows polls it.
void CBioDev::ResumeSuspendedCapture() {
  EnterCriticalSection(&DeviceLock);
  WDFREQUEST request = SuspendedCaptureRequest;
  SuspendedCaptureRequest = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (request != nullptr) {
    status = WdfRequestMarkCancelableEx(request, EvtRequestCancel);
    if (NT_SUCCESS(status)) PendingCaptureRequest = request;
  }
  LeaveCriticalSection(&DeviceLock);
  if (request == nullptr || NT_SUCCESS(status)) return;
  // Cancelled while it was held.
  SetState(GetCurrentState() == States[StateD2Capture] ? StateD2Idle : StateD0Idle);
  AnswerCaptureRequest(request, STATUS_CANCELLED, true);
}

// The object goes with the hardware: a capture it still keeps is answered, and the capture's power
// reference given back. The bus is no longer powered, so nothing is sent to the sensor.
void CBioDev::ForgetKeptCapture() {
  EnterCriticalSection(&DeviceLock);
  WDFREQUEST pending = PendingCaptureRequest;
  WDFREQUEST suspended = SuspendedCaptureRequest;
  PendingCaptureRequest = nullptr;
  SuspendedCaptureRequest = nullptr;
  CaptureActive = 0;
  ReleaseCaptureIdleReferenceLocked();
  // A pending request whose cancel routine already owns it is completed there (it finds no object).
  if (pending != nullptr && WdfRequestUnmarkCancelable(pending) != STATUS_CANCELLED)
    WdfRequestComplete(pending, STATUS_CANCELLED);
  if (suspended != nullptr) WdfRequestComplete(suspended, STATUS_CANCELLED);
  LeaveCriticalSection(&DeviceLock);
  SetState(StateD0Idle);
}

void CBioDev::StopRequest(WDFREQUEST request, ULONG actionFlags) {
  const bool purge = (actionFlags & WdfRequestStopActionPurge) != 0;
  // A purge means the device goes: follow-ups send nothing more, and a capture waiting at the gate
  // is answered at once, without anything sent for it.
  if (purge) {
    EndPowerSession();
    MarkDeparting();
  }
  // State events run one at a time; the capture-wait thread ends before the request is taken back,
  // so it cannot find the capture gone and end the capture state.
  EnterCriticalSection(&StateLock);
  EnterCriticalSection(&DeviceLock);
  bool kept = request == PendingCaptureRequest || request == SuspendedCaptureRequest;
  LeaveCriticalSection(&DeviceLock);
  if (kept) StopCaptureWaitThread();

  bool answer = false;
  EnterCriticalSection(&DeviceLock);
  if (request == PendingCaptureRequest) {
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
      // Its cancel routine owns it and completes it.
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s the cancel routine completes the capture",
                  SensorIdHashText);
    } else {
      PendingCaptureRequest = nullptr;
      if (purge) {
        answer = true;
      } else {
        SuspendedCaptureRequest = request;
        WdfRequestStopAcknowledge(request, FALSE);
      }
    }
  } else if (request == SuspendedCaptureRequest) {
    if (purge) {
      SuspendedCaptureRequest = nullptr;
      answer = true;
    } else {
      WdfRequestStopAcknowledge(request, FALSE);
    }
  } else if (StartingCapture* starting = FindStartingCaptureLocked(request)) {
    // Its handler decides when it keeps or answers the request.
    starting->StopFlags = actionFlags;
  }
  // Any other request is in its handler, which completes it; the stop waits for that.
  LeaveCriticalSection(&DeviceLock);
  if (answer) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s capture cancelled by the queue purge", SensorIdHashText);
    SetState(GetCurrentState() == States[StateD2Capture] ? StateD2Idle : StateD0Idle);
    AnswerCaptureRequest(request, STATUS_CANCELLED, true);
  }
  LeaveCriticalSection(&StateLock);
}

void CBioDev::CancelCapture(WDFREQUEST request) {
  if (CancelCaptureAtGate(request)) return;
  RunCancelEvent(request, false);
}

// The state's cancel event, for the request's cancel routine or, with `forDisplay`, for the display
// turning off: the capture then stops on the sensor while the request stays pending.
void CBioDev::RunCancelEvent(WDFREQUEST request, bool forDisplay) {
  // Full power first, outside every lock: the sensor must take the cancel command, and a power-up
  // (which runs the state events itself) must not wait for this path.
  NTSTATUS power = WdfDeviceStopIdle(Device, TRUE);
  EnterCriticalSection(&StateLock);
  bool run = true;
  if (forDisplay) {
    EnterCriticalSection(&DeviceLock);
    run = request == PendingCaptureRequest;
    if (run) CaptureStoppedForDisplay = 1;
    LeaveCriticalSection(&DeviceLock);
  }
  if (run) {
    CancelPowerHeld = NT_SUCCESS(power) ? 1 : 0;
    CDevState* state = GetCurrentState();
    if (state != nullptr) state->OnCancel(request);
    StopCaptureWaitThread();
    CancelPowerHeld = 0;
  }
  if (forDisplay) {
    // Consumed by the cancel event, or left over when the capture ended meanwhile.
    EnterCriticalSection(&DeviceLock);
    CaptureStoppedForDisplay = 0;
    LeaveCriticalSection(&DeviceLock);
  }
  LeaveCriticalSection(&StateLock);
  // The cancel routine holds a use of the object, so the object outlives the completion above.
  if (NT_SUCCESS(power)) WdfDeviceResumeIdle(Device);
}

bool CBioDev::PollCapture() {
  EnterCriticalSection(&DeviceLock);
  if (PendingCaptureRequest == nullptr) {
    LeaveCriticalSection(&DeviceLock);
    return true;
  }
  WDFREQUEST request = PendingCaptureRequest;
  PVOID input = nullptr;
  size_t inLength = 0;
  PVOID output = nullptr;
  size_t outLength = 0;
  const NTSTATUS buffers = GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  if (output != nullptr && outLength >= kCaptureRecordSize)
    WriteCaptureRecord(static_cast<UCHAR*>(output), outLength, CaptureFlags, CapturePurpose);
  std::memset(CaptureStatusBlock, 0xFF, sizeof(CaptureStatusBlock));
  NTSTATUS status = SensorLink->GetCaptureStatus(CapturePurpose, CaptureStatusBlock);
  const UCHAR captureStatus = CaptureStatusBlock[0];
  if (status == 0 && captureStatus != 0 && (UnsureCapturePolls != 0 || !IsKnownCaptureState(captureStatus))) {
    // Once the sensor answered a state this driver does not know, the capture may have finished
    // unseen: it gets a bounded number of polls to finish, then it ends on the sensor and fails.
    // Meanwhile the device stays at full power, so that the polls go on.
    if (!IdleReferenceHeld && NT_SUCCESS(WdfDeviceStopIdle(Device, FALSE))) IdleReferenceHeld = 1;
    if (++UnsureCapturePolls > kUnsureCapturePollLimit) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture state 0x%02X: capture given up", SensorIdHashText,
                  captureStatus);
      NTSTATUS cancel = SensorLink->CancelCapture(CapturePurpose);
      if (cancel != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture cancel 0x%08X", SensorIdHashText,
                    static_cast<unsigned>(cancel));
      status = STATUS_UNSUCCESSFUL;
    }
  }
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture status read 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
    NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
    if (!NT_SUCCESS(unmark)) {
      LeaveCriticalSection(&DeviceLock);
      return unmark == STATUS_CANCELLED;
    }
    ReleaseCaptureIdleReferenceLocked();
    PendingCaptureRequest = nullptr;
    // The capture is over before the caller hears of it: its next request finds the device idle.
    SetState(StateD0Idle);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    LeaveCriticalSection(&DeviceLock);
    return true;
  }
  if (captureStatus == 2) {
    NTSTATUS restart = SensorLink->StartCapture(CapturePurpose);
    if (restart != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture restart 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(restart));
  }
  const bool unsure = UnsureCapturePolls != 0 && captureStatus != 0;
  if (IdleReferenceHeld && captureStatus != 3 && !unsure && !(CapCaptureHoldsIdle && DisplayState != 0)) {
    // A capture that goes on may let the device fall to low power, with wake armed: its start left
    // the policy alone when it found the display on with a capture that holds the device, and the
    // display may have gone off since.
    if (captureStatus != 0)
      LetPendingCaptureIdleLocked();
    else
      ReleaseCaptureIdleReferenceLocked();
  }
  if (captureStatus != 0) {
    LeaveCriticalSection(&DeviceLock);
    return false;
  }
  NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
  if (!NT_SUCCESS(unmark)) {
    LeaveCriticalSection(&DeviceLock);
    return unmark == STATUS_CANCELLED;
  }
  // The capture ends: whatever reference it holds goes back.
  ReleaseCaptureIdleReferenceLocked();
  if (RemoteWakeCapable) SetIdleWithoutWake();
  PendingCaptureRequest = nullptr;
  SetState(StateD0Idle);
  if (output != nullptr && outLength >= kCaptureRecordSize) {
    static_cast<UCHAR*>(output)[offsetof(MocCaptureData, CaptureStatus)] = captureStatus;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, outLength);
  } else {
    // The record could not be written: an empty success would read as a capture.
    WdfRequestComplete(request, NT_SUCCESS(buffers) ? STATUS_INVALID_BUFFER_SIZE : buffers);
  }
  LeaveCriticalSection(&DeviceLock);
  return true;
}

void CBioDev::CompletePendingCapture(WDFREQUEST request) {
  CaptureTime = 0;
  LastSampleCheckTime = 0;
  LastMatchTime = 0;
  EnterCriticalSection(&DeviceLock);
  bool pending = request == PendingCaptureRequest;
  LeaveCriticalSection(&DeviceLock);
  if (pending) {
    CaptureActive = 0;
    if (CapLowPowerPoll && WakeTimer != nullptr && WakeTimerArmed) {
      WdfTimerStop(WakeTimer, FALSE);
      WakeTimerArmed = 0;
    }
    // CancelCapture brought the device to full power before the state event; a device that could
    // not be brought there (it is being stopped or removed) is sent nothing. Wake is disarmed under
    // the lock that a poll arming it for the pending capture holds, so it cannot be armed again
    // after the capture ended.
    EnterCriticalSection(&DeviceLock);
    if (RemoteWakeCapable) SetIdleWithoutWake();
    // Inside the power session only (DeviceLock held from the check to the end of the command).
    if (CancelPowerHeld && SensorLink != nullptr && FullPower != 0) {
      NTSTATUS cancel = SensorLink->CancelCapture(CapturePurpose);
      if (cancel != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture cancel 0x%08X", SensorIdHashText,
                    static_cast<unsigned>(cancel));
    }
    if (CaptureStoppedForDisplay) {
      CaptureStoppedForDisplay = 0;
      CaptureHeldForDisplay = 1;
      ReleaseCaptureIdleReferenceLocked();
    } else {
      PendingCaptureRequest = nullptr;
      // The power reference goes back before the answer: the caller's next capture takes its own.
      ReleaseCaptureIdleReferenceLocked();
      WdfRequestComplete(request, DisplayState != 0 ? STATUS_CANCELLED : HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    }
    const UCHAR display = DisplayState;
    // Read and ended under the lock: the display callback reads it there.
    const bool enrolling = EnrollActive != 0;
    EnrollActive = 0;
    LeaveCriticalSection(&DeviceLock);
    if (!VerifyVersionInfoW(&OsBuild.Version, VER_BUILDNUMBER, OsBuild.ConditionMask) && enrolling && display == 0) {
      WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, FALSE);
      WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, TRUE);
    }
  } else {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s cancel of a request that is not pending", SensorIdHashText);
    // The reference is the kept capture's when there is one.
    EnterCriticalSection(&DeviceLock);
    if (PendingCaptureRequest == nullptr && SuspendedCaptureRequest == nullptr) ReleaseCaptureIdleReferenceLocked();
    LeaveCriticalSection(&DeviceLock);
  }
}

// ---- the capture-wait thread ----

// The thread's handle changes only under StateLock (taken again here when the caller holds it), so a
// stop never ends a thread that a capture started in between.
void CBioDev::StartCaptureWaitThread() {
  EnterCriticalSection(&DeviceLock);
  bool pending = PendingCaptureRequest != nullptr;
  LeaveCriticalSection(&DeviceLock);
  EnterCriticalSection(&StateLock);
  if (CaptureWaitThreadHandle != nullptr || CaptureStopEvent == nullptr || !pending) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capture-wait thread not started", SensorIdHashText);
  } else {
    ResetEvent(CaptureStopEvent);
    CaptureWaitThreadHandle = CreateThread(nullptr, 0, CaptureWaitThreadRoutine, this, 0, nullptr);
    if (CaptureWaitThreadHandle == nullptr) {
      // Nothing would ever poll the capture: it ends now instead of staying pending for ever.
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture-wait thread: error %u", SensorIdHashText,
                  GetLastError());
      FailPendingCapture(STATUS_INSUFFICIENT_RESOURCES);
    }
  }
  LeaveCriticalSection(&StateLock);
}

// Ends the pending capture with `status`: the device goes back to idle, the capture is cancelled on
// the sensor and the request answered (unless its cancel routine already owns it).
void CBioDev::FailPendingCapture(NTSTATUS status) {
  EnterCriticalSection(&StateLock);
  EnterCriticalSection(&DeviceLock);
  WDFREQUEST request = PendingCaptureRequest;
  LeaveCriticalSection(&DeviceLock);
  if (request != nullptr) {
    SetState(GetCurrentState() == States[StateD2Capture] ? StateD2Idle : StateD0Idle);
    AnswerCaptureRequest(request, status, true);
  }
  LeaveCriticalSection(&StateLock);
}

void CBioDev::StopCaptureWaitThread() {
  EnterCriticalSection(&StateLock);
  if (CaptureStopEvent != nullptr) SetEvent(CaptureStopEvent);
  if (CaptureWaitThreadHandle != nullptr) {
    WaitForSingleObject(CaptureWaitThreadHandle, INFINITE);
    CloseHandle(CaptureWaitThreadHandle);
    CaptureWaitThreadHandle = nullptr;
  }
  LeaveCriticalSection(&StateLock);
}

void CBioDev::CaptureWaitThread() {
  if (CaptureStopEvent == nullptr) return;
  EnterCriticalSection(&DeviceLock);
  const bool parked = CaptureParked != 0;
  CaptureParked = 0;
  LeaveCriticalSection(&DeviceLock);
  if (parked) {
    if (WaitForSingleObject(CaptureStopEvent, kParkLimitMs) != WAIT_TIMEOUT) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s no deactivation after the lock-screen park: capture polled",
                SensorIdHashText);
  }
  for (;;) {
    if (WaitForSingleObject(CaptureStopEvent, CapturePollIntervalMs) != WAIT_TIMEOUT) return;
    EnterCriticalSection(&DeviceLock);
    bool pending = PendingCaptureRequest != nullptr;
    LeaveCriticalSection(&DeviceLock);
    if (!pending) return;
    if (PollCapture()) {
      SetState(StateD0Idle);
      return;
    }
  }
}

// ---- low-power polling ----

void EvtCaptureWakeTimer(WDFTIMER timer) {
  WDFDEVICE device = reinterpret_cast<WDFDEVICE>(WdfTimerGetParentObject(timer));
  DeviceObjectUse use(device);
  CBioDev* object = use.Object();
  if (object == nullptr) return;
  // Bringing the device to full power runs D0Entry, which knows this power-up as the timer's and
  // polls the capture once. A device already at full power was brought there by someone else.
  EnterCriticalSection(&object->DeviceLock);
  object->WakeTimerPowerUp = 1;
  LeaveCriticalSection(&object->DeviceLock);
  NTSTATUS status = WdfDeviceStopIdle(device, TRUE);
  EnterCriticalSection(&object->DeviceLock);
  object->WakeTimerPowerUp = 0;
  LeaveCriticalSection(&object->DeviceLock);
  if (NT_SUCCESS(status)) WdfDeviceResumeIdle(device);
}
