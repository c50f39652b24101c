// The device object: construction, hardware preparation and release, and the power entry points
// the framework callbacks forward to.
#include "BioDev.h"

#include <cstdio>
#include <new>

#include "DevState.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "Edition.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"
#include "sdcpcli_sha256.h"

// Creates the device object for one sensor, prepares it for use, releases it, and handles surprise
// removal. The constructor creates the state objects, seven critical sections and two manual-reset
// events. PrepareHardware then builds, in order, the USB target, the sensor link and the service
// link. It reads the sensor's identifier and its information and capability blocks, and turns
// capability bits into 0/1 flags. ReleaseHardware first ends the power session and stops timers,
// display notifications, the capture-wait thread and the deletion worker, all of which can still
// reach the links. It then destroys the sensor link before the service link.
CBioDev::CBioDev(WDFDEVICE device) : Device(device) {
  CreateDeviceStates();
  InitializeCriticalSection(&DeviceLock);
  InitializeCriticalSection(&StateLock);
  InitializeCriticalSection(&StateIndexLock);
  InitializeCriticalSection(&DeleteLock);
  InitializeCriticalSection(&SlotCommandLock);
  InitializeCriticalSection(&SensorModeLock);
  InitializeCriticalSection(&ImageLock);
  // This event starts clear. PrepareHardware refuses to start when it could not be made, but a
  // null SessionCommandsDone is tolerated.
  CaptureStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Set while no command of the power session is under way.
  SessionCommandsDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

// The critical sections are deleted here, so no thread may still use them. ReleaseHardware waits
// for the deletion worker and stops the capture-wait thread before the object can go.
CBioDev::~CBioDev() {
  DeleteDeviceStates();
  // The enrolment pipe goes with the object that made it.
  if (EnrollRecordPipeHandle != INVALID_HANDLE_VALUE) {
    DisconnectNamedPipe(EnrollRecordPipeHandle);
    CloseHandle(EnrollRecordPipeHandle);
  }
  if (ImageBuffer != nullptr) HeapFree(GetProcessHeap(), 0, ImageBuffer);
  DeleteCriticalSection(&ImageLock);
  DeleteCriticalSection(&SensorModeLock);
  DeleteCriticalSection(&SlotCommandLock);
  DeleteCriticalSection(&DeleteLock);
  DeleteCriticalSection(&StateIndexLock);
  DeleteCriticalSection(&StateLock);
  DeleteCriticalSection(&DeviceLock);
  if (CaptureStopEvent != nullptr) CloseHandle(CaptureStopEvent);
  if (SessionCommandsDone != nullptr) CloseHandle(SessionCommandsDone);
}

// Any failure returns at once without tearing down what was already created. Later steps depend on
// earlier ones: the links need UsbDevice, and every block read needs ServiceLink.
NTSTATUS CBioDev::PrepareHardware() {
  // Without its states or the capture-wait thread's stop event the device could never finish a
  // capture: it does not start.
  for (const CDevState* state : States)
    if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (CaptureStopEvent == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no capture stop event");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &UsbDevice);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s USB target device %!STATUS!", SensorIdHashText, status);
    return status;
  }
  // The sensor link first: it sets up the process-wide sensor lock that the service link uses.
  status = SensorLinkCreate(Device, UsbDevice, &SensorLink);
  // The check is against zero, not NT_SUCCESS, so informational and warning codes also stop the
  // start.
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor link %!STATUS!", SensorIdHashText, status);
    return status;
  }
  status = SensorServiceCreate(UsbDevice, &ServiceLink);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s service link %!STATUS!", SensorIdHashText, status);
    return status;
  }
  status = QueryRemoteWakeSupport();
  if (status != 0) return status;

  // A failed identifier read is only traced. The hash below is then computed over whatever
  // SensorUniqueId holds, which starts zeroed. Every trace before the hex conversion prints an
  // empty identifier text.
  NTSTATUS idStatus = ServiceLink->ReadSensorId(SensorUniqueId, sizeof(SensorUniqueId));
  if (idStatus != 0)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor id read failed 0x%08X", SensorIdHashText,
                static_cast<unsigned>(idStatus));
  int hashStatus = sdcpcli_sha256(SensorUniqueId, sizeof(SensorUniqueId), SensorIdHash, sizeof(SensorIdHash));
  if (hashStatus != 0) TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor id hash %d", SensorIdHashText, hashStatus);
  // A 32-byte digest gives 64 hex characters plus the terminator, which exactly fills the
  // 65-character field.
  BytesToHex(SensorIdHash, sizeof(SensorIdHash), SensorIdHashText, sizeof(SensorIdHashText));

  // The capture path tests for build 26100 or later.
  std::memset(&OsBuild, 0, sizeof(OsBuild));
  OsBuild.Version.dwOSVersionInfoSize = sizeof(OsBuild.Version);
  OsBuild.Version.dwMajorVersion = 10;
  OsBuild.Version.dwBuildNumber = 26100;
  // The mask tests only the build number, so the major version set above takes no part in the
  // comparison. Any build of 26100 or more passes.
  OsBuild.ConditionMask = VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL);

  // The result is ignored; SetPnpCapabilities returns success unconditionally.
  SetPnpCapabilities();

  ULONG length = 0;
  NTSTATUS idsStatus = HardwareId.Buffer == nullptr
                            ? STATUS_INSUFFICIENT_RESOURCES
                            : WdfDeviceQueryProperty(Device, DevicePropertyHardwareID, HardwareId.Capacity,
                                                     HardwareId.Buffer, &length);
  // A missing buffer is treated like a failed query. Zeroing length makes the parsers below see an
  // empty list rather than partial data.
  if (!NT_SUCCESS(idsStatus)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s hardware ids %!STATUS!", SensorIdHashText, idsStatus);
    length = 0;
  }
  HardwareId.SetLength(length);
  // Parsing may allocate. An allocation failure is turned into a status instead of leaving
  // PrepareHardware as an exception.
  try {
    HardwareId.SplitStrings();
    HardwareId.ParseIds();
  } catch (const std::bad_alloc&) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s hardware ids: no memory", SensorIdHashText);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s vendor 0x%04X product 0x%04X revision 0x%04X",
              SensorIdHashText, HardwareId.VendorId, HardwareId.ProductId, HardwareId.Revision);

  const struct {
    UCHAR block;
    UCHAR* buffer;
  } blocks[] = {{8, InfoBlock8}, {10, FirmwareVersionBlock}, {11, InfoBlock11}, {12, InfoBlock12}};
  for (const auto& b : blocks) {
    // Each block is cleared first, so bytes a short read does not fill stay zero. The first
    // failing read aborts the start.
    std::memset(b.buffer, 0, 8);
    status = ServiceLink->ReadInfoBlock(b.block, b.buffer, 8);
    if (status != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s information block %u %!STATUS!", SensorIdHashText, b.block,
                  status);
      return status;
    }
  }
  const UCHAR* fw = FirmwareVersionBlock;
  static const char* const kBuildKinds[] = {"release", "debug", "factory", "factory debug"};
  // The version bytes print from high to low: {0x10,0x20,0x03,0x01} gives V01.03.2010. The build
  // kind takes bit 0 of byte 4 as index bit 0 and bit 2 as index bit 1. For example, 0x05 gives 3,
  // "factory debug", and 0x04 gives 2, "factory". The index is therefore always within the four
  // names.
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s firmware V%02x.%02x.%02x%02x (%s build)", SensorIdHashText,
              fw[3], fw[2], fw[1], fw[0], kBuildKinds[(InfoBlock12[4] & 0x1) | ((InfoBlock12[4] >> 1) & 0x2)]);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s block 12 %02X %02X %02X %02X", SensorIdHashText,
              InfoBlock12[0], InfoBlock12[1], InfoBlock12[2], InfoBlock12[3]);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s block 11 %02X %02X %02X %02X %02X %02X %02X %02X",
              SensorIdHashText, InfoBlock11[0], InfoBlock11[1], InfoBlock11[2], InfoBlock11[3], InfoBlock11[4],
              InfoBlock11[5], InfoBlock11[6], InfoBlock11[7]);

  UCHAR mode = 0xFF;
  // The read's result is ignored. If the read fails, mode keeps 0xFF, which counts as operational;
  // only a mode of 0 marks the sensor not operational.
  ServiceLink->ReadOperatingMode(&mode);
  NotOperational = mode == 0 ? 1 : 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s operating mode %u, not operational %u", SensorIdHashText,
              mode, NotOperational);
  // The check applies only to an operational sensor, and it rejects only when both bytes are low.
  // For example, 3 and 1 are rejected, while 4 and 0 or 3 and 2 pass.
  if (NotOperational == 0 && InfoBlock12[5] < 4 && InfoBlock12[6] < 2) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s unsupported sensor: block 12 bytes 5, 6 = %u, %u",
                SensorIdHashText, InfoBlock12[5], InfoBlock12[6]);
    return STATUS_UNSUCCESSFUL;
  }

  std::memset(CapabilityBlock, 0, sizeof(CapabilityBlock));
  status = ServiceLink->ReadInfoBlock(13, CapabilityBlock, sizeof(CapabilityBlock));
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s capability block %!STATUS!", SensorIdHashText, status);
    return status;
  }
  // The flags must be set before the next line, which tests CapEventLog.
  SetCapabilityFlags();
  if (CapEventLog) ReportStartupEvent();

  // The handler is process-wide. The flag records that this object added it, so ReleaseHardware
  // removes only what was added. A failure here does not stop the start.
  if (SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
    ConsoleHandlerInstalled = 1;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s console handler: error %u", SensorIdHashText, GetLastError());
  }
  return STATUS_SUCCESS;
}

