// Replies the driver completes successfully but shorter than their record, through an adapter
// deliverable loaded by the service host on a scripted reader: for each record kind, a reply of 0
// bytes, one byte short and whole, with the adapter's answer and what it sent to the driver
// afterwards. Then the template list: a list cut short at any length begins no enrolment.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "testcerts/TestCertificates.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

constexpr const char* kDeliverable = "OskoryMocAdapter";
constexpr size_t kSlots = 10;
constexpr size_t kEntrySize = 35;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Sid() {
  Bytes sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  for (uint8_t i = 0; sid.size() < 28; ++i) sid.push_back(static_cast<uint8_t>(0x60 + i));
  return sid;
}
Bytes LittleEndian16(size_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// A slot list of `count` short entries, each used (1) or free (0) as `used` says.
Bytes SlotList(const std::vector<uint8_t>& inUse) {
  Bytes list;
  for (size_t i = 0; i < inUse.size(); ++i) {
    Bytes entry(kEntrySize, 0);
    entry[0] = inUse[i];
    entry[2] = 1;
    entry[3] = static_cast<uint8_t>(0xA0 + i);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  return list;
}

// The connect reply a device presenting model certificate A gives.
Bytes ConnectReply() {
  const testcerts::CertificateChain& chain = testcerts::kChains[0];
  const Bytes claim = Concat({Bytes(chain.Model, chain.Model + chain.ModelSize), Bytes(290, 0xB2)});
  return Concat({LittleEndian16(32), Bytes(32, 0xA1), LittleEndian16(claim.size()), claim, LittleEndian16(32),
                 Bytes(32, 0xE5)});
}
// The framework's secure-connection request: header, host nonce and, for a connect, its key.
Bytes SecureRequest(uint16_t flags) {
  const uint32_t size = flags == 1 ? 40 : 105;
  Bytes r(size, 0x5C);
  std::memcpy(r.data(), &size, 4);
  const uint16_t version = 1;
  std::memcpy(r.data() + 4, &version, 2);
  std::memcpy(r.data() + 6, &flags, 2);
  return r;
}

struct Sent {
  ULONG code;
  Bytes input;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "0x" << std::hex << s.code << " with " << std::dec << s.input.size() << " bytes";
  if (s.input.size() == 1) *os << " {" << int{s.input[0]} << "}";
}

class ShortReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x11)));
    endpoint.answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({9, kSlots, 0, 0, 0, 0, 0, 0}));
    endpoint.answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(SlotList(Bytes(kSlots, 0))));
    for (ULONG code : {IOCTL_MOC_MATCH_OUTCOME, IOCTL_MOC_IDENTIFY_REPORT, IOCTL_MOC_DUPLICATE_FOUND,
                       IOCTL_MOC_ENROLL_BEGIN, IOCTL_MOC_SAMPLE_OUTCOME})
      endpoint.answer(code, FakeEndpoint::bytes({}));
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(kDeliverable), std::string(kDeliverable) + ".dll"), S_OK);
    unit = host.openPipeline(endpoint.link());
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->SensorInterface->Attach(p); }), S_OK);
    ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Attach(p); }), S_OK);
  }
  void TearDown() override {
    unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Detach(p); });
    unit->run([](PWINBIO_PIPELINE p) { return p->SensorInterface->Detach(p); });
    unit.reset();
    host.unload();
  }
  // The requests sent after the first one with `code`, in order.
  std::vector<Sent> SentAfter(ULONG code) const {
    std::vector<Sent> out;
    bool seen = false;
    for (const auto& r : endpoint.requests()) {
      if (seen) out.push_back({r.code, r.input});
      seen = seen || r.code == code;
    }
    return out;
  }
  // The engine's enrolment begun in the slot the adapter chose: the input of its ENROLL_BEGIN.
  Bytes BeginSlot() const {
    auto begins = endpoint.requests(IOCTL_MOC_ENROLL_BEGIN);
    return begins.empty() ? Bytes{} : begins.back().input;
  }

  FakeEndpoint endpoint;
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

