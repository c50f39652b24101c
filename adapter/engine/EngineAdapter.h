// The engine adapter: its context and every slot of the engine interface table. The sensor
// matches on the chip and keeps the templates in its own slots, so the engine extracts nothing and
// stores nothing: it checks samples, drives enrolment and matching through the driver and reports
// outcomes back to it.
#pragma once

#include <windows.h>

#include "ClientRecords.h"
#include "DeviceClient.h"
#include "SensorIdHash.h"
#include "winbio_adapter.h"

// Identify counters kept in the main database file's header.
struct IdentifyStatistics {
  ULONG Attempts;
  ULONG Successes;
  ULONG BadCaptures;
  ULONG UnknownIdentities;
  ULONG OtherErrors;
};

constexpr size_t StatisticsPathSize = 1024;

// One per pipeline, zero-filled from the process heap by EngineAttach and freed by EngineDetach.
struct _WINIBIO_ENGINE_CONTEXT {
  CEngineDeviceClient* DeviceClient;
  ULONG EnrollmentActive;
  HRESULT AuthBeginResult;
  ULONG AuthBeginDone;
  UCHAR SamplesPerEnrollment;  // parameter byte 0 minus one
  UCHAR SamplesRemaining;
  ULONG SlotCount;
  ULONG LongEntries;     // template slot entries of 52 bytes with the owning host's UUID
  ULONG HashIdentities;  // the chip keeps a secure identity as its SHA-256
  PUCHAR SlotList;       // general-purpose allocator: the template list reply
  ULONG SlotListSize;
  UCHAR UsedSlotCount;
  // The slot the last successful enrolment begin opened on the chip; a commit the chip does not
  // confirm takes back the template there. EnrollSlotOpened is 0 before any begin.
  UCHAR EnrollSlot;
  ULONG EnrollSlotOpened;
  // Set by the duplicate check when the chip holds the finger in a slot of this host whose key
  // (subfactor and 32 identity bytes as the slot shows them) no record pairs with: only a commit
  // whose record pairs with that very key writes it for the template the chip holds; any other
  // commit is refused as a duplicate.
  ULONG HeldWithoutRecord;
  UCHAR HeldKey[33];
  ULONG StatsImageSize;
  // The last match and sample, cleared together by a successful attach.
  HRESULT LastMatchResult;
  ULONG LastRejectDetail;
  MatchMetrics LastMatchMetrics;
  UCHAR LastSampleTimes[SampleTimesSize];
  UCHAR SensorIdHash[SensorIdHashSize];
  char TracePrefix[TracePrefixSize];
  IdentifyStatistics Statistics;
  char StatisticsPath[StatisticsPathSize];
  // Made with its event by attach and kept for the context's life. No request uses it: each
  // privileged relay takes an OVERLAPPED of its own, as the framework may relay on several threads
  // at once.
  OVERLAPPED Overlapped;
};

// What the engine asks the sensor to capture in.
constexpr WINBIO_REGISTERED_FORMAT EnginePreferredFormat = {WINBIO_ANSI_381_FORMAT_OWNER,
                                                            WINBIO_ANSI_381_FORMAT_TYPE};
// {7A23C065-7884-45A4-9F01-CBA7FBCB0179}
constexpr GUID EngineVendorFormat = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};

// The answer of a slot that only acknowledges the call: the common checks, one trace line naming
// `slot`, S_OK.
HRESULT AcknowledgeEngineSlot(PWINBIO_PIPELINE Pipeline, const char* slot);

// Attach, context and samples.
HRESULT WINAPI EngineAttach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineDetach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineQueryPreferredFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_REGISTERED_FORMAT StandardFormat,
                                          PWINBIO_UUID VendorFormat);
HRESULT WINAPI EngineQueryIndexVectorSize(PWINBIO_PIPELINE Pipeline, PSIZE_T IndexElementCount);
HRESULT WINAPI EngineQuerySampleHint(PWINBIO_PIPELINE Pipeline, PSIZE_T SampleHint);
HRESULT WINAPI EngineAcceptSampleData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer, SIZE_T SampleSize,
                                      WINBIO_BIR_PURPOSE Purpose, PWINBIO_REJECT_DETAIL RejectDetail);

// Verification and identification.
HRESULT WINAPI EngineVerifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PBOOLEAN Match, PUCHAR* PayloadBlob,
                                      PSIZE_T PayloadBlobSize, PUCHAR* HashValue, PSIZE_T HashSize,
                                      PWINBIO_REJECT_DETAIL RejectDetail);
HRESULT WINAPI EngineIdentifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                        PWINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR* PayloadBlob,
                                        PSIZE_T PayloadBlobSize, PUCHAR* HashValue, PSIZE_T HashSize,
                                        PWINBIO_REJECT_DETAIL RejectDetail);
