// Record queries and the result set: matches by subject or by content become byte offsets into
// the mode's record list, which the framework walks and reads one record at a time. A query by
// subject also purges other hosts' slots by the sensor's slot policy, and, when a SID finds
// nothing, remembers it as the account and purges that account's secure-identifier records.
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "StorageAdapter.h"
#include "Reconciliation.h"
#include "StorageContext.h"
#include "StorageIdentity.h"
#include "sdcpcli_sha256.h"
#include "util/ConsoleSession.h"

namespace {

// Slot policies of the query by subject: 2 purges other hosts' slots once per attach, 3 whenever
// every slot is in use.
constexpr UCHAR SlotPolicyPurgeOnce = 2;
constexpr UCHAR SlotPolicyPurgeWhenFull = 3;
// A slot entry's identity kind byte for a secure identifier.
constexpr UCHAR SlotFlagSecureId = IdentityKindSecureId;

RecordList& ModeRecords(WINIBIO_STORAGE_CONTEXT& context) {
  return context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
}
const UCHAR* SlotEntryAt(const WINIBIO_STORAGE_CONTEXT& context, ULONG slot) {
  return context.SlotList + slot * SlotEntrySize(context);
}
bool OtherHostsSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry) {
  return std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) != 0;
}

// One more match at byte offset `at` of the mode's list; false (and an empty result set) when
// memory runs out.
bool AppendResult(WINIBIO_STORAGE_CONTEXT& context, size_t at) {
  try {
    context.ResultPositions.push_back(static_cast<ULONG>(at));
  } catch (const std::bad_alloc&) {
    context.ResultPositions.clear();
    context.ResultCount = 0;
    return false;
  }
  ++context.ResultCount;
  return true;
}

// IOCTL_MOC_GET_SECURE_FLAG into the low byte of SecureSessionFlag; a failure is traced and leaves
// the byte as it was. The byte.
UCHAR ReadSecureFlag(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context) {
  UCHAR flag = static_cast<UCHAR>(context.SecureSessionFlag);
  if (SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_SECURE_FLAG, nullptr, 0, &flag, sizeof flag, nullptr))
    context.SecureSessionFlag = (context.SecureSessionFlag & ~0xFFu) | flag;
  else
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s secure flag: %!WINERROR!", context.TracePrefix, GetLastError());
  return static_cast<UCHAR>(context.SecureSessionFlag);
}

// Long-entry mode, unlocked console, slot policy 2 or 3: other hosts' slots are deleted.
HRESULT PurgeOtherHostsByPolicy(WINIBIO_STORAGE_CONTEXT& context) {
  LONG sessionFlags = 0;
  GetConsoleSessionLockState(&sessionFlags);
  if (sessionFlags != WTS_SESSIONSTATE_UNLOCK || context.LongEntryMode == 0 ||
      (context.SlotPolicy != SlotPolicyPurgeOnce && context.SlotPolicy != SlotPolicyPurgeWhenFull))
    return S_OK;
  std::memset(context.SlotList, 0, context.SlotListSize);
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  if (result != 0) return result;
  if (context.SlotPolicy == SlotPolicyPurgeWhenFull) {
    ULONG used = 0;
    for (ULONG i = 0; i < context.SlotCount; ++i) used += SlotEntryAt(context, i)[SlotEntryInUse] == 1 ? 1 : 0;
    if (used == context.SlotCount) context.PurgeRequested = 1;
  } else if (context.PurgeOncePending != 0) {
    context.PurgeRequested = 1;
    context.PurgeOncePending = 0;
  }
  if (context.PurgeRequested == 0) return S_OK;
  // A slot is taken for another host's only when a second list shows the same: a garbled host
  // identifier would name one of this host's enrolments. A disagreement keeps the request.
  bool any = false;
  for (ULONG i = 0; i < context.SlotCount && !any; ++i)
    any = SlotEntryAt(context, i)[SlotEntryInUse] == 1 && OtherHostsSlot(context, SlotEntryAt(context, i));
  if (any) {
    bool agreed = false;
    result = ConfirmSlotList(context, agreed);
    if (FAILED(result)) return result;
    if (!agreed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                  "%s query: a second slot list disagrees with the first; no other host's slot deleted",
                  context.TracePrefix);
      return S_OK;
    }
  }
  for (ULONG i = 0; i < context.SlotCount; ++i) {
    const UCHAR* entry = SlotEntryAt(context, i);
    if (entry[SlotEntryInUse] != 1 || !OtherHostsSlot(context, entry)) continue;
    // A failure keeps the request, so that the next query runs the pass again.
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
    if (result != 0) return result;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s query: other host's slot %u deleted", context.TracePrefix, i);
  }
  context.PurgeRequested = 0;
  return S_OK;
}

