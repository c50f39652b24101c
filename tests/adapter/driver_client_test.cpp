// The driver-client objects: what the host makes of the records that cross their I/O controls
// (a codec table), what each operation sends and how it fails, and the objects' creation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ClientRecords.h"
#include "DeviceClient.h"
#include "DeviceRequest.h"
#include "EndpointRig.h"
#include "MocIoctl.h"
#include "platform/test.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Range(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

Bytes Wire(const WINBIO_IDENTITY& identity, bool* encoded = nullptr) {
  UCHAR wire[WireIdentitySize];
  bool ok = EncodeWireIdentity(identity, wire);
  if (encoded != nullptr) *encoded = ok;
  return Bytes(wire, wire + sizeof wire);
}

WINBIO_IDENTITY Sid(const Bytes& sid) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
  std::memcpy(id.Value.AccountSid.Data, sid.data(), std::min<size_t>(sid.size(), SECURITY_MAX_SID_SIZE));
  return id;
}

WINBIO_IDENTITY Secure(const Bytes& value) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SECURE_ID;
  std::memcpy(id.Value.SecureId, value.data(), 32);
  return id;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClientRecordsTest, WireIdentityByKind) {
  WINBIO_IDENTITY guid = {};
  guid.Type = WINBIO_ID_TYPE_GUID;
  guid.Value.TemplateGuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  WINBIO_IDENTITY wildcard = {};
  wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
  wildcard.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  struct {
    const char* name;
    WINBIO_IDENTITY identity;
    bool encoded;
    Bytes wire;
  } cases[] = {
      {"GUID in the order of its text form", guid, true, Concat({Range(16, 1), Bytes(16, 0)})},
      {"SID of 28 bytes", Sid(Range(28, 0x40)), true, Concat({Range(28, 0x40), Bytes(4, 0)})},
      {"short SID", Sid(Range(12, 0x40)), true, Concat({Range(12, 0x40), Bytes(20, 0)})},
      {"SID of 32 bytes", Sid(Range(32, 0x40)), true, Range(32, 0x40)},
      {"SID too long for the field", Sid(Range(33, 0x40)), false, Bytes(32, 0)},
      {"secure identifier as it is", Secure(Range(32, 0x80)), true, Range(32, 0x80)},
      {"any other kind", wildcard, true, Bytes(32, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool encoded = false;
    EXPECT_EQ(Wire(c.identity, &encoded), c.wire);
    EXPECT_EQ(encoded, c.encoded);
  }
}

TEST(ClientRecordsTest, MatchRepliesOfEveryLengthAndStatus) {
  const Bytes sidIdentity = Concat({Range(28, 0x40), Bytes(4, 0)});
  const Bytes secureIdentity = Range(32, 0x80);
  const Bytes authorization(32, 0xA5);
  const Bytes metrics = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0};
  struct {
    const char* name;
    Bytes sent;  // what the driver returned; the rest of the 94-byte buffer stays zero
    bool authenticated;
    HRESULT result;
    ULONG rejectDetail;
    ULONG identityType;
    ULONG metricWords[7];
  } cases[] = {
      {"plain 42 bytes, a SID", Concat({{0, 3}, sidIdentity, Bytes(metrics.begin(), metrics.begin() + 8)}), false,
       S_OK, 0, WINBIO_ID_TYPE_SID, {1, 2, 0, 0, 0, 0, 0}},
      {"plain 62 bytes, a secure identifier", Concat({{0, 3}, secureIdentity, metrics}), false, S_OK, 0,
       WINBIO_ID_TYPE_SECURE_ID, {1, 2, 3, 4, 5, 6, 7}},
      {"authenticated 74 bytes",
       Concat({{0, 3}, secureIdentity, authorization, Bytes(metrics.begin(), metrics.begin() + 8)}), true, S_OK, 0,
       WINBIO_ID_TYPE_SECURE_ID, {1, 2, 0, 0, 0, 0, 0}},
      {"authenticated 94 bytes", Concat({{0, 3}, sidIdentity, authorization, metrics}), true, S_OK, 0,
       WINBIO_ID_TYPE_SECURE_ID, {1, 2, 3, 4, 5, 6, 7}},
      {"status 11: no template matched", Concat({{11, 0}, Bytes(32, 0), metrics}), false, WINBIO_E_UNKNOWN_ID, 0,
       WINBIO_ID_TYPE_NULL, {1, 2, 3, 4, 5, 6, 7}},
      {"status 12: bad capture, detail 8", Concat({{12}, Bytes(41, 0)}), false, WINBIO_E_BAD_CAPTURE, 8,
       WINBIO_ID_TYPE_NULL, {}},
      {"status 5: bad capture, detail 5", Concat({{5}, Bytes(73, 0)}), true, WINBIO_E_BAD_CAPTURE, 5,
       WINBIO_ID_TYPE_NULL, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded as sent: the words a shorter form leaves out read as zero.
    MatchReply reply = {};
    ASSERT_TRUE(DecodeMatchReply(c.sent, c.authenticated, reply));
    EXPECT_EQ(reply.Result, c.result);
    EXPECT_EQ(reply.RejectDetail, c.rejectDetail);
    EXPECT_EQ(reply.Identity.Type, c.identityType);
    ULONG words[7];
    std::memcpy(words, &reply.Metrics, sizeof words);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(words), reinterpret_cast<uint8_t*>(words) + 28),
              Bytes(reinterpret_cast<const uint8_t*>(c.metricWords), reinterpret_cast<const uint8_t*>(c.metricWords) + 28));
    if (c.result == S_OK) {
      EXPECT_EQ(reply.SubFactor, 3);
      if (c.identityType == WINBIO_ID_TYPE_SID) {
        EXPECT_EQ(reply.Identity.Value.AccountSid.Size, 28u);
        EXPECT_EQ(Bytes(reply.Identity.Value.AccountSid.Data, reply.Identity.Value.AccountSid.Data + 28),
                  Range(28, 0x40));
      } else {
        EXPECT_EQ(Bytes(reply.Identity.Value.SecureId, reply.Identity.Value.SecureId + 32), Bytes(c.sent.begin() + 2,
                                                                                                  c.sent.begin() + 34));
      }
      if (c.authenticated) {
        EXPECT_EQ(Bytes(reply.Authorization, reply.Authorization + 32), authorization);
      }
    }
  }
}

