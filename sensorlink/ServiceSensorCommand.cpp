/*
 * Carries out the service link's maintenance commands. Most use the base command set's bulk
 * exchange, and two of them fall back to vendor control requests on endpoint 0. The
 * information-block read and each sector erase first try the command block, then send one vendor
 * request when the transfer fails or the sensor's status byte is nonzero. Flash maintenance needs
 * two calls in order. SetFlashMarker saves the two bytes at MarkerAddress, sets MarkerSaved and
 * writes the marker. RunFlashSequence then checks the marker, runs the register program, polls the
 * controller and writes the saved bytes back.
 */
#include "ServiceSensorCommand.h"

#include "ExtendedError.h"
#include "SensorLinkTrace.h"

namespace {

// Only Code is used. ReadInfoBlock builds and executes its block itself so that it can inspect the
// status and fall back.
constexpr SensorCommandSpec kReadInfoBlock{0x0640, SENSOR_DATA_IN, false, 0};
constexpr SensorCommandSpec kReadSensorId{0x1646, SENSOR_DATA_IN, true, SiteSensorIdStatus};
constexpr SensorCommandSpec kReadSensorParameters{0x0D45, SENSOR_DATA_IN, true, SiteParametersStatus};
constexpr SensorCommandSpec kReadOperatingMode{0x0E46, SENSOR_DATA_IN, true, SiteOperatingModeStatus};
constexpr SensorCommandSpec kInitializeSensor{0x1305, 0, true, SiteInitializeStatus};
constexpr SensorCommandSpec kSetSensorMode{0x1605, 0, true, SiteSensorModeStatus};
constexpr SensorCommandSpec kNotifyDisplayState{0x1705, 0, true, SiteDeactivateStatus};
constexpr SensorCommandSpec kDeactivate{0x1505, 0, true, SiteDeactivateStatus};
constexpr SensorCommandSpec kReportMatchSuccess{0x1105, 0, true, SiteMatchSuccessStatus};
// The erase block carries no parameters; the sector goes into its Address field.
constexpr USHORT kEraseSector = 0x0500;

constexpr ULONG kParametersLength = 2;
constexpr ULONG kMaxDataLength = 0xFFFF;  // the block's length field is 16 bits

// Vendor requests on endpoint 0.
constexpr UCHAR kVendorIn = 0xC0;
constexpr UCHAR kVendorOut = 0x40;
constexpr UCHAR kVendorReadInfoBlock = 0x07;
constexpr UCHAR kVendorEraseSector = 0x33;
constexpr UCHAR kVendorWriteMemory = 0x40;
constexpr UCHAR kVendorReadMemory = 0x41;

// The flash range that the erase covers, sector by sector.
constexpr ULONG kFirstSector = 0xEB000;
// The loop is inclusive: (0x1F8000 - 0xEB000) / 0x1000 + 1 = 270 sectors.
constexpr ULONG kLastSector = 0x1F8000;
constexpr ULONG kSectorSize = 0x1000;

// The marker and the flash controller.
constexpr UCHAR kMarker[2] = {0x1C, 0x02};
constexpr ULONG kRegisterBase = 0x40000000;
// This is 0x4000002C, the same register that the program's last entry (offset 0x2C) writes
// kControlStart to.
constexpr ULONG kControlRegister = kRegisterBase + 0x2C;
constexpr ULONG kControlStart = 0x82;
constexpr ULONG kControlAbort = 4;
constexpr UCHAR kControlDone = 0x40;
constexpr UCHAR kControlError = 0x08;
// This allows at most 999 sleeps of 10 ms, so roughly 10 s plus the time taken by the reads.
constexpr int kMaxPolls = 1000;
constexpr DWORD kPollIntervalMs = 10;

// Offset is relative to kRegisterBase; Value is written as four little-endian bytes.
struct RegisterWrite {
  ULONG Offset;
  ULONG Value;
};
// The flash controller's program, in order; the start command comes last.
constexpr RegisterWrite kFlashProgram[] = {
    {0x34, 6}, {0x38, 0}, {0x30, 0}, {0x44, 1},    {0x48, 0}, {0x4C, 2},    {0x40, 2}, {0x54, 5},
    {0x58, 0}, {0x50, 6}, {0x80, 1}, {0x78, 0x20034000}, {0x7C, 2}, {0x98, 0xFF}, {0x2C, kControlStart},
};

}  // namespace

CServiceSensorCommand::CServiceSensorCommand(CUsbTransport* transport) : CSensorCommand(transport) {}

CServiceSensorCommand::~CServiceSensorCommand() = default;

// ---- Information, identity and modes ----

