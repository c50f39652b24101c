// Enrolment on the chip: the engine picks a free template slot, opens the enrolment there, counts
// the samples the sensor takes, asks the chip for a duplicate finger, checks the slot list for the
// same identity, has the storage adapter write the host record and commits the template with the
// identity the framework assigned.
#include <cstring>

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "EngineAdapter.h"
#include "MocIoctl.h"
#include "Reconciliation.h"
#include "StorageAdapter.h"
#include "TraceHexDump.h"
#include "sdcpcli_sha256.h"

namespace {

// Where an entry of the slot list says what it holds.
constexpr size_t kEntryInUse = 0;
constexpr size_t kEntrySubFactor = 2;
constexpr size_t kEntryIdentity = 3;
constexpr size_t kEntryHostUuid = 36;
constexpr UCHAR kSlotUsed = 1;
constexpr UCHAR kSlotFree = 0;
constexpr UCHAR kNoFreeSlot = 255;

constexpr size_t kHostUuidSize = 16;
constexpr UCHAR kUnknownHostUuidByte = 0xDD;
constexpr size_t kHexDumpLine = 16;

// WINBIO_EXTENDED_ENROLLMENT_STATUS: the published structure is 376 bytes; the engine writes only
// its Factor, the u32 after TemplateStatus, RejectDetail and PercentComplete.
constexpr SIZE_T kEnrollmentStatusSize = 376;
constexpr size_t kEnrollmentStatusFactor = 12;
constexpr SIZE_T kEnrollmentParametersSize = sizeof(WINBIO_EXTENDED_ENROLLMENT_PARAMETERS);

size_t EntrySize(PWINIBIO_ENGINE_CONTEXT context) {
  return context->LongEntries != 0 ? LongTemplateSlotEntrySize : ShortTemplateSlotEntrySize;
}

const UCHAR* Entry(PWINIBIO_ENGINE_CONTEXT context, ULONG slot) {
  return context->SlotList + static_cast<size_t>(slot) * EntrySize(context);
}

// A context whose attach failed before it got its driver client can send nothing.
PWINIBIO_ENGINE_CONTEXT EnrollingContext(PWINBIO_PIPELINE Pipeline) {
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  return context != nullptr && context->DeviceClient != nullptr ? context : nullptr;
}

// Reads the slot list into SlotList: every slot of the sensor, or a failure (a list cut short
// included), so that no slot it left out is taken for a free one. *reported receives the number
// of entries read.
HRESULT ReadSlotList(PWINIBIO_ENGINE_CONTEXT context, ULONG* reported) {
  *reported = 0;
  ULONG returned = 0;
  HRESULT result = context->DeviceClient->GetTemplateList(context->SlotList, context->SlotListSize, &returned);
  if (result != 0) return result;
  *reported = TemplateSlotEntriesIn(returned, context->LongEntries != 0, context->SlotCount);
  return S_OK;
}

// Reads the slot list, counts the used slots and takes the first free one. WINBIO_E_DATABASE_FULL
// when every slot is used (no slot at all included); the slot is 255 when entries that are
// neither used nor free leave none free.
HRESULT SelectSlot(PWINIBIO_ENGINE_CONTEXT context, UCHAR* usedCount, UCHAR* slot) {
  ULONG reported = 0;
  HRESULT result = ReadSlotList(context, &reported);
  if (result != 0) return result;
  UCHAR used = 0;
  UCHAR chosen = kNoFreeSlot;
  for (ULONG i = 0; i < reported; ++i) {
    const UCHAR inUse = Entry(context, i)[kEntryInUse];
    if (inUse == kSlotUsed) ++used;
    if (inUse == kSlotFree && chosen == kNoFreeSlot) chosen = static_cast<UCHAR>(i);
  }
  *usedCount = used;
  *slot = chosen;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s %u of %u slots used, slot %u chosen", context->TracePrefix,
              used, context->SlotCount, chosen);
  return used == context->SlotCount ? WINBIO_E_DATABASE_FULL : S_OK;
}