// Each table entry maps one bit of capability bytes 0 to 2 to its own flag. Bits the table does
// not name, such as 0x02 of byte 0, leave no trace in any flag.
void CBioDev::SetCapabilityFlags() {
  const UCHAR* c = CapabilityBlock;
  const struct {
    ULONG* flag;
    UCHAR byte;
    UCHAR mask;
    const char* name;
  } flags[] = {
      {&CapLongTemplateEntries, 0, 0x01, "long template entries"},
      {&CapDeactivate, 0, 0x04, "deactivate"},
      {&CapCaptureSensorMode, 0, 0x08, "capture sensor mode"},
      {&CapIdentityHash, 0, 0x10, "identity hash"},
      {&CapCaptureHoldsIdle, 0, 0x20, "capture holds idle"},
      {&CapLowPowerPoll, 0, 0x40, "low-power poll"},
      {&CapSwipeSensor, 0, 0x80, "swipe sensor"},
      {&CapFingerLiftWait, 1, 0x08, "finger-lift wait"},
      {&CapInterruptReader, 1, 0x10, "interrupt reader"},
      {&CapDisplaySensorMode, 1, 0x20, "display sensor mode"},
      {&CapDisplayOffSuspend, 2, 0x02, "display-off suspend"},
      {&CapEventLog, 2, 0x04, "event log"},
  };
  for (const auto& f : flags) {
    *f.flag = (c[f.byte] & f.mask) != 0 ? 1 : 0;
    if (*f.flag) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capability: %s", SensorIdHashText, f.name);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s capability bytes %02X %02X %02X, value %u", SensorIdHashText,
              c[0], c[1], c[2], static_cast<unsigned>((c[2] & 0x01) * 4 + (c[1] >> 6)));
}

