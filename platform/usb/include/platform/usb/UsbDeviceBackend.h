// The device side of the USB link: what a device (the simulated sensor, or a test double) offers
// to the host. The platform's UsbPort is the only caller; it adds the time-outs, the fault
// injector and the transfer recorder on top.
//
// Contract for implementations:
// - bulkOut() takes the bytes and completes at once with a status.
// - submitIn() completes its completion exactly once: inside the call, or later from any thread.
//   It returns a token for cancelIn(). A cancelled IN that is still pending completes with
//   STATUS_CANCELLED; a token that already completed is ignored.
// - Completions and host events are called without holding the backend's own locks, so the
//   receiver may call straight back into the backend.
// - After a detach, pending INs complete with STATUS_NO_SUCH_DEVICE and new transfers fail with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/UsbTypes.h"

namespace platform::usb {

// The host side's view of bus events. Called on the backend's thread; must return promptly.
class HostListener {
 public:
  virtual ~HostListener() = default;
  virtual void onDetach() = 0;
  virtual void onAttach() = 0;
  virtual void onRemoteWake() = 0;
};

class UsbDeviceBackend {
 public:
  virtual ~UsbDeviceBackend() = default;

  virtual DeviceDescriptor descriptor() const = 0;

  virtual NTSTATUS bulkOut(uint8_t endpoint, const uint8_t* data, size_t length) = 0;
  virtual uint64_t submitIn(uint8_t endpoint, size_t maxLength, InCompletion completion) = 0;
  virtual void cancelIn(uint8_t endpoint, uint64_t token) = 0;
  // `dataOut` is the host-to-device data stage (empty for IN requests). An empty optional means
  // the device never answers: the caller's time-out decides.
  virtual std::optional<ControlReply> control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) = 0;
  virtual NTSTATUS resetPipe(uint8_t endpoint) = 0;
  virtual void suspend(bool armWake) = 0;
  virtual void resume() = 0;

  // One listener at a time (the port that the device is plugged into); null unplugs it.
  void setHostListener(HostListener* listener);

 protected:
  // Implementations call these without holding their own locks.
  void notifyDetach();
  void notifyAttach();
  void notifyRemoteWake();

 private:
  // Held while a notification runs, so that setHostListener(nullptr) never races a call into a
  // listener that is going away.
  std::mutex listenerMu_;
  HostListener* listener_ = nullptr;
};

}  // namespace platform::usb
