// Linked into every driver deliverable: the framework's entry and the calls that must answer for
// this deliverable alone. Everything here is hidden except FxDriverEntryUm.
#include "wdf.h"

extern "C" WDFDRIVER KvaRtGetDriver(PDRIVER_OBJECT driverObject);

namespace {
PDRIVER_OBJECT g_driverObject = nullptr;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PVOID, PVOID, PDRIVER_OBJECT driverObject,
                                                                          PCUNICODE_STRING registryPath) {
  g_driverObject = driverObject;
  return DriverEntry(driverObject, const_cast<PUNICODE_STRING>(registryPath));
}

__attribute__((visibility("hidden"))) WDFDRIVER WdfGetDriver() { return KvaRtGetDriver(g_driverObject); }
