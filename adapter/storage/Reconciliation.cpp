#include "Reconciliation.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "AdapterTrace.h"
#include "DeviceClient.h"

namespace {

// What a slot and a record must share to match: identity kind, subfactor and the 32-byte
// identity, in the order of a slot entry's bytes 1..34.
constexpr size_t MatchKeySize = 2 + RecordIdentitySize;
using MatchKey = std::string_view;

MatchKey SlotKey(const UCHAR* entry) { return {reinterpret_cast<const char*>(entry + 1), MatchKeySize}; }

// A record's key, built in `buffer` because its identity length sits between subfactor and
// identity.
MatchKey RecordKey(const UCHAR* record, char (&buffer)[MatchKeySize]) {
  buffer[0] = static_cast<char>(record[offsetof(TemplateRecord, IdentityKind)]);
  buffer[1] = static_cast<char>(record[offsetof(TemplateRecord, SubFactor)]);
  std::memcpy(buffer + 2, record + offsetof(TemplateRecord, Identity), RecordIdentitySize);
  return {buffer, MatchKeySize};
}

bool IsCandidateSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry) {
  if (entry[SlotEntryInUse] != 1) return false;
  return context.LongEntryMode == 0 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) == 0;
}

}  // namespace

HRESULT ReconcileRecordsWithSlots(WINIBIO_STORAGE_CONTEXT& context) {
  RecordList& records = context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
  const size_t entrySize = SlotEntrySize(context);
  const ULONG slotCount = context.SlotList != nullptr ? context.SlotCount : 0;
  const size_t recordCount = RecordCount(records);

  // Candidate slots by key; slots that share a key live or die together. The keys point into
  // SlotList, which nothing changes before the deletions.
  std::unordered_map<MatchKey, bool> slotMatched;  // key -> some candidate record matches it
  std::vector<bool> recordKept;
  RecordList kept;
  try {
    slotMatched.reserve(slotCount);
    for (ULONG i = 0; i < slotCount; ++i) {
      const UCHAR* entry = context.SlotList + i * entrySize;
      if (IsCandidateSlot(context, entry)) slotMatched.emplace(SlotKey(entry), false);
    }
    recordKept.assign(recordCount, true);
    char buffer[MatchKeySize];
    for (size_t r = 0; r < recordCount; ++r) {
      const UCHAR* record = records.data() + r * TemplateRecordSize;
      if (!RecordBelongsHere(context, record)) continue;
      auto slot = slotMatched.find(RecordKey(record, buffer));
      if (slot != slotMatched.end())
        slot->second = true;
      else
        recordKept[r] = false;
    }
    kept.reserve(records.size());
  } catch (const std::bad_alloc&) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s reconciliation: out of memory", context.TracePrefix);
    return E_OUTOFMEMORY;
  }

  for (ULONG i = 0; i < slotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * entrySize;
    if (!IsCandidateSlot(context, entry) || slotMatched.at(SlotKey(entry))) continue;
    HRESULT result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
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
    if (recordKept[r])
      kept.insert(kept.end(), record, record + TemplateRecordSize);
    else
      ++dropped;
  }
  if (dropped > 0) {
    records.swap(kept);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s reconciliation: %u record(s) without a slot dropped",
                context.TracePrefix, static_cast<ULONG>(dropped));
  }
  return S_OK;
}
