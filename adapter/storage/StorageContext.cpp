#include "StorageContext.h"

#include <cstring>

#include "AdapterTrace.h"
#include "DeviceClient.h"

bool RecordBelongsHere(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record) {
  if (record[offsetof(TemplateRecord, InUse)] != RecordInUse) return false;
  if (context.LongEntryMode == 0) return true;
  const UCHAR* hostKey = record + offsetof(TemplateRecord, HostKey);
  return std::memcmp(record + offsetof(TemplateRecord, SensorId), context.SensorId, RecordSensorIdSize) == 0 &&
         (hostKey[0] == 0 || std::memcmp(hostKey, context.HostUuid, HostKeySize) == 0);
}

ULONG CountRecordsHere(const WINIBIO_STORAGE_CONTEXT& context) {
  const RecordList& list = context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
  ULONG count = 0;
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize)
    if (RecordBelongsHere(context, list.data() + at)) ++count;
  return count;
}

HRESULT ResetDatabaseFile(WINIBIO_STORAGE_CONTEXT& context) {
  // A context whose attach failed before it got its driver client cannot clear the sensor; the
  // file is left alone as well, so that the two stay in step.
  if (context.DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = WriteEmptyDatabaseFile(context.DatabasePath);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s cannot write an empty database: %!HRESULT!",
                context.TracePrefix, result);
    return result;
  }
  std::memset(context.SlotList, 0, context.SlotListSize);
  return DeleteHostTemplates(context);
}

HRESULT DeleteHostTemplates(WINIBIO_STORAGE_CONTEXT& context) {
  if (context.LongEntryMode == 0) {
    HRESULT result = context.DeviceClient->DeleteTemplate(AllTemplateSlots);
    // A refusal fails neither a reset nor an erase: the records are gone either way.
    if (result != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete all templates: 0x%08X", context.TracePrefix, result);
    return S_OK;
  }
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  if (result != 0) return result;
  for (ULONG i = 0; i < context.SlotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * LongTemplateSlotEntrySize;
    if (entry[SlotEntryInUse] != 1 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) != 0)
      continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
    if (result != 0) return result;
  }
  return S_OK;
}
