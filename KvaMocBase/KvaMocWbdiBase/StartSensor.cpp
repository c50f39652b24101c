// The sensor's start sequence, run by each edition's PrepareHardware after the base, and the idle
// policies the capture and power paths switch between.
#include "BioDev.h"
#include "DevState.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "FirmwareUpdate.h"
#include "HostIdentity.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"

// Completion and failure callbacks for the interrupt pipe's continuous reader; StartSensor hands
// their addresses to the framework.
EVT_WDF_USB_READER_COMPLETION_ROUTINE OnInterruptReadComplete;
EVT_WDF_USB_READERS_FAILED OnInterruptReadersFailed;

namespace {

// Reads of the template table the host-slot binding may try again after a refusal, and the pause
// before each.
constexpr ULONG kHostSlotBindRetries = 2;
constexpr DWORD kHostSlotBindPauseMs = 50;

// One-shot timer on the framework device, run at passive level without serialisation.
NTSTATUS CreateDeviceTimer(WDFDEVICE device, PFN_WDF_TIMER routine, WDFTIMER* timer) {
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, routine);
  config.Period = 0;
  // A passive-level timer runs without automatic serialisation, so any routine given here has to
  // guard shared device state itself.
  config.AutomaticSerialization = FALSE;
  config.TolerableDelay = 0;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // Parenting the timer to the device makes the framework delete it with the device, so no caller
  // deletes it.
  attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  attributes.SynchronizationScope = WdfSynchronizationScopeNone;
  // The handle in `timer` is valid only when this returns success, and the timer is created but
  // not started.
  return WdfTimerCreate(&config, &attributes, timer);
}

// Byte 3 is the most significant. For example, VersionIs(v, 3, 3, 0, 8) holds for v = {8, 0, 3,
// 3}. `bytes` must have at least four bytes.
bool VersionIs(const UCHAR* bytes, UCHAR b3, UCHAR b2, UCHAR b1, UCHAR b0) {
  return bytes[3] == b3 && bytes[2] == b2 && bytes[1] == b1 && bytes[0] == b0;
}

}  // namespace

