// Record add and delete: the file read whole, the record lists changed, the file rewritten whole;
// a delete also deletes the matching template slots on the sensor.
#include <algorithm>
#include <cstring>
#include <new>

#include "AdapterTrace.h"
#include "ClientRecords.h"
#include "InterfaceTables.h"
#include "DeviceClient.h"
#include "StorageAdapter.h"
#include "StorageContext.h"
#include "StorageIdentity.h"
#include "Reconciliation.h"
#include "sdcpcli_sha256.h"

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

// Whether the record was stored for the account now enrolling: both known (an account is known
// only when the enrolment named it, see BuildRecord) and the same.
bool SameKnownAccount(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record) {
  const size_t length = context.AccountSidLength;
  return length > 0 && length <= RecordAccountSidSize && record[offsetof(TemplateRecord, AccountSidLength)] == length &&
         std::memcmp(record + offsetof(TemplateRecord, AccountSid), context.AccountSid, length) == 0;
}

// Builds below 26100: an older enrolment of the same finger for the same known account is replaced
// by a secure enrolment, once its commit stands. Here its templates are only found: the slots of
// this host with the record's key, from a list read for it, go to `slots` (one flag a slot). True
// when there is at least one; a list that cannot be read replaces nothing.
bool FindOlderEnrollment(WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, std::vector<bool>& slots) {
  if (!SameKnownAccount(context, record)) return false;
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: slot list 0x%08X", context.TracePrefix, result);
    return false;
  }
  bool any = false;
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (!IsCandidateSlot(context, entry) || !SlotPairsWithRecord(context, entry, record)) continue;
    slots[j] = true;
    any = true;
  }
  if (any)
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s add: an older enrolment of the finger is replaced once the commit stands",
                context.TracePrefix);
  return any;
}

// A record is judged a leftover (its template gone) only on a slot list that a second read
// confirms: WINBIO_E_DEVICE_FAILURE, traced, when it disagrees or cannot be read, and the add
// changes nothing.
HRESULT ConfirmLeftovers(WINIBIO_STORAGE_CONTEXT& context) {
  bool agreed = false;
  const HRESULT result = ConfirmSlotList(context, agreed);
  if (FAILED(result)) return result;
  if (agreed) return S_OK;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: the slot lists disagree on a record's template",
              context.TracePrefix);
  return WINBIO_E_DEVICE_FAILURE;
}

// Whether a used slot of this host holds the template that `record` names, by the pairing (the
// record's key in every form the slot may show it). The slot list is read for it; its failure is
// the answer. A template found missing is confirmed by a second read.
HRESULT SensorHoldsTemplate(WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, bool& held) {
  held = false;
  const HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: slot list 0x%08X", context.TracePrefix, result);
    return result;
  }
  for (ULONG j = 0; j < context.SlotCount && !held; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    held = IsCandidateSlot(context, entry) && SlotPairsWithRecord(context, entry, record);
  }
  return held ? S_OK : ConfirmLeftovers(context);
}

