// The command object of the sensor link: builds the CommandBlock of every biometric, capture and
// template command, runs it under SensorIoLock, judges the status byte where the command calls
// for it and reports an NTSTATUS plus an ExtendedError (written on every failure, left alone on
// success). It also carries the locked vendor request, the raw exchange and the record channel of
// the edition channels.
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

#include "UsbTransport.h"

// One row of the command table: code, data direction and how the status byte is judged.
struct SensorCommandSpec {
  USHORT Code;
  ULONG Direction;    // SENSOR_DATA_OUT, SENSOR_DATA_IN, or 0 for none
  bool StatusJudged;  // a non-zero status byte fails the command with STATUS_DATA_ERROR
  ULONG StatusSite;
};

class CSensorCommand {
 public:
  static constexpr ULONG RecordBufferSize = 65536;

  explicit CSensorCommand(CUsbTransport* transport);

  // Virtual operations, in slot order; the multi-host class replaces them.
  virtual ~CSensorCommand();
  // Does nothing here.
  virtual NTSTATUS BindHostSlot();
  // 0x0A85: the 32-byte identity of the secure enrolment.
  virtual NTSTATUS SecureEnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                      ULONG* extendedError);
  // 0x0B85 with the 32-byte nonce, then 0x0C45 reading 74 or 94 bytes.
  virtual NTSTATUS SecureMatch(const UCHAR* nonce, ULONG nonceLength, UCHAR* reply, ULONG replyLength,
                               ULONG* extendedError);
  // 0x2185: the 32-byte identity of the enrolment.
  virtual NTSTATUS EnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength, ULONG* extendedError);
  // 0x2245: 62 bytes when asked for exactly 62, else 42.
  virtual NTSTATUS Match(UCHAR* reply, ULONG replyLength, ULONG* extendedError);
  // 0x1045: 34 bytes.
  virtual NTSTATUS CheckDuplicate(UCHAR secureFlag, UCHAR* reply, ULONG replyLength, ULONG* extendedError);

  NTSTATUS StartCapture(UCHAR purpose, ULONG* extendedError);
  NTSTATUS CancelCapture(UCHAR purpose, ULONG* extendedError);
  // Reads the 5-byte capture status and copies its first `length` (1 to 5) bytes.
  NTSTATUS GetCaptureStatus(UCHAR purpose, UCHAR* buffer, ULONG length, ULONG* extendedError);
  NTSTATUS CheckSample(UCHAR purpose, UCHAR* reply, ULONG replyLength, ULONG* extendedError);
  // The list's length varies with the sensor's slots: a shorter reply is no failure. The bytes
  // that came are in `buffer` and their count in `transferred` (when given); the rest of `buffer`
  // is left as it was.
  NTSTATUS ReadTemplateList(UCHAR* buffer, ULONG length, ULONG* extendedError, ULONG* transferred = nullptr);
  // Slot 255 deletes every slot.
  NTSTATUS DeleteTemplate(UCHAR slot, ULONG* extendedError);
  NTSTATUS EnrollBegin(UCHAR slot, ULONG* extendedError);
  // Reads the 32-byte enrolment nonce.
  NTSTATUS SecureEnrollBegin(UCHAR slot, UCHAR* reply, ULONG replyLength, ULONG* extendedError);
  // Writes 0x0606 and nothing else: the sensor restarts without a status phase. Returns 0 or the
  // ExtendedError of the failed write (not an NTSTATUS).
  ULONG RestartSensor();

  // The secure connection (SecureConnect.cpp). 0x0185 with the host nonce and public key, each
  // after its 16-bit length.
  NTSTATUS Connect(const UCHAR* nonce, ULONG nonceLength, const UCHAR* key, ULONG keyLength, ULONG* extendedError);
  // 0x0245: up to `length` bytes of the connect reply, in chunks of the chunk size when the sensor
  // asks for chunked reads. The reply may be shorter than the buffer: the bytes that came are in
  // `buffer` and their count in `transferred`; the rest of `buffer` is left as it was.
  NTSTATUS ReadConnectResponse(UCHAR* buffer, ULONG length, ULONG* extendedError, ULONG* transferred);
  // 0x0385 with the host nonce after its 16-bit length.
  NTSTATUS Reconnect(const UCHAR* nonce, ULONG nonceLength, ULONG* extendedError);
  // 0x0445: up to `length` bytes of the reconnect reply, as ReadConnectResponse reads.
  NTSTATUS ReadReconnectResponse(UCHAR* buffer, ULONG length, ULONG* extendedError, ULONG* transferred);

  // The firmware download (FirmwareDownload.cpp). Each returns the ExtendedError itself: 0 on
  // success, the exchange's code on a transfer failure, site | 23 when the sensor refuses.
  // 0x0186: the 8 image-header bytes.
  ULONG WriteImageHeader(const UCHAR* header);
  // 0x0386: `length` bytes (at most 1024) for image offset `offset`.
  ULONG WriteMemoryBlock(ULONG offset, ULONG length, const UCHAR* data);
  // 0x0746: the 1-byte download status (1 done, 0 failed, other values busy).
  ULONG ReadDownloadStatus(UCHAR* status);
  // The whole image in 1024-byte blocks; the first failing block ends it.
  ULONG WriteImage(const UCHAR* data, ULONG length);

  // Each holds SensorIoLock for its whole duration.
  NTSTATUS ExecuteCommand(const CommandBlock* block, PVOID data, ULONG dataLength, CommandStatus* status,
                          ULONG direction, ULONG* extendedError, ULONG* dataTransferred = nullptr);
  NTSTATUS ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                           PVOID buffer, ULONG bufferLength);
  // One bulk OUT of the request, then one bulk IN of up to `replyLength` bytes; `replyTransferred`
  // (optional) receives the bytes the read moved, so that a caller can tell a short reply.
  NTSTATUS RawExchange(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                       ULONG* replyTransferred = nullptr);
  // A record channel on the bulk pipes: direction SENSOR_DATA_IN receives, any other sends. A
  // record is received in two calls: its 5-byte header, then exactly the body length.
  NTSTATUS RecordIo(UCHAR* buffer, ULONG size, ULONG direction);

  // The connect-response read in chunks, as the sensor's capability block asks: a non-zero flag
  // with a chunk size of 0 leaves the read in one piece.
  void SetChunkedRead(ULONG chunkedRead, ULONG chunkSize) {
    ChunkedRead = chunkedRead;
    ChunkSize = chunkSize;
  }
  ULONG GetChunkedRead() const { return ChunkedRead; }
  ULONG GetChunkSize() const { return ChunkSize; }

 protected:
  // Builds the block, runs the exchange and judges the status byte when the command says so.
  // `dataTransferred` marks a reply whose length may vary (see CUsbTransport::ExchangeCommand).
  NTSTATUS RunCommand(const SensorCommandSpec& spec, UCHAR param1, UCHAR param2, PVOID data, ULONG dataLength,
                      ULONG* extendedError, ULONG* dataTransferred = nullptr);
  static NTSTATUS ArgumentError(ULONG site, NTSTATUS status, ULONG* extendedError);

  // The enrolment commits, match, secure match and duplicate check with the bytes that a
  // multi-host sensor needs: the commit payload followed by this host's slot and UUID
  // (`withHost`), and the host slot in the match and duplicate-check blocks (0 for one host).
  NTSTATUS CommitIdentity(bool secure, UCHAR subfactor, const UCHAR* identity, ULONG identityLength, bool withHost,
                          ULONG* extendedError);
  NTSTATUS MatchOnSlot(UCHAR hostSlot, UCHAR* reply, ULONG replyLength, ULONG* extendedError);
  NTSTATUS SecureMatchOnSlot(UCHAR hostSlot, const UCHAR* nonce, ULONG nonceLength, UCHAR* reply, ULONG replyLength,
                             ULONG* extendedError);
  NTSTATUS CheckDuplicateOnSlot(UCHAR secureFlag, UCHAR hostSlot, UCHAR* reply, ULONG replyLength,
                                ULONG* extendedError);

  CUsbTransport* Transport;       // not owned
  UCHAR HostSlotCapacity = 10;    // long template entries read by the host-slot binding
  UCHAR HostUuid[16] = {};        // filled by the multi-host binding
  UCHAR HostSlot = 0xFF;          // 0xFF until bound
  ULONG ChunkedRead = 0;          // connect-response read in chunks (from the capability block)
  ULONG ChunkSize = 0;
  UCHAR ConsoleSessionFlag = 0;   // the flag last sent with StartCapture

  // Record channel, changed only under SensorIoLock.
  ULONG RecordState = 1;          // 1 idle, 2 a record header has been handed out
  UCHAR RecordBuffer[RecordBufferSize] = {};
  ULONG RecordReceived = 0;       // bytes of the last bulk read
  ULONG RecordRemaining = 0;      // bytes of the record not yet handed out
};

// The console-session flag that capture and match commands carry: 1 while the console session is
// locked, 2 when it is unlocked, its state is unknown or the query fails.
UCHAR GetConsoleSessionFlag();
