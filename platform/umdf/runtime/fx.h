// The runtime's object model. Every field that changes after creation is guarded by the
// scheduler lock (platform::core::schedMutex()); product code never runs while the runtime holds it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/iomgr.h"
#include "platform/umdf.h"
#include "platform/usb/UsbPort.h"
#include "platform/worker.h"
#include "wdf.h"

struct _DRIVER_OBJECT {
  platform::umdf::DriverBinding* binding;
};

namespace platform::umdf {

enum class ObjType { Driver, Device, Queue, Request, Timer, Memory, Key, UsbDevice, UsbInterface, UsbPipe };
const char* objTypeName(ObjType t);

struct FxObject : std::enable_shared_from_this<FxObject> {
  explicit FxObject(ObjType t) : type(t) {}
  virtual ~FxObject() = default;
  ObjType type;
  FxObject* parent = nullptr;
  std::vector<std::shared_ptr<FxObject>> children;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  struct Context {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
    std::unique_ptr<uint8_t[]> memory;
  };
  std::vector<Context> contexts;
  // Applies the attributes: context allocation and cleanup callback.
  NTSTATUS applyAttributes(const WDF_OBJECT_ATTRIBUTES* attributes);
  // Called when the object is deleted with its parent, before its cleanup callback: ends what the
  // object runs on its own (a pipe's continuous reader).
  virtual void shutdown() {}
};

struct FxDevice;
struct FxQueue;

// Deletes `object` and its children, children first: each ends what it runs on its own
// (shutdown), then its cleanup callback runs (in a cleanup scope of `binding` when given), then
// its handle is retired. The caller has already detached `object` from its parent.
void deleteTree(const std::shared_ptr<FxObject>& object, DriverBinding* binding, FxDevice* device);
// Detaches `object` from its parent and deletes it with its children (WdfObjectDelete).
void deleteObject(const std::shared_ptr<FxObject>& object);
// Registers `child` and makes it a child of `parent` (null: no parent), deleted with it.
void adoptObject(FxObject* parent, const std::shared_ptr<FxObject>& child);

// Live handles. Lookups of a deleted or unknown handle are runtime checks.
void registerObject(const std::shared_ptr<FxObject>& obj);
void unregisterObject(FxObject* obj);
std::shared_ptr<FxObject> findObject(const void* handle);
template <class T>
std::shared_ptr<T> getObject(const void* handle, ObjType type, const char* call);

struct DriverBinding {
  std::string loadName;
  std::u16string registryPathText;
  UNICODE_STRING registryPath{};
  _DRIVER_OBJECT driverObject{};
  std::shared_ptr<struct FxDriver> driver;
  std::vector<std::shared_ptr<FxDevice>> devices;
  int nextDeviceIndex = 1;
};

struct FxDriver : FxObject {
  FxDriver() : FxObject(ObjType::Driver) {}
  DriverBinding* binding = nullptr;
  WDF_DRIVER_CONFIG config{};
};

enum class RequestState { InQueue, DriverOwned, Completed };

struct FxRequest : FxObject {
  FxRequest() : FxObject(ObjType::Request) {}
  std::shared_ptr<iomgr::IoRequest> io;
  FxQueue* queue = nullptr;  // the queue that holds it or presented it last
  RequestState state = RequestState::InQueue;
  bool inCallback = false;   // its latest presenting callback has not returned yet
  uint64_t presentations = 0;  // how often a queue presented it (forwarding presents it again)
  bool cancelable = false;
  bool cancelClaimed = false;
  PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
  bool powerRef = false;     // holds a power reference (power-managed queue)
  bool stopAcknowledged = false;
  bool stopPending = false;  // EvtIoStop sent, no acknowledgement yet
};

struct FxQueue : FxObject {
  FxQueue() : FxObject(ObjType::Queue) {}
  FxDevice* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  bool sequential = false;
  bool powerManaged = false;
  bool stopped = true;   // not presenting (before start, during a stop, in Dx when power-managed)
  bool purging = false;  // removal: new arrivals are refused
  std::deque<std::shared_ptr<FxRequest>> pending;
  std::vector<std::shared_ptr<FxRequest>> held;  // presented, still owned by the driver
  std::shared_ptr<FxRequest> current;             // sequential: presented and not yet released
};

struct FxDevice : FxObject, iomgr::DeviceTarget, RuntimeDevice {
  FxDevice() : FxObject(ObjType::Device) {}
  ~FxDevice() override;

