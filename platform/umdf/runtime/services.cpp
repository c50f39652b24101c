// Device services: timers, the device and driver registry keys, the hardware-id property, PnP
// capabilities and the Sx wake policy.
#include <cstdio>

#include "fx.h"
#include "platform/registry.h"

namespace platform::umdf {
namespace {

namespace reg = platform::win32::registry;

// Returns the raw device pointer from getObject, which reports under the caller's name and gives
// null when the handle is no device object; callers map null to STATUS_INVALID_PARAMETER.
FxDevice* deviceOf(WDFDEVICE h, const char* call) {
  return getObject<FxDevice>(reinterpret_cast<FxObject*>(h), ObjType::Device, call).get();
}

// ---- timers ----

struct FxTimer : FxObject {
  // A device's timer. WdfTimerStart queues an expiry on the platform clock, expire runs the
  // driver's callback on a thread of its own, and shutdown stops both for good. The fields from
  // scheduled to fired are read and written only under the scheduler lock.
  FxTimer() : FxObject(ObjType::Timer) {}
  WDF_TIMER_CONFIG config{};
  FxDevice* device = nullptr;
  uint64_t scheduled = 0;      // clock entry of a queued expiry
  bool deleted = false;        // no expiry is queued or run any more
  // Set together when a callback starts and cleared when it returns. callbackThread lets shutdown
  // and WdfTimerStop tell whether they are called from inside the callback, where waiting for it
  // would never end.
  bool callbackRunning = false;
  DWORD callbackThread = 0;
  core::WaitList idle;         // waits for a running callback to end
  // Counts callbacks that actually started; expiries dropped because the timer was deleted are not
  // counted.
  int fired = 0;

  // The handle is the FxObject base pointer itself; the API calls turn it back by casting to
  // FxObject* before getObject.
  WDFTIMER handle() { return reinterpret_cast<WDFTIMER>(static_cast<FxObject*>(this)); }

  // The clock calls this at expiry: the callback runs on a thread of its own, after any earlier
  // callback of this timer has returned.
  void expire() {
    // The lambda's copy of the shared pointer keeps the timer alive for as long as the callback
    // thread runs.
    auto self = std::static_pointer_cast<FxTimer>(shared_from_this());
    std::string name = device->name + "/timer";
    // Each expiry gets its own participant thread, which waits on idle while an earlier callback
    // of this timer still runs. Two expiries therefore never run the callback at the same time.
    core::startParticipant(name, [self] {
      {
        core::SchedLock lk(core::schedMutex());
        while (self->callbackRunning) core::blockOn(lk, &self->idle, core::kNoDeadline, "timer callback", "");
        // Checked after the wait, because shutdown may have set deleted while this thread was
        // blocked.
        if (self->deleted) return DWORD{0};
        self->callbackRunning = true;
        self->callbackThread = GetCurrentThreadId();
        self->fired++;
      }
      {
        // The driver's callback runs without the scheduler lock, since the timer calls it may make
        // (WdfTimerStart, WdfTimerStop) take that lock themselves.
        CallbackScope scope(CallbackKind::Timer, self->device->binding, self->device);
        self->config.EvtTimerFunc(self->handle());
      }
      // Clearing the flags and waking idle releases waiters in expire, shutdown and WdfTimerStop.
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      self->callbackRunning = false;
      self->callbackThread = 0;
      core::wakeAll(self->idle);
      return DWORD{0};
    }, false);
  }

