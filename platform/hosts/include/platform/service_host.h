// The biometric service host: loads an adapter deliverable, opens the sensor handle on a driver's
// biometric reader interface and drives the adapter's slots in the order the biometric service
// uses them, one pipeline per unit.
//
//   platform::hosts::ServiceHost host;
//   host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll");
//   auto unit = host.openPipeline();
//   AdapterResults attached = unit->attach();   // sensor, engine, storage
//   ...
//   unit->teardown();
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winbio_adapter.h"

namespace platform::core {
class SerialWorker;
}

namespace platform::hosts {

// The answers of the three adapters to one step. A role the step did not call keeps S_FALSE.
struct AdapterResults {
  HRESULT sensor = S_FALSE;
  HRESULT engine = S_FALSE;
  HRESULT storage = S_FALSE;
  // A unit whose configuration failed earlier runs no step: this holds that failure, and no role
  // was called.
  HRESULT unusable = S_OK;
  bool ok() const {
    return SUCCEEDED(sensor) && SUCCEEDED(engine) && SUCCEEDED(storage) && SUCCEEDED(unusable);
  }
};

// One capture as the service runs it: StartCapture, a wait on the returned OVERLAPPED's event,
// FinishCapture, then PushDataToEngine (a capture for the engine) or ExportSensorData (a raw
// capture). A step that fails ends the capture; the later ones keep S_FALSE.
struct CaptureResult {
  HRESULT start = S_FALSE;
  HRESULT finish = S_FALSE;
  HRESULT push = S_FALSE;
  HRESULT exported = S_FALSE;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  // A raw capture's sample, copied out of the block the sensor adapter handed over before the
  // host freed that block.
  std::vector<uint8_t> sample;
  // The first failure, or S_OK.
  HRESULT result() const;
};

// What a control unit answered: its HRESULT, the bytes it put in the receive buffer (as many as it
// reported) and its operation status.
struct ControlUnitResult {
  HRESULT result = S_FALSE;
  std::vector<uint8_t> received;
  ULONG operationStatus = 0;
};

// One enrolment sample as the service takes it: a capture for enrolment, then the engine's update.
// A failure other than a bad capture ends the enrolment: the engine's and the storage's contexts
// are cleared and `ended` is set.
struct EnrollSampleResult {
  CaptureResult capture;
  HRESULT update = S_FALSE;  // WINBIO_I_MORE_DATA while samples are missing, S_OK when the enrolment is complete
  bool ended = false;
  // The capture's failure, else the update's answer.
  HRESULT result() const;
  bool complete() const { return update == S_OK; }
};

// The end of an enrolment, as WinBioEnrollCommit answers it: the engine's duplicate check, then
// (for a removable database the engine's GetEnrollmentHash first) its commit with the framework's
// identity (the engine has the storage adapter write the record).
//  - a new template: S_OK, `isNewTemplate`, `identity` and `subFactor` the committed ones;
//  - the finger enrolled already under the same identity and subfactor: S_OK, `isNewTemplate`
//    false, `identity` and `subFactor` the existing template's; nothing is written, and the
//    pending enrolment is ended as a discard ends it;
//  - the finger enrolled under another identity or subfactor: WINBIO_E_DUPLICATE_TEMPLATE,
//    `duplicate` set and `duplicateIdentity`/`duplicateSubFactor` naming whom it belongs to; the
//    enrolment stays open for the caller to discard.
struct EnrollCommitResult {
  HRESULT result = S_FALSE;
  bool isNewTemplate = false;
  WINBIO_IDENTITY identity = {};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  bool duplicate = false;
  WINBIO_IDENTITY duplicateIdentity = {};
  WINBIO_BIOMETRIC_SUBTYPE duplicateSubFactor = 0;
};

// Whether two identities name the same subject, as the framework compares them: the same type and
// value; account SIDs by their own length (a SID the engine hands back in a wider field, padded
// with zeros, is the same SID); a malformed SID equals nothing.
bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b);

// An identification or a verification: the capture, then the engine's answer.
struct MatchResult {
  CaptureResult capture;
  HRESULT result = S_FALSE;  // the capture's failure, else the engine's answer
  WINBIO_IDENTITY identity = {};  // identify: whom the finger belongs to
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  bool match = false;  // verify
};

// The sensor's answer to a secure-connection request: its HRESULT and, on success, the
// WINBIO_SECURE_CONNECTION_DATA block it handed out, copied up to its used length (the header's
// Size of a reconnect; the certificate sizes' sum of a connect, whose Size is the adapter's
// capacity).
struct SecureConnectionResult {
  HRESULT result = S_FALSE;
  std::vector<uint8_t> data;
};

