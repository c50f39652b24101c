// The records that cross the driver-client I/O controls, and what the host makes of them. Every
// decoder takes the whole buffer the reply was read into and refuses one shorter than its record,
// so nothing is ever read past a buffer. Multi-byte numbers are little-endian.
#pragma once

#include <span>

#include <windows.h>

#include "winbio_adapter.h"

// The 32-byte identity field of the enrolment, match and duplicate records and of the slots.
constexpr size_t WireIdentitySize = 32;
// An account SID as a reply carries it.
constexpr ULONG ReplySidSize = 28;
constexpr size_t EnrollCommitRequestSize = 1 + WireIdentitySize;
// The buffer a match reply is read into; the driver fills 42 or 62 bytes of it in the plain form
// and 74 or 94 in the authenticated form, and the rest reads as zero.
constexpr size_t MatchReplySize = 94;
constexpr size_t MatchNonceSize = 32;
constexpr size_t MatchAuthorizationSize = 32;
constexpr size_t SampleCheckReplySize = 9;
constexpr size_t SampleTimesSize = 8;
constexpr size_t SampleOutcomeSize = 1 + SampleTimesSize;
constexpr size_t DuplicateCheckReplySize = 35;
constexpr size_t ShortTemplateSlotEntrySize = 35;
constexpr size_t LongTemplateSlotEntrySize = 52;
constexpr size_t EnrollNonceSize = 32;

// Status bytes of the sensor's verdicts.
constexpr UCHAR MatchStatusMatched = 0;
constexpr UCHAR MatchStatusNoMatch = 11;
constexpr UCHAR SensorStatusBadCapture = 12;
// The reject detail the host reports for the sensor's bad-capture status.
constexpr ULONG RejectDetailBadCapture = 8;

// Seven u32 words of a match reply.
struct MatchMetrics {
  ULONG CaptureTime;  // microseconds
  ULONG CompareTime;  // microseconds
  ULONG Coverage;
  ULONG Quality;
  ULONG CompareCount;
  ULONG SpoofScore;
  ULONG SpoofReturn;
};
static_assert(sizeof(MatchMetrics) == 28);

struct MatchReply {
  HRESULT Result;       // S_OK, WINBIO_E_UNKNOWN_ID or WINBIO_E_BAD_CAPTURE
  WINBIO_IDENTITY Identity;
  UCHAR SubFactor;
  ULONG RejectDetail;
  UCHAR Authorization[MatchAuthorizationSize];  // authenticated form, matched only
  MatchMetrics Metrics;
};

struct SampleCheckReply {
  ULONG RejectDetail;  // 0: the sample is good
  UCHAR Times[SampleTimesSize];
};

struct DuplicateCheckReply {
  BOOLEAN DuplicateFound;
  UCHAR SubFactor;          // of the duplicate
  WINBIO_IDENTITY Identity;  // of the duplicate
};

struct TemplateSlotEntry {
  UCHAR InUse;         // 1 holds a template, 0 free, anything else neither
  UCHAR IdentityKind;  // 0 account SID, 1 secure identifier, 2 GUID
  UCHAR SubFactor;
  UCHAR Identity[WireIdentitySize];
  UCHAR HostSlot;      // long entries only
  UCHAR HostUuid[16];  // long entries only
};

// The wire form of a framework identity: a secure identifier as is, an account SID padded with
// zeros, a GUID with its first three fields most significant byte first. False (the output
// zeroed) for an account SID that does not fit.
bool EncodeWireIdentity(const WINBIO_IDENTITY& identity, UCHAR (&wire)[WireIdentitySize]);
// Subfactor, then the wire identity.
bool EncodeEnrollCommitRequest(const WINBIO_IDENTITY& identity, UCHAR subFactor,
                               UCHAR (&request)[EnrollCommitRequestSize]);
// The sample's reject detail (its low byte), then the two time values of its sample check.
void EncodeSampleOutcome(ULONG rejectDetail, const UCHAR (&times)[SampleTimesSize],
                         UCHAR (&outcome)[SampleOutcomeSize]);

// An account SID that is what it says: at least its 8-byte head, and exactly as long as its
// sub-authority count (byte 1) makes it, within the identity's SID field. Compared by its own
// length, such a SID can equal no SID but itself.
bool IsWellFormedAccountSid(const WINBIO_IDENTITY& identity);

// Identities decoded from a reply: a secure identifier, or an account SID of 28 bytes.
void DecodeSecureIdentity(const UCHAR* wire, WINBIO_IDENTITY& identity);
void DecodeAccountSid(const UCHAR* wire, WINBIO_IDENTITY& identity);

// False for a buffer shorter than the record; the output is then untouched.
bool DecodeMatchReply(std::span<const UCHAR> reply, bool authenticated, MatchReply& out);
bool DecodeSampleCheckReply(std::span<const UCHAR> reply, SampleCheckReply& out);
bool DecodeDuplicateCheckReply(std::span<const UCHAR> reply, DuplicateCheckReply& out);
bool DecodeTemplateSlotEntry(std::span<const UCHAR> entry, bool longEntries, TemplateSlotEntry& out);
