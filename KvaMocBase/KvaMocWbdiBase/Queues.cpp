// The two I/O queues and the routing of each control code: served on the parallel default queue,
// or forwarded to the sequential queue where requests are served one at a time at full power.
#include <windows.h>
#include <wdf.h>
#include <wtsapi32.h>

#include "BioDev.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "MocIoctl.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"

namespace {

enum class Route {
  Handled,    // served here on the default queue
  Capture,    // kept pending by CaptureData
  Vendor,     // completed at once with success
  Forwarded,  // served on the sequential queue
};

struct RouteEntry {
  ULONG first;
  ULONG last;
  Route route;
};

// Codes not listed are not the base's: STATUS_NOT_SUPPORTED, and the caller decides.
constexpr RouteEntry kDefaultQueueRoutes[] = {
    {IOCTL_BIOMETRIC_GET_ATTRIBUTES, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, Route::Handled},
    {IOCTL_BIOMETRIC_CAPTURE_DATA, IOCTL_BIOMETRIC_CAPTURE_DATA, Route::Capture},
    {IOCTL_BIOMETRIC_VENDOR, IOCTL_BIOMETRIC_VENDOR, Route::Vendor},
    {IOCTL_MOC_CONNECT_SECURE, IOCTL_MOC_CONNECT_SECURE, Route::Forwarded},
    {IOCTL_MOC_ENROLL_BEGIN, IOCTL_MOC_DELETE_TEMPLATE, Route::Forwarded},
    {IOCTL_MOC_GET_PARAMETERS, IOCTL_MOC_GET_HOST_UUID, Route::Handled},
    {IOCTL_MOC_MATCH_OUTCOME, IOCTL_MOC_MATCH_OUTCOME, Route::Forwarded},
    {IOCTL_MOC_DUPLICATE_FOUND, IOCTL_MOC_DUPLICATE_FOUND, Route::Forwarded},
    {IOCTL_MOC_ENROLL_CAPACITY, IOCTL_MOC_ENROLL_CAPACITY, Route::Forwarded},
    {IOCTL_MOC_GET_SECURE_FLAG, IOCTL_MOC_GET_SENSOR_ID, Route::Handled},
    {IOCTL_MOC_SET_IMAGE_SIZE, IOCTL_MOC_ENROLL_PIPE, Route::Handled},
    {IOCTL_MOC_GET_IDENTIFY_STATS, IOCTL_MOC_GET_VERSIONS, Route::Handled},
    {IOCTL_MOC_FLASH_FILE, IOCTL_MOC_FLASH_FILE, Route::Forwarded},
    {IOCTL_MOC_FLASH_FILE_RECHECK, IOCTL_MOC_FLASH_FILE_RECHECK, Route::Forwarded},
    {IOCTL_MOC_GET_FEATURE_BITS, IOCTL_MOC_GET_FEATURE_BITS, Route::Handled},
    {IOCTL_MOC_DUMP_IMAGE, IOCTL_MOC_IDENTIFY_REPORT, Route::Handled},
    {IOCTL_MOC_DEACTIVATE, IOCTL_MOC_DEACTIVATE, Route::Forwarded},
};

const RouteEntry* FindRoute(ULONG code) {
  for (const RouteEntry& entry : kDefaultQueueRoutes)
    if (code >= entry.first && code <= entry.last && ((code - entry.first) & 3u) == 0) return &entry;
  return nullptr;
}

// Requests enter on the default queue and reach the sequential queue only by forwarding.
void DispatchFromQueue(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code,
                       bool sequential) {
  DeviceObjectUse use(WdfIoQueueGetDevice(queue));
  CBioDev* object = use.Object();
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no device object for code 0x%X", code);
    WdfRequestComplete(request, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    return;
  }
  NTSTATUS status = sequential ? object->SequentialDeviceControl(request, outputLength, inputLength, code)
                               : object->DeviceControl(request, outputLength, inputLength, code);
  if (status == STATUS_NOT_SUPPORTED) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s code 0x%X is served by nobody", object->SensorIdHashText,
                code);
    WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
  }
}

}  // namespace

NTSTATUS CBioDev::CreateQueues() {
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.PowerManaged = WdfFalse;
  config.EvtIoDeviceControl = EvtIoDeviceControlDefault;
  config.EvtIoStop = EvtIoStop;
  config.Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFFu;
  NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &DefaultQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s default queue %!STATUS!", SensorIdHashText, status);
    return status;
  }
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
  config.PowerManaged = WdfTrue;
  config.EvtIoDeviceControl = EvtIoDeviceControlSequential;
  config.EvtIoStop = EvtIoStop;
  status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &SequentialQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s sequential queue %!STATUS!", SensorIdHashText, status);
    return status;
  }
  return STATUS_SUCCESS;
}

