// The records that cross the driver-client I/O controls, and what the host makes of them. Every
// decoder takes the bytes the driver returned, no more, and refuses a reply shorter than its
// record; nothing of a refused reply is used, and nothing is ever read past what came back.
// Multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <span>

#include <windows.h>

#include "winbio_adapter.h"

// The 32-byte identity field of the enrolment, match and duplicate records and of the slots.
constexpr size_t WireIdentitySize = 32;
using WireIdentity = UCHAR[WireIdentitySize];
static_assert(sizeof(WireIdentity) == WireIdentitySize);
// An account SID as a reply carries it.
constexpr ULONG ReplySidSize = 28;

// What the enrolment commit sends: the subfactor, then the identity the framework assigned.
struct EnrollCommitRequest {
  UCHAR SubFactor;
  WireIdentity Identity;
};
constexpr size_t EnrollCommitRequestSize = 33;
static_assert(sizeof(EnrollCommitRequest) == EnrollCommitRequestSize);

// The buffer a match reply is read into. The driver returns 42 or 62 bytes in the plain form and
// 74 or 94 in the authenticated form: the shorter forms end after metrics word 1, and the words
// that did not come read as zero. A reply shorter than the short form of its kind is refused.
constexpr size_t MatchReplySize = 94;
constexpr size_t MatchReplyPlainMinimum = 42;
constexpr size_t MatchReplyAuthenticatedMinimum = 74;
constexpr size_t MatchNonceSize = 32;
constexpr size_t MatchAuthorizationSize = 32;
constexpr size_t SampleCheckReplySize = 9;
constexpr size_t SampleTimesSize = 8;
constexpr size_t SampleOutcomeSize = 1 + SampleTimesSize;
constexpr size_t DuplicateCheckReplySize = 35;
constexpr size_t ShortTemplateSlotEntrySize = 35;
constexpr size_t LongTemplateSlotEntrySize = 52;
constexpr size_t EnrollNonceSize = 32;

// ---- The secure connection ----

// `SecureConnectRequest`: what the framework hands to ConnectSecure and the driver receives as it
// came, PayloadSize bytes of it: the header, the host nonce and, for a connect, the host's public
// key (a reconnect ends after the nonce). The adapter reads only the header.
constexpr size_t SecureNonceSize = 32;  // the host nonce, the device random and either MAC
constexpr size_t PublicKeySize = 65;    // an uncompressed P-256 point
#pragma pack(push, 1)
struct SecureConnectRequest {
  WINBIO_SECURE_CONNECTION_PARAMS Header;
  UCHAR HostNonce[SecureNonceSize];
  UCHAR HostPublicKey[PublicKeySize];
};
#pragma pack(pop)
static_assert(sizeof(SecureConnectRequest) == 105);
constexpr size_t SecureReconnectRequestSize = offsetof(SecureConnectRequest, HostPublicKey);
static_assert(SecureReconnectRequestSize == 40);

// `SecureConnectReply`, connect form: u16 Lr, the device random (Lr = 32 bytes), u16 Lc, the
// `DeviceClaim` (Lc bytes), u16 Lm, the connect MAC (Lm = 32 bytes). Its blocks are found by its
// own length fields inside the bytes returned (SensorDeviceClient). Reconnect form, 34 bytes:
constexpr size_t SecureLengthFieldSize = 2;
struct SecureReconnectReply {
  UCHAR MacLength[SecureLengthFieldSize];  // not looked at
  UCHAR Mac[SecureNonceSize];
};
static_assert(sizeof(SecureReconnectReply) == 34);

// `DeviceClaim`: the model certificate (DER, M bytes), then these blocks.
struct DeviceClaimTrailer {
  UCHAR DevicePublicKey[PublicKeySize];
  UCHAR FirmwarePublicKey[PublicKeySize];
  UCHAR FirmwareHash[32];
  UCHAR ModelSignature[64];
  UCHAR DeviceSignature[64];
};
static_assert(sizeof(DeviceClaimTrailer) == 290);
// What follows the two keys: the firmware hash and both signatures, kept together.
constexpr size_t DeviceClaimTailSize = sizeof(DeviceClaimTrailer) - offsetof(DeviceClaimTrailer, FirmwareHash);
static_assert(DeviceClaimTailSize == 160);
// A claim as found in a reply of Lc bytes: M = Lc - 290.
struct DeviceClaim {
  const UCHAR* ModelCertificate;
  size_t ModelCertificateSize;
  const DeviceClaimTrailer* Trailer;
};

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
bool EncodeWireIdentity(const WINBIO_IDENTITY& identity, WireIdentity& wire);
// Subfactor, then the wire identity.
bool EncodeEnrollCommitRequest(const WINBIO_IDENTITY& identity, UCHAR subFactor, EnrollCommitRequest& request);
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

// Each takes the bytes the driver returned. False for a reply shorter than its record (for a match
// reply, than the short form of its kind); the output is then untouched.
bool DecodeMatchReply(std::span<const UCHAR> reply, bool authenticated, MatchReply& out);
bool DecodeSampleCheckReply(std::span<const UCHAR> reply, SampleCheckReply& out);
bool DecodeDuplicateCheckReply(std::span<const UCHAR> reply, DuplicateCheckReply& out);
bool DecodeTemplateSlotEntry(std::span<const UCHAR> entry, bool longEntries, TemplateSlotEntry& out);
// The number of whole entries in a template list reply of `returned` bytes, at most `slotCount`.
ULONG TemplateSlotEntriesIn(ULONG returned, bool longEntries, ULONG slotCount);
