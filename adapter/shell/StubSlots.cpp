// Slots of the three tables that the adapter does not implement.
#include "AdapterTrace.h"
#include "EngineAdapter.h"
#include "SensorAdapter.h"
#include "SlotStub.h"
#include "StorageAdapter.h"

HRESULT NotImplementedSlot(const char* slot) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENTRY, "%s: not implemented", slot);
  return E_NOTIMPL;
}

HRESULT WINAPI EngineQueryHashAlgorithms(PWINBIO_PIPELINE, PSIZE_T, PSIZE_T, PUCHAR*) {
  return NotImplementedSlot("EngineQueryHashAlgorithms");
}
HRESULT WINAPI EngineSetHashAlgorithm(PWINBIO_PIPELINE, SIZE_T, PUCHAR) {
  return NotImplementedSlot("EngineSetHashAlgorithm");
}
HRESULT WINAPI EngineExportEngineData(PWINBIO_PIPELINE, WINBIO_BIR_DATA_FLAGS, PWINBIO_BIR*, PSIZE_T) {
  return NotImplementedSlot("EngineExportEngineData");
}
HRESULT WINAPI EngineGetEnrollmentHash(PWINBIO_PIPELINE, PUCHAR*, PSIZE_T) {
  return NotImplementedSlot("EngineGetEnrollmentHash");
}
HRESULT WINAPI EngineReserved1(PWINBIO_PIPELINE, PWINBIO_IDENTITY) { return NotImplementedSlot("EngineReserved1"); }
HRESULT WINAPI EngineIdentifyAll(PWINBIO_PIPELINE, PSIZE_T, PWINBIO_PRESENCE*) {
  return NotImplementedSlot("EngineIdentifyAll");
}
HRESULT WINAPI EngineSetEnrollmentSelector(PWINBIO_PIPELINE, ULONGLONG) {
  return NotImplementedSlot("EngineSetEnrollmentSelector");
}
HRESULT WINAPI EngineSelectCalibrationFormat(PWINBIO_PIPELINE, PWINBIO_UUID, SIZE_T, PWINBIO_UUID, PSIZE_T) {
  return NotImplementedSlot("EngineSelectCalibrationFormat");
}
HRESULT WINAPI EngineQueryCalibrationData(PWINBIO_PIPELINE, PBOOLEAN, PUCHAR, PSIZE_T, SIZE_T) {
  return NotImplementedSlot("EngineQueryCalibrationData");
}
HRESULT WINAPI EngineSetAccountPolicy(PWINBIO_PIPELINE, PWINBIO_ACCOUNT_POLICY, SIZE_T) {
  return NotImplementedSlot("EngineSetAccountPolicy");
}
HRESULT WINAPI EngineCreateKey(PWINBIO_PIPELINE, const UCHAR*, SIZE_T, PUCHAR, SIZE_T, PSIZE_T) {
  return NotImplementedSlot("EngineCreateKey");
}
HRESULT WINAPI EngineIdentifyFeatureSetSecure(PWINBIO_PIPELINE, const UCHAR*, SIZE_T, const UCHAR*, SIZE_T,
                                              PWINBIO_IDENTITY, PWINBIO_BIOMETRIC_SUBTYPE, PWINBIO_REJECT_DETAIL,
                                              PUCHAR*, PSIZE_T) {
  return NotImplementedSlot("EngineIdentifyFeatureSetSecure");
}
HRESULT WINAPI EngineAcceptPrivateSensorTypeInfo(PWINBIO_PIPELINE, const UCHAR*, SIZE_T) {
  return NotImplementedSlot("EngineAcceptPrivateSensorTypeInfo");
}

HRESULT WINAPI SensorGetIndicatorStatus(PWINBIO_PIPELINE, PWINBIO_INDICATOR_STATUS) {
  return NotImplementedSlot("SensorGetIndicatorStatus");
}
HRESULT WINAPI SensorQueryCalibrationFormats(PWINBIO_PIPELINE, PWINBIO_UUID, SIZE_T, PSIZE_T) {
  return NotImplementedSlot("SensorQueryCalibrationFormats");
}
HRESULT WINAPI SensorSetCalibrationFormat(PWINBIO_PIPELINE, PWINBIO_UUID) {
  return NotImplementedSlot("SensorSetCalibrationFormat");
}
HRESULT WINAPI SensorAcceptCalibrationData(PWINBIO_PIPELINE, PUCHAR, SIZE_T) {
  return NotImplementedSlot("SensorAcceptCalibrationData");
}
HRESULT WINAPI SensorAsyncImportRawBuffer(PWINBIO_PIPELINE, PUCHAR, SIZE_T, PUCHAR*, PSIZE_T) {
  return NotImplementedSlot("SensorAsyncImportRawBuffer");
}
HRESULT WINAPI SensorAsyncImportSecureBuffer(PWINBIO_PIPELINE, GUID, PUCHAR, SIZE_T, PUCHAR*, PSIZE_T) {
  return NotImplementedSlot("SensorAsyncImportSecureBuffer");
}
HRESULT WINAPI SensorQueryPrivateSensorType(PWINBIO_PIPELINE, PUCHAR, SIZE_T, PSIZE_T) {
  return NotImplementedSlot("SensorQueryPrivateSensorType");
}
HRESULT WINAPI SensorStartCaptureEx(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, const VOID*, SIZE_T, UCHAR, LPOVERLAPPED*) {
  return NotImplementedSlot("SensorStartCaptureEx");
}
HRESULT WINAPI SensorStartNotifyWake(PWINBIO_PIPELINE, LPOVERLAPPED*) {
  return NotImplementedSlot("SensorStartNotifyWake");
}
HRESULT WINAPI SensorFinishNotifyWake(PWINBIO_PIPELINE, PULONG) { return NotImplementedSlot("SensorFinishNotifyWake"); }

HRESULT WINAPI StorageReserved1(PWINBIO_PIPELINE, PULONGLONG, PULONGLONG) {
  return NotImplementedSlot("StorageReserved1");
}
HRESULT WINAPI StorageReserved2(PWINBIO_PIPELINE, PWINBIO_IDENTITY) { return NotImplementedSlot("StorageReserved2"); }
HRESULT WINAPI StorageUpdateRecordBegin(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE,
                                        PWINBIO_STORAGE_RECORD) {
  return NotImplementedSlot("StorageUpdateRecordBegin");
}
HRESULT WINAPI StorageUpdateRecordCommit(PWINBIO_PIPELINE, PWINBIO_STORAGE_RECORD) {
  return NotImplementedSlot("StorageUpdateRecordCommit");
}
