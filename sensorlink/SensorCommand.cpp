/*
 * Turns each sensor operation into a command block carrying a code, two parameter bytes and an
 * optional data phase, and runs it on the transport. RunCommand builds the block, runs it through
 * ExecuteCommand and judges the returned status byte. Every transport call here holds a
 * SensorIoLockHolder for its duration. The virtual operations are single-host forms that send slot
 * 0 and no host data, and their slot-taking counterparts read HostSlot and HostUuid. StartCapture
 * stores the console flag that GetCaptureStatus reuses, and RecordIo keeps RecordState and
 * RecordBuffer across calls to hand out one record as a header read followed by a body read.
 */
#include "SensorCommand.h"

#include <wtsapi32.h>

#include "ExtendedError.h"
#include "SensorIoLock.h"
#include "SensorLinkTrace.h"

namespace {

// The command table. Commands whose status byte is not judged carry their outcome in byte 0 of
// their reply, which the adapter reads.
constexpr SensorCommandSpec kStartCapture{0x0505, 0, true, SiteStartCaptureStatus};
// Each spec gives the code, the data direction, whether a nonzero status byte is a refusal, and
// the extended-error site for that refusal.
constexpr SensorCommandSpec kCancelCapture{0x0705, 0, true, SiteCancelCaptureStatus};
constexpr SensorCommandSpec kGetCaptureStatus{0x0645, SENSOR_DATA_IN, true, SiteCaptureStatusStatus};
constexpr SensorCommandSpec kCheckSample{0x0845, SENSOR_DATA_IN, false, 0};
constexpr SensorCommandSpec kCheckDuplicate{0x1045, SENSOR_DATA_IN, false, 0};
constexpr SensorCommandSpec kReadTemplateList{0x0E45, SENSOR_DATA_IN, true, SiteTemplateListStatus};
constexpr SensorCommandSpec kDeleteTemplate{0x0F05, 0, true, SiteDeleteTemplateStatus};
constexpr SensorCommandSpec kEnrollBegin{0x2005, 0, true, SiteEnrollBeginStatus};
constexpr SensorCommandSpec kEnrollCommit{0x2185, SENSOR_DATA_OUT, true, SiteEnrollCommitStatus};
constexpr SensorCommandSpec kMatch{0x2245, SENSOR_DATA_IN, false, 0};
constexpr SensorCommandSpec kSecureEnrollBegin{0x0945, SENSOR_DATA_IN, true, SiteSecureEnrollBeginStatus};
constexpr SensorCommandSpec kSecureEnrollCommit{0x0A85, SENSOR_DATA_OUT, true, SiteSecureEnrollCommitStatus};
constexpr SensorCommandSpec kSecureMatchNonce{0x0B85, SENSOR_DATA_OUT, true, SiteSecureMatchStatus};
constexpr SensorCommandSpec kSecureMatchResult{0x0C45, SENSOR_DATA_IN, false, 0};
// Restart has no spec: RestartSensor writes its block alone and reads neither status nor reply.
constexpr USHORT kRestartSensor = 0x0606;

// Reply lengths the argument checks insist on. Match takes 42 or 62 bytes and the secure match
// result 74 or 94.
constexpr ULONG kCaptureStatusLength = 5;
constexpr ULONG kSampleCheckLength = 9;
constexpr ULONG kDuplicateLength = 34;
constexpr ULONG kIdentityLength = 32;
constexpr ULONG kNonceLength = 32;
constexpr ULONG kMatchLength = 42;
constexpr ULONG kMatchExtendedLength = 62;
constexpr ULONG kSecureMatchLength = 74;
constexpr ULONG kSecureMatchExtendedLength = 94;
constexpr ULONG kMaxDataLength = 0xFFFF;  // the block's length field is 16 bits
// Every record RecordIo hands out starts with this many header bytes.
constexpr ULONG kRecordHeaderLength = 5;

// Sent as a parameter byte to tell the sensor whether the console session is locked.
constexpr UCHAR kConsoleLocked = 1;
constexpr UCHAR kConsoleNotLocked = 2;

}  // namespace