TEST(ClientRecordsTest, SampleDuplicateAndSlotRecords) {
  SampleCheckReply sample = {};
  ASSERT_TRUE(DecodeSampleCheckReply(Concat({{12}, Range(8, 1)}), sample));
  EXPECT_EQ(sample.RejectDetail, 8u) << "status 12 is reported as 8";
  EXPECT_EQ(Bytes(sample.Times, sample.Times + 8), Range(8, 1));
  ASSERT_TRUE(DecodeSampleCheckReply(Bytes(9, 0), sample));
  EXPECT_EQ(sample.RejectDetail, 0u);
  ASSERT_TRUE(DecodeSampleCheckReply(Concat({{3}, Bytes(8, 0)}), sample));
  EXPECT_EQ(sample.RejectDetail, 3u);

  struct {
    const char* name;
    Bytes reply;
    bool found;
    ULONG identityType;
  } duplicates[] = {
      {"no duplicate", Concat({{1, 1, 4}, Range(32, 0x80)}), false, WINBIO_ID_TYPE_NULL},
      {"duplicate with a secure identifier", Concat({{1, 0, 4}, Range(32, 0x80)}), true, WINBIO_ID_TYPE_SECURE_ID},
      {"duplicate with a SID", Concat({{0, 0, 4}, Range(28, 0x40), Bytes(4, 0)}), true, WINBIO_ID_TYPE_SID},
  };
  for (auto& c : duplicates) {
    SCOPED_TRACE(c.name);
    DuplicateCheckReply reply = {};
    ASSERT_TRUE(DecodeDuplicateCheckReply(c.reply, reply));
    EXPECT_EQ(reply.DuplicateFound != 0, c.found);
    EXPECT_EQ(reply.Identity.Type, c.identityType);
    if (c.found) {
      EXPECT_EQ(reply.SubFactor, 4);
    }
  }

  TemplateSlotEntry entry = {};
  const Bytes longEntry = Concat({{1, 2, 5}, Range(32, 0x20), {7}, Range(16, 0xC0)});
  ASSERT_TRUE(DecodeTemplateSlotEntry(longEntry, true, entry));
  EXPECT_EQ(entry.InUse, 1);
  EXPECT_EQ(entry.IdentityKind, 2);
  EXPECT_EQ(entry.SubFactor, 5);
  EXPECT_EQ(entry.HostSlot, 7);
  EXPECT_EQ(Bytes(entry.HostUuid, entry.HostUuid + 16), Range(16, 0xC0));
  ASSERT_TRUE(DecodeTemplateSlotEntry(Bytes(longEntry.begin(), longEntry.begin() + 35), false, entry));
  EXPECT_EQ(entry.HostSlot, 0) << "short entries carry no host";
}

