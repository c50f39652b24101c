// Diagnostic outputs: the enrolment-record pipe (IOCTL_MOC_ENROLL_PIPE and the record written for
// each enrolment sample outcome), BMP dumps of the image buffer (IOCTL_MOC_DUMP_IMAGE) and identify
// reports in the event log (IOCTL_MOC_IDENTIFY_REPORT). These run on the parallel default queue:
// the pipe handle, the image buffer and its size change only under ImageLock.
#include "Diagnostics.h"

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BioDev.h"
#include "DriverUtil.h"
#include "Edition.h"
#include "HostIdentity.h"
#include "Trace.h"
#include "util/BmpImage.h"
#include "winbio_types.h"

namespace {

constexpr UCHAR kPipeOpen = 1;
constexpr UCHAR kPipeClose = 2;
constexpr DWORD kPipeBufferSize = 20000;
constexpr UCHAR kIdentifyReportType = 2;
constexpr HRESULT kUnknownId = static_cast<HRESULT>(0x80098003u);
constexpr HRESULT kBadCapture = static_cast<HRESULT>(0x80098008u);
constexpr size_t kMaxPath = 260;
constexpr size_t kSampleOutcomeLength = 9;

ULONG Get32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// Security attributes built from SDDL text; empty (default security refused) when that fails.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(LPCWSTR sddl) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.nLength = sizeof(attributes_);
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~SecurityAttributes() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;
  LPSECURITY_ATTRIBUTES Get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
};

// Appends formatted text to a fixed buffer, never past its end.
class TextBuilder {
 public:
  template <class... Args>
  void Append(const char* format, Args... args) {
    if (used_ >= sizeof(text_) - 1) return;
    int n = std::snprintf(text_ + used_, sizeof(text_) - used_, format, args...);
    if (n > 0) used_ = std::min(sizeof(text_) - 1, used_ + static_cast<size_t>(n));
  }
  const char* Text() const { return text_; }

 private:
  char text_[2048] = {};
  size_t used_ = 0;
};

const char* DumpSuffix(UCHAR purpose, ULONG result) {
  if (purpose == WINBIO_PURPOSE_ENROLL) {
    if (result == 0) return "_Enroll_success.bmp";
    return result <= 4 ? "_Enroll_fail_area.bmp" : "_Enroll_fail_quality.bmp";
  }
  switch (static_cast<HRESULT>(result)) {
    case 0: return "_Verify_success.bmp";
    case kUnknownId: return "_Verify_fail_unknownid.bmp";
    case kBadCapture: return "_Verify_fail_badcapture.bmp";
    default: return "_Verify_fail_other.bmp";
  }
}

// Creates the folder when it does not exist yet; a failure shows later as a failed file write.
void MakeDumpFolder(const char* path, LPSECURITY_ATTRIBUTES security) {
  if (PathExists(path)) return;
  if (!CreateDirectoryA(path, security)) {
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "dump folder %s: error %u", path, error);
  }
}

// The pipe's one instance takes a new client once the previous one has gone: the server disconnects
// the gone client's end and listens again. A connected client is kept.
void ListenAgainIfClientLeft(HANDLE pipe) {
  if (ConnectNamedPipe(pipe, nullptr) || GetLastError() != ERROR_NO_DATA) return;
  DisconnectNamedPipe(pipe);
  if (!ConnectNamedPipe(pipe, nullptr))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "enrolment pipe does not listen again: error %u", GetLastError());
}

}  // namespace