// `vendorIds` lists `count` vendor IDs served by the calling edition, and null skips the firmware
// resource check. Any failure before the interrupt reader stops the rest of the start.
NTSTATUS CBioDev::StartSensor(const ULONG* vendorIds, ULONG count) {
  if (NotOperational) {
    // A non-operational sensor counts as started, so preparing the hardware still succeeds.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s sensor not operational: not started", SensorIdHashText);
    return STATUS_SUCCESS;
  }
  NTSTATUS status = ServiceLink->InitializeSensor(0);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s initialise sensor 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
    return status;
  }
  status = ServiceLink->ReadSensorParameters(SensorParameters);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor parameters 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
    return status;
  }
  // The sample value must be at least 2, and a sensor reporting 0 or 1 fails the start.
  if (SensorParameters[0] < 2) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s enrolment sample value %u is too small", SensorIdHashText,
                SensorParameters[0]);
    return STATUS_UNSUCCESSFUL;
  }
  // Bytes 2 and 3 are overwritten after the read, so later readers of SensorParameters see these
  // two capability flags, each cut to its low byte, in place of what the sensor sent.
  TemplateSlotCount = SensorParameters[1];
  SensorParameters[2] = static_cast<UCHAR>(CapLongTemplateEntries);
  SensorParameters[3] = static_cast<UCHAR>(CapIdentityHash);

  // The host slot binding further on needs this UUID, so a multi-host sensor fails here, before
  // any firmware work.
  if (CapLongTemplateEntries && !ReadSmbiosSystemUuid(HostUuid)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s multi-host sensor without a system UUID", SensorIdHashText);
    return STATUS_UNSUCCESSFUL;
  }

  // A newer firmware image among the driver's resources, for this edition's devices only.
  if (vendorIds != nullptr) {
    // 0 means no resource. The whole map is scanned and the last matching entry wins. With `count`
    // 0 no vendor is listed and nothing is checked.
    ULONG resourceId = 0;
    for (const auto& [productId, resource] : FirmwareResourceMap) {
      bool vendorListed = false;
      for (ULONG i = 0; i < count; ++i)
        if (vendorIds[i] == HardwareId.VendorId) vendorListed = true;
      if (vendorListed && productId == HardwareId.ProductId) resourceId = resource;
    }
    if (resourceId != 0 && CheckFirmwareResource(resourceId)) {
      // With no current state the resource is checked but nobody is told of it.
      if (CDevState* state = GetCurrentState()) state->OnFirmwareResource(resourceId);
    }
  }

  // After a successful restart the start ends here with the flag cleared, and host binding, idle
  // policy, timers and reader are all skipped. A failed restart is traced, and the normal start
  // follows with the flag left set.
  if (FirmwareUpdated) {
    // The erase runs only for that vendor with that flashed image version, and its result is
    // ignored.
    if (HardwareId.VendorId == ModuleVendorIdA && VersionIs(FlashedImageVersion, 0xF0, 0x29, 0x00, 0x00))
      ServiceLink->EraseFlashRange();
    NTSTATUS restart = SensorLink->RestartSensor();
    if (restart == 0) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s restarted with new firmware", SensorIdHashText);
      FirmwareUpdated = 0;
      return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s restart after update 0x%08X", SensorIdHashText,
                static_cast<unsigned>(restart));
  }

  if (CapLongTemplateEntries) {
    // Enrolments made without this computer's host slot would be stored under no host and purged
    // at the next start: the start fails instead, unless one of a few more reads succeeds (a sensor
    // may refuse the read now and then).
    status = SensorLink->BindHostSlot();
    // With 2 retries the binding is tried at most three times, and if every attempt fails the
    // pauses add up to 100 ms.
    for (ULONG retry = 0; status != 0 && retry < kHostSlotBindRetries; ++retry) {
      Sleep(kHostSlotBindPauseMs);
      status = SensorLink->BindHostSlot();
    }
    // The last attempt's status fails the start.
    if (status != 0) return status;
  }
  // This has to run before the idle policy, which uses IdleTimeout. Its result is ignored because
  // a failure leaves the 500 ms default.
  ReadIdleTimeout();
  status = SetIdleWithoutWake();
  if (!NT_SUCCESS(status)) return status;

  // Only low-power polling sensors get the wake timer, and failing to create it fails the start.
  if (CapLowPowerPoll) {
    status = CreateDeviceTimer(Device, EvtCaptureWakeTimer, &WakeTimer);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s wake timer %!STATUS!", SensorIdHashText, status);
      return status;
    }
  }

  // A reader failure is held here rather than returned at once, so the module flash below still
  // runs.
  NTSTATUS result = STATUS_SUCCESS;
  if (CapInterruptReader) {
    // The returned status is ignored. A missing interface leaves InterruptPipe as it was, and that
    // falls to the no-pipe branch below.
    SelectInterruptPipes();
    HRESULT registered = RegisterLoggingProvider();
    LoggingProviderRegistered = SUCCEEDED(registered) ? 1 : 0;
    // A registration failure is only traced, and the start goes on.
    if (FAILED(registered))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TraceLogging registration 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(registered));
    if (InterruptPipe != nullptr) {
      WDF_USB_CONTINUOUS_READER_CONFIG reader;
      // Each read transfers one byte and completes with this object as its context.
      WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&reader, OnInterruptReadComplete, this, 1);
      reader.EvtUsbTargetPipeReadersFailed = OnInterruptReadersFailed;
      NTSTATUS readerStatus = WdfUsbTargetPipeConfigContinuousReader(InterruptPipe, &reader);
      if (!NT_SUCCESS(readerStatus)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s interrupt reader %!STATUS!", SensorIdHashText, readerStatus);
        result = readerStatus;  // the start fails, after the work-around below
      }
    } else {
      // A sensor without endpoint 0x83 starts without a reader and without an error.
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no interrupt pipe 0x83: no reader", SensorIdHashText);
    }
  }

  // A one-time flash sequence for one sensor module with one firmware version.
  if (HardwareId.VendorId == ModuleVendorIdB && HardwareId.ProductId == ModuleProductIdB) {
    // FirmwareVersionBlock {8, 0, 3, 3} is the one version that flashes, and it would be traced as
    // V03.03.0008.
    if (!VersionIs(FirmwareVersionBlock, 3, 3, 0, 8)) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s module firmware V%02x.%02x.%02x%02x needs no flash",
                  SensorIdHashText, FirmwareVersionBlock[3], FirmwareVersionBlock[2], FirmwareVersionBlock[1],
                  FirmwareVersionBlock[0]);
    } else if (DriverStateContains(WdfGetDriver(), SensorUniqueId)) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s module flash already done", SensorIdHashText);
    } else if (NTSTATUS marker = ServiceLink->SetFlashMarker(); marker != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s flash marker %!STATUS!", SensorIdHashText, marker);
    } else {
      // The pending flag is set before the timer exists and is cleared again if the timer can't be
      // created. An existing timer is reused, and none is started here.
      ModuleFlashPending = 1;
      if (MaintenanceTimer == nullptr) {
        NTSTATUS timer = CreateDeviceTimer(Device, EvtMaintenanceTimer, &MaintenanceTimer);
        if (!NT_SUCCESS(timer)) {
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s maintenance timer %!STATUS!", SensorIdHashText, timer);
          ModuleFlashPending = 0;
        }
      }
    }
  }
  return result;
}

// The 500 ms default is set first, so every failure path leaves it in place. This returns true
// only when the registry value was read.
bool CBioDev::ReadIdleTimeout() {
  IdleTimeout = 500;
  WDFKEY key = nullptr;
  NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s device key %!STATUS!", SensorIdHashText, status);
    return false;
  }
  DECLARE_CONST_UNICODE_STRING(name, u"IdleTimeout");
  ULONG value = 0;
  ULONG got = 0;
  ULONG type = 0;
  // The buffer holds four bytes and the value type is not checked. A longer value fails and is
  // traced below, keeping the default.
  status = WdfRegistryQueryValue(key, &name, sizeof(value), &value, &got, &type);
  // The key is closed before the status is examined, so no path leaks it.
  WdfRegistryClose(key);
  if (NT_SUCCESS(status)) {
    IdleTimeout = value;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s idle time-out %u ms", SensorIdHashText, value);
    return true;
  }
  // A missing value is the normal case and is not traced.
  if (status != STATUS_OBJECT_NAME_NOT_FOUND)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s idle time-out %!STATUS!", SensorIdHashText, status);
  return false;
}

