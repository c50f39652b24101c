#include "EditionBioDev.h"

#include "Trace.h"

CEditionBioDev::CEditionBioDev(WDFDEVICE device) : CBioDev(device) {
  if (kEditionSettings.FirmwareProductId != 0)
    FirmwareResourceMap[kEditionSettings.FirmwareProductId] = kEditionSettings.FirmwareResourceId;
}

NTSTATUS CEditionBioDev::PrepareHardware() {
  NTSTATUS status = CBioDev::PrepareHardware();
  if (!NT_SUCCESS(status)) return status;
  size_t n = 0;
  while (kEditionSettings.ManufacturerName[n] != 0 && n + 1 < ARRAYSIZE(ManufacturerName)) {
    ManufacturerName[n] = kEditionSettings.ManufacturerName[n];
    ++n;
  }
  ManufacturerName[n] = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s manufacturer %ws", SensorIdHashText, ManufacturerName);
  return StartSensor(EditionVendorIds, ARRAYSIZE(EditionVendorIds));
}
