// The platform side of one plugged-in USB device: every transfer the runtime makes goes through
// here. The port checks the endpoint and the link state, applies the armed transport faults,
// records the transfer and, for the synchronous calls, waits on the platform clock with the
// caller's time-out (so a 30 s time-out costs nothing in virtual time).
//
// Outcomes shared by every call:
// - device detached (by the device or by the harness): STATUS_NO_SUCH_DEVICE, also for every
//   transfer still pending at the moment of the detach;
// - an endpoint that interface 0 does not have, or one of the wrong direction:
//   STATUS_INVALID_DEVICE_REQUEST;
// - a stalled endpoint: the stall status until resetPipe() on it;
// - time-out of a synchronous call: STATUS_IO_TIMEOUT (an IN is cancelled at the device).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core.h"
#include "platform/usb/TransferRecorder.h"
#include "platform/usb/UsbDeviceBackend.h"
#include "platform/usb/UsbFaultInjector.h"
#include "platform/usb/UsbTypes.h"

namespace platform::usb {

class UsbPort {
 public:
  // Relative time-out meaning "wait without limit".
  static constexpr platform::core::Ticks kNoTimeout = platform::core::kNoDeadline;

  explicit UsbPort(std::shared_ptr<UsbDeviceBackend> backend, std::string name = "usb");
  ~UsbPort();
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  const std::string& name() const;
  std::shared_ptr<UsbDeviceBackend> backend() const;

  // The device's descriptor data as read at plug-in (and again at each attach). No fault applies.
  DeviceDescriptor descriptor() const;
  // The device-information query (ids, traits); fails with an injected FailQuery status, or
  // STATUS_NO_SUCH_DEVICE while detached.
  NTSTATUS queryDeviceInformation(DeviceDescriptor* information);

  // Synchronous transfers. `timeout` is relative, in 100-ns units (kNoTimeout: no limit); `moved`
  // receives the bytes moved (0 on failure) and may be null.
  NTSTATUS transferOut(uint8_t endpoint, const void* data, size_t length, platform::core::Ticks timeout,
                       size_t* moved);
  NTSTATUS transferIn(uint8_t endpoint, void* buffer, size_t length, platform::core::Ticks timeout,
                      size_t* moved);
  // Endpoint 0. The data stage uses `buffer`/`length` in the direction bit 7 of bmRequestType says;
  // a device that never answers ends in STATUS_IO_TIMEOUT.
  NTSTATUS controlTransfer(const SetupPacket& setup, void* buffer, size_t length, platform::core::Ticks timeout,
                           size_t* moved);
  // Clears a stall, cancels the INs pending on the endpoint, and resets the device's pipe.
  NTSTATUS resetPipe(uint8_t endpoint, platform::core::Ticks timeout);

  // Asynchronous IN for readers that keep transfers in flight. The completion runs exactly once,
  // possibly before submitIn returns, never with the port's locks held. An IN completion longer
  // than `length` is cut to `length` and recorded as truncated.
  uint64_t submitIn(uint8_t endpoint, size_t length, InCompletion completion);
  // Completes a pending IN with STATUS_CANCELLED; false when it had completed already.
  bool cancelIn(uint64_t token);

  void suspend(bool armWake);
  void resume();

  // The runtime marks the device's powered window; transfers outside it are recorded as such and,
  // in strict mode, reported as runtime checks.
  void setPowered(bool powered);
  bool powered() const;
  void setStrictD0(bool strict);

  // Who hears the device's detach, attach and remote wake (the driver host). May be null.
  void setHostListener(HostListener* listener);
  bool detached() const;
  // Harness: unplug the device at the port, and plug it back in.
  void detach();
  void attach();

  UsbFaultInjector& faults();
  TransferRecorder& recorder();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::usb