// Asks for the active console session's extended information. A failed query, a short answer or a
// level other than 1 leaves 255, which is not WTS_SESSIONSTATE_LOCK, so "not locked" is reported.
UCHAR GetConsoleSessionFlag() {
  LONG sessionFlags = 255;  // not known unless a level-1 answer says otherwise
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx,
                                  &buffer, &bytes) &&
      buffer != nullptr && bytes >= sizeof(WTSINFOEXW)) {
    const auto* info = reinterpret_cast<const WTSINFOEXW*>(buffer);
    if (info->Level == 1) sessionFlags = info->Data.WTSInfoExLevel1.SessionFlags;
  }
  // The buffer is freed even when the size or level check rejected it.
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return sessionFlags == WTS_SESSIONSTATE_LOCK ? kConsoleLocked : kConsoleNotLocked;
}

CSensorCommand::CSensorCommand(CUsbTransport* transport) : Transport(transport) {}

CSensorCommand::~CSensorCommand() = default;

// Records the site and status in the extended error and returns the status, so checks can return
// this call directly.
NTSTATUS CSensorCommand::ArgumentError(ULONG site, NTSTATUS status, ULONG* extendedError) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "argument check 0x%04X %!STATUS!", site, status);
  SetExtendedError(extendedError, site, status);
  return status;
}

// The block announces a data length only for specs with a direction and a non-empty buffer. For
// example, kStartCapture always announces 0, while kMatch with a 42-byte buffer announces 42.
// Callers keep dataLength at or below 0xFFFF for the 16-bit cast. A transport failure is returned
// unchanged, and the status byte of unjudged specs is ignored here.
NTSTATUS CSensorCommand::RunCommand(const SensorCommandSpec& spec, UCHAR param1, UCHAR param2, PVOID data,
                                    ULONG dataLength, ULONG* extendedError, ULONG* dataTransferred) {
  bool dataPhase = spec.Direction != 0 && data != nullptr && dataLength != 0;
  CommandBlock block;
  InitCommandBlock(&block, spec.Code, param1, param2, dataPhase ? static_cast<USHORT>(dataLength) : 0);
  CommandStatus status = {0, 0};
  NTSTATUS result =
      ExecuteCommand(&block, data, dataLength, &status, spec.Direction, extendedError, dataTransferred);
  if (!NT_SUCCESS(result)) return result;
  if (spec.StatusJudged && status.Status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "command 0x%04X refused: status 0x%02X detail 0x%08X", spec.Code,
                status.Status, status.Detail);
    SetExtendedError(extendedError, spec.StatusSite, STATUS_DATA_ERROR);
    return STATUS_DATA_ERROR;
  }
  return STATUS_SUCCESS;
}

// ---- Virtual operations ----

NTSTATUS CSensorCommand::BindHostSlot() { return STATUS_SUCCESS; }

// The base forms serve single-host sensors: slot 0 and no host UUID in any payload.
NTSTATUS CSensorCommand::SecureEnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                            ULONG* extendedError) {
  return CommitIdentity(true, subfactor, identity, identityLength, false, extendedError);
}

NTSTATUS CSensorCommand::SecureMatch(const UCHAR* nonce, ULONG nonceLength, UCHAR* reply, ULONG replyLength,
                                     ULONG* extendedError) {
  return SecureMatchOnSlot(0, nonce, nonceLength, reply, replyLength, extendedError);
}

NTSTATUS CSensorCommand::EnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                      ULONG* extendedError) {
  return CommitIdentity(false, subfactor, identity, identityLength, false, extendedError);
}

NTSTATUS CSensorCommand::Match(UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  return MatchOnSlot(0, reply, replyLength, extendedError);
}

NTSTATUS CSensorCommand::CheckDuplicate(UCHAR secureFlag, UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  return CheckDuplicateOnSlot(secureFlag, 0, reply, replyLength, extendedError);
}

// ---- The forms with a host slot ----