HRESULT WINAPI EngineIdentifyFeatureSetAuthenticated(PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize,
                                                     PWINBIO_IDENTITY Identity, PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                     PWINBIO_REJECT_DETAIL RejectDetail, PUCHAR* Authorization,
                                                     PSIZE_T AuthorizationSize);

// Enrolment.
HRESULT WINAPI EngineCreateEnrollment(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineUpdateEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail);
HRESULT WINAPI EngineGetEnrollmentStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail);
HRESULT WINAPI EngineCheckForDuplicate(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                       PWINBIO_BIOMETRIC_SUBTYPE SubFactor, PBOOLEAN Duplicate);
HRESULT WINAPI EngineCommitEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob, SIZE_T PayloadBlobSize);
HRESULT WINAPI EngineDiscardEnrollment(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineSetEnrollmentParameters(PWINBIO_PIPELINE Pipeline,
                                             PWINBIO_EXTENDED_ENROLLMENT_PARAMETERS Parameters);
HRESULT WINAPI EngineQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE Pipeline,
                                                   PWINBIO_EXTENDED_ENROLLMENT_STATUS EnrollmentStatus,
                                                   SIZE_T EnrollmentStatusSize);
HRESULT WINAPI EngineRefreshCache(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineCreateEnrollmentAuthenticated(PWINBIO_PIPELINE Pipeline, PUCHAR* Nonce, PSIZE_T NonceSize);

// Control units, power, activation and extended information.
HRESULT WINAPI EngineControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI EngineControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI EngineNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
HRESULT WINAPI EnginePipelineInit(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EnginePipelineCleanup(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineActivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineDeactivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI EngineQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                       SIZE_T EngineInfoSize);

// Slots the engine does not implement.
HRESULT WINAPI EngineQueryHashAlgorithms(PWINBIO_PIPELINE Pipeline, PSIZE_T AlgorithmCount,
                                         PSIZE_T AlgorithmBufferSize, PUCHAR* AlgorithmBuffer);
HRESULT WINAPI EngineSetHashAlgorithm(PWINBIO_PIPELINE Pipeline, SIZE_T AlgorithmBufferSize, PUCHAR AlgorithmBuffer);
HRESULT WINAPI EngineExportEngineData(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_DATA_FLAGS Flags,
                                      PWINBIO_BIR* SampleBuffer, PSIZE_T SampleSize);
HRESULT WINAPI EngineGetEnrollmentHash(PWINBIO_PIPELINE Pipeline, PUCHAR* HashValue, PSIZE_T HashSize);
HRESULT WINAPI EngineReserved1(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
HRESULT WINAPI EngineIdentifyAll(PWINBIO_PIPELINE Pipeline, PSIZE_T PresenceCount, PWINBIO_PRESENCE* PresenceArray);
HRESULT WINAPI EngineSetEnrollmentSelector(PWINBIO_PIPELINE Pipeline, ULONGLONG SelectorValue);
HRESULT WINAPI EngineSelectCalibrationFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatArray, SIZE_T FormatCount,
                                             PWINBIO_UUID SelectedFormat, PSIZE_T MaxBufferSize);
HRESULT WINAPI EngineQueryCalibrationData(PWINBIO_PIPELINE Pipeline, PBOOLEAN DiscardAndRepeatCapture,
                                          PUCHAR CalibrationBuffer, PSIZE_T CalibrationBufferSize,
                                          SIZE_T MaxBufferSize);
HRESULT WINAPI EngineSetAccountPolicy(PWINBIO_PIPELINE Pipeline, PWINBIO_ACCOUNT_POLICY PolicyItemArray,
                                      SIZE_T PolicyItemCount);
HRESULT WINAPI EngineCreateKey(PWINBIO_PIPELINE Pipeline, const UCHAR* Key, SIZE_T KeySize, PUCHAR KeyIdentifier,
                               SIZE_T KeyIdentifierSize, PSIZE_T ResultSize);
HRESULT WINAPI EngineIdentifyFeatureSetSecure(PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize,
                                              const UCHAR* KeyIdentifier, SIZE_T KeyIdentifierSize,
                                              PWINBIO_IDENTITY Identity, PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                              PWINBIO_REJECT_DETAIL RejectDetail, PUCHAR* Authorization,
                                              PSIZE_T AuthorizationSize);
HRESULT WINAPI EngineAcceptPrivateSensorTypeInfo(PWINBIO_PIPELINE Pipeline, const UCHAR* TypeInfoBufferAddress,
                                                 SIZE_T TypeInfoBufferSize);