// The duplicate scan over the mode's list, with the replacement of older enrolments where it
// applies. S_OK when the identity may be added. A record of the identity counts only while the
// sensor holds its template: one left behind by a commit that was taken back in part would
// otherwise refuse the finger for good. It gives way to the new record, but only once the commit
// stands: it is flagged in `leftover` (one flag a record of the list) and stays in the list.
HRESULT ScanForDuplicates(WINIBIO_STORAGE_CONTEXT& context, const IdentityForm& form, UCHAR subFactor,
                          std::vector<bool>& leftover) {
  RecordList& list = ModeRecords(context);
  try {
    leftover.assign(RecordCount(list), false);
    context.ReplacedRecords.assign(RecordCount(list), false);
    context.ReplacedSlots.assign(context.SlotCount, false);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  bool replaceOlder = false;
  if (subFactor != WINBIO_SUBTYPE_ANY && form.Type == WINBIO_ID_TYPE_SECURE_ID)
    replaceOlder = !VerifyVersionInfoW(&context.BuildVersionInfo, VER_BUILDNUMBER, context.BuildConditionMask);
  size_t at = 0;
  while (at + TemplateRecordSize <= list.size()) {
    const UCHAR* record = list.data() + at;
    const size_t index = at / TemplateRecordSize;
    if (!RecordBelongsHere(context, record) ||
        (subFactor != WINBIO_SUBTYPE_ANY && RecordSubFactor(record) != subFactor)) {
      at += TemplateRecordSize;
      continue;
    }
    if (replaceOlder && FindOlderEnrollment(context, record, context.ReplacedSlots)) {
      // It gives way to the new record once the commit stands, and is not compared.
      context.ReplacedRecords[index] = true;
      at += TemplateRecordSize;
      continue;
    }
    if (form.Type != WINBIO_ID_TYPE_WILDCARD && IdentityMatches(form, RecordIdentity(record))) {
      bool held = false;
      const HRESULT result = SensorHoldsTemplate(context, record, held);
      if (FAILED(result)) return result;
      if (held) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: the identity is enrolled already", context.TracePrefix);
        return WINBIO_E_DUPLICATE_ENROLLMENT;
      }
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE,
                  "%s add: a record whose template is gone gives way once the commit stands", context.TracePrefix);
      leftover[index] = true;
    }
    at += TemplateRecordSize;
  }
  // Wildcard records of one subfactor are all alike: those of them no template pairs with are the
  // leftovers, found by pairing them with the slot list (read only when there are any).
  if (form.Type != WINBIO_ID_TYPE_WILDCARD) return S_OK;
  char key[MatchKeySize] = {static_cast<char>(subFactor)};
  auto isWildcard = [&](const UCHAR* record) {
    return RecordBelongsHere(context, record) && record[offsetof(TemplateRecord, IdentityKind)] == 0 &&
           std::memcmp(record + offsetof(TemplateRecord, SubFactor), key, 1) == 0 &&
           std::memcmp(record + offsetof(TemplateRecord, Identity), key + 1, RecordIdentitySize) == 0;
  };
  bool any = false;
  for (size_t r = 0; r < leftover.size() && !any; ++r) any = isWildcard(list.data() + r * TemplateRecordSize);
  if (!any) return S_OK;
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: slot list 0x%08X", context.TracePrefix, result);
    return result;
  }
  std::vector<bool> recordPaired, slotPaired;
  result = PairRecordsWithSlots(context, list, recordPaired, slotPaired);
  if (FAILED(result)) return result;
  bool found = false;
  for (size_t r = 0; r < leftover.size(); ++r)
    if (isWildcard(list.data() + r * TemplateRecordSize) && !recordPaired[r]) leftover[r] = found = true;
  return found ? ConfirmLeftovers(context) : S_OK;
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
  } else if (context.AccountSidLength > 0 && context.AccountSidLength <= RecordAccountSidSize) {
    // The account this enrolment named (a query of its SID that found nothing, since the last add
    // or query); otherwise the record's account is unknown (length 0) and nobody's.
    r->AccountSidLength = static_cast<UCHAR>(context.AccountSidLength);
    std::memcpy(r->AccountSid, context.AccountSid, context.AccountSidLength);
  }
  r->IndexCount = static_cast<UCHAR>(contents.IndexElementCount);
  for (SIZE_T i = 0; i < contents.IndexElementCount; ++i)
    WriteIndexElement(r->IndexVector + i * RecordIndexElementSize, contents.IndexVector[i]);
  r->TemplateSize = static_cast<UCHAR>(contents.TemplateBlobSize);
  if (contents.TemplateBlobSize > 0) std::memcpy(r->Template, contents.TemplateBlob, contents.TemplateBlobSize);
  r->PayloadLength = static_cast<UCHAR>(contents.PayloadBlobSize);
  if (contents.PayloadBlobSize > 0) std::memcpy(r->Payload, contents.PayloadBlob, contents.PayloadBlobSize);
}

HRESULT RewriteModeList(WINIBIO_STORAGE_CONTEXT& context, const RecordList& kept);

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

  context.AddHeld = 0;
  context.ReplacedList.clear();
  result = ReadRecordLists(context);
  if (FAILED(result)) return result;
  // The mode's list as the file holds it, put back when the add fails after changing it (a
  // replaced older record removed, the new record appended): later queries use the lists.
  RecordList& list = ModeRecords(context);
  RecordList asRead;
  result = CopyRecords(list, asRead);
  if (FAILED(result)) return result;
  std::vector<bool> leftover;
  result = ScanForDuplicates(context, form, contents.SubFactor, leftover);
  // At or above the sensor's slot count: a file that already holds more records with templates
  // than slots takes no more either.
  ULONG count = 0;
  if (SUCCEEDED(result)) result = CountRecordsWithTemplates(context, count);
  if (SUCCEEDED(result) && count >= context.SlotCount) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s add: %u records for %u slots", context.TracePrefix, count,
                context.SlotCount);
    result = WINBIO_E_DATABASE_FULL;
  }
  // What the take-back writes back (the list without the new record, leftovers kept) and what the
  // list is once the commit stands (leftovers gone, the new record at the end).
  UCHAR record[TemplateRecordSize];
  if (SUCCEEDED(result)) {
    BuildRecord(context, contents, form, record);
    try {
      context.ListBeforeAdd = list;
      context.ListAfterCommit.clear();
      for (size_t i = 0; i < leftover.size(); ++i)
        if (!leftover[i])
          context.ListAfterCommit.insert(context.ListAfterCommit.end(), list.begin() + i * TemplateRecordSize,
                                         list.begin() + (i + 1) * TemplateRecordSize);
      context.ListAfterCommit.insert(context.ListAfterCommit.end(), record, record + TemplateRecordSize);
      context.ReplacedList.clear();
      for (size_t i = 0; i < context.ReplacedRecords.size(); ++i)
        if (context.ReplacedRecords[i])
          context.ReplacedList.insert(context.ReplacedList.end(), list.begin() + i * TemplateRecordSize,
                                      list.begin() + (i + 1) * TemplateRecordSize);
      list.insert(list.end(), record, record + TemplateRecordSize);
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  // The account named for this enrolment is used up by it.
  ClearAccount(context);
  bool written = false;
  if (SUCCEEDED(result)) {
    result = WriteDatabaseFile(context);
    written = true;
  }
  if (FAILED(result)) {
    // A replace may land and still answer failure: the file is written back as the add read it,
    // so that no record stays without its template.
    if (written && SUCCEEDED(RewriteModeList(context, asRead))) return result;
    if (written)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                  "%s add: the file could not be written back; the next open drops the record", context.TracePrefix);
    list.swap(asRead);
    return result;
  }
  context.AddHeld = 1;
  return result;
}

