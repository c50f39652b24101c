// The service link: information blocks, identity and parameters, operating-mode commands, template
// list and deletion outside adapter requests, and flash maintenance. Made by SensorServiceCreate
// after the sensor link (whose lock it uses), freed by SensorServiceDestroy.
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

class CUsbTransport;
class CServiceSensorCommand;

class CSensorService {
 public:
  CUsbTransport* Transport = nullptr;  // owned
  WDFUSBDEVICE UsbDevice = nullptr;
  CServiceSensorCommand* Command = nullptr;  // owned

  // NTSTATUS: 0; STATUS_INVALID_PARAMETER for a null buffer or a length other than 8; else the
  // status of the vendor-request fallback.
  NTSTATUS ReadInfoBlock(UCHAR block, UCHAR* buffer, ULONG length);
  // The rest return 0 or an ExtendedError unless noted.
  NTSTATUS ReadSensorId(UCHAR* buffer, ULONG length);
  NTSTATUS ReadSensorParameters(UCHAR* parameters);  // 2 bytes
  NTSTATUS ReadOperatingMode(UCHAR* mode);           // the caller presets 0xFF
  // The list's length varies: `transferred` (when given) receives the bytes the sensor sent; the
  // rest of `buffer` is left as it was.
  NTSTATUS ReadTemplateList(UCHAR* buffer, ULONG length, ULONG* transferred = nullptr);
  NTSTATUS DeleteTemplate(UCHAR slot);  // 255 = every slot
  NTSTATUS InitializeSensor(UCHAR parameter);
  NTSTATUS SetSensorMode(UCHAR mode);
  NTSTATUS NotifyDisplayState(UCHAR state);
  NTSTATUS Deactivate();
  NTSTATUS ReportMatchSuccess();
  // NTSTATUS results.
  NTSTATUS EraseFlashRange();
  NTSTATUS SetFlashMarker();
  NTSTATUS RunFlashSequence();
};

NTSTATUS SensorServiceCreate(WDFUSBDEVICE usbDevice, CSensorService** service);
NTSTATUS SensorServiceDestroy(CSensorService* service);
