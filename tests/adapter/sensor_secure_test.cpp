// The sensor adapter's secure-connection relay on a scripted endpoint: the request relayed to the
// driver, the model certificate checked against the table, the answer built for the framework,
// and the replies it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "SensorAdapter.h"
#include "testcerts/TestCertificates.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr HRESULT kUnknownModel = static_cast<HRESULT>(0xED050001);
constexpr HRESULT kDifferentModel = static_cast<HRESULT>(0xED050002);
constexpr HRESULT kMalformedReply = static_cast<HRESULT>(0xED050003);
constexpr size_t kReplyBufferSize = 1206;  // the longest model certificate + 360
constexpr uint32_t kResultCapacity = 3359;

// The framework's request: PayloadSize, Version, Flags, the host nonce and, for a connect, its key.
Bytes Request(uint16_t flags, uint16_t version = 1) {
  const uint32_t size = flags == 1 ? 40 : 105;
  Bytes r(size, 0x5C);
  std::memcpy(r.data(), &size, 4);
  std::memcpy(r.data() + 4, &version, 2);
  std::memcpy(r.data() + 6, &flags, 2);
  return r;
}

void PutLength(Bytes& b, size_t length) {
  b.push_back(static_cast<uint8_t>(length));
  b.push_back(static_cast<uint8_t>(length >> 8));
}

// The parts of a device's connect reply; each can be bent by a case.
struct Reply {
  Bytes random = Bytes(32, 0xA1);
  Bytes certificate;
  Bytes deviceKey = Bytes(65, 0xB2);
  Bytes firmwareKey = Bytes(65, 0xC3);
  Bytes tail = Bytes(160, 0xD4);  // firmware hash, model signature, device signature
  Bytes mac = Bytes(32, 0xE5);
  // Lc as sent; 0 = the claim's own length.
  size_t claimLength = 0;

  explicit Reply(const testcerts::CertificateChain& chain) : certificate(chain.Model, chain.Model + chain.ModelSize) {}
  Bytes claim() const {
    Bytes c = certificate;
    for (const Bytes* part : {&deviceKey, &firmwareKey, &tail}) c.insert(c.end(), part->begin(), part->end());
    return c;
  }
  Bytes bytes() const {
    Bytes b;
    PutLength(b, random.size());
    b.insert(b.end(), random.begin(), random.end());
    const Bytes c = claim();
    PutLength(b, claimLength != 0 ? claimLength : c.size());
    b.insert(b.end(), c.begin(), c.end());
    PutLength(b, mac.size());
    b.insert(b.end(), mac.begin(), mac.end());
    return b;
  }
};

Bytes Range(const uint8_t* start, size_t length) { return Bytes(start, start + length); }

class SensorSecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x01)));
    ASSERT_EQ(rig.sensor->Attach(&rig.pipeline), S_OK);
  }
  void TearDown() override {
    if (rig.pipeline.SensorContext != nullptr) {
      EXPECT_EQ(rig.sensor->Detach(&rig.pipeline), S_OK);
    }
  }
  HRESULT connect(const Bytes& request, PWINBIO_SECURE_CONNECTION_DATA* data) {
    auto* params = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(request.data());
    return rig.sensor->ConnectSecure(&rig.pipeline, params, data);
  }
  // A connect on which the driver answers with `reply`.
  HRESULT connectWith(const Bytes& reply, PWINBIO_SECURE_CONNECTION_DATA* data) {
    rig.endpoint.answerOnce(IOCTL_MOC_CONNECT_SECURE, FakeEndpoint::bytes(reply));
    return connect(Request(0), data);
  }
  CSensorDeviceClient* client() { return rig.pipeline.SensorContext->DeviceClient; }

  EndpointRig rig;
};

