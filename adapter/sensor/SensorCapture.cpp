// One sample from the sensor: the capture request sent with the context's OVERLAPPED, its result,
// the biometric information record handed to the framework or to the engine, and cancellation.
#include "SensorShared.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocCaptureData.h"
#include "MocIoctl.h"

namespace {

constexpr UCHAR kStatusBadCapture = 1;
constexpr WINBIO_REJECT_DETAIL kRejectDetailBadCapture = 7;
constexpr UCHAR kNoFreeSlot = 0;
constexpr WINBIO_REGISTERED_FORMAT kDriverFormat = {WINBIO_ANSI_381_FORMAT_OWNER, WINBIO_ANSI_381_FORMAT_TYPE};

// Where the record says what it holds. The capture status byte lies right after the 56-byte
// standard data block, counted from the block's start.
constexpr size_t kRecordBir = offsetof(MocCaptureData, Bir);
constexpr size_t kRecordBirSize = offsetof(MocCaptureData, CaptureDataSize);
constexpr size_t kRecordStandardDataOffset =
    offsetof(MocCaptureData, Bir) + offsetof(WINBIO_BIR, StandardDataBlock) + offsetof(WINBIO_BIR_DATA, Offset);
constexpr size_t kStatusAfterStandardData = sizeof(MocCaptureData::StandardData);

ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

std::atomic_ref<ULONG> CancelFlag(PWINIBIO_SENSOR_CONTEXT context) {
  return std::atomic_ref<ULONG>(context->CancelRequested);
}
std::atomic_ref<ULONG> OutstandingFlag(PWINIBIO_SENSOR_CONTEXT context) {
  return std::atomic_ref<ULONG>(context->CaptureOutstanding);
}

// The length of the information record in the capture buffer when the record holds it whole, else
// 0. The driver's replies are not trusted to be well formed.
ULONG RecordBirSize(PWINIBIO_SENSOR_CONTEXT context) {
  if (context->CaptureBuffer == nullptr || context->CaptureBufferSize < sizeof(MocCaptureData)) return 0;
  const ULONG size = ReadLe32(context->CaptureBuffer + kRecordBirSize);
  return size <= context->CaptureBufferSize - kRecordBir ? size : 0;
}

// Where the capture status byte of a record of `returned` bytes lies, or false when the record is
// short or its information record and standard-data offset do not fit in it.
bool FindCaptureStatus(PWINIBIO_SENSOR_CONTEXT context, DWORD returned, size_t* at) {
  if (returned < sizeof(MocCaptureData) || context->CaptureBufferSize < sizeof(MocCaptureData)) return false;
  const UCHAR* record = context->CaptureBuffer;
  if (ReadLe32(record + kRecordBirSize) > sizeof(MocCaptureData) - kRecordBir) return false;
  const unsigned long long status =
      kRecordBir + static_cast<unsigned long long>(ReadLe32(record + kRecordStandardDataOffset)) +
      kStatusAfterStandardData;
  if (status >= sizeof(MocCaptureData)) return false;
  *at = static_cast<size_t>(status);
  return true;
}

// Step of the first capture after attach: the engine's preferred format, checked against the
// formats the sensor lists in its attributes.
HRESULT ChooseCaptureFormat(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context) {
  if (Pipeline->EngineInterface == nullptr) return E_POINTER;
  if (Pipeline->EngineInterface->QueryPreferredFormat == nullptr) return E_NOTIMPL;
  HRESULT result =
      Pipeline->EngineInterface->QueryPreferredFormat(Pipeline, &context->CaptureFormat, &context->VendorFormat);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s engine preferred format: %!HRESULT!", context->TracePrefix,
                result);
    return result;
  }
  result = ReadDeviceReply(Pipeline, context, IOCTL_BIOMETRIC_GET_ATTRIBUTES, &context->SensorAttributes,
                           context->SensorAttributesSize, sizeof(WINBIO_SENSOR_ATTRIBUTES));
  if (FAILED(result)) return result;
  result = context->SensorAttributes.WinBioHresult;
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s attributes report %!HRESULT!", context->TracePrefix, result);
    return result;
  }
  // The structure has room for one supported format; entries beyond it cannot be read.
  const WINBIO_SENSOR_ATTRIBUTES& attributes = context->SensorAttributes;
  bool supported = false;
  for (DWORD i = 0; i < attributes.SupportedFormatEntries && i < std::size(attributes.SupportedFormat); ++i)
    supported = supported || (attributes.SupportedFormat[i].Owner == context->CaptureFormat.Owner &&
                              attributes.SupportedFormat[i].Type == context->CaptureFormat.Type);
  if (!supported) context->CaptureFormat = kDriverFormat;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s capture format 0x%04X/0x%04X", context->TracePrefix,
              context->CaptureFormat.Owner, context->CaptureFormat.Type);
  return result;
}

