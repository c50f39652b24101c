// The two I/O queues and the routing of each control code: served on the parallel default queue,
// or forwarded to the sequential queue where requests are served one at a time at full power.
#include <windows.h>
#include <wdf.h>

#include "BioDev.h"
#include "DeviceContext.h"
#include "MocIoctl.h"
#include "Trace.h"

namespace {

enum class Route {
  Handled,    // served here on the default queue
  Capture,    // kept pending by CaptureData
  Vendor,     // completed at once with success
  Forwarded,  // served on the sequential queue
};

struct RouteEntry {
  ULONG first;
  ULONG last;
  Route route;
};

// Codes not listed are not the base's: STATUS_NOT_SUPPORTED, and the caller decides.
constexpr RouteEntry kDefaultQueueRoutes[] = {
    {IOCTL_BIOMETRIC_CAPTURE_DATA, IOCTL_BIOMETRIC_CAPTURE_DATA, Route::Capture},
    {IOCTL_BIOMETRIC_VENDOR, IOCTL_BIOMETRIC_VENDOR, Route::Vendor},
    {IOCTL_MOC_CONNECT_SECURE, IOCTL_MOC_CONNECT_SECURE, Route::Forwarded},
    {IOCTL_MOC_ENROLL_BEGIN, IOCTL_MOC_DELETE_TEMPLATE, Route::Forwarded},
    {IOCTL_MOC_MATCH_OUTCOME, IOCTL_MOC_MATCH_OUTCOME, Route::Forwarded},
    {IOCTL_MOC_DUPLICATE_FOUND, IOCTL_MOC_DUPLICATE_FOUND, Route::Forwarded},
    {IOCTL_MOC_ENROLL_CAPACITY, IOCTL_MOC_ENROLL_CAPACITY, Route::Forwarded},
    {IOCTL_MOC_FLASH_FILE, IOCTL_MOC_FLASH_FILE, Route::Forwarded},
    {IOCTL_MOC_FLASH_FILE_RECHECK, IOCTL_MOC_FLASH_FILE_RECHECK, Route::Forwarded},
    {IOCTL_MOC_DEACTIVATE, IOCTL_MOC_DEACTIVATE, Route::Forwarded},
};

const RouteEntry* FindRoute(ULONG code) {
  for (const RouteEntry& entry : kDefaultQueueRoutes)
    if (code >= entry.first && code <= entry.last && ((code - entry.first) & 3u) == 0) return &entry;
  return nullptr;
}

// Requests enter on the default queue and reach the sequential queue only by forwarding.
void DispatchFromQueue(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code,
                       bool sequential) {
  CBioDev* object = GetDeviceObject(WdfIoQueueGetDevice(queue));
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no device object for code 0x%X", code);
    WdfRequestComplete(request, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    return;
  }
  NTSTATUS status = sequential ? object->SequentialDeviceControl(request, outputLength, inputLength, code)
                               : object->DeviceControl(request, outputLength, inputLength, code);
  if (status == STATUS_NOT_SUPPORTED) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s code 0x%X is served by nobody", object->SensorIdHashText,
                code);
    WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
  }
}

}  // namespace

NTSTATUS CBioDev::CreateQueues() {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.PowerManaged = WdfFalse;
  config.EvtIoDeviceControl = EvtIoDeviceControlDefault;
  config.EvtIoStop = EvtIoStop;
  config.Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFFu;
  NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &DefaultQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s default queue %!STATUS!", SensorIdHashText, status);
    return status;
  }
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
  config.PowerManaged = WdfTrue;
  config.EvtIoDeviceControl = EvtIoDeviceControlSequential;
  config.EvtIoStop = EvtIoStop;
  status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &SequentialQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s sequential queue %!STATUS!", SensorIdHashText, status);
    return status;
  }
  return STATUS_SUCCESS;
}

void EvtIoDeviceControlDefault(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                               ULONG code) {
  DispatchFromQueue(queue, request, outputLength, inputLength, code, false);
}

void EvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                                  ULONG code) {
  DispatchFromQueue(queue, request, outputLength, inputLength, code, true);
}

NTSTATUS CBioDev::DeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  UNREFERENCED_PARAMETER(outputLength);
  UNREFERENCED_PARAMETER(inputLength);
  const RouteEntry* entry = FindRoute(code);
  if (entry == nullptr) return STATUS_NOT_SUPPORTED;
  switch (entry->route) {
    case Route::Capture:
      CaptureData(request);
      break;
    case Route::Vendor:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s vendor request", SensorIdHashText);
      WdfRequestComplete(request, STATUS_SUCCESS);
      break;
    case Route::Forwarded:
      ForwardToSequentialQueue(request);
      break;
    case Route::Handled:
      break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  UNREFERENCED_PARAMETER(request);
  UNREFERENCED_PARAMETER(outputLength);
  UNREFERENCED_PARAMETER(inputLength);
  UNREFERENCED_PARAMETER(code);
  // The forwarded codes are served by the sensor link and by the follow-up handlers; a code that
  // none of them takes goes back to the queue callback.
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS CBioDev::ForwardToSequentialQueue(WDFREQUEST request) {
  NTSTATUS status = WdfRequestForwardToIoQueue(request, SequentialQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s forwarding failed %!STATUS!", SensorIdHashText, status);
    WdfRequestComplete(request, status);
  }
  return status;
}

void CBioDev::GetRequestBuffers(WDFREQUEST request, PVOID* input, size_t* inputLength, PVOID* output,
                                size_t* outputLength) {
  *input = nullptr;
  *inputLength = 0;
  *output = nullptr;
  *outputLength = 0;
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type != WdfRequestTypeDeviceControl) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s request type %d", SensorIdHashText,
                static_cast<int>(parameters.Type));
    return;
  }
  size_t inLength = parameters.Parameters.DeviceIoControl.InputBufferLength;
  size_t outLength = parameters.Parameters.DeviceIoControl.OutputBufferLength;
  if (inLength != 0) {
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, inLength, input, inputLength);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s input buffer %!STATUS!", SensorIdHashText, status);
      *input = nullptr;
      *inputLength = 0;
      return;
    }
  }
  if (outLength != 0) {
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, outLength, output, outputLength);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s output buffer %!STATUS!", SensorIdHashText, status);
      *output = nullptr;
      *outputLength = 0;
    }
  }
}

void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "queue %p request %p flags 0x%X", queue, request,
              actionFlags);
  if ((actionFlags & WdfRequestStopRequestCancelable) != 0) {
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "the cancel routine completes the request");
      return;
    }
  }
  WdfRequestStopAcknowledge(request, TRUE);
}

void EvtRequestCancel(WDFREQUEST request) {
  if (request == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no request");
    return;
  }
  CBioDev* object = GetDeviceObject(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  if (object != nullptr) {
    object->CancelCapture(request);
    return;
  }
  WdfRequestComplete(request, STATUS_CANCELLED);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "cancelled without a device object");
}
