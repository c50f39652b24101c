// The framework device's context: the link to the device object.
#pragma once

#include <wdf.h>

class CBioDev;

typedef struct _DEVICE_CONTEXT {
  CBioDev* DeviceObject;
  // The queues outlive the device object (they belong to the framework device): a device object
  // made again after a stop and restart takes them from here.
  WDFQUEUE DefaultQueue;
  WDFQUEUE SequentialQueue;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

CBioDev* GetDeviceObject(WDFDEVICE device);

EVT_WDF_REQUEST_CANCEL EvtRequestCancel;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControlDefault;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControlSequential;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoStop;
