// Device creation, the PnP sequences and the S0 idle power engine. Every sequence runs on the
// device's PnP worker; the scheduler lock is never held while a driver callback runs.
#include <algorithm>
#include <cstdio>

#include "fx.h"

// Builds a framework device for a driver binding, runs its add, start, rebalance and removal
// sequences, and drives the S0 idle engine that moves it between D0 and a low-power state.
// plugWith creates the device with its PnP, cancel and queue workers and posts startSequence to
// the PnP worker; rebalance, removal, idle expiry, power-up, sleep and resume are also handed to
// that worker, so they run one at a time. State shared with request handling and timer threads
// (phase, power state, reference counts, idle timer id, queue flags) is read and written under the
// scheduler lock. That lock is dropped before each driver callback and before the deferred work
// collected in a `later` list runs. WDFDEVICE_INIT carries what the add callback sets until
// WdfDeviceCreate copies it into the device, and the framework entry points at the end feed idle
// settings and power references into the engine.
struct WDFDEVICE_INIT {
  platform::umdf::FxDevice* device;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_DEVICE_IO_TYPE ioType;
  bool powerPolicyOwner;
};

namespace platform::umdf {

namespace {
// Maps a framework power state to its short name for the PnP log; any other value gives "?".
const char* powerStateName(WDF_POWER_DEVICE_STATE s) {
  switch (s) {
    case WdfPowerDeviceD0: return "D0";
    case WdfPowerDeviceD1: return "D1";
    case WdfPowerDeviceD2: return "D2";
    case WdfPowerDeviceD3: return "D3";
    case WdfPowerDeviceD3Final: return "D3Final";
    default: return "?";
  }
}

// Four zero-padded uppercase hex digits: 0x4a gives "004A".
std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// Widens byte by byte, each char becoming one char16_t, which suits ASCII text such as the link
// built below.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Braced GUID in 8-4-4-4-12 uppercase hex groups; its 38 characters plus the terminator fit the
// 40-byte buffer.
std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}
}  // namespace

// Registry of every live device, read by the state dump; callers hold the scheduler lock. The
// vector is allocated once and never freed, so it stays usable during static destruction.
std::vector<FxDevice*>& liveDevicesLocked() {
  static auto* devices = new std::vector<FxDevice*>;
  return *devices;
}

namespace {
const char* phaseName(DevicePhase p) {
  switch (p) {
    case DevicePhase::Adding: return "adding";
    case DevicePhase::AddFailed: return "add failed";
    case DevicePhase::Starting: return "starting";
    case DevicePhase::StartFailed: return "start failed";
    case DevicePhase::Started: return "started";
    // Stopping is worded as a rebalance because rebalance is the only sequence in this file that
    // sets it.
    case DevicePhase::Stopping: return "stopped for a rebalance";
    case DevicePhase::Removing: return "removing";
    case DevicePhase::Removed: return "removed";
  }
  return "?";
}

const char* powerName(PowerState p) {
  switch (p) {
    case PowerState::Off: return "off";
    case PowerState::D0: return "D0";
    case PowerState::GoingDown: return "going down";
    case PowerState::Dx: return "Dx";
    case PowerState::GoingUp: return "going up";
  }
  return "?";
}

// One line per request: its id and I/O code, then a clause for each flag that is set, e.g. "#7
// code 0x22, cancelable".
std::string requestText(const FxRequest& r) {
  char text[160];
  std::snprintf(text, sizeof text, "#%llu code 0x%X%s%s%s%s", static_cast<unsigned long long>(r.io->id),
                static_cast<unsigned>(r.io->code), r.inCallback ? ", in its callback" : "",
                r.cancelable ? ", cancelable" : "", r.stopPending ? ", EvtIoStop unanswered" : "",
                r.powerRef ? ", holds power" : "");
  return text;
}

// Each device's power state and queues, with the requests they hold (scheduler lock held).
std::string dumpDevicesLocked() {
  std::string text;
  for (FxDevice* d : liveDevicesLocked()) {
    char line[256];
    // idleRefs comes from WdfDeviceStopIdle and requestRefs from requests, so the line shows which
    // side keeps the device awake.
    std::snprintf(line, sizeof line,
                  "  device %s of %s: %s, power %s (last low state %s), references %d by StopIdle + %d by "
                  "requests, idle timer %s%s\n",
                  d->name.c_str(), d->binding->loadName.c_str(), phaseName(d->phaseValue), powerName(d->power),
                  powerStateName(d->dxState), d->idleRefs, d->requestRefs, d->idleTimerId != 0 ? "armed" : "off",
                  d->systemAsleep ? ", system asleep" : "");
    text += line;
    for (auto& q : d->queues) {
      // A queue's state reads by precedence: purging before stopped, then presenting.
      text += std::string("    queue ") + (q.get() == d->defaultQueue ? "default " : "") +
              (q->sequential ? "sequential" : "parallel") + (q->powerManaged ? ", power-managed" : "") + ": " +
              (q->purging ? "purging" : q->stopped ? "stopped" : "presenting") + ", " +
              std::to_string(q->pending.size()) + " queued, " + std::to_string(q->held.size()) + " held\n";
      for (auto& r : q->pending) text += "      queued " + requestText(*r) + "\n";
      for (auto& r : q->held) text += "      held " + requestText(*r) + "\n";
    }
  }
  return text;
}
// Registers the dump during static initialization; the bool exists only so the comma expression
// runs.
const bool kDumpRegistered = (core::addDumpProvider(dumpDevicesLocked), true);
}  // namespace