// An identity the commit can take: the wildcard, a GUID, a whole account SID that fits the
// identity field, or a secure identity.
bool IsCommittableIdentity(const WINBIO_IDENTITY& identity) {
  switch (identity.Type) {
    case WINBIO_ID_TYPE_WILDCARD:
      return identity.Value.Wildcard == WINBIO_IDENTITY_WILDCARD;
    case WINBIO_ID_TYPE_GUID:
    case WINBIO_ID_TYPE_SECURE_ID:
      return true;
    case WINBIO_ID_TYPE_SID:
      return IsWellFormedAccountSid(identity) && identity.Value.AccountSid.Size <= WireIdentitySize;
    default:
      return false;
  }
}

// The identity bytes a slot entry shows for `identity`: its wire form, or for a secure identity
// on a chip that keeps hashes, the SHA-256 of it.
HRESULT SlotFormOf(PWINIBIO_ENGINE_CONTEXT context, const WINBIO_IDENTITY& identity, WireIdentity& form) {
  EncodeWireIdentity(identity, form);
  if (identity.Type != WINBIO_ID_TYPE_SECURE_ID || context->HashIdentities == 0) return S_OK;
  UCHAR hash[32];
  if (sdcpcli_sha256(form, WireIdentitySize, hash, sizeof hash) != SDCPCLI_SUCCESS) return WINBIO_E_CANCELED;
  std::memcpy(form, hash, sizeof hash);
  return S_OK;
}

// Whether a used slot holds the identity about to be committed, by the pairing of the storage
// (every form the chip may show it in). `form` is its slot form (SlotFormOf).
bool SlotHoldsIdentity(PWINIBIO_ENGINE_CONTEXT context, const UCHAR* entry, const WINBIO_IDENTITY& identity,
                       const WireIdentity& form) {
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SID:
    case WINBIO_ID_TYPE_SECURE_ID:
      return SlotShowsKey(context->HashIdentities != 0, entry, entry[kEntrySubFactor], form,
                          identity.Type == WINBIO_ID_TYPE_SECURE_ID);
    default:
      return false;  // a wildcard or a GUID is never taken for one already enrolled
  }
}

// The slot list read by the commit, searched for the identity under the same subfactor (and, in
// long entries, enrolled by this computer).
HRESULT ScanForDuplicate(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, ULONG reported,
                         const WINBIO_IDENTITY& identity, UCHAR subFactor) {
  UCHAR hostUuid[kHostUuidSize];
  if (context->LongEntries != 0) {
    std::memset(hostUuid, kUnknownHostUuidByte, sizeof hostUuid);
    DWORD returned = 0;
    if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_HOST_UUID, nullptr, 0, hostUuid, sizeof hostUuid,
                           &returned)) {
      const DWORD error = GetLastError();
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s host UUID: %!WINERROR!", context->TracePrefix, error);
      return MapIoErrorToHresult(error);
    }
    // A UUID cut short is no UUID: the request counts as failed.
    if (returned < sizeof hostUuid) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s host UUID of %u bytes", context->TracePrefix, returned);
      return WINBIO_E_DEVICE_FAILURE;
    }
    TraceHexDump(context->TracePrefix, hostUuid, sizeof hostUuid, kHexDumpLine);
  }
  WireIdentity form;
  HRESULT formed = SlotFormOf(context, identity, form);
  if (formed != S_OK) return formed;
  for (ULONG i = 0; i < reported; ++i) {
    const UCHAR* entry = Entry(context, i);
    if (entry[kEntryInUse] != kSlotUsed || entry[kEntrySubFactor] != subFactor) continue;
    if (context->LongEntries != 0 && std::memcmp(entry + kEntryHostUuid, hostUuid, sizeof hostUuid) != 0) continue;
    if (SlotHoldsIdentity(context, entry, identity, form)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s identity already enrolled in slot %u", context->TracePrefix, i);
      return WINBIO_E_DUPLICATE_ENROLLMENT;
    }
  }
  return S_OK;
}