void EvtIoDeviceControlDefault(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                               ULONG code) {
  DispatchFromQueue(queue, request, outputLength, inputLength, code, false);
}

void EvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                                  ULONG code) {
  DispatchFromQueue(queue, request, outputLength, inputLength, code, true);
}

NTSTATUS CBioDev::DeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  UNREFERENCED_PARAMETER(outputLength);
  UNREFERENCED_PARAMETER(inputLength);
  const RouteEntry* entry = FindRoute(code);
  if (entry == nullptr) return STATUS_NOT_SUPPORTED;
  switch (entry->route) {
    case Route::Capture:
      CaptureData(request);
      break;
    case Route::Vendor:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s vendor request", SensorIdHashText);
      WdfRequestComplete(request, STATUS_SUCCESS);
      break;
    case Route::Forwarded:
      ForwardToSequentialQueue(request);
      break;
    case Route::Handled:
      ServeHere(request, code);
      break;
  }
  return STATUS_SUCCESS;
}

// The codes the default queue serves itself.
void CBioDev::ServeHere(WDFREQUEST request, ULONG code) {
  switch (code) {
    case IOCTL_BIOMETRIC_GET_ATTRIBUTES: HandleGetAttributes(request); break;
    case IOCTL_BIOMETRIC_RESET: HandleReset(request); break;
    case IOCTL_BIOMETRIC_CALIBRATE: HandleCalibrate(request); break;
    case IOCTL_BIOMETRIC_GET_SENSOR_STATUS: HandleGetSensorStatus(request); break;
    case IOCTL_MOC_GET_PARAMETERS: HandleGetParameters(request); break;
    case IOCTL_MOC_GET_HOST_UUID: HandleGetHostUuid(request); break;
    case IOCTL_MOC_GET_SECURE_FLAG: HandleGetSecureFlag(request); break;
    case IOCTL_MOC_SAMPLE_OUTCOME: HandleSampleOutcome(request); break;
    case IOCTL_MOC_DELETE_TEMPLATES: HandleDeleteTemplates(request); break;
    case IOCTL_MOC_GET_SENSOR_ID: HandleGetSensorId(request); break;
    case IOCTL_MOC_SET_IMAGE_SIZE: HandleSetImageSize(request); break;
    case IOCTL_MOC_ENROLL_PIPE: HandleEnrollPipe(request); break;
    case IOCTL_MOC_GET_IDENTIFY_STATS: HandleGetIdentifyStats(request); break;
    case IOCTL_MOC_GET_VERIFY_STATS: HandleGetVerifyStats(request); break;
    case IOCTL_MOC_GET_VERSIONS: GetVersions(request); break;
    case IOCTL_MOC_GET_FEATURE_BITS: HandleGetFeatureBits(request); break;
    case IOCTL_MOC_DUMP_IMAGE: HandleDumpImage(request); break;
    case IOCTL_MOC_DATABASE_VERSION: HandleDatabaseVersion(request); break;
    case IOCTL_MOC_IDENTIFY_REPORT: ReportIdentify(request); break;
    default: WdfRequestComplete(request, STATUS_NOT_SUPPORTED); break;
  }
}

// The forwarded codes the device object serves itself; everything else on the sequential queue is
// the sensor link's to serve or decline.
NTSTATUS CBioDev::SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  // A device object whose hardware was never prepared serves nothing here.
  if (SensorLink == nullptr || ServiceLink == nullptr) return STATUS_NOT_SUPPORTED;
  switch (code) {
    case IOCTL_MOC_MATCH_OUTCOME: HandleMatchOutcome(request); return STATUS_SUCCESS;
    case IOCTL_MOC_DUPLICATE_FOUND: HandleDuplicateFound(request); return STATUS_SUCCESS;
    case IOCTL_MOC_ENROLL_CAPACITY: HandleEnrollCapacity(request); return STATUS_SUCCESS;
    case IOCTL_MOC_FLASH_FILE: HandleFlashFile(request); return STATUS_SUCCESS;
    case IOCTL_MOC_FLASH_FILE_RECHECK: HandleFlashFileRecheck(request); return STATUS_SUCCESS;
    case IOCTL_MOC_DEACTIVATE: HandleDeactivate(request); return STATUS_SUCCESS;
    default: return DispatchToSensorLink(request, outputLength, inputLength, code);
  }
}

