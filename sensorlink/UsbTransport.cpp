#include "UsbTransport.h"

#include "ExtendedError.h"
#include "SensorLinkTrace.h"

namespace {

// 30 s for a bulk transfer (and the reset after a failed one), 5 s for a vendor request; relative
// times in 100-ns units.
constexpr LONGLONG kBulkTimeout = -300000000LL;
constexpr LONGLONG kControlTimeout = -50000000LL;
constexpr ULONG kMemoryTag = 0x734C6B55;  // "UkLs"
constexpr UCHAR kInterruptEndpointA = 0x83;
constexpr UCHAR kInterruptEndpointB = 0x84;

const char* TraitText(ULONG traits, ULONG bit) { return (traits & bit) != 0 ? "TRUE" : "FALSE"; }

}  // namespace

CUsbTransport::CUsbTransport(WDFUSBDEVICE usbDevice) : UsbDevice(usbDevice) {}

CUsbTransport::~CUsbTransport() = default;

NTSTATUS CUsbTransport::RetrieveDeviceTraits() {
  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  NTSTATUS status = WdfUsbTargetDeviceRetrieveInformation(UsbDevice, &info);
  if (!NT_SUCCESS(status)) {
    DeviceTraits = 0;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "device information not read %!STATUS!", status);
    return status;
  }
  DeviceTraits = info.Traits;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "high speed %s, self powered %s, remote wake %s",
              TraitText(DeviceTraits, WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED),
              TraitText(DeviceTraits, WDF_USB_DEVICE_TRAIT_SELF_POWERED),
              TraitText(DeviceTraits, WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE));
  return STATUS_SUCCESS;
}

NTSTATUS CUsbTransport::SelectPipes() {
  UsbInterface = WdfUsbTargetDeviceGetInterface(UsbDevice, 0);
  if (UsbInterface == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "no interface 0");
    return STATUS_INVALID_HANDLE;
  }
  BYTE count = WdfUsbInterfaceGetNumConfiguredPipes(UsbInterface);
  for (BYTE i = 0; i < count; ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(UsbInterface, i, &info);
    if (pipe == nullptr) continue;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    if (info.PipeType == WdfUsbPipeTypeInterrupt) {
      if (info.EndpointAddress == kInterruptEndpointA) InterruptPipe83 = pipe;
      if (info.EndpointAddress == kInterruptEndpointB) InterruptPipe84 = pipe;
    } else if (info.PipeType == WdfUsbPipeTypeBulk) {
      // A later pipe of the same direction replaces an earlier one.
      if (WDF_USB_PIPE_DIRECTION_IN(info.EndpointAddress))
        BulkInPipe = pipe;
      else
        BulkOutPipe = pipe;
    }
  }
  if (BulkInPipe == nullptr || BulkOutPipe == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "bulk pipes missing (in %p, out %p)", BulkInPipe, BulkOutPipe);
    return STATUS_INVALID_DEVICE_STATE;
  }
  return STATUS_SUCCESS;
}

// Synchronously, with a bulk transfer's time-out; the failure that led here is what the caller
// gets, not the reset's result.
void CUsbTransport::ResetPipe(WDFUSBPIPE pipe) {
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kBulkTimeout);
  WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, &options);
}

// One framework memory object per transfer, of exactly `length` bytes, deleted on every path. A
// failed transfer resets its pipe; so does a phase after the command block (`phase`) that fails on
// the host's side, since the sensor then still owes or awaits that phase.
NTSTATUS CUsbTransport::BulkTransfer(WDFUSBPIPE pipe, bool write, void* buffer, ULONG length, ULONG* transferred,
                                     bool whole, bool phase) {
  if (transferred != nullptr) *transferred = 0;
  if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (buffer == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kBulkTimeout);
  WDFMEMORY memory = nullptr;
  NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kMemoryTag, length, &memory, nullptr);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "memory object of %u bytes %!STATUS!", length, status);
    if (phase) ResetPipe(pipe);
    return status;
  }
  size_t size = 0;
  PVOID data = WdfMemoryGetBuffer(memory, &size);
  if (data == nullptr || size != length) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "memory object of %u bytes has %zu", length, size);
    WdfObjectDelete(memory);
    if (phase) ResetPipe(pipe);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (write) RtlCopyMemory(data, buffer, length);

  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, data, length);
  ULONG moved = 0;
  status = write ? WdfUsbTargetPipeWriteSynchronously(pipe, WDF_NO_HANDLE, &options, &descriptor, &moved)
                 : WdfUsbTargetPipeReadSynchronously(pipe, WDF_NO_HANDLE, &options, &descriptor, &moved);
  if (moved > length) moved = length;
  if (NT_SUCCESS(status) && !write && whole && moved < length) {
    // A reply that came up short is no reply: none of it is handed over, and the reset drops what
    // the sensor still had queued for this exchange, so the next one starts in step.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "bulk IN of %u bytes brought %u", length, moved);
    status = STATUS_INFO_LENGTH_MISMATCH;
    ResetPipe(pipe);
  } else if (!NT_SUCCESS(status)) {
    // The transfer's status is what the caller gets, not the reset's; nothing is retried.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "bulk %s of %u bytes %!STATUS!", write ? "OUT" : "IN", length,
                status);
    ResetPipe(pipe);
  } else {
    if (!write) RtlCopyMemory(buffer, data, moved);
    if (transferred != nullptr) *transferred = moved;
  }
  WdfObjectDelete(memory);
  return status;
}