// The start-up report to the event log: each line is appended to the text built so far.
void CBioDev::ReportStartupEvent() {
  char text[2048] = {};
  size_t used = 0;
  auto append = [&](const char* format, auto... args) {
    // snprintf returns the length it would have written, so used is clamped to 2047 and the text
    // always stays terminated. A negative return leaves used unchanged, and once the text is full,
    // further lines are dropped.
    if (used >= sizeof(text) - 1) return;
    int n = std::snprintf(text + used, sizeof(text) - used, format, args...);
    if (n > 0) used = std::min(sizeof(text) - 1, used + static_cast<size_t>(n));
  };
  DWORD ms = 0;
  DWORD ls = 0;
  GetModuleFileVersion(&ms, &ls, DriverModuleName);
  append("EventData: { \n EventID: %d\n", static_cast<int>(GetCurrentProcessId()));
  // Each version DWORD holds two 16-bit parts, high word first. For example, ms 0x00020001 and ls
  // 0x00030004 give 2.1.3.4. Both start at zero before the lookup.
  append(" Driver version: %d.%d.%d.%d\n", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
         static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
  const UCHAR* fw = FirmwareVersionBlock;
  append(" Fw Version: V%02x.%02x.%02x%02x\n}", fw[3], fw[2], fw[1], fw[0]);
  ReportDriverEvent(text);
}

NTSTATUS CBioDev::QueryRemoteWakeSupport() {
  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  NTSTATUS status = WdfUsbTargetDeviceRetrieveInformation(UsbDevice, &info);
  if (!NT_SUCCESS(status)) {
    // RemoteWakeCapable defaults to 1, so it is cleared explicitly before the failure is returned.
    // The failure also fails PrepareHardware.
    RemoteWakeCapable = 0;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s device information %!STATUS!", SensorIdHashText, status);
    return status;
  }
  // This stores the masked trait bit itself, not 0 or 1, and the trace below tests it only as a
  // boolean.
  RemoteWakeCapable = info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s remote wake %s", SensorIdHashText,
              RemoteWakeCapable ? "TRUE" : "FALSE");
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::SetPnpCapabilities() {
  WDF_DEVICE_PNP_CAPABILITIES caps;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
  // Only these two tri-state fields are forced; every other capability keeps the value the INIT
  // macro gave it.
  caps.Removable = WdfFalse;
  caps.SurpriseRemovalOK = WdfTrue;
  caps.Address = 0xFFFFFFFFu;
  caps.UINumber = 0xFFFFFFFFu;
  WdfDeviceSetPnpCapabilities(Device, &caps);
  return STATUS_SUCCESS;
}

NTSTATUS CBioDev::ReleaseHardware() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s release hardware", SensorIdHashText);
  // Ending the session first means no follow-up, deletion or display command is on the bus once
  // the links are destroyed below. Marking the object departing makes a capture that arrives later
  // answer without sending.
  EndPowerSession();
  MarkDeparting();
  // The one-shot timers may still fire into this object and its links: stop them first, waiting
  // for a callback that is running.
  if (WakeTimer != nullptr) WdfTimerStop(WakeTimer, TRUE);
  if (MaintenanceTimer != nullptr) WdfTimerStop(MaintenanceTimer, TRUE);
  // No display callback may resubmit or stop a capture while the capture is forgotten below: the
  // unregistration waits for a callback in progress.
  if (PowerSettingHandle != nullptr) {
    DWORD unregistered = PowerSettingUnregisterNotification(PowerSettingHandle);
    if (unregistered != ERROR_SUCCESS)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s display notification removal: error %u", SensorIdHashText,
                  unregistered);
    PowerSettingHandle = nullptr;
    PowerSettingRegistered = 0;
  }
  // The capture-wait thread is stopped before the kept capture is forgotten, so the thread cannot
  // complete or poll a request that is being dropped.
  StopCaptureWaitThread();
  ForgetKeptCapture();
  if (LoggingProviderRegistered) {
    UnregisterLoggingProvider();
    LoggingProviderRegistered = 0;
  }
  if (ConsoleHandlerInstalled) {
    if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s console handler removal: error %u", SensorIdHashText,
                  GetLastError());
    ConsoleHandlerInstalled = 0;
  }
  // The deletion worker ends at once now that the device goes (it takes DeleteLock as it ends, so the
  // wait is outside it); what it leaves owed is carried over by the caller.
  EnterCriticalSection(&DeleteLock);
  HANDLE deleteWorker = DeleteWorkerThread;
  DeleteWorkerThread = nullptr;
  LeaveCriticalSection(&DeleteLock);
  if (deleteWorker != nullptr) {
    // This wait is unbounded and relies on the worker noticing the departure and ending.
    WaitForSingleObject(deleteWorker, INFINITE);
    CloseHandle(deleteWorker);
  }
  // The sensor link goes first and the service link after it: the order the lock was made in.
  if (SensorLink != nullptr) {
    NTSTATUS status = SensorLinkDestroy(SensorLink);
    SensorLink = nullptr;
    if (status != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor link destroy %!STATUS!", SensorIdHashText, status);
      return status;
    }
  }
  if (ServiceLink != nullptr) {
    NTSTATUS status = SensorServiceDestroy(ServiceLink);
    ServiceLink = nullptr;
    if (status != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s service link destroy %!STATUS!", SensorIdHashText, status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// This only stops traffic; the links stay until ReleaseHardware. ReleaseHardware repeats both
// calls, so each must tolerate running twice.
void CBioDev::OnSurpriseRemoval() {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s sensor removed", SensorIdHashText);
  // The sensor is gone: follow-ups still waiting send nothing more, and no capture waiting to start
  // is started on it.
  EndPowerSession();
  MarkDeparting();
}

// The handler is static and reaches no device object. Returning TRUE claims the event, so later
// handlers in the chain are not called; only a shutdown is claimed, while close, logoff and other
// events pass on.
BOOL WINAPI CBioDev::ConsoleCtrlHandler(DWORD controlType) {
  switch (controlType) {
    case CTRL_CLOSE_EVENT:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "console close");
      return FALSE;
    case CTRL_LOGOFF_EVENT:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "console logoff");
      return FALSE;
    case CTRL_SHUTDOWN_EVENT:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "console shutdown");
      return TRUE;
    default:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "console event %u", controlType);
      return FALSE;
  }
}

// Editions define their own factory; without one, device add gets no object and fails.
__attribute__((weak)) CBioDev* CreateEditionBioDev(WDFDEVICE device) {
  UNREFERENCED_PARAMETER(device);
  return nullptr;
}