// A reply shorter than its record (a match reply: than the short form of its kind) is refused and
// nothing is read past it: each decoder gets a heap block of exactly that size, so a read past it
// is caught by the address sanitizer.
TEST(ClientRecordsTest, BuffersShorterThanTheirRecordAreRefused) {
  struct {
    const char* name;
    size_t record;
    std::function<bool(std::span<const UCHAR>)> decode;
  } cases[] = {
      {"plain match reply", MatchReplyPlainMinimum,
       [](std::span<const UCHAR> b) { MatchReply r; return DecodeMatchReply(b, false, r); }},
      {"authenticated match reply", MatchReplyAuthenticatedMinimum,
       [](std::span<const UCHAR> b) { MatchReply r; return DecodeMatchReply(b, true, r); }},
      {"sample check", SampleCheckReplySize,
       [](std::span<const UCHAR> b) { SampleCheckReply r; return DecodeSampleCheckReply(b, r); }},
      {"duplicate check", DuplicateCheckReplySize,
       [](std::span<const UCHAR> b) { DuplicateCheckReply r; return DecodeDuplicateCheckReply(b, r); }},
      {"short slot entry", ShortTemplateSlotEntrySize,
       [](std::span<const UCHAR> b) { TemplateSlotEntry r; return DecodeTemplateSlotEntry(b, false, r); }},
      {"long slot entry", LongTemplateSlotEntrySize,
       [](std::span<const UCHAR> b) { TemplateSlotEntry r; return DecodeTemplateSlotEntry(b, true, r); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t size : {size_t{0}, size_t{1}, c.record - 1, c.record}) {
      auto block = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
      std::memset(block.get(), 0, size);
      EXPECT_EQ(c.decode(std::span<const UCHAR>(block.get(), size)), size == c.record) << size << " bytes";
    }
  }
}

class DeviceClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::test::faults().clear();
    for (const auto& r : rig.endpoint.requests())
      EXPECT_TRUE(r.overlapped) << "request 0x" << std::hex << r.code << " sent without an OVERLAPPED";
  }
  EndpointRig rig;
};

