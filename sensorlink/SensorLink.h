// The sensor link: the driver core's handle to the sensor for capture, the template-store and
// match requests, the secure connection, restart, image download, host-slot binding and the edition
// channels. Made by SensorLinkCreate, freed by SensorLinkDestroy; the caller owns the handle from
// the moment creation stores it, even when creation stops part-way.
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

class CUsbTransport;
class CSensorDevice;

class CSensorLink {
 public:
  CUsbTransport* Transport = nullptr;  // owned
  CSensorDevice* Device = nullptr;     // owned

  // Capture commands; 0 or the ExtendedError of the failing step.
  NTSTATUS StartCapture(UCHAR purpose);
  NTSTATUS CancelCapture(UCHAR purpose);
  NTSTATUS GetCaptureStatus(UCHAR purpose, UCHAR* status);  // 5 bytes
  NTSTATUS RestartSensor();
  // On a multi-host link binds this host to its template slots; 0 with nothing sent otherwise.
  NTSTATUS BindHostSlot();
  NTSTATUS DownloadImage(const UCHAR* image, ULONG length);
  // Serves IOCTL_MOC_CONNECT_SECURE and IOCTL_MOC_ENROLL_BEGIN .. IOCTL_MOC_DELETE_TEMPLATE and
  // completes them: 0 or the handler's ExtendedError. Any other code: STATUS_NOT_SUPPORTED with the
  // request untouched.
  NTSTATUS DispatchSensorIoctl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  // The edition channels.
  // One write of the request, one read of up to `replyLength` bytes; `replyTransferred` (optional)
  // receives the bytes that came.
  NTSTATUS RawExchange(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                       ULONG* replyTransferred = nullptr);
  NTSTATUS RecordIo(UCHAR* buffer, ULONG size, ULONG direction);
  // 1 once a secure connection was established on this link.
  ULONG SecureSessionFlag() const;
};

// 0, the status of the failing step, or STATUS_MEMORY_NOT_ALLOCATED when no handle could be made
// (*link null then).
NTSTATUS SensorLinkCreate(WDFDEVICE device, WDFUSBDEVICE usbDevice, CSensorLink** link);
// 0; STATUS_MEMORY_NOT_ALLOCATED for a null handle.
NTSTATUS SensorLinkDestroy(CSensorLink* link);
