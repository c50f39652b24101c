// Record add and delete: the file read whole, the record lists changed, the file rewritten whole;
// a delete also deletes the matching template slots on the sensor.
#include <algorithm>
#include <cstring>
#include <new>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "StorageAdapter.h"
#include "StorageContext.h"
#include "StorageIdentity.h"

namespace {

RecordList& ModeRecords(WINIBIO_STORAGE_CONTEXT& context) {
  return context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
}

// A copy of a record list, kept to be put back when a change that altered the list fails.
HRESULT CopyRecords(const RecordList& list, RecordList& copy) {
  try {
    copy = list;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

const UCHAR* RecordIdentity(const UCHAR* record) { return record + offsetof(TemplateRecord, Identity); }
UCHAR RecordSubFactor(const UCHAR* record) { return record[offsetof(TemplateRecord, SubFactor)]; }
const UCHAR* SlotEntryAt(const WINIBIO_STORAGE_CONTEXT& context, ULONG slot) {
  return context.SlotList + slot * SlotEntrySize(context);
}
bool SlotOwnedHere(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry) {
  return context.LongEntryMode == 0 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) == 0;
}

// Removes every record of `list` for which `remove` holds, keeping the order of the rest. The
// number removed.
template <class Predicate>
size_t RemoveRecords(RecordList& list, Predicate remove) {
  size_t kept = 0, removed = 0;
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize) {
    if (remove(list.data() + at)) {
      ++removed;
      continue;
    }
    if (kept != at) std::memmove(list.data() + kept, list.data() + at, TemplateRecordSize);
    kept += TemplateRecordSize;
  }
  list.resize(kept);
  return removed;
}

// The checks of an add after the pipeline, the record and the context; E_INVALIDARG also for what
// a record has no room for: a SID above 28 bytes, a blob above 20 bytes (the database's own index
// size above 4 elements answers as a bad index vector).
HRESULT CheckRecordArguments(const WINIBIO_STORAGE_CONTEXT& context, const WINBIO_STORAGE_RECORD& record) {
  if (record.Identity == nullptr) return E_POINTER;
  if (!IsStorableIdentity(*record.Identity)) return E_INVALIDARG;
  if ((record.TemplateBlobSize > 0 && record.TemplateBlob == nullptr) ||
      (record.PayloadBlobSize > 0 && record.PayloadBlob == nullptr) || record.TemplateBlobSize > RecordTemplateMax ||
      record.PayloadBlobSize > RecordPayloadMax)
    return E_INVALIDARG;
  if (record.IndexElementCount != context.IndexElementCount) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  if (record.IndexElementCount > 0 && record.IndexVector == nullptr) return E_INVALIDARG;
  if (record.IndexElementCount > RecordIndexElementMax) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  return S_OK;
}

// Builds below 26100: before an enrolment of a secure identifier is compared with an older record
// of the same finger, the older record's slots are deleted when the record was stored for the
// account now enrolling. True when at least one slot went, and the record is to go with it.
bool ReplaceOlderEnrollment(WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record) {
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: slot list 0x%08X", context.TracePrefix, result);
    return false;
  }
  const size_t accountLength = std::min<size_t>(context.AccountSidLength, RecordAccountSidSize);
  if (std::memcmp(record + offsetof(TemplateRecord, AccountSid), context.AccountSid, accountLength) != 0) return false;
  bool deleted = false;
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (entry[SlotEntryInUse] != 1 || entry[1] != record[offsetof(TemplateRecord, IdentityKind)] ||
        entry[2] != RecordSubFactor(record) || std::memcmp(entry + 3, RecordIdentity(record), RecordIdentitySize) != 0)
      continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: older slot %u not deleted: 0x%08X", context.TracePrefix, j,
                  result);
      continue;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s add: older slot %u of the same finger deleted",
                context.TracePrefix, j);
    deleted = true;
  }
  return deleted;
}