// Runs work gathered under the scheduler lock once the lock is released, then empties the list so
// it can be reused.
void runLater(std::vector<std::function<void()>>& later) {
  for (auto& fn : later) fn();
  later.clear();
}

FxDevice::~FxDevice() = default;

// Appends under the lock, then calls the step hook outside it, so a hook that blocks or calls back
// cannot stall the scheduler.
void FxDevice::log(const std::string& entry) {
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    pnpEntries.push_back(entry);
  }
  notifyStep(entry);
}

// The hook is copied under the lock and the copy is called unlocked; a hook replaced meanwhile
// still finishes this call with the old one.
void FxDevice::notifyStep(const std::string& step) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    hook = stepHook;
  }
  if (hook) hook(step);
}

void FxDevice::setStepHook(std::function<void(const std::string& step)> hook) {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  stepHook = std::move(hook);
}

namespace {
// Creates the device (with a port on `backend` when there is one) and posts its start sequence.
RuntimeDevice* plugWith(DriverBinding* binding, const DeviceIdentity& identity,
                        std::shared_ptr<usb::UsbDeviceBackend> backend) {
  // The binding's device list owns the device through its shared_ptr; the live registry and the
  // posted start use the raw pointer.
  auto dev = std::make_shared<FxDevice>();
  dev->binding = binding;
  dev->identity = identity;
  // The name takes the binding's next index: index 3 gives "dev3" and workers "dev3/pnp",
  // "dev3/cancel" and "dev3/queue".
  dev->name = "dev" + std::to_string(binding->nextDeviceIndex++);
  if (backend) dev->attachUsb(std::move(backend));
  dev->pnpWorker = std::make_unique<core::SerialWorker>(dev->name + "/pnp");
  dev->cancelWorker = std::make_unique<core::SerialWorker>(dev->name + "/cancel");
  dev->queuePool = std::make_unique<core::ThreadPool>(dev->name + "/queue");
  binding->devices.push_back(dev);
  FxDevice* raw = dev.get();
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    liveDevicesLocked().push_back(raw);
  }
  // Returns without waiting for the sequence; callers learn whether add and start succeeded
  // through waitSettled.
  raw->pnpWorker->post([raw] { raw->startSequence(); });
  return raw;
}
}  // namespace

RuntimeDevice* plugDevice(DriverBinding* binding, const DeviceIdentity& identity) {
  return plugWith(binding, identity, nullptr);
}

RuntimeDevice* plugDevice(DriverBinding* binding, std::shared_ptr<usb::UsbDeviceBackend> backend) {
  // The identity comes from the backend's USB descriptor: vendor, product, release, serial and
  // traits.
  usb::DeviceDescriptor d = backend->descriptor();
  return plugWith(binding, DeviceIdentity{d.idVendor, d.idProduct, d.bcdDevice, d.serial, d.traits},
                  std::move(backend));
}

void FxDevice::startSequence() {
  // Publishes the final phase and status and wakes waitSettled; each early end of the sequence
  // goes through it.
  auto settle = [this](DevicePhase p, NTSTATUS status) {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    phaseValue = p;
    failure = status;
    core::wakeAll(settledWaiters);
  };
  // Without an add callback nothing can create the device, so it ends as AddFailed before any
  // callback runs.
  if (!binding->driver || binding->driver->config.EvtDriverDeviceAdd == nullptr) {
    settle(DevicePhase::AddFailed, STATUS_INVALID_DEVICE_STATE);
    return;
  }
  // The init block lives on this frame only for the add callback. It defaults to buffered I/O and
  // not power-policy owner, and WdfDeviceCreate copies its settings into the device.
  WDFDEVICE_INIT init{this, {}, WdfDeviceIoBuffered, false};
  WDFDEVICE_INIT* initPtr = &init;
  log("EvtDriverDeviceAdd");
  NTSTATUS s;
  {
    CallbackScope scope(CallbackKind::Pnp, binding, this);
    s = binding->driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(binding->driver.get()), initPtr);
  }
  // An add callback that succeeds without calling WdfDeviceCreate still fails the add, because
  // created stays false.
  if (NT_SUCCESS(s) && !created) s = STATUS_INVALID_DEVICE_STATE;
  if (!NT_SUCCESS(s)) {
    // Objects made during the add are deleted, and their cleanup callbacks run, before the phase
    // settles.
    deleteObjects();
    settle(DevicePhase::AddFailed, s);
    return;
  }
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    phaseValue = DevicePhase::Starting;
  }
  // A start counts as coming from D3Final, so D0Entry sees WdfPowerDeviceD3Final as the previous
  // state.
  if (!bringUp(WdfPowerDeviceD3Final, "start")) {
    deleteObjects();
    settle(DevicePhase::StartFailed, failure);
    return;
  }
  // Interfaces created in the add callback are enabled only once D0Entry has succeeded.
  for (auto& i : interfacesPublished) iomgr::setInterfaceEnabled(i.id, true);
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    phaseValue = DevicePhase::Started;
    // Every queue opens and is dispatched under the lock, with the dispatch work itself run after
    // unlocking; the idle timer then arms if nothing holds power.
    for (auto& q : queues) {
      q->stopped = false;
      dispatchLocked(q.get(), later);
    }
    armIdleLocked();
    core::wakeAll(settledWaiters);
  }
  runLater(later);
}

