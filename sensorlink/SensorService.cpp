// The service link handle: its own transport and maintenance command object on the sensor's USB
// device. It uses SensorIoLock, which the sensor link takes into use and gives back: it is
// usable only while a sensor link exists.
#include "SensorService.h"

#include <new>

#include "ServiceSensorCommand.h"
#include "SensorLinkTrace.h"
#include "UsbTransport.h"

namespace {
// What a member that reports an ExtendedError hands back: 0 on success. The member runs before
// this is called, so that `extendedError` is what it wrote.
NTSTATUS ExtendedResult(NTSTATUS status, ULONG extendedError) { return NT_SUCCESS(status) ? 0 : extendedError; }
}  // namespace

// A null `service` is refused before anything is allocated. Every later failure returns with
// `*service` already set and partly filled (Transport without Command, or without selected pipes).
// The caller must still pass it to SensorServiceDestroy, which deletes whichever pointers are set.
NTSTATUS SensorServiceCreate(WDFUSBDEVICE usbDevice, CSensorService** service) {
  if (service == nullptr) return STATUS_INVALID_PARAMETER;
  *service = new (std::nothrow) CSensorService();
  if (*service == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  // From here on the caller owns the handle, whatever happens next.
  CSensorService* s = *service;
  s->UsbDevice = usbDevice;
  s->Transport = new (std::nothrow) CUsbTransport(usbDevice);
  if (s->Transport == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  // Pipes are selected before the command object is built, so the command only ever gets a
  // transport that has both bulk pipes; a failure here leaves Transport allocated on the handle.
  NTSTATUS status = s->Transport->SelectPipes();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "service link pipes %!STATUS!", status);
    return status;
  }
  s->Command = new (std::nothrow) CServiceSensorCommand(s->Transport);
  if (s->Command == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  // `status` here is SelectPipes' success value, so the handle is complete.
  return status;
}

// A null handle gives STATUS_MEMORY_NOT_ALLOCATED rather than an invalid-parameter status. Each
// pointer is cleared after its delete, and deleting a null member of a partly made handle does
// nothing.
NTSTATUS SensorServiceDestroy(CSensorService* service) {
  if (service == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  delete service->Transport;
  service->Transport = nullptr;
  delete service->Command;
  service->Command = nullptr;
  delete service;
  return STATUS_SUCCESS;
}

// Every member returns STATUS_INVALID_DEVICE_STATE when Command is null, as happens when creation
// stopped early. This one passes the command's NTSTATUS through, since the information-block read
// reports no ExtendedError.
NTSTATUS CSensorService::ReadInfoBlock(UCHAR block, UCHAR* buffer, ULONG length) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return Command->ReadInfoBlock(block, buffer, length);
}

NTSTATUS CSensorService::ReadSensorId(UCHAR* buffer, ULONG length) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->ReadSensorId(buffer, length, &ext);
  // Only a failure turns into the ExtendedError. For example, a failed status with `ext` set to
  // 0x1234 returns 0x1234, while a success returns 0 whatever `ext` holds.
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::ReadSensorParameters(UCHAR* parameters) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->ReadSensorParameters(parameters, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::ReadOperatingMode(UCHAR* mode) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // The null check is made here because the command's own null check returns without writing
  // `ext`, and ExtendedResult would then turn that failure into 0.
  if (mode == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG ext = 0;
  const NTSTATUS result = Command->ReadOperatingMode(mode, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::ReadTemplateList(UCHAR* buffer, ULONG length, ULONG* transferred) {
  // `transferred` is cleared first, so the caller reads 0 even when Command is missing.
  if (transferred != nullptr) *transferred = 0;
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->ReadTemplateList(buffer, length, &ext, transferred);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::DeleteTemplate(UCHAR slot) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->DeleteTemplate(slot, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::InitializeSensor(UCHAR parameter) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->InitializeSensor(parameter, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::SetSensorMode(UCHAR mode) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->SetSensorMode(mode, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::NotifyDisplayState(UCHAR state) {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->NotifyDisplayState(state, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::Deactivate() {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->Deactivate(&ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorService::ReportMatchSuccess() {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = Command->ReportMatchSuccess(&ext);
  return ExtendedResult(result, ext);
}

// The flash members take no ExtendedError, so the command's NTSTATUS is returned as it is.
NTSTATUS CSensorService::EraseFlashRange() {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return Command->EraseFlashRange();
}

NTSTATUS CSensorService::SetFlashMarker() {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return Command->SetFlashMarker();
}

NTSTATUS CSensorService::RunFlashSequence() {
  if (Command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return Command->RunFlashSequence();
}
