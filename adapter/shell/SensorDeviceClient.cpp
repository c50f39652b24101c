#include <algorithm>
#include <cstring>

#include "AdapterHeap.h"
#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"

namespace {
// What a reconnection answer holds, and what a connect answer and the driver's reply add to the
// certificates they carry.
constexpr ULONG kReconnectResultSize = 52;
constexpr ULONG kResultOverhead = 374;
constexpr ULONG kReplyOverhead = 360;

// The request's Flags value of a reconnect.
constexpr USHORT kReconnectFlag = 1;
constexpr ULONG kReconnectReplySize = sizeof(SecureReconnectReply);
constexpr size_t kClaimOverhead = sizeof(DeviceClaimTrailer);

// Where the connect form puts its blocks.
constexpr size_t kResultMacOffset = sizeof(WINBIO_SECURE_CONNECTION_DATA);
constexpr size_t kResultRandomOffset = kResultMacOffset + SecureNonceSize;
static_assert(SecureResultCertificateOffset == kResultRandomOffset + SecureNonceSize);

USHORT ReadLength(const UCHAR* at) { return static_cast<USHORT>(at[0] | at[1] << 8); }

// The blocks of a connect reply (the connect form of `SecureConnectReply`), found by its own
// length fields inside the `size` bytes returned. The claim's size is known once the random and
// the claim's length field were read; `complete` says that the claim and a 32-byte MAC lie inside
// the reply as well.
struct ConnectReplyBlocks {
  const UCHAR* random = nullptr;
  const UCHAR* claim = nullptr;
  size_t claimSize = 0;
  const UCHAR* mac = nullptr;
  bool complete = false;

  DeviceClaim Claim() const {
    const size_t model = claimSize - kClaimOverhead;
    return {claim, model, reinterpret_cast<const DeviceClaimTrailer*>(claim + model)};
  }
};

// False when the reply does not even hold a 32-byte random and a claim length of at least the
// keys, hash and signatures.
bool ParseConnectReply(const UCHAR* reply, size_t size, ConnectReplyBlocks& view) {
  size_t at = 0;
  // A length field; false when it lies past the reply.
  auto length = [&](size_t* value) {
    if (size - at < SecureLengthFieldSize) return false;
    *value = ReadLength(reply + at);
    at += SecureLengthFieldSize;
    return true;
  };
  size_t randomSize = 0, macSize = 0;
  if (!length(&randomSize) || randomSize != SecureNonceSize || size - at < randomSize) return false;
  view.random = reply + at;
  at += randomSize;
  if (!length(&view.claimSize) || view.claimSize < kClaimOverhead) return false;
  if (size - at < view.claimSize) return true;
  view.claim = reply + at;
  at += view.claimSize;
  if (!length(&macSize) || macSize != SecureNonceSize || size - at < macSize) return true;
  view.mac = reply + at;
  view.complete = true;
  return true;
}

void WriteHeader(PWINBIO_SECURE_CONNECTION_DATA result, ULONG size, const WINBIO_SECURE_CONNECTION_PARAMS& request,
                 const CertificateChainEntry& entry) {
  result->Size = size;
  result->Version = request.Version;
  result->Flags = request.Flags;
  result->ModelCertificateSize = entry.ModelCertificateSize;
  result->IntermediateCA1Size = entry.IntermediateCA1Size;
  result->IntermediateCA2Size = entry.IntermediateCA2Size;
}

HRESULT MalformedReply(DWORD replied) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "secure connection reply of %u bytes has malformed lengths",
              static_cast<unsigned>(replied));
  return ClientError(ClientObjectSensor, SensorOpModelCertificate, ClientReasonReplyMalformed);
}

}  // namespace