// The duplicate scan over the mode's list, with the replacement of older enrolments where it
// applies. S_OK when the identity may be added.
HRESULT ScanForDuplicates(WINIBIO_STORAGE_CONTEXT& context, const IdentityForm& form, UCHAR subFactor) {
  RecordList& list = ModeRecords(context);
  bool replaceOlder = false;
  if (subFactor != WINBIO_SUBTYPE_ANY && form.Type == WINBIO_ID_TYPE_SECURE_ID)
    replaceOlder = !VerifyVersionInfoW(&context.BuildVersionInfo, VER_BUILDNUMBER, context.BuildConditionMask);
  size_t at = 0;
  while (at + TemplateRecordSize <= list.size()) {
    const UCHAR* record = list.data() + at;
    if (!RecordBelongsHere(context, record) || (subFactor != WINBIO_SUBTYPE_ANY && RecordSubFactor(record) != subFactor)) {
      at += TemplateRecordSize;
      continue;
    }
    if (replaceOlder && ReplaceOlderEnrollment(context, record)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at),
                 list.begin() + static_cast<std::ptrdiff_t>(at + TemplateRecordSize));
      at = 0;  // the scan starts again; the removed record is not compared
      continue;
    }
    if (form.Type != WINBIO_ID_TYPE_WILDCARD && IdentityMatches(form, RecordIdentity(record))) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: the identity is enrolled already", context.TracePrefix);
      return WINBIO_E_DUPLICATE_ENROLLMENT;
    }
    at += TemplateRecordSize;
  }
  return S_OK;
}

// The new record, in the context's mode.
void BuildRecord(const WINIBIO_STORAGE_CONTEXT& context, const WINBIO_STORAGE_RECORD& contents, const IdentityForm& form,
                 UCHAR (&record)[TemplateRecordSize]) {
  std::memset(record, 0, sizeof record);
  auto* r = reinterpret_cast<TemplateRecord*>(record);
  if (context.LongEntryMode != 0) {
    r->RecordType = RecordTypeLong;
    r->BodyLength = LongBodyLength;
    std::memcpy(r->HostKey, context.HostUuid, HostKeySize);
    r->SensorIdLength = RecordSensorIdSize;
    std::memcpy(r->SensorId, context.SensorId, RecordSensorIdSize);
  } else {
    r->RecordType = RecordTypeShort;
    r->BodyLength = ShortBodyLength;
  }
  r->InUse = RecordInUse;
  r->SubFactor = contents.SubFactor;
  if (form.Type == WINBIO_ID_TYPE_WILDCARD) return;
  r->IdentityKind = form.Kind;
  r->IdentityLength = static_cast<UCHAR>(form.Length);
  std::memcpy(r->Identity, form.Bytes, form.Length);
  if (form.Type == WINBIO_ID_TYPE_SID) {
    // A SID identity is its own account.
    r->AccountSidLength = static_cast<UCHAR>(form.Length);
    std::memcpy(r->AccountSid, form.Bytes, form.Length);
  } else {
    const size_t accountLength = std::min<size_t>(context.AccountSidLength, RecordAccountSidSize);
    r->AccountSidLength = static_cast<UCHAR>(context.AccountSidLength);
    std::memcpy(r->AccountSid, context.AccountSid, accountLength);
  }
  r->IndexCount = static_cast<UCHAR>(contents.IndexElementCount);
  for (SIZE_T i = 0; i < contents.IndexElementCount; ++i)
    WriteIndexElement(r->IndexVector + i * RecordIndexElementSize, contents.IndexVector[i]);
  r->TemplateSize = static_cast<UCHAR>(contents.TemplateBlobSize);
  if (contents.TemplateBlobSize > 0) std::memcpy(r->Template, contents.TemplateBlob, contents.TemplateBlobSize);
  r->PayloadLength = static_cast<UCHAR>(contents.PayloadBlobSize);
  if (contents.PayloadBlobSize > 0) std::memcpy(r->Payload, contents.PayloadBlob, contents.PayloadBlobSize);
}

