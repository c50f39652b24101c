// The device object: construction, the hardware and power entry points the callbacks forward to.
#include "BioDev.h"

#include "DeviceContext.h"
#include "Trace.h"

CBioDev::CBioDev(WDFDEVICE device) : Device(device) {}

CBioDev::~CBioDev() = default;

NTSTATUS CBioDev::PrepareHardware() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s prepare hardware", SensorIdHashText);
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::ReleaseHardware() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s release hardware", SensorIdHashText);
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::D0Entry(WDF_POWER_DEVICE_STATE previousState) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s from %d", SensorIdHashText,
              static_cast<int>(previousState));
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::D0Exit(WDF_POWER_DEVICE_STATE targetState) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s to %d", SensorIdHashText,
              static_cast<int>(targetState));
  return STATUS_SUCCESS;
}

void CBioDev::SurpriseRemoval() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s sensor removed", SensorIdHashText);
}

// The capture path keeps capture requests pending; until a device class provides it, a capture
// request is not served.
void CBioDev::CaptureData(WDFREQUEST request) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s capture is not available", SensorIdHashText);
  WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
}

void CBioDev::CancelCapture(WDFREQUEST request) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s cancel", SensorIdHashText);
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// Editions define their own factory; without one, device add gets no object and fails.
__attribute__((weak)) CBioDev* CreateEditionBioDev(WDFDEVICE device) {
  UNREFERENCED_PARAMETER(device);
  return nullptr;
}
