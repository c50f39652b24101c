// Slots whose behaviour is not built yet. Each answers as a slot the adapter does not implement
// (E_NOTIMPL, arguments untouched) until the file of its role takes it over.
#include "EngineAdapter.h"
#include "SensorAdapter.h"
#include "SlotStub.h"
#include "StorageAdapter.h"

// Engine: verification, identification, enrolment, control units, power and activation.
HRESULT WINAPI EngineVerifyFeatureSet(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE, PBOOLEAN, PUCHAR*,
                                      PSIZE_T, PUCHAR*, PSIZE_T, PWINBIO_REJECT_DETAIL) {
  return NotImplementedSlot("EngineVerifyFeatureSet");
}
HRESULT WINAPI EngineIdentifyFeatureSet(PWINBIO_PIPELINE, PWINBIO_IDENTITY, PWINBIO_BIOMETRIC_SUBTYPE, PUCHAR*,
                                        PSIZE_T, PUCHAR*, PSIZE_T, PWINBIO_REJECT_DETAIL) {
  return NotImplementedSlot("EngineIdentifyFeatureSet");
}
HRESULT WINAPI EngineIdentifyFeatureSetAuthenticated(PWINBIO_PIPELINE, const UCHAR*, SIZE_T, PWINBIO_IDENTITY,
                                                     PWINBIO_BIOMETRIC_SUBTYPE, PWINBIO_REJECT_DETAIL, PUCHAR*,
                                                     PSIZE_T) {
  return NotImplementedSlot("EngineIdentifyFeatureSetAuthenticated");
}
HRESULT WINAPI EngineCreateEnrollment(PWINBIO_PIPELINE) { return NotImplementedSlot("EngineCreateEnrollment"); }
HRESULT WINAPI EngineUpdateEnrollment(PWINBIO_PIPELINE, PWINBIO_REJECT_DETAIL) {
  return NotImplementedSlot("EngineUpdateEnrollment");
}
HRESULT WINAPI EngineGetEnrollmentStatus(PWINBIO_PIPELINE, PWINBIO_REJECT_DETAIL) {
  return NotImplementedSlot("EngineGetEnrollmentStatus");
}
HRESULT WINAPI EngineCheckForDuplicate(PWINBIO_PIPELINE, PWINBIO_IDENTITY, PWINBIO_BIOMETRIC_SUBTYPE, PBOOLEAN) {
  return NotImplementedSlot("EngineCheckForDuplicate");
}
HRESULT WINAPI EngineCommitEnrollment(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE, PUCHAR, SIZE_T) {
  return NotImplementedSlot("EngineCommitEnrollment");
}
HRESULT WINAPI EngineDiscardEnrollment(PWINBIO_PIPELINE) { return NotImplementedSlot("EngineDiscardEnrollment"); }
HRESULT WINAPI EngineSetEnrollmentParameters(PWINBIO_PIPELINE, PWINBIO_EXTENDED_ENROLLMENT_PARAMETERS) {
  return NotImplementedSlot("EngineSetEnrollmentParameters");
}
HRESULT WINAPI EngineQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE, PWINBIO_EXTENDED_ENROLLMENT_STATUS, SIZE_T) {
  return NotImplementedSlot("EngineQueryExtendedEnrollmentStatus");
}
HRESULT WINAPI EngineRefreshCache(PWINBIO_PIPELINE) { return NotImplementedSlot("EngineRefreshCache"); }
HRESULT WINAPI EngineCreateEnrollmentAuthenticated(PWINBIO_PIPELINE, PUCHAR*, PSIZE_T) {
  return NotImplementedSlot("EngineCreateEnrollmentAuthenticated");
}
HRESULT WINAPI EngineControlUnit(PWINBIO_PIPELINE, ULONG, PUCHAR, SIZE_T, PUCHAR, SIZE_T, PSIZE_T, PULONG) {
  return NotImplementedSlot("EngineControlUnit");
}
HRESULT WINAPI EngineControlUnitPrivileged(PWINBIO_PIPELINE, ULONG, PUCHAR, SIZE_T, PUCHAR, SIZE_T, PSIZE_T, PULONG) {
  return NotImplementedSlot("EngineControlUnitPrivileged");
}
HRESULT WINAPI EngineNotifyPowerChange(PWINBIO_PIPELINE, ULONG) { return NotImplementedSlot("EngineNotifyPowerChange"); }
HRESULT WINAPI EnginePipelineInit(PWINBIO_PIPELINE) { return NotImplementedSlot("EnginePipelineInit"); }
HRESULT WINAPI EnginePipelineCleanup(PWINBIO_PIPELINE) { return NotImplementedSlot("EnginePipelineCleanup"); }
HRESULT WINAPI EngineActivate(PWINBIO_PIPELINE) { return NotImplementedSlot("EngineActivate"); }
HRESULT WINAPI EngineDeactivate(PWINBIO_PIPELINE) { return NotImplementedSlot("EngineDeactivate"); }
HRESULT WINAPI EngineQueryExtendedInfo(PWINBIO_PIPELINE, PWINBIO_EXTENDED_ENGINE_INFO, SIZE_T) {
  return NotImplementedSlot("EngineQueryExtendedInfo");
}

// Sensor: the secure connection.
HRESULT WINAPI SensorConnectSecure(PWINBIO_PIPELINE, const WINBIO_SECURE_CONNECTION_PARAMS*,
                                   PWINBIO_SECURE_CONNECTION_DATA*) {
  return NotImplementedSlot("SensorConnectSecure");
}