HRESULT AddRecord(WINIBIO_STORAGE_CONTEXT& context, const WINBIO_STORAGE_RECORD& contents) {
  IdentityForm form;
  HRESULT result = BuildIdentityForm(context, *contents.Identity, form);
  if (FAILED(result)) return result;
  TraceIdentityForm(context, "add", form);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s add: subfactor %u", context.TracePrefix, contents.SubFactor);
  if (contents.TemplateBlobSize > 0)
    TraceStorageBytes(context.TracePrefix, "add template", contents.TemplateBlob, contents.TemplateBlobSize);
  if (contents.PayloadBlobSize > 0)
    TraceStorageBytes(context.TracePrefix, "add payload", contents.PayloadBlob, contents.PayloadBlobSize);
  for (SIZE_T i = 0; i < contents.IndexElementCount; ++i)
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s add index element %u: 0x%08X", context.TracePrefix,
                static_cast<ULONG>(i), contents.IndexVector[i]);

  EmptyRecordLists(context);
  result = ReadDatabaseFile(context, context.DatabasePath);
  if (FAILED(result)) return result;
  // At or above the sensor's slot count: a file that already holds more records than slots takes
  // no more either.
  const ULONG count = CountRecordsHere(context);
  if (count >= context.SlotCount) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: %u records for %u slots", context.TracePrefix, count,
                context.SlotCount);
    return WINBIO_E_DATABASE_FULL;
  }
  // The mode's list as the file holds it, put back when the add fails after changing it (a
  // replaced older record removed, the new record appended): later queries use the lists.
  RecordList& list = ModeRecords(context);
  RecordList asRead;
  result = CopyRecords(list, asRead);
  if (FAILED(result)) return result;
  result = ScanForDuplicates(context, form, contents.SubFactor);
  if (SUCCEEDED(result)) {
    UCHAR record[TemplateRecordSize];
    BuildRecord(context, contents, form, record);
    try {
      list.insert(list.end(), record, record + TemplateRecordSize);
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(result)) result = WriteDatabaseFile(context);
  if (FAILED(result)) list.swap(asRead);
  return result;
}

// Wildcard identity, every subfactor: every slot of this host and its records.
HRESULT DeleteEverything(WINIBIO_STORAGE_CONTEXT& context, size_t& removed) {
  if (context.LongEntryMode == 0) {
    HRESULT result = context.DeviceClient->DeleteTemplate(AllTemplateSlots);
    if (result != 0) {
      // The templates still on the sensor would go on matching: the records stay with them.
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete all templates: 0x%08X", context.TracePrefix, result);
      return result;
    }
    removed = RemoveRecords(context.ShortRecords, [](const UCHAR*) { return true; });
    return S_OK;
  }
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (entry[SlotEntryInUse] != 1 || !SlotOwnedHere(context, entry)) continue;
    HRESULT result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    if (result != 0) return result;
  }
  // The records of the slots just deleted.
  removed = RemoveRecords(context.LongRecords, [&](const UCHAR* record) {
    if (!RecordBelongsHere(context, record)) return false;
    for (ULONG j = 0; j < context.SlotCount; ++j) {
      const UCHAR* entry = SlotEntryAt(context, j);
      if (entry[SlotEntryInUse] == 1 && SlotOwnedHere(context, entry) &&
          entry[1] == record[offsetof(TemplateRecord, IdentityKind)] && entry[2] == RecordSubFactor(record) &&
          std::memcmp(entry + 3, RecordIdentity(record), RecordIdentitySize) == 0)
        return true;
    }
    return false;
  });
  return S_OK;
}

