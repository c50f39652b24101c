// Linked into every driver deliverable: the framework's entry and the calls that must answer for
// this deliverable alone. Everything here is hidden except FxDriverEntryUm.
#include "wdf.h"
#include "wdfusb.h"

extern "C" WDFDRIVER KvaRtGetDriver(PDRIVER_OBJECT driverObject);
extern "C" NTSTATUS KvaRtMemoryCreate(PDRIVER_OBJECT driverObject, PWDF_OBJECT_ATTRIBUTES attributes,
                                      POOL_TYPE poolType, ULONG poolTag, size_t bufferSize, WDFMEMORY* memory,
                                      PVOID* buffer);

namespace {
PDRIVER_OBJECT g_driverObject = nullptr;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PVOID, PVOID, PDRIVER_OBJECT driverObject,
                                                                          PCUNICODE_STRING registryPath) {
  g_driverObject = driverObject;
  return DriverEntry(driverObject, const_cast<PUNICODE_STRING>(registryPath));
}

__attribute__((visibility("hidden"))) WDFDRIVER WdfGetDriver() { return KvaRtGetDriver(g_driverObject); }

// A memory object without a parent belongs to this deliverable's driver.
__attribute__((visibility("hidden"))) NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType,
                                                               ULONG poolTag, size_t bufferSize, WDFMEMORY* memory,
                                                               PVOID* buffer) {
  return KvaRtMemoryCreate(g_driverObject, attributes, poolType, poolTag, bufferSize, memory, buffer);
}