void TraceCommittedIdentity(PWINIBIO_ENGINE_CONTEXT context, const WINBIO_IDENTITY& identity, UCHAR subFactor) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s commit identity type %u, subfactor %u",
              context->TracePrefix, identity.Type, subFactor);
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SECURE_ID: {
      UCHAR hash[32];
      if (sdcpcli_sha256(identity.Value.SecureId, WireIdentitySize, hash, sizeof hash) == SDCPCLI_SUCCESS)
        TraceHexDump(context->TracePrefix, hash, sizeof hash, kHexDumpLine);
      break;
    }
    case WINBIO_ID_TYPE_SID:
      TraceHexDump(context->TracePrefix, identity.Value.AccountSid.Data, identity.Value.AccountSid.Size,
                   kHexDumpLine);
      break;
    case WINBIO_ID_TYPE_GUID: {
      UCHAR wire[WireIdentitySize];
      EncodeWireIdentity(identity, wire);
      TraceHexDump(context->TracePrefix, wire, sizeof(GUID), kHexDumpLine);
      break;
    }
    default:
      break;
  }
}

// Whether the list as just read shows the template of the failed commit in the slot its enrolment
// opened: used, with the committed subfactor and identity in any form the chip may show it in
// (`form`: its slot form), by the pairing of the storage.
bool ShowsCommittedTemplate(PWINIBIO_ENGINE_CONTEXT context, ULONG reported, const WINBIO_IDENTITY& identity,
                            const WireIdentity& form, UCHAR subFactor) {
  if (context->EnrollSlot >= reported) return false;
  const UCHAR* entry = Entry(context, context->EnrollSlot);
  return entry[kEntryInUse] == kSlotUsed &&
         SlotShowsKey(context->HashIdentities != 0, entry, subFactor, form, identity.Type == WINBIO_ID_TYPE_SECURE_ID);
}

// The template of the failed commit, from a slot list read for it: the slot this enrolment opened
// is deleted when the chip holds a template there with the committed subfactor and identity (the
// chip may have stored it before its answer was lost). Nothing is matched by identity elsewhere,
// so no other enrolment of the finger, the wildcard's included, can be taken. A list that shows no
// such template is not taken on its own word against a commit the chip may have stored: the list
// is read once more, and the template counts as absent only when that list agrees.
HRESULT TakeBackTemplate(PWINIBIO_ENGINE_CONTEXT context, const WINBIO_IDENTITY& identity, UCHAR subFactor) {
  if (context->EnrollSlotOpened == 0 || context->EnrollSlot >= context->SlotCount) return S_OK;
  WireIdentity form;
  HRESULT result = SlotFormOf(context, identity, form);
  if (result != S_OK) return result;
  bool shown = false;
  for (int read = 0; read < 2 && !shown; ++read) {
    ULONG reported = 0;
    result = ReadSlotList(context, &reported);
    if (result != 0) return result;
    if (context->EnrollSlot >= reported) return WINBIO_E_DEVICE_FAILURE;
    shown = ShowsCommittedTemplate(context, reported, identity, form, subFactor);
  }
  if (!shown) return S_OK;
  result = context->DeviceClient->DeleteTemplate(context->EnrollSlot);
  if (result == 0)
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s template of the failed commit deleted from slot %u",
                context->TracePrefix, context->EnrollSlot);
  return result;
}

// A commit the chip did not confirm leaves neither its record nor its template behind, so that the
// finger neither identifies an enrolment the caller was told failed nor blocks enrolling it
// again: the template in the enrolment's slot goes, and the record list is written back as it was
// before the add (without the add's leftovers when the template may have stayed, so that none of
// them pairs with it), each tried a second time when it fails. The record is taken back through this
// library's own storage adapter; with another storage adapter the record stays, and the next open
// drops it, as it has no template. What still fails is traced only: the commit's failure is the
// answer. A record left behind blocks no later enrolment (the storage counts a record as a
// duplicate only while the sensor holds its template, and against the capacity only while it pairs
// with a template), and a template left behind without its record goes at the next open.
void TakeBackCommit(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, const WINBIO_IDENTITY& identity,
                    UCHAR subFactor) {
  HRESULT slot = TakeBackTemplate(context, identity, subFactor);
  if (FAILED(slot)) slot = TakeBackTemplate(context, identity, subFactor);
  HRESULT record = S_OK;
  if (IsOwnStorage(Pipeline)) {
    record = StorageTakeBackAddedRecord(Pipeline, FAILED(slot));
    if (FAILED(record)) record = StorageTakeBackAddedRecord(Pipeline, FAILED(slot));
  } else {
    record = E_NOTIMPL;
  }
  TraceEvents(SUCCEEDED(slot) && SUCCEEDED(record) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ENGINE,
              "%s failed commit taken back: template 0x%08X, record 0x%08X", context->TracePrefix,
              static_cast<unsigned>(slot), static_cast<unsigned>(record));
}