// Writes `kept` as this sensor's records of the mode's list of the file as it is now read: the
// file is shared with the other sensors of the host, so only the records that belong here are
// replaced (by those of `kept` that belong here, after the others); the other sensors' records,
// the other list, header and trailer stay as the file holds them now. Nothing but this pipeline
// changes this sensor's records, so writing what the add kept loses no one else's change. A read
// that fails changes nothing. Writing it again writes the same file.
HRESULT RewriteModeList(WINIBIO_STORAGE_CONTEXT& context, const RecordList& kept) {
  HRESULT result = ReadRecordLists(context);
  if (FAILED(result)) return result;
  RecordList& list = ModeRecords(context);
  RecordList asRead;
  result = CopyRecords(list, asRead);
  if (FAILED(result)) return result;
  try {
    RecordList rewritten;
    rewritten.reserve(asRead.size() + kept.size());
    for (size_t at = 0; at + TemplateRecordSize <= asRead.size(); at += TemplateRecordSize)
      if (!RecordBelongsHere(context, asRead.data() + at))
        rewritten.insert(rewritten.end(), asRead.begin() + at, asRead.begin() + at + TemplateRecordSize);
    for (size_t at = 0; at + TemplateRecordSize <= kept.size(); at += TemplateRecordSize)
      if (RecordBelongsHere(context, kept.data() + at))
        rewritten.insert(rewritten.end(), kept.begin() + at, kept.begin() + at + TemplateRecordSize);
    list.swap(rewritten);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  result = WriteDatabaseFile(context);
  if (FAILED(result)) list.swap(asRead);
  return result;
}

// What one delete takes: the wildcard on every subfactor takes every slot of this host; anything
// else the slots and records of its identity (any identity for the wildcard) on its subfactor (any
// subfactor for WINBIO_SUBTYPE_ANY).
struct DeleteTarget {
  const IdentityForm& form;
  UCHAR subFactor;
  bool everything() const { return form.Type == WINBIO_ID_TYPE_WILDCARD && subFactor == WINBIO_SUBTYPE_ANY; }
  bool fingerMatches(UCHAR other) const { return subFactor == WINBIO_SUBTYPE_ANY || other == subFactor; }
};

// Whether slot `j` of the list as last read is one the delete takes.
bool SlotTaken(const WINIBIO_STORAGE_CONTEXT& context, const DeleteTarget& target, ULONG j) {
  const UCHAR* entry = SlotEntryAt(context, j);
  if (entry[SlotEntryInUse] != 1 || !SlotOwnedHere(context, entry)) return false;
  if (target.everything()) return true;
  if (!target.fingerMatches(entry[2])) return false;
  // The wildcard on one subfactor takes every slot of it: no identity is compared.
  if (target.form.Type == WINBIO_ID_TYPE_WILDCARD) return true;
  return SlotShowsKey(context.HashedIdentity != 0, entry, entry[2], target.form.Bytes,
                      target.form.Kind == IdentityKindSecureId);
}

bool AnySlotTaken(const WINIBIO_STORAGE_CONTEXT& context, const DeleteTarget& target) {
  for (ULONG j = 0; j < context.SlotCount; ++j)
    if (SlotTaken(context, target, j)) return true;
  return false;
}

// Whether the delete takes the record, judged on the slot list as read before the deletions. The
// wildcard on every subfactor: in short-entry mode every record; in long-entry mode the records of
// this sensor and host that name a slot of this host.
bool RecordTaken(const WINIBIO_STORAGE_CONTEXT& context, const DeleteTarget& target, const UCHAR* record) {
  if (target.everything() && context.LongEntryMode == 0) return true;
  if (!RecordBelongsHere(context, record)) return false;
  if (!target.everything())
    return target.fingerMatches(RecordSubFactor(record)) && IdentityMatches(target.form, RecordIdentity(record));
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (SlotTaken(context, target, j) && SlotPairsWithRecord(context, entry, record)) return true;
  }
  return false;
}

