// The library entry and the three exported queries. Each query runs its role's edition hook on
// the table before handing the table's address out, so a table may be patched several times.
#include "AdapterTrace.h"
#include "InterfaceTables.h"
#include "SensorAdapter.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      WPP_INIT_TRACING(u"KvaMocAdapter");
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENTRY, "adapter loaded");
      break;
    case DLL_PROCESS_DETACH:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENTRY, "adapter unloading");
      WPP_CLEANUP();
      break;
    default:
      break;
  }
  return TRUE;
}

HRESULT WINAPI WbioQueryEngineInterface(PWINBIO_ENGINE_INTERFACE* EngineInterface) {
  if (EngineInterface == nullptr) return E_POINTER;
  InstallEngineEditionHook(&EngineInterfaceTable);
  *EngineInterface = &EngineInterfaceTable;
  return S_OK;
}

HRESULT WINAPI WbioQuerySensorInterface(PWINBIO_SENSOR_INTERFACE* SensorInterface) {
  if (SensorInterface == nullptr) return E_POINTER;
  InstallSensorEditionHook(&SensorInterfaceTable);
  *SensorInterface = &SensorInterfaceTable;
  return S_OK;
}

HRESULT WINAPI WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface) {
  if (StorageInterface == nullptr) return E_POINTER;
  InstallStorageEditionHook(&StorageInterfaceTable);
  *StorageInterface = &StorageInterfaceTable;
  return S_OK;
}

void InstallSensorEditionHook(PWINBIO_SENSOR_INTERFACE table) { table->Attach = Guarded<SensorAttach>; }

void InstallStorageEditionHook(PWINBIO_STORAGE_INTERFACE) {}
