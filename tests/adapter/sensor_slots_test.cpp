// The sensor adapter on a scripted endpoint: attach and its context, the certificate table, the
// device-state slots, the control units, power, activation and the extended information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "SensorAdapter.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "testcerts/TestCertificates.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::test::FaultRule;
using platform::test::faults;

const Bytes kSensorId = {0xA1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                         0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                         0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};

// A payload whose first words are its size and its HRESULT, then `rest`.
Bytes Payload(uint32_t size, uint32_t hresult, const Bytes& rest = {}) {
  Bytes b(8 + rest.size());
  std::memcpy(b.data(), &size, 4);
  std::memcpy(b.data() + 4, &hresult, 4);
  std::copy(rest.begin(), rest.end(), b.begin() + 8);
  return b;
}

class SensorSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(kSensorId));
  }
  void TearDown() override {
    faults().clear();
    if (context() != nullptr) {
      EXPECT_EQ(rig.sensor->Detach(&rig.pipeline), S_OK);
    }
    for (const auto& r : rig.endpoint.requests())
      EXPECT_TRUE(r.overlapped) << "request 0x" << std::hex << r.code << " sent without an OVERLAPPED";
  }
  PWINIBIO_SENSOR_CONTEXT context() { return rig.pipeline.SensorContext; }
  HRESULT attach() { return rig.sensor->Attach(&rig.pipeline); }
  PWINBIO_PIPELINE p() { return &rig.pipeline; }

  EndpointRig rig;
};

TEST_F(SensorSlotsTest, AttachSetsUpTheContext) {
  ASSERT_EQ(attach(), S_OK);
  PWINIBIO_SENSOR_CONTEXT c = context();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->TracePrefix), Sha256Text(kSensorId));
  EXPECT_EQ(c->CapturePurpose, 0);
  EXPECT_EQ(c->CapacityCheckPending, 1u);
  EXPECT_EQ(c->CaptureComplete, 0u);
  EXPECT_EQ(c->LastCaptureStatus, 255);
  EXPECT_EQ(c->SensorAttributesSize, 1580u);
  EXPECT_EQ(c->CaptureBuffer, nullptr);
  EXPECT_EQ(c->CaptureBufferSize, 161u);
  EXPECT_EQ(c->CaptureFormat.Owner, 0);
  EXPECT_EQ(c->CaptureFormat.Type, 0);
  EXPECT_EQ(c->CancelRequested, 0u);
  EXPECT_NE(c->Overlapped.hEvent, nullptr);
  ASSERT_NE(c->DeviceClient, nullptr);
  EXPECT_EQ(c->DeviceClient->Pipeline, p());
  EXPECT_EQ(WaitForSingleObject(c->Overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the capture event starts non-signalled";
  auto sent = rig.endpoint.requests(IOCTL_MOC_GET_SENSOR_ID);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].outputLength, 32u);
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().withFirstArgument(c->TracePrefix)).empty());

  EXPECT_EQ(rig.sensor->ClearContext(p()), S_OK);
  EXPECT_EQ(attach(), WINBIO_E_INVALID_DEVICE_STATE) << "a second attach";
  EXPECT_EQ(context(), c) << "keeps the first context";
}

