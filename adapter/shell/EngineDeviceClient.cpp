#include <cstring>

#include "AdapterHeap.h"
#include "AdapterTrace.h"
#include "DeviceClient.h"
#include "MocIoctl.h"

HRESULT CreateEngineDeviceClient(PWINBIO_PIPELINE pipeline, CEngineDeviceClient** client) {
  if (client == nullptr) return E_POINTER;
  *client = HeapNewObject<CEngineDeviceClient>();
  if (*client == nullptr) return E_OUTOFMEMORY;
  CEngineDeviceClient* c = *client;
  c->Pipeline = pipeline;
  c->EnrollNonce = static_cast<PUCHAR>(HeapZeroBlock(EnrollNonceSize));
  if (c->EnrollNonce == nullptr)
    return ClientError(ClientObjectEngine, EngineOpEnrollNonceBuffer, ClientReasonAllocation);
  c->EnrollNonceSize = EnrollNonceSize;
  c->Authorization = static_cast<PUCHAR>(HeapZeroBlock(MatchAuthorizationSize));
  if (c->Authorization == nullptr)
    return ClientError(ClientObjectEngine, EngineOpAuthorizationBuffer, ClientReasonAllocation);
  c->AuthorizationSize = MatchAuthorizationSize;
  return 0;
}

HRESULT DestroyEngineDeviceClient(CEngineDeviceClient* client) {
  if (client == nullptr) return 0;
  HeapFreeBlock(client->EnrollNonce);
  HeapFreeBlock(client->Authorization);
  HeapDeleteObject(client);
  return 0;
}

HRESULT CEngineDeviceClient::EnrollBegin(UCHAR slot, PUCHAR* nonce, PULONG nonceSize) {
  const bool wantsNonce = nonce != nullptr;
  if (wantsNonce && nonceSize != nullptr) *nonceSize = EnrollNonceSize;
  // The nonce is read into a buffer of the call's own, so that a refused reply leaves EnrollNonce
  // as it was.
  UCHAR reply[EnrollNonceSize] = {};
  DWORD returned = 0;
  HRESULT result = Send(ClientObjectEngine, EngineOpEnrollBegin, IOCTL_MOC_ENROLL_BEGIN, &slot, sizeof slot,
                        wantsNonce ? reply : nullptr, wantsNonce ? EnrollNonceSize : 0, &returned);
  if (result != 0 || !wantsNonce) return result;
  // When the driver's secure session is down it returns no nonce: the buffer keeps what it held.
  if (returned != 0 && returned < EnrollNonceSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "enrolment nonce of %u bytes", static_cast<unsigned>(returned));
    return ClientError(ClientObjectEngine, EngineOpEnrollBegin, ClientReasonReplyShort);
  }
  if (returned != 0) std::memcpy(EnrollNonce, reply, EnrollNonceSize);
  *nonce = EnrollNonce;
  return 0;
}

HRESULT CEngineDeviceClient::EnrollCommit(const WINBIO_IDENTITY* identity, UCHAR subFactor) {
  EnrollCommitRequest request = {};
  // A SID longer than the identity field cannot be committed: refused before anything is sent.
  if (identity == nullptr || !EncodeEnrollCommitRequest(*identity, subFactor, request))
    return ClientError(ClientObjectEngine, EngineOpEnrollCommit, ClientReasonNullArgument);
  DWORD returned = 0;
  return Send(ClientObjectEngine, EngineOpEnrollCommit, IOCTL_MOC_ENROLL_COMMIT, &request, sizeof request, nullptr, 0,
              &returned);
}

HRESULT CEngineDeviceClient::MatchOnChip(const UCHAR* nonce, ULONG nonceLength, PWINBIO_IDENTITY identity,
                                         PUCHAR subFactor, PWINBIO_REJECT_DETAIL rejectDetail, PUCHAR* authorization,
                                         PULONG authorizationSize, MatchMetrics* metrics) {
  if (identity == nullptr || subFactor == nullptr || rejectDetail == nullptr)
    return ClientError(ClientObjectEngine, EngineOpMatch, ClientReasonNullArgument);
  std::memset(identity, 0, sizeof *identity);
  *subFactor = 0;
  *rejectDetail = 0;
  const bool authenticated = nonce != nullptr && nonceLength > 0;
  UCHAR reply[MatchReplySize] = {};
  DWORD returned = 0;
  HRESULT result = Send(ClientObjectEngine, EngineOpMatch, IOCTL_MOC_MATCH, const_cast<UCHAR*>(nonce),
                        authenticated ? nonceLength : 0, reply, sizeof reply, &returned);
  MatchReply decoded = {};
  if (result == 0 && !DecodeMatchReply(std::span<const UCHAR>(reply, returned), authenticated, decoded)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "match reply of %u bytes", static_cast<unsigned>(returned));
    result = ClientError(ClientObjectEngine, EngineOpMatch, ClientReasonReplyShort);
  }
  if (result == 0) {
    result = decoded.Result;
    *rejectDetail = decoded.RejectDetail;
    if (decoded.Result == S_OK) {
      *identity = decoded.Identity;
      *subFactor = decoded.SubFactor;
      if (authenticated) {
        std::memcpy(Authorization, decoded.Authorization, MatchAuthorizationSize);
        if (authorization != nullptr) {
          *authorization = Authorization;
          if (authorizationSize != nullptr) *authorizationSize = AuthorizationSize;
        }
      }
    }
  }
  // The metrics travel in every case; a failed or refused request leaves zeros.
  if (metrics != nullptr) *metrics = decoded.Metrics;
  return result;
}

HRESULT CEngineDeviceClient::CheckSample(UCHAR purpose, PWINBIO_REJECT_DETAIL rejectDetail, PUCHAR times) {
  if (rejectDetail == nullptr) return ClientError(ClientObjectEngine, EngineOpCheckSample, ClientReasonNullArgument);
  *rejectDetail = 0;
  UCHAR reply[SampleCheckReplySize] = {};
  DWORD returned = 0;
  HRESULT result = SendForReply(ClientObjectEngine, EngineOpCheckSample, IOCTL_MOC_CHECK_SAMPLE, &purpose,
                                sizeof purpose, reply, sizeof reply, SampleCheckReplySize, &returned);
  if (result != 0) return result;
  SampleCheckReply decoded = {};
  DecodeSampleCheckReply(std::span<const UCHAR>(reply, returned), decoded);
  if (times != nullptr) std::memcpy(times, decoded.Times, SampleTimesSize);
  *rejectDetail = decoded.RejectDetail;
  return 0;
}

HRESULT CEngineDeviceClient::CheckDuplicate(PWINBIO_IDENTITY identity, PUCHAR subFactor, PUCHAR duplicateFound) {
  if (identity == nullptr || subFactor == nullptr || duplicateFound == nullptr)
    return ClientError(ClientObjectEngine, EngineOpCheckDuplicate, ClientReasonNullArgument);
  UCHAR reply[DuplicateCheckReplySize] = {};
  DWORD returned = 0;
  HRESULT result = SendForReply(ClientObjectEngine, EngineOpCheckDuplicate, IOCTL_MOC_CHECK_DUPLICATE, nullptr, 0,
                                reply, sizeof reply, DuplicateCheckReplySize, &returned);
  if (result != 0) return result;
  DuplicateCheckReply decoded = {};
  DecodeDuplicateCheckReply(std::span<const UCHAR>(reply, returned), decoded);
  *duplicateFound = decoded.DuplicateFound ? 1 : 0;
  if (decoded.DuplicateFound) {
    *identity = decoded.Identity;
    *subFactor = decoded.SubFactor;
  }
  return 0;
}
