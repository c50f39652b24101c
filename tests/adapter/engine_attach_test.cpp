// The engine adapter on a scripted endpoint: attach and its context, the values taken from the
// sensor's parameters, the format queries, sample acceptance and its errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceRequest.h"
#include "EndpointRig.h"
#include "EngineAdapter.h"
#include "MocIoctl.h"
#include "platform/test.h"
#include "platform/trace_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::test::FaultRule;
using platform::test::faults;

const Bytes kSensorId = {0x5E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                         0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                         0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(kSensorId));
    rig.endpoint.answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({9, 10, 0, 0, 0, 0, 0, 0}));
  }
  void TearDown() override {
    faults().clear();
    for (const auto& r : rig.endpoint.requests())
      EXPECT_TRUE(r.overlapped) << "request 0x" << std::hex << r.code << " sent without an OVERLAPPED";
  }
  PWINIBIO_ENGINE_CONTEXT context() { return rig.pipeline.EngineContext; }
  HRESULT attach() { return rig.engine->Attach(&rig.pipeline); }

  EndpointRig rig;
};

TEST_F(EngineTest, AttachKeepsTheSensorIdHashAsTracePrefix) {
  ASSERT_EQ(attach(), S_OK);
  const std::string prefix = Sha256Text(kSensorId);
  EXPECT_EQ(std::string(context()->TracePrefix), prefix);
  EXPECT_EQ(rig.pipeline.EngineHandle, INVALID_HANDLE_VALUE);
  EXPECT_NE(context()->Overlapped.hEvent, nullptr);
  EXPECT_NE(context()->DeviceClient, nullptr);
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().withFirstArgument(prefix)).empty())
      << "the engine's trace lines lead with the hash";

  // The identifier request was sent with a 32-byte buffer.
  auto sent = rig.endpoint.requests(IOCTL_MOC_GET_SENSOR_ID);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outputLength, 32u);
  EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_GET_PARAMETERS)[0].outputLength, 8u);
}

TEST_F(EngineTest, ParametersSetTheContextAndFailuresFallBackToDefaults) {
  struct {
    const char* name;
    FakeEndpoint::Reply sensorId;
    FakeEndpoint::Reply parameters;
    std::string prefix;
    SIZE_T hint;
    ULONG slots;
    ULONG slotListSize;
    ULONG longEntries;
    ULONG hashIdentities;
  } cases[] = {
      {"sensor answers", FakeEndpoint::bytes(kSensorId), FakeEndpoint::bytes({5, 20, 1, 1, 0, 0, 0, 0}),
       Sha256Text(kSensorId), 4, 20, 1040, 1, 1},
      {"short entries", FakeEndpoint::bytes(kSensorId), FakeEndpoint::bytes({13, 10, 0, 0, 0, 0, 0, 0}),
       Sha256Text(kSensorId), 12, 10, 350, 0, 0},
      {"no identifier, no parameters", FakeEndpoint::fail(STATUS_NOT_SUPPORTED),
       FakeEndpoint::fail(STATUS_UNSUCCESSFUL), Sha256Text(Bytes(32, 0xFF)), 12, 10, 350, 0, 0},
      {"samples byte 0 wraps", FakeEndpoint::bytes(kSensorId), FakeEndpoint::bytes({0, 3, 0, 0, 0, 0, 0, 0}),
       Sha256Text(kSensorId), 255, 3, 105, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, c.sensorId);
    rig.endpoint.answer(IOCTL_MOC_GET_PARAMETERS, c.parameters);
    ASSERT_EQ(attach(), S_OK) << "attach does not depend on either answer";
    EXPECT_EQ(std::string(context()->TracePrefix), c.prefix);
    SIZE_T hint = 0;
    EXPECT_EQ(rig.engine->QuerySampleHint(&rig.pipeline, &hint), S_OK);
    EXPECT_EQ(hint, c.hint);
    EXPECT_EQ(context()->SlotCount, c.slots);
    EXPECT_EQ(context()->SlotListSize, c.slotListSize);
    EXPECT_EQ(context()->LongEntries, c.longEntries);
    EXPECT_EQ(context()->HashIdentities, c.hashIdentities);
    EXPECT_NE(context()->SlotList, nullptr);
    ASSERT_EQ(rig.engine->Detach(&rig.pipeline), S_OK);
    EXPECT_EQ(context(), nullptr);
  }
}

