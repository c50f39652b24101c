// The USB target: the device's port onto its backend (powered window, suspend and resume, the
// backend's detach), the USB device object with its configured interface 0 and pipes, and the
// synchronous transfers. Every transfer waits in the port, on the platform clock, without the
// scheduler lock held.
#include "usb.h"

namespace platform::umdf {

namespace {

// Hears the backend's bus events on the backend's thread; everything it starts runs on the PnP
// worker, never inside the call.
class PortListener : public usb::HostListener {
 public:
  // The listener registers itself on the port when constructed and unregisters when destroyed, so
  // bus events reach the device only while it exists.
  explicit PortListener(FxDevice* device) : device_(device) { device_->port->setHostListener(this); }
  ~PortListener() override { device_->port->setHostListener(nullptr); }
  void onDetach() override {
    FxDevice* dev = device_;
    // The detach is handled on the PnP worker. The removal sequence starts only if the device is
    // still Started when the posted work runs, so a device already stopping or removed ignores it.
    dev->pnpWorker->post([dev] {
      dev->log("USB device detached");
      if (dev->phase() == DevicePhase::Started) dev->removalSequence(true);
    });
  }
  // Attach events need no action.
  void onAttach() override {}
  void onRemoteWake() override {
    FxDevice* dev = device_;
    dev->pnpWorker->post([dev] { dev->remoteWake(); });
  }

