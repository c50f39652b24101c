// The engine context from attach to detach, the format and hint queries, and sample acceptance.
#include "EngineAdapter.h"

#include <cstdlib>
#include <cstring>

#include "AdapterHeap.h"
#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocCaptureData.h"
#include "MocIoctl.h"

namespace {

// SensorParameters: samples per enrolment plus one, slot count, long-entry flag, identity-hash
// flag, four zero bytes.
constexpr size_t kSensorParametersSize = 8;
// What a sensor that does not answer is taken to have: 12 samples per enrolment and 10 slots.
constexpr UCHAR kDefaultSamplesPlusOne = 13;
constexpr UCHAR kDefaultSlotCount = 10;

// Where the sample's blocks say what they hold.
constexpr size_t kHeaderDataFlags = 4;
constexpr size_t kHeaderFormatOwner = 40;
constexpr size_t kHeaderFormatType = 42;
constexpr size_t kStandardDataCheckByte = 34;  // must be 8, and the byte after it 0


ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// The block at `offset` of a sample of `sampleSize` bytes, when `needed` bytes of it lie inside.
const UCHAR* SampleBlock(const UCHAR* sample, SIZE_T sampleSize, ULONG offset, size_t needed) {
  if (static_cast<unsigned long long>(offset) + needed > sampleSize) return nullptr;
  return sample + offset;
}

// Steps of attach after the context is in the pipeline; the context stays there whatever they
// answer, for detach to free.
HRESULT AttachContext(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context) {
  context->Overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (context->Overlapped.hEvent == nullptr) return E_OUTOFMEMORY;
  context->EnrollmentActive = 0;
  context->AuthBeginResult = S_OK;
  context->AuthBeginDone = 0;

  ReadSensorIdHash(Pipeline->SensorHandle, context->SensorIdHash, context->TracePrefix);

  UCHAR parameters[kSensorParametersSize] = {};
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_PARAMETERS, nullptr, 0, parameters,
                         sizeof parameters, &returned)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sensor parameters: %!WINERROR!", context->TracePrefix,
                GetLastError());
    parameters[0] = kDefaultSamplesPlusOne;
    parameters[1] = kDefaultSlotCount;
  }
  context->SamplesPerEnrollment = static_cast<UCHAR>(parameters[0] - 1);
  context->SlotCount = parameters[1];
  context->LongEntries = parameters[2];
  context->HashIdentities = parameters[3];
  context->SlotListSize =
      context->SlotCount * static_cast<ULONG>(context->LongEntries != 0 ? LongTemplateSlotEntrySize
                                                                        : ShortTemplateSlotEntrySize);
  context->UsedSlotCount = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s %u samples per enrolment, %u slots, long entries %u",
              context->TracePrefix, context->SamplesPerEnrollment, context->SlotCount, context->LongEntries);

  context->SlotList = static_cast<PUCHAR>(std::calloc(context->SlotListSize == 0 ? 1 : context->SlotListSize, 1));
  if (context->SlotList == nullptr) return E_OUTOFMEMORY;

  HRESULT result = CreateEngineDeviceClient(Pipeline, &context->DeviceClient);
  if (result != 0) return result;

  context->LastMatchResult = S_OK;
  context->LastRejectDetail = 0;
  std::memset(&context->LastMatchMetrics, 0, sizeof context->LastMatchMetrics);
  std::memset(context->LastSampleTimes, 0, sizeof context->LastSampleTimes);
  context->StatsImageSize = 0;
  Pipeline->EngineHandle = INVALID_HANDLE_VALUE;
  return S_OK;
}

// Everything the context holds, then the context itself; the pipeline is left without one.
void ReleaseContext(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context) {
  std::free(context->SlotList);
  context->SlotList = nullptr;
  DestroyEngineDeviceClient(context->DeviceClient);
  context->DeviceClient = nullptr;
  // An attach that failed early made no event.
  if (context->Overlapped.hEvent != nullptr) CloseHandle(context->Overlapped.hEvent);
  context->Overlapped.hEvent = nullptr;
  Pipeline->EngineHandle = INVALID_HANDLE_VALUE;
  HeapFreeBlock(context);
  Pipeline->EngineContext = nullptr;
}

}  // namespace

HRESULT WINAPI EngineAttach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  if (Pipeline->EngineContext != nullptr || Pipeline->EngineHandle != INVALID_HANDLE_VALUE) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s engine already attached",
                Pipeline->EngineContext != nullptr ? Pipeline->EngineContext->TracePrefix : "");
    return WINBIO_E_INVALID_DEVICE_STATE;
  }
  auto context = static_cast<PWINIBIO_ENGINE_CONTEXT>(HeapZeroBlock(sizeof(WINIBIO_ENGINE_CONTEXT)));
  Pipeline->EngineContext = context;
  if (context == nullptr) return E_OUTOFMEMORY;
  HRESULT result = AttachContext(Pipeline, context);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s engine attach: %!HRESULT!", context->TracePrefix, result);
  // The framework does not detach an adapter whose attach failed: what this attach made goes now.
  if (FAILED(result)) ReleaseContext(Pipeline, context);
  return result;
}

