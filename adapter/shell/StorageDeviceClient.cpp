#include "AdapterHeap.h"
#include "DeviceClient.h"

HRESULT CreateStorageDeviceClient(PWINBIO_PIPELINE pipeline, CStorageDeviceClient** client) {
  if (client == nullptr) return E_POINTER;
  *client = HeapNewObject<CStorageDeviceClient>();
  if (*client == nullptr) return E_OUTOFMEMORY;
  (*client)->Pipeline = pipeline;
  return 0;
}

HRESULT DestroyStorageDeviceClient(CStorageDeviceClient* client) {
  HeapDeleteObject(client);
  return 0;
}
