// The engine adapter attached on a scripted endpoint, with the replies and identities its
// enrolment, match and control tests build.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "EndpointRig.h"
#include "EngineAdapter.h"
#include "MocIoctl.h"
#include "platform/console_session.h"
#include "platform/test.h"

using Bytes = std::vector<uint8_t>;

// A 28-byte account SID (S-1-5-21-a-b-c-rid) whose sub-authorities follow from `seed`.
inline WINBIO_IDENTITY AccountSid(uint8_t seed) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = 28;
  const uint8_t head[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  std::memcpy(id.Value.AccountSid.Data, head, sizeof head);
  for (size_t i = sizeof head; i < 28; ++i) id.Value.AccountSid.Data[i] = static_cast<uint8_t>(seed + i);
  return id;
}

inline WINBIO_IDENTITY SecureIdentity(uint8_t seed) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SECURE_ID;
  for (size_t i = 0; i < 32; ++i) id.Value.SecureId[i] = static_cast<uint8_t>(seed ^ (0x40 + i));
  return id;
}

// The 32-byte wire form of an identity as the chip keeps it.
inline Bytes Wire(const WINBIO_IDENTITY& id) {
  Bytes w(32, 0);
  if (id.Type == WINBIO_ID_TYPE_SID) std::memcpy(w.data(), id.Value.AccountSid.Data, id.Value.AccountSid.Size);
  if (id.Type == WINBIO_ID_TYPE_SECURE_ID) std::memcpy(w.data(), id.Value.SecureId, 32);
  return w;
}

inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Metrics words 0-6 of the replies below: 1000 * (word + 1) + 7.
inline uint32_t MetricWord(int word) { return 1000u * static_cast<uint32_t>(word + 1) + 7u; }

// A plain (62-byte) or authenticated (94-byte) match reply.
inline Bytes MatchReplyBytes(uint8_t status, uint8_t subFactor, const Bytes& wire, const Bytes& authorization = {}) {
  const bool authenticated = !authorization.empty();
  Bytes r(authenticated ? 94 : 62, 0);
  r[0] = status;
  r[1] = subFactor;
  std::memcpy(&r[2], wire.data(), std::min<size_t>(wire.size(), 32));
  if (authenticated) std::memcpy(&r[34], authorization.data(), 32);
  const size_t metrics = authenticated ? 66 : 34;
  for (int w = 0; w < 7; ++w) PutLe32(r, metrics + 4 * w, MetricWord(w));
  return r;
}

// Every case starts and ends with the console unlocked.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() { platform::test::consoleSession().reset(); }
  // Sensor parameters: samples per enrolment + 1, slots, long entries, identity hashes.
  void Attach(std::vector<uint8_t> parameters = {9, 10, 0, 0, 0, 0, 0, 0}) {
    rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x5E)));
    rig.endpoint.answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes(parameters));
    for (ULONG code : {IOCTL_MOC_MATCH_OUTCOME, IOCTL_MOC_IDENTIFY_REPORT, IOCTL_MOC_DUPLICATE_FOUND,
                       IOCTL_MOC_ENROLL_BEGIN, IOCTL_MOC_ENROLL_COMMIT, IOCTL_MOC_DEACTIVATE})
      rig.endpoint.answer(code, FakeEndpoint::bytes({}));
    ASSERT_EQ(rig.engine->Attach(&rig.pipeline), S_OK);
    rig.endpoint.clearRequests();
  }
  void TearDown() override {
    platform::test::consoleSession().reset();
    platform::test::faults().clear();
    for (const auto& r : rig.endpoint.requests())
      EXPECT_TRUE(r.overlapped) << "request 0x" << std::hex << r.code << " sent without an OVERLAPPED";
  }
  PWINIBIO_ENGINE_CONTEXT context() { return rig.pipeline.EngineContext; }
  PWINBIO_PIPELINE p() { return &rig.pipeline; }
  // The input bytes of every request with `code`, in order.
  std::vector<Bytes> Sent(ULONG code) const {
    std::vector<Bytes> out;
    for (const auto& r : rig.endpoint.requests(code)) out.push_back(r.input);
    return out;
  }

  EndpointRig rig;
};
