#include "platform/service_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "platform/core.h"
#include "platform/iomgr.h"
#include "module_registration.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "platform/worker.h"

namespace platform::hosts {

namespace {

std::string hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

// A slot the table leaves empty answers as a slot that is not implemented.
template <class Fn, class... A>
HRESULT callSlot(Fn slot, A... args) {
  return slot != nullptr ? slot(args...) : E_NOTIMPL;
}

std::u16string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(b, b + std::char_traits<char>::length(b));
}

std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

enum Role { kSensor = 0, kEngine = 1, kStorage = 2 };

// One step that calls the same pipeline-only slot of each role, in `order`, on the pipeline
// participant.
template <class SensorSlot, class EngineSlot, class StorageSlot>
AdapterResults callEachRole(ServicePipeline& unit, std::initializer_list<Role> order,
                            SensorSlot WINBIO_SENSOR_INTERFACE::*sensor, EngineSlot WINBIO_ENGINE_INTERFACE::*engine,
                            StorageSlot WINBIO_STORAGE_INTERFACE::*storage) {
  AdapterResults r;
  unit.run([&](PWINBIO_PIPELINE p) {
    for (Role role : order) {
      if (role == kSensor) r.sensor = callSlot(p->SensorInterface->*sensor, p);
      if (role == kEngine) r.engine = callSlot(p->EngineInterface->*engine, p);
      if (role == kStorage) r.storage = callSlot(p->StorageInterface->*storage, p);
    }
    return S_OK;
  });
  return r;
}

// What a library without the adapter's exports fails to load with.
constexpr DWORD kErrorProcNotFound = 127;

}  // namespace

HRESULT CaptureResult::result() const {
  for (HRESULT hr : {start, finish, push})
    if (FAILED(hr)) return hr;
  return S_OK;
}

HRESULT EnrollSampleResult::result() const {
  HRESULT captured = capture.result();
  return FAILED(captured) ? captured : update;
}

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
      events_.push_back(std::string(q.name) + " failed " + hex(q.hr));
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
    cancel();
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

AdapterResults ServicePipeline::attach() {
  AdapterResults r;
  run([&](PWINBIO_PIPELINE p) {
    auto attachOne = [&](Role role, auto attachSlot, auto detachSlot) {
      // A role that holds a context keeps it: the service attaches each role once.
      if (attached_[role]) return S_FALSE;
      HRESULT hr = callSlot(attachSlot, p);
      attached_[role] = SUCCEEDED(hr);
      if (FAILED(hr)) callSlot(detachSlot, p);
      return hr;
    };
    r.sensor = attachOne(kSensor, p->SensorInterface->Attach, p->SensorInterface->Detach);
    r.engine = attachOne(kEngine, p->EngineInterface->Attach, p->EngineInterface->Detach);
    r.storage = attachOne(kStorage, p->StorageInterface->Attach, p->StorageInterface->Detach);
    return S_OK;
  });
  return r;
}

AdapterResults ServicePipeline::clearContexts() {
  return callEachRole(*this, {kSensor, kEngine, kStorage}, &WINBIO_SENSOR_INTERFACE::ClearContext,
                      &WINBIO_ENGINE_INTERFACE::ClearContext, &WINBIO_STORAGE_INTERFACE::ClearContext);
}

HRESULT ServicePipeline::openDatabase(const DatabaseConfig& config) {
  if (auto folder = platform::test::files().hostPath(narrow(config.folder))) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
  }
  const std::u16string path = config.folder + u"\\" + guidText(config.databaseId) + u".DAT";
  GUID databaseId = config.databaseId;
  GUID format = config.dataFormat;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = callSlot(p->StorageInterface->OpenDatabase, p, &databaseId, path.c_str(), u"");
    if (hr == WINBIO_E_DATABASE_CANT_FIND && config.autoCreate)
      hr = callSlot(p->StorageInterface->CreateDatabase, p, &databaseId, WINBIO_TYPE_FINGERPRINT, &format,
                    path.c_str(), u"", config.indexElementCount, SIZE_T{0});
    return hr;
  });
}