// Each request has an OVERLAPPED and an event of its own and is waited for; success leaves the
// caller's last error alone, failure sets the request's.
TEST_F(DeviceClientTest, RequestsAreWaitedForOnTheOverlappedHandle) {
  UCHAR out[8] = {};
  DWORD returned = 99;
  rig.endpoint.answerOnce(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes({1, 2, 3, 4}));
  SetLastError(1234);
  EXPECT_TRUE(SendDeviceRequest(rig.pipeline.SensorHandle, IOCTL_MOC_GET_SENSOR_ID, nullptr, 0, out, sizeof out,
                                &returned));
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));

  rig.endpoint.answerOnce(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::fail(STATUS_INVALID_PARAMETER));
  EXPECT_FALSE(SendDeviceRequest(rig.pipeline.SensorHandle, IOCTL_MOC_GET_SENSOR_ID, nullptr, 0, out, sizeof out,
                                 &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(returned, 0u);

  // Without an event there is no request.
  rig.endpoint.clearRequests();
  platform::test::faults().arm("CreateEventW", platform::test::FaultRule::always(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(SendDeviceRequest(rig.pipeline.SensorHandle, IOCTL_MOC_GET_SENSOR_ID, nullptr, 0, out, sizeof out,
                                 &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

TEST_F(DeviceClientTest, EachOperationSendsItsRequestAndNamesItsFailure) {
  CEngineDeviceClient* engine = nullptr;
  CStorageDeviceClient* storage = nullptr;
  ASSERT_EQ(CreateEngineDeviceClient(&rig.pipeline, &engine), 0);
  ASSERT_EQ(CreateStorageDeviceClient(&rig.pipeline, &storage), 0);
  UCHAR list[350];
  WINBIO_IDENTITY identity = Sid(Range(28, 0x40));
  WINBIO_IDENTITY out = {};
  UCHAR subFactor = 0, found = 0;
  ULONG detail = 0;
  PUCHAR nonce = nullptr;
  ULONG nonceSize = 0;
  const Bytes matchNonce(32, 0x33);
  struct {
    const char* name;
    std::function<HRESULT()> call;
    ULONG code;
    Bytes input;
    size_t outputLength;
    HRESULT failure;  // when the driver completes it with STATUS_UNSUCCESSFUL (Win32 error 31)
  } cases[] = {
      {"GetTemplateList", [&] { return engine->GetTemplateList(list, sizeof list); }, IOCTL_MOC_GET_TEMPLATE_LIST,
       {}, 350, static_cast<HRESULT>(0xEF02001F)},
      {"storage GetTemplateList", [&] { return storage->GetTemplateList(list, 35); }, IOCTL_MOC_GET_TEMPLATE_LIST,
       {}, 35, static_cast<HRESULT>(0xEF02001F)},
      {"DeleteTemplate every slot", [&] { return storage->DeleteTemplate(255); }, IOCTL_MOC_DELETE_TEMPLATE, {0xFF},
       0, static_cast<HRESULT>(0xEF01001F)},
      {"EnrollBegin with a nonce", [&] { return engine->EnrollBegin(4, &nonce, &nonceSize); }, IOCTL_MOC_ENROLL_BEGIN,
       {4}, 32, static_cast<HRESULT>(0xEE03001F)},
      {"EnrollBegin without", [&] { return engine->EnrollBegin(5, nullptr, nullptr); }, IOCTL_MOC_ENROLL_BEGIN, {5},
       0, static_cast<HRESULT>(0xEE03001F)},
      {"EnrollCommit", [&] { return engine->EnrollCommit(&identity, 2); }, IOCTL_MOC_ENROLL_COMMIT,
       Concat({{2}, Range(28, 0x40), Bytes(4, 0)}), 0, static_cast<HRESULT>(0xEE04001F)},
      {"MatchOnChip plain",
       [&] { return engine->MatchOnChip(nullptr, 0, &out, &subFactor, &detail, nullptr, nullptr, nullptr); },
       IOCTL_MOC_MATCH, {}, 94, static_cast<HRESULT>(0xEE05001F)},
      {"MatchOnChip with a nonce",
       [&] {
         return engine->MatchOnChip(matchNonce.data(), 32, &out, &subFactor, &detail, nullptr, nullptr, nullptr);
       },
       IOCTL_MOC_MATCH, matchNonce, 94, static_cast<HRESULT>(0xEE05001F)},
      {"CheckSample", [&] { return engine->CheckSample(WINBIO_PURPOSE_ENROLL, &detail, nullptr); },
       IOCTL_MOC_CHECK_SAMPLE, {4}, 9, static_cast<HRESULT>(0xEE06001F)},
      {"CheckDuplicate", [&] { return engine->CheckDuplicate(&out, &subFactor, &found); }, IOCTL_MOC_CHECK_DUPLICATE,
       {}, 35, static_cast<HRESULT>(0xEE08001F)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(c.code, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(c.call(), c.failure);
    auto sent = rig.endpoint.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code);
    EXPECT_EQ(sent[0].input, c.input);
    EXPECT_EQ(sent[0].outputLength, c.outputLength);
  }
  DestroyEngineDeviceClient(engine);
  DestroyStorageDeviceClient(storage);
}

TEST_F(DeviceClientTest, RepliesReachTheCaller) {
  CEngineDeviceClient* engine = nullptr;
  ASSERT_EQ(CreateEngineDeviceClient(&rig.pipeline, &engine), 0);

  // A plain match of a SID-enrolled slot comes back as the SID; the metrics travel.
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(Concat({{0, 6}, Range(28, 0x40), Bytes(4, 0),
                                                                       {0x10, 0x27, 0, 0, 0x20, 0x4E, 0, 0}})));
  WINBIO_IDENTITY identity = {};
  UCHAR subFactor = 0;
  ULONG detail = 99;
  MatchMetrics metrics = {};
  EXPECT_EQ(engine->MatchOnChip(nullptr, 0, &identity, &subFactor, &detail, nullptr, nullptr, &metrics), S_OK);
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
  EXPECT_EQ(Bytes(identity.Value.AccountSid.Data, identity.Value.AccountSid.Data + 28), Range(28, 0x40));
  EXPECT_EQ(subFactor, 6);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(metrics.CaptureTime, 10000u);
  EXPECT_EQ(metrics.CompareTime, 20000u);
  EXPECT_EQ(metrics.Quality, 0u);

  // The authenticated form hands out the object's authorization buffer.
  const Bytes nonceIn(32, 0x5A);
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH,
                          FakeEndpoint::bytes(Concat({{0, 1}, Range(32, 0x80), Bytes(32, 0xA5), Bytes(8, 0)})));
  PUCHAR authorization = nullptr;
  ULONG authorizationSize = 0;
  EXPECT_EQ(engine->MatchOnChip(nonceIn.data(), 32, &identity, &subFactor, &detail, &authorization,
                                &authorizationSize, nullptr),
            S_OK);
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SECURE_ID);
  ASSERT_EQ(authorization, engine->Authorization);
  EXPECT_EQ(authorizationSize, 32u);
  EXPECT_EQ(Bytes(authorization, authorization + 32), Bytes(32, 0xA5));

  // A failed match leaves zeroed metrics and an empty identity.
  metrics.Quality = 77;
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::fail(STATUS_CANCELLED));
  EXPECT_EQ(engine->MatchOnChip(nullptr, 0, &identity, &subFactor, &detail, nullptr, nullptr, &metrics),
            static_cast<HRESULT>(0xEE0503E3));
  EXPECT_EQ(metrics.Quality, 0u);
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_NULL);

  // A sample check hands back its time bytes.
  rig.endpoint.answerOnce(IOCTL_MOC_CHECK_SAMPLE, FakeEndpoint::bytes(Concat({{12}, Range(8, 1)})));
  UCHAR times[8] = {};
  EXPECT_EQ(engine->CheckSample(WINBIO_PURPOSE_IDENTIFY, &detail, times), 0);
  EXPECT_EQ(detail, 8u);
  EXPECT_EQ(Bytes(times, times + 8), Range(8, 1));

  // No duplicate: the caller's identity and subfactor stay as they were.
  rig.endpoint.answerOnce(IOCTL_MOC_CHECK_DUPLICATE, FakeEndpoint::bytes(Concat({{1, 1, 9}, Range(32, 0x80)})));
  identity = Sid(Range(28, 0x10));
  subFactor = 42;
  UCHAR found = 7;
  EXPECT_EQ(engine->CheckDuplicate(&identity, &subFactor, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(subFactor, 42);
  EXPECT_EQ(identity.Value.AccountSid.Data[0], 0x10);

  // An enrolment begun while the driver has no secure session returns no nonce: the caller gets
  // the buffer as it stands.
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_BEGIN, FakeEndpoint::bytes({}));
  PUCHAR nonce = nullptr;
  ULONG nonceSize = 0;
  EXPECT_EQ(engine->EnrollBegin(0, &nonce, &nonceSize), 0);
  EXPECT_EQ(nonce, engine->EnrollNonce);
  EXPECT_EQ(nonceSize, 32u);
  EXPECT_EQ(Bytes(nonce, nonce + 32), Bytes(32, 0));

  // A SID that does not fit the identity field is refused before anything is sent.
  rig.endpoint.clearRequests();
  WINBIO_IDENTITY longSid = Sid(Range(40, 1));
  EXPECT_EQ(engine->EnrollCommit(&longSid, 1), static_cast<HRESULT>(0xEE040057));
  EXPECT_TRUE(rig.endpoint.requests().empty());
  DestroyEngineDeviceClient(engine);
}

// A reply shorter than its record is refused with the operation's code and nothing of it is kept;
// a template list that does not fill the buffer (every slot) is refused the same way, at every
// length short of it, and leaves a cleared buffer.
TEST_F(DeviceClientTest, ShortRepliesLeaveNothingBehind) {
  CEngineDeviceClient* engine = nullptr;
  ASSERT_EQ(CreateEngineDeviceClient(&rig.pipeline, &engine), 0);

  UCHAR list[70];
  ULONG returned = 99;
  for (size_t length = 0; length < sizeof list; ++length) {
    SCOPED_TRACE(length);
    std::memset(list, 0xEE, sizeof list);
    returned = 99;
    rig.endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(Bytes(length, 0x11)));
    EXPECT_EQ(engine->GetTemplateList(list, sizeof list, &returned), static_cast<HRESULT>(0xEF02000D));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Bytes(list, list + 70), Bytes(70, 0)) << "no byte of this or an earlier list is left";
  }
  rig.endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(Bytes(70, 0x11)));
  EXPECT_EQ(engine->GetTemplateList(list, sizeof list, &returned), 0);
  EXPECT_EQ(returned, 70u);
  EXPECT_EQ(Bytes(list, list + 70), Bytes(70, 0x11));
  rig.endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(engine->GetTemplateList(list, sizeof list, &returned), static_cast<HRESULT>(0xEF02001F));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(Bytes(list, list + 70), Bytes(70, 0));
  EXPECT_EQ(TemplateSlotEntriesIn(104, false, 10), 2u);
  EXPECT_EQ(TemplateSlotEntriesIn(104, true, 10), 2u);
  EXPECT_EQ(TemplateSlotEntriesIn(1000, false, 10), 10u);

  // A whole nonce is kept; one cut short is refused and leaves it.
  PUCHAR nonce = nullptr;
  ULONG nonceSize = 0;
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_BEGIN, FakeEndpoint::bytes(Bytes(32, 0x6B)));
  EXPECT_EQ(engine->EnrollBegin(1, &nonce, &nonceSize), 0);
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_BEGIN, FakeEndpoint::bytes(Bytes(31, 0x99)));
  nonce = nullptr;
  EXPECT_EQ(engine->EnrollBegin(1, &nonce, &nonceSize), static_cast<HRESULT>(0xEE03000D));
  EXPECT_EQ(nonce, nullptr);
  EXPECT_EQ(Bytes(engine->EnrollNonce, engine->EnrollNonce + 32), Bytes(32, 0x6B));

  // A matched status in a reply cut short is no match: no identity, zero metrics.
  WINBIO_IDENTITY identity = {};
  UCHAR subFactor = 0;
  ULONG detail = 0;
  MatchMetrics metrics = {};
  metrics.CaptureTime = 5;
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(Concat({{0, 6}, Range(39, 0x40)})));
  EXPECT_EQ(engine->MatchOnChip(nullptr, 0, &identity, &subFactor, &detail, nullptr, nullptr, &metrics),
            static_cast<HRESULT>(0xEE05000D));
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_NULL);
  EXPECT_EQ(subFactor, 0);
  EXPECT_EQ(metrics.CaptureTime, 0u);
  DestroyEngineDeviceClient(engine);
}

