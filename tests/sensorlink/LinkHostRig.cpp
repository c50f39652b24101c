#include "LinkHostRig.h"

#include <map>

#include "SensorLinkTrace.h"
#include "wdf.h"
#include "wdfusb.h"

namespace linkhost {
namespace {

std::mutex g_mu;
bool g_links = true;
std::vector<std::unique_ptr<TestDevice>> g_devices;  // in plug order, kept until the host goes
std::map<WDFDEVICE, TestDevice*> g_byHandle;

const GUID kInterface = {0x5D3A7E21, 0x90B4, 0x4C6E, {0x8A, 0x11, 0x2F, 0x6B, 0x40, 0xC9, 0x73, 0x5E}};

TestDevice* deviceOf(WDFDEVICE device) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_byHandle.find(device);
  return it == g_byHandle.end() ? nullptr : it->second;
}

NTSTATUS OnPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  TestDevice* d = deviceOf(device);
  if (d == nullptr) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &d->usb);
  if (!NT_SUCCESS(status) || !g_links) return status;
  // The sensor link first: the service link borrows its lock.
  d->linkStatus = SensorLinkCreate(device, d->usb, &d->link);
  if (!NT_SUCCESS(d->linkStatus)) return d->linkStatus;
  d->serviceStatus = SensorServiceCreate(d->usb, &d->service);
  return d->serviceStatus;
}

NTSTATUS OnRelease(WDFDEVICE device, WDFCMRESLIST) {
  TestDevice* d = deviceOf(device);
  if (d == nullptr) return STATUS_SUCCESS;
  // The sensor link goes first; the service link only after it went.
  if (d->link != nullptr && NT_SUCCESS(SensorLinkDestroy(d->link)) && d->service != nullptr)
    SensorServiceDestroy(d->service);
  d->link = nullptr;
  d->service = nullptr;
  d->released = true;
  return STATUS_SUCCESS;
}

void OnRequest(WDFQUEUE queue, WDFREQUEST request, size_t outLength, size_t inLength, ULONG code) {
  TestDevice* d = deviceOf(WdfIoQueueGetDevice(queue));
  NTSTATUS result = STATUS_NOT_SUPPORTED;
  if (d != nullptr && d->link != nullptr) result = d->link->DispatchSensorIoctl(request, outLength, inLength, code);
  if (d != nullptr) d->noteDispatched(code, result);
  // What the link declines is still this driver's to complete.
  if (result == STATUS_NOT_SUPPORTED) WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
}

NTSTATUS OnAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = OnPrepare;
  pnp.EvtDeviceReleaseHardware = OnRelease;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(status)) return status;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_devices.push_back(std::make_unique<TestDevice>());
    g_devices.back()->device = device;
    g_byHandle[device] = g_devices.back().get();
  }
  status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
  config.EvtIoDeviceControl = OnRequest;
  return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

void OnDriverCleanup(WDFOBJECT driver) { WPP_CLEANUP(WdfDriverWdmGetDriverObject(reinterpret_cast<WDFDRIVER>(driver))); }

}  // namespace
}  // namespace linkhost

// The link's traces are formatted (and their formats checked) while the driver is loaded.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WPP_INIT_TRACING(driverObject, registryPath);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, linkhost::OnAdd);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = linkhost::OnDriverCleanup;
  return WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
}

namespace linkhost {

std::vector<std::pair<ULONG, NTSTATUS>> TestDevice::dispatched() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dispatched_;
}

NTSTATUS TestDevice::lastDispatched() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dispatched_.empty() ? STATUS_PENDING : dispatched_.back().second;
}

void TestDevice::noteDispatched(ULONG code, NTSTATUS result) {
  std::lock_guard<std::mutex> lk(mu_);
  dispatched_.emplace_back(code, result);
}

Host::Host(bool links) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_links = links;
}

Host::~Host() {
  std::vector<TestDevice*> devices;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& d : g_devices) devices.push_back(d.get());
  }
  for (TestDevice* d : devices) {
    if (d->handle != INVALID_HANDLE_VALUE) CloseHandle(d->handle);
    d->handle = INVALID_HANDLE_VALUE;
  }
  host.unload();
  std::lock_guard<std::mutex> lk(g_mu);
  g_byHandle.clear();
  g_devices.clear();
}

TestDevice& Host::plug(simsensor::SimConfig config) { return plug(simsensor::SimSensor::create(std::move(config))); }

TestDevice& Host::plug(std::shared_ptr<simsensor::SimSensor> sensor) {
  if (!host.loaded()) {
    EXPECT_EQ(host.loadLinked(FxDriverEntryUm, "SensorLinkHostTest.dll"), STATUS_SUCCESS);
  }
  platform::umdf::RuntimeDevice* runtime = host.plug(sensor);
  TestDevice* d = deviceOf(runtime->handle());
  EXPECT_NE(d, nullptr);
  d->runtime = runtime;
  d->sim = std::move(sensor);
  if (runtime->phase() == platform::umdf::DevicePhase::Started) {
    d->handle = CreateFileW(runtime->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(d->handle, INVALID_HANDLE_VALUE);
  }
  return *d;
}

Reply Host::ioctl(TestDevice& device, ULONG code, const Bytes& in, size_t outLength, uint8_t outFill) {
  const size_t before = device.dispatched().size();
  Reply r;
  r.out.assign(outLength, outFill);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = DeviceIoControl(device.handle, code, in.empty() ? nullptr : const_cast<uint8_t*>(in.data()),
                            static_cast<DWORD>(in.size()), r.out.empty() ? nullptr : r.out.data(),
                            static_cast<DWORD>(outLength), nullptr, &ov);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD moved = 0;
  GetOverlappedResult(device.handle, &ov, &moved, TRUE);
  r.status = static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal));
  r.information = ov.InternalHigh;
  CloseHandle(ov.hEvent);
  // The link completes the request before the queue callback that called it returns.
  EXPECT_TRUE(platform::test::runUntil([&] { return device.dispatched().size() > before; }, 1000));
  return r;
}

void Host::remove(TestDevice& device) {
  if (device.handle != INVALID_HANDLE_VALUE) CloseHandle(device.handle);
  device.handle = INVALID_HANDLE_VALUE;
  device.runtime->remove();
}


}  // namespace linkhost