HRESULT WINAPI EngineDetach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s engine detach", context->TracePrefix);
  ReleaseContext(Pipeline, context);
  return S_OK;
}

HRESULT AcknowledgeEngineSlot(PWINBIO_PIPELINE Pipeline, const char* slot) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s %s", context->TracePrefix, slot);
  return S_OK;
}

HRESULT WINAPI EngineClearContext(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeEngineSlot(Pipeline, "clear context");
}

HRESULT WINAPI EngineQueryPreferredFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_REGISTERED_FORMAT StandardFormat,
                                          PWINBIO_UUID VendorFormat) {
  if (Pipeline == nullptr || StandardFormat == nullptr || VendorFormat == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *StandardFormat = EnginePreferredFormat;
  *VendorFormat = EngineVendorFormat;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s preferred format 0x%04X/0x%04X", context->TracePrefix,
              StandardFormat->Owner, StandardFormat->Type);
  return S_OK;
}

HRESULT WINAPI EngineQueryIndexVectorSize(PWINBIO_PIPELINE Pipeline, PSIZE_T IndexElementCount) {
  if (Pipeline == nullptr || IndexElementCount == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *IndexElementCount = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s index vector size 0", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI EngineQuerySampleHint(PWINBIO_PIPELINE Pipeline, PSIZE_T SampleHint) {
  if (Pipeline == nullptr || SampleHint == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *SampleHint = context->SamplesPerEnrollment;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s sample hint %u", context->TracePrefix,
              context->SamplesPerEnrollment);
  return S_OK;
}

HRESULT WINAPI EngineAcceptSampleData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer, SIZE_T SampleSize,
                                      WINBIO_BIR_PURPOSE Purpose, PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || SampleBuffer == nullptr || RejectDetail == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  // A context whose attach failed before it got its driver client cannot check a sample.
  if (context == nullptr || context->DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (SampleSize == 0 || !IsCapturePurpose(Purpose)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sample of %zu bytes for purpose %u refused", context->TracePrefix,
                SampleSize, Purpose);
    return E_INVALIDARG;
  }
  *RejectDetail = 0;

  // The sample comes from this pipeline's sensor adapter, but its block offsets are still checked
  // against its size: a block outside the sample is refused as a bad argument.
  const auto* sample = reinterpret_cast<const UCHAR*>(SampleBuffer);
  if (SampleSize < sizeof(WINBIO_BIR)) return E_INVALIDARG;
  const UCHAR* header = SampleBlock(sample, SampleSize, ReadLe32(sample + offsetof(WINBIO_BIR, HeaderBlock) + 4),
                                    sizeof(WINBIO_BIR_HEADER));
  const UCHAR* standard = SampleBlock(sample, SampleSize, ReadLe32(sample + offsetof(WINBIO_BIR, StandardDataBlock) + 4),
                                      kStandardDataCheckByte + 2);
  if (header == nullptr || standard == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sample blocks lie outside its %zu bytes", context->TracePrefix,
                SampleSize);
    return E_INVALIDARG;
  }
  if (ReadLe16(header + kHeaderFormatOwner) != WINBIO_ANSI_381_FORMAT_OWNER ||
      ReadLe16(header + kHeaderFormatType) != WINBIO_ANSI_381_FORMAT_TYPE ||
      header[kHeaderDataFlags] != WINBIO_DATA_FLAG_RAW) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sample format or data flags 0x%02X refused", context->TracePrefix,
                header[kHeaderDataFlags]);
    return E_INVALIDARG;
  }
  if (standard[kStandardDataCheckByte] != 8 || standard[kStandardDataCheckByte + 1] != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s standard data %u/%u unsupported", context->TracePrefix,
                standard[kStandardDataCheckByte], standard[kStandardDataCheckByte + 1]);
    return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
  }

  HRESULT result = context->DeviceClient->CheckSample(Purpose, RejectDetail, context->LastSampleTimes);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sample check: 0x%08X", context->TracePrefix,
                static_cast<unsigned>(result));
    return result;
  }
  UCHAR outcome[SampleOutcomeSize];
  EncodeSampleOutcome(*RejectDetail, context->LastSampleTimes, outcome);
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_SAMPLE_OUTCOME, outcome, sizeof outcome, nullptr, 0,
                         &returned)) {
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s sample outcome: %!WINERROR!", context->TracePrefix, error);
    return MapIoErrorToHresult(error);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s sample for purpose %u: reject detail %u",
              context->TracePrefix, Purpose, *RejectDetail);
  return *RejectDetail != 0 ? WINBIO_E_BAD_CAPTURE : S_OK;
}
