// The sensor context from attach to detach, and the device-state slots: status, reset, mode and
// indicator.
#include "SensorAdapter.h"

#include <cstdlib>
#include <cstring>

#include "AdapterHeap.h"
#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "SensorCertificates.h"
#include "SensorShared.h"

namespace {

constexpr ULONG kCaptureBufferSize = 161;
constexpr WINBIO_SENSOR_MODE kFirstInvalidSensorMode = 5;
constexpr WINBIO_INDICATOR_STATUS kIndicatorOn = 1;
constexpr WINBIO_INDICATOR_STATUS kIndicatorOff = 2;

// Steps of attach after the context is allocated; the context is stored in the pipeline whatever
// they answer, for detach to free.
HRESULT AttachContext(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context) {
  context->Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (context->Overlapped.hEvent == nullptr) return E_OUTOFMEMORY;
  context->CapturePurpose = 0;
  context->CapacityCheckPending = 1;
  context->CaptureComplete = 0;
  context->LastCaptureStatus = CaptureStatusNoData;
  context->SensorAttributesSize = sizeof(WINBIO_SENSOR_ATTRIBUTES);
  context->CaptureBuffer = nullptr;
  context->CaptureBufferSize = kCaptureBufferSize;
  context->CaptureFormat = {0, 0};
  context->VendorFormat = {};
  context->CancelRequested = 0;

  ReadSensorIdHash(Pipeline->SensorHandle, context->SensorIdHash, context->TracePrefix);

  auto table =
      static_cast<CertificateChainEntry*>(HeapZeroBlock(sizeof(CertificateChainEntry) * CertificateChainCount));
  if (table == nullptr) return E_OUTOFMEMORY;
  const CertificateChainTable chains = FillCertificateChainTable(table);
  // The client keeps its own copy of the entries.
  HRESULT result = CreateSensorDeviceClient(Pipeline, chains.Entries, chains.Count, &context->DeviceClient);
  HeapFreeBlock(table);
  return result;
}

}  // namespace

HRESULT AcknowledgeSlot(PWINBIO_PIPELINE Pipeline, const char* slot) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s %s: %!HRESULT!", context->TracePrefix, slot, S_OK);
  return S_OK;
}

HRESULT ReadDeviceReply(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context, DWORD code, void* output,
                        DWORD outputLength, DWORD needed) {
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, code, nullptr, 0, output, outputLength, &returned)) {
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s request 0x%X: %!WINERROR!", context->TracePrefix, code, error);
    return MapIoErrorToHresult(error);
  }
  if (returned < needed) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s request 0x%X brought %u bytes", context->TracePrefix, code,
                returned);
    return WINBIO_E_DEVICE_FAILURE;
  }
  return S_OK;
}

HRESULT WINAPI SensorAttach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  if (Pipeline->SensorContext != nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s sensor already attached", Pipeline->SensorContext->TracePrefix);
    return WINBIO_E_INVALID_DEVICE_STATE;
  }
  auto context = static_cast<PWINIBIO_SENSOR_CONTEXT>(HeapZeroBlock(sizeof(WINIBIO_SENSOR_CONTEXT)));
  if (context == nullptr) return E_OUTOFMEMORY;
  HRESULT result = AttachContext(Pipeline, context);
  Pipeline->SensorContext = context;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s sensor attach: %!HRESULT!", context->TracePrefix, result);
  // The framework does not detach an adapter whose attach failed: what this attach made goes now
  // and the pipeline is left without a context.
  if (FAILED(result)) SensorDetach(Pipeline);
  return result;
}

HRESULT WINAPI SensorDetach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The driver must be done with the capture buffer and the OVERLAPPED before they go.
  EndOutstandingCapture(Pipeline, context);
  std::memset(&context->SensorAttributes, 0, sizeof context->SensorAttributes);
  context->SensorAttributesSize = 0;
  // An attach that failed early made no event.
  if (context->Overlapped.hEvent != nullptr) CloseHandle(context->Overlapped.hEvent);
  context->Overlapped.hEvent = nullptr;
  std::free(context->CaptureBuffer);
  context->CaptureBuffer = nullptr;
  HRESULT result = S_OK;
  if (context->DeviceClient != nullptr) result = DestroySensorDeviceClient(context->DeviceClient);
  context->DeviceClient = nullptr;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s sensor detach: %!HRESULT!", context->TracePrefix, result);
  HeapFreeBlock(context);
  Pipeline->SensorContext = nullptr;
  return result;
}

HRESULT WINAPI SensorClearContext(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeSlot(Pipeline, "clear context");
}

HRESULT WINAPI SensorQueryStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status) {
  if (Pipeline == nullptr || Status == nullptr) return E_POINTER;
  *Status = 0;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  WINBIO_DIAGNOSTICS diagnostics = {};
  // The status word lies beyond the first four bytes; bytes that did not come read as zero.
  HRESULT result = ReadDeviceReply(Pipeline, context, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, &diagnostics,
                                   sizeof diagnostics, sizeof(DWORD));
  if (SUCCEEDED(result)) *Status = diagnostics.SensorStatus;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s sensor status %u: %!HRESULT!", context->TracePrefix, *Status,
              result);
  return result;
}

HRESULT WINAPI SensorReset(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  WINBIO_BLANK_PAYLOAD payload = {};
  HRESULT result = ReadDeviceReply(Pipeline, context, IOCTL_BIOMETRIC_RESET, &payload, sizeof payload, sizeof payload);
  if (SUCCEEDED(result)) result = payload.WinBioHresult;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s reset: %!HRESULT!", context->TracePrefix, result);
  return result;
}

HRESULT WINAPI SensorSetMode(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The sensor has no modes to switch: every valid mode is accepted as it is.
  HRESULT result = Mode >= kFirstInvalidSensorMode ? WINBIO_E_INVALID_SENSOR_MODE : S_OK;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s set mode %u: %!HRESULT!", context->TracePrefix, Mode, result);
  return result;
}

HRESULT WINAPI SensorSetIndicatorStatus(PWINBIO_PIPELINE Pipeline, WINBIO_INDICATOR_STATUS IndicatorStatus) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The sensor has no indicator; on and off are accepted, 0 counts as a missing status.
  HRESULT result;
  if (IndicatorStatus == 0)
    result = E_POINTER;
  else if (IndicatorStatus == kIndicatorOn || IndicatorStatus == kIndicatorOff)
    result = S_OK;
  else
    result = E_INVALIDARG;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s set indicator %u: %!HRESULT!", context->TracePrefix,
              IndicatorStatus, result);
  return result;
}