// The first capture after an activation that asks for an enrolment learns whether a template slot
// is free.
HRESULT CheckEnrollCapacity(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context) {
  UCHAR capacity = 0xFF;
  // A reply without its byte says nothing of the slots: it counts as a failed request.
  HRESULT result = ReadDeviceReply(Pipeline, context, IOCTL_MOC_ENROLL_CAPACITY, &capacity, sizeof capacity,
                                   sizeof capacity);
  if (FAILED(result)) return result;
  context->CapacityCheckPending = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s enrol capacity %u", context->TracePrefix, capacity);
  return capacity == kNoFreeSlot ? WINBIO_E_DATABASE_FULL : S_OK;
}

// What a completed capture request of `returned` bytes means.
HRESULT JudgeCapture(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context, DWORD returned,
                     PWINBIO_REJECT_DETAIL RejectDetail) {
  context->CaptureComplete = 1;
  size_t at = 0;
  if (!FindCaptureStatus(context, returned, &at)) {
    // A record that does not hold what it says is a bad capture; nothing of it is handed on.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s malformed capture record of %u bytes", context->TracePrefix,
                returned);
    context->LastCaptureStatus = kStatusBadCapture;
    *RejectDetail = kRejectDetailBadCapture;
    return WINBIO_E_BAD_CAPTURE;
  }
  context->LastCaptureStatus = context->CaptureBuffer[at];
  switch (context->LastCaptureStatus) {
    case kStatusBadCapture:
      *RejectDetail = kRejectDetailBadCapture;
      return WINBIO_E_BAD_CAPTURE;
    case CaptureStatusNoData:
      *RejectDetail = kRejectDetailBadCapture;
      return WINBIO_E_NO_CAPTURE_DATA;
    default:
      if (context->CapturePurpose == WINBIO_PURPOSE_ENROLL && context->CapacityCheckPending != 0)
        return CheckEnrollCapacity(Pipeline, context);
      return S_OK;
  }
}

}  // namespace

void EndOutstandingCapture(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context) {
  if (!CaptureIsOutstanding(context)) return;
  // The request may have completed meanwhile; the wait then returns at once.
  CancelIoEx(Pipeline->SensorHandle, &context->Overlapped);
  DWORD returned = 0;
  const BOOL completed = GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, &returned, TRUE);
  OutstandingFlag(context).store(0);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s outstanding capture ended: %!WINERROR!", context->TracePrefix,
              completed ? ERROR_SUCCESS : GetLastError());
}

HRESULT WINAPI SensorStartCapture(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, LPOVERLAPPED* Overlapped) {
  if (Pipeline == nullptr || Overlapped == nullptr || Purpose == 0) return E_POINTER;
  *Overlapped = nullptr;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // A capture that was started and never finished still owns the buffer and the OVERLAPPED.
  EndOutstandingCapture(Pipeline, context);
  CancelFlag(context).store(0);
  context->CapturePurpose = Purpose;

  if (context->CaptureFormat.Owner == 0 && context->CaptureFormat.Type == 0) {
    HRESULT result = ChooseCaptureFormat(Pipeline, context);
    if (FAILED(result)) return result;
  }

  WINBIO_CAPTURE_PARAMETERS parameters = {};
  parameters.PayloadSize = sizeof parameters;
  parameters.Purpose = Purpose;
  parameters.Format = context->CaptureFormat;
  parameters.VendorFormat = context->VendorFormat;
  parameters.Flags = WINBIO_DATA_FLAG_RAW;

  if (context->CaptureBuffer == nullptr) {
    // Zero-filled: a record the driver leaves short reads as zeros, never as old heap bytes.
    context->CaptureBuffer = static_cast<PUCHAR>(std::calloc(context->CaptureBufferSize, 1));
    if (context->CaptureBuffer == nullptr) return E_OUTOFMEMORY;
  } else {
    std::memset(context->CaptureBuffer, 0, context->CaptureBufferSize);
  }

  DWORD returned = 0;
  if (!DeviceIoControl(Pipeline->SensorHandle, IOCTL_BIOMETRIC_CAPTURE_DATA, &parameters, sizeof parameters,
                       context->CaptureBuffer, context->CaptureBufferSize, &returned, &context->Overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s capture request: %!WINERROR!", context->TracePrefix, error);
      return MapIoErrorToHresult(error);
    }
  }
  OutstandingFlag(context).store(1);
  *Overlapped = &context->Overlapped;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s capture for purpose %u started", context->TracePrefix,
              Purpose);
  return S_OK;
}

