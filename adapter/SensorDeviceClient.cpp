/*
 * Builds and releases the sensor adapter's device client. Creation stores the new object in
 * `*client` first, then copies the caller's certificate chain table and allocates a result buffer
 * and a reply buffer sized from the largest certificate sizes in that table. Destruction frees the
 * three blocks and the object.
 */
#include <algorithm>
#include <cstring>

#include "AdapterHeap.h"
#include "DeviceClient.h"

namespace {
// What a reconnection answer holds, and what a connect answer and the driver's reply add to the
// certificates they carry.
constexpr ULONG kReconnectResultSize = 52;
constexpr ULONG kResultOverhead = 374;
constexpr ULONG kReplyOverhead = 360;
}  // namespace

HRESULT CreateSensorDeviceClient(PWINBIO_PIPELINE pipeline, const CertificateChainEntry* table, ULONG count,
                                 CSensorDeviceClient** client) {
  if (client == nullptr) return E_POINTER;
  *client = HeapNewObject<CSensorDeviceClient>();
  if (*client == nullptr) return E_OUTOFMEMORY;
  CSensorDeviceClient* c = *client;
  // On this and each later error `*client` still points at the partly built object.
  if (table == nullptr || count == 0)
    return ClientError(ClientObjectSensor, SensorOpCreate, ClientReasonNoCertificateTable);
  c->Certificates = static_cast<CertificateChainEntry*>(HeapZeroBlock(sizeof(CertificateChainEntry) * count));
  if (c->Certificates == nullptr) return ClientError(ClientObjectSensor, SensorOpCreate, ClientReasonAllocation);
  std::memcpy(c->Certificates, table, sizeof(CertificateChainEntry) * count);
  c->CertificateCount = count;
  c->Pipeline = pipeline;
  ULONG model = 0, ca1 = 0, ca2 = 0;
  // Each maximum is taken on its own, so the three can come from different entries. For entries
  // (800, 900, 0) and (1000, 700, 600), the result capacity is 1000+900+600+374 = 2874 and the
  // reply buffer is 1360.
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
  // A null client is accepted and reports success.
  if (client == nullptr) return 0;
  HeapFreeBlock(client->ResultBuffer);
  HeapFreeBlock(client->ReplyBuffer);
  HeapFreeBlock(client->Certificates);
  client->CertificateCount = 0;
  HeapDeleteObject(client);
  return 0;
}
