// A driver host with a small linked driver whose test device class creates the sensor link and
// the service link in PrepareHardware, hands every request of its sequential queue to
// CSensorLink::DispatchSensorIoctl (completing with STATUS_NOT_SUPPORTED what the link declines),
// and destroys the links in ReleaseHardware, sensor link first. Requests reach it through the
// device interface with DeviceIoControl, as the adapter sends them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SensorLink.h"
#include "SensorService.h"
#include "ViolationCapture.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"

namespace linkhost {

using Bytes = std::vector<uint8_t>;

// What the test device class keeps for one device.
struct TestDevice {
  WDFDEVICE device = nullptr;
  WDFUSBDEVICE usb = nullptr;
  CSensorLink* link = nullptr;
  CSensorService* service = nullptr;
  NTSTATUS linkStatus = STATUS_PENDING;     // SensorLinkCreate's result
  NTSTATUS serviceStatus = STATUS_PENDING;  // SensorServiceCreate's result
  bool released = false;                    // ReleaseHardware destroyed the links
  platform::umdf::RuntimeDevice* runtime = nullptr;
  std::shared_ptr<simsensor::SimSensor> sim;
  HANDLE handle = INVALID_HANDLE_VALUE;  // the device interface, opened for overlapped requests

  // What DispatchSensorIoctl returned for each request, in order.
  std::vector<std::pair<ULONG, NTSTATUS>> dispatched() const;
  NTSTATUS lastDispatched() const;
  void noteDispatched(ULONG code, NTSTATUS result);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ULONG, NTSTATUS>> dispatched_;
};

struct Reply {
  NTSTATUS status = STATUS_PENDING;
  size_t information = 0;
  Bytes out;  // the caller's output buffer after completion
};

// One at a time per test process: the linked driver is one.
class Host {
 public:
  // `links` false: the device class only creates the USB target; the test makes the links.
  explicit Host(bool links = true);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Plugs a simulated sensor and waits for the device's start.
  TestDevice& plug(simsensor::SimConfig config = simsensor::SimConfig{});
  TestDevice& plug(std::shared_ptr<simsensor::SimSensor> sensor);
  // One request on the device interface, waited for; the output buffer starts as `outFill`.
  Reply ioctl(TestDevice& device, ULONG code, const Bytes& in, size_t outLength, uint8_t outFill = 0xEE);
  // Removes the device (ReleaseHardware runs).
  void remove(TestDevice& device);

  platform::hosts::DriverHost host;
};

// Runtime checks expected in a scope: collected instead of failing the test.
using ViolationCapture = ::ViolationCapture;

// Bytes 0 and 1 of a CommandBlock as the command code.
inline uint16_t codeOf(const simsensor::CommandBlock& b) { return b.code(); }

}  // namespace linkhost
