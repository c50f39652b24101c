#include "runtime_driver.h"

namespace rtdriver {

std::function<void(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG)> onRequest;
std::function<void(WDFREQUEST)> onCancel;
std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> onStop;
std::function<void(WDF_POWER_DEVICE_STATE)> onD0Entry;
std::function<void(WDF_POWER_DEVICE_STATE)> onD0Exit;
std::function<void()> onReleaseHardware;
ULONG idleTimeoutMs = 0;
DEVICE_POWER_STATE idleDxState = PowerDeviceUnspecified;
WDFDEVICE device = nullptr;
WDFQUEUE defaultQueue = nullptr;
WDFQUEUE sequential = nullptr;
std::atomic<WDF_POWER_DEVICE_STATE> lastD0ExitTarget{WdfPowerDeviceInvalid};
std::atomic<WDF_POWER_DEVICE_STATE> lastD0EntryPrevious{WdfPowerDeviceInvalid};

void OnCancel(WDFREQUEST r) { onCancel(r); }

void resetHooks() {
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) { WdfRequestComplete(r, STATUS_SUCCESS); };
  onCancel = [](WDFREQUEST r) { WdfRequestComplete(r, STATUS_CANCELLED); };
  onStop = nullptr;
  onD0Entry = nullptr;
  onD0Exit = nullptr;
  onReleaseHardware = nullptr;
  idleTimeoutMs = 0;
  idleDxState = PowerDeviceUnspecified;
  lastD0ExitTarget = WdfPowerDeviceInvalid;
  lastD0EntryPrevious = WdfPowerDeviceInvalid;
}

namespace {

void OnRequest(WDFQUEUE q, WDFREQUEST r, size_t out, size_t in, ULONG code) { onRequest(q, r, out, in, code); }

void OnStop(WDFQUEUE q, WDFREQUEST r, ULONG flags) {
  if (onStop) onStop(q, r, flags);
}

NTSTATUS OnD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  lastD0EntryPrevious = previous;
  if (onD0Entry) onD0Entry(previous);
  return STATUS_SUCCESS;
}

NTSTATUS OnD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  lastD0ExitTarget = target;
  if (onD0Exit) onD0Exit(target);
  return STATUS_SUCCESS;
}

NTSTATUS OnPrepare(WDFDEVICE dev, WDFCMRESLIST, WDFCMRESLIST) {
  if (idleTimeoutMs == 0) return STATUS_SUCCESS;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
  idle.IdleTimeout = idleTimeoutMs;
  if (idleDxState != PowerDeviceUnspecified) idle.DxState = idleDxState;
  return WdfDeviceAssignS0IdleSettings(dev, &idle);
}

NTSTATUS OnRelease(WDFDEVICE, WDFCMRESLIST) {
  if (onReleaseHardware) onReleaseHardware();
  return STATUS_SUCCESS;
}

NTSTATUS OnAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = OnPrepare;
  pnp.EvtDeviceReleaseHardware = OnRelease;
  pnp.EvtDeviceD0Entry = OnD0Entry;
  pnp.EvtDeviceD0Exit = OnD0Exit;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);
  NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(s)) return s;
  static const GUID kInterface = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  s = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
  if (!NT_SUCCESS(s)) return s;
  WDF_IO_QUEUE_CONFIG c;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&c, WdfIoQueueDispatchParallel);
  c.PowerManaged = WdfFalse;
  c.EvtIoDeviceControl = OnRequest;
  c.EvtIoStop = OnStop;
  s = WdfIoQueueCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &defaultQueue);
  if (!NT_SUCCESS(s)) return s;
  WDF_IO_QUEUE_CONFIG_INIT(&c, WdfIoQueueDispatchSequential);
  c.PowerManaged = WdfTrue;
  c.EvtIoDeviceControl = OnRequest;
  c.EvtIoStop = OnStop;
  return WdfIoQueueCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &sequential);
}

}  // namespace
}  // namespace rtdriver

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, rtdriver::OnAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
