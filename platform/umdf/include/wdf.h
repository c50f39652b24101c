// The user-mode driver framework (version 2) as the driver sees it: objects and contexts, the
// driver, devices with PnP/power callbacks and S0 idle, queues, requests and cancellation.
#pragma once

#include "iomgr_api.h"
#include "win32_registry.h"
#include "kernel32_core.h"
#include "wintypes.h"

// Handles.
typedef struct WDFOBJECT__* WDFOBJECT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFQUEUE__* WDFQUEUE;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef struct WDFTIMER__* WDFTIMER;
typedef struct WDFMEMORY__* WDFMEMORY;
typedef struct WDFKEY__* WDFKEY;
typedef struct WDFCMRESLIST__* WDFCMRESLIST;
typedef PVOID WDFCONTEXT;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;

#define WDF_NO_OBJECT_ATTRIBUTES (static_cast<PWDF_OBJECT_ATTRIBUTES>(nullptr))
#define WDF_NO_HANDLE nullptr

typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

// Objects, attributes and typed contexts.
typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;
typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef void(EVT_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef void(EVT_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCSTR ContextName;
  size_t ContextSize;
  const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
  PVOID EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  std::memset(a, 0, sizeof(*a));
  a->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// One type-info record per context type; the accessor finds the context by it.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                            \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {                                 \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &WDF_##type##_TYPE_INFO, nullptr};    \
  inline type* accessor(WDFOBJECT handle) {                                                            \
    return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &WDF_##type##_TYPE_INFO));       \
  }                                                                                                    \
  template <class H>                                                                                   \
  inline type* accessor(H handle) {                                                                    \
    return accessor(reinterpret_cast<WDFOBJECT>(handle));                                              \
  }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)
#define WDF_TYPE_NAME_TO_TYPE_INFO(type) (&WDF_##type##_TYPE_INFO)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attr, type) \
  do {                                                      \
    WDF_OBJECT_ATTRIBUTES_INIT(attr);                       \
    (attr)->ContextTypeInfo = &WDF_##type##_TYPE_INFO;      \
  } while (0)
#define WdfObjectGetTypedContext(handle, type) \
  (static_cast<type*>(WdfObjectGetTypedContextWorker(reinterpret_cast<WDFOBJECT>(handle), &WDF_##type##_TYPE_INFO)))

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);
void WdfObjectDeleteImpl(WDFOBJECT object);
template <class H>
inline void WdfObjectDelete(H object) {
  WdfObjectDeleteImpl(reinterpret_cast<WDFOBJECT>(object));
}

// Driver.
typedef NTSTATUS(EVT_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef void(EVT_WDF_DRIVER_UNLOAD)(WDFDRIVER driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(WDF_DRIVER_CONFIG);
  c->EvtDriverDeviceAdd = add;
}

typedef NTSTATUS(DRIVER_INITIALIZE)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
extern "C" DRIVER_INITIALIZE DriverEntry;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver);
// Answers the calling deliverable's driver (the stub library keeps one per deliverable).
WDFDRIVER WdfGetDriver();
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);

// Power states.
typedef enum _WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE;
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum,
} DEVICE_POWER_STATE;
typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
  PowerActionDisplayOff,
} POWER_ACTION;

// Device PnP/power callbacks.
typedef NTSTATUS(EVT_WDF_DEVICE_D0_ENTRY)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
typedef NTSTATUS(EVT_WDF_DEVICE_D0_EXIT)(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
typedef NTSTATUS(EVT_WDF_DEVICE_PREPARE_HARDWARE)(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
typedef NTSTATUS(EVT_WDF_DEVICE_RELEASE_HARDWARE)(WDFDEVICE device, WDFCMRESLIST translated);
typedef void(EVT_WDF_DEVICE_SURPRISE_REMOVAL)(WDFDEVICE device);
typedef NTSTATUS(EVT_WDF_DEVICE_SELF_MANAGED_IO)(WDFDEVICE device);
typedef void(EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP)(WDFDEVICE device);
typedef NTSTATUS(EVT_WDF_DEVICE_QUERY_REMOVE)(WDFDEVICE device);
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;
typedef EVT_WDF_DEVICE_SURPRISE_REMOVAL* PFN_WDF_DEVICE_SURPRISE_REMOVAL;
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO* PFN_WDF_DEVICE_SELF_MANAGED_IO;
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP;
typedef EVT_WDF_DEVICE_QUERY_REMOVE* PFN_WDF_DEVICE_QUERY_REMOVE;

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PVOID EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PVOID EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
  PVOID EvtDeviceSelfManagedIoFlush;
  PFN_WDF_DEVICE_SELF_MANAGED_IO EvtDeviceSelfManagedIoInit;
  PFN_WDF_DEVICE_SELF_MANAGED_IO EvtDeviceSelfManagedIoSuspend;
  PFN_WDF_DEVICE_SELF_MANAGED_IO EvtDeviceSelfManagedIoRestart;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
  PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
  PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryStop;
  PVOID EvtDeviceUsageNotification;
  PVOID EvtDeviceRelationsQuery;
  PVOID EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

typedef enum _WDF_DEVICE_IO_TYPE {
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither,
  WdfDeviceIoBuffered,
  WdfDeviceIoDirect,
  WdfDeviceIoBufferedOrDirect,
} WDF_DEVICE_IO_TYPE;

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE ioType);
void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT init, BOOLEAN isPowerPolicyOwner);
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, PCUNICODE_STRING referenceString);
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClass, PCUNICODE_STRING referenceString,
                                      BOOLEAN enable);
POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE device);

// S0 idle.
typedef enum _WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
  IdleCapsInvalid = 0,
  IdleCannotWakeFromS0,
  IdleCanWakeFromS0,
  IdleUsbSelectiveSuspend,
} WDF_POWER_POLICY_S0_IDLE_CAPABILITIES;
typedef enum _WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
  IdleUserControlInvalid = 0,
  IdleDoNotAllowUserControl,
  IdleAllowUserControl,
} WDF_POWER_POLICY_S0_IDLE_USER_CONTROL;
typedef enum _WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
  DriverManagedIdleTimeout = 0,
  SystemManagedIdleTimeout,
  SystemManagedIdleTimeoutWithHint,
} WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE;

typedef struct _WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
  ULONG Size;
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
  DEVICE_POWER_STATE DxState;
  ULONG IdleTimeout;
  WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
  WDF_TRI_STATE Enabled;
  WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
  WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
  WDF_TRI_STATE ExcludeD3Cold;
} WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS;

inline void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS s,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
  std::memset(s, 0, sizeof(*s));
  s->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
  s->IdleCaps = caps;
  s->DxState = caps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceMaximum;
  s->IdleTimeout = 0;
  s->UserControlOfIdleSettings = IdleAllowUserControl;
  s->Enabled = WdfUseDefault;
  s->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
  s->IdleTimeoutType = DriverManagedIdleTimeout;
  s->ExcludeD3Cold = WdfUseDefault;
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings);
NTSTATUS WdfDeviceStopIdleNoTrack(WDFDEVICE device, BOOLEAN waitForD0);
void WdfDeviceResumeIdleNoTrack(WDFDEVICE device);
#define WdfDeviceStopIdle(device, waitForD0) WdfDeviceStopIdleNoTrack(device, waitForD0)
#define WdfDeviceResumeIdle(device) WdfDeviceResumeIdleNoTrack(device)

// Queues.
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
  WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef void(EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL)(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                 size_t inputBufferLength, ULONG ioControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef void(EVT_WDF_IO_QUEUE_IO_STOP)(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP* PFN_WDF_IO_QUEUE_IO_STOP;
typedef void(EVT_WDF_IO_QUEUE_IO_DEFAULT)(WDFQUEUE queue, WDFREQUEST request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;

typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
  PVOID EvtIoRead;
  PVOID EvtIoWrite;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PVOID EvtIoInternalDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  PVOID EvtIoResume;
  PVOID EvtIoCanceledOnQueue;
  union {
    struct {
      ULONG NumberOfPresentedRequests;
    } Parallel;
  } Settings;
  WDFDRIVER Driver;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(WDF_IO_QUEUE_CONFIG);
  c->PowerManaged = WdfUseDefault;
  c->DispatchType = dispatch;
  if (dispatch == WdfIoQueueDispatchParallel) c->Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFFu;
}
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  WDF_IO_QUEUE_CONFIG_INIT(c, dispatch);
  c->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);

// Requests.
typedef enum _WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0x0,
  WdfRequestTypeRead = 0x3,
  WdfRequestTypeWrite = 0x4,
  WdfRequestTypeDeviceControl = 0xE,
  WdfRequestTypeDeviceControlInternal = 0xF,
} WDF_REQUEST_TYPE;