NTSTATUS CServiceSensorCommand::ReadInfoBlock(UCHAR block, UCHAR* buffer, ULONG length) {
  // Nothing is sent for a bad argument.
  if (buffer == nullptr || length != InfoBlockSize) return STATUS_INVALID_PARAMETER;
  CommandBlock command;
  InitCommandBlock(&command, kReadInfoBlock.Code, block, 0, InfoBlockSize);
  CommandStatus status = {0, 0};
  ULONG ext = 0;
  NTSTATUS result = ExecuteCommand(&command, buffer, InfoBlockSize, &status, SENSOR_DATA_IN, &ext);
  // Success needs both the transfer and a status byte of 0; a refused command whose transfer
  // succeeded still falls back.
  if (NT_SUCCESS(result) && status.Status == 0) return STATUS_SUCCESS;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK,
              "information block %u read %!STATUS! (0x%08X), status 0x%02X detail 0x%08X: vendor request", block,
              result, ext, status.Status, status.Detail);
  // Bytes of a refused read are no block: the buffer holds the vendor request's 8 bytes or zeros.
  RtlZeroMemory(buffer, InfoBlockSize);
  // The request uses wValue = block number, wIndex 0 and wLength 8. Its status is the result, and
  // a short reply comes back from ControlTransfer as STATUS_INFO_LENGTH_MISMATCH with the buffer
  // already zeroed.
  result = ControlTransfer(kVendorIn, kVendorReadInfoBlock, block, 0, InfoBlockSize, buffer, InfoBlockSize);
  if (!NT_SUCCESS(result)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "information block %u vendor request %!STATUS!", block, result);
    // This zeroing covers the other failures, which can leave partial bytes behind.
    RtlZeroMemory(buffer, InfoBlockSize);
  }
  return result;
}

NTSTATUS CServiceSensorCommand::ReadSensorId(UCHAR* buffer, ULONG length, ULONG* extendedError) {
  // ArgumentError records the site for the caller.
  if (buffer == nullptr) return ArgumentError(SiteSensorIdArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The block cannot announce more than 65535 bytes.
  if (length == 0 || length > kMaxDataLength)
    return ArgumentError(SiteSensorIdArgs, STATUS_INVALID_BUFFER_SIZE, extendedError);
  // The bound above keeps the length within 16 bits, so for example 0x10000 is refused before
  // anything is sent.
  return RunCommand(kReadSensorId, 0, 0, buffer, length, extendedError);
}

NTSTATUS CServiceSensorCommand::ReadSensorParameters(UCHAR* parameters, ULONG* extendedError) {
  if (parameters == nullptr) return ArgumentError(SiteParametersArgs, STATUS_INVALID_PARAMETER, extendedError);
  // The buffer is zeroed first, so a failed read leaves zeros rather than stale bytes.
  RtlZeroMemory(parameters, kParametersLength);
  return RunCommand(kReadSensorParameters, 0, 0, parameters, kParametersLength, extendedError);
}

NTSTATUS CServiceSensorCommand::ReadOperatingMode(UCHAR* mode, ULONG* extendedError) {
  // The byte is read into the caller's preset even when the sensor refuses the command.
  if (mode == nullptr) return STATUS_INVALID_PARAMETER;
  return RunCommand(kReadOperatingMode, 0, 0, mode, 1, extendedError);
}

NTSTATUS CServiceSensorCommand::InitializeSensor(UCHAR parameter, ULONG* extendedError) {
  // Commands of this kind have no data phase; the single byte travels as the first command
  // parameter.
  return RunCommand(kInitializeSensor, parameter, 0, nullptr, 0, extendedError);
}

NTSTATUS CServiceSensorCommand::SetSensorMode(UCHAR mode, ULONG* extendedError) {
  return RunCommand(kSetSensorMode, mode, 0, nullptr, 0, extendedError);
}

NTSTATUS CServiceSensorCommand::NotifyDisplayState(UCHAR state, ULONG* extendedError) {
  return RunCommand(kNotifyDisplayState, state, 0, nullptr, 0, extendedError);
}

NTSTATUS CServiceSensorCommand::Deactivate(ULONG* extendedError) {
  return RunCommand(kDeactivate, 0, 0, nullptr, 0, extendedError);
}

NTSTATUS CServiceSensorCommand::ReportMatchSuccess(ULONG* extendedError) {
  return RunCommand(kReportMatchSuccess, 0, 0, nullptr, 0, extendedError);
}

// ---- Flash maintenance ----

NTSTATUS CServiceSensorCommand::EraseFlashRange() {
  for (ULONG sector = kFirstSector; sector <= kLastSector; sector += kSectorSize) {
    CommandBlock command;
    InitCommandBlock(&command, kEraseSector, 0, 0, 0);
    // The sector's address goes into the block itself rather than into the parameters.
    command.Address = sector;
    CommandStatus status = {0, 0};
    ULONG ext = 0;
    // Direction 0 with no buffer sends only the block and reads the status.
    NTSTATUS result = ExecuteCommand(&command, nullptr, 0, &status, 0, &ext);
    if (NT_SUCCESS(result) && status.Status == 0) continue;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "sector 0x%06X erase %!STATUS! (0x%08X), detail 0x%08X", sector,
                result, ext, status.Detail);
    // The sector is split as wValue = (sector << 8) & 0xFFFF and wIndex = (sector >> 8) & 0xFFFF.
    // For 0xEB000 this gives wValue 0 and wIndex 0x0EB0. Because the sectors are 4 KB aligned,
    // wValue is 0 for the whole range.
    result = ControlTransfer(kVendorOut, kVendorEraseSector, static_cast<USHORT>((sector << 8) & 0xFFFF),
                             static_cast<USHORT>((sector >> 8) & 0xFFFF), 0, nullptr, 0);
    if (!NT_SUCCESS(result)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "sector 0x%06X vendor erase %!STATUS!: range stopped", sector,
                  result);
      // Sectors before this one stay erased, and a sector whose command failed but whose vendor
      // erase succeeded lets the loop go on.
      return result;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CServiceSensorCommand::ReadMemory(ULONG address, UCHAR* buffer, USHORT count) {
  // The address is split into its low 16 bits (wValue) and high 16 bits (wIndex). For example,
  // 0x4000002C gives wValue 0x002C and wIndex 0x4000.
  return ControlTransfer(kVendorIn, kVendorReadMemory, static_cast<USHORT>(address & 0xFFFF),
                         static_cast<USHORT>(address >> 16), count, buffer, count);
}

NTSTATUS CServiceSensorCommand::WriteMemory(ULONG address, const UCHAR* buffer, USHORT count) {
  return ControlTransfer(kVendorOut, kVendorWriteMemory, static_cast<USHORT>(address & 0xFFFF),
                         static_cast<USHORT>(address >> 16), count, const_cast<UCHAR*>(buffer), count);
}

NTSTATUS CServiceSensorCommand::WriteRegister(ULONG address, ULONG value) {
  // For example, 0x20034000 is sent as 00 40 03 20.
  const UCHAR bytes[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                          static_cast<UCHAR>(value >> 24)};
  return WriteMemory(address, bytes, sizeof(bytes));
}

void CServiceSensorCommand::RestoreMarker() {
  // The result is only traced, so error paths keep their own status for the caller.
  NTSTATUS status = WriteMemory(MarkerAddress, SavedMarker, sizeof(SavedMarker));
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "marker bytes %02X %02X written back %!STATUS!", SavedMarker[0],
              SavedMarker[1], status);
}

NTSTATUS CServiceSensorCommand::SetFlashMarker() {
  UCHAR saved[2] = {};
  for (ULONG i = 0; i < sizeof(saved); ++i) {
    // The two bytes are read one at a time, at MarkerAddress and MarkerAddress + 1. A failure here
    // leaves SavedMarker and MarkerSaved from any earlier call unchanged.
    NTSTATUS status = ReadMemory(MarkerAddress + i, &saved[i], 1);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "marker byte %u not read %!STATUS!", i, status);
      return status;
    }
  }
  SavedMarker[0] = saved[0];
  SavedMarker[1] = saved[1];
  // MarkerSaved is set before the marker is written, so a later RunFlashSequence can still restore
  // the saved bytes after a failed marker write.
  MarkerSaved = true;
  NTSTATUS status = WriteMemory(MarkerAddress, kMarker, sizeof(kMarker));
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "marker not written %!STATUS!", status);
  return status;
}

