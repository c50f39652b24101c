// Create and open: the main file in the framework's database folder, the older files merged into
// it, the records brought into step with the sensor's slots, and the database version recorded in
// the driver.
#include <cstring>
#include <new>
#include <string>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "Reconciliation.h"
#include "StorageAdapter.h"
#include "StorageContext.h"
#include "util/TextConversion.h"

namespace {

// DatabaseVersionExchange: byte 0 is 1 to read and anything else to write; bytes 1..4 the
// version.
constexpr size_t DatabaseVersionExchangeSize = 5;
constexpr UCHAR DatabaseVersionRead = 1;
constexpr UCHAR DatabaseVersionWrite = 0;
// The version that says the older files have been merged into the main file.
constexpr ULONG MigratedDatabaseVersion = 3;

// The version the driver keeps; 0 when it cannot be read (never written reads as 0 too).
ULONG ReadDatabaseVersion(PWINBIO_PIPELINE Pipeline, const WINIBIO_STORAGE_CONTEXT& context) {
  UCHAR exchange[DatabaseVersionExchangeSize] = {DatabaseVersionRead};
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_DATABASE_VERSION, exchange, sizeof exchange, exchange,
                         sizeof exchange, nullptr)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s database version read: %!WINERROR!", context.TracePrefix,
                GetLastError());
    return 0;
  }
  return ReadU32(exchange + 1);
}

// Version 3 in the driver; a failure is traced only.
void RecordDatabaseVersion(PWINBIO_PIPELINE Pipeline, const WINIBIO_STORAGE_CONTEXT& context) {
  UCHAR exchange[DatabaseVersionExchangeSize] = {DatabaseVersionWrite};
  WriteU32(exchange + 1, MigratedDatabaseVersion);
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_DATABASE_VERSION, exchange, sizeof exchange, exchange,
                         sizeof exchange, nullptr))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s database version write: %!WINERROR!", context.TracePrefix,
                GetLastError());
}

HRESULT LegacyFilesPresent(const WINIBIO_STORAGE_CONTEXT& context, bool& exist) {
  DatabasePathText oldPath, mainPath;
  DatabaseSiblingPath(context, LEGACY_OLD_FILE_NAME, oldPath);
  DatabaseSiblingPath(context, LEGACY_MAIN_FILE_NAME, mainPath);
  bool oldExists = false, mainExists = false;
  HRESULT result = ProbeDatabaseFile(oldPath, oldExists);
  if (SUCCEEDED(result)) result = ProbeDatabaseFile(mainPath, mainExists);
  exist = oldExists || mainExists;
  return result;
}

// An older file that is there but holds nothing readable (damaged, or gone since it was found)
// counts as not there. Any other failure (refused, memory, the disk) fails the migration: taking
// it for a file without records would record the version over records never merged, and lose
// them for good.
bool Unreadable(HRESULT result) { return result == WINBIO_E_DATABASE_CORRUPTED; }

// Reads the two older files and leaves in the context's lists the oldest file's records first,
// then those of the older main-layout file that repeat none of them. `migrated` is false (and the
// lists empty) when neither file could be read. When the older main-layout file was read, its
// header and trailer are kept for the next write. Neither file is changed.
HRESULT MigrateLegacyFiles(WINIBIO_STORAGE_CONTEXT& context, bool& migrated) {
  migrated = false;
  DatabasePathText oldPath, mainPath;
  DatabaseSiblingPath(context, LEGACY_OLD_FILE_NAME, oldPath);
  DatabaseSiblingPath(context, LEGACY_MAIN_FILE_NAME, mainPath);
  RecordList oldLong, oldShort, mainLong, mainShort, mainOther;
  const RecordList none;
  bool read = false;
  bool exists = false;
  HRESULT result = ProbeDatabaseFile(oldPath, exists);
  if (SUCCEEDED(result) && exists) {
    EmptyRecordLists(context);
    result = ReadLegacyDatabaseFile(context, oldPath);
    if (SUCCEEDED(result)) result = ConvertLegacyRecords(context);
    if (SUCCEEDED(result)) {
      oldLong.swap(context.LongRecords);
      oldShort.swap(context.ShortRecords);
      read = true;
    } else if (Unreadable(result)) {
      result = S_OK;
    }
  }
  if (SUCCEEDED(result)) result = ProbeDatabaseFile(mainPath, exists);
  if (SUCCEEDED(result) && exists) {
    EmptyRecordLists(context);
    result = ReadDatabaseFile(context, mainPath);
    if (SUCCEEDED(result)) {
      mainLong.swap(context.LongRecords);
      mainShort.swap(context.ShortRecords);
      mainOther.swap(context.OtherRecords);
      read = true;
    } else if (Unreadable(result)) {
      result = S_OK;
    }
  }
  EmptyRecordLists(context);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s older files: %!HRESULT!", context.TracePrefix, result);
    return result;
  }
  if (!read) return S_OK;
  result = MergeRecordLists(context, oldLong, oldShort, none, mainLong, mainShort, mainOther);
  if (FAILED(result)) return result;
  migrated = true;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s older files merged: %u short, %u long, %u other record(s)",
              context.TracePrefix, static_cast<ULONG>(RecordCount(context.ShortRecords)),
              static_cast<ULONG>(RecordCount(context.LongRecords)), static_cast<ULONG>(RecordCount(context.OtherRecords)));
  return S_OK;
}