AdapterResults ServicePipeline::pipelineInit() {
  return callEachRole(*this, {kStorage, kEngine, kSensor}, &WINBIO_SENSOR_INTERFACE::PipelineInit,
                      &WINBIO_ENGINE_INTERFACE::PipelineInit, &WINBIO_STORAGE_INTERFACE::PipelineInit);
}

AdapterResults ServicePipeline::activate() {
  return callEachRole(*this, {kStorage, kEngine, kSensor}, &WINBIO_SENSOR_INTERFACE::Activate,
                      &WINBIO_ENGINE_INTERFACE::Activate, &WINBIO_STORAGE_INTERFACE::Activate);
}

CaptureResult ServicePipeline::runCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  CaptureResult r;
  PWINBIO_PIPELINE p = &pipeline_;
  LPOVERLAPPED overlapped = nullptr;
  r.start = callSlot(p->SensorInterface->StartCapture, p, purpose, &overlapped);
  if (FAILED(r.start)) return r;
  capturePending_ = true;
  // The service waits on the event of the OVERLAPPED that the sensor adapter handed out.
  if (overlapped != nullptr && overlapped->hEvent != nullptr) WaitForSingleObject(overlapped->hEvent, INFINITE);
  capturePending_ = false;
  r.finish = callSlot(p->SensorInterface->FinishCapture, p, &r.rejectDetail);
  if (FAILED(r.finish)) return r;
  r.push = callSlot(p->SensorInterface->PushDataToEngine, p, purpose, flags, &r.rejectDetail);
  return r;
}

void ServicePipeline::beginCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  if (captureDone_ == nullptr) captureDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(captureDone_);
  captureBegun_ = true;
  capturePurpose_ = purpose;
  worker_->post([this, purpose, flags] {
    {
      core::ModuleScope module(host_.loadName_);
      captureResult_ = runCapture(purpose, flags);
    }
    SetEvent(captureDone_);
  });
}

CaptureResult ServicePipeline::endCapture() {
  if (!captureBegun_) return {};
  WaitForSingleObject(captureDone_, INFINITE);
  captureBegun_ = false;
  return captureResult_;
}

CaptureResult ServicePipeline::capture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  beginCapture(purpose, flags);
  return endCapture();
}

HRESULT ServicePipeline::cancel() {
  core::ModuleScope module(host_.loadName_);
  return callSlot(pipeline_.SensorInterface->Cancel, &pipeline_);
}

HRESULT ServicePipeline::consoleUnlocked() {
  if (!capturePending_.load() || capturePurpose_.load() != WINBIO_PURPOSE_IDENTIFY) return S_FALSE;
  return cancel();
}

