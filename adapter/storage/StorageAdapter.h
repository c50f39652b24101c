// The storage adapter: every slot of the storage interface table.
#pragma once

#include <windows.h>

#include "winbio_adapter.h"

// Context and database lifetime.
HRESULT WINAPI StorageAttach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageDetach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageEraseDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                    LPCWSTR ConnectString);
HRESULT WINAPI StorageCloseDatabase(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageGetDataFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID Format, PWINBIO_VERSION Version);
HRESULT WINAPI StorageGetDatabaseSize(PWINBIO_PIPELINE Pipeline, PSIZE_T AvailableRecordCount,
                                      PSIZE_T TotalRecordCount);

// Create and open.
HRESULT WINAPI StorageCreateDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, WINBIO_BIOMETRIC_TYPE Factor,
                                     PWINBIO_UUID Format, LPCWSTR FilePath, LPCWSTR ConnectString,
                                     SIZE_T IndexElementCount, SIZE_T InitialSize);
HRESULT WINAPI StorageOpenDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                   LPCWSTR ConnectString);

// Records.
HRESULT WINAPI StorageAddRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
HRESULT WINAPI StorageDeleteRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                   WINBIO_BIOMETRIC_SUBTYPE SubFactor);
HRESULT WINAPI StorageQueryBySubject(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                     WINBIO_BIOMETRIC_SUBTYPE SubFactor);
HRESULT WINAPI StorageQueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                     ULONG IndexVector[], SIZE_T IndexElementCount);
HRESULT WINAPI StorageGetRecordCount(PWINBIO_PIPELINE Pipeline, PSIZE_T RecordCount);
HRESULT WINAPI StorageFirstRecord(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageNextRecord(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageGetCurrentRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);

// Control units, power, activation and the remaining slots.
HRESULT WINAPI StorageControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                  SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                  PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI StorageNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
HRESULT WINAPI StoragePipelineInit(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StoragePipelineCleanup(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageActivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageDeactivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI StorageQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_STORAGE_INFO StorageInfo,
                                        SIZE_T StorageInfoSize);
HRESULT WINAPI StorageNotifyDatabaseChange(PWINBIO_PIPELINE Pipeline, BOOLEAN RecordsAdded);

// Slots the storage adapter does not implement.
HRESULT WINAPI StorageControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                            SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                            PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI StorageReserved1(PWINBIO_PIPELINE Pipeline, PULONGLONG Reserved1, PULONGLONG Reserved2);
HRESULT WINAPI StorageReserved2(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
HRESULT WINAPI StorageUpdateRecordBegin(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE SubFactor, PWINBIO_STORAGE_RECORD RecordContents);
HRESULT WINAPI StorageUpdateRecordCommit(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