// Sends the slot deletions for the list as last read, in ascending slot order, and for the slots
// in `again` (refused before) whatever the list shows: in short-entry mode the wildcard on every
// subfactor as one request for every slot. A refusal is traced, the slot flagged in `refused` (the
// request for every slot at SlotCount), and the deletions go on; the first refusal is the answer.
HRESULT DeleteTakenSlots(WINIBIO_STORAGE_CONTEXT& context, const DeleteTarget& target, const std::vector<bool>& again,
                         std::vector<bool>& refused) {
  refused.assign(context.SlotCount + 1, false);
  if (target.everything() && context.LongEntryMode == 0) {
    HRESULT result = context.DeviceClient->DeleteTemplate(AllTemplateSlots);
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete all templates: 0x%08X", context.TracePrefix, result);
      refused[context.SlotCount] = true;
    }
    return result;
  }
  HRESULT first = 0;
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    if (!SlotTaken(context, target, j) && !again[j]) continue;
    HRESULT result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    if (result == 0) continue;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: slot %u not deleted: 0x%08X", context.TracePrefix, j,
                result);
    refused[j] = true;
    if (first == 0) first = result;
  }
  return first;
}

// The slot deletions, and the slot list read after them, on either entry size: S_OK only when it
// holds no slot the delete takes and every refused deletion was sent again. A list that shows a
// refused slot free is not taken on its own word against the sensor's refusal: the slot counts as
// deleted only once the deletion was sent again and the list read after it shows it free. Slots
// still there are deleted once more from that list, with the refused ones, and the list is read
// again. When the sensor still holds one then, or the second round was refused, the answer is the
// first refusal of a deletion, or WINBIO_E_DEVICE_FAILURE when every deletion was accepted: a delete
// reported done while the finger still identifies its owner would leave a deleted user with access.
// A list read that fails is tried once more. `refused` holds the last round's refusals; `listRead`
// whether the last list read succeeded (the list then in SlotList is what the sensor holds).
HRESULT DeleteSlotsAndCheck(WINIBIO_STORAGE_CONTEXT& context, const DeleteTarget& target, std::vector<bool>& refused,
                            bool& listRead) {
  listRead = false;
  HRESULT refusal = S_OK;  // the first refusal of a deletion, the answer if a slot stays
  std::vector<bool> again;
  try {
    again.assign(context.SlotCount + 1, false);
    for (int round = 0; round < 2; ++round) {
      HRESULT result = DeleteTakenSlots(context, target, again, refused);
      // A refusal is no answer yet: the list read next tells what the sensor holds.
      if (result != 0 && refusal == S_OK) refusal = result;
      listRead = false;
      // A list that cannot be read says nothing of the deletions: it is read once more.
      result = ReadSlotList(context);
      if (result != 0) result = ReadSlotList(context);
      if (result != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: slot list after the deletions 0x%08X",
                    context.TracePrefix, result);
        return result;
      }
      listRead = true;
      const bool anyRefused = std::find(refused.begin(), refused.end(), true) != refused.end();
      if (!AnySlotTaken(context, target) && !anyRefused) return S_OK;
      if (round == 1) break;
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                  "%s delete: a deletion was refused or a template of the identity stays", context.TracePrefix);
      again = refused;
      // The request for every slot goes again as a whole.
      if (again[context.SlotCount]) again.assign(context.SlotCount + 1, false);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return refusal != S_OK ? refusal : WINBIO_E_DEVICE_FAILURE;
}