TEST_F(ShortReplyTest, EachRecordKindRefusesAReplyShorterThanItself) {
  const Bytes matched = Concat({{0, 3}, Sid(), Bytes(4, 0), Bytes(8, 0x21)});  // the 42-byte plain form
  const Bytes nonce(32, 0x4E);
  const Bytes authenticated = Concat({{0, 3}, Bytes(32, 0x77), Bytes(32, 0xA5), Bytes(8, 0x21)});  // 74 bytes
  const Bytes sampleTimes = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes sample = CaptureRecord();
  const Bytes duplicate = Concat({{0, 0, 3}, Sid(), Bytes(4, 0)});
  const Sent noMatch{IOCTL_MOC_MATCH_OUTCOME, {11}};
  const Sent match{IOCTL_MOC_MATCH_OUTCOME, {0}};
  const Sent report{IOCTL_MOC_IDENTIFY_REPORT, {}};  // compared by code only, below
  constexpr HRESULT kNoNonce = S_OK;
  struct Row {
    const char* record;
    ULONG code;   // the request whose reply is cut
    Bytes whole;  // the whole reply
    std::function<HRESULT(PWINBIO_PIPELINE)> slot;
    HRESULT answer[3];  // for 0 bytes, one byte short, whole
    std::vector<Sent> after[3];
  };
  auto identify = [](PWINBIO_PIPELINE p) {
    WINBIO_IDENTITY identity = {};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 0, hashSize = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    HRESULT hr = p->EngineInterface->IdentifyFeatureSet(p, &identity, &subFactor, &payload, &payloadSize, &hash,
                                                         &hashSize, &detail);
    // A stranger is never taken for an account: a success names the SID the chip matched.
    if (hr == S_OK && (identity.Type != WINBIO_ID_TYPE_SID || Bytes(identity.Value.AccountSid.Data,
                                                                     identity.Value.AccountSid.Data + 28) != Sid()))
      return E_FAIL;
    return hr;
  };
  auto identifyAuthenticated = [&nonce](PWINBIO_PIPELINE p) {
    WINBIO_IDENTITY identity = {};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    PUCHAR authorization = nullptr;
    SIZE_T authorizationSize = 0;
    HRESULT hr = p->EngineInterface->IdentifyFeatureSetAuthenticated(p, nonce.data(), nonce.size(), &identity,
                                                                     &subFactor, &detail, &authorization,
                                                                     &authorizationSize);
    if (hr == S_OK && (identity.Type != WINBIO_ID_TYPE_SECURE_ID || authorizationSize != 32 ||
                       Bytes(authorization, authorization + 32) != Bytes(32, 0xA5)))
      return E_FAIL;
    return hr;
  };
  auto acceptSample = [&sample](PWINBIO_PIPELINE p) {
    Bytes bir(sample.begin() + kCaptureRecordBir, sample.begin() + kCaptureRecordBir + kCaptureRecordBirSize);
    WINBIO_REJECT_DETAIL detail = 99;
    HRESULT hr = p->EngineInterface->AcceptSampleData(p, reinterpret_cast<PWINBIO_BIR>(bir.data()), bir.size(),
                                                      WINBIO_PURPOSE_IDENTIFY, &detail);
    return hr == S_OK && detail != 0 ? E_FAIL : hr;
  };
  auto checkDuplicate = [](PWINBIO_PIPELINE p) {
    HRESULT hr = p->EngineInterface->CreateEnrollment(p);
    if (hr != S_OK) return hr;
    WINBIO_IDENTITY identity = {};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    BOOLEAN duplicate = FALSE;
    hr = p->EngineInterface->CheckForDuplicate(p, &identity, &subFactor, &duplicate);
    return hr == S_OK && (duplicate != TRUE || subFactor != 3) ? E_FAIL : hr;
  };
  auto beginAuthenticated = [](PWINBIO_PIPELINE p) {
    PUCHAR nonceOut = nullptr;
    SIZE_T nonceSize = 0;
    return p->EngineInterface->CreateEnrollmentAuthenticated(p, &nonceOut, &nonceSize);
  };
  auto connect = [](uint16_t flags) {
    return [flags](PWINBIO_PIPELINE p) {
      const Bytes request = SecureRequest(flags);
      PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
      return p->SensorInterface->ConnectSecure(
          p, reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(request.data()), &data);
    };
  };
  const HRESULT shortMatch = static_cast<HRESULT>(0xEE05000D);
  const HRESULT malformed = static_cast<HRESULT>(0xED050003);
  const Row rows[] = {
      {"plain match reply", IOCTL_MOC_MATCH, matched, identify, {shortMatch, shortMatch, S_OK},
       {{noMatch, report}, {noMatch, report}, {match, report}}},
      {"authenticated match reply", IOCTL_MOC_MATCH, authenticated, identifyAuthenticated,
       {shortMatch, shortMatch, S_OK}, {{noMatch, report}, {noMatch, report}, {match, report}}},
      {"sample check reply", IOCTL_MOC_CHECK_SAMPLE, Concat({{0}, sampleTimes}), acceptSample,
       {static_cast<HRESULT>(0xEE06000D), static_cast<HRESULT>(0xEE06000D), S_OK},
       {{}, {}, {{IOCTL_MOC_SAMPLE_OUTCOME, Concat({{0}, sampleTimes})}}}},
      {"duplicate check reply", IOCTL_MOC_CHECK_DUPLICATE, duplicate, checkDuplicate,
       {static_cast<HRESULT>(0xEE08000D), static_cast<HRESULT>(0xEE08000D), S_OK},
       {{}, {}, {{IOCTL_MOC_DUPLICATE_FOUND, {}}}}},
      // No nonce at all is what a driver without a secure session returns.
      {"enrolment nonce", IOCTL_MOC_ENROLL_BEGIN, Bytes(32, 0x3C), beginAuthenticated,
       {kNoNonce, static_cast<HRESULT>(0xEE03000D), S_OK}, {{}, {}, {}}},
      // Slots 0-8 used, 9 free: a list cut short is no list, and no enrolment begins on it.
      {"template list", IOCTL_MOC_GET_TEMPLATE_LIST, SlotList({1, 1, 1, 1, 1, 1, 1, 1, 1, 0}),
       [](PWINBIO_PIPELINE p) { return p->EngineInterface->CreateEnrollment(p); },
       {static_cast<HRESULT>(0xEF02000D), static_cast<HRESULT>(0xEF02000D), S_OK},
       {{}, {}, {{IOCTL_MOC_ENROLL_BEGIN, {9}}}}},
      {"connect reply", IOCTL_MOC_CONNECT_SECURE, ConnectReply(), connect(0), {malformed, malformed, S_OK},
       {{}, {}, {}}},
      {"reconnect reply", IOCTL_MOC_CONNECT_SECURE, Concat({LittleEndian16(32), Bytes(32, 0xE6)}), connect(1),
       {malformed, malformed, S_OK}, {{}, {}, {}}},
  };
  for (const Row& row : rows) {
    const size_t lengths[] = {0, row.whole.size() - 1, row.whole.size()};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(row.record) + ", " + std::to_string(lengths[i]) + " bytes");
      // Activate ends any enrolment the row before opened.
      ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Activate(p); }), S_OK);
      endpoint.clearRequests();
      endpoint.answerOnce(row.code, FakeEndpoint::bytes(Bytes(row.whole.begin(), row.whole.begin() + lengths[i])));
      EXPECT_EQ(unit->run(row.slot), row.answer[i]);
      std::vector<Sent> after = SentAfter(row.code);
      // The identify report carries the metrics; only its code is compared.
      for (Sent& s : after)
        if (s.code == IOCTL_MOC_IDENTIFY_REPORT) s.input.clear();
      EXPECT_EQ(after, row.after[i]);
    }
  }
  EXPECT_TRUE(platform::test::violations().empty());
}

// A list that does not cover every slot, at any length short of it (a part of an entry included),
// begins no enrolment: the slots it leaves out are neither taken for free nor for used. A whole
// list after it is read afresh.
TEST_F(ShortReplyTest, ATemplateListCutShortBeginsNoEnrolment) {
  auto begin = [&](const Bytes& list) {
    unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Activate(p); });
    endpoint.clearRequests();
    endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(list));
    return unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->CreateEnrollment(p); });
  };
  // Slots 0-3 used, the rest free.
  const Bytes whole = SlotList({1, 1, 1, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(begin(whole), S_OK);
  EXPECT_EQ(BeginSlot(), Bytes{4});
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(begin(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length))),
              static_cast<HRESULT>(0xEF02000D));
    EXPECT_TRUE(endpoint.requests(IOCTL_MOC_ENROLL_BEGIN).empty());
  }
  ASSERT_EQ(begin(SlotList({1, 0, 1, 1, 1, 1, 1, 1, 1, 1})), S_OK);
  EXPECT_EQ(BeginSlot(), Bytes{1});
}

}  // namespace