// Whether a candidate record matches the queried identity and subfactor.
bool SubjectMatches(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context, const IdentityForm& form,
                    UCHAR subFactor, const UCHAR* record) {
  const UCHAR kind = record[offsetof(TemplateRecord, IdentityKind)];
  const UCHAR* identity = record + offsetof(TemplateRecord, Identity);
  if (subFactor != WINBIO_SUBTYPE_ANY && record[offsetof(TemplateRecord, SubFactor)] != subFactor) return false;
  switch (form.Type) {
    case WINBIO_ID_TYPE_WILDCARD:
      // Every finger of the SID and GUID records; a named finger lists secure identifiers too.
      return subFactor != WINBIO_SUBTYPE_ANY || kind == IdentityKindAccountSid || kind == IdentityKindGuid;
    case WINBIO_ID_TYPE_SID:
      // A named finger of a SID does not match once the driver's secure session has been asked for.
      if (subFactor != WINBIO_SUBTYPE_ANY && ReadSecureFlag(Pipeline, context) != 0) return false;
      return IdentityMatches(form, identity);
    default:
      return IdentityMatches(form, identity);
  }
}

// The account of a SID query that found nothing, while the secure session is up: its
// secure-identifier records of this host go, with their slots. The first slot is deleted at once,
// the others in one background request.
void PurgeAccountRecords(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context, const IdentityForm& form) {
  HRESULT result = ReadSlotList(context);
  if (result != 0) {
    // Without this query's own list no slot can be named: the purge waits for a later query.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s account purge: slot list 0x%08X", context.TracePrefix, result);
    return;
  }
  if (form.Type != WINBIO_ID_TYPE_SID) return;
  RecordList& list = ModeRecords(context);
  std::vector<UCHAR> later;
  bool first = true;
  size_t at = 0;
  while (at + TemplateRecordSize <= list.size()) {
    const UCHAR* record = list.data() + at;
    at += TemplateRecordSize;
    // Only a record of this very account, known: one whose account is unknown is nobody's.
    if (!RecordBelongsHere(context, record) || record[offsetof(TemplateRecord, IdentityKind)] != IdentityKindSecureId ||
        form.Length == 0 || record[offsetof(TemplateRecord, AccountSidLength)] != form.Length ||
        std::memcmp(record + offsetof(TemplateRecord, AccountSid), form.Bytes, form.Length) != 0)
      continue;
    ULONG slot = context.SlotCount;
    for (ULONG j = 0; j < context.SlotCount && slot == context.SlotCount; ++j) {
      const UCHAR* entry = SlotEntryAt(context, j);
      // The record's template: a slot of this host with its key, whatever kind the sensor guessed.
      if (IsCandidateSlot(context, entry) && SlotPairsWithRecord(context, entry, record)) slot = j;
    }
    if (slot == context.SlotCount) continue;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s account purge: record of slot %u", context.TracePrefix, slot);
    at -= TemplateRecordSize;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at),
               list.begin() + static_cast<std::ptrdiff_t>(at + TemplateRecordSize));
    at = 0;
    if (first) {
      first = false;
      result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(slot));
      if (result != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s account purge: slot %u 0x%08X", context.TracePrefix, slot,
                    result);
      continue;
    }
    try {
      later.push_back(static_cast<UCHAR>(slot));
    } catch (const std::bad_alloc&) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s account purge: slot %u left", context.TracePrefix, slot);
    }
  }
  if (!later.empty() && !SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_DELETE_TEMPLATES, later.data(),
                                           static_cast<DWORD>(later.size()), nullptr, 0, nullptr))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s account purge: slot list deletion %!WINERROR!",
                context.TracePrefix, GetLastError());
}