// The hardware resource lists are passed to the callback as null.
NTSTATUS FxDevice::callPrepareHardware() {
  if (pnp.EvtDevicePrepareHardware == nullptr) return STATUS_SUCCESS;
  log("EvtDevicePrepareHardware");
  CallbackScope scope(CallbackKind::Pnp, binding, this);
  return pnp.EvtDevicePrepareHardware(handle(), nullptr, nullptr);
}

NTSTATUS FxDevice::callD0Entry(WDF_POWER_DEVICE_STATE previous) {
  if (pnp.EvtDeviceD0Entry == nullptr) return STATUS_SUCCESS;
  log(std::string("EvtDeviceD0Entry(") + powerStateName(previous) + ")");
  CallbackScope scope(CallbackKind::Pnp, binding, this);
  return pnp.EvtDeviceD0Entry(handle(), previous);
}

// Runs under a PowerDown scope, which WdfDeviceStopIdle checks to reject a wait for D0; note is
// appended to the log entry, e.g. " system".
void FxDevice::callD0Exit(WDF_POWER_DEVICE_STATE target, const char* note) {
  if (pnp.EvtDeviceD0Exit == nullptr) return;
  log(std::string("EvtDeviceD0Exit(") + powerStateName(target) + ")" + note);
  CallbackScope scope(CallbackKind::PowerDown, binding, this);
  pnp.EvtDeviceD0Exit(handle(), target);
}

void FxDevice::callReleaseHardware() {
  if (pnp.EvtDeviceReleaseHardware == nullptr) return;
  log("EvtDeviceReleaseHardware");
  CallbackScope scope(CallbackKind::Pnp, binding, this);
  pnp.EvtDeviceReleaseHardware(handle(), nullptr);
}

// PrepareHardware and D0Entry; on failure ReleaseHardware. Records the failing status.
bool FxDevice::bringUp(WDF_POWER_DEVICE_STATE previous, const char* what) {
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // GoingUp lets WdfDeviceStopIdle, called from these callbacks on the PnP worker, take a
    // reference.
    power = PowerState::GoingUp;
  }
  // Bus power goes on before PrepareHardware and off again on failure.
  busPowered(true);
  NTSTATUS s = callPrepareHardware();
  if (NT_SUCCESS(s)) s = callD0Entry(previous);
  // The device is not yet started when D0Entry returns: a test may hold it here.
  if (NT_SUCCESS(s)) notifyStep(std::string(what) + ": D0Entry returned");
  // If PrepareHardware fails, D0Entry is skipped but ReleaseHardware still runs; failure is stored
  // so startSequence can settle with it.
  if (!NT_SUCCESS(s)) {
    callReleaseHardware();
    busPowered(false);
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    power = PowerState::Off;
    failure = s;
    pnpEntries.push_back(std::string(what) + " failed");
    return false;
  }
  // Success wakes powerWaiters, such as a WdfDeviceStopIdle blocked until D0.
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  power = PowerState::D0;
  core::wakeAll(powerWaiters);
  return true;
}

// Blocks while add or start is in progress, then returns Started, AddFailed or StartFailed, or a
// later phase if a removal already ran.
DevicePhase FxDevice::waitSettled() {
  core::SchedLock lk(core::schedMutex());
  while (phaseValue == DevicePhase::Adding || phaseValue == DevicePhase::Starting)
    core::blockOn(lk, &settledWaiters, core::kNoDeadline, "device start", name);
  return phaseValue;
}

DevicePhase FxDevice::phase() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return phaseValue;
}

NTSTATUS FxDevice::failureStatus() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return failure;
}

