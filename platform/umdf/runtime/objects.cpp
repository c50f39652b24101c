// Object handles, typed contexts, deletion, and the driver object.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "fx.h"

namespace platform::umdf {
namespace {
// Maps each live handle address to a strong reference, so a registered object stays alive until it
// is unregistered. This map has its own mutex, apart from the scheduler lock.
struct Live {
  std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<FxObject>> objects;
};
Live& L() {
  // Created once and never destroyed, so the registry stays usable even while other static objects
  // are being torn down.
  static Live* l = new Live;
  return *l;
}
}  // namespace

namespace {
// The innermost open CallbackScope of this thread. Enclosing scopes are chained through outer_.
thread_local CallbackScope* tlsScope = nullptr;
}

// Pushes this scope as the thread's innermost; the destructor pops it. Scopes therefore must end
// on the same thread, in reverse order. `binding` is dereferenced, so it must not be null.
CallbackScope::CallbackScope(CallbackKind k, DriverBinding* binding, FxDevice* d, FxQueue* q)
    : kind(k), device(d), queue(q), outer_(tlsScope), module_(binding->loadName) {
  tlsScope = this;
}

CallbackScope::~CallbackScope() { tlsScope = outer_; }

CallbackScope* CallbackScope::current() { return tlsScope; }

// Only the innermost scope's forwarded list is searched, so a forward made by an enclosing
// callback is not reported here.
bool CallbackScope::touchesForwarded(const void* handle, const char* call) {
  if (tlsScope == nullptr) return false;
  for (auto& f : tlsScope->forwarded) {
    // A request object that is gone may have left its address to a new one: that one is not it.
    if (f.handle != handle || (f.request.expired() && findObject(handle) != nullptr)) continue;
    core::violation("umdf", std::string(call) +
                                ": the request was forwarded to another queue from this callback; the driver no "
                                "longer owns it here");
    return true;
  }
  return false;
}

const char* objTypeName(ObjType t) {
  switch (t) {
    case ObjType::Driver: return "WDFDRIVER";
    case ObjType::Device: return "WDFDEVICE";
    case ObjType::Queue: return "WDFQUEUE";
    case ObjType::Request: return "WDFREQUEST";
    case ObjType::Timer: return "WDFTIMER";
    case ObjType::Memory: return "WDFMEMORY";
    case ObjType::Key: return "WDFKEY";
    case ObjType::UsbDevice: return "WDFUSBDEVICE";
    case ObjType::UsbInterface: return "WDFUSBINTERFACE";
    case ObjType::UsbPipe: return "WDFUSBPIPE";
  }
  return "object";
}

// Registering an address that is already present replaces its entry.
void registerObject(const std::shared_ptr<FxObject>& obj) {
  std::lock_guard<std::mutex> lk(L().mu);
  L().objects[obj.get()] = obj;
}

void unregisterObject(FxObject* obj) {
  std::lock_guard<std::mutex> lk(L().mu);
  L().objects.erase(obj);
}

// Returns a strong reference, so the object outlives a concurrent deletion for as long as the
// caller holds it.
std::shared_ptr<FxObject> findObject(const void* handle) {
  std::lock_guard<std::mutex> lk(L().mu);
  auto it = L().objects.find(handle);
  return it == L().objects.end() ? nullptr : it->second;
}

// The children are swapped out under the lock, so recursion walks a private list and no driver
// cleanup runs with the lock held. Deletion is depth-first: children are fully deleted before
// their parent's shutdown and cleanup. The handle is unregistered last, so a cleanup callback can
// still look up its object and contexts.
void deleteTree(const std::shared_ptr<FxObject>& o, DriverBinding* binding, FxDevice* device) {
  std::vector<std::shared_ptr<FxObject>> kids;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    kids.swap(o->children);
  }
  for (auto& k : kids) deleteTree(k, binding, device);
  o->shutdown();
  if (o->cleanup != nullptr) {
    // Only when a binding is given does cleanup get its own Cleanup scope. deleteObject passes
    // null, so cleanup then runs inside whatever scope the caller is already in.
    std::optional<CallbackScope> scope;
    if (binding != nullptr) scope.emplace(CallbackKind::Cleanup, binding, device);
    o->cleanup(reinterpret_cast<WDFOBJECT>(o.get()));
  }
  unregisterObject(o.get());
}