bool AnyOtherHostsSlot(const WINIBIO_STORAGE_CONTEXT& context) {
  for (ULONG i = 0; i < context.SlotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * LongTemplateSlotEntrySize;
    if (entry[SlotEntryInUse] == 1 && std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) != 0)
      return true;
  }
  return false;
}

// Long-entry mode, slot policy 1: every in-use slot of another host is deleted from the sensor.
// A slot is taken for another host's only when a second list shows the same (a garbled host
// identifier would name one of this host's enrolments); `done` is false when the lists disagree,
// and nothing is deleted then.
HRESULT DeleteOtherHostsSlots(WINIBIO_STORAGE_CONTEXT& context, bool& done) {
  done = false;
  std::memset(context.SlotList, 0, context.SlotListSize);
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  if (result != 0) return result;
  if (AnyOtherHostsSlot(context)) {
    bool agreed = false;
    result = ConfirmSlotList(context, agreed);
    if (FAILED(result)) return result;
    if (!agreed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE,
                  "%s other hosts' slots: a second slot list disagrees with the first; none deleted",
                  context.TracePrefix);
      return S_OK;
    }
  }
  done = true;
  for (ULONG i = 0; i < context.SlotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * LongTemplateSlotEntrySize;
    if (entry[SlotEntryInUse] != 1 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) == 0)
      continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
    if (result != 0) return result;
  }
  return S_OK;
}

// The common end of create and open once the records are in memory: a fresh slot list, the
// reconciliation, the rewrite, the version. A slot list that cannot be read leaves the file as it
// was and answers its code when `failWithoutSlotList`, else S_OK.
HRESULT ReconcileAndWrite(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context, bool failWithoutSlotList) {
  // A list that does not cover every slot fails as a failed read does: the slots it leaves out
  // would read as free, and their records would be dropped.
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s slot list: 0x%08X; the file is left as it was",
                context.TracePrefix, result);
    return failWithoutSlotList ? result : S_OK;
  }
  result = ReconcileRecordsWithSlots(context);
  if (result != 0) return result;
  result = WriteDatabaseFile(context);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s database write: %!HRESULT!", context.TracePrefix, result);
    return result;
  }
  RecordDatabaseVersion(Pipeline, context);
  return S_OK;
}

