/*
 * Shared helpers of the storage slots that work on one WINIBIO_STORAGE_CONTEXT. They test and
 * count which records in the mode's list belong here, load the main file's contents into the
 * context, and build and check DatabasePath and its sibling files. They also clear this host's
 * templates from the sensor and refuse slots whose attach left the client, identifier or
 * parameters unknown. The reset writes the empty file before it touches the sensor, so a failed
 * write leaves both as they were.
 */
#include "StorageContext.h"

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "util/TextConversion.h"

bool RecordBelongsHere(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record) {
  // The InUse byte is tested in both modes; short-entry records carry no sensor identifier or host
  // key to compare.
  if (record[offsetof(TemplateRecord, InUse)] != RecordInUse) return false;
  if (context.LongEntryMode == 0) return true;
  const UCHAR* hostKey = record + offsetof(TemplateRecord, HostKey);
  return std::memcmp(record + offsetof(TemplateRecord, SensorId), context.SensorId, RecordSensorIdSize) == 0 &&
         (hostKey[0] == 0 || std::memcmp(hostKey, context.HostUuid, HostKeySize) == 0);
}

ULONG CountRecordsHere(const WINIBIO_STORAGE_CONTEXT& context) {
  const RecordList& list = context.LongEntryMode != 0 ? context.LongRecords : context.ShortRecords;
  ULONG count = 0;
  // Steps a whole record at a time, so a trailing piece shorter than TemplateRecordSize is never
  // tested. Example: with 1024-byte records and a 2500-byte list, offsets 0 and 1024 are tested
  // and the last 452 bytes are ignored.
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize)
    if (RecordBelongsHere(context, list.data() + at)) ++count;
  return count;
}

HRESULT ReadRecordLists(WINIBIO_STORAGE_CONTEXT& context) {
  DatabaseContent read;
  // Reads into a local first, so a failed read leaves the context's lists, header length and kept
  // parts untouched.
  const HRESULT result = ReadDatabaseFile(read, context.DatabasePath);
  if (FAILED(result)) return result;
  // Only the DatabaseContent base part is replaced; every other field of the context keeps its
  // value.
  static_cast<DatabaseContent&>(context) = std::move(read);
  return S_OK;
}

HRESULT ReadSlotList(WINIBIO_STORAGE_CONTEXT& context) {
  return context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
}

HRESULT ResetDatabaseFile(WINIBIO_STORAGE_CONTEXT& context) {
  // A context whose attach failed before it got its driver client cannot clear the sensor; the
  // file is left alone as well, so that the two stay in step.
  if (context.DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The file goes first: if the write fails, this returns before any slot on the sensor is
  // deleted.
  HRESULT result = WriteEmptyDatabaseFile(context.DatabasePath);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s cannot write an empty database: %!HRESULT!",
                context.TracePrefix, result);
    return result;
  }
  // The old list is dropped before the deletion; in long-entry mode DeleteHostTemplates reads it
  // afresh from the sensor.
  std::memset(context.SlotList, 0, context.SlotListSize);
  return DeleteHostTemplates(context);
}

