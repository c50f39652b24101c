/*
 * Keeps the mode's template records and the sensor's slot list in step by pairing them on a key of
 * subfactor plus 32 identity bytes. KeyForms builds one or two forms of a record's key: the plain
 * bytes, and on a hashing sensor their SHA-256. PairRecordsWithSlots counts candidate slots per
 * key and hands each key's templates to its newest records. ReconcileRecordsWithSlots uses that
 * pairing to delete unpaired slots and then drop unpaired records, but only after a second read
 * confirms the slot list. MatchKey views point into context.SlotList and caller buffers, so those
 * must not change while the views are in use.
 */
#include "Reconciliation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "sdcpcli_sha256.h"

// A view of the entry's bytes 2 up to 2 + MatchKeySize, with no copy made, so it stays valid only
// as long as the entry's memory does.
MatchKey SlotKey(const UCHAR* entry) { return {reinterpret_cast<const char*>(entry + 2), MatchKeySize}; }

size_t KeyForms(bool hashing, UCHAR subFactor, const UCHAR* identity, bool secureForm, KeyBuffers& buffers,
                MatchKey (&keys)[2]) {
  // Each form is the subfactor byte followed by 32 identity bytes; the returned keys view
  // `buffers`, which must outlive them.
  buffers[0][0] = static_cast<char>(subFactor);
  std::memcpy(buffers[0] + 1, identity, RecordIdentitySize);
  keys[0] = {buffers[0], MatchKeySize};
  // A secure identifier is already in its stored form and a non-hashing sensor shows bytes as
  // stored, so either case has just the plain form.
  if (!hashing || secureForm) return 1;
  buffers[1][0] = static_cast<char>(subFactor);
  // The digest goes after the subfactor byte. If hashing fails, only the plain form is reported
  // and keys[1] is left as it was.
  if (sdcpcli_sha256(identity, RecordIdentitySize, reinterpret_cast<UCHAR*>(buffers[1] + 1), RecordIdentitySize) !=
      SDCPCLI_SUCCESS)
    return 1;
  keys[1] = {buffers[1], MatchKeySize};
  return 2;
}

size_t RecordKeyForms(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, KeyBuffers& buffers,
                      MatchKey (&keys)[2]) {
  return KeyForms(context.HashedIdentity != 0, record[offsetof(TemplateRecord, SubFactor)],
                  record + offsetof(TemplateRecord, Identity),
                  record[offsetof(TemplateRecord, IdentityKind)] == IdentityKindSecureId, buffers, keys);
}

bool SlotShowsKey(bool hashing, const UCHAR* entry, UCHAR subFactor, const UCHAR* identity, bool secureForm,
                  size_t plainLength) {
  KeyBuffers buffers;
  MatchKey keys[2];
  const size_t forms = KeyForms(hashing, subFactor, identity, secureForm, buffers, keys);
  // For example, plainLength 28 compares 29 bytes: the subfactor and the first 28 identity bytes.
  // Values above 32 are clamped to the whole key.
  const size_t plain = 1 + std::min(plainLength, RecordIdentitySize);
  if (keys[0].substr(0, plain) == SlotKey(entry).substr(0, plain)) return true;
  // The hashed form never takes the shortened comparison.
  return forms == 2 && keys[1] == SlotKey(entry);
}

bool SlotPairsWithRecord(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry, const UCHAR* record) {
  return SlotShowsKey(context.HashedIdentity != 0, entry, record[offsetof(TemplateRecord, SubFactor)],
                      record + offsetof(TemplateRecord, Identity),
                      record[offsetof(TemplateRecord, IdentityKind)] == IdentityKindSecureId);
}

bool IsCandidateSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry) {
  // Only an in-use byte of exactly 1 counts as in use.
  if (entry[SlotEntryInUse] != 1) return false;
  // In short-entry mode every in-use slot is a candidate, whatever its host bytes hold.
  return context.LongEntryMode == 0 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) == 0;
}

HRESULT ConfirmSlotList(WINIBIO_STORAGE_CONTEXT& context, bool& agreed) {
  agreed = false;
  std::vector<UCHAR> first;
  try {
    // The first list is saved so it can be restored whenever the second read fails or differs.
    first.assign(context.SlotList, context.SlotList + context.SlotListSize);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s second slot list: 0x%08X", context.TracePrefix, result);
    std::memcpy(context.SlotList, first.data(), first.size());
    // A failed second read is not an error here: the caller sees agreed false and keeps the first
    // list.
    return S_OK;
  }
  agreed = std::memcmp(context.SlotList, first.data(), first.size()) == 0;
  if (!agreed) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s second slot list disagrees with the first", context.TracePrefix);
    std::memcpy(context.SlotList, first.data(), first.size());
  }
  return S_OK;
}

