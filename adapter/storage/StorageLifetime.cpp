// The storage context from attach to detach, and the slots that act on the database as a whole:
// clear context, erase, close, data format and database size.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "AdapterHeap.h"
#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"
#include "StorageAdapter.h"
#include "Reconciliation.h"
#include "StorageContext.h"
#include "sdcpcli_sha256.h"
#include "util/FileUtil.h"

namespace {

// SensorParameters: samples per enrolment plus one, slot count, long-entry flag, identity-hash
// flag, four zero bytes. CapabilityBlock: 8 bytes, of which bytes 1 and 2 carry the slot policy.
constexpr size_t SensorParametersSize = 8;
constexpr size_t CapabilityBlockSize = 8;
// What a sensor whose parameters cannot be read is taken to have.
constexpr ULONG DefaultSlotCount = 10;
// The build test of record add: build 26100 or later.
constexpr DWORD RecordBuildMajorVersion = 10;
constexpr DWORD RecordBuildNumber = 26100;
// The storage data format version.
constexpr DWORD DataFormatMajorVersion = 1;
constexpr DWORD DataFormatMinorVersion = 3;

// The 3-bit slot policy: (CapabilityBlock byte 2 AND 1) shifted left by 2, OR byte 1 shifted right
// by 6.
UCHAR SlotPolicyOf(const UCHAR (&capabilities)[CapabilityBlockSize]) {
  return static_cast<UCHAR>((capabilities[2] & 1) << 2 | capabilities[1] >> 6);
}

bool AllZero(const UCHAR* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// The sensor identifier, its hash and the trace prefix. A failed read leaves the identifier zero
// and, like an empty identifier, sets IdentityError; a failed hash leaves the hash zero.
void ReadSensorIdentity(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context) {
  DWORD returned = 0;
  DWORD error = ERROR_SUCCESS;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_SENSOR_ID, nullptr, 0, context.SensorId,
                         sizeof context.SensorId, &returned)) {
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
    std::memset(context.SensorId, 0, sizeof context.SensorId);
  } else if (returned != sizeof context.SensorId || AllZero(context.SensorId, sizeof context.SensorId)) {
    error = ERROR_GEN_FAILURE;
    std::memset(context.SensorId, 0, sizeof context.SensorId);
  }
  context.IdentityError = error;
  int32_t hashed = sdcpcli_sha256(context.SensorId, sizeof context.SensorId, context.SensorIdHash,
                                  sizeof context.SensorIdHash);
  if (hashed != SDCPCLI_SUCCESS) std::memset(context.SensorIdHash, 0, sizeof context.SensorIdHash);
  for (size_t i = 0; i < SensorIdHashSize; ++i)
    std::snprintf(context.TracePrefix + 2 * i, 3, "%02X", context.SensorIdHash[i]);
  context.TracePrefix[TracePrefixSize - 1] = 0;
  if (error != ERROR_SUCCESS)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s sensor id request: %!WINERROR!", context.TracePrefix, error);
  if (hashed != SDCPCLI_SUCCESS)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s sensor id hash: %d", context.TracePrefix, hashed);
  TraceStorageBytes(context.TracePrefix, "sensor id", context.SensorId, sizeof context.SensorId);
}

// Attach after the context is made; the context goes to the pipeline whatever this answers.
HRESULT SetUpContext(PWINBIO_PIPELINE Pipeline, WINIBIO_STORAGE_CONTEXT& context) {
  ClearAccount(context);
  context.PurgeOncePending = 1;
  ReadSensorIdentity(Pipeline, context);
  context.Magic = DatabaseMagic;

  UCHAR parameters[SensorParametersSize] = {};
  if (SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_PARAMETERS, nullptr, 0, parameters, sizeof parameters,
                        nullptr)) {
    context.SlotCount = parameters[1];
  } else {
    // Kept so that the database slots can refuse to reconcile on the guessed slot count and mode.
    context.ParametersError = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s sensor parameters: %!WINERROR!", context.TracePrefix,
                context.ParametersError);
    std::memset(parameters, 0, sizeof parameters);
    context.SlotCount = DefaultSlotCount;
  }
  context.LongEntryMode = parameters[2];
  context.HashedIdentity = parameters[3];

  UCHAR capabilities[CapabilityBlockSize] = {};
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_FEATURE_BITS, nullptr, 0, capabilities,
                         sizeof capabilities, nullptr)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s feature bits: %!WINERROR!", context.TracePrefix, GetLastError());
    std::memset(capabilities, 0, sizeof capabilities);
  }
  context.SlotPolicy = SlotPolicyOf(capabilities);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s %u slots, long entries %u, hashed identities %u, slot policy %u",
              context.TracePrefix, context.SlotCount, context.LongEntryMode, context.HashedIdentity, context.SlotPolicy);

  context.SlotListSize = context.SlotCount * static_cast<ULONG>(SlotEntrySize(context));
  if (context.LongEntryMode != 0 &&
      !SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_GET_HOST_UUID, nullptr, 0, context.HostUuid,
                         sizeof context.HostUuid, nullptr)) {
    DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s host uuid: %!WINERROR!", context.TracePrefix, error);
    return MapIoErrorToHresult(error);
  }
  if (context.LongEntryMode != 0 && AllZero(context.HostUuid, sizeof context.HostUuid)) {
    // Every slot would read as another computer's: the slot policy would purge this one's.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s host uuid is empty", context.TracePrefix);
    return MapIoErrorToHresult(ERROR_GEN_FAILURE);
  }

  context.SlotList = static_cast<PUCHAR>(HeapZeroBlock(context.SlotListSize));
  if (context.SlotList == nullptr) return E_OUTOFMEMORY;

  HRESULT result = CreateStorageDeviceClient(Pipeline, &context.DeviceClient);
  if (result != 0) return result;
  std::memset(&context.BuildVersionInfo, 0, sizeof context.BuildVersionInfo);
  context.BuildVersionInfo.dwOSVersionInfoSize = sizeof context.BuildVersionInfo;
  context.BuildVersionInfo.dwMajorVersion = RecordBuildMajorVersion;
  context.BuildVersionInfo.dwBuildNumber = RecordBuildNumber;
  context.BuildConditionMask = VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  return S_OK;
}

