#include "platform/usb/UsbDeviceBackend.h"

namespace platform::usb {

void UsbDeviceBackend::setHostListener(HostListener* listener) {
  std::lock_guard<std::mutex> lk(listenerMu_);
  listener_ = listener;
}

void UsbDeviceBackend::notifyDetach() {
  std::lock_guard<std::mutex> lk(listenerMu_);
  if (listener_ != nullptr) listener_->onDetach();
}

void UsbDeviceBackend::notifyAttach() {
  std::lock_guard<std::mutex> lk(listenerMu_);
  if (listener_ != nullptr) listener_->onAttach();
}

void UsbDeviceBackend::notifyRemoteWake() {
  std::lock_guard<std::mutex> lk(listenerMu_);
  if (listener_ != nullptr) listener_->onRemoteWake();
}

}  // namespace platform::usb
