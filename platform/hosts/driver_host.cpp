/*
 * Loads a driver shared library, finds its FxDriverEntryUm entry point and calls it with the
 * driver object and registry path of a new binding. Devices are then plugged through that binding,
 * and each call waits until the device settles. Add or start failures are kept as text in events_.
 * Unload destroys the binding first and reports driver threads still running, objects never
 * deleted and handles left open. Only after that does it unregister the module and close the
 * library.
 */
#include "platform/driver_host.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/core.h"
#include "module_registration.h"
#include "platform/win32_test.h"

namespace platform::hosts {

namespace {
// Puts ", " only between items, so {"a","b"} gives "a, b" and an empty vector gives "".
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// Always eight zero-padded hex digits after 0x, so 1 gives "0x00000001"; the 10 characters plus
// the terminator fit in 16 bytes.
std::string hexStatus(NTSTATUS s) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(s));
  return b;
}
}  // namespace

// Safe to call after an explicit unload, since unload nulls or clears each thing it releases.
DriverHost::~DriverHost() { unload(); }

NTSTATUS DriverHost::load(const std::string& path, const std::string& loadName) {
  // RTLD_NOW makes unresolved symbols fail here, not at their first call; RTLD_LOCAL keeps the
  // library's symbols out of global lookup.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    events_.push_back(std::string("load failed: ") + dlerror());
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto entry = reinterpret_cast<EntryFn>(dlsym(handle_, "FxDriverEntryUm"));
  if (entry == nullptr) {
    events_.push_back("load failed: no FxDriverEntryUm");
    dlclose(handle_);
    // Nulled so a later unload does not dlclose the same handle again.
    handle_ = nullptr;
    return STATUS_INVALID_DEVICE_STATE;
  }
  registerLoadedModule(handle_, loadName, path);
  registeredModule_ = true;
  return loadLinked(entry, loadName);
}

NTSTATUS DriverHost::loadLinked(EntryFn entry, const std::string& loadName) {
  loadName_ = loadName;
  binding_ = umdf::createBinding(loadName);
  NTSTATUS s;
  {
    core::ModuleScope module(loadName);
    s = entry(nullptr, nullptr, umdf::bindingDriverObject(binding_), umdf::bindingRegistryPath(binding_));
  }
  if (!NT_SUCCESS(s)) events_.push_back("DriverEntry failed " + hexStatus(s));
  return s;
}

void* DriverHost::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

umdf::RuntimeDevice* DriverHost::plug(const umdf::DeviceIdentity& identity) {
  // Null before a successful loadLinked and after unload.
  if (binding_ == nullptr) return nullptr;
  return settle(umdf::plugDevice(binding_, identity));
}

umdf::RuntimeDevice* DriverHost::plug(std::shared_ptr<platform::usb::UsbDeviceBackend> backend) {
  if (binding_ == nullptr || !backend) return nullptr;
  return settle(umdf::plugDevice(binding_, std::move(backend)));
}

umdf::RuntimeDevice* DriverHost::settle(umdf::RuntimeDevice* dev) {
  // Blocks until the device settles. Failed devices are still returned, so callers must check the
  // phase themselves.
  umdf::DevicePhase p = dev->waitSettled();
  if (p == umdf::DevicePhase::AddFailed) events_.push_back("device add failed " + hexStatus(dev->failureStatus()));
  if (p == umdf::DevicePhase::StartFailed) events_.push_back("start failed " + hexStatus(dev->failureStatus()));
  return dev;
}

void DriverHost::unload() {
  if (binding_ != nullptr) {
    // The binding is torn down while the library is still mapped; dlclose comes last.
    std::vector<std::string> objects = umdf::destroyBinding(binding_);
    binding_ = nullptr;
    // The library's code goes away with it: a thread of the driver must not outlive it.
    if (int running = core::runningCreatedThreads(loadName_); running > 0)
      core::violation("hosts", "unload of " + loadName_ + ": " + std::to_string(running) +
                                   " thread(s) created by the driver still run");
    // The host process lives on: what the driver leaves behind is lost for good.
    if (!objects.empty()) {
      events_.push_back("objects left at unload: " + joined(objects));
      core::violation("hosts", "unload of " + loadName_ + ": objects the driver never deleted: " + joined(objects));
    }
    if (auto handles = core::openHandlesOf(loadName_); !handles.empty()) {
      events_.push_back("handles left at unload: " + joined(handles));
      core::violation("hosts", "unload of " + loadName_ + ": handles the driver left open: " + joined(handles));
    }
  }
  if (registeredModule_) {
    platform::test::modules().unregisterModule(loadName_);
    registeredModule_ = false;
  }
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// With name "foo" this gives KVA_LIBRARY_DIR followed by "/libfoo.so".
std::string deliverablePath(const std::string& name) { return std::string(KVA_LIBRARY_DIR) + "/lib" + name + ".so"; }

}  // namespace platform::hosts
