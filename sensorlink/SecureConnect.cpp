// The secure-connection request and the four sensor commands it runs.
#include "SecureConnect.h"

#include <new>

#include "ExtendedError.h"
#include "SensorLinkTrace.h"

namespace {

// Both are data-out commands whose status byte is judged by RunCommand. A refusal is reported
// under the given status site as STATUS_DATA_ERROR.
constexpr SensorCommandSpec kConnect{0x0185, SENSOR_DATA_OUT, true, SiteConnectStatus};
constexpr SensorCommandSpec kReconnect{0x0385, SENSOR_DATA_OUT, true, SiteReconnectStatus};
// The read-back codes have no spec because ReadReply builds their blocks itself and judges their
// status piece by piece.
constexpr USHORT kReadConnectResponse = 0x0245;
constexpr USHORT kReadReconnectResponse = 0x0445;

// Request layout: 8 header bytes with Flags little-endian at bytes 6 and 7, the nonce at bytes 8
// to 39, and the key at bytes 40 to 104. That gives 8 + 32 = 40 bytes for a reconnect and 8 + 32 +
// 65 = 105 for a connect.
constexpr size_t kRequestHeader = 8;      // PayloadSize, Version, Flags
constexpr size_t kFlagsOffset = 6;
constexpr size_t kNonceOffset = 8;
constexpr size_t kKeyOffset = 40;
constexpr size_t kReconnectRequest = 40;  // header and nonce
constexpr size_t kConnectRequest = 105;   // header, nonce and key
constexpr size_t kMinimumReply = 4;
constexpr USHORT kReconnectFlag = 1;
constexpr ULONG kNonceLength = 32;
constexpr ULONG kKeyLength = 65;
constexpr ULONG kMaxDataLength = 0xFFFF;  // the block's length field is 16 bits

// Writes the low 16 bits of v, low byte first. The callers' length checks keep v at or below
// 0xFFFF.
void PutLe16(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

}  // namespace

// ---- The commands ----

NTSTATUS CSensorCommand::Connect(const UCHAR* nonce, ULONG nonceLength, const UCHAR* key, ULONG keyLength,
                                 ULONG* extendedError) {
  if (nonce == nullptr || key == nullptr)
    return ArgumentError(SiteConnectArgs, STATUS_INVALID_PARAMETER, extendedError);
  // Each value goes after its 16-bit length, and the whole payload must fit the block's length.
  if (nonceLength == 0 || keyLength == 0 || nonceLength > kMaxDataLength - 4 ||
      keyLength > kMaxDataLength - 4 - nonceLength)
    return ArgumentError(SiteConnectArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // The checks above keep this sum at or below 65535, so RunCommand's 16-bit length cast cannot
  // truncate it. For example, a 32-byte nonce and a 65-byte key give 20 00, the nonce, 41 00, the
  // key: 101 bytes.
  const ULONG length = nonceLength + keyLength + 4;
  // The payload is freed right after RunCommand, whatever status it returns.
  UCHAR* payload = new (std::nothrow) UCHAR[length];
  if (payload == nullptr) return ArgumentError(SiteConnectArgs, STATUS_MEMORY_NOT_ALLOCATED, extendedError);
  PutLe16(payload, nonceLength);
  RtlCopyMemory(payload + 2, nonce, nonceLength);
  PutLe16(payload + 2 + nonceLength, keyLength);
  RtlCopyMemory(payload + 4 + nonceLength, key, keyLength);
  NTSTATUS status = RunCommand(kConnect, 0, 0, payload, length, extendedError);
  delete[] payload;
  return status;
}

// Payload: the nonce's 16-bit length, then the nonce, so a 32-byte nonce gives 34 bytes.
NTSTATUS CSensorCommand::Reconnect(const UCHAR* nonce, ULONG nonceLength, ULONG* extendedError) {
  if (nonce == nullptr) return ArgumentError(SiteReconnectArgs, STATUS_INVALID_PARAMETER, extendedError);
  if (nonceLength == 0 || nonceLength > kMaxDataLength - 2)
    return ArgumentError(SiteReconnectArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  const ULONG length = nonceLength + 2;
  UCHAR* payload = new (std::nothrow) UCHAR[length];
  if (payload == nullptr) return ArgumentError(SiteReconnectArgs, STATUS_MEMORY_NOT_ALLOCATED, extendedError);
  PutLe16(payload, nonceLength);
  RtlCopyMemory(payload + 2, nonce, nonceLength);
  NTSTATUS status = RunCommand(kReconnect, 0, 0, payload, length, extendedError);
  delete[] payload;
  return status;
}

namespace {

// Names the read-back code and the extended-error site used when the sensor refuses a piece.
struct ReplyRead {
  USHORT Code;
  ULONG StatusSite;  // of a refusal
};

}  // namespace

// Reads a reply of up to `length` bytes in pieces of `chunkSize` (0: in one piece), each piece
// asked for by its offset (bytes 6..9) and length. A piece that comes up short is where the reply
// ends: the read stops there, and what came before it is the reply.
static NTSTATUS ReadReply(CSensorCommand& command, const ReplyRead& read, UCHAR* buffer, ULONG length,
                          ULONG chunkSize, ULONG* extendedError, ULONG* transferred) {
  // offset advances by the bytes actually moved and remaining by the bytes asked for. For example,
  // length 100 in pieces of 40 asks for 40 at 0, 40 at 40 and 20 at 80. If the second piece moves
  // only 25, the read stops with 65 bytes. A transport failure or a refusal returns without
  // writing *transferred.
  ULONG offset = 0;
  ULONG remaining = length;
  while (remaining != 0) {
    const ULONG chunk = chunkSize != 0 && chunkSize < remaining ? chunkSize : remaining;
    CommandBlock block;
    // Callers keep chunk at or below 0xFFFF, so the 16-bit length holds it.
    InitCommandBlock(&block, read.Code, 0, 0, static_cast<USHORT>(chunk));
    block.Address = offset;
    CommandStatus status = {0, 0};
    ULONG moved = 0;
    NTSTATUS result =
        command.ExecuteCommand(&block, buffer + offset, chunk, &status, SENSOR_DATA_IN, extendedError, &moved);
    if (!NT_SUCCESS(result)) return result;
    offset += moved;
    remaining -= chunk;
    // The status is checked after offset is updated, so the trace shows how far the reply had
    // come.
    if (status.Status != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK,
                  "command 0x%04X refused at offset %u: status 0x%02X detail 0x%08X", read.Code, offset,
                  status.Status, status.Detail);
      SetExtendedError(extendedError, read.StatusSite, STATUS_DATA_ERROR);
      return STATUS_DATA_ERROR;
    }
    if (moved < chunk) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "command 0x%04X: reply ends after %u of %u bytes",
                  read.Code, offset, length);
      break;
    }
  }
  if (transferred != nullptr) *transferred = offset;
  return STATUS_SUCCESS;
}