void CBioDev::HandleEnrollPipe(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < 1) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  NTSTATUS status = STATUS_SUCCESS;
  const UCHAR operation = static_cast<const UCHAR*>(b.In)[0];
  if (operation == kPipeOpen) {
    EnterCriticalSection(&ImageLock);
    if (EnrollRecordPipeHandle != INVALID_HANDLE_VALUE) {
      // One pipe at a time: a second open keeps the one the tool may already be reading, and lets a
      // new tool connect when the previous one has left.
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s enrolment pipe already open", SensorIdHashText);
      ListenAgainIfClientLeft(EnrollRecordPipeHandle);
    } else {
      SecurityAttributes security(EnrollRecordPipeSecurity);
      // One local instance whose writes never wait for the reader; the first-instance flag fails
      // the creation when someone else already holds the name.
      HANDLE pipe = security.Get() == nullptr
                        ? INVALID_HANDLE_VALUE
                        : CreateNamedPipeW(EnrollRecordPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                           kPipeBufferSize, kPipeBufferSize, 0, security.Get());
      if (pipe == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s enrolment pipe: error %u", SensorIdHashText, GetLastError());
        status = STATUS_UNSUCCESSFUL;
      } else {
        EnrollRecordPipeHandle = pipe;
      }
    }
    LeaveCriticalSection(&ImageLock);
  } else if (operation == kPipeClose) {
    EnterCriticalSection(&ImageLock);
    if (EnrollRecordPipeHandle != INVALID_HANDLE_VALUE) {
      DisconnectNamedPipe(EnrollRecordPipeHandle);
      CloseHandle(EnrollRecordPipeHandle);
      EnrollRecordPipeHandle = INVALID_HANDLE_VALUE;
      if (ImageBuffer != nullptr) HeapFree(GetProcessHeap(), 0, ImageBuffer);
      ImageBuffer = nullptr;
      ImageSize = 0;
    }
    LeaveCriticalSection(&ImageLock);
  }
  WdfRequestComplete(request, status);
}

// One EnrollRecord message for a sample outcome, when the pipe is open. A record that cannot be
// written (no client, a client that went away, a full pipe) is traced and dropped.
void CBioDev::WriteEnrollRecord(const UCHAR* sampleOutcome) {
  UCHAR captureTime[4];
  EnterCriticalSection(&DeviceLock);
  std::memcpy(captureTime, CaptureStatusBlock + 1, sizeof(captureTime));
  LeaveCriticalSection(&DeviceLock);
  EnterCriticalSection(&ImageLock);
  if (EnrollRecordPipeHandle != INVALID_HANDLE_VALUE) {
    const DWORD size = ImageSize + static_cast<DWORD>(EnrollRecordHeaderSize);
    auto* record = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (record == nullptr) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no memory for an enrolment record", SensorIdHashText);
    } else {
      record[0] = EnrollBeginCount;
      record[1] = EnrollSampleCheckCount;
      std::memcpy(record + 2, sampleOutcome, kSampleOutcomeLength);
      std::memcpy(record + 11, captureTime, sizeof(captureTime));
      DWORD written = 0;
      const BOOL ok = WriteFile(EnrollRecordPipeHandle, record, size, &written, nullptr);
      if (!ok || written != size) {
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s enrolment record of %u bytes not written (%u): error %u",
                    SensorIdHashText, size, written, error);
        // The reader went away: the next one can connect.
        if (error == ERROR_NO_DATA) ListenAgainIfClientLeft(EnrollRecordPipeHandle);
      }
      HeapFree(GetProcessHeap(), 0, record);
    }
  }
  LeaveCriticalSection(&ImageLock);
}