// Each model certificate the adapter carries, presented by the device: the answer holds the reply's
// MAC, random and claim, and the chain's intermediate certificates from the table.
TEST_F(SensorSecureTest, EachCarriedModelCertificateConnects) {
  for (size_t i = 0; i < 3; ++i) {
    const testcerts::CertificateChain& chain = testcerts::kChains[i];
    SCOPED_TRACE(chain.ModelSize);
    const Reply reply(chain);
    rig.endpoint.clearRequests();
    PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
    const Bytes request = Request(2, 7);  // any Flags other than 1 is a connect
    rig.endpoint.answerOnce(IOCTL_MOC_CONNECT_SECURE, FakeEndpoint::bytes(reply.bytes()));
    ASSERT_EQ(connect(request, &data), S_OK);

    auto sent = rig.endpoint.requests(IOCTL_MOC_CONNECT_SECURE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input, request) << "the request goes to the driver unchanged";
    EXPECT_EQ(sent[0].outputLength, kReplyBufferSize);

    ASSERT_EQ(reinterpret_cast<PUCHAR>(data), client()->ResultBuffer);
    EXPECT_EQ(data->Size, kResultCapacity) << "the capacity, not the length used";
    EXPECT_EQ(data->Version, 7);
    EXPECT_EQ(data->Flags, 2);
    EXPECT_EQ(data->ModelCertificateSize, chain.ModelSize);
    EXPECT_EQ(data->IntermediateCA1Size, chain.Ca1Size);
    EXPECT_EQ(data->IntermediateCA2Size, chain.Ca2Size);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
    EXPECT_EQ(Range(b + 20, 32), reply.mac);
    EXPECT_EQ(Range(b + 52, 32), reply.random);
    EXPECT_EQ(Range(b + 84, reply.claim().size()), reply.claim());
    const size_t ca1 = 374 + chain.ModelSize;
    EXPECT_EQ(Range(b + ca1, chain.Ca1Size), Range(chain.Ca1, chain.Ca1Size));
    EXPECT_EQ(Range(b + ca1 + chain.Ca1Size, chain.Ca2Size), Range(chain.Ca2, chain.Ca2Size));
    EXPECT_EQ(client()->SelectedEntry, i);
    EXPECT_EQ(Range(client()->DevicePublicKey, 65), reply.deviceKey);
    EXPECT_EQ(Range(client()->FirmwarePublicKey, 65), reply.firmwareKey);
    EXPECT_EQ(Range(client()->ClaimTail, 160), reply.tail);
  }
}

// The 808-byte certificate fills 3263 bytes of the 3359, and the intermediate certificates come
// from the table even when the device sent other bytes after its claim.
TEST_F(SensorSecureTest, TheAnswerUsesTheTablesIntermediateCertificates) {
  Reply reply(testcerts::kChains[1]);
  Bytes bytes = reply.bytes();
  bytes.resize(kReplyBufferSize, 0xEE);  // trailing bytes the adapter does not use
  PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
  ASSERT_EQ(connectWith(bytes, &data), S_OK);
  EXPECT_EQ(374u + data->ModelCertificateSize + data->IntermediateCA1Size + data->IntermediateCA2Size, 3263u);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(data) + 3263;
  EXPECT_EQ(Range(end - 1114, 1114), Range(testcerts::kCa2Z, 1114));
}

// Replies the adapter refuses, with the code of each; nothing is handed out.
TEST_F(SensorSecureTest, RepliesItRefuses) {
  struct Case {
    const char* what;
    HRESULT expected;
    Bytes reply;
  };
  const testcerts::CertificateChain& c = testcerts::kChains[2];
  std::vector<Case> cases;
  {
    Reply r(c);
    r.certificate.assign(900, 0x30);
    cases.push_back({"a certificate of 900 bytes, cut off at the reply buffer", kUnknownModel, r.bytes()});
    r.certificate.assign(700, 0x30);
    cases.push_back({"a certificate of 700 bytes", kUnknownModel, r.bytes()});
  }
  {
    Reply r(c);
    r.certificate[400] ^= 0x01;
    cases.push_back({"the 846-byte certificate with one byte changed", kDifferentModel, r.bytes()});
  }
  {
    Reply r(c);
    r.random.resize(31);
    cases.push_back({"a device random of 31 bytes", kMalformedReply, r.bytes()});
  }
  {
    Reply r(c);
    r.mac.resize(33);
    cases.push_back({"a MAC of 33 bytes", kMalformedReply, r.bytes()});
  }
  {
    Reply r(c);
    r.certificate.clear();
    r.tail.resize(159);
    cases.push_back({"a claim of 289 bytes", kMalformedReply, r.bytes()});
  }
  {
    Reply r(c);
    r.claimLength = 0xFFFF;
    cases.push_back({"a claim length of no carried certificate, past the reply", kUnknownModel, r.bytes()});
  }
  {
    Bytes b = Reply(c).bytes();
    b.resize(36 + 500);
    cases.push_back({"a reply that ends inside its claim", kMalformedReply, b});
  }
  {
    Bytes b = Reply(c).bytes();
    b.resize(b.size() - 1);
    cases.push_back({"a reply that ends inside its MAC", kMalformedReply, b});
  }
  cases.push_back({"no reply bytes", kMalformedReply, {}});
  cases.push_back({"a reply of the whole buffer of zeros", kMalformedReply, Bytes(kReplyBufferSize, 0)});

  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
    EXPECT_EQ(connectWith(k.reply, &data), k.expected);
    EXPECT_EQ(data, nullptr);
  }
}