HRESULT DeleteHostTemplates(WINIBIO_STORAGE_CONTEXT& context) {
  if (context.LongEntryMode == 0) {
    HRESULT result = context.DeviceClient->DeleteTemplate(AllTemplateSlots);
    // A refusal fails neither a reset nor an erase: the records are gone either way.
    if (result != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s delete all templates: 0x%08X", context.TracePrefix, result);
    return S_OK;
  }
  HRESULT result = context.DeviceClient->GetTemplateList(context.SlotList, context.SlotListSize);
  // Any nonzero code, not only a failing HRESULT, stops the erase before anything is deleted.
  if (result != 0) return result;
  for (ULONG i = 0; i < context.SlotCount; ++i) {
    const UCHAR* entry = context.SlotList + i * LongTemplateSlotEntrySize;
    // Only entries in use whose HostUuid, at offset 36 of the long entry, equals this host's are
    // deleted, so other hosts' templates stay.
    if (entry[SlotEntryInUse] != 1 || std::memcmp(entry + SlotEntryHostUuid, context.HostUuid, HostUuidSize) != 0)
      continue;
    result = context.DeviceClient->DeleteTemplate(static_cast<UCHAR>(i));
    // The first failure ends the loop: slots before it are already gone and later ones are left.
    if (result != 0) return result;
  }
  return S_OK;
}

HRESULT DatabaseFolderOf(LPCWSTR filePath, std::string& folder) {
  if (filePath == nullptr) return WINBIO_E_DATABASE_CANT_CREATE;
  try {
    std::string narrow = WideToAnsi(filePath);
    size_t separator = narrow.find_last_of("\\/");
    // No separator, or a last separator at the first character (as in \x.db), leaves no usable
    // folder.
    if (separator == std::string::npos || separator == 0) return WINBIO_E_DATABASE_CANT_CREATE;
    narrow.resize(separator);
    // The folder, one backslash and sizeof the name must fit. Example: for a name of sizeof 20, a
    // folder of 1003 bytes passes, since 1003 + 1 + 20 = 1024.
    if (narrow.size() + 1 + sizeof(MAIN_DATABASE_FILE_NAME) > DatabasePathSize) return WINBIO_E_DATABASE_CANT_CREATE;
    // errno is cleared so that an ENOMEM seen afterwards comes from this _access call; mode 0
    // tests only that the folder exists.
    errno = 0;
    if (_access(narrow.c_str(), 0) != 0) return errno == ENOMEM ? E_OUTOFMEMORY : WINBIO_E_DATABASE_CANT_CREATE;
    folder.swap(narrow);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT SetDatabasePath(WINIBIO_STORAGE_CONTEXT& context, LPCWSTR filePath) {
  std::string folder;
  HRESULT result = DatabaseFolderOf(filePath, folder);
  if (FAILED(result)) return result;
  // This cannot cut the path, because DatabaseFolderOf already refused folders whose joined path
  // would not fit.
  std::snprintf(context.DatabasePath, sizeof context.DatabasePath, "%s\\%s", folder.c_str(), MAIN_DATABASE_FILE_NAME);
  return S_OK;
}

HRESULT CheckDatabasePath(const WINIBIO_STORAGE_CONTEXT& context, const char* slot) {
  if (context.DatabasePath[0] != 0) return S_OK;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s %s: no database has been opened", context.TracePrefix, slot);
  return WINBIO_E_INVALID_DEVICE_STATE;
}

void DatabaseSiblingPath(const WINIBIO_STORAGE_CONTEXT& context, const char* name, DatabasePathText& path) {
  const char* separator = std::strrchr(context.DatabasePath, '\\');
  // The kept length includes the backslash. Example: in C:\db\main.dat the backslash is at index
  // 5, so the first 6 bytes, C:\db\, go before name. Without a backslash, name stands alone.
  const int folder = separator != nullptr ? static_cast<int>(separator - context.DatabasePath + 1) : 0;
  std::snprintf(path, sizeof path, "%.*s%s", folder, context.DatabasePath, name);
}

HRESULT CheckSlotListKnown(const WINIBIO_STORAGE_CONTEXT& context, const char* slot) {
  // Checked in order (client, identifier, parameters); the first error found is the answer.
  if (context.DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (context.IdentityError != ERROR_SUCCESS) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s %s: the sensor's identifier is unknown (%!WINERROR!)",
                context.TracePrefix, slot, context.IdentityError);
    return MapIoErrorToHresult(context.IdentityError);
  }
  if (context.ParametersError == ERROR_SUCCESS) return S_OK;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s %s: the sensor's slot count and mode are unknown (%!WINERROR!)",
              context.TracePrefix, slot, context.ParametersError);
  return MapIoErrorToHresult(context.ParametersError);
}

HRESULT EndDatabaseSlot(WINIBIO_STORAGE_CONTEXT& context, const char* slot, HRESULT result) {
  ReleaseKeptParts(context);
  TraceEvents(SUCCEEDED(result) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s %s: %!HRESULT!",
              context.TracePrefix, slot, result);
  return result;
}

void TraceStorageBytes(const char* prefix, const char* what, const UCHAR* bytes, size_t size) {
  for (size_t line = 0; line < size; line += 16) {
    // Room for 16 entries of three characters and a terminator; zeroed so that a short last line
    // stays terminated.
    char text[16 * 3 + 1] = {};
    // Each write puts two hex digits, a space and a terminator that the next entry overwrites.
    // Example: 20 bytes give a line of 16 and a line of 4; a size of 0 gives no line.
    for (size_t i = line; i < size && i < line + 16; ++i) std::snprintf(text + 3 * (i - line), 4, "%02X ", bytes[i]);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s %s %s", prefix, what, text);
  }
}