void CBioDev::HandleDumpImage(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < ImageDumpRequestSize) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const auto* in = static_cast<const UCHAR*>(b.In);
  const UCHAR purpose = in[0];
  const ULONG result = Get32(in + 1);
  // The buffer is taken over here: a dump uses it up whatever happens.
  EnterCriticalSection(&ImageLock);
  PUCHAR image = ImageBuffer;
  const ULONG size = ImageSize;
  ImageBuffer = nullptr;
  LeaveCriticalSection(&ImageLock);

  // Dumps go only into folders that other users cannot reach.
  SecurityAttributes security(ImageDumpFolderSecurity);
  if (image == nullptr || size < ImageWidth * ImageHeight) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no image of %u x %u to dump", SensorIdHashText, ImageWidth,
                ImageHeight);
  } else if (security.Get() == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s no security descriptor for the dump folders: error %u",
                SensorIdHashText, GetLastError());
  } else {
    UCHAR uuid[16];
    ReadSmbiosSystemUuid(uuid);
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Folder of the purpose, then of this host, each made when missing.
    char host[40];
    std::snprintf(host, sizeof(host), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    char folder[kMaxPath] = {};
    std::snprintf(folder, sizeof(folder), "%s", ImageDumpRoot);
    MakeDumpFolder(folder, security.Get());
    std::snprintf(folder, sizeof(folder), "%s%s", ImageDumpRoot,
                  purpose == WINBIO_PURPOSE_ENROLL ? "\\Enroll" : "\\Verify");
    MakeDumpFolder(folder, security.Get());
    const size_t used = std::strlen(folder);
    std::snprintf(folder + used, sizeof(folder) - used, "\\%s", host);
    MakeDumpFolder(folder, security.Get());
    char file[kMaxPath] = {};
    const int length = std::snprintf(file, sizeof(file), "%s\\%04d%02d%02d%02d%02d%02d%03d%s", folder,
                                     now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                     now.wMilliseconds, DumpSuffix(purpose, result));
    CBmpImage bmp;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(file)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s dump path too long", SensorIdHashText);
    } else if (!bmp.Build(image, size, static_cast<LONG>(ImageWidth), static_cast<LONG>(ImageHeight)) ||
               !bmp.Write(file)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s dump %s not written", SensorIdHashText, file);
    } else {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s dump %s", SensorIdHashText, file);
    }
  }
  if (image != nullptr) HeapFree(GetProcessHeap(), 0, image);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void CBioDev::ReportIdentify(WDFREQUEST request) {
  if (!CapEventLog) {
    WdfRequestComplete(request, STATUS_SUCCESS);
    return;
  }
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < IdentifyReportSize) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const auto* report = static_cast<const UCHAR*>(b.In);
  const UCHAR type = report[0];
  const UCHAR outcome = report[1];
  const auto compareTime = static_cast<LONG>(Get32(report + 2));
  const int coverage = static_cast<USHORT>(Get32(report + 6));
  const int quality = static_cast<USHORT>(Get32(report + 10));
  const int compareCount = static_cast<USHORT>(Get32(report + 14));
  const int spoofScore = static_cast<USHORT>(Get32(report + 18));
  const int spoofReturn = static_cast<USHORT>(Get32(report + 22));
  const int eventId = static_cast<int>(GetCurrentProcessId());
  UCHAR captureTime[4];
  EnterCriticalSection(&DeviceLock);
  std::memcpy(captureTime, CaptureStatusBlock + 1, sizeof(captureTime));
  LeaveCriticalSection(&DeviceLock);

  TextBuilder first;
  first.Append("EventData: { \n EventID: %d\n", eventId);
  DWORD ms = 0;
  DWORD ls = 0;
  GetModuleFileVersion(&ms, &ls, DriverModuleName);
  first.Append(" Driver version: %d.%d.%d.%d\n", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
               static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
  const UCHAR* fw = FirmwareVersionBlock;
  first.Append(" Fw Version: V%02x.%02x.%02x%02x\n", fw[3], fw[2], fw[1], fw[0]);
  if (type == kIdentifyReportType) {
    first.Append(outcome == 0 ? " Message: [Identify]\n Result: Matched\n" : " Message: [Identify]\n Result: NotMatched\n");
    first.Append(" CaptureTime: %.2f ms\n CompareTime: %.2f ms\n CompareCount: %d\n Quality: %d\n Coverage: %d\n}",
                 static_cast<LONG>(Get32(captureTime)) / 1000.0, compareTime / 1000.0, compareCount, quality, coverage);
    ReportDriverEvent(first.Text());
    TextBuilder second;
    second.Append("EventData: { \n EventID: %d\n Result: Good image\n", eventId);
    second.Append(" Quality: %d\n Coverage: %d\n Spoof score: %d\n Spoof return: %d\n}", quality, coverage, spoofScore,
                  spoofReturn);
    ReportDriverEvent(second.Text());
  }
  WdfRequestComplete(request, STATUS_SUCCESS);
}