// An object that cannot be allocated gives E_OUTOFMEMORY, which every slot passes on as a
// failure; a buffer that cannot be allocated names the object and the buffer.
TEST_F(DeviceClientTest, AllocationFailures) {
  // Each creation reports whether it made the object, and destroys what it made.
  auto engine = [&](bool& made) {
    CEngineDeviceClient* c = nullptr;
    HRESULT hr = CreateEngineDeviceClient(&rig.pipeline, &c);
    made = c != nullptr;
    DestroyEngineDeviceClient(c);
    return hr;
  };
  auto storage = [&](bool& made) {
    CStorageDeviceClient* c = nullptr;
    HRESULT hr = CreateStorageDeviceClient(&rig.pipeline, &c);
    made = c != nullptr;
    DestroyStorageDeviceClient(c);
    return hr;
  };
  auto sensor = [&](bool& made) {
    CertificateChainEntry entry = {nullptr, nullptr, nullptr, 807, 967, 1114};
    CSensorDeviceClient* c = nullptr;
    HRESULT hr = CreateSensorDeviceClient(&rig.pipeline, &entry, 1, &c);
    made = c != nullptr;
    DestroySensorDeviceClient(c);
    return hr;
  };
  struct {
    const char* name;
    uint64_t failingAllocation;
    std::function<HRESULT(bool& objectMade)> create;
    HRESULT result;
  } cases[] = {
      {"engine object", 1, engine, E_OUTOFMEMORY},
      {"engine nonce buffer", 2, engine, static_cast<HRESULT>(0xEE01007A)},
      {"engine authorization buffer", 3, engine, static_cast<HRESULT>(0xEE02007A)},
      {"storage object", 1, storage, E_OUTOFMEMORY},
      {"sensor object", 1, sensor, E_OUTOFMEMORY},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::faults().arm("HeapAlloc", platform::test::FaultRule::nth(c.failingAllocation), 0);
    bool made = false;
    EXPECT_EQ(c.create(made), c.result);
    EXPECT_TRUE(FAILED(c.result));
    EXPECT_EQ(made, c.failingAllocation > 1) << "the object stays for the caller to destroy";
    platform::test::faults().clear();
  }
}

