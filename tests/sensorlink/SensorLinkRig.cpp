/*
 * Implements the link test rig: a small driver whose add-device callback registers only a
 * PrepareHardware handler, which creates the USB target into a file-scope handle, and a Rig that
 * loads that driver once, plugs a backend, then builds the transport, the I/O lock and the command
 * object over the target the last PrepareHardware stored. Teardown runs in the reverse order:
 * command, lock, transport, then the host unload. phases() and blocks() turn the port's transfer
 * recorder and the simulated sensor's exchange log into compact forms for assertions, and
 * clearLogs() empties both so a test can check one step alone.
 */
#include "SensorLinkRig.h"

#include <cstdio>

#include "SensorLinkTrace.h"
#include "wdf.h"
#include "wdfusb.h"

namespace {

// Written by the driver callback and read by the rig; each PrepareHardware overwrites it, so it
// only names the target of the device started last.
WDFUSBDEVICE g_usb = nullptr;

NTSTATUS OnPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  // Reset before the create so that lastUsbDevice() does not go on returning an earlier device's
  // target if this create leaves the handle untouched.
  g_usb = nullptr;
  return WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_usb);
}

// Only PrepareHardware is registered and no queue is created, so the device takes no requests; the
// rig drives the link objects directly through the target.
NTSTATUS OnAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = OnPrepare;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDFDEVICE device = nullptr;
  return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

// Pairs with WPP_INIT_TRACING in DriverEntry, ending tracing when the driver object is cleaned up.
void OnDriverCleanup(WDFOBJECT driver) { WPP_CLEANUP(WdfDriverWdmGetDriverObject(reinterpret_cast<WDFDRIVER>(driver))); }

}  // namespace

// The link's traces are formatted (and their formats checked) while the driver is loaded.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WPP_INIT_TRACING(driverObject, registryPath);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, OnAdd);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = OnDriverCleanup;
  return WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
}

namespace linktest {

WDFUSBDEVICE lastUsbDevice() { return g_usb; }

// The command object uses the transport, so it is destroyed first; the lock is deleted only if
// linkTo initialized it; the host unloads last, after everything built over its USB target is
// gone.
Rig::~Rig() {
  command.reset();
  if (lockInUse_) SensorIoLockDelete();
  transport.reset();
  host.unload();
}

platform::umdf::RuntimeDevice* Rig::plug(std::shared_ptr<platform::usb::UsbDeviceBackend> backend) {
  // The linked driver is loaded on the first plug only; later plugs reuse it.
  if (!loaded_) {
    EXPECT_EQ(host.loadLinked(FxDriverEntryUm, "SensorLinkTest.dll"), STATUS_SUCCESS);
    loaded_ = true;
  }
  device = host.plug(std::move(backend));
  // EXPECT rather than ASSERT, so the device is still returned when the start fails.
  EXPECT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
  return device;
}

void Rig::link(simsensor::SimConfig config) {
  sensor = simsensor::SimSensor::create(std::move(config));
  linkTo(sensor);
}

void Rig::linkTo(std::shared_ptr<platform::usb::UsbDeviceBackend> backend) {
  plug(std::move(backend));
  // Uses the target stored by the PrepareHardware of the device just plugged.
  transport = std::make_unique<CUsbTransport>(lastUsbDevice());
  // On failure ASSERT returns from linkTo here, leaving the lock uninitialized and command null,
  // which the destructor copes with.
  ASSERT_EQ(transport->SelectPipes(), STATUS_SUCCESS);
  SensorIoLockInitialize();
  // Lets the destructor delete the lock exactly when it was initialized.
  lockInUse_ = true;
  command = std::make_unique<CSensorCommand>(transport.get());
}

// A 12-byte bulk OUT, then a 5-byte IN, then a reset of endpoint 0x81 give "OUT12 IN5 RESET81";
// the 24-byte buffer holds the longest of these words.
std::string Rig::phases() {
  std::string s;
  for (const auto& r : port().recorder().all()) {
    char text[24];
    switch (r.kind) {
      case platform::usb::TransferKind::BulkOut: std::snprintf(text, sizeof text, "OUT%zu", r.requested); break;
      case platform::usb::TransferKind::BulkIn: std::snprintf(text, sizeof text, "IN%zu", r.requested); break;
      case platform::usb::TransferKind::ResetPipe: std::snprintf(text, sizeof text, "RESET%02X", r.endpoint); break;
      // Transfer kinds other than the two bulk directions and pipe resets are left out.
      default: continue;
    }
    s += (s.empty() ? "" : " ") + std::string(text);
  }
  return s;
}

std::vector<std::vector<uint8_t>> Rig::blocks() {
  std::vector<std::vector<uint8_t>> out;
  // Needs a simulated sensor: sim() dereferences sensor, which linkTo over another backend leaves
  // null.
  for (const auto& x : sim().log().exchanges()) {
    auto b = x.block.encode();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

void Rig::clearLogs() {
  port().recorder().clear();
  // The sensor log is cleared only when a simulated sensor exists, so this also works after linkTo
  // over another backend.
  if (sensor) sensor->log().clear();
}


// Pads with zeros to 12 bytes, e.g. block({0x06, 0x29}) gives 06 29 and ten zeros; a longer list
// is cut to its first 12 bytes.
std::vector<uint8_t> block(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> b(bytes);
  b.resize(12, 0);
  return b;
}

}  // namespace linktest