 private:
  FxDevice* device_;
};

// The relative time-out of the send options in clock ticks. A NULL options pointer, or options
// without a time-out (or with 0), wait without limit.
NTSTATUS timeoutOf(PWDF_REQUEST_SEND_OPTIONS options, const char* call, core::Ticks* timeout) {
  *timeout = usb::UsbPort::kNoTimeout;
  // The Timeout is negative and relative in ticks: -500 becomes a time-out of 500 ticks. A
  // positive, absolute value is reported and refused.
  if (options == nullptr) return STATUS_SUCCESS;
  if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
    core::violation("umdf", std::string(call) + ": WDF_REQUEST_SEND_OPTIONS with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if ((options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) return STATUS_SUCCESS;
  if (options->Timeout > 0) {
    core::violation("umdf", std::string(call) + ": absolute time-outs are not supported");
    return STATUS_INVALID_PARAMETER;
  }
  *timeout = -options->Timeout;
  return STATUS_SUCCESS;
}

// The caller's buffer behind a buffer-type descriptor; NULL descriptor = no data.
NTSTATUS bufferOf(PWDF_MEMORY_DESCRIPTOR d, const char* call, void** buffer, ULONG* length) {
  *buffer = nullptr;
  *length = 0;
  // A null descriptor means no data: null buffer and length 0. A null buffer with a non-zero
  // length is refused without a report.
  if (d == nullptr) return STATUS_SUCCESS;
  if (d->Type != WdfMemoryDescriptorTypeBuffer) {
    core::violation("umdf", std::string(call) + ": only buffer-type memory descriptors are supported");
    return STATUS_INVALID_PARAMETER;
  }
  if (d->u.BufferType.Buffer == nullptr && d->u.BufferType.Length != 0) return STATUS_INVALID_PARAMETER;
  *buffer = d->u.BufferType.Buffer;
  *length = d->u.BufferType.Length;
  return STATUS_SUCCESS;
}

bool checkNoRequest(WDFREQUEST request, const char* call) {
  // Only a null request is accepted; any framework request is reported and refused.
  if (request == nullptr) return true;
  core::violation("umdf", std::string(call) + ": sending with a framework request is not supported");
  return false;
}

std::shared_ptr<FxUsbPipe> pipeOf(WDFUSBPIPE h, const char* call) {
  return getObject<FxUsbPipe>(h, ObjType::UsbPipe, call);
}


// An endpoint type outside the four cases falls through to WdfUsbPipeTypeInvalid.
WDF_USB_PIPE_TYPE pipeTypeOf(usb::EndpointType t) {
  switch (t) {
    case usb::EndpointType::Control: return WdfUsbPipeTypeControl;
    case usb::EndpointType::Isochronous: return WdfUsbPipeTypeIsochronous;
    case usb::EndpointType::Bulk: return WdfUsbPipeTypeBulk;
    case usb::EndpointType::Interrupt: return WdfUsbPipeTypeInterrupt;
  }
  return WdfUsbPipeTypeInvalid;
}

// A synchronous bulk or interrupt transfer in the pipe's direction.
NTSTATUS pipeTransfer(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                      PWDF_MEMORY_DESCRIPTOR descriptor, PULONG bytes, bool in, const char* call) {
  core::noteCall(call);
  // *bytes is zeroed first, so every failure path reports zero bytes moved.
  if (bytes != nullptr) *bytes = 0;
  auto p = pipeOf(pipe, call);
  if (!p) return STATUS_INVALID_HANDLE;
  if (!checkNoRequest(request, call)) return STATUS_INVALID_PARAMETER;
  core::Ticks timeout;
  NTSTATUS s = timeoutOf(options, call, &timeout);
  if (!NT_SUCCESS(s)) return s;
  void* buffer;
  ULONG length;
  // Unlike a control transfer, a pipe transfer needs a descriptor; a null one is refused before
  // bufferOf would treat it as no data.
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  s = bufferOf(descriptor, call, &buffer, &length);
  if (!NT_SUCCESS(s)) return s;
  bool transferType = p->endpoint.type == usb::EndpointType::Bulk || p->endpoint.type == usb::EndpointType::Interrupt;
  // A write on an IN pipe, a read on an OUT pipe, or any transfer on a control or isochronous pipe
  // gives STATUS_INVALID_DEVICE_REQUEST.
  if (p->endpoint.isIn() != in || !transferType) return STATUS_INVALID_DEVICE_REQUEST;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // Only a Stopped target refuses; Initial and Started both serve synchronous transfers. The
    // state is checked under the lock, but the transfer itself runs after the lock is released.
    if (p->target == TargetState::Stopped) return STATUS_INVALID_DEVICE_STATE;
  }
  size_t moved = 0;
  s = in ? p->port->transferIn(p->endpoint.address, buffer, length, timeout, &moved)
         : p->port->transferOut(p->endpoint.address, buffer, length, timeout, &moved);
  if (bytes != nullptr) *bytes = NT_SUCCESS(s) ? static_cast<ULONG>(moved) : 0;
  return s;
}

}  // namespace

// ---- The device's bus ----

void FxDevice::attachUsb(std::shared_ptr<usb::UsbDeviceBackend> backend) {
  // The port comes first, because the listener's constructor registers itself on it.
  port = std::make_shared<usb::UsbPort>(std::move(backend), name + "/usb");
  portListener = std::make_unique<PortListener>(this);
}

void FxDevice::busPowered(bool powered) {
  if (port) port->setPowered(powered);
}

// The flags are recorded before the port suspends, since remoteWake and busResume read them.
void FxDevice::busSuspend(bool armWake) {
  if (!port) return;
  busSuspended = true;
  busWakeArmed = armWake;
  port->suspend(armWake);
}

// The device signalled remote wake: an armed wake brings a device in low power back to D0, as a
// power reference would; an unarmed one is recorded and ignored. During a system sleep a wake armed
// for the system's wake wakes the system: the device powers up at the resume. One that is not armed
// for it is dropped, and the wake is armed again at the resume.
void FxDevice::remoteWake() {
  // A wake counts only while the bus is suspended with wake armed.
  if (!busSuspended || !busWakeArmed) {
    log("remote wake ignored: not armed");
    return;
  }
  bool asleep;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // A device that is no longer in Dx, or is being removed or stopped, drops the wake without a
    // log.
    if (power != PowerState::Dx || removing || stopping) return;
    asleep = systemAsleep;
  }
  if (asleep) {
    // Once set, wakeDuringSleep stays set: a later unarmed wake during the same sleep does not
    // clear it.
    wakeDuringSleep = wakeDuringSleep || sleepWakeArmed;
    log(sleepWakeArmed ? "remote wake during the system sleep: the system wakes" : "remote wake ignored: system asleep");
    return;
  }
  log("remote wake");
  powerUp();
}

void FxDevice::busResume() {
  // Only a suspended bus is resumed, so repeated calls reach the port once.
  if (!port || !busSuspended) return;
  busSuspended = false;
  port->resume();
}

// ---- Pipes ----

FxUsbPipe::~FxUsbPipe() = default;