// The certificate table is the project's test certificate set, by reference: the driver client's
// entries point at the very bytes the simulated sensor presents.
TEST_F(SensorSlotsTest, TheCertificateTableIsTheTestCertificateSet) {
  ASSERT_EQ(attach(), S_OK);
  const CSensorDeviceClient* client = context()->DeviceClient;
  ASSERT_EQ(client->CertificateCount, 3u);
  for (ULONG i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CertificateChainEntry& e = client->Certificates[i];
    const testcerts::CertificateChain& want = testcerts::kChains[i];
    EXPECT_EQ(e.ModelCertificate, want.Model);
    EXPECT_EQ(e.IntermediateCA1, want.Ca1);
    EXPECT_EQ(e.IntermediateCA2, want.Ca2);
    EXPECT_EQ(e.ModelCertificateSize, want.ModelSize);
    EXPECT_EQ(e.IntermediateCA1Size, want.Ca1Size);
    EXPECT_EQ(e.IntermediateCA2Size, want.Ca2Size);
  }
  const ULONG sizes[3][3] = {{807, 967, 1114}, {808, 967, 1114}, {846, 1025, 1114}};
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(client->Certificates[i].ModelCertificateSize, sizes[i][0]);
    EXPECT_EQ(client->Certificates[i].IntermediateCA1Size, sizes[i][1]);
    EXPECT_EQ(client->Certificates[i].IntermediateCA2Size, sizes[i][2]);
  }
  EXPECT_EQ(client->Certificates[0].IntermediateCA1, client->Certificates[1].IntermediateCA1) << "A and B share X";
  EXPECT_EQ(client->Certificates[0].IntermediateCA2, client->Certificates[2].IntermediateCA2) << "one Z for all";
  EXPECT_EQ(client->ResultCapacity, 3359u);
  EXPECT_EQ(client->ReplyBufferSize, 1206u);
}

// The sensor identifier's hash leads the trace lines also when the driver does not answer.
TEST_F(SensorSlotsTest, AFailedSensorIdRequestHashesThePresetBytes) {
  rig.endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::fail(STATUS_NOT_SUPPORTED));
  ASSERT_EQ(attach(), S_OK);
  EXPECT_EQ(std::string(context()->TracePrefix), Sha256Text(Bytes(32, 0xFF)));
}

// The framework does not detach an adapter whose attach failed: the attach frees what it made
// (the leak checker watches that) and leaves the pipeline without a context. A later attach
// succeeds.
TEST_F(SensorSlotsTest, AllocationFailuresInAttach) {
  struct {
    const char* name;
    const char* point;
    uint64_t nth;
    HRESULT result;
  } cases[] = {
      {"context", "HeapAlloc", 1, E_OUTOFMEMORY},
      {"overlapped event", "CreateEventW", 1, E_OUTOFMEMORY},
      {"certificate table", "HeapAlloc", 2, E_OUTOFMEMORY},
      {"driver client object", "HeapAlloc", 3, E_OUTOFMEMORY},
      {"driver client's entries", "HeapAlloc", 4, static_cast<HRESULT>(0xED01007A)},
      {"driver client's result buffer", "HeapAlloc", 5, static_cast<HRESULT>(0xED01007A)},
      {"driver client's reply buffer", "HeapAlloc", 6, static_cast<HRESULT>(0xED02007A)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults().arm(c.point, FaultRule::nth(c.nth), 0);
    HRESULT hr = attach();
    faults().clear();
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(context(), nullptr);
    EXPECT_EQ(rig.sensor->Detach(p()), WINBIO_E_INVALID_DEVICE_STATE) << "nothing left to detach";
  }
  ASSERT_EQ(attach(), S_OK) << "the retried attach";
  EXPECT_EQ(rig.sensor->Detach(p()), S_OK);
}

TEST_F(SensorSlotsTest, QueryStatusReadsTheStatusWordOfTheDiagnostics) {
  ASSERT_EQ(attach(), S_OK);
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    HRESULT result;
    WINBIO_SENSOR_STATUS status;
  } cases[] = {
      {"ready", FakeEndpoint::bytes(Payload(20, 0, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), S_OK, 3},
      {"failing payload HRESULT is not looked at", FakeEndpoint::bytes(Payload(20, 0x80098036, {5, 0, 0, 0})), S_OK, 5},
      {"only the size word", FakeEndpoint::bytes({20, 0, 0, 0}), S_OK, 0},
      {"two bytes", FakeEndpoint::bytes({20, 0}), WINBIO_E_DEVICE_FAILURE, 0},
      {"request fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), WINBIO_E_DEVICE_FAILURE, 0},
      {"request cancelled", FakeEndpoint::fail(STATUS_CANCELLED), WINBIO_E_CANCELED, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, c.reply);
    WINBIO_SENSOR_STATUS status = 0xEEEE;
    EXPECT_EQ(rig.sensor->QueryStatus(p(), &status), c.result);
    EXPECT_EQ(status, c.status);
    auto sent = rig.endpoint.requests(IOCTL_BIOMETRIC_GET_SENSOR_STATUS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].input.empty());
    EXPECT_EQ(sent[0].outputLength, 20u);
  }
}

TEST_F(SensorSlotsTest, ResetAnswersThePayloadHresult) {
  ASSERT_EQ(attach(), S_OK);
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    HRESULT result;
  } cases[] = {
      {"driver reset", FakeEndpoint::bytes(Payload(8, 0)), S_OK},
      {"payload reports a failure", FakeEndpoint::bytes(Payload(8, 0x80098036)), WINBIO_E_DEVICE_FAILURE},
      {"payload reports cancelled", FakeEndpoint::bytes(Payload(8, 0x80098004)), WINBIO_E_CANCELED},
      {"size word only", FakeEndpoint::bytes({8, 0, 0, 0}), WINBIO_E_DEVICE_FAILURE},
      {"request fails", FakeEndpoint::fail(STATUS_NOT_SUPPORTED), WINBIO_E_DEVICE_FAILURE},
      {"request cancelled", FakeEndpoint::fail(STATUS_CANCELLED), WINBIO_E_CANCELED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_BIOMETRIC_RESET, c.reply);
    EXPECT_EQ(rig.sensor->Reset(p()), c.result);
    auto sent = rig.endpoint.requests(IOCTL_BIOMETRIC_RESET);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].input.empty());
    EXPECT_EQ(sent[0].outputLength, 8u);
  }
}

