// The private requests the device object answers itself: values read at start-up, the database
// version in the registry, versions and statistics, the image size and the firmware-file flash.
#include <windows.h>
#include <wdf.h>

#include <algorithm>
#include <cstring>

#include "BioDev.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "Edition.h"
#include "SensorLink.h"
#include "Trace.h"

namespace {

constexpr size_t kDatabaseVersionExchangeSize = 5;
constexpr size_t kCaptureStatsSize = 5;
constexpr size_t kVersionReportSize = 32;
constexpr UCHAR kDatabaseVersionRead = 1;
// The image buffer sizes the dumps and enrolment records; nothing the sensor sends is larger.
constexpr ULONG kMaxImageSize = 1u << 20;
constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034u);

void Put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
ULONG Get32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// The name of the database-version value.
DECLARE_CONST_UNICODE_STRING(kDbVersionName, u"DBVersion");

}  // namespace

RequestBuffers CBioDev::BuffersOf(WDFREQUEST request) {
  RequestBuffers b;
  b.Status = GetRequestBuffers(request, &b.In, &b.InLength, &b.Out, &b.OutLength);
  return b;
}

// Copies the start of a fixed-size record into the output: never more than the record holds, and
// the information says how many bytes were written. A buffer that cannot be taken fails the
// request: an empty success would read as a record of zeros.
void CBioDev::CopyRecord(WDFREQUEST request, const void* record, size_t recordSize) {
  const RequestBuffers b = BuffersOf(request);
  if (!NT_SUCCESS(b.Status)) {
    WdfRequestComplete(request, b.Status);
    return;
  }
  const size_t n = b.Out != nullptr ? std::min(b.OutLength, recordSize) : 0;
  if (n != 0) std::memcpy(b.Out, record, n);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n);
}

void CBioDev::HandleGetParameters(WDFREQUEST request) { CopyRecord(request, SensorParameters, sizeof(SensorParameters)); }

void CBioDev::HandleGetHostUuid(WDFREQUEST request) { CopyRecord(request, HostUuid, sizeof(HostUuid)); }

void CBioDev::HandleGetFeatureBits(WDFREQUEST request) { CopyRecord(request, CapabilityBlock, sizeof(CapabilityBlock)); }

void CBioDev::HandleGetSecureFlag(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.Out == nullptr || b.OutLength != 1) {
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  static_cast<UCHAR*>(b.Out)[0] = SecureConnectRequested != 0 ? 1 : 0;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 1);
}

void CBioDev::HandleGetSensorId(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.Out == nullptr || b.OutLength != sizeof(SensorUniqueId)) {
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  std::memcpy(b.Out, SensorUniqueId, sizeof(SensorUniqueId));
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(SensorUniqueId));
}

