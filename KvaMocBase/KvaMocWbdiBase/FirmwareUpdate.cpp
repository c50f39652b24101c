// Firmware images from the driver's resources and from files, the DriverState list and the module
// maintenance.
#include "FirmwareUpdate.h"

#include <share.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "BioDev.h"
#include "DevState.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "Edition.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"
#include "util/BinaryResource.h"

namespace {

constexpr ULONG kImageTailSize = 136;
constexpr ULONG kVersionOffsetFromEnd = 132;

// `DriverStateList`, the layout of the DriverState value: this header, then `Count` 32-byte
// sensor ids. Numbers are little-endian.
#pragma pack(push, 1)
struct DriverStateList {
  ULONG Format;     // 1
  ULONG TotalSize;  // the value's length: the header and 32 bytes per id
  UCHAR Reserved[8];
  ULONG Count;
};
#pragma pack(pop)
constexpr ULONG kStateHeaderSize = sizeof(DriverStateList);
static_assert(kStateHeaderSize == 20 && offsetof(DriverStateList, TotalSize) == 4 &&
              offsetof(DriverStateList, Count) == 16);
constexpr ULONG kStateEntrySize = 32;
constexpr ULONG kStateMaxEntries = 64;
DECLARE_CONST_UNICODE_STRING(kDriverStateName, u"DriverState");

ULONG ReadLe32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }
void WriteLe32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The ids a stored value lists; a malformed value lists none.
std::vector<const UCHAR*> ParseDriverState(const std::vector<UCHAR>& value) {
  std::vector<const UCHAR*> ids;
  if (value.size() < kStateHeaderSize || ReadLe32(value.data()) != 1 || ReadLe32(value.data() + 4) != value.size())
    return ids;
  ULONG count = ReadLe32(value.data() + 16);
  ULONG fits = static_cast<ULONG>((value.size() - kStateHeaderSize) / kStateEntrySize);
  for (ULONG i = 0; i < count && i < fits; ++i) ids.push_back(value.data() + kStateHeaderSize + i * kStateEntrySize);
  return ids;
}

std::vector<UCHAR> QueryDriverState(WDFKEY key) {
  ULONG needed = 0;
  ULONG type = 0;
  NTSTATUS status = WdfRegistryQueryValue(key, &kDriverStateName, 0, nullptr, &needed, &type);
  if (status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return {};
  std::vector<UCHAR> value(needed);
  if (needed == 0) return value;
  status = WdfRegistryQueryValue(key, &kDriverStateName, needed, value.data(), &needed, &type);
  if (!NT_SUCCESS(status) || type != REG_BINARY) return {};
  value.resize(needed);
  return value;
}

}  // namespace

bool CFwImage::Allocate(ULONG size) {
  Free();
  if (size == 0) return true;
  Data = static_cast<PUCHAR>(std::calloc(1, size));
  if (Data == nullptr) return false;
  Size = size;
  return true;
}

void CFwImage::Free() {
  std::free(Data);
  Data = nullptr;
  Size = 0;
}

bool CFwImage::LoadFromFile() {
  Free();
  FILE* file = nullptr;
  if (Path == nullptr || fopen_s(&file, Path, "rb") != 0 || file == nullptr) return false;
  // Length and bytes from the one open file; a file that is shorter or longer than the length
  // taken at the start is refused rather than flashed in part.
  bool whole = false;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long length = std::ftell(file);
    if (length > 0 && static_cast<unsigned long>(length) <= 0xFFFFFFFFul && std::fseek(file, 0, SEEK_SET) == 0 &&
        Allocate(static_cast<ULONG>(length)))
      whole = std::fread(Data, 1, Size, file) == Size && std::fgetc(file) == EOF;
  }
  std::fclose(file);
  if (!whole) Free();
  return whole;
}

bool CFwImage::WriteToFile() const {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "firmware image to %s, %u bytes", Path != nullptr ? Path : "",
              Size);
  return Path != nullptr && Data != nullptr && WriteFileBytes(Path, Data, Size);
}

bool CFwImage::LoadFromResource(ULONG resourceId) {
  ULONG size = GetBinaryResourceSize(resourceId, DriverModuleName);
  if (size == 0 || !Allocate(size)) return false;
  return CopyBinaryResource(resourceId, Data, Size, DriverModuleName);
}

void CFwImage::ReadVersion() {
  if (Size < kImageTailSize) return;
  std::memcpy(Version, Data + Size - kVersionOffsetFromEnd, sizeof(Version));
}

bool CBioDev::CheckFirmwareResource(ULONG resourceId) {
  CFwImage image;
  if (!image.LoadFromResource(resourceId) || image.Size < CFwImage::kMinimumCheckedSize) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s no usable firmware resource %u", SensorIdHashText,
                resourceId);
    return false;
  }
  image.ReadVersion();
  std::memcpy(FlashedImageVersion, image.Version, sizeof(FlashedImageVersion));
  if (image.VendorId() != HardwareId.VendorId || image.ProductId() != HardwareId.ProductId) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s firmware resource for 0x%04X/0x%04X", SensorIdHashText,
                image.VendorId(), image.ProductId());
    return false;
  }
  USHORT deviceCode = static_cast<USHORT>(InfoBlock8[6] | (InfoBlock8[7] << 8));
  if (image.DeviceCode() != deviceCode) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s firmware resource for device code 0x%04X", SensorIdHashText,
                image.DeviceCode());
    return false;
  }
  for (int i = 3; i >= 0; --i) {
    if (image.Version[i] == FirmwareVersionBlock[i]) continue;
    if (image.Version[i] < FirmwareVersionBlock[i]) break;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s firmware resource %02x.%02x.%02x.%02x is newer",
                SensorIdHashText, image.Version[3], image.Version[2], image.Version[1], image.Version[0]);
    SetState(StateD0Download);
    return true;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s firmware resource is not newer", SensorIdHashText);
  return false;
}