HRESULT QueryBySubject(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context, const WINBIO_IDENTITY& identity,
                       UCHAR subFactor) {
  std::memset(context.QueriedSecureId, 0, sizeof context.QueriedSecureId);
  IdentityForm form;
  HRESULT result = BuildIdentityForm(context, identity, form);
  if (FAILED(result)) return result;
  // In hashed mode the record holds the hash; the result set hands out the value queried.
  if (form.Type == WINBIO_ID_TYPE_SECURE_ID && context.HashedIdentity != 0)
    std::memcpy(context.QueriedSecureId, form.Raw, sizeof context.QueriedSecureId);
  TraceIdentityForm(context, "query", form);
  // An account is named only by the query just before the add of its enrolment.
  ClearAccount(context);

  if (context.QueryCount == 0) {
    result = ReadRecordLists(context);
    if (FAILED(result)) return result;
  }
  context.SecureSessionFlag = 0;
  context.ResultCount = 0;
  context.ResultPositions.clear();
  RecordList& list = ModeRecords(context);
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize) {
    const UCHAR* record = list.data() + at;
    if (!RecordBelongsHere(context, record) || !SubjectMatches(Pipeline, context, form, subFactor, record)) continue;
    if (!AppendResult(context, at)) return E_OUTOFMEMORY;
  }
  ++context.QueryCount;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s query: subfactor %u, %u match(es)", context.TracePrefix,
              subFactor, context.ResultCount);
  if (context.ResultCount > 0) return S_OK;

  if (form.Type == WINBIO_ID_TYPE_SID) {
    // The account of the secure-identifier or GUID record the next add writes.
    std::memset(context.AccountSid, 0, sizeof context.AccountSid);
    std::memcpy(context.AccountSid, form.Bytes, form.Length);
    context.AccountSidLength = form.Length;
  }
  if (context.QueryCount == 1) {
    context.SecureSessionFlag = 0;
    if (ReadSecureFlag(Pipeline, context) != 0) {
      PurgeAccountRecords(Pipeline, context, form);
      result = WriteDatabaseFile(context);
      if (FAILED(result)) return result;
    }
  }
  return WINBIO_E_DATABASE_NO_RESULTS;
}

HRESULT QueryByContent(WINIBIO_STORAGE_CONTEXT& context, UCHAR subFactor, const ULONG* indexVector, SIZE_T count) {
  UCHAR elements[RecordIndexElementMax * RecordIndexElementSize] = {};
  for (SIZE_T i = 0; i < count; ++i) WriteIndexElement(elements + i * RecordIndexElementSize, indexVector[i]);
  HRESULT result = ReadRecordLists(context);
  if (FAILED(result)) return result;
  context.ResultCount = 0;
  context.ResultPositions.clear();
  RecordList& list = ModeRecords(context);
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize) {
    const UCHAR* record = list.data() + at;
    if (!RecordBelongsHere(context, record) ||
        (subFactor != WINBIO_SUBTYPE_ANY && record[offsetof(TemplateRecord, SubFactor)] != subFactor) ||
        std::memcmp(record + offsetof(TemplateRecord, IndexVector), elements, count * RecordIndexElementSize) != 0)
      continue;
    if (!AppendResult(context, at)) return E_OUTOFMEMORY;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s query by content: subfactor %u, %u element(s), %u match(es)",
              context.TracePrefix, subFactor, static_cast<ULONG>(count), context.ResultCount);
  return context.ResultCount > 0 ? S_OK : WINBIO_E_DATABASE_NO_RESULTS;
}

