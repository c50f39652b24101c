// Verification and identification: the sensor compares the last captured finger with its own
// templates; the engine asks it to, tells the driver how the match ended and turns the answer into
// the framework's result. Identification also counts the lock-screen attempts in the database
// header and reports every attempt to the driver for its event log.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "EngineAdapter.h"
#include "IdentifyStatistics.h"
#include "MocIoctl.h"
#include "TraceHexDump.h"
#include "sdcpcli_sha256.h"

namespace {

// The match outcome byte the driver is told: matched, or not (whatever went wrong).
constexpr UCHAR kOutcomeMatched = 0;
constexpr UCHAR kOutcomeNotMatched = 11;

// IdentifyReport: kind 2, the outcome byte, then metrics words 1-6 as u32 little-endian.
constexpr UCHAR kIdentifyReportKind = 2;
constexpr size_t kIdentifyReportSize = 26;
constexpr size_t kHexDumpLine = 16;

UCHAR OutcomeOf(HRESULT matchResult) { return matchResult == S_OK ? kOutcomeMatched : kOutcomeNotMatched; }

void PutLe32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// The match on the chip and its outcome to the driver, shared by the three slots. The match's
// result lands in *matchResult (and the context's last-match block); the slot's own answer is S_OK
// when the outcome reached the driver, else the mapped error of that request.
HRESULT MatchAndReportOutcome(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context, const UCHAR* nonce,
                              ULONG nonceSize, PWINBIO_IDENTITY identity, PUCHAR subFactor,
                              PWINBIO_REJECT_DETAIL rejectDetail, PUCHAR* authorization, PULONG authorizationSize,
                              HRESULT* matchResult) {
  *matchResult = context->DeviceClient->MatchOnChip(nonce, nonceSize, identity, subFactor, rejectDetail,
                                                    authorization, authorizationSize, &context->LastMatchMetrics);
  context->LastMatchResult = *matchResult;
  context->LastRejectDetail = *rejectDetail;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s match: 0x%08X, reject detail %u, %u ms (compare %u ms)",
              context->TracePrefix, static_cast<unsigned>(*matchResult), *rejectDetail,
              context->LastMatchMetrics.CaptureTime / 1000, context->LastMatchMetrics.CompareTime / 1000);
  UCHAR outcome = OutcomeOf(*matchResult);
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_MATCH_OUTCOME, &outcome, sizeof outcome, nullptr, 0,
                         &returned)) {
    const DWORD error = GetLastError();
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s match outcome: %!WINERROR!", context->TracePrefix, error);
    return MapIoErrorToHresult(error);
  }
  return S_OK;
}

// After an identification: the lock-screen counters, then the report the driver logs. A report the
// driver does not take changes nothing for the caller.
void FinishIdentification(PWINBIO_PIPELINE Pipeline, PWINIBIO_ENGINE_CONTEXT context) {
  UpdateIdentifyStatistics(context);
  const MatchMetrics& m = context->LastMatchMetrics;
  UCHAR report[kIdentifyReportSize] = {kIdentifyReportKind, OutcomeOf(context->LastMatchResult)};
  const ULONG words[] = {m.CompareTime, m.Coverage, m.Quality, m.CompareCount, m.SpoofScore, m.SpoofReturn};
  for (size_t i = 0; i < std::size(words); ++i) PutLe32(report + 2 + 4 * i, words[i]);
  DWORD returned = 0;
  if (!SendDeviceRequest(Pipeline->SensorHandle, IOCTL_MOC_IDENTIFY_REPORT, report, sizeof report, nullptr, 0,
                         &returned))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ENGINE, "%s identify report: %!WINERROR!", context->TracePrefix,
                GetLastError());
}

// A slot whose attach failed before it got its driver client cannot match.
PWINIBIO_ENGINE_CONTEXT MatchingContext(PWINBIO_PIPELINE Pipeline) {
  PWINIBIO_ENGINE_CONTEXT context = Pipeline->EngineContext;
  return context != nullptr && context->DeviceClient != nullptr ? context : nullptr;
}

}  // namespace

HRESULT WINAPI EngineVerifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PBOOLEAN Match, PUCHAR* PayloadBlob,
                                      PSIZE_T PayloadBlobSize, PUCHAR* HashValue, PSIZE_T HashSize,
                                      PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || Identity == nullptr || Match == nullptr || PayloadBlob == nullptr ||
      PayloadBlobSize == nullptr || HashValue == nullptr || HashSize == nullptr || RejectDetail == nullptr)
    return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = MatchingContext(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  if (SubFactor == WINBIO_SUBTYPE_NO_INFORMATION) return E_INVALIDARG;
  if (Identity->Type == WINBIO_ID_TYPE_SID) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s verify SID of %u bytes, subfactor %u",
                context->TracePrefix, Identity->Value.AccountSid.Size, SubFactor);
    TraceHexDump(context->TracePrefix, Identity->Value.AccountSid.Data,
                 std::min<size_t>(Identity->Value.AccountSid.Size, SECURITY_MAX_SID_SIZE), kHexDumpLine);
  }
  *Match = FALSE;
  *PayloadBlob = nullptr;
  *PayloadBlobSize = 0;
  *HashValue = nullptr;
  *HashSize = 0;
  *RejectDetail = 0;

  WINBIO_IDENTITY matched = {};
  UCHAR matchedSubFactor = 0;
  HRESULT matchResult = S_OK;
  HRESULT result = MatchAndReportOutcome(Pipeline, context, nullptr, 0, &matched, &matchedSubFactor, RejectDetail,
                                         nullptr, nullptr, &matchResult);
  if (result != S_OK) return result;
  if (matchResult == WINBIO_E_UNKNOWN_ID) return WINBIO_E_NO_MATCH;
  if (matchResult != S_OK) return matchResult;

  // The requested SID is compared by its own length; one that is not a whole SID (an empty or
  // cut-off one) would equal the head of any enrolled SID, so it matches nothing.
  const bool sameSubFactor = SubFactor == WINBIO_SUBTYPE_ANY || SubFactor == matchedSubFactor;
  const bool sameSid = matched.Type == WINBIO_ID_TYPE_SID && IsWellFormedAccountSid(*Identity) &&
                       std::memcmp(Identity->Value.AccountSid.Data, matched.Value.AccountSid.Data,
                                   Identity->Value.AccountSid.Size) == 0;
  result = sameSubFactor && sameSid ? S_OK : WINBIO_E_NO_MATCH;
  if (result == S_OK) *Match = TRUE;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s verify: chip matched subfactor %u, %!HRESULT!",
              context->TracePrefix, matchedSubFactor, result);
  return result;
}

