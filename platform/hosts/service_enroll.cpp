// The service host's enrolment. The rows come from the adapter workflow page of the biometric
// framework (its WinBioEnrollBegin, WinBioEnrollCapture, WinBioEnrollCommit and
// WinBioEnrollDiscard steps) unless they say otherwise:
//
//   begin    Storage.QueryBySubject (the enrolling identity and subfactor), Sensor.ClearContext,
//            Engine.ClearContext, Storage.ClearContext, Engine.CreateEnrollment and, when it
//            succeeds, Engine.SetEnrollmentParameters with the subfactor
//   capture  Sensor.StartCapture, Sensor.FinishCapture, Sensor.PushDataToEngine; on S_OK
//            Engine.UpdateEnrollment; on WINBIO_E_BAD_CAPTURE nothing more (the caller tries
//            again); on any other failure Engine.ClearContext, Storage.ClearContext and the
//            enrolment ends
//   commit   Engine.CheckForDuplicate; no duplicate: Engine.GetEnrollmentHash (removable
//            database only), Engine.CommitEnrollment, and the template is new. A duplicate:
//            - of a template with the enrolling identity and subfactor: S_OK with the existing
//              template's identity and "not a new template" (WinBioEnrollCommit's page), and
//              the pending enrolment ends as a discard ends it: Engine.DiscardEnrollment,
//              Engine.ClearContext, Storage.ClearContext (the host's choice: the commit page of
//              the engine has a successful commit leave the pipeline as a discard does);
//            - of one with another identity or subfactor: WINBIO_E_DUPLICATE_TEMPLATE
//              (WinBioEnrollCommit's page), nothing more; the enrolment stays for the caller to
//              discard.
//   discard  Engine.DiscardEnrollment, Engine.ClearContext, Storage.ClearContext
//
// The begin's query finds the identity's records or none (WINBIO_E_DATABASE_NO_RESULTS); any
// other failure means the database cannot be used, and the begin ends with it (the host's
// choice). The authenticated begin of a secure enrolment runs the same housekeeping, then
// Engine.CreateEnrollmentAuthenticated, Engine.CreateEnrollment and
// Engine.SetEnrollmentParameters (the host's choice: the workflow page has no authenticated
// begin). A failed UpdateEnrollment is handled as a failed capture. On a unit whose
// configuration failed every step answers that failure and calls no slot.
#include <cstring>

#include "platform/core.h"
#include "platform/iomgr.h"
#include "service_host_internal.h"

namespace platform::hosts {

namespace {

// The length of a well-formed account SID held in `size` bytes (revision 1, its sub-authorities
// inside the field), or 0.
size_t SidLength(const WINBIO_IDENTITY& id) {
  const ULONG size = id.Value.AccountSid.Size;
  const UCHAR* d = id.Value.AccountSid.Data;
  if (size < 8 || size > SECURITY_MAX_SID_SIZE || d[0] != 1) return 0;
  const size_t length = 8 + 4 * size_t{d[1]};
  return length <= size ? length : 0;
}

}  // namespace

bool SameIdentity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
  if (a.Type != b.Type) return false;
  switch (a.Type) {
    case WINBIO_ID_TYPE_NULL: return true;
    case WINBIO_ID_TYPE_WILDCARD: return a.Value.Wildcard == b.Value.Wildcard;
    case WINBIO_ID_TYPE_GUID: return std::memcmp(&a.Value.TemplateGuid, &b.Value.TemplateGuid, sizeof(GUID)) == 0;
    case WINBIO_ID_TYPE_SID: {
      const size_t length = SidLength(a);
      return length != 0 && length == SidLength(b) &&
             std::memcmp(a.Value.AccountSid.Data, b.Value.AccountSid.Data, length) == 0;
    }
    case WINBIO_ID_TYPE_SECURE_ID:
      return std::memcmp(a.Value.SecureId, b.Value.SecureId, sizeof a.Value.SecureId) == 0;
    default: return false;
  }
}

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
  if (FAILED(unusable_)) return unusable_;
  WINBIO_IDENTITY queried = identity;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = call("Storage.QueryBySubject", p->StorageInterface->QueryBySubject, p, &queried, subFactor);
    if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) return hr;
    clearAll(p);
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
  if (FAILED(unusable_)) {
    r.capture.start = unusable_;
    return r;
  }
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
  if (FAILED(unusable_)) {
    r.result = unusable_;
    return r;
  }
  WINBIO_IDENTITY assigned = identity;
  run([&](PWINBIO_PIPELINE p) {
    BOOLEAN duplicate = FALSE;
    WINBIO_IDENTITY existing = {};
    WINBIO_BIOMETRIC_SUBTYPE existingSubFactor = 0;
    r.result = call("Engine.CheckForDuplicate", p->EngineInterface->CheckForDuplicate, p, &existing,
                    &existingSubFactor, &duplicate);
    if (FAILED(r.result)) return r.result;
    if (duplicate != FALSE) {
      if (existingSubFactor == subFactor && SameIdentity(existing, identity)) {
        // Enrolled already, as asked: the existing template is the answer, and the pending one
        // goes.
        r.identity = existing;
        r.subFactor = existingSubFactor;
        call("Engine.DiscardEnrollment", p->EngineInterface->DiscardEnrollment, p);
        clearEngineAndStorage(p);
        return r.result = S_OK;
      }
      r.duplicate = true;
      r.duplicateIdentity = existing;
      r.duplicateSubFactor = existingSubFactor;
      return r.result = WINBIO_E_DUPLICATE_TEMPLATE;
    }
    if (removableDatabase_) {
      PUCHAR hash = nullptr;
      SIZE_T hashSize = 0;
      r.result = call("Engine.GetEnrollmentHash", p->EngineInterface->GetEnrollmentHash, p, &hash, &hashSize);
      if (FAILED(r.result)) return r.result;
    }
    r.result = call("Engine.CommitEnrollment", p->EngineInterface->CommitEnrollment, p, &assigned, subFactor,
                    static_cast<PUCHAR>(nullptr), SIZE_T{0});
    if (SUCCEEDED(r.result)) {
      r.isNewTemplate = true;
      r.identity = assigned;
      r.subFactor = subFactor;
    }
    return r.result;
  });
  return r;
}

HRESULT ServicePipeline::enrollDiscard() {
  if (FAILED(unusable_)) return unusable_;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = call("Engine.DiscardEnrollment", p->EngineInterface->DiscardEnrollment, p);
    clearEngineAndStorage(p);
    return hr;
  });
}

}  // namespace platform::hosts