// A file or folder at the wide path is deleted, with its read-only mark cleared for a second try.
void DeleteWidePath(LPCWSTR path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return;
  if (DeleteFileW(path)) return;
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path);
}

}  // namespace

HRESULT WINAPI StorageAttach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  if (Pipeline->StorageContext != nullptr || Pipeline->StorageHandle != INVALID_HANDLE_VALUE) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s storage already attached",
                Pipeline->StorageContext != nullptr ? Pipeline->StorageContext->TracePrefix : "");
    return WINBIO_E_INVALID_DEVICE_STATE;
  }
  PWINIBIO_STORAGE_CONTEXT context = HeapNewObject<WINIBIO_STORAGE_CONTEXT>();
  if (context == nullptr) return E_OUTOFMEMORY;
  HRESULT result = SetUpContext(Pipeline, *context);
  Pipeline->StorageContext = context;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage attach: %!HRESULT!", context->TracePrefix, result);
  // The framework does not detach an adapter whose attach failed: what this attach made goes now
  // and the pipeline is left without a context.
  if (FAILED(result)) StorageDetach(Pipeline);
  return result;
}

HRESULT WINAPI StorageDetach(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  std::vector<ULONG>().swap(context->ResultPositions);
  EmptyRecordLists(*context);
  context->DeleteCount = 0;
  HeapFreeBlock(context->SlotList);
  context->SlotList = nullptr;
  HRESULT result = DestroyStorageDeviceClient(context->DeviceClient);
  if (result == 0) {
    context->DeviceClient = nullptr;
    Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s storage client: 0x%08X", context->TracePrefix, result);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage detach", context->TracePrefix);
  HeapDeleteObject(context);
  Pipeline->StorageContext = nullptr;
  return result;
}

HRESULT WINAPI StorageClearContext(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  context->ResultCount = 0;
  context->ResultCursor = 0;
  context->DeleteCount = 0;
  context->ResultPositions.clear();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s storage clear context", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageEraseDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                    LPCWSTR ConnectString) {
  if (Pipeline == nullptr || DatabaseId == nullptr || FilePath == nullptr || ConnectString == nullptr)
    return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  // Without its driver client (a failed attach) the context cannot clear the sensor's slots.
  if (context == nullptr || context->DeviceClient == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  // The main file lives in the folder of the framework's path.
  HRESULT result = SetDatabasePath(*context, FilePath);
  if (FAILED(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s erase: no database folder (%!HRESULT!)", context->TracePrefix,
                result);
    return result;
  }

  DeleteWidePath(FilePath);
  DeleteFileIfExists(context->DatabasePath);
  RemoveKeptFile(context->DatabasePath);  // a delete's kept file, if a crash left one

  result = DeleteHostTemplates(*context);
  if (result != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s erase: template deletion 0x%08X", context->TracePrefix, result);
    return result;
  }

  context->ResultCount = 0;
  context->ResultCursor = 0;
  context->QueryCount = 0;
  context->DeleteCount = 0;
  context->ResultPositions.clear();
  EmptyRecordLists(*context);
  ClearAccount(*context);
  std::memset(&context->DataFormat, 0, sizeof context->DataFormat);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s database erased", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageCloseDatabase(PWINBIO_PIPELINE Pipeline) {
  if (Pipeline == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  // The adapter opens and closes the files by name; a handle here is the framework's.
  if (Pipeline->StorageHandle != INVALID_HANDLE_VALUE && Pipeline->StorageHandle != nullptr) {
    CloseHandle(Pipeline->StorageHandle);
    Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s database closed", context->TracePrefix);
  return S_OK;
}

HRESULT WINAPI StorageGetDataFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID Format, PWINBIO_VERSION Version) {
  if (Pipeline == nullptr || Format == nullptr || Version == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  Version->MajorVersion = DataFormatMajorVersion;
  Version->MinorVersion = DataFormatMinorVersion;
  *Format = context->DataFormat;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s data format %!GUID! version %u.%u", context->TracePrefix,
              Format, Version->MajorVersion, Version->MinorVersion);
  return S_OK;
}

HRESULT WINAPI StorageGetDatabaseSize(PWINBIO_PIPELINE Pipeline, PSIZE_T AvailableRecordCount,
                                      PSIZE_T TotalRecordCount) {
  if (Pipeline == nullptr || AvailableRecordCount == nullptr || TotalRecordCount == nullptr) return E_POINTER;
  PWINIBIO_STORAGE_CONTEXT context = Pipeline->StorageContext;
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *AvailableRecordCount = 0;
  *TotalRecordCount = 0;
  HRESULT result = CheckDatabasePath(*context, "database size");
  if (FAILED(result)) return result;
  result = ReadRecordLists(*context);
  ULONG count = 0;
  if (SUCCEEDED(result)) result = CountRecordsWithTemplates(*context, count);
  if (SUCCEEDED(result)) {
    *TotalRecordCount = count;
    // More records with templates than slots (a file from elsewhere) leaves none free.
    *AvailableRecordCount = count < context->SlotCount ? context->SlotCount - count : 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_STORAGE, "%s database size: %u of %u slots used", context->TracePrefix,
                count, context->SlotCount);
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_STORAGE, "%s database size: %!HRESULT!", context->TracePrefix, result);
  }
  ReleaseKeptParts(*context);
  return result;
}