// The nonce of an authenticated enrolment begin.
struct AuthenticatedBeginResult {
  HRESULT result = S_FALSE;
  std::vector<uint8_t> nonce;
};

// An authenticated identification: the match and the authorization the sensor bound to the nonce.
struct AuthenticatedMatchResult {
  MatchResult match;
  std::vector<uint8_t> authorization;
};

// A record of the unit's database as the storage hands it out.
struct StoredRecord {
  WINBIO_IDENTITY identity = {};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
};

// Where the service keeps the unit's template database.
struct DatabaseConfig {
  GUID databaseId = {0x1C5F7A3E, 0x6B21, 0x4D0A, {0x9E, 0x44, 0x2A, 0x7C, 0x15, 0xD3, 0x80, 0x6F}};
  GUID dataFormat = {};
  std::u16string folder = u"C:\\Windows\\System32\\WinBioDatabase";
  SIZE_T indexElementCount = 0;
  // The unit's database is made when the storage cannot find it.
  bool autoCreate = true;
  // A database on removable media: the commit asks the engine for the enrolment's hash first.
  bool removable = false;
};

class ServiceHost;

// One unit: the sensor handle, its WINBIO_PIPELINE and the participant that calls the slots.
class ServicePipeline {
 public:
  // Cancels a capture still running, detaches what is still attached, closes the handle.
  ~ServicePipeline();
  ServicePipeline(const ServicePipeline&) = delete;
  ServicePipeline& operator=(const ServicePipeline&) = delete;

  PWINBIO_PIPELINE pipeline() { return &pipeline_; }
  // Runs `call` on the pipeline participant, as the adapter's module, and waits for it.
  HRESULT run(const std::function<HRESULT(PWINBIO_PIPELINE)>& call);