// Mode and indicator answer from the value alone; nothing reaches the driver.
TEST_F(SensorSlotsTest, SetModeAndSetIndicatorStatusSendNothing) {
  ASSERT_EQ(attach(), S_OK);
  rig.endpoint.clearRequests();
  struct {
    ULONG mode;
    HRESULT result;
  } modes[] = {{0, S_OK}, {1, S_OK}, {2, S_OK}, {3, S_OK}, {4, S_OK}, {5, WINBIO_E_INVALID_SENSOR_MODE},
               {0xFFFFFFFF, WINBIO_E_INVALID_SENSOR_MODE}};
  for (auto& m : modes) EXPECT_EQ(rig.sensor->SetMode(p(), m.mode), m.result) << "mode " << m.mode;
  struct {
    ULONG status;
    HRESULT result;
  } indicators[] = {{0, E_POINTER}, {1, S_OK}, {2, S_OK}, {3, E_INVALIDARG}, {0xFFFFFFFF, E_INVALIDARG}};
  for (auto& i : indicators)
    EXPECT_EQ(rig.sensor->SetIndicatorStatus(p(), i.status), i.result) << "indicator " << i.status;
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

TEST_F(SensorSlotsTest, SlotsCheckThePipelineThenTheContext) {
  WINBIO_SENSOR_STATUS status = 0;
  ULONG detail = 0;
  LPOVERLAPPED ov = nullptr;
  PWINBIO_BIR sample = nullptr;
  SIZE_T size = 0;
  UCHAR buffer[32] = {};
  ULONG operation = 0;
  WINBIO_EXTENDED_SENSOR_INFO info = {};
  PWINBIO_SENSOR_INTERFACE s = rig.sensor;
  const std::vector<std::pair<const char*, std::function<HRESULT(PWINBIO_PIPELINE)>>> slots = {
      {"Detach", [&](PWINBIO_PIPELINE q) { return s->Detach(q); }},
      {"ClearContext", [&](PWINBIO_PIPELINE q) { return s->ClearContext(q); }},
      {"QueryStatus", [&](PWINBIO_PIPELINE q) { return s->QueryStatus(q, &status); }},
      {"Reset", [&](PWINBIO_PIPELINE q) { return s->Reset(q); }},
      {"SetMode", [&](PWINBIO_PIPELINE q) { return s->SetMode(q, 1); }},
      {"SetIndicatorStatus", [&](PWINBIO_PIPELINE q) { return s->SetIndicatorStatus(q, 1); }},
      {"StartCapture", [&](PWINBIO_PIPELINE q) { return s->StartCapture(q, WINBIO_PURPOSE_IDENTIFY, &ov); }},
      {"FinishCapture", [&](PWINBIO_PIPELINE q) { return s->FinishCapture(q, &detail); }},
      {"ExportSensorData", [&](PWINBIO_PIPELINE q) { return s->ExportSensorData(q, &sample, &size); }},
      {"Cancel", [&](PWINBIO_PIPELINE q) { return s->Cancel(q); }},
      {"PushDataToEngine",
       [&](PWINBIO_PIPELINE q) { return s->PushDataToEngine(q, WINBIO_PURPOSE_IDENTIFY, 0, &detail); }},
      {"ControlUnit",
       [&](PWINBIO_PIPELINE q) {
         return s->ControlUnit(q, IOCTL_MOC_GET_VERSIONS, buffer, 1, buffer, 32, &size, &operation);
       }},
      {"ControlUnitPrivileged",
       [&](PWINBIO_PIPELINE q) {
         return s->ControlUnitPrivileged(q, IOCTL_MOC_GET_VERSIONS, buffer, 1, buffer, 32, &size, &operation);
       }},
      {"NotifyPowerChange", [&](PWINBIO_PIPELINE q) { return s->NotifyPowerChange(q, 4); }},
      {"PipelineInit", [&](PWINBIO_PIPELINE q) { return s->PipelineInit(q); }},
      {"PipelineCleanup", [&](PWINBIO_PIPELINE q) { return s->PipelineCleanup(q); }},
      {"Activate", [&](PWINBIO_PIPELINE q) { return s->Activate(q); }},
      {"Deactivate", [&](PWINBIO_PIPELINE q) { return s->Deactivate(q); }},
      {"QueryExtendedInfo", [&](PWINBIO_PIPELINE q) { return s->QueryExtendedInfo(q, &info, sizeof info); }},
  };
  for (auto& [name, call] : slots) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(nullptr), E_POINTER);
    EXPECT_EQ(call(p()), WINBIO_E_INVALID_DEVICE_STATE) << "no context";
  }
  EXPECT_EQ(s->Attach(nullptr), E_POINTER);
  EXPECT_TRUE(rig.endpoint.requests().empty());

  ASSERT_EQ(attach(), S_OK);
  EXPECT_EQ(s->QueryStatus(p(), nullptr), E_POINTER);
  EXPECT_EQ(s->StartCapture(p(), WINBIO_PURPOSE_IDENTIFY, nullptr), E_POINTER);
  EXPECT_EQ(s->StartCapture(p(), 0, &ov), E_POINTER) << "purpose 0";
  EXPECT_EQ(s->FinishCapture(p(), nullptr), E_POINTER);
  EXPECT_EQ(s->ExportSensorData(p(), nullptr, &size), E_POINTER);
  EXPECT_EQ(s->ExportSensorData(p(), &sample, nullptr), E_POINTER);
  EXPECT_EQ(s->PushDataToEngine(p(), WINBIO_PURPOSE_IDENTIFY, 0, nullptr), E_POINTER);
  EXPECT_EQ(s->PushDataToEngine(p(), 0, 0, &detail), E_INVALIDARG);
  EXPECT_EQ(s->QueryExtendedInfo(p(), nullptr, sizeof info), E_POINTER);
  EXPECT_EQ(s->PipelineInit(p()), S_OK);
  EXPECT_EQ(s->PipelineCleanup(p()), S_OK);
}

