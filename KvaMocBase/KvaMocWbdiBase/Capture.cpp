// The capture path: the capture request is checked, the capture started on the sensor, the request
// kept pending and cancelable, and a thread polls the sensor every 64 ms until the capture is done.
#include <windows.h>
#include <wdf.h>

#include "BioDev.h"
#include "DevState.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"
#include "winbio_types.h"

namespace {

constexpr ULONG kCaptureParametersSize = 32;
constexpr ULONG kCaptureRecordSize = 161;
constexpr DWORD kPollIntervalMs = 64;
constexpr NTSTATUS kSecondCaptureRequest = static_cast<NTSTATUS>(0x8009800Bu);

bool PurposeAccepted(UCHAR purpose) {
  switch (purpose) {
    case WINBIO_PURPOSE_VERIFY:
    case WINBIO_PURPOSE_IDENTIFY:
    case WINBIO_PURPOSE_ENROLL:
    case WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION:
    case WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION:
    case WINBIO_PURPOSE_AUDIT:
      return true;
    default:
      return false;
  }
}

void Put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void Put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The 161-byte record a finished capture returns; the finger data stays on the sensor.
void WriteCaptureRecord(UCHAR* out, size_t length, UCHAR flags, UCHAR purpose) {
  std::memset(out, 0, length);
  Put32(out + 0, 160);                 // PayloadSize
  Put32(out + 8, WINBIO_SENSOR_ACCEPT);  // SensorStatus
  Put32(out + 16, 136);                // CaptureData size: the BIR
  Put32(out + 24, 32);                 // HeaderBlock.Offset from the BIR
  Put32(out + 32, 80);                 // StandardDataBlock.Offset from the BIR
  out[56] = flags;                     // header DataFlags
  out[65] = purpose;                   // header Purpose
  Put16(out + 92, WINBIO_ANSI_381_FORMAT_OWNER);
  Put16(out + 94, WINBIO_ANSI_381_FORMAT_TYPE);
  Put16(out + 134, 8);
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

// Takes the capture's power reference when it holds none. The wait for full power happens outside
// every lock; the flag makes sure exactly one reference is kept.
void CBioDev::TakeCaptureIdleReference() {
  EnterCriticalSection(&DeviceLock);
  bool held = IdleReferenceHeld != 0;
  LeaveCriticalSection(&DeviceLock);
  if (held) return;
  NTSTATUS status = WdfDeviceStopIdle(Device, TRUE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture power reference %!STATUS!", SensorIdHashText, status);
    return;
  }
  EnterCriticalSection(&DeviceLock);
  bool extra = IdleReferenceHeld != 0;
  IdleReferenceHeld = 1;
  LeaveCriticalSection(&DeviceLock);
  if (extra) WdfDeviceResumeIdle(Device);
}

// Gives the capture's power reference back; the caller holds DeviceLock.
void CBioDev::ReleaseCaptureIdleReferenceLocked() {
  if (IdleReferenceHeld == 0) return;
  IdleReferenceHeld = 0;
  WdfDeviceResumeIdle(Device);
}

// ---- the request ----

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
  if (!PurposeAccepted(purpose)) result = WINBIO_E_UNSUPPORTED_PURPOSE;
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

  if (CapDisplayOffSuspend && DisplayState == 0) {
    // No capture while the display is off: the request waits until the display comes on.
    SetIdleWithoutWake();
    PendCaptureRequest(request);
    return;
  }

  TakeCaptureIdleReference();
  EnterCriticalSection(&DeviceLock);
  NTSTATUS status = SensorLink->StartCapture(CapturePurpose);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture start 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    ReleaseCaptureIdleReferenceLocked();
    LeaveCriticalSection(&DeviceLock);
    return;
  }
  CaptureActive = 1;
  if (DisplayState == 0 && (CapCaptureSensorMode || CapDisplaySensorMode)) ServiceLink->SetSensorMode(4);
  LeaveCriticalSection(&DeviceLock);

