// The rest of the engine interface: the control units (the privileged one relays five of the
// driver's private requests and builds the statistics reports), power notifications, pipeline and
// activation entries, and the extended engine information.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <wtsapi32.h>

#include "AdapterTrace.h"
#include "ControlUnit.h"
#include "DeviceRequest.h"
#include "EngineAdapter.h"
#include "MocIoctl.h"
#include "util/ConsoleSession.h"

namespace {

// The driver's statistics reply: the sample-check count, the u32 last capture time, then the image.
constexpr size_t kCaptureStatsSize = 5;
// `ControlStatsReport`, what the statistics relays hand their caller: the count, the last match
// code, metrics words 0 and 1, then the reply from its byte 1 on (the capture time and
// StatsImageSize image bytes). Its size is that of the structure plus the image.
struct ControlStatsReport {
  UCHAR SampleCheckCount;
  UCHAR LastMatchCode;
  UCHAR CaptureTime[4];  // last match metrics word 0, u32 little-endian
  UCHAR CompareTime[4];  // word 1
  UCHAR LastCaptureTime[4];
};
static_assert(sizeof(ControlStatsReport) == 14);
constexpr size_t kReportHeadSize = offsetof(ControlStatsReport, LastCaptureTime);
constexpr size_t kReportOverReply = sizeof(ControlStatsReport) - kCaptureStatsSize;
// Last match codes of the report besides a reject detail.
constexpr UCHAR kReportCodeUnknownId = 11;
constexpr UCHAR kReportCodeOtherError = 12;

constexpr size_t kImageSizeInput = 4;
constexpr SIZE_T kExtendedEngineInfoSize = sizeof(WINBIO_EXTENDED_ENGINE_INFO);
// Enrolment beyond this many samples asks for the centre of the finger too.
constexpr ULONG kEdgeSamples = 5;

bool IsRelayedControlCode(ULONG code) {
  switch (code) {
    case IOCTL_MOC_SET_IMAGE_SIZE:
    case IOCTL_MOC_GET_IDENTIFY_STATS:
    case IOCTL_MOC_GET_VERIFY_STATS:
    case IOCTL_MOC_FLASH_FILE:
    case IOCTL_MOC_FLASH_FILE_RECHECK:
      return true;
    default:
      return false;
  }
}

// Steps shared by both control units: pointers, then the outs cleared, then the context.
HRESULT BeginControlUnit(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, PUCHAR ReceiveBuffer,
                         SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      ClearControlUnitOutputs(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  return Pipeline->EngineContext == nullptr ? WINBIO_E_INVALID_DEVICE_STATE : S_OK;
}

UCHAR LastMatchCode(PWINIBIO_ENGINE_CONTEXT context) {
  switch (context->LastMatchResult) {
    case S_OK:
    case WINBIO_E_BAD_CAPTURE:
      return static_cast<UCHAR>(context->LastRejectDetail);
    case WINBIO_E_UNKNOWN_ID:
      return kReportCodeUnknownId;
    default:
      return kReportCodeOtherError;
  }
}

void PutLe32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// One of the statistics relays: the driver's CaptureStats and image, turned into the report. The
// report is StatsImageSize + 14 bytes; a receive buffer that cannot take it is refused before
// anything is sent (the size is computed in 64 bits, so a large image size cannot wrap it small).
HRESULT RelayStatistics(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, ULONG code, PUCHAR SendBuffer,
                        SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                        PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  const unsigned long long replySize = static_cast<unsigned long long>(context->StatsImageSize) + kCaptureStatsSize;
  const unsigned long long reportSize = replySize + kReportOverReply;
  if (reportSize > ReceiveBufferSize || replySize > MaxRequestLength || SendBufferSize > MaxRequestLength) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s statistics report of %llu bytes does not fit %zu",
                context->TracePrefix, reportSize, ReceiveBufferSize);
    return E_INVALIDARG;
  }
  auto* reply = static_cast<PUCHAR>(std::calloc(static_cast<size_t>(replySize), 1));
  if (reply == nullptr) return E_OUTOFMEMORY;
  DWORD returned = 0;
  const BOOL ok = RelayDeviceRequest(Pipeline->SensorHandle, code, SendBuffer, static_cast<DWORD>(SendBufferSize),
                                     reply, static_cast<DWORD>(replySize), &returned);
  *OperationStatus = GetLastError();
  if (!ok) returned = 0;
  // The report is built also after a failure, from the zeroed or partly filled reply.
  auto* report = reinterpret_cast<ControlStatsReport*>(ReceiveBuffer);
  report->SampleCheckCount = reply[0];
  report->LastMatchCode = LastMatchCode(context);
  PutLe32(report->CaptureTime, context->LastMatchMetrics.CaptureTime);
  PutLe32(report->CompareTime, context->LastMatchMetrics.CompareTime);
  std::memcpy(ReceiveBuffer + kReportHeadSize, reply + 1, static_cast<size_t>(replySize - 1));
  *ReceiveDataSize = static_cast<SIZE_T>(returned) + kReportOverReply;
  std::free(reply);
  return ok ? S_OK : MapIoErrorToHresult(*OperationStatus);
}

}  // namespace