HRESULT CSensorDeviceClient::ConnectSecure(const WINBIO_SECURE_CONNECTION_PARAMS* request,
                                           PWINBIO_SECURE_CONNECTION_DATA* data) {
  if (request == nullptr || data == nullptr)
    return ClientError(ClientObjectSensor, SensorOpConnectArguments, ClientReasonNullArgument);
  std::memset(ReplyBuffer, 0, ReplyBufferSize);
  const bool reconnect = request->Flags == kReconnectFlag;
  const DWORD replyLength = reconnect ? kReconnectReplySize : ReplyBufferSize;
  DWORD returned = 0;
  // The framework's request goes to the driver as it came, PayloadSize bytes of it.
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_CONNECT_SECURE,
                         const_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(request), request->PayloadSize, ReplyBuffer,
                         replyLength, &returned)) {
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "secure connection request failed: %!WINERROR!", error);
    return ClientError(ClientObjectSensor, SensorOpConnect, error);
  }
  auto result = reinterpret_cast<PWINBIO_SECURE_CONNECTION_DATA>(ResultBuffer);

  if (reconnect) {
    // The reply's length word is not looked at: the MAC is its bytes 2-33, which must have come.
    if (returned < kReconnectReplySize) return MalformedReply(returned);
    const auto* reconnectReply = reinterpret_cast<const SecureReconnectReply*>(ReplyBuffer);
    WriteHeader(result, ReconnectResultSize, *request, Certificates[SelectedEntry]);
    std::memcpy(ResultBuffer + kResultMacOffset, reconnectReply->Mac, sizeof reconnectReply->Mac);
    *data = result;
    return 0;
  }

  ConnectReplyBlocks reply;
  const DWORD replied = std::min(returned, ReplyBufferSize);
  if (!ParseConnectReply(ReplyBuffer, replied, reply)) return MalformedReply(replied);

  // The certificate is looked up by the length the device claims for it before its bytes are
  // needed: a certificate longer than any carried does not fit the reply buffer at all.
  const size_t modelSize = reply.claimSize - kClaimOverhead;
  ULONG found = 0;
  while (found < CertificateCount && Certificates[found].ModelCertificateSize != modelSize) ++found;
  if (found == CertificateCount) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "no model certificate of %u bytes is carried",
                static_cast<unsigned>(modelSize));
    return ClientError(ClientObjectSensor, SensorOpModelCertificate, ClientReasonModelUnknown);
  }
  if (!reply.complete) return MalformedReply(replied);
  std::memcpy(DeviceRandom, reply.random, sizeof DeviceRandom);
  std::memcpy(ConnectMac, reply.mac, sizeof ConnectMac);
  SelectedEntry = found;
  const CertificateChainEntry& entry = Certificates[found];
  const DeviceClaim claim = reply.Claim();
  if (std::memcmp(claim.ModelCertificate, entry.ModelCertificate, modelSize) != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "the model certificate of %u bytes differs from the one carried",
                static_cast<unsigned>(modelSize));
    return ClientError(ClientObjectSensor, SensorOpModelCertificate, ClientReasonModelDifferent);
  }
  std::memcpy(DevicePublicKey, claim.Trailer->DevicePublicKey, sizeof DevicePublicKey);
  std::memcpy(FirmwarePublicKey, claim.Trailer->FirmwarePublicKey, sizeof FirmwarePublicKey);
  std::memcpy(ClaimTail, claim.Trailer->FirmwareHash, sizeof ClaimTail);

  // The answer: header, MAC, device random, the claim as the device sent it, then the two
  // intermediate certificates from the table.
  WriteHeader(result, ResultCapacity, *request, entry);
  std::memcpy(ResultBuffer + kResultMacOffset, ConnectMac, sizeof ConnectMac);
  std::memcpy(ResultBuffer + kResultRandomOffset, DeviceRandom, sizeof DeviceRandom);
  UCHAR* out = ResultBuffer + SecureResultCertificateOffset;
  std::memcpy(out, reply.claim, reply.claimSize);
  out += reply.claimSize;
  std::memcpy(out, entry.IntermediateCA1, entry.IntermediateCA1Size);
  out += entry.IntermediateCA1Size;
  std::memcpy(out, entry.IntermediateCA2, entry.IntermediateCA2Size);
  *data = result;
  return 0;
}

HRESULT CreateSensorDeviceClient(PWINBIO_PIPELINE pipeline, const CertificateChainEntry* table, ULONG count,
                                 CSensorDeviceClient** client) {
  if (client == nullptr) return E_POINTER;
  *client = HeapNewObject<CSensorDeviceClient>();
  if (*client == nullptr) return E_OUTOFMEMORY;
  CSensorDeviceClient* c = *client;
  if (table == nullptr || count == 0)
    return ClientError(ClientObjectSensor, SensorOpCreate, ClientReasonNoCertificateTable);
  c->Certificates = static_cast<CertificateChainEntry*>(HeapZeroBlock(sizeof(CertificateChainEntry) * count));
  if (c->Certificates == nullptr) return ClientError(ClientObjectSensor, SensorOpCreate, ClientReasonAllocation);
  std::memcpy(c->Certificates, table, sizeof(CertificateChainEntry) * count);
  c->CertificateCount = count;
  c->Pipeline = pipeline;
  ULONG model = 0, ca1 = 0, ca2 = 0;
  for (ULONG i = 0; i < count; ++i) {
    model = std::max(model, table[i].ModelCertificateSize);
    ca1 = std::max(ca1, table[i].IntermediateCA1Size);
    ca2 = std::max(ca2, table[i].IntermediateCA2Size);
  }
  c->ReconnectResultSize = kReconnectResultSize;
  c->ResultCapacity = model + ca1 + ca2 + kResultOverhead;
  c->ReplyBufferSize = model + kReplyOverhead;
  c->ResultBuffer = static_cast<PUCHAR>(HeapZeroBlock(c->ResultCapacity));
  if (c->ResultBuffer == nullptr) return ClientError(ClientObjectSensor, SensorOpCreate, ClientReasonAllocation);
  c->ReplyBuffer = static_cast<PUCHAR>(HeapZeroBlock(c->ReplyBufferSize));
  if (c->ReplyBuffer == nullptr) return ClientError(ClientObjectSensor, SensorOpReplyBuffer, ClientReasonAllocation);
  return 0;
}

HRESULT DestroySensorDeviceClient(CSensorDeviceClient* client) {
  if (client == nullptr) return 0;
  HeapFreeBlock(client->ResultBuffer);
  HeapFreeBlock(client->ReplyBuffer);
  HeapFreeBlock(client->Certificates);
  client->CertificateCount = 0;
  HeapDeleteObject(client);
  return 0;
}