// The control units: the plain one only names the relayed codes; the privileged one relays them
// to the driver after checking their sizes.
TEST_F(SensorSlotsTest, ControlUnits) {
  ASSERT_EQ(attach(), S_OK);
  Bytes versions(32);
  for (size_t i = 0; i < versions.size(); ++i) versions[i] = static_cast<uint8_t>(0xC0 + i);
  struct {
    const char* name;
    bool privileged;
    ULONG code;
    SIZE_T sendSize;
    SIZE_T receiveSize;
    FakeEndpoint::Reply reply;
    HRESULT result;
    ULONG operationStatus;
    SIZE_T received;
    bool sent;
  } cases[] = {
      {"plain: versions", false, IOCTL_MOC_GET_VERSIONS, 1, 32, {}, S_OK, 0, 0, false},
      {"plain: enrolment pipe", false, IOCTL_MOC_ENROLL_PIPE, 1, 1, {}, S_OK, 0, 0, false},
      {"plain: identify statistics", false, IOCTL_MOC_GET_IDENTIFY_STATS, 1, 32, {}, E_INVALIDARG, 0, 0, false},
      {"plain: image size", false, IOCTL_MOC_SET_IMAGE_SIZE, 4, 1, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: versions", true, IOCTL_MOC_GET_VERSIONS, 1, 32, FakeEndpoint::bytes(versions), S_OK, 0, 32, true},
      {"privileged: versions, no input", true, IOCTL_MOC_GET_VERSIONS, 0, 32, FakeEndpoint::bytes(versions), S_OK, 0,
       32, true},
      {"privileged: versions into 31 bytes", true, IOCTL_MOC_GET_VERSIONS, 1, 31, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: versions into 33 bytes", true, IOCTL_MOC_GET_VERSIONS, 1, 33, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: open the enrolment pipe", true, IOCTL_MOC_ENROLL_PIPE, 1, 4, FakeEndpoint::bytes({}), S_OK, 0, 0,
       true},
      {"privileged: enrolment pipe with 2 bytes", true, IOCTL_MOC_ENROLL_PIPE, 2, 4, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: enrolment pipe with none", true, IOCTL_MOC_ENROLL_PIPE, 0, 4, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: identify statistics", true, IOCTL_MOC_GET_IDENTIFY_STATS, 1, 32, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: image size", true, IOCTL_MOC_SET_IMAGE_SIZE, 4, 0, {}, E_INVALIDARG, 0, 0, false},
      {"privileged: driver fails", true, IOCTL_MOC_GET_VERSIONS, 1, 32, FakeEndpoint::fail(STATUS_UNSUCCESSFUL),
       WINBIO_E_DEVICE_FAILURE, 31, 0, true},
      {"privileged: driver refuses the pipe", true, IOCTL_MOC_ENROLL_PIPE, 1, 0,
       FakeEndpoint::fail(STATUS_INVALID_PARAMETER), WINBIO_E_DEVICE_FAILURE, 87, 0, true},
      {"privileged: cancelled", true, IOCTL_MOC_ENROLL_PIPE, 1, 0, FakeEndpoint::fail(STATUS_CANCELLED),
       WINBIO_E_CANCELED, 995, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    if (c.sent) rig.endpoint.answerOnce(c.code, c.reply);
    Bytes send(std::max<SIZE_T>(c.sendSize, 1), 0x01);
    Bytes receive(std::max<SIZE_T>(c.receiveSize, 1), 0xEE);
    SIZE_T received = 0xEEEE;
    ULONG operation = 0xEEEE;
    auto slot = c.privileged ? rig.sensor->ControlUnitPrivileged : rig.sensor->ControlUnit;
    EXPECT_EQ(slot(p(), c.code, send.data(), c.sendSize, receive.data(), c.receiveSize, &received, &operation),
              c.result);
    EXPECT_EQ(operation, c.operationStatus);
    EXPECT_EQ(received, c.received);
    if (c.received > 0) {
      EXPECT_EQ(Bytes(receive.begin(), receive.begin() + c.received), versions);
    } else if (c.receiveSize > 0) {
      EXPECT_EQ(receive[0], 0) << "the first receive byte is cleared";
    }
    auto sent = rig.endpoint.requests(c.code);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(rig.endpoint.requests().size(), sent.size()) << "nothing else is sent";
    if (c.sent) {
      EXPECT_EQ(sent[0].input, Bytes(send.begin(), send.begin() + c.sendSize));
      EXPECT_EQ(sent[0].outputLength, c.receiveSize);
    }
  }
}

// A receive buffer of no bytes has no first byte to clear.
TEST_F(SensorSlotsTest, ControlUnitLeavesAnEmptyReceiveBufferAlone) {
  ASSERT_EQ(attach(), S_OK);
  auto send = std::make_unique<UCHAR[]>(1);
  auto receive = std::make_unique<UCHAR[]>(1);
  receive[0] = 0xEE;
  SIZE_T received = 7;
  ULONG operation = 7;
  EXPECT_EQ(rig.sensor->ControlUnit(p(), IOCTL_MOC_GET_VERSIONS, send.get(), 1, receive.get(), 0, &received,
                                    &operation),
            S_OK);
  EXPECT_EQ(receive[0], 0xEE);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(operation, 0u);
  EXPECT_EQ(rig.sensor->ControlUnit(p(), IOCTL_MOC_GET_VERSIONS, nullptr, 1, receive.get(), 1, &received, &operation),
            E_POINTER);
  EXPECT_EQ(rig.sensor->ControlUnit(p(), IOCTL_MOC_GET_VERSIONS, send.get(), 1, nullptr, 1, &received, &operation),
            E_POINTER);
  EXPECT_EQ(rig.sensor->ControlUnit(p(), IOCTL_MOC_GET_VERSIONS, send.get(), 1, receive.get(), 1, nullptr, &operation),
            E_POINTER);
  EXPECT_EQ(rig.sensor->ControlUnit(p(), IOCTL_MOC_GET_VERSIONS, send.get(), 1, receive.get(), 1, &received, nullptr),
            E_POINTER);
}

TEST_F(SensorSlotsTest, PowerEventsAndExtendedInformation) {
  ASSERT_EQ(attach(), S_OK);
  struct {
    ULONG event;
    HRESULT result;
  } events[] = {{4, S_OK}, {10, S_OK}, {18, S_OK}, {0, E_INVALIDARG}, {7, E_INVALIDARG}, {5, E_INVALIDARG}};
  for (auto& e : events) EXPECT_EQ(rig.sensor->NotifyPowerChange(p(), e.event), e.result) << "event " << e.event;

  struct {
    SIZE_T size;
    HRESULT result;
  } sizes[] = {{0, E_INVALIDARG}, {7, E_INVALIDARG}, {8, S_OK}, {sizeof(WINBIO_EXTENDED_SENSOR_INFO), S_OK}};
  for (auto& s : sizes) {
    SCOPED_TRACE(s.size);
    WINBIO_EXTENDED_SENSOR_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(rig.sensor->QueryExtendedInfo(p(), &info, s.size), s.result);
    Bytes bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    Bytes want(sizeof info, 0xAB);
    if (s.result == S_OK) {
      const uint32_t head[2] = {0x311, 8};
      std::memcpy(want.data(), head, sizeof head);
    }
    EXPECT_EQ(bytes, want) << "only the capabilities and the factor are written";
  }
  EXPECT_TRUE(rig.endpoint.requests(IOCTL_MOC_GET_VERSIONS).empty());
}

TEST_F(SensorSlotsTest, ActivateResetsTheCaptureStateOfAnOpenPipeline) {
  ASSERT_EQ(attach(), S_OK);
  PWINIBIO_SENSOR_CONTEXT c = context();
  c->CapacityCheckPending = 0;
  c->CaptureComplete = 1;
  c->LastCaptureStatus = 1;
  c->CapturePurpose = WINBIO_PURPOSE_ENROLL;
  c->CancelRequested = 1;
  c->CaptureFormat = {0x001B, 0x0401};
  EXPECT_EQ(rig.sensor->Activate(p()), S_OK);
  EXPECT_EQ(c->CapacityCheckPending, 1u);
  EXPECT_EQ(c->CaptureComplete, 0u);
  EXPECT_EQ(c->LastCaptureStatus, 255);
  EXPECT_EQ(c->CapturePurpose, 0);
  EXPECT_EQ(c->CancelRequested, 0u);
  EXPECT_EQ(c->CaptureFormat.Owner, 0x001B) << "the format stays";

  HANDLE handle = rig.pipeline.SensorHandle;
  rig.pipeline.SensorHandle = INVALID_HANDLE_VALUE;
  c->CaptureComplete = 1;
  EXPECT_EQ(rig.sensor->Activate(p()), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(c->CaptureComplete, 1u) << "nothing reset";
  rig.pipeline.SensorHandle = handle;
  EXPECT_EQ(rig.sensor->Deactivate(p()), S_OK);
}

}  // namespace
