// Driver entry, device add and the thin PnP/power callbacks that hand each event to the device
// object kept in the device context.
#include <windows.h>
#include <wdf.h>

#include "BioDev.h"
#include "DeviceContext.h"
#include "DriverUtil.h"
#include "Edition.h"
#include "Trace.h"
#include "winbio_types.h"


EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;

NTSTATUS CreateDevice(PWDFDEVICE_INIT deviceInit);
void TraceOsVersion();
void TraceCpuArchitecture();

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WPP_INIT_TRACING(driverObject, registryPath);

  char version[128] = {};
  FormatModuleFileVersion(version, sizeof(version), DriverModuleName);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver built %s %s", __DATE__, __TIME__);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver version %s", version);
  TraceOsVersion();
  TraceCpuArchitecture();

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = EvtDriverContextCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);

  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed %!STATUS!", status);
    WPP_CLEANUP(driverObject);
  }
  return status;
}

void TraceOsVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  WCHAR build[16] = {};  // at most 32 bytes are read
  DWORD size = sizeof(build);
  DWORD type = 0;
  if (RegQueryValueExW(key, u"CurrentBuild", nullptr, &type, reinterpret_cast<LPBYTE>(build), &size) != ERROR_SUCCESS)
    build[0] = 0;
  build[ARRAYSIZE(build) - 1] = 0;
  auto readDword = [key](LPCWSTR name) {
    DWORD value = 0;
    DWORD valueSize = sizeof(value);
    DWORD valueType = 0;
    if (RegQueryValueExW(key, name, nullptr, &valueType, reinterpret_cast<LPBYTE>(&value), &valueSize) !=
        ERROR_SUCCESS)
      value = 0;
    return value;
  };
  DWORD major = readDword(u"CurrentMajorVersionNumber");
  DWORD minor = readDword(u"CurrentMinorVersionNumber");
  DWORD ubr = readDword(u"UBR");
  RegCloseKey(key);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "OS version %u.%u build %d.%u", major, minor,
              _wtoi(build), ubr);
}

void TraceCpuArchitecture() {
  SYSTEM_INFO info = {};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor architecture x86");
      break;
    case PROCESSOR_ARCHITECTURE_ARM:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor architecture ARM");
      break;
    case PROCESSOR_ARCHITECTURE_AMD64:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor architecture x64");
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor architecture ARM64");
      break;
    default:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "processor architecture unknown (%u)",
                  static_cast<unsigned>(info.wProcessorArchitecture));
      break;
  }
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
  UNREFERENCED_PARAMETER(driver);
  return CreateDevice(deviceInit);
}

NTSTATUS CreateDevice(PWDFDEVICE_INIT deviceInit) {
  WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
  callbacks.EvtDeviceD0Entry = EvtDeviceD0Entry;
  callbacks.EvtDeviceD0Exit = EvtDeviceD0Exit;
  callbacks.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
  callbacks.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
  callbacks.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &callbacks);
  WdfDeviceInitSetIoType(deviceInit, WdfDeviceIoBuffered);
  WdfDeviceInitSetPowerPolicyOwnership(deviceInit, TRUE);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
  // The cleanup frees the context's rundown lock and event with the framework device.
  attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDeviceCreate failed %!STATUS!", status);
    return status;
  }
  PDEVICE_CONTEXT context = GetDeviceContext(device);
  context->ObjectIdleEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (context->ObjectIdleEvent == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "no rundown event: error %u", GetLastError());
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  InitializeCriticalSection(&context->ObjectLock);
  context->ObjectLockReady = TRUE;

  CBioDev* object = CreateEditionBioDev(device);
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "no device object");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Closed to requests until its start sequence has run (EvtDevicePrepareHardware opens it).
  context->DeviceObject = object;
  context->ObjectClosed = TRUE;

  status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr);
  if (NT_SUCCESS(status)) {
    status = object->CreateQueues();
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDeviceCreateDeviceInterface failed %!STATUS!", status);
  }
  if (!NT_SUCCESS(status)) {
    // Device add failed after the object was made: nothing will release its hardware, so it goes
    // here (queues already made belong to the framework device and go with it).
    context->DeviceObject = nullptr;
    delete object;
    return status;
  }
  context->DefaultQueue = object->DefaultQueue;
  context->SequentialQueue = object->SequentialQueue;
  return status;
}

void EvtDeviceContextCleanup(WDFOBJECT deviceObject) {
  PDEVICE_CONTEXT context = GetDeviceContext(reinterpret_cast<WDFDEVICE>(deviceObject));
  if (context == nullptr) return;
  // An object whose hardware was never released (a start that stopped before PrepareHardware).
  delete context->DeviceObject;
  context->DeviceObject = nullptr;
  if (context->ObjectLockReady) {
    DeleteCriticalSection(&context->ObjectLock);
    context->ObjectLockReady = FALSE;
  }
  if (context->ObjectIdleEvent != nullptr) {
    CloseHandle(context->ObjectIdleEvent);
    context->ObjectIdleEvent = nullptr;
  }
}