NTSTATUS CServiceSensorCommand::RunFlashSequence() {
  // Without bytes saved from the device there is nothing to restore: writing them would put
  // arbitrary bytes into its memory.
  if (!MarkerSaved) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "flash sequence without a marker set before");
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR marker[2] = {};
  NTSTATUS status = ReadMemory(MarkerAddress, marker, sizeof(marker));
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "marker not read %!STATUS!", status);
    RestoreMarker();
    return status;
  }
  // The controller program runs only while 1C 02 is still at MarkerAddress; otherwise the saved
  // bytes are written back and nothing is programmed.
  if (marker[0] != kMarker[0] || marker[1] != kMarker[1]) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "marker gone (%02X %02X): no flash sequence", marker[0],
                marker[1]);
    RestoreMarker();
    return STATUS_UNSUCCESSFUL;
  }

  // The results of the program's writes are not examined: the poll tells how it went.
  for (const RegisterWrite& w : kFlashProgram) WriteRegister(kRegisterBase + w.Offset, w.Value);

  // The result starts as failure; only the branch that sees the done bit and no error bit sets
  // success.
  NTSTATUS result = STATUS_UNSUCCESSFUL;
  for (int poll = 1; poll <= kMaxPolls; ++poll) {
    UCHAR control = 0;
    status = ReadMemory(kControlRegister, &control, 1);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "flash controller poll %d not read %!STATUS!", poll, status);
      break;
    }
    if ((control & kControlDone) != 0) {
      // The error bit is judged on this second read of the register, not on the read that showed
      // the done bit.
      status = ReadMemory(kControlRegister, &control, 1);
      if (NT_SUCCESS(status) && (control & kControlError) == 0) {
        result = STATUS_SUCCESS;
      } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "flash controller ended with 0x%02X %!STATUS!", control,
                    status);
      }
      break;
    }
    // The last poll ends without sleeping.
    if (poll == kMaxPolls) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "flash controller not done after %d polls", kMaxPolls);
      break;
    }
    Sleep(kPollIntervalMs);
  }
  // The abort is written on any failure, including a failed poll read; its own result is ignored.
  if (!NT_SUCCESS(result)) WriteRegister(kControlRegister, kControlAbort);
  // The saved bytes are written back on success as well as on failure.
  RestoreMarker();
  return result;
}