// Create without an open before it: an empty database at the framework's own path, the sensor
// untouched.
HRESULT CreateFrameworkFile(LPCWSTR filePath) {
  bool exists = false;
  HRESULT result = ProbeDatabaseFile(filePath, exists);
  if (FAILED(result)) return result;
  if (exists) return WINBIO_E_DATABASE_ALREADY_EXISTS;
  std::string path;
  try {
    path = WideToAnsi(filePath);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return WriteEmptyDatabaseFile(path.c_str());
}

// Create after an open: the main file at DatabasePath, from the older files when there are any.
HRESULT CreateMainFile(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context) {
  bool exists = false;
  HRESULT result = ProbeDatabaseFile(context.DatabasePath, exists);
  if (FAILED(result)) return result;
  if (exists) {
    context.DatabasePathSet = 0;
    return WINBIO_E_DATABASE_ALREADY_EXISTS;
  }
  result = CheckSlotListKnown(context, "create");
  if (FAILED(result)) return result;
  context.DatabasePathSet = 0;

  bool migrated = false;
  bool legacy = false;
  result = LegacyFilesPresent(context, legacy);
  if (FAILED(result)) return result;
  if (legacy) {
    result = MigrateLegacyFiles(context, migrated);
    if (FAILED(result)) return result;
  }
  if (!migrated) {
    result = ResetDatabaseFile(context);
    if (FAILED(result)) return result;
    RecordDatabaseVersion(Pipeline, context);
    return S_OK;
  }
  // Without a slot list nothing is written; the version stays unrecorded, so that the next create
  // migrates the older files again instead of starting from an empty database.
  return ReconcileAndWrite(Pipeline, context, true);
}

HRESULT OpenMainFile(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context) {
  bool exists = false;
  HRESULT result = ProbeDatabaseFile(context.DatabasePath, exists);
  if (FAILED(result)) return result;
  if (!exists) return WINBIO_E_DATABASE_CANT_FIND;
  // A file a delete kept aside to undo its write, left by a crash or a power cut: never read as the
  // database, and removed. One that cannot be removed is traced; the next delete tries again.
  result = RemoveKeptFile(context.DatabasePath);
  if (FAILED(result))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s kept file of an earlier delete not removed: %!HRESULT!",
                context.TracePrefix, result);

  // The older files are merged while the driver says they have not been.
  RecordList migratedLong, migratedShort, migratedOther;
  bool migrated = false;
  const ULONG version = ReadDatabaseVersion(Pipeline, context);
  bool legacy = false;
  if (version < MigratedDatabaseVersion) {
    result = LegacyFilesPresent(context, legacy);
    if (FAILED(result)) return result;
  }
  if (legacy) {
    result = MigrateLegacyFiles(context, migrated);
    if (FAILED(result)) return result;
    migratedLong.swap(context.LongRecords);
    migratedShort.swap(context.ShortRecords);
    migratedOther.swap(context.OtherRecords);
  }

  EmptyRecordLists(context);
  result = ReadDatabaseFile(context, context.DatabasePath);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s database read: %!HRESULT!", context.TracePrefix, result);
    return result;
  }
  if (migrated) {
    RecordList mainLong, mainShort, mainOther;
    mainLong.swap(context.LongRecords);
    mainShort.swap(context.ShortRecords);
    mainOther.swap(context.OtherRecords);
    result = MergeRecordLists(context, migratedLong, migratedShort, migratedOther, mainLong, mainShort, mainOther);
    if (FAILED(result)) return result;
  }
  // An open without a slot list keeps the file as it is: it is still the database.
  return ReconcileAndWrite(Pipeline, context, false);
}

}  // namespace

HRESULT WINAPI StorageCreateDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, WINBIO_BIOMETRIC_TYPE,
                                     PWINBIO_UUID Format, LPCWSTR FilePath, LPCWSTR ConnectString,
                                     SIZE_T IndexElementCount, SIZE_T) {
  if (Pipeline == nullptr || DatabaseId == nullptr || Format == nullptr || FilePath == nullptr ||
      ConnectString == nullptr)
    return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  std::string folder;
  HRESULT result = DatabaseFolderOf(FilePath, folder);
  if (SUCCEEDED(result) && Pipeline->StorageHandle != INVALID_HANDLE_VALUE) result = WINBIO_E_INVALID_DEVICE_STATE;
  if (SUCCEEDED(result)) {
    context->IndexElementCount = IndexElementCount > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(IndexElementCount);
    context->DataFormat = *Format;
    result = context->DatabasePathSet == 0 ? CreateFrameworkFile(FilePath) : CreateMainFile(Pipeline, *context);
  }
  return EndDatabaseSlot(*context, "create database", result);
}

HRESULT WINAPI StorageOpenDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                   LPCWSTR ConnectString) {
  if (Pipeline == nullptr || DatabaseId == nullptr || FilePath == nullptr || ConnectString == nullptr)
    return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  std::string folder;
  HRESULT result = DatabaseFolderOf(FilePath, folder);
  if (SUCCEEDED(result)) result = CheckSlotListKnown(*context, "open");
  if (SUCCEEDED(result) && context->SlotPolicy == 1 && context->LongEntryMode != 0) {
    // Consumed only by a full pass: after a failure the next open tries again.
    bool done = false;
    result = DeleteOtherHostsSlots(*context, done);
    if (SUCCEEDED(result) && done) context->SlotPolicy = 0;
  }
  // A refused open sets nothing: a create that follows makes only the framework's own file.
  if (SUCCEEDED(result)) result = SetDatabasePath(*context, FilePath);
  if (SUCCEEDED(result)) {
    context->DatabasePathSet = 1;
    result = OpenMainFile(Pipeline, *context);
  }
  return EndDatabaseSlot(*context, "open database", result);
}