// The record under the cursor into the context's hand-out fields and the output.
HRESULT CurrentRecord(WINIBIO_STORAGE_CONTEXT& context, WINBIO_STORAGE_RECORD& out) {
  out.TemplateBlob = nullptr;
  out.TemplateBlobSize = 0;
  out.PayloadBlob = nullptr;
  out.PayloadBlobSize = 0;
  out.IndexVector = nullptr;
  out.IndexElementCount = context.IndexElementCount;
  std::memset(&context.CurrentIdentity, 0, sizeof context.CurrentIdentity);
  std::memset(context.CurrentTemplate, 0, sizeof context.CurrentTemplate);
  std::memset(context.CurrentPayload, 0, sizeof context.CurrentPayload);
  std::memset(context.CurrentIndexVector, 0, sizeof context.CurrentIndexVector);

  // A cursor moved past the last match, or positions that no longer point into the list (emptied
  // by a deactivation, or a list reloaded shorter): nothing to hand out until the next query.
  if (context.ResultCursor >= context.ResultCount) return WINBIO_E_DATABASE_NO_MORE_RECORDS;
  const RecordList& list = ModeRecords(context);
  if (context.ResultCursor >= context.ResultPositions.size() ||
      static_cast<size_t>(context.ResultPositions[context.ResultCursor]) + TemplateRecordSize > list.size())
    return WINBIO_E_DATABASE_NO_RESULTS;
  // The framework reads as many index elements as the output says; the record holds four.
  if (context.IndexElementCount > RecordIndexElementMax) {
    out.IndexElementCount = 0;
    return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
  }
  RecordFields fields;
  const UCHAR* record = list.data() + context.ResultPositions[context.ResultCursor];
  if (FAILED(DecodeRecordFields({record, TemplateRecordSize}, fields))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s current record: a length beyond its field", context.TracePrefix);
    return WINBIO_E_DATABASE_CORRUPTED;
  }

  WINBIO_IDENTITY& identity = context.CurrentIdentity;
  switch (fields.IdentityKind) {
    case IdentityKindSecureId: identity.Type = WINBIO_ID_TYPE_SECURE_ID; break;
    case IdentityKindAccountSid: identity.Type = WINBIO_ID_TYPE_SID; break;
    case IdentityKindGuid: identity.Type = WINBIO_ID_TYPE_GUID; break;
    default: break;
  }
  for (ULONG i = 0; i < context.IndexElementCount; ++i) context.CurrentIndexVector[i] = fields.IndexElements[i];
  out.IndexVector = context.CurrentIndexVector;
  out.SubFactor = fields.SubFactor;

  switch (fields.IdentityKind) {
    case IdentityKindSecureId:
      if (context.HashedIdentity != 0) {
        // The record keeps the hash: hand out the value queried, when it is the one stored.
        UCHAR hash[SensorIdHashSize] = {};
        if (sdcpcli_sha256(context.QueriedSecureId, sizeof context.QueriedSecureId, hash, sizeof hash) !=
                SDCPCLI_SUCCESS ||
            std::memcmp(hash, fields.Identity, RecordIdentitySize) != 0) {
          identity.Type = WINBIO_ID_TYPE_NULL;
          return WINBIO_E_CANCELED;
        }
        std::memcpy(identity.Value.SecureId, context.QueriedSecureId, sizeof identity.Value.SecureId);
      } else {
        std::memcpy(identity.Value.SecureId, fields.Identity, RecordIdentitySize);
      }
      break;
    case IdentityKindAccountSid:
      identity.Value.AccountSid.Size = fields.IdentityLength;
      std::memcpy(identity.Value.AccountSid.Data, fields.Identity, fields.IdentityLength);
      break;
    case IdentityKindGuid: {
      GUID& g = identity.Value.TemplateGuid;
      g.Data1 = ReadIndexElement(fields.Identity);
      g.Data2 = static_cast<USHORT>(fields.Identity[4] << 8 | fields.Identity[5]);
      g.Data3 = static_cast<USHORT>(fields.Identity[6] << 8 | fields.Identity[7]);
      std::memcpy(g.Data4, fields.Identity + 8, sizeof g.Data4);
      break;
    }
    default:
      return S_OK;  // a kind this adapter does not know: no identity and no blobs
  }
  out.Identity = &identity;
  if (fields.TemplateSize > 0) {
    std::memcpy(context.CurrentTemplate, fields.Template, fields.TemplateSize);
    out.TemplateBlob = context.CurrentTemplate;
    out.TemplateBlobSize = fields.TemplateSize;
  }
  if (fields.PayloadLength > 0) {
    std::memcpy(context.CurrentPayload, fields.Payload, fields.PayloadLength);
    out.PayloadBlob = context.CurrentPayload;
    out.PayloadBlobSize = fields.PayloadLength;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE,
              "%s current record: subfactor %u, index %08X %08X %08X %08X, template %u, payload %u bytes",
              context.TracePrefix, fields.SubFactor, fields.IndexElements[0], fields.IndexElements[1],
              fields.IndexElements[2], fields.IndexElements[3], fields.TemplateSize, fields.PayloadLength);
  TraceStorageBytes(context.TracePrefix, "current identity", fields.Identity, RecordIdentitySize);
  return S_OK;
}

}  // namespace