NTSTATUS CBioDev::SelectInterruptPipes() {
  // Only interface 0 is searched.
  WDFUSBINTERFACE usbInterface = WdfUsbTargetDeviceGetInterface(UsbDevice, 0);
  if (usbInterface == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no interface 0", SensorIdHashText);
    return STATUS_INVALID_HANDLE;
  }
  UCHAR pipes = WdfUsbInterfaceGetNumConfiguredPipes(usbInterface);
  for (UCHAR i = 0; i < pipes; ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usbInterface, i, &info);
    if (pipe == nullptr) continue;
    // The packet size check is turned off on every configured pipe, interrupt or not, before the
    // type filter.
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    if (info.PipeType != WdfUsbPipeTypeInterrupt) continue;
    // With bit 7 set these are IN endpoints 3 and 4. A later pipe with the same address replaces
    // an earlier one.
    if (info.EndpointAddress == 0x83) {
      InterruptPipe = pipe;
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s interrupt pipe 0x83", SensorIdHashText);
    } else if (info.EndpointAddress == 0x84) {
      SecondInterruptPipe = pipe;
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s interrupt pipe 0x84", SensorIdHashText);
    }
  }
  // This succeeds even when neither pipe was found, leaving both members as they were.
  return STATUS_SUCCESS;
}

namespace {

// The wake user-control and wake-enabled fields are read only when AssignIdlePolicy is called with
// `withWake` set.
struct IdlePolicy {
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps;
  DEVICE_POWER_STATE dxState;
  ULONG idleTimeout;
  WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE timeoutType;
  WDF_POWER_POLICY_SX_WAKE_USER_CONTROL wakeUserControl;
  WDF_TRI_STATE wakeEnabled;
};

// The S0 idle settings of a policy; the Sx wake settings follow only when `withWake` is set.
NTSTATUS AssignIdlePolicy(WDFDEVICE device, const IdlePolicy& p, bool withWake, const char* hash) {
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, p.caps);
  idle.DxState = p.dxState;
  idle.IdleTimeout = p.idleTimeout;
  idle.UserControlOfIdleSettings = IdleAllowUserControl;
  idle.Enabled = WdfTrue;
  idle.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
  idle.IdleTimeoutType = p.timeoutType;
  idle.ExcludeD3Cold = WdfUseDefault;
  // The S0 settings go first, and if they fail the wake settings are not touched.
  NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &idle);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s S0 idle settings %!STATUS!", hash, status);
    return status;
  }
  if (!withWake) return STATUS_SUCCESS;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
  // PowerDeviceMaximum lets the framework choose the lowest-powered state from which the device
  // can still wake the system.
  wake.DxState = PowerDeviceMaximum;
  wake.UserControlOfWakeSettings = p.wakeUserControl;
  wake.Enabled = p.wakeEnabled;
  wake.IndicateChildWakeOnParentWake = FALSE;
  status = WdfDeviceAssignSxWakeSettings(device, &wake);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s Sx wake settings %!STATUS!", hash, status);
  return status;
}

}  // namespace

// The normal policy; also what the capture and power paths go back to after SetIdleWithWake.
NTSTATUS CBioDev::SetIdleWithoutWake() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s idle without wake", SensorIdHashText);
  // A remote-wake device idles to D2 with IdleTimeout as a hint to the system and its Sx wake
  // disabled. Any other device idles to D3 with a driver-managed time-out of 0 and gets no Sx
  // settings.
  IdlePolicy policy = RemoteWakeCapable
                          ? IdlePolicy{IdleCannotWakeFromS0, PowerDeviceD2, IdleTimeout, SystemManagedIdleTimeoutWithHint,
                                       WakeDoNotAllowUserControl, WdfFalse}
                          : IdlePolicy{IdleCannotWakeFromS0, PowerDeviceD3, 0, DriverManagedIdleTimeout,
                                       WakeDoNotAllowUserControl, WdfFalse};
  return AssignIdlePolicy(Device, policy, RemoteWakeCapable != 0, SensorIdHashText);
}

// While a capture waits in low power: selective suspend with wake armed.
NTSTATUS CBioDev::SetIdleWithWake() {
  // Without remote wake this does nothing and succeeds, so callers need not check the capability.
  if (!RemoteWakeCapable) return STATUS_SUCCESS;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s idle with wake", SensorIdHashText);
  return AssignIdlePolicy(Device,
                          {IdleUsbSelectiveSuspend, PowerDeviceMaximum, IdleTimeout, SystemManagedIdleTimeoutWithHint,
                           WakeAllowUserControl, WdfTrue},
                          true, SensorIdHashText);
}