DeviceObjectUse::DeviceObjectUse(WDFDEVICE device) {
  PDEVICE_CONTEXT context = device != nullptr ? GetDeviceContext(device) : nullptr;
  if (context == nullptr || !context->ObjectLockReady) return;
  EnterCriticalSection(&context->ObjectLock);
  if (context->DeviceObject != nullptr && !context->ObjectClosed) {
    Object_ = context->DeviceObject;
    Context_ = context;
    if (context->ObjectUsers++ == 0) ResetEvent(context->ObjectIdleEvent);
  }
  LeaveCriticalSection(&context->ObjectLock);
}

DeviceObjectUse::~DeviceObjectUse() {
  if (Context_ == nullptr) return;
  EnterCriticalSection(&Context_->ObjectLock);
  if (--Context_->ObjectUsers == 0) SetEvent(Context_->ObjectIdleEvent);
  LeaveCriticalSection(&Context_->ObjectLock);
}

namespace {
// Closes the object to new users and waits until the callbacks that use it have returned.
void RunDownDeviceObject(PDEVICE_CONTEXT context) {
  if (!context->ObjectLockReady) return;
  EnterCriticalSection(&context->ObjectLock);
  context->ObjectClosed = TRUE;
  LeaveCriticalSection(&context->ObjectLock);
  WaitForSingleObject(context->ObjectIdleEvent, INFINITE);
}

// Stores a device object (or none), open to users or not. The PnP and power callbacks find a stored
// object either way; requests, cancel routines, stop callbacks and timers only an open one.
void SetDeviceObject(PDEVICE_CONTEXT context, CBioDev* object, bool open) {
  if (!context->ObjectLockReady) {
    context->DeviceObject = object;
    return;
  }
  EnterCriticalSection(&context->ObjectLock);
  context->DeviceObject = object;
  context->ObjectClosed = object == nullptr || !open;
  LeaveCriticalSection(&context->ObjectLock);
}
}  // namespace

void EvtDriverContextCleanup(WDFOBJECT driverObject) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver cleanup");
  WPP_CLEANUP(WdfDriverWdmGetDriverObject(reinterpret_cast<WDFDRIVER>(driverObject)));
}

CBioDev* GetDeviceObject(WDFDEVICE device) {
  PDEVICE_CONTEXT context = GetDeviceContext(device);
  if (context == nullptr) return nullptr;
  if (!context->ObjectLockReady) return context->DeviceObject;
  EnterCriticalSection(&context->ObjectLock);
  CBioDev* object = context->DeviceObject;
  LeaveCriticalSection(&context->ObjectLock);
  return object;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
  CBioDev* object = GetDeviceObject(device);
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "D0Entry without a device object");
    return STATUS_SUCCESS;
  }
  return object->D0Entry(previousState);
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
  CBioDev* object = GetDeviceObject(device);
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "D0Exit without a device object");
    return STATUS_SUCCESS;
  }
  return object->D0Exit(targetState);
}

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
  UNREFERENCED_PARAMETER(raw);
  UNREFERENCED_PARAMETER(translated);
  PDEVICE_CONTEXT context = GetDeviceContext(device);
  CBioDev* object = context->DeviceObject;
  if (object == nullptr && context->DefaultQueue != nullptr) {
    // A stop and restart destroyed the object of the previous start in ReleaseHardware; make a new
    // one on the same queues so that the restarted device serves requests again.
    object = CreateEditionBioDev(device);
    if (object == nullptr) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no device object for the restart");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->DefaultQueue = context->DefaultQueue;
    object->SequentialQueue = context->SequentialQueue;
    // The deletions still owed from before the stop come first, before any list sent later.
    object->CarryOverDeletions(context->CarriedDeletions, context->CarriedDeletionCount);
    context->CarriedDeletionCount = 0;
    SetDeviceObject(context, object, false);
  }
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "PrepareHardware without a device object");
    return STATUS_SUCCESS;
  }
  // The object takes requests only once its start sequence has run: a request that arrives
  // meanwhile (the default queue presents during a restart) finds no object and is answered so,
  // and nothing of it reaches a sensor that is still being started.
  NTSTATUS status = object->PrepareHardware();
  if (NT_SUCCESS(status)) {
    SetDeviceObject(context, object, true);
    object->ResumeDeletions();
  }
  return status;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated) {
  UNREFERENCED_PARAMETER(translated);
  PDEVICE_CONTEXT context = GetDeviceContext(device);
  CBioDev* object = context->DeviceObject;
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "ReleaseHardware without a device object");
    return STATUS_SUCCESS;
  }
  // Requests, cancel routines and stop callbacks that arrive from here on find no object; those
  // still running finish first, so nothing uses the object once it is gone.
  RunDownDeviceObject(context);
  NTSTATUS status = object->ReleaseHardware();
  // The deletions a stop left owed go to the object of the restart (a removal drops them).
  static_assert(sizeof(context->CarriedDeletions) >= sizeof(object->DeleteSlotList));
  context->CarriedDeletionCount = object->DeletionsLeft(context->CarriedDeletions, sizeof(context->CarriedDeletions));
  SetDeviceObject(context, nullptr, false);
  delete object;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "device object destroyed, release %!STATUS!", status);
  return status;
}

void EvtDeviceSurpriseRemoval(WDFDEVICE device) {
  CBioDev* object = GetDeviceObject(device);
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "surprise removal without a device object");
    return;
  }
  object->OnSurpriseRemoval();
}
