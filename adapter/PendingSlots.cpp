// Slots whose behaviour is not built yet. Each answers as a slot the adapter does not implement
// (E_NOTIMPL, arguments untouched) until the file of its role takes it over.
#include "EngineAdapter.h"
#include "SensorAdapter.h"
#include "SlotStub.h"
#include "StorageAdapter.h"

// Sensor: the secure connection.
HRESULT WINAPI SensorConnectSecure(PWINBIO_PIPELINE, const WINBIO_SECURE_CONNECTION_PARAMS*,
                                   PWINBIO_SECURE_CONNECTION_DATA*) {
  return NotImplementedSlot("SensorConnectSecure");
}