  // Attach in the service's order: sensor, engine, storage, each judged with FAILED(). The first
  // failure ends the step (the roles after it keep S_FALSE) and leaves the unit unusable with it.
  // An attach that fails has cleaned up after itself: the host does not detach that role; the
  // roles attached before it stay attached until the teardown. A role already attached is left
  // as it is (S_FALSE).
  AdapterResults attach();
  bool attached(ULONG adapterType) const;
  // The failure that ended the unit's configuration (an attach, a pipeline init or an activation),
  // or S_OK. While it is set every step and operation answers it without calling a slot; the
  // teardown still releases what the unit holds and makes it a fresh unit again.
  HRESULT unusable() const { return unusable_; }
  // ClearContext on the sensor, the engine and the storage, as the service prepares the pipeline
  // for a new operation. Identify, verify, the raw capture, the records query and the delete start
  // with it; the enrolment begin runs it after its query.
  AdapterResults clearContexts();
  // OpenDatabase on the unit's file <folder>\<database id>.DAT; when the storage answers
  // WINBIO_E_DATABASE_CANT_FIND and the configuration auto-creates, CreateDatabase on the same
  // file with the configuration's format and index size. The folder is made below the state root
  // first. The answer of the last slot called.
  HRESULT openDatabase(const DatabaseConfig& config = {});
  // PipelineInit (after attach and the database open) and Activate: storage, engine, sensor. The
  // first failure ends the step (the roles after it keep S_FALSE) and leaves the unit unusable
  // with it; what succeeded before it is undone by the teardown.
  AdapterResults pipelineInit();
  AdapterResults activate();
  // A whole capture on the pipeline participant.
  CaptureResult capture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags = WINBIO_DATA_FLAG_RAW);
  // WinBioCaptureSample: ClearContext on the three, StartCapture, the wait, FinishCapture,
  // ExportSensorData; the sample the sensor adapter allocated is copied into the result and freed
  // by the host.
  CaptureResult captureSample(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags = WINBIO_DATA_FLAG_RAW);
  // The same in two halves, so that the caller can act while the capture is pending.
  void beginCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags = WINBIO_DATA_FLAG_RAW);
  CaptureResult endCapture();
  // True while the capture's StartCapture succeeded and FinishCapture has not been called.
  bool capturePending() const { return capturePending_.load(); }
  // The sensor's Cancel slot, called on the calling participant.
  HRESULT cancel();
  // The lock-screen rule: when the console session is unlocked, the identify capture the lock
  // screen left pending is cancelled (the driver may hold it parked, and no finger is coming for
  // it). Cancels through the sensor's Cancel slot on the calling participant; an unlock that
  // arrives while StartCapture runs is remembered and the capture is cancelled on the pipeline
  // participant as soon as StartCapture returns. S_FALSE when no identify capture is under way.
  HRESULT consoleUnlocked();
  // A control unit of the role `adapterType` (WINBIO_ADAPTER_TYPE_*), plain or privileged, called
  // on the calling participant as the framework's control-unit functions reach it: `send` as the
  // send buffer, a receive buffer of `receiveSize` bytes.
  ControlUnitResult controlUnit(ULONG adapterType, bool privileged, ULONG code, const std::vector<uint8_t>& send,
                                SIZE_T receiveSize);
  // The sensor's ConnectSecure with `request` (a WINBIO_SECURE_CONNECTION_PARAMS header and the
  // host's values, as the framework passes it), on the pipeline participant.
  SecureConnectionResult connectSecure(const std::vector<uint8_t>& request);
  // Enrolment as the service runs it for `identity`'s `subFactor`: the storage's QueryBySubject
  // for the identity, ClearContext on the sensor, the engine and the storage, the engine's
  // CreateEnrollment and, when it succeeds, SetEnrollmentParameters with the subfactor; then one
  // enrolment capture and UpdateEnrollment per sample until the update answers S_OK; then the
  // commit (or a discard).
  HRESULT enrollBegin(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);
  // The authenticated begin that a secure enrolment starts with: the same housekeeping, then the
  // engine's CreateEnrollmentAuthenticated hands out the sensor's enrolment nonce, CreateEnrollment
  // opens the enrolment and SetEnrollmentParameters names the subfactor.
  AuthenticatedBeginResult enrollBeginAuthenticated(const WINBIO_IDENTITY& identity,
                                                    WINBIO_BIOMETRIC_SUBTYPE subFactor);
  EnrollSampleResult enrollCapture();
  EnrollCommitResult enrollCommit(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);
  // DiscardEnrollment, then ClearContext on the engine and the storage. The discard's answer.
  HRESULT enrollDiscard();
  // ClearContext on the three, an identify capture and the engine's IdentifyFeatureSet.
  MatchResult identify();
  // The same with the engine's IdentifyFeatureSetAuthenticated and `nonce`.
  AuthenticatedMatchResult identifyAuthenticated(const std::vector<uint8_t>& nonce);
  // ClearContext on the three, a verify capture and the engine's VerifyFeatureSet for `identity`
  // and `subFactor`.
  MatchResult verify(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);
  // ClearContext on the three, then the storage's records for `identity` and `subFactor`
  // (QueryBySubject, then the result set walked). S_OK with no records when the query finds none.
  HRESULT records(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                  std::vector<StoredRecord>& found);
  // ClearContext on the three, then the storage's DeleteRecord: the records and their template
  // slots on the sensor.
  HRESULT deleteRecord(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);
  // Deactivate of each role that is active (sensor, engine, storage); a role whose Activate
  // failed or was never called is not deactivated. On a unit whose configuration failed it calls
  // nothing and answers the failure: the teardown deactivates what the failed activation left
  // active.
  AdapterResults deactivate();
  // Deactivate of each role still active (sensor, engine, storage), PipelineCleanup of each role
  // whose PipelineInit succeeded (sensor, engine, storage), CloseDatabase when the database
  // opened, then Detach of every attached role (storage, engine, sensor): exactly what was set up
  // is released. The unit is then a fresh one, also after a failed configuration.
  AdapterResults teardown();

  // Every slot the host called on this unit since the last clear, as "Role.Slot" (Sensor, Engine,
  // Storage), in order; the calls an adapter makes on its own are not in it.
  std::vector<std::string> slotCalls() const;
  void clearSlotCalls();

 private:
  friend class ServiceHost;
  ServicePipeline(ServiceHost& host, HANDLE sensorHandle, int index);
  enum class CaptureEnd { kPush, kExport };
  enum class CaptureStage { kIdle, kStarting, kPending };
  // Calls `slot` (E_NOTIMPL when the table leaves it empty) and notes `name` in the slot calls.
  template <class Fn, class... A>
  HRESULT call(const std::string& name, Fn slot, A... args);
  // Deactivate of each active role (sensor, engine, storage), on the pipeline participant; none is
  // active after it.
  AdapterResults deactivateActive(PWINBIO_PIPELINE p);
  void beginCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, CaptureEnd end);
  // Cancels the capture under way: at once while it is pending, right after StartCapture returns
  // while StartCapture runs. S_FALSE when no capture is under way.
  HRESULT cancelCapture();
  CaptureResult runCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, CaptureEnd end);
  // ClearContext on the engine and the storage, as the service does after an enrolment step fails
  // and after a discard.
  void clearEngineAndStorage(PWINBIO_PIPELINE p);
  // ClearContext on the sensor, the engine and the storage, on the pipeline participant.
  AdapterResults clearAll(PWINBIO_PIPELINE p);
  // A configuration step (PipelineInit, Activate): `slot` of each role in `order` until one fails;
  // that failure makes the unit unusable. `done` marks the roles whose slot succeeded.
  template <class S, class E, class T>
  AdapterResults configureEach(std::initializer_list<int> order, const char* slot, S WINBIO_SENSOR_INTERFACE::*sensor,
                               E WINBIO_ENGINE_INTERFACE::*engine, T WINBIO_STORAGE_INTERFACE::*storage,
                               bool* done);
  // The enrolment begin's housekeeping and `create` (CreateEnrollment, or the authenticated pair),
  // then SetEnrollmentParameters when `create` succeeded.
  HRESULT beginEnrollment(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                          const std::function<HRESULT(PWINBIO_PIPELINE)>& create);
  // A capture for `purpose`, then `engineStep` on the pipeline participant when it succeeded.
  MatchResult runMatch(WINBIO_BIR_PURPOSE purpose,
                       const std::function<HRESULT(PWINBIO_PIPELINE, MatchResult&)>& engineStep);

  ServiceHost& host_;
  WINBIO_PIPELINE pipeline_ = {};
  std::unique_ptr<platform::core::SerialWorker> worker_;
  bool attached_[3] = {false, false, false};  // sensor, engine, storage
  bool initialized_[3] = {false, false, false};  // PipelineInit succeeded
  bool activated_[3] = {false, false, false};    // Activate succeeded, no Deactivate since
  bool databaseOpen_ = false;                    // OpenDatabase or CreateDatabase succeeded
  HRESULT unusable_ = S_OK;
  std::atomic<bool> capturePending_{false};
  // The capture's stage, and whether a cancel (an unlock, the pipeline closing) came while
  // StartCapture ran.
  std::mutex stageLock_;
  CaptureStage stage_ = CaptureStage::kIdle;
  bool cancelAfterStart_ = false;
  bool removableDatabase_ = false;
  mutable std::mutex callsLock_;
  std::vector<std::string> slotCalls_;
  std::atomic<WINBIO_BIR_PURPOSE> capturePurpose_{0};  // of the capture begun last
  bool captureBegun_ = false;  // begun and not yet ended, on the caller's side
  HANDLE captureDone_ = nullptr;
  CaptureResult captureResult_;
};

