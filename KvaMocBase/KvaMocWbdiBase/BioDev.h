// The driver's device object: one per sensor, the base of every edition's device class.
#pragma once

#include <windows.h>
#include <wdf.h>

class CBioDev {
 public:
  explicit CBioDev(WDFDEVICE device);
  // Virtual so that an edition's object is destroyed whole through a CBioDev pointer.
  virtual ~CBioDev();

  // Virtual operations, in slot order.
  virtual NTSTATUS PrepareHardware();
  virtual NTSTATUS ForwardToSequentialQueue(WDFREQUEST request);
  virtual void CancelCapture(WDFREQUEST request);
  virtual void CaptureData(WDFREQUEST request);
  virtual NTSTATUS DeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  virtual NTSTATUS SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  virtual void GetRequestBuffers(WDFREQUEST request, PVOID* input, size_t* inputLength, PVOID* output,
                                 size_t* outputLength);

  NTSTATUS CreateQueues();
  NTSTATUS ReleaseHardware();
  NTSTATUS D0Entry(WDF_POWER_DEVICE_STATE previousState);
  NTSTATUS D0Exit(WDF_POWER_DEVICE_STATE targetState);
  void SurpriseRemoval();

  WDFDEVICE Device;
  WDFQUEUE DefaultQueue = nullptr;
  WDFQUEUE SequentialQueue = nullptr;
  // Upper-case hex SHA-256 of the sensor's identifier; the first argument of the object's traces.
  char SensorIdHashText[65] = {};
};

// Made by each edition (its device class); an edition that has none yields no object.
CBioDev* CreateEditionBioDev(WDFDEVICE device);
