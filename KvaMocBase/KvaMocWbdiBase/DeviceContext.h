// The framework device's context: the link to the device object.
#pragma once

#include <windows.h>
#include <wdf.h>

class CBioDev;

typedef struct _DEVICE_CONTEXT {
  CBioDev* DeviceObject;
  // The queues outlive the device object (they belong to the framework device): a device object
  // made again after a stop and restart takes them from here.
  WDFQUEUE DefaultQueue;
  WDFQUEUE SequentialQueue;
  // Rundown of the device object. Queue callbacks, cancel routines and stop callbacks take a use of
  // the object for as long as they run; the release of the hardware first closes the object to new
  // users, then waits until the last one has left before the object goes.
  CRITICAL_SECTION ObjectLock;
  HANDLE ObjectIdleEvent;  // manual reset; set while no callback uses the object
  LONG ObjectUsers;
  BOOLEAN ObjectClosed;    // no new user gets the object
  BOOLEAN ObjectLockReady;
  // The template deletions still owed when a stop released the device object, in order: the
  // device object made for the restart deletes them (a removal drops them with the device).
  UCHAR CarriedDeletions[256 + 1];
  ULONG CarriedDeletionCount;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

CBioDev* GetDeviceObject(WDFDEVICE device);

// A use of the device object for the length of one callback: the object, or null when there is
// none or its hardware is being released. The object stays alive while the use is held.
class DeviceObjectUse {
 public:
  explicit DeviceObjectUse(WDFDEVICE device);
  ~DeviceObjectUse();
  DeviceObjectUse(const DeviceObjectUse&) = delete;
  DeviceObjectUse& operator=(const DeviceObjectUse&) = delete;
  CBioDev* Object() const { return Object_; }

 private:
  PDEVICE_CONTEXT Context_ = nullptr;
  CBioDev* Object_ = nullptr;
};

EVT_WDF_REQUEST_CANCEL EvtRequestCancel;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControlDefault;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControlSequential;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoStop;