HRESULT WINAPI EngineIdentifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                        PWINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR* PayloadBlob,
                                        PSIZE_T PayloadBlobSize, PUCHAR* HashValue, PSIZE_T HashSize,
                                        PWINBIO_REJECT_DETAIL RejectDetail) {
  if (Pipeline == nullptr || Identity == nullptr || SubFactor == nullptr || PayloadBlob == nullptr ||
      PayloadBlobSize == nullptr || HashValue == nullptr || HashSize == nullptr || RejectDetail == nullptr)
    return E_POINTER;
  std::memset(Identity, 0, sizeof *Identity);
  *SubFactor = 0;
  *PayloadBlob = nullptr;
  *PayloadBlobSize = 0;
  *HashValue = nullptr;
  *HashSize = 0;
  *RejectDetail = 0;
  PWINIBIO_ENGINE_CONTEXT context = MatchingContext(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;

  WINBIO_IDENTITY matched = {};
  HRESULT matchResult = S_OK;
  HRESULT result = MatchAndReportOutcome(Pipeline, context, nullptr, 0, &matched, SubFactor, RejectDetail, nullptr,
                                         nullptr, &matchResult);
  if (result != S_OK) return result;
  FinishIdentification(Pipeline, context);
  if (matchResult != S_OK) return matchResult;
  // Plain identification names accounts only; a secure identity needs the authenticated form.
  if (matched.Type != WINBIO_ID_TYPE_SID) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s identify: matched identity of type %u is no SID",
                context->TracePrefix, matched.Type);
    return WINBIO_E_UNKNOWN_ID;
  }
  Identity->Type = WINBIO_ID_TYPE_SID;
  Identity->Value.AccountSid.Size = matched.Value.AccountSid.Size;
  std::memcpy(Identity->Value.AccountSid.Data, matched.Value.AccountSid.Data, matched.Value.AccountSid.Size);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s identify: SID of %u bytes, subfactor %u",
              context->TracePrefix, Identity->Value.AccountSid.Size, *SubFactor);
  TraceHexDump(context->TracePrefix, Identity->Value.AccountSid.Data, Identity->Value.AccountSid.Size, kHexDumpLine);
  return S_OK;
}

HRESULT WINAPI EngineIdentifyFeatureSetAuthenticated(PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize,
                                                     PWINBIO_IDENTITY Identity, PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                     PWINBIO_REJECT_DETAIL RejectDetail, PUCHAR* Authorization,
                                                     PSIZE_T AuthorizationSize) {
  if (Pipeline == nullptr || Nonce == nullptr || Identity == nullptr || SubFactor == nullptr ||
      RejectDetail == nullptr || Authorization == nullptr || AuthorizationSize == nullptr)
    return E_POINTER;
  PWINIBIO_ENGINE_CONTEXT context = MatchingContext(Pipeline);
  if (context == nullptr) return WINBIO_E_INVALID_DEVICE_STATE;
  *RejectDetail = 0;
  *SubFactor = 0;
  std::memset(Identity, 0, sizeof *Identity);
  *Authorization = nullptr;
  *AuthorizationSize = 0;
  // The nonce is the request's input, whose length the request carries in 32 bits.
  if (NonceSize > MaxRequestLength) return E_INVALIDARG;

  ULONG authorizationSize = 0;
  HRESULT matchResult = S_OK;
  HRESULT result = MatchAndReportOutcome(Pipeline, context, Nonce, static_cast<ULONG>(NonceSize), Identity,
                                         SubFactor, RejectDetail, Authorization, &authorizationSize, &matchResult);
  *AuthorizationSize = authorizationSize;
  if (result != S_OK) return result;
  FinishIdentification(Pipeline, context);
  if (matchResult != S_OK) return matchResult;

  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ENGINE, "%s authenticated identify: subfactor %u, identity type %u",
              context->TracePrefix, *SubFactor, Identity->Type);
  UCHAR hash[32];
  if (sdcpcli_sha256(Identity->Value.SecureId, sizeof Identity->Value.SecureId, hash, sizeof hash) ==
      SDCPCLI_SUCCESS)
    TraceHexDump(context->TracePrefix, hash, sizeof hash, kHexDumpLine);
  if (*Authorization != nullptr) TraceHexDump(context->TracePrefix, *Authorization, *AuthorizationSize, kHexDumpLine);
  return S_OK;
}