// After a delete that did not finish: the records it took whose templates the sensor may still
// hold, put back in `list` in their places in `asRead`. A template may still be there when the last
// list shows its slot, or when the last deletion of its slot was refused (its entry then as the
// list before the deletions showed it); without a last list every record taken may still have its
// template. The pairing decides which records those templates keep.
HRESULT RecordsStillHeld(WINIBIO_STORAGE_CONTEXT& context, const RecordList& asRead, const std::vector<bool>& taken,
                         const std::vector<UCHAR>& before, const std::vector<bool>& refused, bool listRead,
                         RecordList& list) {
  std::vector<bool> recordPaired, slotPaired;
  try {
    if (listRead) {
      const size_t entrySize = SlotEntrySize(context);
      const bool all = refused.size() > context.SlotCount && refused[context.SlotCount];
      for (ULONG j = 0; j < context.SlotCount; ++j) {
        UCHAR* entry = context.SlotList + j * entrySize;
        if (entry[SlotEntryInUse] != 1 && (all || (j < refused.size() && refused[j])))
          std::memcpy(entry, before.data() + j * entrySize, entrySize);
      }
      const HRESULT result = PairRecordsWithSlots(context, asRead, recordPaired, slotPaired);
      if (FAILED(result)) return result;
    }
    RecordList kept;
    kept.reserve(asRead.size());
    for (size_t r = 0; r < taken.size(); ++r)
      if (!taken[r] || !listRead || recordPaired[r])
        kept.insert(kept.end(), asRead.begin() + r * TemplateRecordSize, asRead.begin() + (r + 1) * TemplateRecordSize);
    list.swap(kept);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The kept file goes once the delete stands or is undone; one that cannot be removed is traced
// and left to the next delete or open.
void DropKeptFile(WINIBIO_STORAGE_CONTEXT& context) {
  const HRESULT result = RemoveKeptFile(context.DatabasePath);
  if (FAILED(result))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: the kept file not removed (0x%08X)",
                context.TracePrefix, static_cast<unsigned>(result));
}

// Undoes the delete's file write: the file as the delete read it goes back. The kept file is put
// back by a rename, which needs no space on the disk; a rename or read that fails is tried once
// more (a reader may hold the file for a moment), since writing the file again instead needs
// space a full disk does not have, and a file left with the delete's write would cost the
// templates that stay their records at the next open. Only when the file now holds another write
// than the delete's own, or the kept file cannot be put back, is the file written again from
// `records` (the list as read, or the records of the templates that stay). The context's lists
// then hold the file as it is.
HRESULT PutFileBack(WINIBIO_STORAGE_CONTEXT& context, const RecordList& asRead, const std::vector<UCHAR>& written,
                    const RecordList& records) {
  HRESULT result = PutKeptFileBack(context.DatabasePath, written);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: the kept file not put back (0x%08X); tried again",
                context.TracePrefix, static_cast<unsigned>(result));
    result = PutKeptFileBack(context.DatabasePath, written);
  }
  if (result == S_OK) {
    result = CopyRecords(asRead, ModeRecords(context));
    if (SUCCEEDED(result)) return S_OK;
  }
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: the kept file not put back (0x%08X); the file is written",
              context.TracePrefix, static_cast<unsigned>(result));
  return RewriteModeList(context, records);
}