// The new size takes effect only with its buffer: a refused or failed allocation leaves the old
// buffer and size as they were.
void CBioDev::HandleSetImageSize(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < sizeof(ULONG)) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const ULONG size = Get32(static_cast<const UCHAR*>(b.In));
  if (size > kMaxImageSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s image size %u refused", SensorIdHashText, size);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  auto* buffer = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size == 0 ? 1 : size));
  if (buffer == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no memory for an image of %u bytes", SensorIdHashText, size);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  EnterCriticalSection(&ImageLock);
  PUCHAR old = ImageBuffer;
  ImageBuffer = buffer;
  ImageSize = size;
  LeaveCriticalSection(&ImageLock);
  if (old != nullptr) HeapFree(GetProcessHeap(), 0, old);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

namespace {
// CaptureStats: the count of sample checks with that purpose and the last capture poll's time.
void WriteCaptureStats(UCHAR* out, UCHAR count, const UCHAR* captureStatusBlock) {
  out[0] = count;
  std::memcpy(out + 1, captureStatusBlock + 1, 4);
}
}  // namespace

// CaptureStats at the start of the output, then the image buffer released: the verify statistics
// always release it, the identify statistics only while no enrolment pipe needs it.
void CBioDev::ServeCaptureStats(WDFREQUEST request, UCHAR count, bool keepImageWhilePipeOpen) {
  const RequestBuffers b = BuffersOf(request);
  if (b.Out == nullptr || b.OutLength < kCaptureStatsSize) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  std::memset(b.Out, 0, b.OutLength);
  WriteCaptureStats(static_cast<UCHAR*>(b.Out), count, CaptureStatusBlock);
  EnterCriticalSection(&ImageLock);
  const bool keep = keepImageWhilePipeOpen && EnrollRecordPipeHandle != INVALID_HANDLE_VALUE;
  if (!keep && ImageBuffer != nullptr) {
    HeapFree(GetProcessHeap(), 0, ImageBuffer);
    ImageBuffer = nullptr;
  }
  LeaveCriticalSection(&ImageLock);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, b.OutLength);
}

void CBioDev::HandleGetIdentifyStats(WDFREQUEST request) { ServeCaptureStats(request, IdentifySampleCheckCount, true); }

void CBioDev::HandleGetVerifyStats(WDFREQUEST request) { ServeCaptureStats(request, VerifySampleCheckCount, false); }

// VersionReport: the driver's file version, then information blocks 10, 12 and 11.
void CBioDev::GetVersions(WDFREQUEST request) {
  UCHAR report[kVersionReportSize] = {};
  DWORD ms = 0;
  DWORD ls = 0;
  GetModuleFileVersion(&ms, &ls, DriverModuleName);
  const USHORT parts[4] = {static_cast<USHORT>(ms >> 16), static_cast<USHORT>(ms & 0xFFFF),
                           static_cast<USHORT>(ls >> 16), static_cast<USHORT>(ls & 0xFFFF)};
  for (int i = 0; i < 4; ++i) {
    report[2 * i] = static_cast<UCHAR>(parts[i]);
    report[2 * i + 1] = static_cast<UCHAR>(parts[i] >> 8);
  }
  std::memcpy(report + 8, FirmwareVersionBlock, 8);
  std::memcpy(report + 16, InfoBlock12, 8);
  std::memcpy(report + 24, InfoBlock11, 8);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s driver version %d.%d.%d.%d", SensorIdHashText, parts[0],
              parts[1], parts[2], parts[3]);
  CopyRecord(request, report, sizeof(report));
}

// DatabaseVersionExchange on the DBVersion value. Registry failures are traced and never reach the
// caller: a read answers 0, a write is lost.
void CBioDev::HandleDatabaseVersion(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < kDatabaseVersionExchangeSize || b.Out == nullptr ||
      b.OutLength < kDatabaseVersionExchangeSize) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const auto* in = static_cast<const UCHAR*>(b.In);
  const UCHAR operation = in[0];
  const ULONG written = Get32(in + 1);
  auto* out = static_cast<UCHAR*>(b.Out);
  WDFKEY key = nullptr;
  NTSTATUS status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY,
                                             KEY_READ | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s database version key %!STATUS!", SensorIdHashText, status);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, b.OutLength);
    return;
  }
  if (operation == kDatabaseVersionRead) {
    ULONG value = 0;
    status = WdfRegistryQueryULong(key, &kDbVersionName, &value);
    if (!NT_SUCCESS(status)) {
      if (status != kObjectNameNotFound)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s database version read %!STATUS!", SensorIdHashText, status);
      value = 0;
    }
    Put32(out + 1, value);
  } else {
    status = WdfRegistryAssignULong(key, &kDbVersionName, written);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s database version write %!STATUS!", SensorIdHashText, status);
  }
  WdfRegistryClose(key);
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, b.OutLength);
}

namespace {
// The path of a flash request: NUL-terminated within the input buffer, else none.
const char* FlashPath(const RequestBuffers& b) {
  if (b.In == nullptr || b.InLength == 0) return nullptr;
  const auto* text = static_cast<const char*>(b.In);
  return std::memchr(text, 0, b.InLength) != nullptr ? text : nullptr;
}
}  // namespace

void CBioDev::HandleFlashFile(WDFREQUEST request) { ServeFlashFile(request, false); }

void CBioDev::HandleFlashFileRecheck(WDFREQUEST request) { ServeFlashFile(request, true); }

// Flashes the file the request names; the recheck form then restarts the sensor on the new image.
void CBioDev::ServeFlashFile(WDFREQUEST request, bool restartAfter) {
  const RequestBuffers b = BuffersOf(request);
  const char* path = FlashPath(b);
  NTSTATUS status = path != nullptr ? FlashFile(path) : STATUS_INVALID_PARAMETER;
  if (status != 0) {
    WdfRequestComplete(request, status);
    return;
  }
  if (restartAfter) {
    // The sensor restarts on the new image and the device re-enumerates.
    NTSTATUS restart = SensorLink->RestartSensor();
    if (restart != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s sensor restart 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(restart));
  }
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, b.OutLength);
}
