// The states' answers to the device events.
#include "DevState.h"

#include "BioDev.h"
#include "FirmwareUpdate.h"
#include "Trace.h"

namespace {
constexpr NTSTATUS kSecondCaptureRequest = static_cast<NTSTATUS>(0x8009800Bu);
}

// A capture request that reaches a state without a capture answer (a download) is answered like a
// second request instead of being left without an owner.
void CDevState::OnCapture(WDFREQUEST request) { Device->AnswerCaptureRequest(request, kSecondCaptureRequest, true); }

void D0Idle::OnD0Exit() { Device->SetState(StateD2Idle); }

void D0Idle::OnCancel(WDFREQUEST request) { Device->CompletePendingCapture(request); }

void D0Idle::OnCapture(WDFREQUEST request) {
  Device->StopCaptureWaitThread();
  Device->SetState(StateD0Capture);
  NTSTATUS kept = Device->PendCaptureRequest(request);
  if (!NT_SUCCESS(kept)) {
    // Not kept (cancelled before it could be kept, or another one is pending): no capture runs, so
    // the device leaves the capture state before the request is answered.
    Device->SetState(StateD0Idle);
    Device->AnswerCaptureRequest(request, kept, true);
    return;
  }
  if (Device->ParkOnLockScreen()) {
    Device->ParkCapture();
    return;
  }
  Device->StartCaptureWaitThread();
}

void D2Idle::OnD0Entry() { Device->SetState(StateD0Idle); }

// A capture that raced a power-down (the system went to sleep after the capture took its power
// reference): kept until the next power-up polls it.
void D2Idle::OnCapture(WDFREQUEST request) {
  Device->SetState(StateD2Capture);
  NTSTATUS kept = Device->PendCaptureRequest(request);
  if (!NT_SUCCESS(kept)) {
    Device->SetState(StateD2Idle);
    Device->AnswerCaptureRequest(request, kept, true);
  }
}

// A request parked on the lock screen may still be pending here: its cancel always completes it.
void D2Idle::OnCancel(WDFREQUEST request) {
  if (Device->CapDisplayOffSuspend) Device->SetState(StateD0Idle);
  Device->CompletePendingCapture(request);
}

void D0Capture::OnD0Exit() { Device->SetState(StateD2Capture); }

// The state changes before the request is answered, so the caller's next capture finds it idle.
void D0Capture::OnCancel(WDFREQUEST request) {
  Device->SetState(StateD0Idle);
  Device->CompletePendingCapture(request);
}

void D0Capture::OnCapture(WDFREQUEST request) { Device->AnswerCaptureRequest(request, kSecondCaptureRequest, true); }

void D2Capture::OnD0Entry() {
  if (Device->ParkOnLockScreen()) {
    Device->ParkCapture();
    return;
  }
  if (Device->PollCapture()) {
    Device->SetState(StateD0Idle);
    return;
  }
  Device->StopCaptureWaitThread();
  Device->SetState(StateD0Capture);
  Device->StartCaptureWaitThread();
}

void D2Capture::OnCancel(WDFREQUEST request) {
  Device->SetState(StateD0Idle);
  Device->CompletePendingCapture(request);
}

void D2Capture::OnCapture(WDFREQUEST request) { Device->AnswerCaptureRequest(request, kSecondCaptureRequest, true); }

// The image goes to the sensor straight from the driver's own resource in memory: it is never put
// on disk, where another user could swap it before the download.
void D0Download::OnFirmwareResource(ULONG resourceId) {
  CFwImage image;
  if (image.LoadFromResource(resourceId)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s flashing firmware resource %u, %u bytes",
                Device->SensorIdHashText, resourceId, image.Size);
    Device->DownloadFirmwareImage(image.Data, image.Size);
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s firmware resource %u cannot be loaded", Device->SensorIdHashText,
                resourceId);
  }
  Device->SetState(StateD0Idle);
}

void D0Download::OnFirmwareImage(const UCHAR* image, ULONG length) {
  Device->DownloadFirmwareImage(image, length);
  Device->SetState(StateD0Idle);
}
