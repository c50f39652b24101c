// The USB transport to the sensor: pipe discovery on interface 0, synchronous bulk transfers,
// vendor control transfers on endpoint 0, and the command exchange of the sensor's bulk protocol
// (a 12-byte CommandBlock, an optional data phase, a 5-byte StatusBlock).
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

#pragma pack(push, 1)
// Sent alone in one bulk OUT transfer at the start of every command. Every byte that a command
// does not name is 0. Multi-byte fields are little-endian.
struct CommandBlock {
  UCHAR Flags;        // 0x80 host-to-sensor data phase follows, 0x40 sensor-to-host; low nibble = group
  UCHAR Opcode;       // opcode within the group
  UCHAR Param1;       // per command: purpose, slot, subfactor, block number, mode, flag
  UCHAR Param2;       // per command: console-session flag or host slot
  UCHAR Reserved;
  UCHAR MemorySpace;  // 3 for the image header and memory writes, else 0
  ULONG Address;      // device address, offset into a chunked reply, or flash sector address
  USHORT Length;      // length of the data phase; 0 when there is none
};
// Read in one bulk IN transfer after every command that has a status phase.
struct StatusBlock {
  UCHAR Status;  // 0 = success; anything else = the sensor refused or failed the command
  ULONG Detail;  // for the trace only
};
#pragma pack(pop)
static_assert(sizeof(CommandBlock) == 12);
static_assert(offsetof(CommandBlock, MemorySpace) == 5 && offsetof(CommandBlock, Address) == 6);
static_assert(offsetof(CommandBlock, Length) == 10);
static_assert(sizeof(StatusBlock) == 5 && offsetof(StatusBlock, Detail) == 1);

// A command is named by bytes 0 and 1 of its block read as a little-endian 16-bit value:
// command 0x0645 has Flags = 0x45, Opcode = 0x06.
inline void InitCommandBlock(CommandBlock* block, USHORT code, UCHAR param1, UCHAR param2, USHORT length) {
  RtlZeroMemory(block, sizeof(*block));
  block->Flags = static_cast<UCHAR>(code & 0xFF);
  block->Opcode = static_cast<UCHAR>(code >> 8);
  block->Param1 = param1;
  block->Param2 = param2;
  block->Length = length;
}

// Data-phase direction of an exchange (separate from the block's flags); any other value means
// no data phase.
constexpr ULONG SENSOR_DATA_OUT = 0x10;
constexpr ULONG SENSOR_DATA_IN = 0x20;

// The status byte widened to 32 bits and the detail word, as the exchange hands them over.
struct CommandStatus {
  ULONG Status;
  ULONG Detail;
};

class CUsbTransport {
 public:
  explicit CUsbTransport(WDFUSBDEVICE usbDevice);
  // Does nothing: the USB objects belong to the framework.
  ~CUsbTransport();
  CUsbTransport(const CUsbTransport&) = delete;
  CUsbTransport& operator=(const CUsbTransport&) = delete;

  // Reads the device information and keeps its traits word.
  NTSTATUS RetrieveDeviceTraits();
  // Finds the bulk pair and the interrupt pipes 0x83 and 0x84 of interface 0.
  NTSTATUS SelectPipes();
  // One synchronous transfer on bulk OUT / bulk IN, 30 s; a failed transfer resets its pipe.
  NTSTATUS BulkWrite(const void* buffer, ULONG length, ULONG* transferred);
  NTSTATUS BulkRead(void* buffer, ULONG length, ULONG* transferred);
  // One synchronous vendor request on endpoint 0, 5 s; no data stage when `buffer` is NULL or
  // `bufferLength` is 0. A device-to-host request must bring all `bufferLength` bytes: a shorter
  // reply fails with STATUS_INFO_LENGTH_MISMATCH and leaves `buffer` zeroed.
  NTSTATUS ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                           PVOID buffer, ULONG bufferLength);
  // One whole exchange, without SensorIoLock. A failing transfer gives its NTSTATUS and
  // `extendedError` = site << 16 | its Win32 error; success leaves `extendedError` alone, whatever
  // the status byte says.
  // An IN data phase is a fixed-size reply unless `dataTransferred` is given: a reply that comes
  // up short fails the exchange at the data-phase site with STATUS_INFO_LENGTH_MISMATCH, and none
  // of it reaches `data`. With `dataTransferred` the reply may be shorter than `dataLength`: the
  // bytes that came are in `data`, their count in `dataTransferred`, and the rest of `data` is
  // left as it was.
  NTSTATUS ExchangeCommand(const CommandBlock* block, PVOID data, ULONG dataLength, CommandStatus* status,
                           ULONG direction, ULONG* extendedError, ULONG* dataTransferred = nullptr);

  ULONG GetDeviceTraits() const { return DeviceTraits; }
  WDFUSBPIPE GetBulkInPipe() const { return BulkInPipe; }
  WDFUSBPIPE GetBulkOutPipe() const { return BulkOutPipe; }
  WDFUSBPIPE GetInterruptPipe83() const { return InterruptPipe83; }
  WDFUSBPIPE GetInterruptPipe84() const { return InterruptPipe84; }

 private:
  // `whole`: a read that brings fewer than `length` bytes fails (see ExchangeCommand); `phase`: a
  // phase after the command block, whose pipe is reset even when it fails on the host's side.
  NTSTATUS BulkTransfer(WDFUSBPIPE pipe, bool write, void* buffer, ULONG length, ULONG* transferred,
                        bool whole = false, bool phase = false);
  // Drops what the sensor queued on the pipe, or a phase it still awaits there.
  void ResetPipe(WDFUSBPIPE pipe);

  WDFUSBDEVICE UsbDevice;
  ULONG DeviceTraits = 0;  // 0 until read, and after a failed read
  WDFUSBPIPE BulkInPipe = nullptr;
  WDFUSBPIPE BulkOutPipe = nullptr;
  WDFUSBPIPE InterruptPipe83 = nullptr;  // recorded only: the driver core runs its own reader on it
  WDFUSBPIPE InterruptPipe84 = nullptr;
  WDFUSBINTERFACE UsbInterface = nullptr;
};