  // iomgr::DeviceTarget
  void submit(const std::shared_ptr<iomgr::IoRequest>& request) override;

  // RuntimeDevice
  DevicePhase waitSettled() override;
  DevicePhase phase() const override;
  NTSTATUS failureStatus() const override;
  void rebalance() override;
  void surpriseRemove() override;
  void remove() override;
  bool expireIdle() override;
  void systemSleep(POWER_ACTION action) override;
  void systemResume() override;
  PowerState powerState() const override;
  int powerReferences() const override;
  bool idleTimerArmed() const override;
  std::vector<std::string> pnpLog() const override;
  void setStepHook(std::function<void(const std::string& step)> hook) override;
  std::u16string interfaceLink() const override;
  WDFDEVICE handle() const override;
  size_t queuedRequests() const override;
  usb::UsbPort* usbPort() const override;

  // Sequences, on the PnP worker.
  void startSequence();
  bool bringUp(WDF_POWER_DEVICE_STATE previous, const char* what);
  void removalSequence(bool surprise);
  void idleExpire(uint64_t timerId);
  void powerUp();
  void remoteWake();  // on the PnP worker
  void stopQueues(bool powerManagedOnly, ULONG action);
  void deleteObjects();
  void log(const std::string& entry);
  // Hands the step to the test's hook, outside the scheduler lock.
  void notifyStep(const std::string& step);
  // The driver's PnP and power callbacks: each logged and run in its callback scope.
  NTSTATUS callPrepareHardware();
  NTSTATUS callD0Entry(WDF_POWER_DEVICE_STATE previous);
  void callD0Exit(WDF_POWER_DEVICE_STATE target, const char* note = "");
  void callReleaseHardware();
  // The USB bus of the plugged backend (no-ops without one): the powered window, selective
  // suspend and resume, and the backend's detach (usb_target.cpp).
  void attachUsb(std::shared_ptr<usb::UsbDeviceBackend> backend);
  void busPowered(bool powered);
  void busSuspend(bool armWake);
  void busResume();

  // Under the scheduler lock.
  void armIdleLocked();
  void cancelIdleLocked();
  void requestPowerUpLocked();
  bool powerManagedBusyLocked() const;
  int refsLocked() const { return idleRefs + requestRefs; }
  // Drops a reference taken by WdfDeviceStopIdle / by a request of a power-managed queue.
  void releaseIdleRefLocked();
  void releaseRequestRefLocked();

  DriverBinding* binding = nullptr;
  std::string name;
  DeviceIdentity identity;
  bool created = false;  // WdfDeviceCreate succeeded
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool powerPolicyOwner = false;
  std::vector<std::shared_ptr<FxQueue>> queues;
  FxQueue* defaultQueue = nullptr;
  struct Interface {
    GUID guid;
    uint64_t id;
  };
  std::vector<Interface> interfacesPublished;