NTSTATUS CUsbTransport::BulkWrite(const void* buffer, ULONG length, ULONG* transferred) {
  return BulkTransfer(BulkOutPipe, true, const_cast<void*>(buffer), length, transferred);
}

// A read ends whatever the sensor queued for it even when it fails on the host's side.
NTSTATUS CUsbTransport::BulkRead(void* buffer, ULONG length, ULONG* transferred) {
  return BulkTransfer(BulkInPipe, false, buffer, length, transferred, false, true);
}

NTSTATUS CUsbTransport::ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                        USHORT wLength, PVOID buffer, ULONG bufferLength) {
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup,
                                           (bmRequestType & 0x80) != 0 ? BmRequestDeviceToHost : BmRequestHostToDevice,
                                           BmRequestToDevice, bRequest, wValue, wIndex);
  setup.Packet.bm.Byte = bmRequestType;
  setup.Packet.wLength = wLength;
  WDF_MEMORY_DESCRIPTOR descriptor;
  PWDF_MEMORY_DESCRIPTOR data = nullptr;
  if (buffer != nullptr && bufferLength != 0) {
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, buffer, bufferLength);
    data = &descriptor;
  }
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, kControlTimeout);
  ULONG moved = 0;
  NTSTATUS status =
      WdfUsbTargetDeviceSendControlTransferSynchronously(UsbDevice, WDF_NO_HANDLE, &options, &setup, data, &moved);
  if (NT_SUCCESS(status) && data != nullptr && (bmRequestType & 0x80) != 0 && moved < bufferLength) {
    // A short reply is no reply: the bytes that landed in the caller's buffer are taken back.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "vendor request 0x%02X/0x%02X brought %u of %u bytes",
                bmRequestType, bRequest, moved, bufferLength);
    RtlZeroMemory(buffer, bufferLength);
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "vendor request 0x%02X/0x%02X %!STATUS!", bmRequestType,
                bRequest, status);
  return status;
}

NTSTATUS CUsbTransport::ExchangeCommand(const CommandBlock* block, PVOID data, ULONG dataLength,
                                        CommandStatus* status, ULONG direction, ULONG* extendedError,
                                        ULONG* dataTransferred) {
  if (dataTransferred != nullptr) *dataTransferred = 0;
  if (block == nullptr) return STATUS_INVALID_PARAMETER;
  USHORT code = static_cast<USHORT>(block->Flags | (block->Opcode << 8));
  ULONG transferred = 0;
  ULONG site = SiteCommandOut;
  NTSTATUS result = BulkWrite(block, sizeof(CommandBlock), &transferred);
  if (NT_SUCCESS(result) && data != nullptr && dataLength != 0) {
    if (direction == SENSOR_DATA_OUT) {
      site = SiteDataOut;
      result = BulkTransfer(BulkOutPipe, true, data, dataLength, &transferred, false, true);
    } else if (direction == SENSOR_DATA_IN) {
      site = SiteDataIn;
      result = BulkTransfer(BulkInPipe, false, data, dataLength, &transferred, dataTransferred == nullptr, true);
      if (NT_SUCCESS(result) && dataTransferred != nullptr) *dataTransferred = transferred;
    }
  }
  StatusBlock statusBlock;
  RtlZeroMemory(&statusBlock, sizeof(statusBlock));
  if (NT_SUCCESS(result)) {
    site = SiteStatusIn;
    result = BulkRead(&statusBlock, sizeof(statusBlock), &transferred);
    // A status phase that delivers fewer than 5 bytes is no status: its missing bytes would read
    // as success. What came was not the sensor's status block, which may still be queued: the
    // reset drops it, as after any phase that fails on the host's side, so the next command starts
    // in step.
    if (NT_SUCCESS(result) && transferred < sizeof(statusBlock)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "command 0x%04X: status of %u bytes", code, transferred);
      result = STATUS_DATA_ERROR;
      ResetPipe(BulkInPipe);
    }
  }
  if (!NT_SUCCESS(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "command 0x%04X failed at 0x%04X %!STATUS!", code, site, result);
    SetExtendedError(extendedError, site, result);
    return result;
  }
  if (status != nullptr) {
    status->Status = statusBlock.Status;
    status->Detail = statusBlock.Detail;
  }
  return STATUS_SUCCESS;
}