// The commit stands: the add's leftovers are dropped, tried a second time when it fails, as a
// take-back is. What two failures leave (a leftover beside the new record of one template) the
// next open drops; the commit is durable and stays answered as done.
void ConfirmAddedRecord(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context) {
  HRESULT result = StorageConfirmAddedRecord(Pipeline);
  if (FAILED(result)) result = StorageConfirmAddedRecord(Pipeline);
  if (FAILED(result))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s leftovers of the commit kept until the next open: 0x%08X",
                context->TracePrefix, static_cast<unsigned>(result));
}

// Whether the commit's record would have the key of the slot in which the duplicate check found
// the finger held without a record.
HRESULT CommitsHeldTemplate(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, const WINBIO_IDENTITY& identity,
                            UCHAR subFactor, bool& same) {
  return StorageRecordPairsWithHeld(Pipeline, identity, subFactor, context->HeldKey, same);
}

// The slot for a begin. When every slot is used and one of them is a template of this host that
// no record pairs with, that slot is freed first, as the next open would free it: such a template
// keeps no begin from finding a slot.
HRESULT SelectOrFreeSlot(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, UCHAR* usedCount, UCHAR* slot) {
  HRESULT result = SelectSlot(context, usedCount, slot);
  if (result != WINBIO_E_DATABASE_FULL || !IsOwnStorage(Pipeline)) return result;
  bool freed = false;
  const HRESULT freeing = StorageFreeSlotWithoutRecord(Pipeline, freed);
  if (FAILED(freeing)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s no slot freed: 0x%08X", context->TracePrefix,
                static_cast<unsigned>(freeing));
    return result;
  }
  return freed ? SelectSlot(context, usedCount, slot) : result;
}

}  // namespace

HRESULT WINAPI EngineCreateEnrollmentAuthenticated(PWINBIO_PIPELINE Pipeline, PUCHAR* Nonce, PSIZE_T NonceSize) {
  if (Pipeline == nullptr || Nonce == nullptr || NonceSize == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = EnrollingContext(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  context->UsedSlotCount = 0;
  UCHAR slot = kNoFreeSlot;
  HRESULT result = SelectOrFreeSlot(Pipeline, context, &context->UsedSlotCount, &slot);
  if (result == S_OK) {
    context->SamplesRemaining = context->SamplesPerEnrollment;
    ULONG nonceSize = 0;
    result = context->DeviceClient->EnrollBegin(slot, Nonce, &nonceSize);
    if (nonceSize != 0) *NonceSize = nonceSize;
    if (result == S_OK) {
      context->AuthBeginDone = 1;
      context->EnrollSlot = slot;
      context->EnrollSlotOpened = 1;
    }
  }
  context->AuthBeginResult = result;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s authenticated enrolment begin in slot %u: 0x%08X",
              context->TracePrefix, slot, static_cast<unsigned>(result));
  return result;
}

HRESULT WINAPI EngineCreateEnrollment(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = EnrollingContext(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (FAILED(context->AuthBeginResult)) return context->AuthBeginResult;
  // The authenticated begin already opened the enrolment on the chip.
  if (context->AuthBeginDone != 0) {
    context->EnrollmentActive = 1;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s enrolment opened by the authenticated begin",
                context->TracePrefix);
    return S_OK;
  }
  UCHAR used = 0;
  UCHAR slot = kNoFreeSlot;
  HRESULT result = SelectOrFreeSlot(Pipeline, context, &used, &slot);
  if (result == S_OK) {
    context->SamplesRemaining = context->SamplesPerEnrollment;
    result = context->DeviceClient->EnrollBegin(slot, nullptr, nullptr);
  }
  if (result == S_OK) {
    context->EnrollmentActive = 1;
    context->EnrollSlot = slot;
    context->EnrollSlotOpened = 1;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s enrolment begin in slot %u: 0x%08X", context->TracePrefix,
              slot, static_cast<unsigned>(result));
  return result;
}

HRESULT WINAPI EngineUpdateEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  *RejectDetail = 0;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr || context->EnrollmentActive == 0) return WINBIO_E_INVALID_DEVICE_STATE;
  // The sample was checked when it was accepted; here it only counts. The counter is a byte and
  // wraps below 0, as the sensor's own count does.
  --context->SamplesRemaining;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s enrolment: %u samples to go", context->TracePrefix,
              context->SamplesRemaining);
  return context->SamplesRemaining != 0 ? WINBIO_I_MORE_DATA : S_OK;
}

