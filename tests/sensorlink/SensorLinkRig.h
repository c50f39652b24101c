// A driver host with one small linked driver whose PrepareHardware creates the USB target, a
// device plugged on a USB backend (the simulated sensor by default), and the sensor link's
// transport and command object over it, used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SensorCommand.h"
#include "SensorIoLock.h"
#include "UsbTransport.h"
#include "ViolationCapture.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"

namespace linktest {

// The USB target the linked driver created for the device plugged last.
WDFUSBDEVICE lastUsbDevice();

class Rig {
 public:
  Rig() = default;
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Loads the linked driver once; plugs `backend` and waits for the start.
  platform::umdf::RuntimeDevice* plug(std::shared_ptr<platform::usb::UsbDeviceBackend> backend);
  // Plugs a simulated sensor and builds the link over it: transport with its pipes selected, the
  // lock taken into use, the command object.
  void link(simsensor::SimConfig config = simsensor::SimConfig{});
  // The same over any backend.
  void linkTo(std::shared_ptr<platform::usb::UsbDeviceBackend> backend);

  platform::usb::UsbPort& port() { return *device->usbPort(); }
  simsensor::SimSensor& sim() { return *sensor; }
  // "OUT12 OUT32 IN5 RESET81 ..." for every transfer on the bulk pipes since the last clear.
  std::string phases();
  // The CommandBlocks the sensor received, in order.
  std::vector<std::vector<uint8_t>> blocks();
  void clearLogs();

  platform::hosts::DriverHost host;
  platform::umdf::RuntimeDevice* device = nullptr;
  std::shared_ptr<simsensor::SimSensor> sensor;
  std::unique_ptr<CUsbTransport> transport;
  std::unique_ptr<CSensorCommand> command;

 private:
  bool loaded_ = false;
  bool lockInUse_ = false;
};

// Runtime checks expected in a scope: collected instead of failing the test.
using ViolationCapture = ::ViolationCapture;

std::vector<uint8_t> block(std::initializer_list<uint8_t> bytes);

}  // namespace linktest
