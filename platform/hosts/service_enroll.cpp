// The service host's enrolment, in the service's published order:
//
//   begin    Storage.QueryBySubject (the enrolling identity and subfactor), Sensor.ClearContext,
//            Engine.ClearContext, Storage.ClearContext, Engine.CreateEnrollment and, when it
//            succeeds, Engine.SetEnrollmentParameters with the subfactor
//   capture  Sensor.StartCapture, Sensor.FinishCapture, Sensor.PushDataToEngine; on S_OK
//            Engine.UpdateEnrollment; on WINBIO_E_BAD_CAPTURE nothing more (the caller tries
//            again); on any other failure Engine.ClearContext, Storage.ClearContext and the
//            enrolment ends
//   commit   Engine.CheckForDuplicate; no duplicate: Engine.GetEnrollmentHash (removable
//            database only), Engine.CommitEnrollment; a duplicate is answered with
//            WINBIO_E_DUPLICATE_TEMPLATE
//   discard  Engine.DiscardEnrollment, Engine.ClearContext, Storage.ClearContext
//
// The begin's query finds the identity's records or none (WINBIO_E_DATABASE_NO_RESULTS); any
// other failure means the database cannot be used, and the begin ends with it. The
// authenticated begin of a secure enrolment runs the same housekeeping, then
// Engine.CreateEnrollmentAuthenticated, Engine.CreateEnrollment and
// Engine.SetEnrollmentParameters. A failed UpdateEnrollment is handled as a failed capture.
#include "platform/core.h"
#include "platform/iomgr.h"
#include "service_host_internal.h"

namespace platform::hosts {

HRESULT EnrollSampleResult::result() const {
  HRESULT captured = capture.result();
  return FAILED(captured) ? captured : update;
}

void ServicePipeline::clearEngineAndStorage(PWINBIO_PIPELINE p) {
  call("Engine.ClearContext", p->EngineInterface->ClearContext, p);
  call("Storage.ClearContext", p->StorageInterface->ClearContext, p);
}

HRESULT ServicePipeline::beginEnrollment(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                                         const std::function<HRESULT(PWINBIO_PIPELINE)>& create) {
  WINBIO_IDENTITY queried = identity;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = call("Storage.QueryBySubject", p->StorageInterface->QueryBySubject, p, &queried, subFactor);
    if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) return hr;
    call("Sensor.ClearContext", p->SensorInterface->ClearContext, p);
    clearEngineAndStorage(p);
    hr = create(p);
    if (FAILED(hr)) return hr;
    WINBIO_EXTENDED_ENROLLMENT_PARAMETERS parameters = {};
    parameters.Size = sizeof parameters;
    parameters.SubFactor = subFactor;
    return call("Engine.SetEnrollmentParameters", p->EngineInterface->SetEnrollmentParameters, p, &parameters);
  });
}

HRESULT ServicePipeline::enrollBegin(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  return beginEnrollment(identity, subFactor, [this](PWINBIO_PIPELINE p) {
    return call("Engine.CreateEnrollment", p->EngineInterface->CreateEnrollment, p);
  });
}

AuthenticatedBeginResult ServicePipeline::enrollBeginAuthenticated(const WINBIO_IDENTITY& identity,
                                                                   WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  AuthenticatedBeginResult r;
  r.result = beginEnrollment(identity, subFactor, [&](PWINBIO_PIPELINE p) {
    PUCHAR nonce = nullptr;
    SIZE_T nonceSize = 0;
    HRESULT hr = call("Engine.CreateEnrollmentAuthenticated", p->EngineInterface->CreateEnrollmentAuthenticated, p,
                      &nonce, &nonceSize);
    if (FAILED(hr)) return hr;
    if (nonce != nullptr) r.nonce.assign(nonce, nonce + nonceSize);
    return call("Engine.CreateEnrollment", p->EngineInterface->CreateEnrollment, p);
  });
  return r;
}

EnrollSampleResult ServicePipeline::enrollCapture() {
  EnrollSampleResult r;
  r.capture = capture(WINBIO_PURPOSE_ENROLL);
  const HRESULT captured = r.capture.result();
  run([&](PWINBIO_PIPELINE p) {
    if (SUCCEEDED(captured)) {
      WINBIO_REJECT_DETAIL detail = 0;
      r.update = call("Engine.UpdateEnrollment", p->EngineInterface->UpdateEnrollment, p, &detail);
      if (detail != 0) r.capture.rejectDetail = detail;
    }
    const HRESULT step = r.result();
    if (FAILED(step) && step != WINBIO_E_BAD_CAPTURE) {
      clearEngineAndStorage(p);
      r.ended = true;
    }
    return step;
  });
  return r;
}

EnrollCommitResult ServicePipeline::enrollCommit(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  EnrollCommitResult r;
  WINBIO_IDENTITY assigned = identity;
  run([&](PWINBIO_PIPELINE p) {
    BOOLEAN duplicate = FALSE;
    r.result = call("Engine.CheckForDuplicate", p->EngineInterface->CheckForDuplicate, p, &r.duplicateIdentity,
                    &r.duplicateSubFactor, &duplicate);
    if (FAILED(r.result)) return r.result;
    r.duplicate = duplicate != FALSE;
    if (r.duplicate) return r.result = WINBIO_E_DUPLICATE_TEMPLATE;
    if (removableDatabase_) {
      PUCHAR hash = nullptr;
      SIZE_T hashSize = 0;
      r.result = call("Engine.GetEnrollmentHash", p->EngineInterface->GetEnrollmentHash, p, &hash, &hashSize);
      if (FAILED(r.result)) return r.result;
    }
    r.result = call("Engine.CommitEnrollment", p->EngineInterface->CommitEnrollment, p, &assigned, subFactor,
                    static_cast<PUCHAR>(nullptr), SIZE_T{0});
    return r.result;
  });
  return r;
}

HRESULT ServicePipeline::enrollDiscard() {
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = call("Engine.DiscardEnrollment", p->EngineInterface->DiscardEnrollment, p);
    clearEngineAndStorage(p);
    return hr;
  });
}

}  // namespace platform::hosts
