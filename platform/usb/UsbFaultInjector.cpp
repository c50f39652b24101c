#include "platform/usb/UsbFaultInjector.h"

#include <algorithm>
#include <cstdio>

namespace platform::usb {

UsbFaultMatch UsbFaultMatch::onEndpoint(uint8_t endpoint) {
  UsbFaultMatch m;
  m.endpoint = endpoint;
  m.direction = (endpoint & kEndpointDirIn) != 0 ? Direction::In : Direction::Out;
  return m;
}

UsbFaultMatch UsbFaultMatch::onControl(uint8_t bRequest) {
  UsbFaultMatch m;
  m.endpoint = kControlEndpoint;
  m.kind = TransferKind::Control;
  m.bRequest = bRequest;
  return m;
}

UsbFaultMatch UsbFaultMatch::onControl(uint8_t bRequest, uint16_t wValue) {
  UsbFaultMatch m = onControl(bRequest);
  m.wValue = wValue;
  return m;
}

UsbFaultMatch UsbFaultMatch::onReset(uint8_t endpoint) {
  UsbFaultMatch m;
  m.endpoint = endpoint;
  m.kind = TransferKind::ResetPipe;
  return m;
}

UsbFaultMatch UsbFaultMatch::onDeviceInformation() {
  UsbFaultMatch m;
  m.deviceInformation = true;
  return m;
}

namespace {

bool isInTransfer(const UsbTransferDesc& t) {
  switch (t.kind) {
    case TransferKind::BulkIn:
    case TransferKind::InterruptIn: return true;
    case TransferKind::Control: return t.setup.has_value() && t.setup->isIn();
    case TransferKind::ResetPipe: return (t.endpoint & kEndpointDirIn) != 0;
    default: return false;
  }
}

}  // namespace

bool UsbFaultInjector::matches(const UsbFaultMatch& m, const UsbTransferDesc& t) {
  if (m.deviceInformation || t.deviceInformation) return m.deviceInformation && t.deviceInformation;
  if (m.endpoint && *m.endpoint != t.endpoint) return false;
  // A fault on an endpoint's transfers leaves the pipe resets alone unless it asks for them.
  if (m.kind) {
    if (*m.kind != t.kind) return false;
  } else if (t.kind == TransferKind::ResetPipe) {
    return false;
  }
  if (m.direction) {
    bool in = isInTransfer(t);
    if (in != (*m.direction == UsbFaultMatch::Direction::In)) return false;
  }
  if (m.bRequest || m.wValue) {
    if (!t.setup) return false;
    if (m.bRequest && *m.bRequest != t.setup->bRequest) return false;
    if (m.wValue && *m.wValue != t.setup->wValue) return false;
  }
  return true;
}

uint64_t UsbFaultInjector::arm(const UsbFaultMatch& match, platform::test::FaultRule rule,
                               const UsbFaultAction& action) {
  std::lock_guard<std::mutex> lk(mu_);
  armed_.push_back({++nextId_, match, rule, action, 0});
  return nextId_;
}

void UsbFaultInjector::disarm(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  armed_.erase(std::remove_if(armed_.begin(), armed_.end(), [id](const Armed& a) { return a.id == id; }),
               armed_.end());
}

void UsbFaultInjector::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  armed_.clear();
  log_.clear();
}

std::optional<UsbFaultAction> UsbFaultInjector::check(const UsbTransferDesc& transfer) {
  std::lock_guard<std::mutex> lk(mu_);
  std::optional<UsbFaultAction> chosen;
  for (Armed& a : armed_) {
    if (!matches(a.match, transfer)) continue;
    uint64_t n = ++a.seen;
    bool fire = a.rule.firesAt(n);
    if (fire && !chosen) {
      chosen = a.action;
      char text[64];
      std::snprintf(text, sizeof text, "%s ep 0x%02X", toString(a.action.kind), transfer.endpoint);
      log_.push_back(transfer.deviceInformation ? std::string(toString(a.action.kind)) + " device-information"
                                                : std::string(text));
    }
  }
  return chosen;
}

std::vector<std::string> UsbFaultInjector::log() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

const char* toString(UsbFaultAction::Kind kind) {
  switch (kind) {
    case UsbFaultAction::Kind::Fail: return "fail";
    case UsbFaultAction::Kind::NoCompletion: return "no-completion";
    case UsbFaultAction::Kind::Truncate: return "truncate";
    case UsbFaultAction::Kind::Stall: return "stall";
    case UsbFaultAction::Kind::Delay: return "delay";
    case UsbFaultAction::Kind::FailQuery: return "fail-query";
  }
  return "?";
}

}  // namespace platform::usb