  if (!(CapCaptureHoldsIdle && DisplayState != 0)) {
    if (DisplayState == 0 && CapDisplayOffSuspend)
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
    WdfRequestComplete(request, kSecondCaptureRequest);
  LeaveCriticalSection(&StateLock);
}

bool CBioDev::PendCaptureRequest(WDFREQUEST request) {
  EnterCriticalSection(&DeviceLock);
  if (PendingCaptureRequest != nullptr) {
    LeaveCriticalSection(&DeviceLock);
    // One capture at a time: a second request is answered at once, not left without an owner.
    WdfRequestComplete(request, kSecondCaptureRequest);
    return false;
  }
  NTSTATUS status = WdfRequestMarkCancelableEx(request, EvtRequestCancel);
  if (!NT_SUCCESS(status)) {
    LeaveCriticalSection(&DeviceLock);
    WdfRequestComplete(request, STATUS_CANCELLED);
    return false;
  }
  PendingCaptureRequest = request;
  LeaveCriticalSection(&DeviceLock);
  return true;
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

void CBioDev::CancelCapture(WDFREQUEST request) {
  // Full power first, outside every lock: the sensor must take the cancel command, and a power-up
  // (which runs the state events itself) must not wait for this path.
  NTSTATUS power = WdfDeviceStopIdle(Device, TRUE);
  EnterCriticalSection(&StateLock);
  CDevState* state = GetCurrentState();
  if (state != nullptr) state->OnCancel(request);
  StopCaptureWaitThread();
  LeaveCriticalSection(&StateLock);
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
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  if (output != nullptr && outLength >= kCaptureRecordSize)
    WriteCaptureRecord(static_cast<UCHAR*>(output), outLength, CaptureFlags, CapturePurpose);
  std::memset(CaptureStatusBlock, 0xFF, sizeof(CaptureStatusBlock));
  NTSTATUS status = SensorLink->GetCaptureStatus(CapturePurpose, CaptureStatusBlock);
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
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    LeaveCriticalSection(&DeviceLock);
    return true;
  }
  const UCHAR captureStatus = CaptureStatusBlock[0];
  if (captureStatus == 2) {
    NTSTATUS restart = SensorLink->StartCapture(CapturePurpose);
    if (restart != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture restart 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(restart));
  }
  if (IdleReferenceHeld && captureStatus != 3 && !(CapCaptureHoldsIdle && DisplayState != 0))
    ReleaseCaptureIdleReferenceLocked();
  if (captureStatus != 0) {
    LeaveCriticalSection(&DeviceLock);
    return false;
  }
  NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
  if (!NT_SUCCESS(unmark)) {
    LeaveCriticalSection(&DeviceLock);
    return unmark == STATUS_CANCELLED;
  }
  if (CapCaptureHoldsIdle) ReleaseCaptureIdleReferenceLocked();
  if (RemoteWakeCapable) SetIdleWithoutWake();
  if (output != nullptr && outLength >= kCaptureRecordSize) static_cast<UCHAR*>(output)[156] = captureStatus;
  PendingCaptureRequest = nullptr;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, outLength);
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
    // CancelCapture brought the device to full power before the state event.
    if (RemoteWakeCapable) SetIdleWithoutWake();
    EnterCriticalSection(&DeviceLock);
    NTSTATUS cancel = SensorLink->CancelCapture(CapturePurpose);
    if (cancel != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture cancel 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(cancel));
    if (CaptureStoppedForDisplay) {
      CaptureStoppedForDisplay = 0;
    } else {
      PendingCaptureRequest = nullptr;
      WdfRequestComplete(request, DisplayState != 0 ? STATUS_CANCELLED : HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    }
    LeaveCriticalSection(&DeviceLock);
    if (!VerifyVersionInfoW(&OsBuildVersion, VER_BUILDNUMBER, OsBuildConditionMask) && EnrollActive &&
        DisplayState == 0) {
      WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, FALSE);
      WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, TRUE);
    }
    EnrollActive = 0;
  } else {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s cancel of a request that is not pending", SensorIdHashText);
  }
  EnterCriticalSection(&DeviceLock);
  ReleaseCaptureIdleReferenceLocked();
  LeaveCriticalSection(&DeviceLock);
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
    if (CaptureWaitThreadHandle == nullptr)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capture-wait thread: error %u", SensorIdHashText,
                  GetLastError());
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
  for (;;) {
    if (WaitForSingleObject(CaptureStopEvent, kPollIntervalMs) != WAIT_TIMEOUT) return;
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
  // Bringing the device to full power runs D0Entry, which polls the capture once.
  if (NT_SUCCESS(WdfDeviceStopIdle(device, TRUE))) WdfDeviceResumeIdle(device);
}
