// Slots whose behaviour is not built yet. Each answers as a slot the adapter does not implement
// (E_NOTIMPL, arguments untouched) until the file of its role takes it over.
#include "EngineAdapter.h"
#include "SensorAdapter.h"
#include "SlotStub.h"
#include "StorageAdapter.h"