NTSTATUS CBioDev::DispatchToSensorLink(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  // A device object whose hardware was never prepared has no link to hand anything to.
  if (SensorLink == nullptr || ServiceLink == nullptr) return STATUS_NOT_SUPPORTED;
  PVOID input = nullptr;
  size_t inLength = 0;
  PVOID output = nullptr;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  switch (code) {
    case IOCTL_MOC_CONNECT_SECURE:
      SecureConnectRequested = 1;
      break;
    case IOCTL_MOC_ENROLL_BEGIN:
      if (CapFingerLiftWait) EnrollSampleCount = 0;
      break;
    case IOCTL_MOC_MATCH:
      QuerySessionLockState();
      CountUsedTemplateSlots();
      LastMatchTime = GetLocalTimeMs();
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s match at %llu", SensorIdHashText, LastMatchTime);
      break;
    case IOCTL_MOC_CHECK_SAMPLE:
      if (input != nullptr && inLength >= 1) {
        switch (static_cast<UCHAR*>(input)[0]) {
          case 1: VerifySampleCheckCount++; break;
          case 2: IdentifySampleCheckCount++; break;
          case 4: EnrollSampleCheckCount++; break;
          default: break;
        }
      }
      LastSampleCheckTime = GetLocalTimeMs();
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s sample check at %llu", SensorIdHashText,
                  LastSampleCheckTime);
      break;
    case IOCTL_MOC_CHECK_DUPLICATE:
      // The display callback reads the enrolment flag under DeviceLock.
      EnterCriticalSection(&DeviceLock);
      EnrollActive = 0;
      LeaveCriticalSection(&DeviceLock);
      CapturePurpose = 0;
      break;
    default:
      break;
  }
  // The deactivation after a commit follows the completion: its power reference is taken while the
  // request still holds the device in D0.
  const bool commitWait = code == IOCTL_MOC_ENROLL_COMMIT && CapDeactivate;
  const FollowUp followUp = commitWait ? BeginFollowUp(FALSE) : FollowUp{};
  // A direct deletion or an enrolment begin names its slot in its first byte; the slot is no longer
  // owed to the deletion worker once the sensor takes it. It comes off before the command goes (the
  // link answers the request itself, and a list that follows the answer owes it again), and goes
  // back when the command did not take it (SlotTakenOver, SlotNotTakenOver). A begin reaches the
  // sensor unless it is the secure form without a buffer for the sensor's answer.
  const bool slotCommand = (code == IOCTL_MOC_DELETE_TEMPLATE || code == IOCTL_MOC_ENROLL_BEGIN) &&
                           input != nullptr && inLength >= 1;
  const UCHAR slot = slotCommand ? static_cast<const UCHAR*>(input)[0] : 0;
  const bool reachesSensor =
      code == IOCTL_MOC_DELETE_TEMPLATE || SensorLink->SecureSessionFlag() == 0 || outLength != 0;
  const bool takesSlot = slotCommand && reachesSensor;
  OwedSlots owedBefore;
  if (slotCommand) EnterCriticalSection(&SlotCommandLock);
  if (takesSlot) SlotTakenOver(slot, code == IOCTL_MOC_DELETE_TEMPLATE, &owedBefore);
  NTSTATUS status = SensorLink->DispatchSensorIoctl(request, outputLength, inputLength, code);
  if (slotCommand) {
    if (takesSlot && status != 0) SlotNotTakenOver(owedBefore);
    LeaveCriticalSection(&SlotCommandLock);
  }
  if (status == STATUS_NOT_SUPPORTED) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s code 0x%X is not the sensor link's", SensorIdHashText, code);
    EndFollowUp(followUp);
    return status;
  }
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s sensor link 0x%X: 0x%08X", SensorIdHashText, code,
                static_cast<unsigned>(status));
    EndFollowUp(followUp);
    return status;
  }
  if (code == IOCTL_MOC_ENROLL_BEGIN) {
    EnrollBeginCount++;
    EnterCriticalSection(&DeviceLock);
    EnrollActive = 1;
    LeaveCriticalSection(&DeviceLock);
  } else if (code == IOCTL_MOC_ENROLL_COMMIT) {
    EnrollSampleCheckCount = 0;
    EnterCriticalSection(&DeviceLock);
    CaptureActive = 0;
    LeaveCriticalSection(&DeviceLock);
    // The sensor is deactivated after a quiet time unless the next capture starts first.
    if (CapDeactivate) TimedWaitDeactivate(2000, false, followUp);
  }
  EndFollowUp(followUp);
  return 0;
}

