// The sensor's ConnectSecure entry: the framework's secure-connection request relayed through the
// context's driver client, which checks the device's model certificate against the adapter's table
// and builds the answer the framework verifies.
#include <cstring>

#include "AdapterTrace.h"
#include "SensorAdapter.h"

namespace {

// Which carried model certificate a connect answer holds, for the trace: the table entry of the
// same length whose bytes equal the answer's, or -1.
int CarriedCertificate(const CSensorDeviceClient& client, const WINBIO_SECURE_CONNECTION_DATA& result) {
  const auto* certificate = reinterpret_cast<const UCHAR*>(&result) + SecureResultCertificateOffset;
  for (ULONG i = 0; i < client.CertificateCount; ++i) {
    const CertificateChainEntry& entry = client.Certificates[i];
    if (entry.ModelCertificateSize == result.ModelCertificateSize &&
        std::memcmp(entry.ModelCertificate, certificate, entry.ModelCertificateSize) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

HRESULT WINAPI SensorConnectSecure(PWINBIO_PIPELINE Pipeline, const WINBIO_SECURE_CONNECTION_PARAMS* ConnectionParams,
                                   PWINBIO_SECURE_CONNECTION_DATA* ConnectionData) {
  if (Pipeline == nullptr || ConnectionParams == nullptr || ConnectionData == nullptr) return E_POINTER;
  PWINIBIO_SENSOR_CONTEXT context = Pipeline->SensorContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s secure connection: payload %u bytes, flags %u, version %u",
              context->TracePrefix, ConnectionParams->PayloadSize, ConnectionParams->Flags, ConnectionParams->Version);
  // An attach whose driver client could not be made complete leaves nothing to relay with.
  CSensorDeviceClient* client = context->DeviceClient;
  if (client == nullptr || client->ResultBuffer == nullptr || client->ReplyBuffer == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSOR, "%s secure connection: no driver client", context->TracePrefix);
    return WINBIO_E_INVALID_DEVICE_STATE;
  }
  const HRESULT result = client->ConnectSecure(ConnectionParams, ConnectionData);
  if (result == 0 && (*ConnectionData)->Size != client->ReconnectResultSize) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s secure connection: model certificate %d of %u bytes",
                context->TracePrefix, CarriedCertificate(*client, **ConnectionData),
                (*ConnectionData)->ModelCertificateSize);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSOR, "%s secure connection: %!HRESULT!", context->TracePrefix, result);
  return result;
}