// Stops the queues (all, or the power-managed ones) and offers each request the driver holds to
// its EvtIoStop; waits until every such request is acknowledged or completed (for a purge:
// completed).
void FxDevice::stopQueues(bool powerManagedOnly, ULONG actionFlags) {
  // Shared pointers keep the queue and request alive through the unlocked EvtIoStop calls below.
  struct Held {
    std::shared_ptr<FxQueue> q;
    std::shared_ptr<FxRequest> r;
    ULONG flags;
  };
  std::vector<Held> held;
  std::vector<std::function<void()>> later;
  // A purge cancels pending requests here and waits until held ones leave driver ownership; a
  // suspend only needs each held request acknowledged.
  bool purge = (actionFlags & WdfRequestStopActionPurge) != 0;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    for (auto& q : queues) {
      if (powerManagedOnly && !q->powerManaged) continue;
      q->stopped = true;
      if (purge) {
        q->purging = true;
        // Each pending request completes with STATUS_CANCELLED; its completion work is deferred to
        // later and runs after unlocking.
        while (!q->pending.empty()) {
          auto r = q->pending.front();
          q->pending.pop_front();
          runtimeCompleteLocked(r, STATUS_CANCELLED, later);
        }
      }
      // Each held request is marked stop-pending with a fresh acknowledgement flag, and is offered
      // with the Cancelable flag added when it can be cancelled.
      for (auto& r : q->held) {
        r->stopPending = true;
        r->stopAcknowledged = false;
        held.push_back({q, r, actionFlags | (r->cancelable ? WdfRequestStopRequestCancelable : 0u)});
      }
    }
  }
  runLater(later);
  // EvtIoStop runs unlocked, once per held request; a queue without that callback is skipped, but
  // its requests are still waited for below.
  for (auto& h : held) {
    if (h.q->config.EvtIoStop == nullptr) continue;
    CallbackScope scope(CallbackKind::IoStop, binding, this, h.q.get());
    h.q->config.EvtIoStop(reinterpret_cast<WDFQUEUE>(h.q.get()), reinterpret_cast<WDFREQUEST>(h.r.get()), h.flags);
  }
  core::SchedLock lk(core::schedMutex());
  for (auto& h : held) {
    // Rechecked after each wake on powerWaiters: for a suspend an acknowledged request ends the
    // wait though still driver-owned, for a purge only leaving driver ownership does.
    while (h.r->state == RequestState::DriverOwned && (purge || !h.r->stopAcknowledged))
      core::blockOn(lk, &powerWaiters, core::kNoDeadline, "held request", name + " stop");
    h.r->stopPending = false;
  }
}

void FxDevice::rebalance() {
  pnpWorker->run([this] {
    // Does nothing unless the device is Started.
    if (phase() != DevicePhase::Started) return;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      phaseValue = DevicePhase::Stopping;
      // stopping blocks idle arming, power-up requests and new StopIdle references until the
      // restart clears it; waking powerWaiters lets a blocked WdfDeviceStopIdle see it and return.
      stopping = true;
      cancelIdleLocked();
      core::wakeAll(powerWaiters);
    }
    log("rebalance stop");
    // Windows brings a device in low power to D0 before it stops it: the bus resumes and the driver's
    // D0Entry runs, so that its D0Exit and ReleaseHardware find the hardware powered.
    bool lowPower;
    WDF_POWER_DEVICE_STATE from;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      // From Dx, D0 is restored first with D0Entry given the stored dxState, e.g. D2 after an
      // idle-out that chose D2.
      lowPower = power == PowerState::Dx;
      from = dxState;
      if (lowPower) power = PowerState::GoingUp;
    }
    if (lowPower) {
      busResume();
      busPowered(true);
      // If that power-up fails, the device is removed instead of restarted.
      if (!NT_SUCCESS(callD0Entry(from))) {
        log("power-up for the rebalance failed");
        removalSequence(false);
        return;
      }
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      power = PowerState::D0;
    }
    // Only the power-managed queues stop: a queue that is not power-managed keeps presenting while
    // the hardware is released, and is stopped and purged only for a removal.
    stopQueues(true, WdfRequestStopActionSuspend);
    bool inD0;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      inD0 = power == PowerState::D0;
    }
    // D0Exit runs only if the device is still in D0 after its queues have stopped.
    if (inD0) callD0Exit(WdfPowerDeviceD3Final);
    busPowered(false);
    callReleaseHardware();
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      power = PowerState::Off;
    }
    // bringUp repeats PrepareHardware and D0Entry as for a start; if that fails the device is
    // removed.
    if (!bringUp(WdfPowerDeviceD3Final, "restart")) {
      removalSequence(false);
      return;
    }
    std::vector<std::function<void()>> later;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      stopping = false;
      phaseValue = DevicePhase::Started;
      // Every queue reopens, including those that are not power-managed and were never stopped;
      // stopping is cleared first so that armIdleLocked can arm.
      for (auto& q : queues) {
        q->stopped = false;
        dispatchLocked(q.get(), later);
      }
      armIdleLocked();
    }
    runLater(later);
    log("rebalance restarted");
  });
}

