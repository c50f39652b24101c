// The storage adapter's context, which every storage slot works on, and what the slots share about
// it: the record ownership test, the count of this sensor's records, the reset of the database.
//
// Two modes, fixed at attach by the sensor's long-entry flag: long-entry mode (52-byte slot entries
// with the owning host's HostUuid, type-17 records with host key and sensor identifier) and
// short-entry mode (35-byte entries, type-16 records without them).
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "ClientRecords.h"
#include "DatabaseFile.h"
#include "SensorIdHash.h"
#include "winbio_adapter.h"

class CStorageDeviceClient;

constexpr size_t HostUuidSize = 16;
// DatabasePath: at most 1023 bytes and the terminating zero.
constexpr size_t DatabasePathSize = 1024;
// Slot-list entries: in use, identity kind, subfactor, 32-byte identity; long entries add the host
// slot number and the owning host's HostUuid.
constexpr size_t SlotEntryInUse = 0;
constexpr size_t SlotEntryHostUuid = 36;
// DeleteTemplate's slot index for every slot.
constexpr UCHAR AllTemplateSlots = 255;

// Allocated zeroed from the process heap by StorageAttach and freed by StorageDetach. The record
// lists, header length and kept header and trailer are the DatabaseContent part.
struct _WINIBIO_STORAGE_CONTEXT : DatabaseContent {
  CStorageDeviceClient* DeviceClient = nullptr;
  WINBIO_UUID DataFormat{};                  // from CreateDatabase; zeroed by attach, erase, activate
  char DatabasePath[DatabasePathSize] = {};  // the main file in the framework's database folder
  ULONG DatabasePathSet = 0;                 // 1 once OpenDatabase has filled DatabasePath
  ULONG IndexElementCount = 0;
  ULONG ResultCount = 0;
  ULONG ResultCursor = 0;
  ULONG QueryCount = 0;         // QueryBySubject calls since the last reset
  ULONG SecureSessionFlag = 0;  // the driver's last answer to IOCTL_MOC_GET_SECURE_FLAG
  ULONG DeleteCount = 0;        // DeleteRecord calls since the last reset
  // What the last successful AddRecord kept, held until the engine settles its commit: the mode's
  // list as the add read it (the take-back writes it back whole) and as it stands once the commit
  // stands (without the records the add found to be leftovers of templates that are gone).
  RecordList ListBeforeAdd;
  RecordList ListAfterCommit;
  ULONG AddHeld = 0;
  // Builds below 26100: the older enrolments the held add replaces once its commit stands (one
  // flag a record of the list as the add read it, and their records), and the slots that showed
  // their templates then.
  std::vector<bool> ReplacedRecords;
  RecordList ReplacedList;
  std::vector<bool> ReplacedSlots;
  WINBIO_IDENTITY CurrentIdentity{};
  UCHAR QueriedSecureId[RecordIdentitySize] = {};
  std::vector<ULONG> ResultPositions;  // byte offsets of the result set's records in the mode's list
  // The account the enrolment under way named: set by a query of a SID that finds nothing, cleared
  // by every other query, every add, activation and erase. Length 0: unknown.
  UCHAR AccountSid[RecordAccountSidSize] = {};
  ULONG AccountSidLength = 0;
  ULONG LongEntryMode = 0;   // SensorParameters byte 2
  ULONG HashedIdentity = 0;  // SensorParameters byte 3: secure identifiers kept as their SHA-256
  ULONG PurgeOncePending = 0;
  ULONG PurgeRequested = 0;
  // 1: OpenDatabase deletes other hosts' slots once; 2 and 3: purge rules of QueryBySubject.
  UCHAR SlotPolicy = 0;
  UCHAR SensorId[SensorIdSize] = {};
  UCHAR HostUuid[HostUuidSize] = {};  // long-entry mode only
  ULONG SlotCount = 0;
  // The error of the attach's parameter read, 0 when it succeeded. While it is set, SlotCount and
  // the entry mode are guesses, and nothing deletes slots or records on the strength of them.
  DWORD ParametersError = 0;
  // The same for the sensor's identifier: set when it could not be read or came back empty, so that
  // no record or slot is judged against an identifier that is not this sensor's.
  DWORD IdentityError = 0;
  PUCHAR SlotList = nullptr;  // SlotListSize bytes from the process heap, once per attach
  ULONG SlotListSize = 0;
  ULONG Magic = 0;
  UCHAR CurrentTemplate[RecordTemplateMax] = {};
  UCHAR CurrentPayload[RecordPayloadMax] = {};
  ULONG CurrentIndexVector[RecordIndexElementMax] = {};
  ULONGLONG BuildConditionMask = 0;
  OSVERSIONINFOEXW BuildVersionInfo{};
  UCHAR SensorIdHash[SensorIdHashSize] = {};
  char TracePrefix[TracePrefixSize] = {};  // every trace line of the storage adapter starts with it
};