bool DriverStateContains(WDFDRIVER driver, const UCHAR* sensorId) {
  WDFKEY key = nullptr;
  if (!NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) return false;
  bool listed = false;
  try {
    std::vector<UCHAR> value = QueryDriverState(key);
    for (const UCHAR* id : ParseDriverState(value))
      if (std::memcmp(id, sensorId, kStateEntrySize) == 0) listed = true;
  } catch (const std::bad_alloc&) {
    listed = false;
  }
  WdfRegistryClose(key);
  return listed;
}

namespace {
// Adds the id to the list stored under the key.
NTSTATUS DriverStateWrite(WDFKEY key, const UCHAR* sensorId) {
  std::vector<UCHAR> stored = QueryDriverState(key);
  std::vector<const UCHAR*> ids = ParseDriverState(stored);
  if (ids.size() > kStateMaxEntries) ids.resize(kStateMaxEntries);
  bool listed = false;
  for (const UCHAR* id : ids)
    if (std::memcmp(id, sensorId, kStateEntrySize) == 0) listed = true;
  if (!listed) {
    if (ids.size() == kStateMaxEntries) return STATUS_BUFFER_TOO_SMALL;
    ids.push_back(sensorId);
  }
  ULONG total = kStateHeaderSize + kStateEntrySize * static_cast<ULONG>(ids.size());
  std::vector<UCHAR> value(total, 0);
  WriteLe32(value.data(), 1);
  WriteLe32(value.data() + 4, total);
  WriteLe32(value.data() + 16, static_cast<ULONG>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i)
    std::memcpy(value.data() + kStateHeaderSize + i * kStateEntrySize, ids[i], kStateEntrySize);
  return WdfRegistryAssignValue(key, &kDriverStateName, REG_BINARY, total, value.data());
}
}  // namespace

NTSTATUS DriverStateAdd(WDFDRIVER driver, const UCHAR* sensorId) {
  WDFKEY key = nullptr;
  NTSTATUS status = WdfDriverOpenParametersRegistryKey(driver, KEY_READ | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(status)) return status;
  try {
    status = DriverStateWrite(key, sensorId);
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  WdfRegistryClose(key);
  return status;
}

// One run per start: the module's flash sequence, then the sensor is recorded as done. The sequence
// runs inside the power session, so a sleep, a stop or a removal waits for it; one that came first
// leaves it for the next power-down's timer.
void CBioDev::RunModuleMaintenance() {
  ModuleFlashPending = 0;
  const FollowUp followUp = BeginFollowUp(TRUE);
  if (!NT_SUCCESS(followUp.Power)) return;
  NTSTATUS flash = STATUS_UNSUCCESSFUL;
  if (!SendInSession(followUp, "module maintenance", [&] { flash = ServiceLink->RunFlashSequence(); })) {
    ModuleFlashPending = 1;
  } else if (flash == 0) {
    NTSTATUS status = DriverStateAdd(WdfGetDriver(), SensorUniqueId);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s DriverState %!STATUS!", SensorIdHashText, status);
  }
  EndFollowUp(followUp);
}

void EvtMaintenanceTimer(WDFTIMER timer) {
  CBioDev* object = GetDeviceObject(reinterpret_cast<WDFDEVICE>(WdfTimerGetParentObject(timer)));
  if (object != nullptr) object->RunModuleMaintenance();
}

// A firmware file flashed on request: read whole into memory once, and that copy is what the
// sensor gets, so the file cannot change between the check and the download.
NTSTATUS CBioDev::FlashFromFile(const char* path) {
  auto* image = new (std::nothrow) CFwImage;
  if (image == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  image->Path = path;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (!image->LoadFromFile()) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s firmware file %s cannot be read", SensorIdHashText,
                path != nullptr ? path : "(none)");
  } else {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s flashing %s, %u bytes", SensorIdHashText, path,
                image->Size);
    status = SensorLink->DownloadImage(image->Data, image->Size);
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s firmware download 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  }
  delete image;
  return status;
}

NTSTATUS CBioDev::FlashFile(const char* path) {
  NTSTATUS status = FlashFromFile(path);
  if (status == 0) FirmwareUpdated = 1;
  return status;
}

NTSTATUS CBioDev::DownloadFirmwareImage(const UCHAR* image, ULONG length) {
  NTSTATUS status = SensorLink->DownloadImage(image, length);
  if (status == 0) {
    FirmwareUpdated = 1;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s firmware download 0x%08X", SensorIdHashText,
                static_cast<unsigned>(status));
  }
  return status;
}
