// The driver host: loads a driver deliverable, plugs devices into it and drives PnP and power,
// as the framework's host process does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/umdf.h"

namespace platform::hosts {

class DriverHost {
 public:
  DriverHost() = default;
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // dlopen()s the deliverable (RTLD_LOCAL), registers it under `loadName` and calls its
  // FxDriverEntryUm. Returns the entry's status; "DriverEntry failed" is recorded on failure.
  NTSTATUS load(const std::string& path, const std::string& loadName);
  // The same for a driver linked into the calling program (runtime tests): `entry` is its
  // FxDriverEntryUm.
  using EntryFn = NTSTATUS (*)(PVOID, PVOID, PDRIVER_OBJECT, PCUNICODE_STRING);
  NTSTATUS loadLinked(EntryFn entry, const std::string& loadName);
  // An exported symbol of the loaded deliverable.
  void* symbol(const char* name) const;
  // Removes every device, runs the driver cleanup and unloads the library.
  void unload();

  // Plugs a device and waits until its start sequence ended.
  umdf::RuntimeDevice* plug(const umdf::DeviceIdentity& identity = {});
  // Plugs a USB device (the simulated sensor): ids, serial and traits come from its descriptor,
  // and the driver's USB target transfers to it. A detach of the backend removes the device.
  umdf::RuntimeDevice* plug(std::shared_ptr<platform::usb::UsbDeviceBackend> backend);

  bool loaded() const { return binding_ != nullptr; }
  const std::vector<std::string>& events() const { return events_; }

 private:
  umdf::RuntimeDevice* settle(umdf::RuntimeDevice* device);

  void* handle_ = nullptr;
  umdf::DriverBinding* binding_ = nullptr;
  std::string loadName_;
  bool registeredModule_ = false;
  std::vector<std::string> events_;
};

// Where the build put a deliverable: <lib dir>/lib<name>.so.
std::string deliverablePath(const std::string& name);

}  // namespace platform::hosts
