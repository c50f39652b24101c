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
// Takes back the last successful AddRecord: this sensor's records of the file's list are written
// back exactly as the add found them (every record the add found to be a leftover is still
// there, its new record gone), from the list the add kept; no record is searched for. When the
// sensor may keep the failed commit's template (`templateKept`: its take-back did not succeed),
// the leftovers are dropped too, so that none pairs with that template. The file is read again and
// the other sensors' records stay as it holds them. S_OK also when no add is held. On failure the
// add stays held (a later call tries again and changes nothing more than the first would), and the
// record lists stay as the file holds them.
HRESULT StorageTakeBackAddedRecord(PWINBIO_PIPELINE Pipeline, bool templateKept);
// The commit of the last successful AddRecord stands: the records the add found to be leftovers of
// templates that are gone are dropped now (the file read again and this sensor's records
// rewritten, when there are any). On success the add is no longer held; on failure it stays held,
// so that a second call tries again (the next add replaces it). Leftovers two failed rewrites
// leave go at the next open; the commit stands either way.
HRESULT StorageConfirmAddedRecord(PWINBIO_PIPELINE Pipeline);
// For a finger the chip reports as enrolled (an identity in the form of an account SID or a secure
// identifier, whatever kind it was enrolled as, and its subfactor): `recorded` false only when the
// slots that show it are this host's, share one key (subfactor and identity as the slot shows it,
// returned in `key`) and no record of this sensor and host pairs with it. The slot list and the
// file are read for it; their failure is the answer. The record lists are not changed.
constexpr size_t HeldFingerKeySize = 33;
HRESULT StorageFindHeldFinger(PWINBIO_PIPELINE Pipeline, const WINBIO_IDENTITY& Reported, UCHAR SubFactor,
                              bool& recorded, UCHAR (&key)[HeldFingerKeySize]);
// Whether the record a commit of `Identity` and `SubFactor` writes pairs with a slot of that key.
HRESULT StorageRecordPairsWithHeld(PWINBIO_PIPELINE Pipeline, const WINBIO_IDENTITY& Identity, UCHAR SubFactor,
                                   const UCHAR (&key)[HeldFingerKeySize], bool& pairs);
// A begin that finds every slot used may free one: the first slot of this host whose template no
// record pairs with is deleted, as the next open would. `freed` tells whether one was.
HRESULT StorageFreeSlotWithoutRecord(PWINBIO_PIPELINE Pipeline, bool& freed);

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
