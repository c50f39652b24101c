/*
 * Turns a framework identity into the byte form that a record's Identity field holds, then
 * compares and traces that form. Callers check IsStorableIdentity, build the form once with
 * BuildIdentityForm and pass it to IdentityMatches for each record or slot entry. The context only
 * decides whether secure identifiers are hashed.
 */
#include "StorageIdentity.h"

#include <cstring>

#include "AdapterTrace.h"
#include "sdcpcli_sha256.h"

bool IsStorableIdentity(const WINBIO_IDENTITY& identity) {
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SECURE_ID:
    case WINBIO_ID_TYPE_GUID:
      return true;
    case WINBIO_ID_TYPE_SID:
      // A SID of 0 bytes, or longer than the record's account SID field, is refused.
      return identity.Value.AccountSid.Size > 0 && identity.Value.AccountSid.Size <= RecordAccountSidSize;
    case WINBIO_ID_TYPE_WILDCARD:
      return identity.Value.Wildcard == WINBIO_IDENTITY_WILDCARD;
    default:
      return false;
  }
}

HRESULT BuildIdentityForm(const WINIBIO_STORAGE_CONTEXT& context, const WINBIO_IDENTITY& identity, IdentityForm& form) {
  // Reset first, so that bytes past Length are zero and no type or length from an earlier form
  // remains.
  form = IdentityForm{};
  form.Type = identity.Type;
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SECURE_ID:
      form.Kind = IdentityKindSecureId;
      form.Length = RecordIdentitySize;
      std::memcpy(form.Raw, identity.Value.SecureId, sizeof form.Raw);
      // Raw always keeps the framework's value; Bytes gets it unchanged, or its SHA-256 when the
      // sensor's hashed-identity flag is set.
      if (context.HashedIdentity == 0) {
        std::memcpy(form.Bytes, form.Raw, sizeof form.Bytes);
      } else if (sdcpcli_sha256(form.Raw, sizeof form.Raw, form.Bytes, sizeof form.Bytes) != SDCPCLI_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s secure identifier hash failed", context.TracePrefix);
        return WINBIO_E_CANCELED;
      }
      return S_OK;
    case WINBIO_ID_TYPE_SID:
      form.Kind = IdentityKindAccountSid;
      form.Length = identity.Value.AccountSid.Size;
      std::memcpy(form.Bytes, identity.Value.AccountSid.Data, form.Length);
      return S_OK;
    case WINBIO_ID_TYPE_GUID: {
      form.Kind = IdentityKindGuid;
      form.Length = sizeof(GUID);
      const GUID& g = identity.Value.TemplateGuid;
      // Example: Data1 0x11223344 and Data2 0x5566 give the bytes 11 22 33 44 55 66.
      WriteIndexElement(form.Bytes, g.Data1);  // most significant byte first, as the index elements
      form.Bytes[4] = static_cast<UCHAR>(g.Data2 >> 8);
      form.Bytes[5] = static_cast<UCHAR>(g.Data2);
      form.Bytes[6] = static_cast<UCHAR>(g.Data3 >> 8);
      form.Bytes[7] = static_cast<UCHAR>(g.Data3);
      std::memcpy(form.Bytes + 8, g.Data4, sizeof g.Data4);
      return S_OK;
    }
    default:  // the wildcard: nothing to compare
      return S_OK;
  }
}

bool IdentityMatches(const IdentityForm& form, const UCHAR* identity) {
  // Only Length bytes are compared, so the bytes after a short SID in the 32-byte field are never
  // looked at.
  return form.Type == WINBIO_ID_TYPE_WILDCARD || std::memcmp(identity, form.Bytes, form.Length) == 0;
}

void TraceIdentityForm(const WINIBIO_STORAGE_CONTEXT& context, const char* slot, const IdentityForm& form) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s %s: identity type %u, %u bytes compared", context.TracePrefix,
              slot, form.Type, form.Length);
  TraceStorageBytes(context.TracePrefix, slot, form.Bytes, form.Length);
}