HRESULT WINAPI EngineGetEnrollmentStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || RejectDetail == nullptr) return E_POINTER;
  *RejectDetail = 0;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr || context->EnrollmentActive == 0) return WINBIO_E_INVALID_DEVICE_STATE;
  return WINBIO_I_MORE_DATA;
}

HRESULT WINAPI EngineCheckForDuplicate(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                       PWINBIO_BIOMETRIC_SUBTYPE SubFactor, PBOOLEAN Duplicate) {
  if (Pipeline == nullptr || Identity == nullptr || SubFactor == nullptr || Duplicate == nullptr) return E_POINTER;
  std::memset(Identity, 0, sizeof *Identity);
  *SubFactor = 0;
  *Duplicate = FALSE;
  PWINIBIO_ENGINE_CONTEXT context = EnrollingContext(Pipeline);
  if (context == nullptr || context->EnrollmentActive == 0) return WINBIO_E_INVALID_DEVICE_STATE;
  context->HeldWithoutRecord = 0;
  UCHAR found = 0;
  HRESULT result = context->DeviceClient->CheckDuplicate(Identity, SubFactor, &found);
  if (result != 0) return result;
  // "Enrolled already" is true only of a finger the database names too. Held on the chip in a
  // slot of this host whose key no record has (a commit whose record was taken back while the chip
  // kept the template), the finger is answered as new; the commit then writes the record only if
  // it names that very key, and is refused as a duplicate otherwise. Which kind of identity the
  // driver reports (it depends on the secure session, not on the enrolment) does not matter: the
  // report is looked for in the slot list, and the slot's key in the records.
  if (found != 0 && IsOwnStorage(Pipeline)) {
    bool recorded = true;
    result = StorageFindHeldFinger(Pipeline, *Identity, *SubFactor, recorded, context->HeldKey);
    if (FAILED(result)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s duplicate check: records 0x%08X", context->TracePrefix,
                  static_cast<unsigned>(result));
      std::memset(Identity, 0, sizeof *Identity);
      *SubFactor = 0;
      return result;
    }
    if (!recorded) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s duplicate check: the chip holds the finger without a record",
                  context->TracePrefix);
      context->HeldWithoutRecord = 1;
      std::memset(Identity, 0, sizeof *Identity);
      *SubFactor = 0;
      return S_OK;
    }
  }
  *Duplicate = found != 0 ? TRUE : FALSE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s duplicate check: %s", context->TracePrefix,
              found != 0 ? "already enrolled" : "new finger");
  if (found == 0) return S_OK;
  // The driver drops the enrolment's capture state and brings its interface down and up.
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_DUPLICATE_FOUND, nullptr, 0, nullptr, 0, &returned)) {
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s duplicate notice: %!WINERROR!", context->TracePrefix, error);
    return MapIoErrorToHresult(error);
  }
  return S_OK;
}