void FxDevice::removalSequence(bool surprise) {
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // A second removal after Removed returns at once. Setting removing and cancelling the idle
    // timer stops the idle and power-up paths, and waking powerWaiters lets waiters give up.
    if (phaseValue == DevicePhase::Removed) return;
    phaseValue = DevicePhase::Removing;
    removing = true;
    cancelIdleLocked();
    core::wakeAll(powerWaiters);
  }
  notifyStep("removal begins");
  // Interfaces are disabled first, before the surprise-removal callback and the queue purge.
  for (auto& i : interfacesPublished) iomgr::setInterfaceEnabled(i.id, false);
  if (surprise && pnp.EvtDeviceSurpriseRemoval != nullptr) {
    log("EvtDeviceSurpriseRemoval");
    CallbackScope scope(CallbackKind::Pnp, binding, this);
    pnp.EvtDeviceSurpriseRemoval(handle());
  }
  // Every queue is stopped and purged, power-managed or not.
  stopQueues(false, WdfRequestStopActionPurge);
  PowerState p;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    p = power;
  }
  // The callbacks follow the power state read once: D0 gets D0Exit and ReleaseHardware, Dx or a
  // transition only ReleaseHardware, Off neither (e.g. after a failed restart).
  if (p == PowerState::D0) callD0Exit(WdfPowerDeviceD3Final);
  busPowered(false);
  if (p != PowerState::Off) callReleaseHardware();
  deleteObjects();
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  power = PowerState::Off;
  phaseValue = DevicePhase::Removed;
  // Waking settledWaiters lets waitSettled return with Removed.
  core::wakeAll(settledWaiters);
}

void FxDevice::surpriseRemove() {
  // The sequence runs on the PnP worker, in order with start, rebalance and idle work.
  pnpWorker->run([this] { removalSequence(true); });
}

void FxDevice::remove() {
  pnpWorker->run([this] { removalSequence(false); });
}

// Waits for running callbacks, runs cleanup callbacks (children first) and retires the handles.
void FxDevice::deleteObjects() {
  {
    core::SchedLock lk(core::schedMutex());
    while (activeCallbacks > 0) core::blockOn(lk, &powerWaiters, core::kNoDeadline, "callbacks to return", name);
  }
  for (auto& i : interfacesPublished) iomgr::retireInterface(i.id);
  std::vector<std::shared_ptr<FxObject>> kids;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // Children are swapped out under the lock and deleted unlocked, so their cleanup callbacks run
    // without the scheduler lock.
    kids.swap(children);
  }
  for (auto& k : kids) deleteTree(k, binding, this);
  // Only a device that WdfDeviceCreate completed runs its own cleanup and is unregistered; a
  // failed add skips both.
  if (created) {
    if (cleanup != nullptr) {
      CallbackScope scope(CallbackKind::Cleanup, binding, this);
      cleanup(reinterpret_cast<WDFOBJECT>(static_cast<FxObject*>(this)));
    }
    unregisterObject(this);
  }
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  // Leftover power references are logged and then zeroed, so nothing held past deletion still
  // counts.
  if (refsLocked() > 0) pnpEntries.push_back("power references dropped at deletion: " + std::to_string(refsLocked()));
  idleRefs = 0;
  requestRefs = 0;
}

// ---- S0 idle ----

bool FxDevice::powerManagedBusyLocked() const {
  // Busy means a power-managed queue still has a queued or held request; other queues never keep
  // the device in D0.
  for (auto& q : queues)
    if (q->powerManaged && (!q->pending.empty() || !q->held.empty())) return true;
  return false;
}

void FxDevice::armIdleLocked() {
  // Arms only when the device is Started, not stopping, removing or asleep, in D0 with idle
  // enabled, with no references and no power-managed work; a timer already armed is left as is.
  if (idleTimerId != 0 || phaseValue != DevicePhase::Started || stopping || removing || systemAsleep) return;
  if (power != PowerState::D0 || !idleEnabled || refsLocked() > 0 || powerManagedBusyLocked()) return;
  FxDevice* self = this;
  // The timer service only posts: the expiry itself runs on the PnP worker.
  idleTimerId = core::scheduleLocked(core::nowLocked() + core::msToTicks(idleTimeoutMs), [self] {
    // The id read at firing travels with the post, so idleExpire drops a firing whose timer was
    // cancelled or re-armed in between.
    uint64_t id;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      id = self->idleTimerId;
    }
    if (id != 0) self->pnpWorker->post([self, id] { self->idleExpire(id); });
  });
}

void FxDevice::cancelIdleLocked() {
  // Zero means no timer is armed; resetting it lets armIdleLocked arm again.
  if (idleTimerId != 0) {
    core::cancelScheduledLocked(idleTimerId);
    idleTimerId = 0;
  }
}

void FxDevice::requestPowerUpLocked() {
  // At most one powerUp is posted: powerUpPosted stays set until it runs. GoingDown counts because
  // the posted powerUp runs on the PnP worker after idleExpire has reached Dx.
  if ((power == PowerState::Dx || power == PowerState::GoingDown) && !powerUpPosted && !systemAsleep && !removing &&
      !stopping) {
    powerUpPosted = true;
    FxDevice* self = this;
    pnpWorker->postLocked([self] { self->powerUp(); });
  }
}

void FxDevice::releaseIdleRefLocked() {
  // Never goes below zero; once every reference is gone the idle timer may arm.
  if (idleRefs > 0) idleRefs--;
  if (refsLocked() == 0) armIdleLocked();
}

void FxDevice::releaseRequestRefLocked() {
  if (requestRefs > 0) requestRefs--;
  if (refsLocked() == 0) armIdleLocked();
}