ControlUnitResult ServicePipeline::controlUnit(ULONG adapterType, bool privileged, ULONG code,
                                               const std::vector<uint8_t>& send, SIZE_T receiveSize) {
  // The slots take both buffers as present: an empty one still gets a byte of room, and the slot
  // is told the caller's sizes.
  std::vector<uint8_t> sendBuffer(std::max<size_t>(send.size(), 1));
  std::copy(send.begin(), send.end(), sendBuffer.begin());
  std::vector<uint8_t> receive(std::max<SIZE_T>(receiveSize, 1));
  SIZE_T received = 0;
  ControlUnitResult r;
  core::ModuleScope module(host_.loadName_);
  PWINBIO_PIPELINE p = &pipeline_;
  auto call = [&](auto slot) {
    return callSlot(slot, p, code, sendBuffer.data(), send.size(), receive.data(), receiveSize, &received,
                    &r.operationStatus);
  };
  switch (adapterType) {
    case WINBIO_ADAPTER_TYPE_SENSOR:
      r.result = call(privileged ? p->SensorInterface->ControlUnitPrivileged : p->SensorInterface->ControlUnit);
      break;
    case WINBIO_ADAPTER_TYPE_ENGINE:
      r.result = call(privileged ? p->EngineInterface->ControlUnitPrivileged : p->EngineInterface->ControlUnit);
      break;
    case WINBIO_ADAPTER_TYPE_STORAGE:
      r.result = call(privileged ? p->StorageInterface->ControlUnitPrivileged : p->StorageInterface->ControlUnit);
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
  // The request as the framework keeps it: aligned for its header.
  std::vector<uint64_t> held((std::max(request.size(), sizeof(WINBIO_SECURE_CONNECTION_PARAMS)) + 7) / 8);
  std::memcpy(held.data(), request.data(), request.size());
  auto params = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(held.data());
  run([&](PWINBIO_PIPELINE p) {
    PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
    r.result = callSlot(p->SensorInterface->ConnectSecure, p, params, &data);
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

HRESULT ServicePipeline::enrollBegin() {
  return run([](PWINBIO_PIPELINE p) { return callSlot(p->EngineInterface->CreateEnrollment, p); });
}

AuthenticatedBeginResult ServicePipeline::enrollBeginAuthenticated() {
  AuthenticatedBeginResult r;
  run([&](PWINBIO_PIPELINE p) {
    PUCHAR nonce = nullptr;
    SIZE_T nonceSize = 0;
    r.result = callSlot(p->EngineInterface->CreateEnrollmentAuthenticated, p, &nonce, &nonceSize);
    if (FAILED(r.result)) return r.result;
    if (nonce != nullptr) r.nonce.assign(nonce, nonce + nonceSize);
    r.result = callSlot(p->EngineInterface->CreateEnrollment, p);
    return r.result;
  });
  return r;
}

EnrollSampleResult ServicePipeline::enrollCapture() {
  EnrollSampleResult r;
  r.capture = capture(WINBIO_PURPOSE_ENROLL);
  if (FAILED(r.capture.result())) return r;
  run([&](PWINBIO_PIPELINE p) {
    WINBIO_REJECT_DETAIL detail = 0;
    r.update = callSlot(p->EngineInterface->UpdateEnrollment, p, &detail);
    if (detail != 0) r.capture.rejectDetail = detail;
    return r.update;
  });
  return r;
}

EnrollCommitResult ServicePipeline::enrollCommit(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  EnrollCommitResult r;
  WINBIO_IDENTITY assigned = identity;
  run([&](PWINBIO_PIPELINE p) {
    BOOLEAN duplicate = FALSE;
    r.result =
        callSlot(p->EngineInterface->CheckForDuplicate, p, &r.duplicateIdentity, &r.duplicateSubFactor, &duplicate);
    if (FAILED(r.result)) return r.result;
    r.duplicate = duplicate != FALSE;
    if (r.duplicate) {
      callSlot(p->EngineInterface->DiscardEnrollment, p);
      r.result = WINBIO_E_DUPLICATE_ENROLLMENT;
      return r.result;
    }
    r.result = callSlot(p->EngineInterface->CommitEnrollment, p, &assigned, subFactor, static_cast<PUCHAR>(nullptr),
                        SIZE_T{0});
    return r.result;
  });
  return r;
}

HRESULT ServicePipeline::enrollDiscard() {
  return run([](PWINBIO_PIPELINE p) { return callSlot(p->EngineInterface->DiscardEnrollment, p); });
}

MatchResult ServicePipeline::runMatch(WINBIO_BIR_PURPOSE purpose,
                                      const std::function<HRESULT(PWINBIO_PIPELINE, MatchResult&)>& engineStep) {
  MatchResult r;
  r.capture = capture(purpose);
  r.rejectDetail = r.capture.rejectDetail;
  r.result = r.capture.result();
  if (FAILED(r.result)) return r;
  run([&](PWINBIO_PIPELINE p) { return r.result = engineStep(p, r); });
  return r;
}

MatchResult ServicePipeline::identify() {
  return runMatch(WINBIO_PURPOSE_IDENTIFY, [](PWINBIO_PIPELINE p, MatchResult& r) {
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 0, hashSize = 0;
    return callSlot(p->EngineInterface->IdentifyFeatureSet, p, &r.identity, &r.subFactor, &payload, &payloadSize,
                    &hash, &hashSize, &r.rejectDetail);
  });
}

AuthenticatedMatchResult ServicePipeline::identifyAuthenticated(const std::vector<uint8_t>& nonce) {
  AuthenticatedMatchResult r;
  r.match = runMatch(WINBIO_PURPOSE_IDENTIFY, [&](PWINBIO_PIPELINE p, MatchResult& m) {
    PUCHAR authorization = nullptr;
    SIZE_T authorizationSize = 0;
    HRESULT hr = callSlot(p->EngineInterface->IdentifyFeatureSetAuthenticated, p, nonce.data(), nonce.size(),
                          &m.identity, &m.subFactor, &m.rejectDetail, &authorization, &authorizationSize);
    if (SUCCEEDED(hr) && authorization != nullptr)
      r.authorization.assign(authorization, authorization + authorizationSize);
    return hr;
  });
  return r;
}

MatchResult ServicePipeline::verify(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  return runMatch(WINBIO_PURPOSE_VERIFY, [&](PWINBIO_PIPELINE p, MatchResult& r) {
    r.identity = identity;
    r.subFactor = subFactor;
    BOOLEAN match = FALSE;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 0, hashSize = 0;
    HRESULT hr = callSlot(p->EngineInterface->VerifyFeatureSet, p, &r.identity, subFactor, &match, &payload,
                          &payloadSize, &hash, &hashSize, &r.rejectDetail);
    r.match = match != FALSE;
    return hr;
  });
}

HRESULT ServicePipeline::records(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                                 std::vector<StoredRecord>& found) {
  found.clear();
  WINBIO_IDENTITY queried = identity;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = callSlot(p->StorageInterface->QueryBySubject, p, &queried, subFactor);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) return S_OK;
    if (FAILED(hr)) return hr;
    for (hr = callSlot(p->StorageInterface->FirstRecord, p); SUCCEEDED(hr);
         hr = callSlot(p->StorageInterface->NextRecord, p)) {
      WINBIO_STORAGE_RECORD record = {};
      hr = callSlot(p->StorageInterface->GetCurrentRecord, p, &record);
      if (FAILED(hr)) return hr;
      StoredRecord stored;
      if (record.Identity != nullptr) stored.identity = *record.Identity;
      stored.subFactor = record.SubFactor;
      found.push_back(stored);
    }
    return hr == WINBIO_E_DATABASE_NO_MORE_RECORDS ? S_OK : hr;
  });
}

HRESULT ServicePipeline::deleteRecord(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  WINBIO_IDENTITY deleted = identity;
  return run([&](PWINBIO_PIPELINE p) { return callSlot(p->StorageInterface->DeleteRecord, p, &deleted, subFactor); });
}

AdapterResults ServicePipeline::deactivate() {
  return callEachRole(*this, {kSensor, kEngine, kStorage}, &WINBIO_SENSOR_INTERFACE::Deactivate,
                      &WINBIO_ENGINE_INTERFACE::Deactivate, &WINBIO_STORAGE_INTERFACE::Deactivate);
}

AdapterResults ServicePipeline::teardown() {
  AdapterResults r;
  run([&](PWINBIO_PIPELINE p) {
    if (attached_[kStorage]) callSlot(p->StorageInterface->CloseDatabase, p);
    if (attached_[kSensor]) callSlot(p->SensorInterface->PipelineCleanup, p);
    if (attached_[kEngine]) callSlot(p->EngineInterface->PipelineCleanup, p);
    if (attached_[kStorage]) callSlot(p->StorageInterface->PipelineCleanup, p);
    if (attached_[kStorage]) r.storage = callSlot(p->StorageInterface->Detach, p);
    if (attached_[kEngine]) r.engine = callSlot(p->EngineInterface->Detach, p);
    if (attached_[kSensor]) r.sensor = callSlot(p->SensorInterface->Detach, p);
    attached_[kSensor] = attached_[kEngine] = attached_[kStorage] = false;
    return S_OK;
  });
  return r;
}

}  // namespace platform::hosts
