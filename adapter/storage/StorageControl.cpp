// The storage slots without database work of their own: control units, power notification,
// pipeline init and cleanup, activation, extended information and the change notification.
#include <algorithm>
#include <cstring>

#include "AdapterTrace.h"
#include "MocIoctl.h"
#include "StorageAdapter.h"
#include "StorageContext.h"

namespace {

// The private controls the storage adapter sends itself; the control unit answers for them
// without relaying anything.
constexpr ULONG StorageControlCodes[] = {IOCTL_MOC_GET_PARAMETERS, IOCTL_MOC_GET_HOST_UUID, IOCTL_MOC_GET_FEATURE_BITS,
                                         IOCTL_MOC_DATABASE_VERSION};

// A slot with nothing to do but answer: its name and value to the trace, S_OK.
HRESULT Acknowledge(PWINBIO_PIPELINE Pipeline, const char* slot, ULONG value) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage %s %u", context->TracePrefix, slot, value);
  return S_OK;
}

}  // namespace

HRESULT WINAPI StorageControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T,
                                  PUCHAR ReceiveBuffer, SIZE_T, PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  if (Pipeline == nullptr || SendBuffer == nullptr || ReceiveBuffer == nullptr || ReceiveDataSize == nullptr ||
      OperationStatus == nullptr)
    return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *ReceiveDataSize = 0;
  *OperationStatus = 0;
  HRESULT result = E_INVALIDARG;
  for (ULONG code : StorageControlCodes)
    if (code == ControlCode) result = S_OK;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage control unit 0x%X: %!HRESULT!", context->TracePrefix,
              ControlCode, result);
  return result;
}

HRESULT WINAPI StorageControlUnitPrivileged(PWINBIO_PIPELINE, ULONG, PUCHAR, SIZE_T, PUCHAR, SIZE_T,
                                            PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  if (ReceiveDataSize != nullptr) *ReceiveDataSize = 0;
  if (OperationStatus != nullptr) *OperationStatus = 0;
  return E_NOTIMPL;
}

HRESULT WINAPI StorageNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = E_INVALIDARG;
  switch (PowerEventType) {
    case PBT_APMSUSPEND:
    case PBT_APMPOWERSTATUSCHANGE:
    case PBT_APMRESUMEAUTOMATIC:
      result = S_OK;
      break;
    default:
      break;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage power event %u: %!HRESULT!", context->TracePrefix,
              PowerEventType, result);
  return result;
}

HRESULT WINAPI StoragePipelineInit(PWINBIO_PIPELINE Pipeline) { return Acknowledge(Pipeline, "pipeline init", 0); }

HRESULT WINAPI StoragePipelineCleanup(PWINBIO_PIPELINE Pipeline) {
  return Acknowledge(Pipeline, "pipeline cleanup", 0);
}

HRESULT WINAPI StorageActivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The result set and the counters start again; the record lists, the slot list, the path and
  // what attach learnt stay. The next query by subject reloads the file.
  context->ResultCount = 0;
  context->ResultCursor = 0;
  context->QueryCount = 0;
  context->DeleteCount = 0;
  context->IndexElementCount = 0;
  context->ResultPositions.clear();
  ClearAccount(*context);
  context->CurrentIndexVector[0] = 0;
  std::memset(&context->DataFormat, 0, sizeof context->DataFormat);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage activate", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageDeactivate(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The count and cursor stay; the positions go, so the framework queries again before it walks.
  context->DeleteCount = 0;
  context->ResultPositions.clear();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage deactivate", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_STORAGE_INFO StorageInfo,
                                        SIZE_T) {
  if (Pipeline == nullptr || StorageInfo == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  StorageInfo->GenericStorageCapabilities = 0;
  StorageInfo->Factor = WINBIO_TYPE_FINGERPRINT;
  StorageInfo->Specific.Fingerprint.Capabilities = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage extended info", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageNotifyDatabaseChange(PWINBIO_PIPELINE Pipeline, BOOLEAN RecordsAdded) {
  return Acknowledge(Pipeline, "database changed, records added", RecordsAdded);
}