// A delete finishes or is undone, and a record goes when, and only when, its template is gone: the
// records the delete takes are removed from the file first, then their slots are deleted. Before
// that write the file as read is kept aside (a hard link, which takes no space), so that undoing
// the write needs no space on the disk either: on a full disk the sensor cannot save its flash and
// refuses the deletions, and a write-back of the records would fail too. When no template went,
// the kept file is put back whole by a rename. When some went and others stay, the records of
// those that stay are written back; when that write fails, the kept file is put back whole: its
// records of templates that are gone the next open drops, while a template left without its
// record the next open would delete, finishing a delete answered failed. The kept file is removed
// once the delete stands or is undone. A file write that fails before the deletions is undone the
// same way (the replace may have landed and still answered failure) and nothing is deleted.
HRESULT DeleteRecord(WINIBIO_STORAGE_CONTEXT& context, const WINBIO_IDENTITY& identity, UCHAR subFactor) {
  IdentityForm form;
  HRESULT result = BuildIdentityForm(context, identity, form);
  if (FAILED(result)) return result;
  TraceIdentityForm(context, "delete", form);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s delete: subfactor %u", context.TracePrefix, subFactor);

  result = ReadRecordLists(context);
  if (FAILED(result)) return result;
  // Every delete reads the slot list for itself: a list an earlier operation read may name slots
  // that have changed since. A list that cannot be read fails the delete before anything changes:
  // without it the slots of the identity cannot be found, and a record deleted without its slot
  // would leave a finger that still identifies its owner.
  result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: slot list 0x%08X", context.TracePrefix, result);
    return result;
  }
  ++context.DeleteCount;
  const DeleteTarget target{form, subFactor};
  // The delete of everything in long-entry mode takes the records of the slots this host holds:
  // judged on one list, an entry whose host reads wrongly would keep its record while its template
  // goes. A second list must show the same; else nothing changes.
  if (target.everything() && context.LongEntryMode != 0) {
    bool agreed = false;
    result = ConfirmSlotList(context, agreed);
    if (FAILED(result)) return result;
    if (!agreed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: a second slot list disagrees with the first",
                  context.TracePrefix);
      return WINBIO_E_DEVICE_FAILURE;
    }
  }

  // The mode's list as the file holds it, the records the delete takes, and the slot list before
  // the deletions.
  RecordList& list = ModeRecords(context);
  RecordList asRead;
  std::vector<bool> taken;
  std::vector<UCHAR> before;
  size_t removed = 0;
  try {
    asRead = list;
    before.assign(context.SlotList, context.SlotList + context.SlotListSize);
    taken.assign(RecordCount(list), false);
    for (size_t r = 0; r < taken.size(); ++r) {
      taken[r] = RecordTaken(context, target, list.data() + r * TemplateRecordSize);
      removed += taken[r] ? 1 : 0;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::vector<UCHAR> written;
  if (removed > 0) {
    size_t r = 0;
    RemoveRecords(list, [&](const UCHAR*) { return taken[r++]; });
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s delete: %u record(s)", context.TracePrefix,
                static_cast<ULONG>(removed));
    // Without the file kept aside nothing is changed: its undoing could need space a full disk
    // does not have.
    result = KeepFileAside(context.DatabasePath);
    if (SUCCEEDED(result)) {
      result = WriteDatabaseFile(context, context.DatabasePath, written);
      // The replace may have landed: the file as read goes back.
      if (FAILED(result) && FAILED(PutFileBack(context, asRead, written, asRead)))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: the file could not be put back",
                    context.TracePrefix);
    } else {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete: the file could not be kept aside (0x%08X)",
                  context.TracePrefix, static_cast<unsigned>(result));
    }
    if (FAILED(result)) {
      DropKeptFile(context);
      list.swap(asRead);
      return result;
    }
  }
  std::vector<bool> refused;
  bool listRead = false;
  result = DeleteSlotsAndCheck(context, target, refused, listRead);
  if (FAILED(result) && removed > 0) {
    RecordList held;
    HRESULT back = RecordsStillHeld(context, asRead, taken, before, refused, listRead, held);
    if (FAILED(back)) {
      // Which records stay is not known: the file goes back whole.
      back = PutFileBack(context, asRead, written, asRead);
    } else if (held.size() == asRead.size()) {
      // No template went: the file goes back whole, as it was.
      back = PutFileBack(context, asRead, written, held);
    } else if (held.size() != list.size()) {
      back = RewriteModeList(context, held);
      if (FAILED(back)) back = PutFileBack(context, asRead, written, held);
    }
    if (FAILED(back))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                  "%s delete: records of templates still held not written back (0x%08X); the next open deletes them",
                  context.TracePrefix, static_cast<unsigned>(back));
  }
  if (removed > 0) DropKeptFile(context);
  if (SUCCEEDED(result) && removed == 0) result = WINBIO_E_DATABASE_NO_SUCH_RECORD;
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

bool IsOwnStorage(PWINBIO_PIPELINE Pipeline) {
  return Pipeline != nullptr && Pipeline->StorageInterface != nullptr &&
         Pipeline->StorageInterface->AddRecord == Guarded<StorageAddRecord> && Pipeline->StorageContext != nullptr;
}

HRESULT StorageTakeBackAddedRecord(PWINBIO_PIPELINE Pipeline, bool templateKept) {
  if (!IsOwnStorage(Pipeline)) return E_NOTIMPL;
  WINIBIO_STORAGE_CONTEXT& context = *Pipeline->StorageContext;
  if (context.AddHeld == 0) return S_OK;
  context.ReplacedList.clear();  // no commit stands: the older enrolments stay
  HRESULT result = S_OK;
  if (!templateKept) {
    result = RewriteModeList(context, context.ListBeforeAdd);
  } else {
    // The sensor may keep the failed commit's template, whose key the leftovers share: written
    // back, a leftover would pair with it and make an enrolment answered failed one that holds.
    // The leftovers had no template before the add, and the next open would drop them anyway.
    RecordList withoutLeftovers;
    result = CopyRecords(context.ListAfterCommit, withoutLeftovers);
    if (SUCCEEDED(result)) {
      withoutLeftovers.resize(withoutLeftovers.size() - TemplateRecordSize);  // the added record
      result = RewriteModeList(context, withoutLeftovers);
    }
  }
  if (SUCCEEDED(result)) context.AddHeld = 0;
  return EndDatabaseSlot(context, "take back the added record", result);
}