HRESULT WINAPI StorageQueryBySubject(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                     WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
  if (Pipeline == nullptr || Identity == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr || context->DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = PurgeOtherHostsByPolicy(*context);
  if (SUCCEEDED(result) && (!IsStorableIdentity(*Identity) || SubFactor == WINBIO_SUBTYPE_NO_INFORMATION))
    result = E_INVALIDARG;
  if (SUCCEEDED(result)) result = CheckDatabasePath(*context, "query");
  if (SUCCEEDED(result)) result = CheckSlotListKnown(*context, "query");
  if (SUCCEEDED(result)) result = QueryBySubject(Pipeline, *context, *Identity, SubFactor);
  return EndDatabaseSlot(*context, "query by subject", result);
}

HRESULT WINAPI StorageQueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                     ULONG IndexVector[], SIZE_T IndexElementCount) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  HRESULT result = S_OK;
  if (SubFactor == WINBIO_SUBTYPE_NO_INFORMATION)
    result = E_INVALIDARG;
  else if (IndexElementCount != context->IndexElementCount || IndexElementCount > RecordIndexElementMax)
    result = WINBIO_E_DATABASE_BAD_INDEX_VECTOR;  // a record holds at most four elements
  else if (IndexElementCount > 0 && IndexVector == nullptr)
    result = E_INVALIDARG;
  if (SUCCEEDED(result)) result = CheckDatabasePath(*context, "query by content");
  if (SUCCEEDED(result)) result = QueryByContent(*context, SubFactor, IndexVector, IndexElementCount);
  return EndDatabaseSlot(*context, "query by content", result);
}

HRESULT WINAPI StorageGetRecordCount(PWINBIO_PIPELINE Pipeline, PSIZE_T RecordCount) {
  if (Pipeline == nullptr || RecordCount == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *RecordCount = 0;
  if (context->ResultCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
  *RecordCount = context->ResultCount;
  return S_OK;
}

HRESULT WINAPI StorageFirstRecord(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context->ResultCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
  context->ResultCursor = 0;
  return S_OK;
}

HRESULT WINAPI StorageNextRecord(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context->ResultCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
  // Past the last match every call answers the same; the cursor stops one past it, so that it
  // cannot wrap round to a valid position.
  if (context->ResultCursor < context->ResultCount) ++context->ResultCursor;
  return context->ResultCursor < context->ResultCount ? S_OK : WINBIO_E_DATABASE_NO_MORE_RECORDS;
}

HRESULT WINAPI StorageGetCurrentRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents) {
  if (Pipeline == nullptr || RecordContents == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context->ResultCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
  HRESULT result = CurrentRecord(*context, *RecordContents);
  TraceEvents(SUCCEEDED(result) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_STORAGE,
              "%s current record %u of %u: %!HRESULT!", context->TracePrefix, context->ResultCursor,
              context->ResultCount, result);
  return result;
}