TEST_F(EngineTest, ASecondAttachKeepsTheFirstContext) {
  ASSERT_EQ(attach(), S_OK);
  PWINIBIO_ENGINE_CONTEXT first = context();
  EXPECT_EQ(attach(), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(context(), first);
  ASSERT_EQ(rig.engine->Detach(&rig.pipeline), S_OK);

  // A pipeline whose engine handle is in use is refused as well, without a context.
  rig.pipeline.EngineHandle = nullptr;
  EXPECT_EQ(attach(), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(context(), nullptr);
  rig.pipeline.EngineHandle = INVALID_HANDLE_VALUE;
}

// The framework does not detach an adapter whose attach failed: the attach frees what it made
// (the leak checker watches that) and leaves the pipeline without a context; the allocation of the
// driver client is reported as a failure. A later attach succeeds.
TEST_F(EngineTest, AllocationFailuresInAttach) {
  struct {
    const char* name;
    const char* point;
    uint64_t nth;
    HRESULT result;
  } cases[] = {
      {"context", "HeapAlloc", 1, E_OUTOFMEMORY},
      {"overlapped event", "CreateEventW", 1, E_OUTOFMEMORY},
      {"driver client object", "HeapAlloc", 2, E_OUTOFMEMORY},
      {"driver client nonce buffer", "HeapAlloc", 3, static_cast<HRESULT>(0xEE01007A)},
      {"driver client authorization buffer", "HeapAlloc", 4, static_cast<HRESULT>(0xEE02007A)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults().arm(c.point, FaultRule::nth(c.nth), 0);
    HRESULT hr = attach();
    faults().clear();
    EXPECT_EQ(hr, c.result);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(context(), nullptr);
    EXPECT_EQ(rig.pipeline.EngineHandle, INVALID_HANDLE_VALUE);
  }
  ASSERT_EQ(attach(), S_OK) << "the retried attach";
  EXPECT_EQ(rig.engine->Detach(&rig.pipeline), S_OK);
}

TEST_F(EngineTest, SlotsCheckPointersThenTheContext) {
  WINBIO_REGISTERED_FORMAT format = {};
  GUID vendor = {};
  SIZE_T size = 0;
  ULONG detail = 0;
  struct {
    const char* name;
    std::function<HRESULT(PWINBIO_PIPELINE)> call;
    bool needsOut;
  } slots[] = {
      {"Detach", [&](PWINBIO_PIPELINE p) { return rig.engine->Detach(p); }, false},
      {"ClearContext", [&](PWINBIO_PIPELINE p) { return rig.engine->ClearContext(p); }, false},
      {"QueryPreferredFormat", [&](PWINBIO_PIPELINE p) { return rig.engine->QueryPreferredFormat(p, &format, &vendor); },
       true},
      {"QueryIndexVectorSize", [&](PWINBIO_PIPELINE p) { return rig.engine->QueryIndexVectorSize(p, &size); }, true},
      {"QuerySampleHint", [&](PWINBIO_PIPELINE p) { return rig.engine->QuerySampleHint(p, &size); }, true},
      {"AcceptSampleData",
       [&](PWINBIO_PIPELINE p) {
         auto record = CaptureRecord();
         return rig.engine->AcceptSampleData(p, reinterpret_cast<PWINBIO_BIR>(record.data() + kCaptureRecordBir),
                                             kCaptureRecordBirSize, WINBIO_PURPOSE_IDENTIFY, &detail);
       },
       true},
  };
  for (auto& s : slots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(nullptr), E_POINTER);
    EXPECT_EQ(s.call(&rig.pipeline), WINBIO_E_INVALID_DEVICE_STATE) << "no context";
  }
  EXPECT_EQ(rig.engine->Attach(nullptr), E_POINTER);
  ASSERT_EQ(attach(), S_OK);
  EXPECT_EQ(rig.engine->QueryPreferredFormat(&rig.pipeline, nullptr, &vendor), E_POINTER);
  EXPECT_EQ(rig.engine->QueryPreferredFormat(&rig.pipeline, &format, nullptr), E_POINTER);
  EXPECT_EQ(rig.engine->QuerySampleHint(&rig.pipeline, nullptr), E_POINTER);
  EXPECT_EQ(rig.engine->ClearContext(&rig.pipeline), S_OK);
  EXPECT_EQ(rig.engine->QueryPreferredFormat(&rig.pipeline, &format, &vendor), S_OK);
  EXPECT_EQ(format.Owner, 0x001B);
  EXPECT_EQ(format.Type, 0x0401);
  const GUID wantVendor = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};
  EXPECT_EQ(vendor, wantVendor);
  size = 99;
  EXPECT_EQ(rig.engine->QueryIndexVectorSize(&rig.pipeline, &size), S_OK);
  EXPECT_EQ(size, 0u);
}

TEST_F(EngineTest, AcceptSampleDataChecksTheSampleThenAsksTheSensor) {
  const Bytes times = {1, 2, 3, 4, 5, 6, 7, 8};
  auto withStandardByte35 = [] {
    Bytes r = CaptureRecord();
    r[kCaptureRecordBir + 80 + 35] = 1;
    return r;
  };
  auto withHeaderAt = [](ULONG offset) {
    Bytes r = CaptureRecord();
    std::memcpy(&r[kCaptureRecordBir + 4], &offset, 4);
    return r;
  };
  struct {
    const char* name;
    Bytes record;
    SIZE_T size;
    UCHAR purpose;
    FakeEndpoint::Reply check;
    FakeEndpoint::Reply outcome;
    HRESULT result;
    ULONG detail;          // 0xEEEE: left as the caller set it
    bool checked;          // the sample check reached the driver
    int outcomeByte;       // -1: no outcome sent
  } cases[] = {
      {"good sample", CaptureRecord(), 136, WINBIO_PURPOSE_IDENTIFY, FakeEndpoint::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8}),
       FakeEndpoint::bytes({}), S_OK, 0, true, 0},
      {"sensor status 12", CaptureRecord(), 136, WINBIO_PURPOSE_VERIFY,
       FakeEndpoint::bytes({12, 1, 2, 3, 4, 5, 6, 7, 8}), FakeEndpoint::bytes({}), WINBIO_E_BAD_CAPTURE, 8, true, 8},
      {"sensor status 3", CaptureRecord(), 136, WINBIO_PURPOSE_ENROLL, FakeEndpoint::bytes({3, 1, 2, 3, 4, 5, 6, 7, 8}),
       FakeEndpoint::bytes({}), WINBIO_E_BAD_CAPTURE, 3, true, 3},
      {"audit purpose", CaptureRecord(), 136, WINBIO_PURPOSE_AUDIT, FakeEndpoint::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8}),
       FakeEndpoint::bytes({}), S_OK, 0, true, 0},
      {"purpose 3", CaptureRecord(), 136, 3, {}, {}, E_INVALIDARG, 0xEEEE, false, -1},
      {"purpose 0", CaptureRecord(), 136, 0, {}, {}, E_INVALIDARG, 0xEEEE, false, -1},
      {"size 0", CaptureRecord(), 0, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0xEEEE, false, -1},
      {"data flags 0x21", CaptureRecord(0x21), 136, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0, false, -1},
      {"format type 0x0402", CaptureRecord(0x20, 0x001B, 0x0402), 136, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0,
       false, -1},
      {"standard data byte 35 is 1", withStandardByte35(), 136, WINBIO_PURPOSE_IDENTIFY, {}, {},
       WINBIO_E_UNSUPPORTED_DATA_FORMAT, 0, false, -1},
      {"header block past the sample", withHeaderAt(100), 136, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0, false,
       -1},
      {"header offset that wraps", withHeaderAt(0xFFFFFFF0), 136, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0,
       false, -1},
      {"sample smaller than its block table", CaptureRecord(), 16, WINBIO_PURPOSE_IDENTIFY, {}, {}, E_INVALIDARG, 0,
       false, -1},
      {"sample check fails", CaptureRecord(), 136, WINBIO_PURPOSE_IDENTIFY, FakeEndpoint::fail(STATUS_UNSUCCESSFUL), {},
       static_cast<HRESULT>(0xEE06001F), 0, true, -1},
      {"outcome cancelled", CaptureRecord(), 136, WINBIO_PURPOSE_IDENTIFY,
       FakeEndpoint::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8}), FakeEndpoint::fail(STATUS_CANCELLED), WINBIO_E_CANCELED, 0,
       true, 0},
      {"outcome not served", CaptureRecord(), 136, WINBIO_PURPOSE_IDENTIFY,
       FakeEndpoint::bytes({12, 1, 2, 3, 4, 5, 6, 7, 8}), FakeEndpoint::fail(STATUS_NOT_SUPPORTED),
       WINBIO_E_DEVICE_FAILURE, 8, true, 8},
  };
  ASSERT_EQ(attach(), S_OK);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    if (c.checked) rig.endpoint.answerOnce(IOCTL_MOC_CHECK_SAMPLE, c.check);
    if (c.outcomeByte >= 0) rig.endpoint.answerOnce(IOCTL_MOC_SAMPLE_OUTCOME, c.outcome);
    // The sample lies in a heap block of exactly its size, so a read past it is caught.
    auto sample = std::make_unique<UCHAR[]>(std::max<size_t>(c.size, 1));
    std::memcpy(sample.get(), c.record.data() + kCaptureRecordBir, std::min<size_t>(c.size, kCaptureRecordBirSize));
    ULONG detail = 0xEEEE;
    EXPECT_EQ(rig.engine->AcceptSampleData(&rig.pipeline, reinterpret_cast<PWINBIO_BIR>(sample.get()), c.size,
                                           c.purpose, &detail),
              c.result);
    EXPECT_EQ(detail, c.detail);
    auto checks = rig.endpoint.requests(IOCTL_MOC_CHECK_SAMPLE);
    ASSERT_EQ(checks.size(), c.checked ? 1u : 0u);
    if (c.checked) {
      EXPECT_EQ(checks[0].input, Bytes{c.purpose});
    }
    auto outcomes = rig.endpoint.requests(IOCTL_MOC_SAMPLE_OUTCOME);
    ASSERT_EQ(outcomes.size(), c.outcomeByte >= 0 ? 1u : 0u);
    if (c.outcomeByte >= 0) {
      Bytes want = {static_cast<uint8_t>(c.outcomeByte)};
      want.insert(want.end(), times.begin(), times.end());
      EXPECT_EQ(outcomes[0].input, want) << "the reject detail, then the sample check's time bytes";
      EXPECT_EQ(outcomes[0].outputLength, 0u);
    }
  }
}

TEST(MapIoErrorToHresultTest, CancellationsAndEverythingElse) {
  struct {
    DWORD error;
    HRESULT result;
  } cases[] = {{995, WINBIO_E_CANCELED},       {1223, WINBIO_E_CANCELED},     {1291, WINBIO_E_CANCELED},
               {31, WINBIO_E_DEVICE_FAILURE},  {0, WINBIO_E_DEVICE_FAILURE}, {50, WINBIO_E_DEVICE_FAILURE},
               {4319, WINBIO_E_DEVICE_FAILURE}};
  for (auto& c : cases) EXPECT_EQ(MapIoErrorToHresult(c.error), c.result) << c.error;
}

}  // namespace