HRESULT WINAPI SensorFinishCapture(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  *RejectDetail = 0;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  HRESULT result;
  if (!CaptureIsOutstanding(context) || context->CaptureBuffer == nullptr) {
    // No capture was started since the last finish: there is no request to wait for.
    result = WINBIO_E_NO_CAPTURE_DATA;
  } else {
    SetLastError(ERROR_SUCCESS);
    DWORD returned = 0;
    const BOOL completed = GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, &returned, TRUE);
    const DWORD error = completed ? ERROR_SUCCESS : GetLastError();
    OutstandingFlag(context).store(0);
    if (!completed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s capture: %!WINERROR!", context->TracePrefix, error);
      // The driver ends a capture with this error when it is cancelled while the display is off.
      result = error == ERROR_DEVICE_NOT_AVAILABLE ? HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE)
                                                   : MapIoErrorToHresult(error);
    } else {
      result = JudgeCapture(Pipeline, context, returned, RejectDetail);
    }
  }
  // A cancel that reached a request turns its capture into a cancelled one, even one that had
  // finished meanwhile. A capture the driver ended for the display keeps its own result: whether
  // the cancel's mark is already set when the request completes is a matter of thread timing.
  if (CancelFlag(context).exchange(0) != 0 && result != WINBIO_E_CANCELED &&
      result != HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE))
    result = WINBIO_E_CANCELED;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s finish capture: %!HRESULT!, reject detail %u",
              context->TracePrefix, result, *RejectDetail);
  return result;
}

HRESULT WINAPI SensorExportSensorData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer, PSIZE_T SampleSize) {
  if (Pipeline == nullptr || SampleBuffer == nullptr || SampleSize == nullptr) return E_POINTER;
  *SampleBuffer = nullptr;
  *SampleSize = 0;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // While a capture request is outstanding the driver may still write into the buffer.
  const ULONG size = CaptureIsOutstanding(context) ? 0 : RecordBirSize(context);
  if (size == 0) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s export: %!HRESULT!", context->TracePrefix,
                WINBIO_E_NO_CAPTURE_DATA);
    return WINBIO_E_NO_CAPTURE_DATA;
  }
  // Each export is a new copy from the process heap. It becomes the framework's, which frees it,
  // so the context keeps no pointer to it.
  auto copy = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), 0, size));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, context->CaptureBuffer + kRecordBir, size);
  *SampleBuffer = reinterpret_cast<PWINBIO_BIR>(copy);
  *SampleSize = size;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s export of %u bytes", context->TracePrefix, size);
  return S_OK;
}

HRESULT WINAPI SensorCancel(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (Pipeline->SensorHandle == INVALID_HANDLE_VALUE || context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = S_OK;
  if (CancelIoEx(Pipeline->SensorHandle, nullptr)) {
    CancelFlag(context).store(1);
  } else if (const DWORD error = GetLastError(); error != ERROR_NOT_FOUND) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s cancel: %!WINERROR!", context->TracePrefix, error);
    result = MapIoErrorToHresult(error);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s cancel: %!HRESULT!", context->TracePrefix, result);
  return result;
}

HRESULT WINAPI SensorPushDataToEngine(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                      WINBIO_BIR_DATA_FLAGS Flags, PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  if (Purpose == 0) return E_INVALIDARG;
  *RejectDetail = 0;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s push for purpose %u, flags 0x%02X", context->TracePrefix,
              Purpose, Flags);
  // While a capture request is outstanding the buffer is not a completed capture.
  if (context->CaptureComplete == 0 || context->CaptureBuffer == nullptr || CaptureIsOutstanding(context))
    return WINBIO_E_NO_CAPTURE_DATA;
  if (context->LastCaptureStatus == kStatusBadCapture || context->LastCaptureStatus == CaptureStatusNoData) {
    *RejectDetail = kRejectDetailBadCapture;
    return WINBIO_E_BAD_CAPTURE;
  }
  // A capture whose request failed leaves the zero-filled buffer, which holds no record.
  const ULONG size = RecordBirSize(context);
  if (size == 0) return WINBIO_E_NO_CAPTURE_DATA;
  if (Pipeline->EngineInterface == nullptr) return E_POINTER;
  if (Pipeline->EngineInterface->AcceptSampleData == nullptr) return E_NOTIMPL;
  HRESULT result = Pipeline->EngineInterface->AcceptSampleData(
      Pipeline, reinterpret_cast<PWINBIO_BIR>(context->CaptureBuffer + kRecordBir), size, Purpose, RejectDetail);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s push: %!HRESULT!, reject detail %u", context->TracePrefix,
              result, *RejectDetail);
  return result;
}
