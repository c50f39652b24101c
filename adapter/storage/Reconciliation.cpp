#include "Reconciliation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "sdcpcli_sha256.h"

MatchKey SlotKey(const UCHAR* entry) { return {reinterpret_cast<const char*>(entry + 2), MatchKeySize}; }

// The record's identity length sits between subfactor and identity, so the key is built apart.
MatchKey RecordKey(const UCHAR* record, char* buffer) {
  buffer[0] = static_cast<char>(record[offsetof(TemplateRecord, SubFactor)]);
  std::memcpy(buffer + 1, record + offsetof(TemplateRecord, Identity), RecordIdentitySize);
  return {buffer, MatchKeySize};
}

bool RecordHashedKey(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, char* buffer, MatchKey& key) {
  if (context.HashedIdentity == 0 || record[offsetof(TemplateRecord, IdentityKind)] == IdentityKindSecureId)
    return false;
  buffer[0] = static_cast<char>(record[offsetof(TemplateRecord, SubFactor)]);
  if (sdcpcli_sha256(record + offsetof(TemplateRecord, Identity), RecordIdentitySize,
                     reinterpret_cast<UCHAR*>(buffer + 1), RecordIdentitySize) != SDCPCLI_SUCCESS)
    return false;
  key = {buffer, MatchKeySize};
  return true;
}

bool SlotPairsWithRecord(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry, const UCHAR* record) {
  char buffer[MatchKeySize];
  if (RecordKey(record, buffer) == SlotKey(entry)) return true;
  MatchKey hashed;
  return RecordHashedKey(context, record, buffer, hashed) && hashed == SlotKey(entry);
}

bool IsCandidateSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry) {
  if (entry[SlotEntryInUse] != 1) return false;
  return context.LongEntryMode == 0 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) == 0;
}

HRESULT PairRecordsWithSlots(const WINIBIO_STORAGE_CONTEXT& context, const RecordList& records,
                             std::vector<bool>& recordPaired, std::vector<bool>& slotPaired) {
  const size_t entrySize = SlotEntrySize(context);
  const ULONG slotCount = context.SlotList != nullptr ? context.SlotCount : 0;
  const size_t recordCount = RecordCount(records);
  struct Tally {
    size_t templates = 0;  // candidate slots of the key
    size_t records = 0;    // records of the key that belong here
  };
  try {
    // Keys point into SlotList and `records`, which nothing changes while the table lives.
    std::unordered_map<MatchKey, Tally> keys;
    keys.reserve(slotCount);
    for (ULONG i = 0; i < slotCount; ++i) {
      const UCHAR* entry = context.SlotList + i * entrySize;
      if (IsCandidateSlot(context, entry)) ++keys[SlotKey(entry)].templates;
    }
    recordPaired.assign(recordCount, false);
    slotPaired.assign(slotCount, false);
    std::vector<char> buffers(recordCount * MatchKeySize);
    // From the last record back: a key's templates keep its newest records.
    for (size_t r = recordCount; r-- > 0;) {
      const UCHAR* record = records.data() + r * TemplateRecordSize;
      if (!RecordBelongsHere(context, record)) continue;
      char* buffer = buffers.data() + r * MatchKeySize;
      auto key = keys.find(RecordKey(record, buffer));
      MatchKey hashed;
      if (key == keys.end() && RecordHashedKey(context, record, buffer, hashed)) key = keys.find(hashed);
      if (key == keys.end()) continue;
      if (key->second.records < key->second.templates) recordPaired[r] = true;
      ++key->second.records;
    }
    for (ULONG i = 0; i < slotCount; ++i) {
      const UCHAR* entry = context.SlotList + i * entrySize;
      if (IsCandidateSlot(context, entry)) slotPaired[i] = keys.at(SlotKey(entry)).records > 0;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ReconcileRecordsWithSlots(WINIBIO_STORAGE_CONTEXT& context) {
  RecordList& records = context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
  const size_t entrySize = SlotEntrySize(context);
  const ULONG slotCount = context.SlotList != nullptr ? context.SlotCount : 0;
  const size_t recordCount = RecordCount(records);

  std::vector<bool> recordPaired, slotPaired;
  RecordList kept;
  HRESULT result = PairRecordsWithSlots(context, records, recordPaired, slotPaired);
  if (SUCCEEDED(result)) {
    try {
      kept.reserve(records.size());
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s reconciliation: out of memory", context.TracePrefix);
    return result;
  }

  for (ULONG i = 0; i < slotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * entrySize;
    if (!IsCandidateSlot(context, entry) || slotPaired[i]) continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s reconciliation: slot %u not deleted: 0x%08X",
                  context.TracePrefix, i, result);
      return result;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s reconciliation: slot %u had no record, deleted",
                context.TracePrefix, i);
  }

  // One pass instead of a removal per record: the kept records in their order.
  size_t dropped = 0;
  for (size_t r = 0; r < recordCount; ++r) {
    const UCHAR* record = records.data() + r * TemplateRecordSize;
    if (recordPaired[r] || !RecordBelongsHere(context, record))
      kept.insert(kept.end(), record, record + TemplateRecordSize);
    else
      ++dropped;
  }
  if (dropped > 0) {
    records.swap(kept);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s reconciliation: %u record(s) without a template dropped",
                context.TracePrefix, static_cast<ULONG>(dropped));
  }
  return S_OK;
}

// The capacity rule: records that pair with no template do not count.
HRESULT CountRecordsWithTemplates(WINIBIO_STORAGE_CONTEXT& context, ULONG& count) {
  count = CountRecordsHere(context);
  if (count < context.SlotCount) return S_OK;
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s capacity: slot list 0x%08X", context.TracePrefix, result);
    return result;
  }
  std::vector<bool> recordPaired, slotPaired;
  result = PairRecordsWithSlots(context, context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords, recordPaired, slotPaired);
  if (FAILED(result)) return result;
  count = static_cast<ULONG>(std::count(recordPaired.begin(), recordPaired.end(), true));
  return S_OK;
}