HRESULT WINAPI EngineControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T /*SendBufferSize*/, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      BeginControlUnit(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  // Callers without the privilege learn only which codes exist; nothing reaches the driver.
  result = IsRelayedControlCode(ControlCode) ? S_OK : E_INVALIDARG;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s control unit 0x%X: %!HRESULT!",
              Pipeline->EngineContext->TracePrefix, ControlCode, result);
  return result;
}

HRESULT WINAPI EngineControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      BeginControlUnit(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (!IsRelayedControlCode(ControlCode)) {
    result = E_INVALIDARG;
  } else if (ControlCode == IOCTL_MOC_GET_IDENTIFY_STATS || ControlCode == IOCTL_MOC_GET_VERIFY_STATS) {
    result = RelayStatistics(Pipeline, context, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer,
                             ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  } else if ((ControlCode == IOCTL_MOC_SET_IMAGE_SIZE && SendBufferSize < kImageSizeInput) ||
             SendBufferSize > MaxRequestLength || ReceiveBufferSize > MaxRequestLength) {
    // The image size is the first four send bytes; a shorter send buffer has none.
    result = E_INVALIDARG;
  } else {
    if (ControlCode == IOCTL_MOC_SET_IMAGE_SIZE)
      context->StatsImageSize = static_cast<ULONG>(SendBuffer[0]) | static_cast<ULONG>(SendBuffer[1]) << 8 |
                                static_cast<ULONG>(SendBuffer[2]) << 16 | static_cast<ULONG>(SendBuffer[3]) << 24;
    DWORD returned = 0;
    const BOOL ok = RelayDeviceRequest(Pipeline->SensorHandle, ControlCode, SendBuffer,
                                       static_cast<DWORD>(SendBufferSize), ReceiveBuffer,
                                       static_cast<DWORD>(ReceiveBufferSize), &returned);
    *OperationStatus = GetLastError();
    *ReceiveDataSize = ok ? returned : 0;
    if (!ok) result = MapIoErrorToHresult(*OperationStatus);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE,
              "%s privileged control 0x%X, %zu bytes back, status %u: %!HRESULT!",
              context->TracePrefix, ControlCode, *ReceiveDataSize, *OperationStatus, result);
  return result;
}

namespace {
// The system's power state after a power-status change, as the trace reads it.
void TracePowerStatus(const char* prefix) {
  SYSTEM_POWER_STATUS status = {};
  if (!GetSystemPowerStatus(&status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s power status: error %u", prefix, GetLastError());
    return;
  }
  switch (status.ACLineStatus) {
    case 0:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: on battery, %u%%", prefix,
                  status.BatteryLifePercent);
      break;
    case 1:
      if (status.BatteryFlag & 8)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: AC online, Charging", prefix);
      else if (status.BatteryFlag & 128)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: AC online, No system battery", prefix);
      else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: AC online", prefix);
      break;
    case 255:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: AC line unknown", prefix);
      break;
    default:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s power status: AC line %u", prefix,
                  status.ACLineStatus);
      break;
  }
}
}  // namespace