NTSTATUS CSensorCommand::CommitIdentity(bool secure, UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                        bool withHost, ULONG* extendedError) {
  // The payload is 32 bytes without host data, or 32 + 1 + 16 = 49 with it. The array is sized for
  // the larger form.
  const ULONG site = secure ? SiteSecureEnrollCommitArgs : SiteEnrollCommitArgs;
  if (identity == nullptr) return ArgumentError(site, STATUS_INVALID_PARAMETER, extendedError);
  if (identityLength != kIdentityLength) return ArgumentError(site, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // The identity, then (multi-host) the host slot and the host UUID.
  UCHAR payload[kIdentityLength + 1 + sizeof(HostUuid)];
  RtlCopyMemory(payload, identity, kIdentityLength);
  ULONG length = kIdentityLength;
  if (withHost) {
    payload[length++] = HostSlot;
    RtlCopyMemory(payload + length, HostUuid, sizeof(HostUuid));
    length += sizeof(HostUuid);
  }
  return RunCommand(secure ? kSecureEnrollCommit : kEnrollCommit, subfactor, 0, payload, length, extendedError);
}

// The host slot goes in the first parameter byte and the console flag in the second.
NTSTATUS CSensorCommand::MatchOnSlot(UCHAR hostSlot, UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  if (reply == nullptr) return ArgumentError(SiteMatchArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The reply is 42 bytes unless exactly 62 are asked for; a buffer too small for 42 would be
  // overrun by the read.
  if (replyLength < kMatchLength) return ArgumentError(SiteMatchArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // For example, a 50-byte buffer reads 42 bytes, and only exactly 62 reads 62.
  ULONG length = replyLength == kMatchExtendedLength ? kMatchExtendedLength : kMatchLength;
  return RunCommand(kMatch, hostSlot, GetConsoleSessionFlag(), reply, length, extendedError);
}

NTSTATUS CSensorCommand::SecureMatchOnSlot(UCHAR hostSlot, const UCHAR* nonce, ULONG nonceLength, UCHAR* reply,
                                           ULONG replyLength, ULONG* extendedError) {
  // Both steps' arguments are checked before anything is sent.
  if (nonce == nullptr) return ArgumentError(SiteSecureMatchArgs, STATUS_INVALID_PARAMETER, extendedError);
  if (nonceLength != kNonceLength) return ArgumentError(SiteSecureMatchArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  if (reply == nullptr) return ArgumentError(SiteSecureMatchResultArgs, STATUS_INVALID_PARAMETER, extendedError);
  if (replyLength != kSecureMatchLength && replyLength != kSecureMatchExtendedLength)
    return ArgumentError(SiteSecureMatchResultArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // The nonce goes out first with 0x0B85. If that is refused or fails, the result command 0x0C45
  // is never sent.
  NTSTATUS status = RunCommand(kSecureMatchNonce, 0, 0, const_cast<UCHAR*>(nonce), kNonceLength, extendedError);
  if (!NT_SUCCESS(status)) return status;
  return RunCommand(kSecureMatchResult, hostSlot, GetConsoleSessionFlag(), reply, replyLength, extendedError);
}

NTSTATUS CSensorCommand::CheckDuplicateOnSlot(UCHAR secureFlag, UCHAR hostSlot, UCHAR* reply, ULONG replyLength,
                                              ULONG* extendedError) {
  // The reply must be exactly 34 bytes, and the secure flag and slot become the two parameter
  // bytes.
  if (reply == nullptr) return ArgumentError(SiteCheckDuplicateArgs, STATUS_INVALID_PARAMETER, extendedError);
  if (replyLength != kDuplicateLength)
    return ArgumentError(SiteCheckDuplicateArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  return RunCommand(kCheckDuplicate, secureFlag, hostSlot, reply, kDuplicateLength, extendedError);
}

// ---- Capture ----

NTSTATUS CSensorCommand::StartCapture(UCHAR purpose, ULONG* extendedError) {
  // Kept for the status polls of this capture.
  ConsoleSessionFlag = GetConsoleSessionFlag();
  // The purpose goes in the first parameter byte.
  return RunCommand(kStartCapture, purpose, ConsoleSessionFlag, nullptr, 0, extendedError);
}

NTSTATUS CSensorCommand::CancelCapture(UCHAR purpose, ULONG* extendedError) {
  // Cancel takes a fresh console flag instead of the one stored at start.
  return RunCommand(kCancelCapture, purpose, GetConsoleSessionFlag(), nullptr, 0, extendedError);
}

// The sensor always gets the full 5-byte request, and only the first `length` bytes are copied
// out. For example, length 2 gives bytes 0 and 1. The caller's buffer is untouched on failure.
NTSTATUS CSensorCommand::GetCaptureStatus(UCHAR purpose, UCHAR* buffer, ULONG length, ULONG* extendedError) {
  if (buffer == nullptr || length < 1 || length > kCaptureStatusLength)
    return ArgumentError(SiteCaptureStatusArgs, STATUS_INVALID_PARAMETER, extendedError);
  UCHAR captureStatus[kCaptureStatusLength] = {};
  NTSTATUS status =
      RunCommand(kGetCaptureStatus, purpose, ConsoleSessionFlag, captureStatus, kCaptureStatusLength, extendedError);
  if (NT_SUCCESS(status)) RtlCopyMemory(buffer, captureStatus, length);
  return status;
}

NTSTATUS CSensorCommand::CheckSample(UCHAR purpose, UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  if (reply == nullptr || replyLength != kSampleCheckLength)
    return ArgumentError(SiteCheckSampleArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The reply must be exactly 9 bytes, with the purpose as the first parameter byte.
  return RunCommand(kCheckSample, purpose, 0, reply, kSampleCheckLength, extendedError);
}

// ---- Templates and enrolment ----

NTSTATUS CSensorCommand::ReadTemplateList(UCHAR* buffer, ULONG length, ULONG* extendedError, ULONG* transferred) {
  // *transferred stays 0 unless the read succeeds.
  if (transferred != nullptr) *transferred = 0;
  if (buffer == nullptr) return ArgumentError(SiteTemplateListArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The block cannot announce more than 65535 bytes.
  if (length == 0 || length > kMaxDataLength)
    return ArgumentError(SiteTemplateListArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  ULONG moved = 0;
  NTSTATUS status = RunCommand(kReadTemplateList, 0, 0, buffer, length, extendedError, &moved);
  if (NT_SUCCESS(status) && transferred != nullptr) *transferred = moved;
  return status;
}

// The slot is the first parameter byte, and there is no data phase.
NTSTATUS CSensorCommand::DeleteTemplate(UCHAR slot, ULONG* extendedError) {
  return RunCommand(kDeleteTemplate, slot, 0, nullptr, 0, extendedError);
}

// The slot is the first parameter byte, and there is no data phase.
NTSTATUS CSensorCommand::EnrollBegin(UCHAR slot, ULONG* extendedError) {
  return RunCommand(kEnrollBegin, slot, 0, nullptr, 0, extendedError);
}

NTSTATUS CSensorCommand::SecureEnrollBegin(UCHAR slot, UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  if (reply == nullptr) return ArgumentError(SiteSecureEnrollBeginArgs, STATUS_INVALID_PARAMETER, extendedError);
  if (replyLength != kNonceLength)
    return ArgumentError(SiteSecureEnrollBeginArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // The reply is exactly one 32-byte nonce.
  return RunCommand(kSecureEnrollBegin, slot, 0, reply, kNonceLength, extendedError);
}

// Returns an extended-error value rather than an NTSTATUS: 0 when the block was written. The lock
// is held only for that one write.
ULONG CSensorCommand::RestartSensor() {
  CommandBlock block;
  InitCommandBlock(&block, kRestartSensor, 0, 0, 0);
  SensorIoLockHolder hold;
  ULONG transferred = 0;
  NTSTATUS status = Transport->BulkWrite(&block, sizeof(block), &transferred);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "restart write %!STATUS!", status);
    return MakeExtendedError(SiteRestartWrite, status);
  }
  return 0;
}

// ---- Locked exchanges ----

NTSTATUS CSensorCommand::ExecuteCommand(const CommandBlock* block, PVOID data, ULONG dataLength,
                                        CommandStatus* status, ULONG direction, ULONG* extendedError,
                                        ULONG* dataTransferred) {
  // Holding the lock for the whole exchange keeps the block, data and status phases of one command
  // from interleaving with any other locked transport call here.
  SensorIoLockHolder hold;
  return Transport->ExchangeCommand(block, data, dataLength, status, direction, extendedError, dataTransferred);
}

NTSTATUS CSensorCommand::ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                         USHORT wLength, PVOID buffer, ULONG bufferLength) {
  // The control transfer runs under the same lock as the bulk exchanges.
  SensorIoLockHolder hold;
  return Transport->ControlTransfer(bmRequestType, bRequest, wValue, wIndex, wLength, buffer, bufferLength);
}

NTSTATUS CSensorCommand::RawExchange(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                                     ULONG* replyTransferred) {
  // *replyTransferred is cleared before the checks, so it reads 0 on every failure.
  if (replyTransferred != nullptr) *replyTransferred = 0;
  SensorIoLockHolder hold;
  if (request == nullptr || requestLength == 0 || reply == nullptr || replyLength == 0) return STATUS_UNSUCCESSFUL;
  ULONG transferred = 0;
  // The write and the read happen under one lock hold, so no other locked exchange comes between
  // them.
  NTSTATUS status = Transport->BulkWrite(request, requestLength, &transferred);
  if (!NT_SUCCESS(status)) return status;
  transferred = 0;
  status = Transport->BulkRead(reply, replyLength, &transferred);
  if (NT_SUCCESS(status) && replyTransferred != nullptr) *replyTransferred = transferred;
  return status;
}

// A write must move every byte to succeed. A read follows the record state: 1 is idle, and 2 means
// a header was handed out. For example, a 25-byte transfer gives its 5 header bytes on a read of
// 5, then bytes 5 to 24 on a read of 20, and the state returns to 1.
NTSTATUS CSensorCommand::RecordIo(UCHAR* buffer, ULONG size, ULONG direction) {
  SensorIoLockHolder hold;
  if (buffer == nullptr || size == 0) return STATUS_UNSUCCESSFUL;
  ULONG transferred = 0;
  if (direction != SENSOR_DATA_IN) {
    NTSTATUS status = Transport->BulkWrite(buffer, size, &transferred);
    if (!NT_SUCCESS(status)) return status;
    return transferred == size ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }

  if (RecordState == 1) {
    // Idle: only a header read starts a record; one bulk IN carries exactly one record.
    if (size != kRecordHeaderLength) return STATUS_UNSUCCESSFUL;
    // One bulk transfer of up to RecordBufferSize bytes holds the whole record. Its header and
    // body are served from RecordBuffer.
    NTSTATUS status = Transport->BulkRead(RecordBuffer, RecordBufferSize, &transferred);
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
    RecordReceived = transferred;
    RecordRemaining = transferred;
    // A transfer shorter than a header fails here, and the state stays 1.
    if (RecordReceived < kRecordHeaderLength) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(buffer, RecordBuffer, kRecordHeaderLength);
    RecordRemaining -= kRecordHeaderLength;
    RecordState = 2;
    // A record without a body is done with its header.
    if (RecordRemaining != 0) return STATUS_SUCCESS;
  } else if (size == RecordRemaining) {
    // The body of the record whose header is out, taken from the same transfer.
    RtlCopyMemory(buffer, RecordBuffer + kRecordHeaderLength, size);
  } else {
    // Any other read breaks the header-then-body order: the record is dropped, so the next header
    // read starts afresh instead of the channel staying stuck.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "record read of %u bytes while %u remain", size,
                RecordRemaining);
    // The buffer is cleared as far as the last transfer filled it.
    RtlZeroMemory(RecordBuffer, RecordReceived);
    RecordState = 1;
    RecordReceived = 0;
    RecordRemaining = 0;
    return STATUS_UNSUCCESSFUL;
  }
  // Reached after a body is delivered or after a header-only record. The buffer and counters are
  // reset for the next header read.
  RtlZeroMemory(RecordBuffer, RecordReceived);
  RecordState = 1;
  RecordReceived = 0;
  RecordRemaining = 0;
  return STATUS_SUCCESS;
}
