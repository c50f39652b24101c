// The service host's identification and verification: the pipeline prepared for a new operation,
// a capture for the engine (as in an enrolment capture) and then the engine's match.
//
//   identify                Sensor.ClearContext, Engine.ClearContext, Storage.ClearContext,
//                           Sensor.StartCapture, Sensor.FinishCapture, Sensor.PushDataToEngine,
//                           Engine.IdentifyFeatureSet
//   authenticated identify  the same, Engine.IdentifyFeatureSetAuthenticated
//   verify                  Sensor.ClearContext, Engine.ClearContext, Storage.ClearContext,
//                           Sensor.StartCapture, Sensor.FinishCapture, Sensor.PushDataToEngine,
//                           Engine.VerifyFeatureSet
//
// The ClearContext calls: the three ClearContext pages (the service calls them to prepare the
// pipeline for a new operation), in the order of the enrolment begin on the adapter workflow page.
// The capture: the workflow page's enrolment capture, whose first three steps every capture for
// the engine takes. The engine's match after it: its page (IdentifyFeatureSet and
// VerifyFeatureSet compare the feature set the sample left in the pipeline). A capture that fails
// is the answer; the engine is not asked (the host's choice).
#include "platform/core.h"
#include "platform/iomgr.h"
#include "service_host_internal.h"

namespace platform::hosts {

MatchResult ServicePipeline::runMatch(WINBIO_BIR_PURPOSE purpose,
                                      const std::function<HRESULT(PWINBIO_PIPELINE, MatchResult&)>& engineStep) {
  MatchResult r;
  if (SUCCEEDED(unusable_)) clearContexts();
  r.capture = capture(purpose);
  r.rejectDetail = r.capture.rejectDetail;
  r.result = r.capture.result();
  if (FAILED(r.result)) return r;
  run([&](PWINBIO_PIPELINE p) { return r.result = engineStep(p, r); });
  return r;
}

MatchResult ServicePipeline::identify() {
  return runMatch(WINBIO_PURPOSE_IDENTIFY, [this](PWINBIO_PIPELINE p, MatchResult& r) {
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 0, hashSize = 0;
    return call("Engine.IdentifyFeatureSet", p->EngineInterface->IdentifyFeatureSet, p, &r.identity, &r.subFactor,
                &payload, &payloadSize, &hash, &hashSize, &r.rejectDetail);
  });
}

AuthenticatedMatchResult ServicePipeline::identifyAuthenticated(const std::vector<uint8_t>& nonce) {
  AuthenticatedMatchResult r;
  r.match = runMatch(WINBIO_PURPOSE_IDENTIFY, [&](PWINBIO_PIPELINE p, MatchResult& m) {
    PUCHAR authorization = nullptr;
    SIZE_T authorizationSize = 0;
    HRESULT hr = call("Engine.IdentifyFeatureSetAuthenticated", p->EngineInterface->IdentifyFeatureSetAuthenticated, p,
                      nonce.data(), nonce.size(), &m.identity, &m.subFactor, &m.rejectDetail, &authorization,
                      &authorizationSize);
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
    HRESULT hr = call("Engine.VerifyFeatureSet", p->EngineInterface->VerifyFeatureSet, p, &r.identity, subFactor,
                      &match, &payload, &payloadSize, &hash, &hashSize, &r.rejectDetail);
    r.match = match != FALSE;
    return hr;
  });
}

}  // namespace platform::hosts
