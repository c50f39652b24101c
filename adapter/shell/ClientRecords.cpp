#include "ClientRecords.h"

#include <algorithm>
#include <cstring>

namespace {

ULONG ReadLe32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

void WriteBe(UCHAR* p, ULONG value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<UCHAR>(value & 0xFF);
}

void DecodeMetrics(const UCHAR* p, MatchMetrics& metrics) {
  ULONG* words[] = {&metrics.CaptureTime, &metrics.CompareTime,  &metrics.Coverage,   &metrics.Quality,
                    &metrics.CompareCount, &metrics.SpoofScore, &metrics.SpoofReturn};
  for (ULONG* word : words) {
    *word = ReadLe32(p);
    p += 4;
  }
}

}  // namespace

bool EncodeWireIdentity(const WINBIO_IDENTITY& identity, WireIdentity& wire) {
  std::memset(wire, 0, sizeof wire);
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SECURE_ID:
      std::memcpy(wire, identity.Value.SecureId, WireIdentitySize);
      return true;
    case WINBIO_ID_TYPE_SID:
      if (identity.Value.AccountSid.Size > WireIdentitySize) return false;
      std::memcpy(wire, identity.Value.AccountSid.Data, identity.Value.AccountSid.Size);
      return true;
    case WINBIO_ID_TYPE_GUID: {
      const GUID& guid = identity.Value.TemplateGuid;
      WriteBe(wire, guid.Data1, 4);
      WriteBe(wire + 4, guid.Data2, 2);
      WriteBe(wire + 6, guid.Data3, 2);
      std::memcpy(wire + 8, guid.Data4, sizeof guid.Data4);
      return true;
    }
    default:
      return true;
  }
}

bool EncodeEnrollCommitRequest(const WINBIO_IDENTITY& identity, UCHAR subFactor, EnrollCommitRequest& request) {
  request.SubFactor = subFactor;
  return EncodeWireIdentity(identity, request.Identity);
}

bool IsWellFormedAccountSid(const WINBIO_IDENTITY& identity) {
  constexpr ULONG kSidHeadSize = 8;  // revision, sub-authority count, 6-byte authority
  constexpr ULONG kSubAuthoritySize = 4;
  if (identity.Type != WINBIO_ID_TYPE_SID) return false;
  const ULONG size = identity.Value.AccountSid.Size;
  if (size < kSidHeadSize || size > SECURITY_MAX_SID_SIZE) return false;
  return size == kSidHeadSize + kSubAuthoritySize * identity.Value.AccountSid.Data[1];
}

void EncodeSampleOutcome(ULONG rejectDetail, const UCHAR (&times)[SampleTimesSize],
                         UCHAR (&outcome)[SampleOutcomeSize]) {
  outcome[0] = static_cast<UCHAR>(rejectDetail & 0xFF);
  std::memcpy(outcome + 1, times, sizeof times);
}

void DecodeSecureIdentity(const UCHAR* wire, WINBIO_IDENTITY& identity) {
  std::memset(&identity, 0, sizeof identity);
  identity.Type = WINBIO_ID_TYPE_SECURE_ID;
  std::memcpy(identity.Value.SecureId, wire, WireIdentitySize);
}

void DecodeAccountSid(const UCHAR* wire, WINBIO_IDENTITY& identity) {
  std::memset(&identity, 0, sizeof identity);
  identity.Type = WINBIO_ID_TYPE_SID;
  identity.Value.AccountSid.Size = ReplySidSize;
  std::memcpy(identity.Value.AccountSid.Data, wire, ReplySidSize);
}

bool DecodeMatchReply(std::span<const UCHAR> reply, bool authenticated, MatchReply& out) {
  if (reply.size() < (authenticated ? MatchReplyAuthenticatedMinimum : MatchReplyPlainMinimum)) return false;
  // The metrics words a shorter form leaves out read as zero.
  UCHAR whole[MatchReplySize] = {};
  std::memcpy(whole, reply.data(), std::min(reply.size(), sizeof whole));
  const UCHAR* r = whole;
  std::memset(&out, 0, sizeof out);
  const UCHAR status = r[0];
  if (status == MatchStatusMatched) {
    out.Result = S_OK;
    out.SubFactor = r[1];
    if (authenticated) {
      DecodeSecureIdentity(r + 2, out.Identity);
      std::memcpy(out.Authorization, r + 34, MatchAuthorizationSize);
    } else if (ReadLe32(r + 30) == 0) {
      // A SID fills 28 bytes of the identity field; the last four stay zero.
      DecodeAccountSid(r + 2, out.Identity);
    } else {
      DecodeSecureIdentity(r + 2, out.Identity);
    }
  } else if (status == MatchStatusNoMatch) {
    out.Result = WINBIO_E_UNKNOWN_ID;
  } else {
    out.Result = WINBIO_E_BAD_CAPTURE;
    out.RejectDetail = status == SensorStatusBadCapture ? RejectDetailBadCapture : status;
  }
  DecodeMetrics(r + (authenticated ? 66 : 34), out.Metrics);
  return true;
}

bool DecodeSampleCheckReply(std::span<const UCHAR> reply, SampleCheckReply& out) {
  if (reply.size() < SampleCheckReplySize) return false;
  out.RejectDetail = reply[0] == SensorStatusBadCapture ? RejectDetailBadCapture : reply[0];
  std::memcpy(out.Times, reply.data() + 1, SampleTimesSize);
  return true;
}

bool DecodeDuplicateCheckReply(std::span<const UCHAR> reply, DuplicateCheckReply& out) {
  if (reply.size() < DuplicateCheckReplySize) return false;
  std::memset(&out, 0, sizeof out);
  if (reply[1] != 0) return true;  // no duplicate
  out.DuplicateFound = TRUE;
  out.SubFactor = reply[2];
  // Byte 0 says whether the driver's secure session was up, which decides the identity's kind.
  if (reply[0] == 1)
    DecodeSecureIdentity(reply.data() + 3, out.Identity);
  else
    DecodeAccountSid(reply.data() + 3, out.Identity);
  return true;
}

bool DecodeTemplateSlotEntry(std::span<const UCHAR> entry, bool longEntries, TemplateSlotEntry& out) {
  if (entry.size() < (longEntries ? LongTemplateSlotEntrySize : ShortTemplateSlotEntrySize)) return false;
  std::memset(&out, 0, sizeof out);
  out.InUse = entry[0];
  out.IdentityKind = entry[1];
  out.SubFactor = entry[2];
  std::memcpy(out.Identity, entry.data() + 3, WireIdentitySize);
  if (longEntries) {
    out.HostSlot = entry[35];
    std::memcpy(out.HostUuid, entry.data() + 36, sizeof out.HostUuid);
  }
  return true;
}

ULONG TemplateSlotEntriesIn(ULONG returned, bool longEntries, ULONG slotCount) {
  const ULONG entries = returned / static_cast<ULONG>(longEntries ? LongTemplateSlotEntrySize : ShortTemplateSlotEntrySize);
  return std::min(entries, slotCount);
}