  // Deleted (with its device or by WdfObjectDelete): stopped for good, and a running callback
  // waited for unless it is the caller.
  void shutdown() override {
    // Setting deleted under the lock stops both a queued expiry and any callback thread still
    // waiting on idle. A callback that deletes its own timer skips the wait, which would otherwise
    // block on itself.
    core::SchedLock lk(core::schedMutex());
    deleted = true;
    if (scheduled != 0) core::cancelScheduledLocked(scheduled);
    scheduled = 0;
    while (callbackRunning && callbackThread != GetCurrentThreadId())
      core::blockOn(lk, &idle, core::kNoDeadline, "timer callback", "delete");
  }
};

// ---- registry keys ----

struct FxKey : FxObject {
  // An open key holds only a path into the platform registry and whether writes are allowed; every
  // query and assignment goes to the registry by that path.
  FxKey() : FxObject(ObjType::Key) {}
  std::u16string path;
  bool writable = false;
  // Used as the name for fault injection in the WdfRegistry calls on this key.
  std::string module;  // the deliverable that opened it
};

// Widens one char into one char16_t of the same value, so ASCII text such as the identity and load
// names keeps its meaning.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// UNICODE_STRING Length counts bytes, so dividing by sizeof(WCHAR) gives characters: Length 10
// gives 5. A null name or null buffer gives an empty string.
std::u16string valueName(PCUNICODE_STRING name) {
  if (name == nullptr || name->Buffer == nullptr) return {};
  return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

// %04X pads to four uppercase hex digits: vendorId 0x1234, productId 0xABCD and serial "SN1" give
// HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_1234&PID_ABCD\SN1.
std::u16string instancePath(FxDevice* dev) {
  char text[64];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", dev->identity.vendorId, dev->identity.productId);
  return u"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + widen(text) + widen(dev->identity.serial);
}

// A key object, a child of `parent` (the device or the driver) unless the attributes name another.
NTSTATUS openKey(const std::u16string& path, bool writable, PWDF_OBJECT_ATTRIBUTES attributes, FxObject* parent,
                 const std::string& module, WDFKEY* key) {
  // Attributes are applied before the parent is resolved. A failure here returns before the
  // registry is touched and before *key is written.
  auto k = std::make_shared<FxKey>();
  k->module = module;
  NTSTATUS s = k->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  // A ParentObject in the attributes replaces the default parent. An unknown or deleted one is
  // reported and fails before reg::createKey runs.
  if (attributes != nullptr && attributes->ParentObject != nullptr) {
    auto p = findObject(attributes->ParentObject);
    if (!p) {
      core::violation("umdf", "opening a registry key: the parent object is deleted or unknown");
      return STATUS_INVALID_PARAMETER;
    }
    parent = p.get();
  }
  reg::createKey(path);
  k->path = path;
  k->writable = writable;
  adoptObject(parent, k);
  *key = reinterpret_cast<WDFKEY>(static_cast<FxObject*>(k.get()));
  return STATUS_SUCCESS;
}

// The shared pointer keeps the key object alive for the rest of the calling API function.
std::shared_ptr<FxKey> keyOf(WDFKEY key, const char* call) {
  return getObject<FxKey>(reinterpret_cast<FxObject*>(key), ObjType::Key, call);
}

}  // namespace

// All six fields are copied under one hold of the scheduler lock, so the snapshot is consistent
// even while WdfDeviceAssignSxWakeSettings changes sxWakeEnabled under the same lock.
PowerPolicy powerPolicyOf(RuntimeDevice* device) {
  auto* dev = static_cast<FxDevice*>(device);
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  PowerPolicy p;
  p.idleAssigned = dev->idleAssigned;
  p.idleEnabled = dev->idleEnabled;
  p.idleTimeoutMs = dev->idleTimeoutMs;
  p.idleCaps = dev->idleCaps;
  p.idleDxState = dev->idleDxState;
  p.sxWakeEnabled = dev->sxWakeEnabled;
  return p;
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

// Checks run in order: null arguments, the config Size, the parent (which must be a device), then
// fault injection. Only then is the timer built, registered and appended to the device's children
// under the lock.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer) {
  core::noteCall("WdfTimerCreate");
  if (config == nullptr || attributes == nullptr || timer == nullptr || config->EvtTimerFunc == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (config->Size != sizeof(WDF_TIMER_CONFIG)) {
    core::violation("umdf", "WDF_TIMER_CONFIG with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  auto dev = getObject<FxDevice>(attributes->ParentObject, ObjType::Device, "WdfTimerCreate");
  if (!dev) return STATUS_INVALID_PARAMETER;
  // A fault configured for this call and the device's load name returns its status before anything
  // is created.
  if (auto f = core::faultHit("WdfTimerCreate", dev->binding->loadName.c_str())) return static_cast<NTSTATUS>(*f);
  auto t = std::make_shared<FxTimer>();
  NTSTATUS s = t->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  t->config = *config;
  t->device = dev.get();
  t->parent = dev.get();
  registerObject(t);
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    dev->children.push_back(t);
  }
  *timer = t->handle();
  return STATUS_SUCCESS;
}

// A negative dueTime is relative, in clock ticks: with the clock at 1000, dueTime -50 queues the
// expiry at 1050, and 0 expires at the current tick. The return value is TRUE only when an earlier
// queued expiry was cancelled and replaced.
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime) {
  core::noteCall("WdfTimerStart");
  auto t = getObject<FxTimer>(reinterpret_cast<FxObject*>(timer), ObjType::Timer, "WdfTimerStart");
  if (!t) return FALSE;
  if (dueTime > 0) {
    core::violation("umdf", "WdfTimerStart with an absolute due time");
    return FALSE;
  }
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  if (t->deleted) return FALSE;  // its own callback, while WdfObjectDelete waits for it
  bool wasQueued = t->scheduled != 0 && core::cancelScheduledLocked(t->scheduled);
  // The queued entry holds only a weak pointer, so it does not keep the timer alive; if the timer
  // is gone by expiry, the entry does nothing.
  std::weak_ptr<FxObject> weak = t;
  t->scheduled = core::scheduleLocked(core::nowLocked() - dueTime, [weak] {
    auto obj = weak.lock();
    if (!obj) return;
    auto timerObj = std::static_pointer_cast<FxTimer>(obj);
    {
      std::lock_guard<core::SchedMutex> inner(core::schedMutex());
      // Cleared before expire, so a WdfTimerStart from within the callback does not cancel an
      // entry that has already fired, and it returns FALSE.
      timerObj->scheduled = 0;
    }
    timerObj->expire();
  });
  return wasQueued ? TRUE : FALSE;
}

// Cancels a queued expiry and returns TRUE if one was queued. Unlike shutdown it leaves deleted
// unset, so the timer can be started again. With wait, it blocks until a running callback returns.
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
  core::noteCall("WdfTimerStop");
  auto t = getObject<FxTimer>(reinterpret_cast<FxObject*>(timer), ObjType::Timer, "WdfTimerStop");
  if (!t) return FALSE;
  core::SchedLock lk(core::schedMutex());
  bool wasQueued = t->scheduled != 0 && core::cancelScheduledLocked(t->scheduled);
  t->scheduled = 0;
  if (wait) {
    // Waiting from the timer's own callback would never end, so it is reported and the call
    // returns without waiting.
    if (t->callbackRunning && t->callbackThread == GetCurrentThreadId()) {
      lk.unlock();
      core::violation("umdf", "WdfTimerStop with wait from the timer's own callback");
      return wasQueued ? TRUE : FALSE;
    }
    while (t->callbackRunning) core::blockOn(lk, &t->idle, core::kNoDeadline, "WdfTimerStop", t->device->name);
  }
  return wasQueued ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
  auto t = getObject<FxTimer>(reinterpret_cast<FxObject*>(timer), ObjType::Timer, "WdfTimerGetParentObject");
  // The device is returned because WdfTimerCreate always sets device and parent to the same
  // object.
  return t ? reinterpret_cast<WDFOBJECT>(static_cast<FxObject*>(t->device)) : nullptr;
}

// Only two key types are accepted; every other type gives STATUS_INVALID_PARAMETER. *key is nulled
// first, so each failure after the handle checks leaves it null. Write access is judged only by
// the KEY_SET_VALUE bit.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG type, ULONG access, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFKEY* key) {
  core::noteCall("WdfDeviceOpenRegistryKey");
  FxDevice* dev = deviceOf(device, "WdfDeviceOpenRegistryKey");
  if (dev == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (auto f = core::faultHit("WdfDeviceOpenRegistryKey", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  bool wantsWrite = (access & KEY_SET_VALUE) != 0;
  if (type == PLUGPLAY_REGKEY_DEVICE) {
    // The hardware key belongs to the device's installation: the driver may only read it.
    if (wantsWrite) return STATUS_ACCESS_DENIED;
    return openKey(instancePath(dev) + u"\\Device Parameters", false, attributes, dev, dev->binding->loadName, key);
  }
  // The subkey is the load name without its last extension: "mydrv.dll" gives Device
  // Parameters\mydrv. A name without '.' makes rfind return npos, so substr keeps the whole name.
  if (type == (PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY))
    return openKey(instancePath(dev) + u"\\Device Parameters\\" + widen(dev->binding->loadName.substr(
                                                                       0, dev->binding->loadName.rfind('.'))),
                   wantsWrite, attributes, dev, dev->binding->loadName, key);
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ULONG access, PWDF_OBJECT_ATTRIBUTES attributes,
                                            WDFKEY* key) {
  core::noteCall("WdfDriverOpenParametersRegistryKey");
  auto d = getObject<FxDriver>(driver, ObjType::Driver, "WdfDriverOpenParametersRegistryKey");
  if (!d || key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (auto f = core::faultHit("WdfDriverOpenParametersRegistryKey", d->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  // Derived like the device subkey: load name "mydrv.dll" opens
  // HKLM\SYSTEM\CurrentControlSet\Services\mydrv\Parameters, writable when KEY_SET_VALUE is
  // requested.
  std::string service = d->binding->loadName.substr(0, d->binding->loadName.rfind('.'));
  return openKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + widen(service) + u"\\Parameters",
                 (access & KEY_SET_VALUE) != 0, attributes, d.get(), d->binding->loadName, key);
}

NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING name, ULONG length, PVOID value, PULONG queried,
                               PULONG type) {
  core::noteCall("WdfRegistryQueryValue");
  auto k = keyOf(key, "WdfRegistryQueryValue");
  if (!k) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfRegistryQueryValue", k->module.c_str())) return static_cast<NTSTATUS>(*f);
  auto v = reg::queryValue(k->path, valueName(name));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Size and type are written before the buffer check, so a caller can size its buffer. An 8-byte
  // value with length 4 gives *queried 8 and STATUS_BUFFER_OVERFLOW. An empty value with a null
  // buffer succeeds.
  if (queried != nullptr) *queried = static_cast<ULONG>(v->data.size());
  if (type != nullptr) *type = v->type;
  if (v->data.size() > length || (value == nullptr && !v->data.empty())) return STATUS_BUFFER_OVERFLOW;
  if (!v->data.empty()) std::memcpy(value, v->data.data(), v->data.size());
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING name, PULONG value) {
  core::noteCall("WdfRegistryQueryULong");
  auto k = keyOf(key, "WdfRegistryQueryULong");
  if (!k || value == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfRegistryQueryULong", k->module.c_str())) return static_cast<NTSTATUS>(*f);
  auto v = reg::queryValue(k->path, valueName(name));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A value that asDword cannot read as a DWORD gives STATUS_OBJECT_TYPE_MISMATCH, and *value is
  // left untouched.
  auto dword = v->asDword();
  if (!dword) return STATUS_OBJECT_TYPE_MISMATCH;
  *value = *dword;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING name, ULONG type, ULONG length, PVOID value) {
  core::noteCall("WdfRegistryAssignValue");
  auto k = keyOf(key, "WdfRegistryAssignValue");
  if (!k || (value == nullptr && length > 0)) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfRegistryAssignValue", k->module.c_str())) return static_cast<NTSTATUS>(*f);
  // Read-only keys (every PLUGPLAY_REGKEY_DEVICE key, and any key opened without KEY_SET_VALUE)
  // are refused only after fault injection has had its chance.
  if (!k->writable) return STATUS_ACCESS_DENIED;
  reg::Value v;
  v.type = type;
  // The bytes are copied, so the caller's buffer can be reused once this returns; length 0 with a
  // null value stores an empty value of the given type.
  v.data.assign(static_cast<BYTE*>(value), static_cast<BYTE*>(value) + length);
  reg::assignValue(k->path, valueName(name), v);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING name, ULONG value) {
  core::noteCall("WdfRegistryAssignULong");
  auto k = keyOf(key, "WdfRegistryAssignULong");
  if (!k) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfRegistryAssignULong", k->module.c_str())) return static_cast<NTSTATUS>(*f);
  if (!k->writable) return STATUS_ACCESS_DENIED;
  reg::assignValue(k->path, valueName(name), reg::Value::dword(value));
  return STATUS_SUCCESS;
}

void WdfRegistryClose(WDFKEY key) {
  core::noteCall("WdfRegistryClose");
  auto k = keyOf(key, "WdfRegistryClose");
  // Deleting the object ends the handle; the registry contents are left as they are.
  if (k) deleteObject(k);
}

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength, PVOID buffer,
                                PULONG resultLength) {
  core::noteCall("WdfDeviceQueryProperty");
  FxDevice* dev = deviceOf(device, "WdfDeviceQueryProperty");
  if (dev == nullptr || resultLength == nullptr) return STATUS_INVALID_PARAMETER;
  if (auto f = core::faultHit("WdfDeviceQueryProperty", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  // Only the hardware ID is served; any other property gives STATUS_INVALID_PARAMETER after the
  // fault check.
  if (property != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER;
  // USB\VID_vvvv&PID_pppp&REV_rrrr, USB\VID_vvvv&PID_pppp, then the empty string that ends the list.
  char first[64];
  char second[64];
  const DeviceIdentity& id = dev->identity;
  std::snprintf(first, sizeof first, "USB\\VID_%04X&PID_%04X&REV_%04X", id.vendorId, id.productId, id.revision);
  std::snprintf(second, sizeof second, "USB\\VID_%04X&PID_%04X", id.vendorId, id.productId);
  std::u16string list = widen(first);
  list.push_back(0);
  list += widen(second);
  list.push_back(0);
  list.push_back(0);
  // Sized in bytes, terminators included: with REV_0100 the first string has 30 characters and the
  // second 21, so 30+1+21+1+1 = 54 characters give 108 bytes.
  ULONG bytes = static_cast<ULONG>(list.size() * sizeof(WCHAR));
  *resultLength = bytes;
  // *resultLength is already set, so a null or short buffer tells the caller the size it needs.
  if (buffer == nullptr || bufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, list.data(), bytes);
  return STATUS_SUCCESS;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities) {
  core::noteCall("WdfDeviceSetPnpCapabilities");
  FxDevice* dev = deviceOf(device, "WdfDeviceSetPnpCapabilities");
  if (dev == nullptr || capabilities == nullptr) return;
  // A wrong Size is reported and the call returns without storing anything, because this call has
  // no status to return.
  if (capabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES)) {
    core::violation("umdf", "WDF_DEVICE_PNP_CAPABILITIES with a wrong Size");
    return;
  }
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  // The whole structure is copied under the lock, and pnpCapabilitiesSet marks that the driver
  // supplied it.
  dev->pnpCapabilities = *capabilities;
  dev->pnpCapabilitiesSet = true;
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings) {
  core::noteCall("WdfDeviceAssignSxWakeSettings");
  FxDevice* dev = deviceOf(device, "WdfDeviceAssignSxWakeSettings");
  if (dev == nullptr || settings == nullptr) return STATUS_INVALID_PARAMETER;
  if (settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS)) {
    core::violation("umdf", "WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (auto f = core::faultHit("WdfDeviceAssignSxWakeSettings", dev->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  // Refused unless this device owns power policy and bit 0x2 of its identity traits is set. Only
  // Enabled is read from the settings.
  if (!dev->powerPolicyOwner || (dev->identity.traits & 0x2u) == 0) return STATUS_INVALID_DEVICE_REQUEST;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  dev->sxWakeEnabled = settings->Enabled != WdfFalse;
  return STATUS_SUCCESS;
}