// One identity (or the wildcard on one finger): its records, then its slots in ascending order.
HRESULT DeleteMatching(WINIBIO_STORAGE_CONTEXT& context, const IdentityForm& form, UCHAR subFactor, size_t& removed) {
  auto fingerMatches = [&](UCHAR recordSubFactor) {
    return subFactor == WINBIO_SUBTYPE_ANY || recordSubFactor == subFactor;
  };
  removed = RemoveRecords(ModeRecords(context), [&](const UCHAR* record) {
    return RecordBelongsHere(context, record) && fingerMatches(RecordSubFactor(record)) &&
           IdentityMatches(form, RecordIdentity(record));
  });
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (entry[SlotEntryInUse] != 1 || !fingerMatches(entry[2]) || !IdentityMatches(form, entry + 3) ||
        !SlotOwnedHere(context, entry))
      continue;
    HRESULT result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    if (result == 0) continue;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: slot %u not deleted: 0x%08X", context.TracePrefix, j,
                result);
    // The records stay with their slot (the file is not written): a template left on the sensor
    // would go on identifying a user whose record was gone.
    return result;
  }
  return S_OK;
}

HRESULT DeleteRecord(WINIBIO_STORAGE_CONTEXT& context, const WINBIO_IDENTITY& identity, UCHAR subFactor) {
  IdentityForm form;
  HRESULT result = BuildIdentityForm(context, identity, form);
  if (FAILED(result)) return result;
  TraceIdentityForm(context, "delete", form);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s delete: subfactor %u", context.TracePrefix, subFactor);

  EmptyRecordLists(context);
  result = ReadDatabaseFile(context, context.DatabasePath);
  if (FAILED(result)) return result;
  // The first delete after a reset reads the slot list; later ones use it as read then. A list
  // that cannot be read fails the delete before anything changes: without it the slots of the
  // identity cannot be found, and a record deleted without its slot would leave a finger that
  // still identifies its owner. The next delete reads the list again.
  if (context.DeleteCount == 0) {
    result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: slot list 0x%08X", context.TracePrefix, result);
      return result;
    }
  }
  ++context.DeleteCount;

  // The mode's list as the file holds it, put back when the delete fails after removing records
  // from it: a failed delete leaves the lists (which later queries use) as the file is.
  RecordList& list = ModeRecords(context);
  RecordList asRead;
  result = CopyRecords(list, asRead);
  if (FAILED(result)) return result;
  size_t removed = 0;
  result = form.Type == WINBIO_ID_TYPE_WILDCARD && subFactor == WINBIO_SUBTYPE_ANY
               ? DeleteEverything(context, removed)
               : DeleteMatching(context, form, subFactor, removed);
  if (SUCCEEDED(result) && removed == 0) return WINBIO_E_DATABASE_NO_SUCH_RECORD;
  if (SUCCEEDED(result)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s delete: %u record(s)", context.TracePrefix,
                static_cast<ULONG>(removed));
    result = WriteDatabaseFile(context);
  }
  if (FAILED(result)) list.swap(asRead);
  return result;
}

}  // namespace

HRESULT WINAPI StorageAddRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents) {
  if (Pipeline == nullptr || RecordContents == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr || context->DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = CheckRecordArguments(*context, *RecordContents);
  if (SUCCEEDED(result)) result = CheckDatabasePath(*context, "add");
  if (SUCCEEDED(result)) result = CheckSlotListKnown(*context, "add");
  if (SUCCEEDED(result)) result = AddRecord(*context, *RecordContents);
  return EndDatabaseSlot(*context, "add record", result);
}

HRESULT WINAPI StorageDeleteRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                   WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
  if (Pipeline == nullptr || Identity == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr || context->DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = IsStorableIdentity(*Identity) && SubFactor != WINBIO_SUBTYPE_NO_INFORMATION ? S_OK : E_INVALIDARG;
  if (SUCCEEDED(result)) result = CheckDatabasePath(*context, "delete");
  if (SUCCEEDED(result)) result = CheckSlotListKnown(*context, "delete");
  if (SUCCEEDED(result)) result = DeleteRecord(*context, *Identity, SubFactor);
  return EndDatabaseSlot(*context, "delete record", result);
}
