// The rest of the sensor interface: the control units (the privileged one relays two of the
// driver's private requests), power notifications, pipeline and activation entries, and the
// extended sensor information.
#include <cstdlib>

#include "AdapterTrace.h"
#include "ControlUnit.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "SensorShared.h"

namespace {

// What the sensor reports of itself in the extended information: the driver's capabilities of an
// operational sensor, and the fingerprint factor.
constexpr WINBIO_CAPABILITIES kSensorCapabilities = 0x311;
constexpr SIZE_T kExtendedInfoWritten = offsetof(WINBIO_EXTENDED_SENSOR_INFO, Specific);

// The relayed codes' size rules: the enrolment pipe takes one command byte, the version report is
// 32 bytes.
constexpr SIZE_T kEnrollPipeSendSize = 1;
constexpr SIZE_T kVersionReportSize = 32;

bool IsRelayedControlCode(ULONG code) { return code == IOCTL_MOC_ENROLL_PIPE || code == IOCTL_MOC_GET_VERSIONS; }

// Steps shared by both control units: pointers, then the outs cleared, then the context.
HRESULT BeginControlUnit(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, PUCHAR ReceiveBuffer,
                         SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      ClearControlUnitOutputs(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  return Pipeline->SensorContext == nullptr ? WINBIO_E_INVALID_DEVICE_STATE : S_OK;
}

}  // namespace

HRESULT WINAPI SensorControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T /*SendBufferSize*/, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      BeginControlUnit(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  // Callers without the privilege learn only which codes exist; nothing reaches the driver.
  result = IsRelayedControlCode(ControlCode) ? S_OK : E_INVALIDARG;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s control unit 0x%X: %!HRESULT!",
              Pipeline->SensorContext->TracePrefix, ControlCode, result);
  return result;
}

HRESULT WINAPI SensorControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  HRESULT result =
      BeginControlUnit(Pipeline, SendBuffer, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
  if (result != S_OK) return result;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  bool sizesFit = false;
  if (ControlCode == IOCTL_MOC_ENROLL_PIPE) {
    sizesFit = SendBufferSize == kEnrollPipeSendSize;
  } else if (ControlCode == IOCTL_MOC_GET_VERSIONS) {
    sizesFit = ReceiveBufferSize == kVersionReportSize;
  }
  if (!sizesFit) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s privileged control 0x%X with %zu/%zu bytes refused",
                context->TracePrefix, ControlCode, SendBufferSize, ReceiveBufferSize);
    return E_INVALIDARG;
  }
  DWORD returned = 0;
  // The relay has an OVERLAPPED of its own: a capture may start or be outstanding beside it.
  const BOOL ok = RelayDeviceRequest(Pipeline->SensorHandle, ControlCode, SendBuffer, static_cast<DWORD>(SendBufferSize),
                                     ReceiveBuffer, static_cast<DWORD>(ReceiveBufferSize), &returned);
  *OperationStatus = GetLastError();
  *ReceiveDataSize = ok ? returned : 0;
  if (!ok) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s privileged control 0x%X: %!WINERROR!", context->TracePrefix,
                ControlCode, *OperationStatus);
    result = MapIoErrorToHresult(*OperationStatus);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s privileged control 0x%X, %zu bytes back: %!HRESULT!",
              context->TracePrefix, ControlCode, *ReceiveDataSize, result);
  return result;
}

HRESULT WINAPI SensorNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // Accepted without acting on them: system suspending, power status changed, automatic resume.
  HRESULT result = PowerEventType == PBT_APMSUSPEND || PowerEventType == PBT_APMPOWERSTATUSCHANGE ||
                           PowerEventType == PBT_APMRESUMEAUTOMATIC
                       ? S_OK
                       : E_INVALIDARG;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s power event %u: %!HRESULT!", context->TracePrefix,
              PowerEventType, result);
  return result;
}

HRESULT WINAPI SensorPipelineInit(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeSlot(Pipeline, "pipeline init");
}

HRESULT WINAPI SensorPipelineCleanup(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeSlot(Pipeline, "pipeline cleanup");
}

HRESULT WINAPI SensorActivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr || Pipeline->SensorHandle == INVALID_HANDLE_VALUE) return WINBIO_E_INVALID_DEVICE_STATE;
  // The capture state goes back to what attach set: the first enrolment capture asks for a free
  // slot again. The format, the attributes and the buffers stay.
  context->CapacityCheckPending = 1;
  context->CaptureComplete = 0;
  context->LastCaptureStatus = CaptureStatusNoData;
  context->CapturePurpose = 0;
  std::atomic_ref<ULONG>(context->CancelRequested).store(0);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s activate", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI SensorDeactivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  EndOutstandingCapture(Pipeline, context);
  std::free(context->CaptureBuffer);
  context->CaptureBuffer = nullptr;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s deactivate", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI SensorQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_SENSOR_INFO SensorInfo,
                                       SIZE_T SensorInfoSize) {
  if (Pipeline == nullptr || SensorInfo == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (SensorInfoSize < kExtendedInfoWritten) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s extended info of %zu bytes refused", context->TracePrefix,
                SensorInfoSize);
    return E_INVALIDARG;
  }
  SensorInfo->GenericSensorCapabilities = kSensorCapabilities;
  SensorInfo->Factor = WINBIO_TYPE_FINGERPRINT;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s extended info", context->TracePrefix);
  return S_OK;
}