void FxUsbPipe::shutdown() {
  auto self = std::static_pointer_cast<FxUsbPipe>(shared_from_this());
  // The running reads are cancelled and waited for before the target is marked Stopped.
  stopReads(self, false, true);
  std::unique_ptr<core::SerialWorker> worker;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    target = TargetState::Stopped;
    // The worker is moved out under the lock, so the pipe no longer holds it, and it is destroyed
    // only after the lock has been released.
    worker = std::move(readerWorker);
  }
  // Runs what is still queued (abandoned completions) and ends the reader's thread.
  worker.reset();
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usbDevice) {
  core::noteCall("WdfUsbTargetDeviceCreate");
  if (usbDevice != nullptr) *usbDevice = nullptr;
  auto dev = getObject<FxDevice>(reinterpret_cast<FxObject*>(device), ObjType::Device, "WdfUsbTargetDeviceCreate");
  if (!dev || usbDevice == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfUsbTargetDeviceCreate", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  // A device without a port, or one whose backend has detached, gives STATUS_NO_SUCH_DEVICE before
  // any object is made.
  if (!dev->port || dev->port->detached()) return STATUS_NO_SUCH_DEVICE;
  auto u = std::make_shared<FxUsbDevice>();
  NTSTATUS s = u->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  u->device = dev.get();
  u->port = dev->port;
  // Interface 0, alternate setting 0 of the only configuration is selected right away.
  usb::DeviceDescriptor d = dev->port->descriptor();
  // Each endpoint of interface 0 becomes one pipe, in descriptor order. A device without interface
  // 0 gets a USB device object with no interface, and GetInterface later returns null.
  if (const usb::InterfaceDesc* i = d.findInterface(0, 0)) {
    auto itf = std::make_shared<FxUsbInterface>();
    itf->desc = *i;
    for (const auto& e : i->endpoints) {
      auto p = std::make_shared<FxUsbPipe>();
      p->device = dev.get();
      p->port = dev->port;
      p->endpoint = e;
      itf->pipes.push_back(p);
    }
    u->interface0 = itf;
  }
  // Adoption runs top-down: the USB device under the device, the interface under the USB device,
  // and each pipe under the interface.
  adoptObject(dev.get(), u);
  if (u->interface0) {
    adoptObject(u.get(), u->interface0);
    for (auto& p : u->interface0->pipes) adoptObject(u->interface0.get(), p);
  }
  *usbDevice = reinterpret_cast<WDFUSBDEVICE>(static_cast<FxObject*>(u.get()));
  return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE usbDevice, PWDF_USB_DEVICE_INFORMATION information) {
  core::noteCall("WdfUsbTargetDeviceRetrieveInformation");
  auto u = getObject<FxUsbDevice>(usbDevice, ObjType::UsbDevice, "WdfUsbTargetDeviceRetrieveInformation");
  if (!u || information == nullptr) return STATUS_INVALID_PARAMETER;
  if (information->Size != sizeof(WDF_USB_DEVICE_INFORMATION)) {
    core::violation("umdf", "WDF_USB_DEVICE_INFORMATION with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (auto f = core::faultHit("WdfUsbTargetDeviceRetrieveInformation", u->device->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  usb::DeviceDescriptor d;
  // The information is queried from the port on each call, not taken from the descriptor read at
  // creation. The version fields below are fixed constants.
  NTSTATUS s = u->port->queryDeviceInformation(&d);
  if (!NT_SUCCESS(s)) return s;
  information->UsbdVersionInformation.USBDI_Version = 0x600;
  information->UsbdVersionInformation.Supported_USB_Version = 0x200;
  information->HcdPortCapabilities = 0;
  information->Traits = d.traits;
  return STATUS_SUCCESS;
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usbDevice, UCHAR interfaceIndex) {
  core::noteCall("WdfUsbTargetDeviceGetInterface");
  auto u = getObject<FxUsbDevice>(usbDevice, ObjType::UsbDevice, "WdfUsbTargetDeviceGetInterface");
  // Only index 0 exists; any other index, or a device without interface 0, gives null.
  if (!u || interfaceIndex != 0 || !u->interface0) return nullptr;
  return reinterpret_cast<WDFUSBINTERFACE>(static_cast<FxObject*>(u->interface0.get()));
}

BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface) {
  auto i = getObject<FxUsbInterface>(usbInterface, ObjType::UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes");
  // The pipe count is narrowed to a BYTE.
  return i ? static_cast<BYTE>(i->pipes.size()) : 0;
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            PWDF_USB_PIPE_INFORMATION information) {
  auto i = getObject<FxUsbInterface>(usbInterface, ObjType::UsbInterface, "WdfUsbInterfaceGetConfiguredPipe");
  if (!i || pipeIndex >= i->pipes.size()) return nullptr;
  // The Size is checked only when information is supplied; a null information pointer still
  // returns the pipe.
  if (information != nullptr && information->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
    core::violation("umdf", "WDF_USB_PIPE_INFORMATION with a wrong Size");
    return nullptr;
  }
  const auto& p = i->pipes[pipeIndex];
  if (information != nullptr) {
    information->MaximumPacketSize = p->endpoint.maxPacket;
    information->EndpointAddress = p->endpoint.address;
    information->Interval = p->endpoint.interval;
    // Always 0, since only alternate setting 0 is ever selected.
    information->SettingIndex = 0;
    information->PipeType = pipeTypeOf(p->endpoint.type);
    information->MaximumTransferSize = 0x400000;
  }
  return p->handle();
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe) {
  auto p = pipeOf(pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck");
  if (!p) return;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  p->noMaximumPacketSizeCheck = true;
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) {
  // A null pipe returns null before getObject, so it is not reported.
  if (pipe == nullptr) return nullptr;
  auto p = pipeOf(pipe, "WdfUsbTargetPipeGetIoTarget");
  return p ? reinterpret_cast<WDFIOTARGET>(p->handle()) : nullptr;
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                            PWDF_MEMORY_DESCRIPTOR memoryDescriptor, PULONG bytesWritten) {
  return pipeTransfer(pipe, request, options, memoryDescriptor, bytesWritten, false,
                      "WdfUsbTargetPipeWriteSynchronously");
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                           PWDF_MEMORY_DESCRIPTOR memoryDescriptor, PULONG bytesRead) {
  return pipeTransfer(pipe, request, options, memoryDescriptor, bytesRead, true, "WdfUsbTargetPipeReadSynchronously");
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options) {
  const char* call = "WdfUsbTargetPipeResetSynchronously";
  core::noteCall(call);
  auto p = pipeOf(pipe, call);
  if (!p) return STATUS_INVALID_HANDLE;
  if (!checkNoRequest(request, call)) return STATUS_INVALID_PARAMETER;
  core::Ticks timeout;
  NTSTATUS s = timeoutOf(options, call, &timeout);
  if (!NT_SUCCESS(s)) return s;
  // Unlike the transfers, a reset does not check whether the target is Stopped.
  return p->port->resetPipe(p->endpoint.address, timeout);
}

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usbDevice, WDFREQUEST request,
                                                           PWDF_REQUEST_SEND_OPTIONS options,
                                                           PWDF_USB_CONTROL_SETUP_PACKET setupPacket,
                                                           PWDF_MEMORY_DESCRIPTOR memoryDescriptor,
                                                           PULONG bytesTransferred) {
  const char* call = "WdfUsbTargetDeviceSendControlTransferSynchronously";
  core::noteCall(call);
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  auto u = getObject<FxUsbDevice>(usbDevice, ObjType::UsbDevice, call);
  if (!u || setupPacket == nullptr) return STATUS_INVALID_PARAMETER;
  if (!checkNoRequest(request, call)) return STATUS_INVALID_PARAMETER;
  core::Ticks timeout;
  NTSTATUS s = timeoutOf(options, call, &timeout);
  if (!NT_SUCCESS(s)) return s;
  void* buffer;
  ULONG length;
  // A null descriptor is allowed here and gives a transfer with no data stage.
  s = bufferOf(memoryDescriptor, call, &buffer, &length);
  if (!NT_SUCCESS(s)) return s;
  // wLength is 16 bits, so buffers longer than 0xFFFF bytes are refused.
  if (length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  usb::SetupPacket setup;
  setup.bmRequestType = setupPacket->Packet.bm.Byte;
  setup.bRequest = setupPacket->Packet.bRequest;
  setup.wValue = setupPacket->Packet.wValue.Value;
  setup.wIndex = setupPacket->Packet.wIndex.Value;
  // wLength comes from the buffer length, not from the caller's setup packet.
  setup.wLength = static_cast<uint16_t>(length);
  size_t moved = 0;
  s = u->port->controlTransfer(setup, buffer, length, timeout, &moved);
  if (bytesTransferred != nullptr) *bytesTransferred = NT_SUCCESS(s) ? static_cast<ULONG>(moved) : 0;
  return s;
}