// The slot-list entry size of the context's mode.
inline size_t SlotEntrySize(const WINIBIO_STORAGE_CONTEXT& context) {
  return context.LongEntryMode != 0 ? LongTemplateSlotEntrySize : ShortTemplateSlotEntrySize;
}

// Long-entry mode: the record (1024 bytes) is in use, holds this sensor's identifier and was
// stored by this host or by none (a host key starting with a zero byte, as in converted records).
// Short-entry mode: the record is in use.
bool RecordBelongsHere(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record);
// The account unknown again.
inline void ClearAccount(WINIBIO_STORAGE_CONTEXT& context) {
  for (UCHAR& b : context.AccountSid) b = 0;
  context.AccountSidLength = 0;
}
// The records of the mode's list that belong here.
ULONG CountRecordsHere(const WINIBIO_STORAGE_CONTEXT& context);

// The folder of a framework database path, in the ANSI code page and without its last separator.
// WINBIO_E_DATABASE_CANT_CREATE when the path has no folder, the folder does not exist, or its main
// file's path would not fit DatabasePath (it is refused rather than cut to a name that could be
// another file's); E_OUTOFMEMORY when memory runs out. `folder` is set only on success.
HRESULT DatabaseFolderOf(LPCWSTR filePath, std::string& folder);
// DatabasePath = the main file in the folder of `filePath`; on failure (as for DatabaseFolderOf)
// DatabasePath is unchanged.
HRESULT SetDatabasePath(WINIBIO_STORAGE_CONTEXT& context, LPCWSTR filePath);
// Slots that read or write the main file need a DatabasePath, which the first open, erase or
// create after an open fills: WINBIO_E_INVALID_DEVICE_STATE (traced with `slot`) before that.
HRESULT CheckDatabasePath(const WINIBIO_STORAGE_CONTEXT& context, const char* slot);
// The file `name` in the folder of DatabasePath, in a buffer of DatabasePath's size. The older
// files' names are as long as the main file's, so they always fit; a longer name is cut.
using DatabasePathText = char[DatabasePathSize];
void DatabaseSiblingPath(const WINIBIO_STORAGE_CONTEXT& context, const char* name, DatabasePathText& path);

// Slots that work on the sensor's slots need the driver client (WINBIO_E_INVALID_DEVICE_STATE
// without one, after a failed attach) and a slot list whose size and entry mode the sensor told:
// on a guessed one they could delete slots and records that are valid, so they answer the error
// of the attach's parameter read instead (traced with `slot`). S_OK otherwise.
HRESULT CheckSlotListKnown(const WINIBIO_STORAGE_CONTEXT& context, const char* slot);

// The end of a slot that read the file: the kept header and trailer released, the result traced
// (as an error when it failed) after the slot's name. Returns `result`.
HRESULT EndDatabaseSlot(WINIBIO_STORAGE_CONTEXT& context, const char* slot, HRESULT result);

// `size` bytes to the trace, 16 a line, each line led by the prefix and `what`.
void TraceStorageBytes(const char* prefix, const char* what, const UCHAR* bytes, size_t size);

// The record lists, the header length and the kept header and trailer replaced by the main file's
// contents at DatabasePath. On failure (the reader's code) they stay as they were: a file that
// could not be read says nothing about the records.
HRESULT ReadRecordLists(WINIBIO_STORAGE_CONTEXT& context);

// The slot list read afresh into SlotList (zeroed when the read fails, so that no list of an earlier
// operation is used): the driver client's code, or 0.
HRESULT ReadSlotList(WINIBIO_STORAGE_CONTEXT& context);

// The main file rewritten from the context's lists at DatabasePath; see WriteDatabaseFile.
inline HRESULT WriteDatabaseFile(WINIBIO_STORAGE_CONTEXT& context) {
  return WriteDatabaseFile(context, context.DatabasePath);
}

// An empty main file at DatabasePath, and the sensor cleared of this host's templates: in
// long-entry mode each in-use slot of this host, in short-entry mode every slot (a refusal is
// ignored then). WINBIO_E_DATABASE_CANT_CREATE when the file cannot be written (the sensor is then
// left alone), or the template-store code of the slot list read or of the first failed deletion.
// The record lists are not changed.
HRESULT ResetDatabaseFile(WINIBIO_STORAGE_CONTEXT& context);

// The sensor cleared of this host's templates, after the slot list is read into SlotList as it
// stands: in long-entry mode each in-use slot of this host (the first failure is the answer), in
// short-entry mode every slot (a refusal is traced only). Needs the driver client.
HRESULT DeleteHostTemplates(WINIBIO_STORAGE_CONTEXT& context);
