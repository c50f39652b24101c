#include "platform/service_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/core.h"
#include "platform/iomgr.h"
#include "module_registration.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "platform/worker.h"
#include "service_host_internal.h"

namespace platform::hosts {

namespace {

// What a library without the adapter's exports fails to load with.
constexpr DWORD kErrorProcNotFound = 127;

std::string hexText(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

}  // namespace

// ---- ServiceHost ----

ServiceHost::~ServiceHost() { unload(); }

HRESULT ServiceHost::load(const std::string& path, const std::string& loadName) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    events_.push_back(std::string("load failed: ") + dlerror());
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  LinkedAdapter adapter;
  adapter.dllMain = reinterpret_cast<decltype(adapter.dllMain)>(dlsym(handle_, "DllMain"));
  adapter.querySensor = reinterpret_cast<PWINBIO_QUERY_SENSOR_INTERFACE_FN>(dlsym(handle_, "WbioQuerySensorInterface"));
  adapter.queryEngine = reinterpret_cast<PWINBIO_QUERY_ENGINE_INTERFACE_FN>(dlsym(handle_, "WbioQueryEngineInterface"));
  adapter.queryStorage =
      reinterpret_cast<PWINBIO_QUERY_STORAGE_INTERFACE_FN>(dlsym(handle_, "WbioQueryStorageInterface"));
  if (adapter.dllMain == nullptr || adapter.querySensor == nullptr || adapter.queryEngine == nullptr ||
      adapter.queryStorage == nullptr) {
    events_.push_back("load failed: the library lacks DllMain or a query export");
    dlclose(handle_);
    handle_ = nullptr;
    return HRESULT_FROM_WIN32(kErrorProcNotFound);
  }
  registerLoadedModule(handle_, loadName, path);
  registeredModule_ = true;
  return loadLinked(adapter, loadName);
}

HRESULT ServiceHost::loadLinked(const LinkedAdapter& adapter, const std::string& loadName) {
  adapter_ = adapter;
  loadName_ = loadName;
  {
    core::ModuleScope module(loadName_);
    adapter_.dllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  }
  return queryInterfaces();
}

HRESULT ServiceHost::queryInterfaces() {
  core::ModuleScope module(loadName_);
  struct {
    const char* name;
    HRESULT hr;
  } queries[] = {{"WbioQuerySensorInterface", adapter_.querySensor(&sensor_)},
                 {"WbioQueryEngineInterface", adapter_.queryEngine(&engine_)},
                 {"WbioQueryStorageInterface", adapter_.queryStorage(&storage_)}};
  for (auto& q : queries)
    if (FAILED(q.hr)) {
      events_.push_back(std::string(q.name) + " failed " + hexText(q.hr));
      return q.hr;
    }
  return S_OK;
}

void ServiceHost::unload() {
  if (adapter_.dllMain != nullptr) {
    if (pipelines_ > 0)
      core::violation("hosts", "service host unload: " + std::to_string(pipelines_) + " pipeline(s) still open");
    {
      core::ModuleScope module(loadName_);
      adapter_.dllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    }
    // Every handle an adapter makes belongs to one of its contexts, which detach releases.
    std::string left;
    for (const std::string& kind : core::openHandlesOf(loadName_)) left += (left.empty() ? "" : ", ") + kind;
    if (!left.empty()) core::violation("hosts", "unload of " + loadName_ + ": handles still open: " + left);
    adapter_ = {};
    sensor_ = nullptr;
    engine_ = nullptr;
    storage_ = nullptr;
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

void* ServiceHost::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

std::unique_ptr<ServicePipeline> ServiceHost::openPipeline(const std::u16string& link) {
  if (!loaded() || sensor_ == nullptr || engine_ == nullptr || storage_ == nullptr) return nullptr;
  std::u16string target = link;
  if (target.empty()) {
    for (const auto& info : iomgr::interfaces())
      if (info.enabled && info.classGuid == GUID_DEVINTERFACE_BIOMETRIC_READER) {
        target = info.symbolicLink;
        break;
      }
  }
  if (target.empty()) {
    events_.push_back("open pipeline: no biometric reader interface is enabled");
    return nullptr;
  }
  HANDLE sensor = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (sensor == INVALID_HANDLE_VALUE) {
    events_.push_back("open pipeline: CreateFileW failed with " + std::to_string(GetLastError()));
    return nullptr;
  }
  return std::unique_ptr<ServicePipeline>(new ServicePipeline(*this, sensor, ++pipelines_));
}

// ---- ServicePipeline ----

ServicePipeline::ServicePipeline(ServiceHost& host, HANDLE sensorHandle, int index)
    : host_(host), worker_(std::make_unique<core::SerialWorker>("svc/pipeline#" + std::to_string(index))) {
  pipeline_.SensorHandle = sensorHandle;
  pipeline_.EngineHandle = INVALID_HANDLE_VALUE;
  pipeline_.StorageHandle = INVALID_HANDLE_VALUE;
  pipeline_.SensorInterface = host.sensor_;
  pipeline_.EngineInterface = host.engine_;
  pipeline_.StorageInterface = host.storage_;
}

ServicePipeline::~ServicePipeline() {
  // A capture still running would hold the pipeline participant: cancel it and let it finish.
  if (captureBegun_) {
    cancelCapture();
    endCapture();
  }
  if (attached_[kSensor] || attached_[kEngine] || attached_[kStorage]) teardown();
  worker_.reset();
  if (captureDone_ != nullptr) CloseHandle(captureDone_);
  CloseHandle(pipeline_.SensorHandle);
  --host_.pipelines_;
}

HRESULT ServicePipeline::run(const std::function<HRESULT(PWINBIO_PIPELINE)>& call) {
  HRESULT result = E_FAIL;
  worker_->run([&] {
    core::ModuleScope module(host_.loadName_);
    result = call(&pipeline_);
  });
  return result;
}

bool ServicePipeline::attached(ULONG adapterType) const {
  switch (adapterType) {
    case WINBIO_ADAPTER_TYPE_SENSOR: return attached_[kSensor];
    case WINBIO_ADAPTER_TYPE_ENGINE: return attached_[kEngine];
    case WINBIO_ADAPTER_TYPE_STORAGE: return attached_[kStorage];
    default: return false;
  }
}

// Configuring a unit, as the service does it; where each step's order comes from:
//
//   attach      Sensor.Attach, Engine.Attach, Storage.Attach: the attach pages (the sensor's is
//               called before the engine and the storage are set up, the engine's before the
//               storage). The first failure ends the step: a failing attach has cleaned up after
//               itself (its page), so that role is not detached.
//   open        Storage.OpenDatabase (Storage.CreateDatabase when it cannot be found), in the
//               storage part of the host: the engine's PipelineInit page has the database open
//               before it.
//   init        Storage.PipelineInit, Engine.PipelineInit, Sensor.PipelineInit: the three
//               PipelineInit pages (each names the steps done before it). Any failure aborts the
//               configuration of the unit (their return values): the roles after it are not
//               called.
//   activate    Storage.Activate, Engine.Activate, Sensor.Activate: the three Activate pages (the
//               storage's runs with neither the sensor nor the engine active, the engine's after
//               the storage's, the sensor's after both). A failure aborts the
//               activation (a success code other than S_OK, which no adapter gives, goes on): the
//               roles after it are not called.
//   deactivate  Sensor.Deactivate, Engine.Deactivate, Storage.Deactivate: the Deactivate pages
//               (the engine's runs with the storage still there, the sensor's with both), each
//               for a role that is active (the host's choice: what was not activated is not
//               deactivated; the engine's sends the driver a deactivate request).
//   teardown    first the deactivate of every role still active; then Sensor.PipelineCleanup,
//               Engine.PipelineCleanup, Storage.PipelineCleanup: the PipelineCleanup pages (the
//               sensor's runs with the engine and the storage still there, the engine's is the
//               cleanup that needs the storage's help), each for a role whose PipelineInit
//               succeeded (the host's choice: what was not set up is not cleaned up);
//               Storage.CloseDatabase (the storage's PipelineCleanup page: its cleanup prepares
//               the close), when the database opened; Storage.Detach, Engine.Detach,
//               Sensor.Detach: the Detach pages (the engine's after the storage is removed, the
//               sensor's after both), each for an attached role.
//
// A failed attach, database open, pipeline init or activation leaves what succeeded before it set
// up: no page has the service undo the roles that succeeded before the failure, so they are
// released by the unit's teardown, which undoes exactly what was done and nothing more. A failed
// attach, pipeline init or activation also leaves the unit unusable with that failure, as a unit
// the service could not configure: until the teardown every step and operation answers the
// failure and calls no slot.
AdapterResults ServicePipeline::attach() {
  AdapterResults r;
  if (FAILED(unusable_)) {
    r.unusable = unusable_;
    return r;
  }
  HRESULT failure = S_OK;
  run([&](PWINBIO_PIPELINE p) {
    auto attachOne = [&](Role role, const char* name, auto attachSlot) {
      // A role that holds a context keeps it: the service attaches each role once.
      if (attached_[role]) return S_FALSE;
      HRESULT hr = call(name, attachSlot, p);
      attached_[role] = SUCCEEDED(hr);
      if (FAILED(hr)) failure = hr;
      return hr;
    };
    r.sensor = attachOne(kSensor, "Sensor.Attach", p->SensorInterface->Attach);
    if (FAILED(failure)) return failure;
    r.engine = attachOne(kEngine, "Engine.Attach", p->EngineInterface->Attach);
    if (FAILED(failure)) return failure;
    r.storage = attachOne(kStorage, "Storage.Attach", p->StorageInterface->Attach);
    return failure;
  });
  unusable_ = failure;
  return r;
}

template <class S, class E, class T>
AdapterResults ServicePipeline::configureEach(std::initializer_list<int> order, const char* slot,
                                              S WINBIO_SENSOR_INTERFACE::*sensor, E WINBIO_ENGINE_INTERFACE::*engine,
                                              T WINBIO_STORAGE_INTERFACE::*storage, bool* done) {
  AdapterResults r;
  if (FAILED(unusable_)) {
    r.unusable = unusable_;
    return r;
  }
  const std::string name = slot;
  HRESULT failure = S_OK;
  run([&](PWINBIO_PIPELINE p) {
    for (int role : order) {
      HRESULT hr = S_FALSE;
      if (role == kSensor) hr = r.sensor = call("Sensor." + name, p->SensorInterface->*sensor, p);
      if (role == kEngine) hr = r.engine = call("Engine." + name, p->EngineInterface->*engine, p);
      if (role == kStorage) hr = r.storage = call("Storage." + name, p->StorageInterface->*storage, p);
      if (done != nullptr) done[role] = SUCCEEDED(hr);
      if (FAILED(hr)) return failure = hr;
    }
    return S_OK;
  });
  unusable_ = failure;
  return r;
}

AdapterResults ServicePipeline::clearAll(PWINBIO_PIPELINE p) {
  AdapterResults r;
  r.sensor = call("Sensor.ClearContext", p->SensorInterface->ClearContext, p);
  r.engine = call("Engine.ClearContext", p->EngineInterface->ClearContext, p);
  r.storage = call("Storage.ClearContext", p->StorageInterface->ClearContext, p);
  return r;
}

AdapterResults ServicePipeline::clearContexts() {
  AdapterResults r;
  if (FAILED(unusable_)) {
    r.unusable = unusable_;
    return r;
  }
  run([&](PWINBIO_PIPELINE p) {
    r = clearAll(p);
    return S_OK;
  });
  return r;
}

AdapterResults ServicePipeline::pipelineInit() {
  return configureEach({kStorage, kEngine, kSensor}, "PipelineInit", &WINBIO_SENSOR_INTERFACE::PipelineInit,
                       &WINBIO_ENGINE_INTERFACE::PipelineInit, &WINBIO_STORAGE_INTERFACE::PipelineInit, initialized_);
}

AdapterResults ServicePipeline::activate() {
  // A role whose Activate succeeded is active until its Deactivate; one whose Activate failed or
  // was not called is not.
  bool done[3] = {false, false, false};
  AdapterResults r = configureEach({kStorage, kEngine, kSensor}, "Activate", &WINBIO_SENSOR_INTERFACE::Activate,
                                   &WINBIO_ENGINE_INTERFACE::Activate, &WINBIO_STORAGE_INTERFACE::Activate, done);
  for (int role : {kSensor, kEngine, kStorage}) activated_[role] = activated_[role] || done[role];
  return r;
}

AdapterResults ServicePipeline::deactivateActive(PWINBIO_PIPELINE p) {
  AdapterResults r;
  if (activated_[kSensor]) r.sensor = call("Sensor.Deactivate", p->SensorInterface->Deactivate, p);
  if (activated_[kEngine]) r.engine = call("Engine.Deactivate", p->EngineInterface->Deactivate, p);
  if (activated_[kStorage]) r.storage = call("Storage.Deactivate", p->StorageInterface->Deactivate, p);
  // A failed Deactivate still ends the activation: the service does not deactivate a role twice.
  for (bool& active : activated_) active = false;
  return r;
}

AdapterResults ServicePipeline::deactivate() {
  AdapterResults r;
  if (FAILED(unusable_)) {
    r.unusable = unusable_;
    return r;
  }
  run([&](PWINBIO_PIPELINE p) {
    r = deactivateActive(p);
    return S_OK;
  });
  return r;
}

AdapterResults ServicePipeline::teardown() {
  AdapterResults r;
  run([&](PWINBIO_PIPELINE p) {
    deactivateActive(p);
    if (initialized_[kSensor]) call("Sensor.PipelineCleanup", p->SensorInterface->PipelineCleanup, p);
    if (initialized_[kEngine]) call("Engine.PipelineCleanup", p->EngineInterface->PipelineCleanup, p);
    if (initialized_[kStorage]) call("Storage.PipelineCleanup", p->StorageInterface->PipelineCleanup, p);
    if (attached_[kStorage] && databaseOpen_) call("Storage.CloseDatabase", p->StorageInterface->CloseDatabase, p);
    if (attached_[kStorage]) r.storage = call("Storage.Detach", p->StorageInterface->Detach, p);
    if (attached_[kEngine]) r.engine = call("Engine.Detach", p->EngineInterface->Detach, p);
    if (attached_[kSensor]) r.sensor = call("Sensor.Detach", p->SensorInterface->Detach, p);
    for (int role : {kSensor, kEngine, kStorage}) attached_[role] = initialized_[role] = false;
    databaseOpen_ = false;
    return S_OK;
  });
  unusable_ = S_OK;
  return r;
}

std::vector<std::string> ServicePipeline::slotCalls() const {
  std::lock_guard<std::mutex> lock(callsLock_);
  return slotCalls_;
}

void ServicePipeline::clearSlotCalls() {
  std::lock_guard<std::mutex> lock(callsLock_);
  slotCalls_.clear();
}

// The unit's single calls:
//
//   control unit    <Role>.ControlUnit or <Role>.ControlUnitPrivileged, alone, on the calling
//                   participant: the WinBioControlUnit and WinBioControlUnitPrivileged pages (the
//                   component named by the caller gets the control code and the two buffers)
//   connect secure  Sensor.ConnectSecure, alone, on the pipeline participant: the host's choice
//                   (no page orders anything around it)
//
// Neither starts with ClearContext (the host's choice: neither carries a sample or a record
// through the pipeline).
// On a unit whose configuration failed both answer that failure and call no slot.
ControlUnitResult ServicePipeline::controlUnit(ULONG adapterType, bool privileged, ULONG code,
                                               const std::vector<uint8_t>& send, SIZE_T receiveSize) {
  if (FAILED(unusable_)) {
    ControlUnitResult refused;
    refused.result = unusable_;
    return refused;
  }
  // The slots take both buffers as present: an empty one still gets a byte of room, and the slot
  // is told the caller's sizes.
  std::vector<uint8_t> sendBuffer(std::max<size_t>(send.size(), 1));
  std::copy(send.begin(), send.end(), sendBuffer.begin());
  std::vector<uint8_t> receive(std::max<SIZE_T>(receiveSize, 1));
  SIZE_T received = 0;
  ControlUnitResult r;
  core::ModuleScope module(host_.loadName_);
  PWINBIO_PIPELINE p = &pipeline_;
  const std::string slot = privileged ? ".ControlUnitPrivileged" : ".ControlUnit";
  auto controlSlot = [&](const char* role, auto fn) {
    return call(role + slot, fn, p, code, sendBuffer.data(), send.size(), receive.data(), receiveSize, &received,
                &r.operationStatus);
  };
  switch (adapterType) {
    case WINBIO_ADAPTER_TYPE_SENSOR:
      r.result = controlSlot("Sensor", privileged ? p->SensorInterface->ControlUnitPrivileged
                                                  : p->SensorInterface->ControlUnit);
      break;
    case WINBIO_ADAPTER_TYPE_ENGINE:
      r.result = controlSlot("Engine", privileged ? p->EngineInterface->ControlUnitPrivileged
                                                  : p->EngineInterface->ControlUnit);
      break;
    case WINBIO_ADAPTER_TYPE_STORAGE:
      r.result = controlSlot("Storage", privileged ? p->StorageInterface->ControlUnitPrivileged
                                                   : p->StorageInterface->ControlUnit);
      break;
    default:
      r.result = E_INVALIDARG;
      break;
  }
  receive.resize(std::min(received, receiveSize));
  r.received = std::move(receive);
  return r;
}

SecureConnectionResult ServicePipeline::connectSecure(const std::vector<uint8_t>& request) {
  SecureConnectionResult r;
  if (FAILED(unusable_)) {
    r.result = unusable_;
    return r;
  }
  // The request as the framework keeps it: aligned for its header.
  std::vector<uint64_t> held((std::max(request.size(), sizeof(WINBIO_SECURE_CONNECTION_PARAMS)) + 7) / 8);
  std::memcpy(held.data(), request.data(), request.size());
  auto params = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(held.data());
  run([&](PWINBIO_PIPELINE p) {
    PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
    r.result = call("Sensor.ConnectSecure", p->SensorInterface->ConnectSecure, p, params, &data);
    if (FAILED(r.result) || data == nullptr) return r.result;
    // A reconnect's block is its 52 bytes. A connect's Size is the adapter's capacity; what it
    // used is the 374 bytes of header, MAC, random, keys, hash and signatures and the three
    // certificates.
    constexpr size_t kReconnectDataSize = 52;
    constexpr size_t kConnectOverhead = 374;
    size_t used = data->Size;
    if (data->Size > kReconnectDataSize)
      used = kConnectOverhead + size_t{data->ModelCertificateSize} + data->IntermediateCA1Size +
             data->IntermediateCA2Size;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    r.data.assign(bytes, bytes + std::min<size_t>(used, data->Size));
    return r.result;
  });
  return r;
}

}  // namespace platform::hosts