HRESULT WINAPI EngineCommitEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob, SIZE_T PayloadBlobSize) {
  if (Pipeline == nullptr || Identity == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = EnrollingContext(Pipeline);
  if (context == nullptr || context->EnrollmentActive == 0) return WINBIO_E_INVALID_DEVICE_STATE;
  if (!IsCommittableIdentity(*Identity) || SubFactor == WINBIO_SUBTYPE_NO_INFORMATION) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s commit of identity type %u, subfactor %u refused",
                context->TracePrefix, Identity->Type, SubFactor);
    return E_INVALIDARG;
  }
  ULONG reported = 0;
  HRESULT result = ReadSlotList(context, &reported);
  if (result != 0) return result;
  // After a duplicate check that found the finger held without a record, the chip's template is the
  // enrolment already: a commit whose record has its key writes only the record; any other commit
  // would make a second template of one finger, and is a duplicate.
  bool heldTemplate = false;
  if (context->HeldWithoutRecord != 0) {
    result = CommitsHeldTemplate(Pipeline, context, *Identity, SubFactor, heldTemplate);
    if (FAILED(result)) return result;
    if (!heldTemplate) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s commit of another identity than the one the chip holds",
                  context->TracePrefix);
      return WINBIO_E_DUPLICATE_ENROLLMENT;
    }
    // The list read now must still show the template; else the commit is an ordinary one.
    bool shown = false;
    for (ULONG i = 0; i < reported && !shown; ++i) {
      const UCHAR* entry = Entry(context, i);
      shown = entry[kEntryInUse] == kSlotUsed &&
              std::memcmp(entry + kEntrySubFactor, context->HeldKey, sizeof context->HeldKey) == 0;
    }
    heldTemplate = shown;
  }
  if (!heldTemplate) {
    result = ScanForDuplicate(Pipeline, context, reported, *Identity, SubFactor);
    if (result != S_OK) return result;
  }
  TraceCommittedIdentity(context, *Identity, SubFactor);

  // The host record goes first: a template on the chip that no record names would be lost to the
  // host, while a record without its template is dropped by the next reconciliation.
  if (Pipeline->StorageInterface == nullptr) return E_POINTER;
  if (Pipeline->StorageInterface->AddRecord == nullptr) return E_NOTIMPL;
  WINBIO_STORAGE_RECORD record = {};
  record.Identity = Identity;
  record.SubFactor = SubFactor;
  record.PayloadBlob = PayloadBlob;
  record.PayloadBlobSize = PayloadBlobSize;
  result = Pipeline->StorageInterface->AddRecord(Pipeline, &record);
  if (result != S_OK) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s storage record: 0x%08X", context->TracePrefix,
                static_cast<unsigned>(result));
    return result;
  }
  if (heldTemplate) {
    ConfirmAddedRecord(Pipeline, context);
    context->HeldWithoutRecord = 0;
    context->EnrollmentActive = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s record written for the template the chip holds",
                context->TracePrefix);
    return S_OK;
  }
  result = context->DeviceClient->EnrollCommit(Identity, SubFactor);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s enrolment commit: 0x%08X", context->TracePrefix,
                static_cast<unsigned>(result));
    TakeBackCommit(Pipeline, context, *Identity, SubFactor);
    return result;
  }
  // The commit stands: the leftovers the add kept for a take-back go now.
  if (IsOwnStorage(Pipeline)) ConfirmAddedRecord(Pipeline, context);
  context->EnrollmentActive = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s enrolment committed", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI EngineDiscardEnrollment(PWINBIO_PIPELINE Pipeline) {
  // The chip keeps its enrolment until the next begin; the engine's side stays as it is.
  return AcknowledgeEngineSlot(Pipeline, "discard enrolment");
}

HRESULT WINAPI EngineSetEnrollmentParameters(PWINBIO_PIPELINE Pipeline,
                                             PWINBIO_EXTENDED_ENROLLMENT_PARAMETERS Parameters) {
  if (Pipeline == nullptr || Parameters == nullptr) return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (Parameters->Size < kEnrollmentParametersSize) return E_INVALIDARG;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s enrolment parameters: subfactor %u", context->TracePrefix,
              Parameters->SubFactor);
  return S_OK;
}

HRESULT WINAPI EngineQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE Pipeline,
                                                   PWINBIO_EXTENDED_ENROLLMENT_STATUS EnrollmentStatus,
                                                   SIZE_T EnrollmentStatusSize) {
  if (Pipeline == nullptr || EnrollmentStatus == nullptr) return E_POINTER;
  if (EnrollmentStatusSize < kEnrollmentStatusSize) return E_INVALIDARG;
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  const ULONG factor = WINBIO_TYPE_FINGERPRINT;
  std::memcpy(reinterpret_cast<PUCHAR>(EnrollmentStatus) + kEnrollmentStatusFactor, &factor, sizeof factor);
  return S_OK;
}

HRESULT WINAPI EngineRefreshCache(PWINBIO_PIPELINE Pipeline) {
  return AcknowledgeEngineSlot(Pipeline, "refresh cache");
}