void FxDevice::idleExpire(uint64_t timerId) {
  WDF_POWER_DEVICE_STATE target;
  bool armWake;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // A timerId of 0 comes from expireIdle and skips this check.
    if (timerId != 0 && idleTimerId != timerId) return;  // cancelled or re-armed meanwhile
    idleTimerId = 0;
    // Everything is rechecked under the lock, because a reference or a request may have arrived
    // after the timer fired.
    if (power != PowerState::D0 || refsLocked() > 0 || powerManagedBusyLocked() || phaseValue != DevicePhase::Started ||
        stopping || removing || !idleEnabled)
      return;
    power = PowerState::GoingDown;
    target = idleDxState;
    // Remote wake is armed only with USB selective suspend and a device whose traits report remote
    // wake.
    armWake = idleCaps == IdleUsbSelectiveSuspend && (identity.traits & usb::kTraitRemoteWake) != 0;
    // Power-managed queues stop before D0Exit; requests arriving now stay queued and count as
    // busy.
    for (auto& q : queues)
      if (q->powerManaged) q->stopped = true;
  }
  callD0Exit(target);
  busPowered(false);
  busSuspend(armWake);
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  power = PowerState::Dx;
  dxState = target;
  // Work that arrived during the power-down brings the device straight back up.
  if (refsLocked() > 0 || powerManagedBusyLocked()) requestPowerUpLocked();
}

void FxDevice::powerUp() {
  WDF_POWER_DEVICE_STATE previous;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // Cleared first so that a later request can post again; returns if the device left Dx
    // meanwhile or may not wake.
    powerUpPosted = false;
    if (power != PowerState::Dx || removing || stopping || systemAsleep) return;
    power = PowerState::GoingUp;
    previous = dxState;
  }
  busResume();
  busPowered(true);
  // D0Entry is told the low state the device came from, D2 or D3 as stored by idleExpire or
  // systemSleep.
  NTSTATUS s = callD0Entry(previous);
  // A failed power-up removes the device.
  if (!NT_SUCCESS(s)) {
    log("power-up failed");
    removalSequence(false);
    return;
  }
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    power = PowerState::D0;
    // Only power-managed queues reopen, since the others kept presenting in Dx.
    for (auto& q : queues)
      if (q->powerManaged) {
        q->stopped = false;
        dispatchLocked(q.get(), later);
      }
    core::wakeAll(powerWaiters);
    armIdleLocked();
  }
  runLater(later);
}

// Forces an armed idle timer to expire now by cancelling it and running idleExpire with id 0 on
// the PnP worker; returns false and does nothing when no timer was armed.
bool FxDevice::expireIdle() {
  bool armed;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    armed = idleTimerId != 0;
    cancelIdleLocked();
  }
  if (!armed) return false;
  pnpWorker->run([this] { idleExpire(0); });
  return true;
}

// The system action is visible to the driver only while the transition's callbacks run (the
// queues' EvtIoStop and D0Exit going down, D0Entry and the queue restart coming back).
void FxDevice::systemSleep(POWER_ACTION sleepAction) {
  pnpWorker->run([this, sleepAction] {
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      systemAsleep = true;
      // asleepAction keeps the action for systemResume, while action is what the driver reads, and
      // it is cleared when the transition ends.
      asleepAction = sleepAction;
      action = sleepAction;
      cancelIdleLocked();
    }
    // Power-managed queues stop first, whatever the power state.
    stopQueues(true, WdfRequestStopActionSuspend);
    PowerState p;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      p = power;
      if (p == PowerState::D0) power = PowerState::GoingDown;
    }
    if (p == PowerState::D0) {
      // A device that may wake the system waits in D2, any other in D3.
      WDF_POWER_DEVICE_STATE target;
      bool armWake;
      {
        // The driver may change the wake setting from a request meanwhile: read it once, locked.
        std::lock_guard<core::SchedMutex> lk(core::schedMutex());
        armWake = sxWakeEnabled;
        // With sxWakeEnabled the device goes to D2 with remote wake armed on the bus; without it,
        // to D3 unarmed.
        target = armWake ? WdfPowerDeviceD2 : WdfPowerDeviceD3;
      }
      callD0Exit(target, " system");
      busPowered(false);
      busSuspend(armWake);
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      power = PowerState::Dx;
      dxState = target;
    }
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    action = PowerActionNone;
    // A device already in low power keeps its armed wake over the sleep when system wake is enabled.
    sleepWakeArmed = busSuspended && busWakeArmed && sxWakeEnabled;
    wakeDuringSleep = false;
  });
}

void FxDevice::systemResume() {
  pnpWorker->run([this] {
    bool wake;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      systemAsleep = false;
      // A remote wake the device signalled during the sleep woke the system for it.
      wake = refsLocked() > 0 || powerManagedBusyLocked() || wakeDuringSleep;
      // The driver sees the sleep action again while that power-up runs.
      if (wake) action = asleepAction;
    }
    wakeDuringSleep = false;
    sleepWakeArmed = false;
    if (wake) {
      // powerUp returns at once unless the device is in Dx.
      powerUp();
    } else if (busSuspended && busWakeArmed) {
      // The device stays in low power with its remote wake armed again, as before the sleep.
      log("remote wake armed again");
      busSuspend(true);
    }
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    action = PowerActionNone;
  });
}

