// The framework identities the storage slots take, and the form in which they are stored in a
// record's Identity field and compared with it and with a slot-list entry's identity.
#pragma once

#include <windows.h>

#include "StorageContext.h"
#include "winbio_adapter.h"

// A framework identity in its stored form.
struct IdentityForm {
  ULONG Type = WINBIO_ID_TYPE_NULL;   // WINBIO_ID_TYPE_SECURE_ID, _SID, _GUID or _WILDCARD
  UCHAR Kind = IdentityKindAccountSid;  // the record's IdentityKind for it
  // Secure identifier: the 32 bytes, or their SHA-256 in hashed mode; SID: its bytes; GUID: Data1,
  // Data2 and Data3 most significant byte first, then Data4. Zero-padded.
  UCHAR Bytes[RecordIdentitySize] = {};
  ULONG Length = 0;  // the bytes compared: 32, the SID's size, 16; 0 for the wildcard
  UCHAR Raw[RecordIdentitySize] = {};  // secure identifier: the value as the framework gave it
};

// The identities a record can hold: a secure identifier, an account SID of 1 to 28 bytes (a
// record keeps it in its 28-byte account SID field too), a GUID, or the wildcard with its one
// value. False for anything else.
bool IsStorableIdentity(const WINBIO_IDENTITY& identity);

// The stored form of an identity that IsStorableIdentity accepts; WINBIO_E_CANCELED when the
// SHA-256 of a secure identifier cannot be computed in hashed mode.
HRESULT BuildIdentityForm(const WINIBIO_STORAGE_CONTEXT& context, const WINBIO_IDENTITY& identity, IdentityForm& form);

// True when the first Length bytes of `identity` (a record's 32-byte Identity field or a slot
// entry's identity) equal the form; always for the wildcard.
bool IdentityMatches(const IdentityForm& form, const UCHAR* identity);

// The form to the trace.
void TraceIdentityForm(const WINIBIO_STORAGE_CONTEXT& context, const char* slot, const IdentityForm& form);