// A reconnect before any connect answers with entry 0's sizes; after a connect whose certificate
// differed in one byte it answers with the sizes of the entry that connect selected.
TEST_F(SensorSecureTest, ReconnectReportsTheSelectedEntry) {
  Bytes reconnectReply = {32, 0};
  for (uint8_t i = 0; i < 32; ++i) reconnectReply.push_back(0x40 + i);
  rig.endpoint.answer(IOCTL_MOC_CONNECT_SECURE, FakeEndpoint::bytes(reconnectReply));
  PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
  const Bytes request = Request(1, 3);
  ASSERT_EQ(connect(request, &data), S_OK);
  auto sent = rig.endpoint.requests(IOCTL_MOC_CONNECT_SECURE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input, request);
  EXPECT_EQ(sent[0].outputLength, 34u);
  ASSERT_EQ(reinterpret_cast<PUCHAR>(data), client()->ResultBuffer);
  EXPECT_EQ(data->Size, 52u);
  EXPECT_EQ(data->Version, 3);
  EXPECT_EQ(data->Flags, 1);
  EXPECT_EQ(data->ModelCertificateSize, 807u);
  EXPECT_EQ(data->IntermediateCA1Size, 967u);
  EXPECT_EQ(data->IntermediateCA2Size, 1114u);
  EXPECT_EQ(Range(reinterpret_cast<const uint8_t*>(data) + 20, 32), Range(reconnectReply.data() + 2, 32));

  Reply changed(testcerts::kChains[2]);
  changed.certificate[0] ^= 0x80;
  ASSERT_EQ(connectWith(changed.bytes(), &data), kDifferentModel);
  ASSERT_EQ(connect(request, &data), S_OK);
  EXPECT_EQ(data->ModelCertificateSize, 846u);
  EXPECT_EQ(data->IntermediateCA1Size, 1025u);
  EXPECT_EQ(data->IntermediateCA2Size, 1114u);
}

// The driver's failure travels as 0xED04 with its Win32 error; the entry's own checks come first.
TEST_F(SensorSecureTest, FailuresAndArguments) {
  PWINBIO_SECURE_CONNECTION_DATA data = nullptr;
  rig.endpoint.answerOnce(IOCTL_MOC_CONNECT_SECURE, FakeEndpoint::fail(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(connect(Request(0), &data), static_cast<HRESULT>(0xED040000 | ERROR_INVALID_PARAMETER));
  EXPECT_EQ(data, nullptr);

  const Bytes request = Request(0);
  auto* params = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(request.data());
  EXPECT_EQ(rig.sensor->ConnectSecure(nullptr, params, &data), E_POINTER);
  EXPECT_EQ(rig.sensor->ConnectSecure(&rig.pipeline, nullptr, &data), E_POINTER);
  EXPECT_EQ(rig.sensor->ConnectSecure(&rig.pipeline, params, nullptr), E_POINTER);
  EXPECT_EQ(client()->ConnectSecure(nullptr, &data), static_cast<HRESULT>(0xED030057));

  // A context whose driver client is missing has nothing to relay with.
  CSensorDeviceClient* kept = client();
  rig.pipeline.SensorContext->DeviceClient = nullptr;
  EXPECT_EQ(connect(request, &data), WINBIO_E_INVALID_DEVICE_STATE);
  rig.pipeline.SensorContext->DeviceClient = kept;

  ASSERT_EQ(rig.sensor->Detach(&rig.pipeline), S_OK);
  EXPECT_EQ(connect(request, &data), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_CONNECT_SECURE).size(), 1u) << "only the first call reached the driver";
}

}  // namespace
