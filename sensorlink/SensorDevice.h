// The sensor behind one sensor link: what its capability block says, which command class serves
// it, and the state of the secure session. Made and initialised by SensorLinkCreate.
#pragma once

#include <windows.h>
#include <wdf.h>

#include "SensorCommand.h"
#include "UsbTransport.h"

class CSensorDevice {
 public:
  static constexpr ULONG CapabilityBlockSize = 8;

  CSensorDevice(WDFDEVICE device, CUsbTransport* transport);
  // Deletes the command object.
  ~CSensorDevice();
  CSensorDevice(const CSensorDevice&) = delete;
  CSensorDevice& operator=(const CSensorDevice&) = delete;

  // Reads the capability block (information block 13) before the process-wide lock is in use,
  // with the vendor request as the fallback; picks the command class; takes SensorIoLock into use;
  // sets the chunked connect-response read. Returns the status of the block's bulk exchange (0
  // when it went through, even if the sensor refused it and the vendor request answered), or
  // STATUS_MEMORY_NOT_ALLOCATED when no command object could be made (the lock is then not used).
  NTSTATUS Initialize();

  WDFDEVICE Device;
  CUsbTransport* Transport;          // not owned
  CSensorCommand* Command = nullptr;  // owned: CSensorCommand or CMultiHostSensorCommand
  UCHAR HostPublicKey[65] = {};       // the host key of the last connect request
  UCHAR HostNonce[32] = {};           // the nonce of the last connect or reconnect request
  ULONG MultiHost = 0;                // capability byte 0 bit 0
  ULONG ExtendedLength = 0;           // capability byte 2 bit 2: 62 / 94-byte match replies
  UCHAR CapabilityBlock[CapabilityBlockSize] = {};
  ULONG SecureSession = 0;            // 1 after the first successful secure connection
  // This device's initialisation took SensorIoLock into use; SensorLinkDestroy gives it back.
  bool UsesSensorIoLock = false;
};
