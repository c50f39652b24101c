#include "FirmwareDownload.h"

#include "ExtendedError.h"
#include "SensorCommand.h"
#include "SensorLinkTrace.h"

namespace {

constexpr USHORT kWriteImageHeader = 0x0186;
constexpr USHORT kWriteMemoryBlock = 0x0386;
constexpr USHORT kReadDownloadStatus = 0x0746;
constexpr UCHAR kImageMemorySpace = 3;
constexpr ULONG kHeaderLength = 8;
constexpr ULONG kBlockLength = 1024;
constexpr ULONG kImageTailLength = 136;
constexpr ULONG kMaxPolls = 100;
constexpr DWORD kPollPauseMs = 50;
constexpr UCHAR kDownloadFailed = 0;
constexpr UCHAR kDownloadDone = 1;

// One exchange of the download. Transfer failures come back as the exchange's ExtendedError, a
// refusal as the command's site with the Win32 value of STATUS_DATA_ERROR.
ULONG RunDownloadCommand(CSensorCommand& command, USHORT code, ULONG address, PVOID data, ULONG length,
                                ULONG direction, ULONG site) {
  CommandBlock block;
  InitCommandBlock(&block, code, 0, 0, static_cast<USHORT>(length));
  if (code != kReadDownloadStatus) block.MemorySpace = kImageMemorySpace;
  block.Address = address;
  CommandStatus status = {0, 0};
  ULONG extendedError = 0;
  NTSTATUS result = command.ExecuteCommand(&block, data, length, &status, direction, &extendedError);
  if (!NT_SUCCESS(result)) return extendedError != 0 ? extendedError : MakeExtendedError(SiteCommandOut, result);
  if (status.Status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "command 0x%04X refused: status 0x%02X detail 0x%08X", code,
                status.Status, status.Detail);
    return MakeExtendedError(site, STATUS_DATA_ERROR);
  }
  return 0;
}

}  // namespace

ULONG CSensorCommand::WriteImageHeader(const UCHAR* header) {
  return RunDownloadCommand(*this, kWriteImageHeader, 0, const_cast<UCHAR*>(header), kHeaderLength, SENSOR_DATA_OUT,
                            SiteImageHeaderStatus);
}

ULONG CSensorCommand::WriteMemoryBlock(ULONG offset, ULONG length, const UCHAR* data) {
  return RunDownloadCommand(*this, kWriteMemoryBlock, offset, const_cast<UCHAR*>(data), length, SENSOR_DATA_OUT,
                            SiteMemoryBlockStatus);
}

ULONG CSensorCommand::ReadDownloadStatus(UCHAR* status) {
  return RunDownloadCommand(*this, kReadDownloadStatus, 0, status, 1, SENSOR_DATA_IN, SiteDownloadStatus);
}

ULONG CSensorCommand::WriteImage(const UCHAR* data, ULONG length) {
  ULONG offset = 0;
  while (offset < length) {
    const ULONG block = length - offset < kBlockLength ? length - offset : kBlockLength;
    ULONG result = WriteMemoryBlock(offset, block, data + offset);
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "image block at offset %u of %u: 0x%08X", offset, length,
                  result);
      return result;
    }
    offset += block;
  }
  return 0;
}

NTSTATUS DownloadImage(CSensorCommand& command, const UCHAR* image, ULONG length) {
  if (image == nullptr) return STATUS_INVALID_PARAMETER;
  if (length < kImageTailLength) return STATUS_INVALID_BUFFER_SIZE;
  ULONG result = command.WriteImageHeader(image + length - kImageTailLength);
  if (result != 0) return static_cast<NTSTATUS>(result);
  result = command.WriteImage(image, length);
  if (result != 0) return static_cast<NTSTATUS>(result);
  for (ULONG poll = 0; poll < kMaxPolls; ++poll) {
    UCHAR status = 0;
    result = command.ReadDownloadStatus(&status);
    if (result != 0) return static_cast<NTSTATUS>(result);
    if (status == kDownloadDone) return STATUS_SUCCESS;
    if (status == kDownloadFailed) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "the sensor refused the image of %u bytes", length);
      return static_cast<NTSTATUS>(DownloadFailedBySensor);
    }
    Sleep(kPollPauseMs);
  }
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "no download verdict after %u polls", kMaxPolls);
  return static_cast<NTSTATUS>(DownloadStillBusy);
}