class ServiceHost {
 public:
  ServiceHost() = default;
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // dlopen()s the adapter (RTLD_LOCAL), registers it under `loadName`, calls its DllMain with
  // DLL_PROCESS_ATTACH and its three queries. S_OK, or the first failure (recorded in events()).
  HRESULT load(const std::string& path, const std::string& loadName);
  // The same for an adapter linked into the calling program (host tests).
  struct LinkedAdapter {
    BOOL(WINAPI* dllMain)(HINSTANCE, DWORD, LPVOID) = nullptr;
    PWINBIO_QUERY_SENSOR_INTERFACE_FN querySensor = nullptr;
    PWINBIO_QUERY_ENGINE_INTERFACE_FN queryEngine = nullptr;
    PWINBIO_QUERY_STORAGE_INTERFACE_FN queryStorage = nullptr;
  };
  HRESULT loadLinked(const LinkedAdapter& adapter, const std::string& loadName);
  // DllMain with DLL_PROCESS_DETACH, then the library goes. Handles the adapter still holds are
  // reported as a runtime check.
  void unload();

  bool loaded() const { return adapter_.dllMain != nullptr; }
  const std::string& loadName() const { return loadName_; }
  void* symbol(const char* name) const;
  PWINBIO_SENSOR_INTERFACE sensorInterface() const { return sensor_; }
  PWINBIO_ENGINE_INTERFACE engineInterface() const { return engine_; }
  PWINBIO_STORAGE_INTERFACE storageInterface() const { return storage_; }
  const std::vector<std::string>& events() const { return events_; }

  // Opens the sensor handle (overlapped) on `link`, or on the first enabled biometric reader
  // interface, and fills a pipeline for it. Null when no interface can be opened.
  std::unique_ptr<ServicePipeline> openPipeline(const std::u16string& link = u"");

 private:
  friend class ServicePipeline;
  HRESULT queryInterfaces();

  void* handle_ = nullptr;
  LinkedAdapter adapter_;
  std::string loadName_;
  bool registeredModule_ = false;
  PWINBIO_SENSOR_INTERFACE sensor_ = nullptr;
  PWINBIO_ENGINE_INTERFACE engine_ = nullptr;
  PWINBIO_STORAGE_INTERFACE storage_ = nullptr;
  int pipelines_ = 0;
  std::vector<std::string> events_;
};

}  // namespace platform::hosts