TEST_F(DeviceClientTest, SensorClientSizesFollowItsCertificateTable) {
  const CertificateChainEntry table[] = {{nullptr, nullptr, nullptr, 807, 967, 1114},
                                         {nullptr, nullptr, nullptr, 808, 967, 1114},
                                         {nullptr, nullptr, nullptr, 846, 1025, 1114}};
  CSensorDeviceClient* client = nullptr;
  ASSERT_EQ(CreateSensorDeviceClient(&rig.pipeline, table, 3, &client), 0);
  EXPECT_EQ(client->Pipeline, &rig.pipeline);
  EXPECT_EQ(client->ResultCapacity, 3359u);
  EXPECT_EQ(client->ReplyBufferSize, 1206u);
  EXPECT_EQ(client->ReconnectResultSize, 52u);
  EXPECT_EQ(client->CertificateCount, 3u);
  EXPECT_NE(client->Certificates, table) << "the object keeps its own copy of the entries";
  EXPECT_EQ(client->Certificates[2].ModelCertificateSize, 846u);
  DestroySensorDeviceClient(client);

  // Without a table the object is made, with neither pipeline nor buffers.
  for (ULONG count : {0u, 3u}) {
    client = nullptr;
    EXPECT_EQ(CreateSensorDeviceClient(&rig.pipeline, count == 0 ? table : nullptr, count, &client),
              static_cast<HRESULT>(0xED010006));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Pipeline, nullptr);
    EXPECT_EQ(client->ResultBuffer, nullptr);
    DestroySensorDeviceClient(client);
  }

  struct {
    uint64_t failingAllocation;
    HRESULT result;
  } buffers[] = {{3, static_cast<HRESULT>(0xED01007A)}, {4, static_cast<HRESULT>(0xED02007A)}};
  for (auto& b : buffers) {
    platform::test::faults().arm("HeapAlloc", platform::test::FaultRule::nth(b.failingAllocation), 0);
    client = nullptr;
    EXPECT_EQ(CreateSensorDeviceClient(&rig.pipeline, table, 3, &client), b.result);
    platform::test::faults().clear();
    EXPECT_NE(client, nullptr);
    DestroySensorDeviceClient(client);
  }
}

}  // namespace