  DevicePhase phaseValue = DevicePhase::Adding;
  NTSTATUS failure = STATUS_SUCCESS;
  core::WaitList settledWaiters;
  PowerState power = PowerState::Off;
  WDF_POWER_DEVICE_STATE idleDxState = WdfPowerDeviceD3;  // the idle setting's low-power state
  WDF_POWER_DEVICE_STATE dxState = WdfPowerDeviceD3;      // the low-power state the device went to last
  POWER_ACTION action = PowerActionNone;        // of the system transition whose callbacks run now
  POWER_ACTION asleepAction = PowerActionNone;  // of the system sleep in progress
  bool stopping = false;  // rebalance stop until the restart finished
  bool removing = false;
  bool systemAsleep = false;
  // Power references, counted apart: WdfDeviceStopIdle's (released by WdfDeviceResumeIdle) and the
  // requests' of the power-managed queues (released at completion).
  int idleRefs = 0;
  int requestRefs = 0;
  bool sxWakeEnabled = false;
  bool pnpCapabilitiesSet = false;
  WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities{};
  bool idleAssigned = false;
  bool idleEnabled = false;
  ULONG idleTimeoutMs = 5000;
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES idleCaps = IdleCannotWakeFromS0;
  uint64_t idleTimerId = 0;
  bool powerUpPosted = false;
  core::WaitList powerWaiters;  // StopIdle callers and stop/removal waits
  int activeCallbacks = 0;
  std::vector<std::string> pnpEntries;
  std::function<void(const std::string&)> stepHook;  // under the scheduler lock
  std::unique_ptr<core::SerialWorker> pnpWorker;
  std::unique_ptr<core::SerialWorker> cancelWorker;
  std::unique_ptr<core::ThreadPool> queuePool;  // the threads that present requests
  std::shared_ptr<usb::UsbPort> port;  // null for a device plugged without a USB backend
  std::unique_ptr<usb::HostListener> portListener;
  bool busSuspended = false;  // PnP worker only
  bool busWakeArmed = false;  // PnP worker only: the suspension armed remote wake
  bool sleepWakeArmed = false;   // PnP worker only: the armed wake may wake the system from its sleep
  bool wakeDuringSleep = false;  // PnP worker only: it did; the device powers up at the resume
};

// What the calling thread runs for the driver. The runtime opens a scope around every callback
// into a deliverable; the checks that depend on where a call comes from read it, and fault points
// scoped to the deliverable's module match what the callback calls.
enum class CallbackKind {
  Pnp,         // device add, PrepareHardware, D0Entry, ReleaseHardware, surprise removal
  PowerDown,   // EvtDeviceD0Exit
  Presenting,  // EvtIoDeviceControl
  IoStop,      // EvtIoStop
  Cancel,      // a cancel routine
  Timer,       // a timer callback
  Reader,      // a continuous reader's callbacks
  Cleanup,     // object cleanup callbacks
};
class CallbackScope {
 public:
  CallbackScope(CallbackKind kind, DriverBinding* binding, FxDevice* device = nullptr, FxQueue* queue = nullptr);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
  // The innermost scope of the calling thread, or null outside every callback.
  static CallbackScope* current();

  const CallbackKind kind;
  FxDevice* const device;
  FxQueue* const queue;  // the presenting queue (Presenting, IoStop)
  // Requests this callback forwarded to another queue: no longer the callback's to touch.
  struct Forwarded {
    const void* handle;
    std::weak_ptr<FxRequest> request;
  };
  std::vector<Forwarded> forwarded;
  // Reports a call on a request that the calling callback forwarded (also once the request was
  // completed by its new owner); true when reported.
  static bool touchesForwarded(const void* handle, const char* call);

 private:
  CallbackScope* outer_;
  core::ModuleScope module_;
};

// The plugged devices of every binding, for the hang reports (scheduler lock).
std::vector<FxDevice*>& liveDevicesLocked();

// Request operations shared by the queue code and the device sequences.
void enqueueLocked(FxQueue* q, const std::shared_ptr<FxRequest>& r, bool atHead, std::vector<std::function<void()>>& later);
void dispatchLocked(FxQueue* q, std::vector<std::function<void()>>& later);
// Completes a request on behalf of the runtime (cancellation in a queue, purge).
void runtimeCompleteLocked(const std::shared_ptr<FxRequest>& r, NTSTATUS status,
                           std::vector<std::function<void()>>& later);
void runLater(std::vector<std::function<void()>>& later);

template <class T>
std::shared_ptr<T> getObject(const void* handle, ObjType type, const char* call) {
  auto obj = findObject(handle);
  if (!obj || obj->type != type) {
    core::violation("umdf", std::string(call) + ": " + objTypeName(type) + " handle is deleted, completed or unknown");
    return nullptr;
  }
  return std::static_pointer_cast<T>(obj);
}

}  // namespace platform::umdf
