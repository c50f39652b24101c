// The driver runtime's harness side: what the driver host uses to bind a loaded deliverable,
// plug devices and drive PnP and power, and what tests read back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wdf.h"

namespace platform::usb {
class UsbDeviceBackend;
class UsbPort;
}  // namespace platform::usb

namespace platform::umdf {

// What the host knows of a plugged USB device before the driver sees it.
struct DeviceIdentity {
  uint16_t vendorId = 0x2F0A;
  uint16_t productId = 0x0101;
  uint16_t revision = 0x0100;
  std::string serial = "0001";
  uint32_t traits = 0x6;  // self powered 0x1, remote wake 0x2, high speed 0x4
};

struct DriverBinding;  // one per loaded deliverable
class RuntimeDevice;   // one per plugged device

// Creates the DRIVER_OBJECT and registry path for a deliverable loaded under `loadName`.
DriverBinding* createBinding(const std::string& loadName);
PDRIVER_OBJECT bindingDriverObject(DriverBinding* binding);
const UNICODE_STRING* bindingRegistryPath(DriverBinding* binding);
// True once the deliverable's DriverEntry created its driver object.
bool bindingHasDriver(DriverBinding* binding);
// Removes every device, runs the driver cleanup and frees the binding. Returns the objects the
// driver created under itself and never deleted (memory objects, keys), by type ("WDFMEMORY x2");
// they go with the driver.
std::vector<std::string> destroyBinding(DriverBinding* binding);

enum class DevicePhase { Adding, AddFailed, Starting, StartFailed, Started, Stopping, Removing, Removed };
enum class PowerState { Off, D0, GoingDown, Dx, GoingUp };

// Plugs a device: runs device add, PrepareHardware and D0Entry on the device's PnP thread.
// Returns at once; waitSettled() waits for the outcome.
RuntimeDevice* plugDevice(DriverBinding* binding, const DeviceIdentity& identity);
// Plugs a USB device: the identity (ids, serial, traits) comes from the backend's descriptor, and
// the device's USB target transfers through a port on the backend. The device follows the
// backend's detach as a surprise removal.
RuntimeDevice* plugDevice(DriverBinding* binding, std::shared_ptr<platform::usb::UsbDeviceBackend> backend);

class RuntimeDevice {
 public:
  virtual ~RuntimeDevice() = default;
  // Waits (clock-aware) until the start sequence ended; returns the phase reached.
  virtual DevicePhase waitSettled() = 0;
  virtual DevicePhase phase() const = 0;
  // The status of the failed step when device add or the start failed.
  virtual NTSTATUS failureStatus() const = 0;

  virtual void rebalance() = 0;
  virtual void surpriseRemove() = 0;
  virtual void remove() = 0;
  // Fires an armed idle timer now; false when none was armed.
  virtual bool expireIdle() = 0;
  virtual void systemSleep(POWER_ACTION action) = 0;
  virtual void systemResume() = 0;

  virtual PowerState powerState() const = 0;
  virtual int powerReferences() const = 0;
  virtual bool idleTimerArmed() const = 0;
  virtual std::vector<std::string> pnpLog() const = 0;
  // Called with each step of a PnP or power sequence just before it runs, on the thread that runs
  // the sequence (the PnP thread): the entries of pnpLog as they are made, and "removal begins"
  // when a removal starts (after power references are refused, before the interfaces go). A test
  // makes something happen at that moment of the sequence; a wait in the hook holds the sequence
  // there. An empty hook removes it.
  virtual void setStepHook(std::function<void(const std::string& step)> hook) = 0;
  virtual std::u16string interfaceLink() const = 0;
  virtual WDFDEVICE handle() const = 0;
  // Requests the queues hold that the driver has not been given yet (default, then sequential).
  virtual size_t queuedRequests() const = 0;
  // The port the device's USB target transfers through (fault injector, recorder, strict mode);
  // null for a device plugged without a USB backend.
  virtual platform::usb::UsbPort* usbPort() const = 0;
};

// The power state of a framework device (for test device classes that record it).
PowerState powerStateOf(WDFDEVICE device);

// The power policy a device's driver assigned, as the host sees it.
struct PowerPolicy {
  bool idleAssigned = false;
  bool idleEnabled = false;
  ULONG idleTimeoutMs = 0;
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES idleCaps = IdleCapsInvalid;
  WDF_POWER_DEVICE_STATE idleDxState = WdfPowerDeviceInvalid;
  bool sxWakeEnabled = false;
};
PowerPolicy powerPolicyOf(RuntimeDevice* device);

// Memory objects (WdfMemoryCreate) that the driver has not deleted yet, in the whole process.
size_t liveMemoryObjects();
// WdfIoTargetStart / WdfIoTargetStop calls made with a NULL target, in order (the call's name).
std::vector<std::string> nullTargetRecords();

}  // namespace platform::umdf