HRESULT PairRecordsWithSlots(const WINIBIO_STORAGE_CONTEXT& context, const RecordList& records,
                             std::vector<bool>& recordPaired, std::vector<bool>& slotPaired) {
  const size_t entrySize = SlotEntrySize(context);
  // A missing list is treated as zero slots, so no entry is ever read through a null pointer.
  const ULONG slotCount = context.SlotList != nullptr ? context.SlotCount : 0;
  const size_t recordCount = RecordCount(records);
  struct Tally {
    size_t templates = 0;  // candidate slots of the key
    size_t records = 0;    // records of the key that belong here
  };
  try {
    // Keys point into SlotList, which nothing changes while the table lives.
    std::unordered_map<MatchKey, Tally> keys;
    keys.reserve(slotCount);
    for (ULONG i = 0; i < slotCount; ++i) {
      const UCHAR* entry = context.SlotList + i * entrySize;
      // operator[] creates the tally, so every candidate key is in the table before any record is
      // looked up.
      if (IsCandidateSlot(context, entry)) ++keys[SlotKey(entry)].templates;
    }
    recordPaired.assign(recordCount, false);
    slotPaired.assign(slotCount, false);
    // From the last record back: a key's templates keep its newest records. A record with two
    // forms goes to the first that still has a template for it, so that two records of one key
    // committed in either form both pair.
    for (size_t r = recordCount; r-- > 0;) {
      const UCHAR* record = records.data() + r * TemplateRecordSize;
      if (!RecordBelongsHere(context, record)) continue;
      KeyBuffers buffers;
      MatchKey forms[2];
      const size_t formCount = RecordKeyForms(context, record, buffers, forms);
      Tally* chosen = nullptr;
      for (size_t k = 0; k < formCount; ++k) {
        auto key = keys.find(forms[k]);
        if (key == keys.end()) continue;
        // The first form found is kept as a fallback, so a record whose key is already full still
        // adds to that key's records count.
        if (chosen == nullptr) chosen = &key->second;
        if (key->second.records < key->second.templates) {
          chosen = &key->second;
          break;
        }
      }
      if (chosen == nullptr) continue;
      // Example: a key with 1 template and 2 records. The newer record sees 0 < 1 and pairs; the
      // older sees 1 == 1 and stays unpaired.
      if (chosen->records < chosen->templates) recordPaired[r] = true;
      ++chosen->records;
    }
    for (ULONG i = 0; i < slotCount; ++i) {
      const UCHAR* entry = context.SlotList + i * entrySize;
      // at() cannot fail, because the same candidate test inserted this key above. A slot is
      // paired whenever its key counted any record, even more records than it has templates.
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
      // Reserving the full size first means the later inserts never allocate, so nothing can fail
      // after slots have been deleted.
      kept.reserve(records.size());
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s reconciliation: out of memory", context.TracePrefix);
    return result;
  }
  bool changes = false;
  // This scan only decides whether anything would change; when nothing would, the second read is
  // skipped.
  for (ULONG i = 0; i < slotCount && !changes; ++i)
    changes = IsCandidateSlot(context, context.SlotList + i * entrySize) && !slotPaired[i];
  for (size_t r = 0; r < recordCount && !changes; ++r)
    changes = !recordPaired[r] && RecordBelongsHere(context, records.data() + r * TemplateRecordSize);
  if (!changes) return S_OK;
  bool agreed = false;
  result = ConfirmSlotList(context, agreed);
  if (FAILED(result)) return result;
  if (!agreed) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                "%s reconciliation: a second slot list disagrees with the first; nothing is changed until the next open",
                context.TracePrefix);
    return S_OK;
  }

  for (ULONG i = 0; i < slotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * entrySize;
    if (!IsCandidateSlot(context, entry) || slotPaired[i]) continue;
    // Slots are deleted in ascending order. The first failure returns at once, leaving the earlier
    // deletions in place and every record untouched.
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
    // Records that do not belong here are kept unjudged, in their original order.
    if (recordPaired[r] || !RecordBelongsHere(context, record))
      kept.insert(kept.end(), record, record + TemplateRecordSize);
    else
      ++dropped;
  }
  if (dropped > 0) {
    // The list is replaced only when something was actually dropped.
    records.swap(kept);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s reconciliation: %u record(s) without a template dropped",
                context.TracePrefix, static_cast<ULONG>(dropped));
  }
  return S_OK;
}

// The capacity rule: records that pair with no template do not count.
HRESULT CountRecordsWithTemplates(WINIBIO_STORAGE_CONTEXT& context, ULONG& count) {
  count = CountRecordsHere(context);
  // Below the slot count the sensor cannot be full, so the slot list is not read.
  if (count < context.SlotCount) return S_OK;
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s capacity: slot list 0x%08X", context.TracePrefix, result);
    return result;
  }
  std::vector<bool> recordPaired, slotPaired;
  result = PairRecordsWithSlots(context, context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords, recordPaired, slotPaired);
  if (FAILED(result)) return result;
  // Only records a template keeps are counted; records that do not belong here are never flagged
  // and so are never counted.
  count = static_cast<ULONG>(std::count(recordPaired.begin(), recordPaired.end(), true));
  return S_OK;
}