HRESULT WINAPI EngineNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  switch (PowerEventType) {
    case PBT_APMSUSPEND:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s system suspending", context->TracePrefix);
      return S_OK;
    case PBT_APMRESUMEAUTOMATIC:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s system resumed", context->TracePrefix);
      return S_OK;
    case PBT_APMPOWERSTATUSCHANGE:
      TracePowerStatus(context->TracePrefix);
      return S_OK;
    default:
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s power event %u refused", context->TracePrefix,
                  PowerEventType);
      return E_INVALIDARG;
  }
}

HRESULT WINAPI EnginePipelineInit(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeEngineSlot(Pipeline, "pipeline init");
}

HRESULT WINAPI EnginePipelineCleanup(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeEngineSlot(Pipeline, "pipeline cleanup");
}

HRESULT WINAPI EngineActivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  PWTSINFOEXW info = nullptr;
  DWORD bytes = 0;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx,
                                  reinterpret_cast<LPWSTR*>(&info), &bytes) &&
      info != nullptr) {
    const LONG flags = info->Data.WTSInfoExLevel1.SessionFlags;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s activate: console session %s", context->TracePrefix,
                flags == WTS_SESSIONSTATE_LOCK     ? "locked"
                : flags == WTS_SESSIONSTATE_UNLOCK ? "unlocked"
                                                   : "in an unknown state");
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s activate: session query %!WINERROR!", context->TracePrefix,
                GetLastError());
  }
  if (info != nullptr) WTSFreeMemory(info);
  // Whatever enrolment was open on the engine's side ends here.
  context->EnrollmentActive = 0;
  context->AuthBeginResult = S_OK;
  context->AuthBeginDone = 0;
  context->HeldWithoutRecord = 0;
  return S_OK;
}

HRESULT WINAPI EngineDeactivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  LONG lockState = 255;
  GetConsoleSessionLockState(&lockState);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s deactivate: %s", context->TracePrefix,
              lockState == WTS_SESSIONSTATE_LOCK     ? "WTS_SESSIONSTATE_LOCK"
              : lockState == WTS_SESSIONSTATE_UNLOCK ? "WTS_SESSIONSTATE_UNLOCK"
                                                     : "UNKNOWN");
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_DEACTIVATE, nullptr, 0, nullptr, 0, &returned)) {
    // The driver did not hear of it (its lock-screen park stays armed): the caller is told.
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s deactivate request: %!WINERROR!", context->TracePrefix, error);
    return MapIoErrorToHresult(error);
  }
  return S_OK;
}

HRESULT WINAPI EngineQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                       SIZE_T EngineInfoSize) {
  if (Pipeline == nullptr || EngineInfo == nullptr) return E_POINTER;
  if (EngineInfoSize < kExtendedEngineInfoSize) return E_INVALIDARG;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  const ULONG samples = context->SamplesPerEnrollment;
  EngineInfo->GenericEngineCapabilities = 0;
  EngineInfo->Factor = WINBIO_TYPE_FINGERPRINT;
  EngineInfo->Specific.Fingerprint.Capabilities = 0;
  auto& requirements = EngineInfo->Specific.Fingerprint.EnrollmentRequirements;
  requirements.GeneralSamples = samples;
  requirements.Center = samples > kEdgeSamples ? samples - kEdgeSamples : 0;
  requirements.TopEdge = 1;
  requirements.BottomEdge = 1;
  requirements.LeftEdge = 1;
  requirements.RightEdge = 1;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s extended info: %u samples", context->TracePrefix, samples);
  return S_OK;
}