typedef struct _WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
} WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;
static_assert(sizeof(WDF_REQUEST_PARAMETERS) == 40);
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Type) == 4);
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.OutputBufferLength) == 8);
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.InputBufferLength) == 16);
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.IoControlCode) == 24);
static_assert(offsetof(WDF_REQUEST_PARAMETERS, Parameters.DeviceIoControl.Type3InputBuffer) == 32);

inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
  std::memset(p, 0, sizeof(*p));
  p->Size = sizeof(WDF_REQUEST_PARAMETERS);
}

typedef void(EVT_WDF_REQUEST_CANCEL)(WDFREQUEST request);
typedef EVT_WDF_REQUEST_CANCEL* PFN_WDF_REQUEST_CANCEL;

#define WdfRequestStopActionSuspend 0x1u
#define WdfRequestStopActionPurge 0x2u
#define WdfRequestStopRequestCancelable 0x10000000u

void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters);
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, PVOID* buffer, size_t* length);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancelRoutine);
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);
void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue);

// Sx wake.
typedef enum _WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
  WakeUserControlInvalid = 0,
  WakeDoNotAllowUserControl,
  WakeAllowUserControl,
} WDF_POWER_POLICY_SX_WAKE_USER_CONTROL;

typedef struct _WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
  ULONG Size;
  DEVICE_POWER_STATE DxState;
  WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
  WDF_TRI_STATE Enabled;
  BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
  BOOLEAN IndicateChildWakeOnParentWake;
} WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS;

inline void WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS s) {
  std::memset(s, 0, sizeof(*s));
  s->Size = sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS);
  s->Enabled = WdfUseDefault;
  s->DxState = PowerDeviceMaximum;
  s->UserControlOfWakeSettings = WakeAllowUserControl;
}
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings);

// PnP capabilities.
typedef struct _WDF_DEVICE_PNP_CAPABILITIES {
  ULONG Size;
  WDF_TRI_STATE LockSupported;
  WDF_TRI_STATE EjectSupported;
  WDF_TRI_STATE Removable;
  WDF_TRI_STATE DockDevice;
  WDF_TRI_STATE UniqueID;
  WDF_TRI_STATE SilentInstall;
  WDF_TRI_STATE SurpriseRemovalOK;
  WDF_TRI_STATE HardwareDisabled;
  WDF_TRI_STATE NoDisplayInUI;
  ULONG Address;
  ULONG UINumber;
} WDF_DEVICE_PNP_CAPABILITIES, *PWDF_DEVICE_PNP_CAPABILITIES;

inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES c) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
  c->LockSupported = c->EjectSupported = c->Removable = c->DockDevice = c->UniqueID = c->SilentInstall =
      c->SurpriseRemovalOK = c->HardwareDisabled = c->NoDisplayInUI = WdfUseDefault;
  c->Address = 0xFFFFFFFFu;
  c->UINumber = 0xFFFFFFFFu;
}
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities);

// Device properties.
typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
} DEVICE_REGISTRY_PROPERTY;
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                PVOID propertyBuffer, PULONG resultLength);

// Timers.
typedef void(EVT_WDF_TIMER)(WDFTIMER timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

typedef struct _WDF_TIMER_CONFIG {
  ULONG Size;
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period;
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
  BOOLEAN UseHighResolutionTimer;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

inline void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER fn) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(WDF_TIMER_CONFIG);
  c->EvtTimerFunc = fn;
  c->AutomaticSerialization = TRUE;
}
// Relative time-outs in 100-ns units, negative as the framework expects (timers, send options).
inline LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG s) { return -static_cast<LONGLONG>(s * 10000000ull); }
inline LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000ull); }

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer);
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime);
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

// Registry.
#define PLUGPLAY_REGKEY_DEVICE 1u
#define PLUGPLAY_REGKEY_DRIVER 2u
#define WDF_REGKEY_DEVICE_SUBKEY 0x100u
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ULONG desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ULONG desiredAccess, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                                            WDFKEY* key);
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength, PVOID value,
                               PULONG valueLengthQueried, PULONG valueType);
NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value);
NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value);
NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType, ULONG valueLength,
                                PVOID value);
void WdfRegistryClose(WDFKEY key);

// The framework's stub entry, exported by every driver deliverable.
extern "C" NTSTATUS FxDriverEntryUm(PVOID binding, PVOID context, PDRIVER_OBJECT driverObject,
                                     PCUNICODE_STRING registryPath);