NTSTATUS CSensorCommand::ReadConnectResponse(UCHAR* buffer, ULONG length, ULONG* extendedError,
                                             ULONG* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (buffer == nullptr) return ArgumentError(SiteConnectResponseArgs, STATUS_INVALID_PARAMETER, extendedError);
  // Pieces are used only when both ChunkedRead and ChunkSize are nonzero. With pieces, the total
  // may exceed 0xFFFF as long as each piece does not.
  const ULONG chunkSize = ChunkedRead != 0 && ChunkSize != 0 ? ChunkSize : 0;
  // A piece's length must fit the block's 16-bit length field.
  if (length == 0 || (chunkSize == 0 && length > kMaxDataLength) || chunkSize > kMaxDataLength)
    return ArgumentError(SiteConnectResponseArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  return ReadReply(*this, {kReadConnectResponse, SiteConnectResponseStatus}, buffer, length,
                   chunkSize, extendedError, transferred);
}

NTSTATUS CSensorCommand::ReadReconnectResponse(UCHAR* buffer, ULONG length, ULONG* extendedError,
                                               ULONG* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (buffer == nullptr) return ArgumentError(SiteReconnectResponseArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The reconnect reply is always read in one piece.
  if (length == 0 || length > kMaxDataLength)
    return ArgumentError(SiteReconnectResponseArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  return ReadReply(*this, {kReadReconnectResponse, SiteReconnectResponseStatus}, buffer,
                   length, 0, extendedError, transferred);
}

// ---- The request ----

SecureConnectOutcome ConnectSecure(CSensorDevice& device, const UCHAR* in, size_t inLength, UCHAR* out,
                                   size_t outLength) {
  // This is the only outcome with SizeError set, and nothing has been sent when it is returned.
  const SecureConnectOutcome sizeError{true, STATUS_INVALID_PARAMETER,
                                       MakeExtendedError(SiteConnectArgs, STATUS_INVALID_PARAMETER), 0};
  // Lengths above 0xFFFFFFFF are refused because outLength is later cast to ULONG.
  if (in == nullptr || inLength < kRequestHeader || out == nullptr || outLength < kMinimumReply ||
      outLength > 0xFFFFFFFFu)
    return sizeError;
  // Only Flags exactly 1 selects a reconnect, and every other value runs a full connect.
  const USHORT flags = static_cast<USHORT>(in[kFlagsOffset] | (in[kFlagsOffset + 1] << 8));
  const bool reconnect = flags == kReconnectFlag;
  if (inLength < (reconnect ? kReconnectRequest : kConnectRequest)) return sizeError;

  // The values are kept before anything is sent: the output may be the input's buffer, and the
  // reply overwrites it.
  RtlCopyMemory(device.HostNonce, in + kNonceOffset, kNonceLength);
  // On a reconnect, HostPublicKey keeps whatever it held before.
  if (!reconnect) RtlCopyMemory(device.HostPublicKey, in + kKeyOffset, kKeyLength);
  ULONG ext = 0;
  ULONG written = 0;
  NTSTATUS status;
  // The reply is read only after the command succeeds, and ext carries the extended error of
  // whichever step failed.
  if (reconnect) {
    status = device.Command->Reconnect(device.HostNonce, kNonceLength, &ext);
    if (NT_SUCCESS(status))
      status = device.Command->ReadReconnectResponse(out, static_cast<ULONG>(outLength), &ext, &written);
  } else {
    status = device.Command->Connect(device.HostNonce, kNonceLength, device.HostPublicKey, kKeyLength, &ext);
    if (NT_SUCCESS(status))
      status = device.Command->ReadConnectResponse(out, static_cast<ULONG>(outLength), &ext, &written);
  }
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "secure %s failed %!STATUS! (0x%08X)",
                reconnect ? "reconnect" : "connect", status, ext);
    // SecureSession is left as it was on failure.
    return {false, status, ext, 0};
  }
  // The secure-session state is entered only here, after both steps succeed.
  device.SecureSession = 1;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "secure %s: %u reply bytes of %zu",
              reconnect ? "reconnect" : "connect", written, outLength);
  // written may be smaller than outLength when the sensor's reply ends early.
  return {false, STATUS_SUCCESS, 0, written};
}