namespace {

// The commit stands: the older enrolments the add found to be replaced lose their templates (the
// slots found at the add that still show their key, each deletion sent twice when refused), and
// each replaced record whose templates are gone leaves ListAfterCommit. A record whose template may
// still be there (a deletion refused twice, a list that cannot be read) stays with it. Done once:
// a second confirm only writes.
void ReplaceOlderEnrollments(WINIBIO_STORAGE_CONTEXT& context) {
  RecordList replaced;
  replaced.swap(context.ReplacedList);
  if (replaced.empty()) return;
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s replacement: slot list 0x%08X; the older enrolments stay",
                context.TracePrefix, result);
    return;
  }
  std::vector<bool> stays;
  try {
    stays.assign(context.SlotCount, false);
  } catch (const std::bad_alloc&) {
    // Nothing is deleted: the older enrolments stay with their records, as after a refusal.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s replacement: out of memory; the older enrolments stay",
                context.TracePrefix);
    return;
  }
  auto showsReplaced = [&](const UCHAR* entry) {
    if (!IsCandidateSlot(context, entry)) return false;
    for (size_t at = 0; at < replaced.size(); at += TemplateRecordSize)
      if (SlotPairsWithRecord(context, entry, replaced.data() + at)) return true;
    return false;
  };
  for (ULONG j = 0; j < context.SlotCount && j < context.ReplacedSlots.size(); ++j) {
    if (!context.ReplacedSlots[j] || !showsReplaced(SlotEntryAt(context, j))) continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    if (result != 0) result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    TraceEvents(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_STORAGE,
                "%s replacement: older slot %u deleted: 0x%08X", context.TracePrefix, j, result);
    if (result != 0) stays[j] = true;
  }
  result = ReadSlotList(context);
  for (size_t at = 0; at < replaced.size(); at += TemplateRecordSize) {
    const UCHAR* record = replaced.data() + at;
    bool held = result != 0;
    for (ULONG j = 0; j < context.SlotCount && j < context.ReplacedSlots.size() && !held; ++j)
      held = context.ReplacedSlots[j] && (stays[j] || (IsCandidateSlot(context, SlotEntryAt(context, j)) &&
                                                       SlotPairsWithRecord(context, SlotEntryAt(context, j), record)));
    if (held) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s replacement: an older enrolment keeps its template and stays",
                  context.TracePrefix);
      continue;
    }
    RecordList& list = context.ListAfterCommit;
    for (size_t r = 0; r + TemplateRecordSize <= list.size(); r += TemplateRecordSize) {
      if (std::memcmp(list.data() + r, record, TemplateRecordSize) != 0) continue;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(r),
                 list.begin() + static_cast<std::ptrdiff_t>(r + TemplateRecordSize));
      break;
    }
  }
}

}  // namespace

HRESULT StorageConfirmAddedRecord(PWINBIO_PIPELINE Pipeline) {
  if (!IsOwnStorage(Pipeline)) return E_NOTIMPL;
  WINIBIO_STORAGE_CONTEXT& context = *Pipeline->StorageContext;
  if (context.AddHeld == 0) return S_OK;
  ReplaceOlderEnrollments(context);
  HRESULT result = S_OK;
  // Without leftovers the file holds the list as it stands already.
  if (context.ListAfterCommit.size() != context.ListBeforeAdd.size() + TemplateRecordSize)
    result = RewriteModeList(context, context.ListAfterCommit);
  if (SUCCEEDED(result)) context.AddHeld = 0;
  return EndDatabaseSlot(context, "drop the leftovers of the added record", result);
}

namespace {

// Whether the slot entry shows the identity the chip reported for a held finger: the reported
// bytes (an account SID's 28, compared with the first 28 the slot shows; a secure identifier's 32)
// or, on a hashing sensor, the SHA-256 of them zero-padded to 32 (what the slot shows for an
// identity committed as a secure identifier). A secure identifier reported in account SID form has lost its
// last 4 bytes and shows in no hashed entry: that finger stays a duplicate.
bool EntryShowsReported(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry, UCHAR subFactor,
                        const UCHAR* padded, size_t reportedLength) {
  return SlotShowsKey(context.HashedIdentity != 0, entry, subFactor, padded, false, reportedLength);
}

// The context cannot judge slots and records when the sensor's parameters or identifier are
// guesses.
bool CanJudgeSlots(const WINIBIO_STORAGE_CONTEXT& context) {
  return context.ParametersError == 0 && context.IdentityError == 0;
}

}  // namespace

