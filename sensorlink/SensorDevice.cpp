/*
 * Reads the sensor's 8-byte capability block and sets up the link from it. Initialize first reads
 * information block 13 over the bulk pipes without SensorIoLock, since the lock is not yet in use.
 * When that exchange fails or its status byte is non-zero, it falls back to a vendor control
 * request. Bits of the block then pick the command class (multi-host or single host), the
 * extended-length flag and the chunked connect-response read. The lock is taken into use only
 * after the command object exists, so a failed allocation leaves the lock's user count untouched.
 */
#include "SensorDevice.h"

#include <new>

#include "MultiHostSensorCommand.h"
#include "SensorIoLock.h"
#include "SensorLinkTrace.h"

namespace {

constexpr USHORT kReadInfoBlock = 0x0640;
constexpr UCHAR kCapabilityBlockNumber = 13;
constexpr UCHAR kVendorIn = 0xC0;
constexpr UCHAR kVendorReadInfoBlock = 0x07;
constexpr UCHAR kMultiHostBit = 0x01;        // byte 0
constexpr UCHAR kChunkedReadBits = 0x07;     // byte 1
constexpr UCHAR kExtendedLengthBit = 0x04;   // byte 2
constexpr ULONG kChunkSize = 1024;

}  // namespace

CSensorDevice::CSensorDevice(WDFDEVICE device, CUsbTransport* transport) : Device(device), Transport(transport) {}

CSensorDevice::~CSensorDevice() { delete Command; }

NTSTATUS CSensorDevice::Initialize() {
  // The lock does not exist yet: the exchange runs without it.
  RtlZeroMemory(CapabilityBlock, sizeof(CapabilityBlock));
  CommandBlock block;
  InitCommandBlock(&block, kReadInfoBlock, kCapabilityBlockNumber, 0, CapabilityBlockSize);
  CommandStatus status = {0, 0};
  ULONG extendedError = 0;
  const NTSTATUS exchange = Transport->ExchangeCommand(&block, CapabilityBlock, CapabilityBlockSize, &status,
                                                       SENSOR_DATA_IN, &extendedError);
  // A non-zero status byte counts as a failure even when the exchange went through; `exchange`
  // then keeps its success code, and that is what Initialize returns.
  if (!NT_SUCCESS(exchange) || status.Status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK,
                "capability block read %!STATUS! (0x%08X), status 0x%02X detail 0x%08X: vendor request", exchange,
                extendedError, status.Status, status.Detail);
    // Bytes of a refused or broken read are no capability block: only the vendor request's count.
    RtlZeroMemory(CapabilityBlock, sizeof(CapabilityBlock));
    NTSTATUS vendor = Transport->ControlTransfer(kVendorIn, kVendorReadInfoBlock, kCapabilityBlockNumber, 0,
                                                 CapabilityBlockSize, CapabilityBlock, CapabilityBlockSize);
    if (!NT_SUCCESS(vendor)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "capability block vendor request %!STATUS!", vendor);
      // A failed vendor request leaves every bit clear: one host, 42-byte match replies and no
      // chunked read.
      RtlZeroMemory(CapabilityBlock, sizeof(CapabilityBlock));
    }
  }
  MultiHost = (CapabilityBlock[0] & kMultiHostBit) != 0 ? 1 : 0;
  ExtendedLength = (CapabilityBlock[2] & kExtendedLengthBit) != 0 ? 1 : 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK,
              "capability block %02X %02X %02X %02X %02X %02X %02X %02X: multi-host %u, extended length %u",
              CapabilityBlock[0], CapabilityBlock[1], CapabilityBlock[2], CapabilityBlock[3], CapabilityBlock[4],
              CapabilityBlock[5], CapabilityBlock[6], CapabilityBlock[7], MultiHost, ExtendedLength);

  Command = MultiHost != 0 ? new (std::nothrow) CMultiHostSensorCommand(Transport)
                           : new (std::nothrow) CSensorCommand(Transport);
  if (Command == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;

  // Counted: a second sensor link of the process shares the lock with the first.
  SensorIoLockInitialize();
  UsesSensorIoLock = true;

  const UCHAR chunked = CapabilityBlock[1] & kChunkedReadBits;
  // Only the value 1 in bits 0 to 2 gets 1024-byte chunks. A value of 3, for example, sets chunked
  // reading with a chunk size of 0, which keeps the read in one piece.
  if (chunked != 0) Command->SetChunkedRead(1, chunked == 1 ? kChunkSize : 0);
  return exchange;
}