PowerState FxDevice::powerState() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return power;
}
int FxDevice::powerReferences() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return refsLocked();
}
bool FxDevice::idleTimerArmed() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return idleTimerId != 0;
}
std::vector<std::string> FxDevice::pnpLog() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return pnpEntries;
}
std::u16string FxDevice::interfaceLink() const {
  // The symbolic link of the first interface created, or empty if there is none.
  return interfacesPublished.empty() ? std::u16string() : iomgr::symbolicLinkOf(interfacesPublished.front().id);
}
usb::UsbPort* FxDevice::usbPort() const { return port.get(); }
// The handle is the FxObject base pointer, the value WdfDeviceCreate hands out and getObject takes
// back.
WDFDEVICE FxDevice::handle() const { return reinterpret_cast<WDFDEVICE>(const_cast<FxObject*>(static_cast<const FxObject*>(this))); }
size_t FxDevice::queuedRequests() const {
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  size_t n = 0;
  for (auto& q : queues) n += q->pending.size();
  return n;
}

PowerState powerStateOf(WDFDEVICE device) {
  auto d = getObject<FxDevice>(reinterpret_cast<FxObject*>(device), ObjType::Device, "powerStateOf");
  // When getObject yields no device, the state reads as Off.
  return d ? d->powerState() : PowerState::Off;
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

static FxDevice* deviceOf(WDFDEVICE h, const char* call) {
  // Null when getObject rejects the handle; the call name is passed along to it.
  auto d = getObject<FxDevice>(reinterpret_cast<FxObject*>(h), ObjType::Device, call);
  return d.get();
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
  // A Size mismatch is reported and leaves the callbacks unset; otherwise the whole struct is
  // copied into the init block.
  if (callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
    core::violation("umdf", "WDF_PNPPOWER_EVENT_CALLBACKS with a wrong Size");
    return;
  }
  init->pnp = *callbacks;
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE ioType) {
  // Any other type is reported, but it is still stored.
  if (ioType != WdfDeviceIoBuffered) core::violation("umdf", "only buffered I/O is supported");
  init->ioType = ioType;
}

void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT init, BOOLEAN owner) { init->powerPolicyOwner = owner != 0; }

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
  core::noteCall("WdfDeviceCreate");
  // Succeeds only with the init block from startSequence; on success *init is cleared so it cannot
  // be reused.
  if (init == nullptr || *init == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  FxDevice* dev = (*init)->device;
  // A fault injected for this call and driver returns its status before anything changes.
  if (auto f = core::faultHit("WdfDeviceCreate", dev->binding->loadName.c_str())) return static_cast<NTSTATUS>(*f);
  NTSTATUS s = dev->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  dev->pnp = (*init)->pnp;
  dev->powerPolicyOwner = (*init)->powerPolicyOwner;
  dev->created = true;
  // Registration uses the binding's own shared_ptr to this device, found by address.
  for (auto& d : dev->binding->devices)
    if (d.get() == dev) registerObject(d);
  *device = dev->handle();
  *init = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, PCUNICODE_STRING) {
  core::noteCall("WdfDeviceCreateDeviceInterface");
  FxDevice* dev = deviceOf(device, "WdfDeviceCreateDeviceInterface");
  if (dev == nullptr || interfaceClass == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfDeviceCreateDeviceInterface", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  const DeviceIdentity& id = dev->identity;
  // The link comes from the identity: vendor 0x1234, product 0x0042 and serial ABC give
  // \\?\USB#VID_1234&PID_0042#ABC# followed by the braced GUID.
  std::string link = "\\\\?\\USB#VID_" + hex4(id.vendorId) + "&PID_" + hex4(id.productId) + "#" + id.serial + "#" +
                     guidText(*interfaceClass);
  uint64_t iid = iomgr::publishInterface(*interfaceClass, widen(link), dev);
  // The id is kept with its GUID so that start enables the interface, removal disables it and
  // deletion retires it.
  dev->interfacesPublished.push_back({*interfaceClass, iid});
  return STATUS_SUCCESS;
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClass, PCUNICODE_STRING, BOOLEAN enable) {
  core::noteCall("WdfDeviceSetDeviceInterfaceState");
  FxDevice* dev = deviceOf(device, "WdfDeviceSetDeviceInterfaceState");
  if (dev == nullptr || interfaceClass == nullptr) return;
  // Applies to every published interface of that class; a class never published changes nothing.
  for (auto& i : dev->interfacesPublished)
    if (IsEqualGUID(i.guid, *interfaceClass)) iomgr::setInterfaceEnabled(i.id, enable != 0);
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE device) {
  FxDevice* dev = deviceOf(device, "WdfDeviceGetSystemPowerAction");
  if (dev == nullptr) return PowerActionNone;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  // PowerActionNone outside the sleep and resume transitions that set it.
  return dev->action;
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS s) {
  core::noteCall("WdfDeviceAssignS0IdleSettings");
  FxDevice* dev = deviceOf(device, "WdfDeviceAssignS0IdleSettings");
  if (dev == nullptr || s == nullptr) return STATUS_INVALID_PARAMETER;
  if (s->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) {
    core::violation("umdf", "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (auto f = core::faultHit("WdfDeviceAssignS0IdleSettings", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  // Only the power-policy owner may set idle, and the init block defaults to false.
  if (!dev->powerPolicyOwner) return STATUS_INVALID_DEVICE_REQUEST;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  dev->idleAssigned = true;
  dev->idleEnabled = s->Enabled != WdfFalse;
  // A zero timeout means 5000 ms; a DxState of PowerDeviceD3 picks D3 and any other value D2.
  dev->idleTimeoutMs = s->IdleTimeout == 0 ? 5000 : s->IdleTimeout;
  dev->idleCaps = s->IdleCaps;
  dev->idleDxState = (s->DxState == PowerDeviceD3) ? WdfPowerDeviceD3 : WdfPowerDeviceD2;
  // Re-arming restarts the timer with the new timeout; armIdleLocked itself checks the new enabled
  // flag.
  if (dev->idleTimerId != 0) {
    dev->cancelIdleLocked();
    dev->armIdleLocked();
  } else {
    dev->armIdleLocked();
  }
  // Disabling idle brings a device in low power back to D0.
  if (!dev->idleEnabled) dev->requestPowerUpLocked();
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceStopIdleNoTrack(WDFDEVICE device, BOOLEAN waitForD0) {
  core::noteCall("WdfDeviceStopIdle");
  FxDevice* dev = deviceOf(device, "WdfDeviceStopIdle");
  if (dev == nullptr) return STATUS_INVALID_PARAMETER;
  if (waitForD0) {
    // Waiting for D0 where the power-up cannot proceed until the caller returns: the framework
    // forbids it (a power-managed queue's handler holds up that queue's stop; a power-down
    // callback holds up the transition itself).
    CallbackScope* scope = CallbackScope::current();
    if (scope != nullptr && scope->kind == CallbackKind::Presenting && scope->queue != nullptr &&
        scope->queue->powerManaged)
      core::violation("umdf", "WdfDeviceStopIdle(TRUE) from the request handler of a power-managed queue");
    if (scope != nullptr && scope->kind == CallbackKind::PowerDown)
      core::violation("umdf", "WdfDeviceStopIdle(TRUE) from a power-down callback (EvtDeviceD0Exit)");
  }
  // On the PnP worker, where powerUp cannot run before this returns, a reference is taken only in
  // D0 or during GoingUp, and the call never waits.
  bool fromPnp = dev->pnpWorker->onWorkerThread();
  core::SchedLock lk(core::schedMutex());
  if (dev->removing || dev->stopping) return STATUS_INVALID_DEVICE_STATE;
  if (fromPnp) {
    bool entering = dev->power == PowerState::D0 || dev->power == PowerState::GoingUp;
    if (!entering) return STATUS_INVALID_DEVICE_STATE;
    dev->idleRefs++;
    dev->cancelIdleLocked();
    return STATUS_SUCCESS;
  }
  // Elsewhere the reference is taken and the timer cancelled first, so no idle-out can begin; from
  // low power a power-up is posted and the call returns STATUS_PENDING unless told to wait.
  dev->idleRefs++;
  dev->cancelIdleLocked();
  if (dev->power == PowerState::D0) return STATUS_SUCCESS;
  dev->requestPowerUpLocked();
  if (!waitForD0) return STATUS_PENDING;
  while (dev->power != PowerState::D0) {
    // The wait gives up if a removal or rebalance begins, dropping the reference it took.
    if (dev->removing || dev->stopping) {
      dev->releaseIdleRefLocked();
      return STATUS_INVALID_DEVICE_STATE;
    }
    core::blockOn(lk, &dev->powerWaiters, core::kNoDeadline, "WdfDeviceStopIdle", dev->name);
  }
  return STATUS_SUCCESS;
}

void WdfDeviceResumeIdleNoTrack(WDFDEVICE device) {
  core::noteCall("WdfDeviceResumeIdle");
  FxDevice* dev = deviceOf(device, "WdfDeviceResumeIdle");
  if (dev == nullptr) return;
  core::SchedLock lk(core::schedMutex());
  // Only WdfDeviceStopIdle's references count here: those the requests hold are not the driver's
  // to release.
  if (dev->idleRefs <= 0) {
    int held = dev->requestRefs;
    // The lock is released before the violation is reported.
    lk.unlock();
    core::violation("umdf", "WdfDeviceResumeIdle without a held power reference" +
                                (held > 0 ? " (the " + std::to_string(held) + " held by requests are not the driver's)"
                                          : std::string()));
    return;
  }
  // Releasing the last reference may arm the idle timer again.
  dev->releaseIdleRefLocked();
}
