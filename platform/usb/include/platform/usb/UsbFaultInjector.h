// Transport faults between the host and one USB device, armed by tests. A fault matches transfers
// by endpoint, direction, kind and control request, counts the matching transfers from the moment
// it is armed and fires by the usual rules (always, nth, from, times).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/test.h"
#include "platform/usb/UsbTypes.h"

namespace platform::usb {

// Which transfers a fault looks at. Unset fields match anything.
struct UsbFaultMatch {
  enum class Direction : uint8_t { Out, In };
  std::optional<uint8_t> endpoint;  // 0 = control endpoint
  std::optional<Direction> direction;
  std::optional<TransferKind> kind;
  std::optional<uint8_t> bRequest;  // control transfers only
  std::optional<uint16_t> wValue;   // control transfers only
  bool deviceInformation = false;   // matches the device-information query and nothing else

  // Transfers on one bulk or interrupt endpoint (its direction is in the address).
  static UsbFaultMatch onEndpoint(uint8_t endpoint);
  static UsbFaultMatch onControl(uint8_t bRequest);
  static UsbFaultMatch onControl(uint8_t bRequest, uint16_t wValue);
  static UsbFaultMatch onReset(uint8_t endpoint);
  static UsbFaultMatch onDeviceInformation();
};

struct UsbFaultAction {
  enum class Kind : uint8_t {
    Fail,          // the transfer fails with `status`; the device never sees it
    NoCompletion,  // the transfer never completes: the caller's time-out (or a cancel) ends it
    Truncate,      // at most `length` bytes move (0 = a zero-length transfer)
    Stall,         // fails with `status` and stalls the endpoint until its pipe is reset
    Delay,         // the transfer completes `delay` later on the platform clock
    FailQuery,     // the device-information query fails with `status`
  };
  Kind kind = Kind::Fail;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  size_t length = 0;
  platform::core::Ticks delay = 0;

  static UsbFaultAction fail(NTSTATUS status) { return {Kind::Fail, status, 0, 0}; }
  static UsbFaultAction noCompletion() { return {Kind::NoCompletion, STATUS_SUCCESS, 0, 0}; }
  static UsbFaultAction truncateTo(size_t length) { return {Kind::Truncate, STATUS_SUCCESS, length, 0}; }
  static UsbFaultAction stall(NTSTATUS status) { return {Kind::Stall, status, 0, 0}; }
  static UsbFaultAction delayBy(platform::core::Ticks delay) { return {Kind::Delay, STATUS_SUCCESS, 0, delay}; }
  static UsbFaultAction failQuery(NTSTATUS status) { return {Kind::FailQuery, status, 0, 0}; }
};

// One transfer (or query) as the injector sees it.
struct UsbTransferDesc {
  uint8_t endpoint = 0;
  TransferKind kind = TransferKind::BulkOut;
  std::optional<SetupPacket> setup;
  bool deviceInformation = false;
};

class UsbFaultInjector {
 public:
  // Returns an id for disarm().
  uint64_t arm(const UsbFaultMatch& match, platform::test::FaultRule rule, const UsbFaultAction& action);
  void disarm(uint64_t id);
  void clear();

  // Counts the transfer against every armed fault that matches it; returns the action of the
  // first one (in arming order) that fires.
  std::optional<UsbFaultAction> check(const UsbTransferDesc& transfer);

  // Each fired fault, as "<kind> ep 0xNN".
  std::vector<std::string> log() const;

 private:
  struct Armed {
    uint64_t id;
    UsbFaultMatch match;
    platform::test::FaultRule rule;
    UsbFaultAction action;
    uint64_t seen = 0;
  };
  static bool matches(const UsbFaultMatch& match, const UsbTransferDesc& transfer);

  mutable std::mutex mu_;
  std::vector<Armed> armed_;
  std::vector<std::string> log_;
  uint64_t nextId_ = 0;
};

const char* toString(UsbFaultAction::Kind kind);

}  // namespace platform::usb
