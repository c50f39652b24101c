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

// What the engine's commit asks of this library's own storage adapter beyond the table's slots.
// True when the pipeline's storage table is this adapter's (the two calls below need it).
bool IsOwnStorage(PWINBIO_PIPELINE Pipeline);
// Takes back the record the context's last successful AddRecord wrote, and only that record: the
// file is read, one record equal to it in every byte is removed (the last one; records equal in
// every byte are interchangeable) and the file is rewritten. S_OK also when the file no longer
// holds it or no add is held. On failure the record stays held (a later call tries again), and the
// record lists stay as the file holds them.
HRESULT StorageTakeBackAddedRecord(PWINBIO_PIPELINE Pipeline);
// Whether the database holds a record of this sensor and host for the identity the chip reported
// (an account SID in its zero-padded form, which stands for a GUID too, or a secure identifier)
// and the subfactor. The file is
// read for it; its failure is the answer. The record lists are not changed.
HRESULT StorageHoldsRecord(PWINBIO_PIPELINE Pipeline, const WINBIO_IDENTITY& Identity, UCHAR SubFactor, bool& holds);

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