void CBioDev::QuerySessionLockState() {
  SessionLockState = 255;
  PWTSINFOEXW info = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx,
                                   reinterpret_cast<LPWSTR*>(&info), &bytes)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s session query: error %u", SensorIdHashText, GetLastError());
    return;
  }
  if (info != nullptr && info->Level == 1) {
    SessionLockState = static_cast<ULONG>(info->Data.WTSInfoExLevel1.SessionFlags);
    if (SessionLockState == WTS_SESSIONSTATE_LOCK)
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s console locked", SensorIdHashText);
    else if (SessionLockState == WTS_SESSIONSTATE_UNLOCK)
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s console unlocked", SensorIdHashText);
  }
  WTSFreeMemory(info);
}

NTSTATUS CBioDev::CountUsedTemplateSlots() {
  UsedSlotCount = 0;
  const ULONG entrySize = CapLongTemplateEntries ? 52 : 35;
  const ULONG length = entrySize * TemplateSlotCount;
  PUCHAR list = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length == 0 ? 1 : length));
  if (list == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s no memory for the slot list", SensorIdHashText);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = ServiceLink->ReadTemplateList(list, length);
  if (status == 0) {
    for (ULONG i = 0; i < TemplateSlotCount; ++i)
      if (list[i * entrySize] == 1) UsedSlotCount++;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s %u template slots used", SensorIdHashText, UsedSlotCount);
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s slot list 0x%08X", SensorIdHashText, static_cast<unsigned>(status));
  }
  HeapFree(GetProcessHeap(), 0, list);
  return status;
}

NTSTATUS CBioDev::ForwardToSequentialQueue(WDFREQUEST request) {
  NTSTATUS status = WdfRequestForwardToIoQueue(request, SequentialQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s forwarding failed %!STATUS!", SensorIdHashText, status);
    WdfRequestComplete(request, status);
  }
  return status;
}

// Returns STATUS_SUCCESS, or the status of a declared buffer that could not be taken (its pointer
// and length then stay null and 0).
NTSTATUS CBioDev::GetRequestBuffers(WDFREQUEST request, PVOID* input, size_t* inputLength, PVOID* output,
                                    size_t* outputLength) {
  *input = nullptr;
  *inputLength = 0;
  *output = nullptr;
  *outputLength = 0;
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type != WdfRequestTypeDeviceControl) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s request type %d", SensorIdHashText,
                static_cast<int>(parameters.Type));
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  size_t inLength = parameters.Parameters.DeviceIoControl.InputBufferLength;
  size_t outLength = parameters.Parameters.DeviceIoControl.OutputBufferLength;
  if (inLength != 0) {
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, inLength, input, inputLength);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s input buffer %!STATUS!", SensorIdHashText, status);
      *input = nullptr;
      *inputLength = 0;
      return status;
    }
  }
  if (outLength != 0) {
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, outLength, output, outputLength);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s output buffer %!STATUS!", SensorIdHashText, status);
      *output = nullptr;
      *outputLength = 0;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// A queue stops (power-managed queues on every power-down, every queue on removal) with the
// request in the driver. A request whose handler still runs is left to the handler, which
// completes it shortly; the framework waits for that, so the request is never given back while
// the handler still uses it. A kept request is taken back by the device object.
void EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "queue %p request %p flags 0x%X", queue, request,
              actionFlags);
  DeviceObjectUse use(WdfIoQueueGetDevice(queue));
  if (use.Object() != nullptr) {
    use.Object()->StopRequest(request, actionFlags);
    return;
  }
  CBioDev::StopKeptRequest(request, actionFlags);
}

// A kept, cancelable request that the device object does not know as its capture (or a request
// seen with no device object left): taken back; on a purge completed, on a suspension requeued.
// Any other request is still in its handler, which completes it.
void CBioDev::StopKeptRequest(WDFREQUEST request, ULONG actionFlags) {
  if ((actionFlags & WdfRequestStopRequestCancelable) == 0) return;
  if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "the cancel routine completes the request");
    return;
  }
  if ((actionFlags & WdfRequestStopActionPurge) != 0)
    WdfRequestComplete(request, STATUS_CANCELLED);
  else
    WdfRequestStopAcknowledge(request, TRUE);
}

void EvtRequestCancel(WDFREQUEST request) {
  if (request == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "no request");
    return;
  }
  DeviceObjectUse use(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  CBioDev* object = use.Object();
  if (object != nullptr) {
    object->CancelCapture(request);
    return;
  }
  WdfRequestComplete(request, STATUS_CANCELLED);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "cancelled without a device object");
}