void deleteObject(const std::shared_ptr<FxObject>& obj) {
  // An object without a parent was only registered, so there is no list to detach it from.
  if (obj->parent != nullptr) {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    auto& v = obj->parent->children;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->get() == obj.get()) {
        v.erase(it);
        break;
      }
  }
  // A timer is stopped here and a callback of it that runs is waited for (unless this is that
  // callback); cleanup callbacks run on the caller's thread.
  deleteTree(obj, nullptr, nullptr);
}

// The child is registered even without a parent. In that case only an explicit delete unregisters
// it.
void adoptObject(FxObject* parent, const std::shared_ptr<FxObject>& child) {
  registerObject(child);
  if (parent == nullptr) return;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  child->parent = parent;
  parent->children.push_back(child);
}

// Each call appends one more context and overwrites the cleanup callback, even with null. A
// context is keyed by UniqueType when set, otherwise by the type info itself. A zero size
// allocates one zero-initialised byte.
NTSTATUS FxObject::applyAttributes(const WDF_OBJECT_ATTRIBUTES* a) {
  if (a == nullptr) return STATUS_SUCCESS;
  if (a->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
    core::violation("umdf", "WDF_OBJECT_ATTRIBUTES with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  cleanup = a->EvtCleanupCallback;
  if (a->ContextTypeInfo != nullptr) {
    size_t size = a->ContextSizeOverride != 0 ? a->ContextSizeOverride : a->ContextTypeInfo->ContextSize;
    Context c{a->ContextTypeInfo->UniqueType != nullptr ? a->ContextTypeInfo->UniqueType : a->ContextTypeInfo,
              std::make_unique<uint8_t[]>(size == 0 ? 1 : size)};
    contexts.push_back(std::move(c));
  }
  return STATUS_SUCCESS;
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
  auto obj = findObject(handle);
  if (!obj) {
    core::violation("umdf", "WdfObjectGetTypedContext on a deleted or unknown handle");
    return nullptr;
  }
  // Uses the same key rule as applyAttributes. An object that simply has no context of this type
  // yields null without a violation.
  PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = typeInfo->UniqueType != nullptr ? typeInfo->UniqueType : typeInfo;
  for (auto& c : obj->contexts)
    if (c.info == unique) return c.memory.get();
  return nullptr;
}

void WdfObjectDeleteImpl(WDFOBJECT object) {
  auto obj = findObject(object);
  if (!obj) {
    core::violation("umdf", "WdfObjectDelete on a deleted or unknown handle");
    return;
  }
  // Only memory, timer and key objects may be deleted by the driver; any other type is refused and
  // left alone.
  if (obj->type != ObjType::Memory && obj->type != ObjType::Timer && obj->type != ObjType::Key) {
    core::violation("umdf", std::string("WdfObjectDelete of a framework-owned ") + objTypeName(obj->type));
    return;
  }
  deleteObject(obj);
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attributes,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* driverOut) {
  core::noteCall("WdfDriverCreate");
  if (driverObject == nullptr || driverObject->binding == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
  DriverBinding* b = driverObject->binding;
  if (config->Size != sizeof(WDF_DRIVER_CONFIG)) {
    core::violation("umdf", "WDF_DRIVER_CONFIG with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  // The fault point is checked after the argument checks but before the one-driver-per-binding
  // check.
  if (auto f = core::faultHit("WdfDriverCreate", b->loadName.c_str())) return static_cast<NTSTATUS>(*f);
  if (b->driver) return STATUS_INVALID_DEVICE_STATE;
  auto d = std::make_shared<FxDriver>();
  d->binding = b;
  d->config = *config;
  NTSTATUS s = d->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  // The driver object is registered but has no parent. The binding's shared pointer keeps it, and
  // destroyBinding deletes it.
  registerObject(d);
  b->driver = d;
  if (driverOut != nullptr) *driverOut = reinterpret_cast<WDFDRIVER>(d.get());
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
  auto d = getObject<FxDriver>(driver, ObjType::Driver, "WdfDriverWdmGetDriverObject");
  return d ? &d->binding->driverObject : nullptr;
}

// The stub library calls this with its deliverable's driver object.
extern "C" WDFDRIVER KvaRtGetDriver(PDRIVER_OBJECT driverObject) {
  if (driverObject == nullptr || driverObject->binding == nullptr || !driverObject->binding->driver) return nullptr;
  return reinterpret_cast<WDFDRIVER>(driverObject->binding->driver.get());
}

namespace platform::umdf {

// Derives the service from the load name by dropping the last extension: "foo.sys" gives "foo",
// and a name without a dot is used whole. Characters are widened one by one into UTF-16. Length
// counts bytes without the terminator; MaximumLength adds one WCHAR for it. The binding lives
// until destroyBinding deletes it.
DriverBinding* createBinding(const std::string& loadName) {
  auto* b = new DriverBinding;
  b->loadName = loadName;
  std::string service = loadName.substr(0, loadName.rfind('.'));
  std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
  b->registryPathText.assign(path.begin(), path.end());
  b->registryPath.Buffer = b->registryPathText.data();
  b->registryPath.Length = static_cast<USHORT>(b->registryPathText.size() * sizeof(WCHAR));
  b->registryPath.MaximumLength = static_cast<USHORT>(b->registryPath.Length + sizeof(WCHAR));
  b->driverObject.binding = b;
  return b;
}

PDRIVER_OBJECT bindingDriverObject(DriverBinding* b) { return &b->driverObject; }
const UNICODE_STRING* bindingRegistryPath(DriverBinding* b) { return &b->registryPath; }
bool bindingHasDriver(DriverBinding* b) { return static_cast<bool>(b->driver); }

// Removes each device that is not already removed or failed, drops all of them from the live list,
// then deletes the objects still parented to the driver. After that it runs the driver's own
// cleanup, unregisters the driver and frees the binding. Returns what was left behind, grouped by
// type, for example "WDFMEMORY x2".
std::vector<std::string> destroyBinding(DriverBinding* b) {
  std::vector<std::string> left;
  for (auto& d : b->devices)
    if (d->phase() != DevicePhase::Removed && d->phase() != DevicePhase::AddFailed &&
        d->phase() != DevicePhase::StartFailed)
      d->remove();
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    auto& live = liveDevicesLocked();
    for (auto& d : b->devices) live.erase(std::remove(live.begin(), live.end(), d.get()), live.end());
  }
  b->devices.clear();
  if (b->driver) {
    // Objects the driver left parented to itself (memory objects) go with it, before its cleanup.
    std::vector<std::shared_ptr<FxObject>> kids;
    {
      std::lock_guard<core::SchedMutex> lk(core::schedMutex());
      kids.swap(b->driver->children);
    }
    // std::map keeps the report sorted by type name, with one entry per type.
    std::map<std::string, int> byType;
    for (auto& k : kids) byType[objTypeName(k->type)]++;
    for (auto& [type, n] : byType) left.push_back(type + " x" + std::to_string(n));
    for (auto& k : kids) deleteTree(k, b, nullptr);
    if (b->driver->cleanup != nullptr) {
      CallbackScope scope(CallbackKind::Cleanup, b);
      b->driver->cleanup(reinterpret_cast<WDFOBJECT>(b->driver.get()));
    }
    unregisterObject(b->driver.get());
    b->driver.reset();
  }
  delete b;
  return left;
}

}  // namespace platform::umdf