HRESULT StorageFindHeldFinger(PWINBIO_PIPELINE Pipeline, const WINBIO_IDENTITY& Reported, UCHAR SubFactor,
                              bool& recorded, UCHAR (&key)[HeldFingerKeySize]) {
  recorded = true;
  std::memset(key, 0, sizeof key);
  if (!IsOwnStorage(Pipeline)) return E_NOTIMPL;
  WINIBIO_STORAGE_CONTEXT& context = *Pipeline->StorageContext;
  if (!CanJudgeSlots(context)) return S_OK;
  if ((Reported.Type != WINBIO_ID_TYPE_SID || Reported.Value.AccountSid.Size > RecordIdentitySize) &&
      Reported.Type != WINBIO_ID_TYPE_SECURE_ID)
    return S_OK;
  // In hashed mode, the reported bytes zero-padded to 32 and hashed, as a record's are.
  UCHAR padded[RecordIdentitySize] = {};
  size_t reportedLength = RecordIdentitySize;
  if (Reported.Type == WINBIO_ID_TYPE_SID) {
    reportedLength = Reported.Value.AccountSid.Size;
    std::memcpy(padded, Reported.Value.AccountSid.Data, reportedLength);
  } else {
    std::memcpy(padded, Reported.Value.SecureId, RecordIdentitySize);
  }
  HRESULT result = ReadSlotList(context);
  if (result != 0) return result;
  DatabaseContent read;
  result = ReadDatabaseFile(read, context.DatabasePath);
  if (FAILED(result)) return result;
  // The slot of the held finger: every used slot that shows the report under its subfactor. Unless
  // they are all this host's and share one key, the finger is not one this host holds alone, and
  // it stays a duplicate.
  const UCHAR* held = nullptr;
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    const UCHAR* entry = SlotEntryAt(context, j);
    if (entry[SlotEntryInUse] != 1 || !EntryShowsReported(context, entry, SubFactor, padded, reportedLength))
      continue;
    if (!IsCandidateSlot(context, entry) || (held != nullptr && SlotKey(held) != SlotKey(entry))) return S_OK;
    held = entry;
  }
  if (held == nullptr) return S_OK;
  const RecordList& list = context.LongEntryMode != 0 ? read.LongRecords : read.ShortRecords;
  bool any = false;
  for (size_t at = 0; at + TemplateRecordSize <= list.size() && !any; at += TemplateRecordSize)
    any = RecordBelongsHere(context, list.data() + at) && SlotPairsWithRecord(context, held, list.data() + at);
  recorded = any;
  std::memcpy(key, held + 2, sizeof key);
  return S_OK;
}

HRESULT StorageFreeSlotWithoutRecord(PWINBIO_PIPELINE Pipeline, bool& freed) {
  freed = false;
  if (!IsOwnStorage(Pipeline)) return E_NOTIMPL;
  WINIBIO_STORAGE_CONTEXT& context = *Pipeline->StorageContext;
  if (!CanJudgeSlots(context)) return S_OK;
  HRESULT result = ReadSlotList(context);
  if (result != 0) return result;
  DatabaseContent read;
  result = ReadDatabaseFile(read, context.DatabasePath);
  if (FAILED(result)) return result;
  std::vector<bool> recordPaired, slotPaired;
  result = PairRecordsWithSlots(context, context.LongEntryMode != 0 ? read.LongRecords : read.ShortRecords,
                                recordPaired, slotPaired);
  if (FAILED(result)) return result;
  for (ULONG j = 0; j < context.SlotCount; ++j) {
    if (!IsCandidateSlot(context, SlotEntryAt(context, j)) || slotPaired[j]) continue;
    // Deleted only when a second list shows the same: a garbled list frees no enrolment's slot.
    bool agreed = false;
    result = ConfirmSlotList(context, agreed);
    if (FAILED(result)) return result;
    if (!agreed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s slot %u not freed: the second slot list disagrees",
                  context.TracePrefix, j);
      return S_OK;
    }
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(j));
    TraceEvents(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_STORAGE,
                "%s slot %u without a record freed for an enrolment: 0x%08X", context.TracePrefix, j, result);
    if (result != 0) return result;
    freed = true;
    return S_OK;
  }
  return S_OK;
}

HRESULT StorageRecordPairsWithHeld(PWINBIO_PIPELINE Pipeline, const WINBIO_IDENTITY& Identity, UCHAR SubFactor,
                                   const UCHAR (&key)[HeldFingerKeySize], bool& pairs) {
  pairs = false;
  if (!IsOwnStorage(Pipeline)) return E_NOTIMPL;
  if (!IsStorableIdentity(Identity)) return E_INVALIDARG;
  WINIBIO_STORAGE_CONTEXT& context = *Pipeline->StorageContext;
  IdentityForm form;
  HRESULT result = BuildIdentityForm(context, Identity, form);
  if (FAILED(result)) return result;
  // The record this commit would write, and a slot entry that shows the held key.
  UCHAR record[TemplateRecordSize] = {};
  record[offsetof(TemplateRecord, InUse)] = RecordInUse;
  record[offsetof(TemplateRecord, IdentityKind)] = form.Kind;
  record[offsetof(TemplateRecord, SubFactor)] = SubFactor;
  std::memcpy(record + offsetof(TemplateRecord, Identity), form.Bytes, RecordIdentitySize);
  UCHAR entry[2 + HeldFingerKeySize] = {1, 0};
  std::memcpy(entry + 2, key, sizeof key);
  pairs = SlotPairsWithRecord(context, entry, record);
  return S_OK;
}
