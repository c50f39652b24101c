// The sensor adapter's capture on a scripted endpoint: the capture parameters, the format chosen
// at the first capture, the capture record and what a malformed one gives, the capacity question,
// cancellation, the sample handed to the framework and to the engine, and the capture request
// that is still outstanding when its buffer would be reused or freed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "EngineAdapter.h"
#include "MocCaptureData.h"
#include "MocIoctl.h"
#include "SensorAdapter.h"
#include "platform/iomgr.h"
#include "platform/test.h"

namespace {

using Bytes = std::vector<uint8_t>;

const GUID kEngineVendorFormat = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};

// A scripted endpoint that can keep capture requests pending, as the driver does until a finger
// comes. A kept request is completed by release(), or by a cancel with `cancelStatus` unless the
// endpoint ignores cancels (the request then completes only when released).
class HoldingEndpoint : public FakeEndpoint {
 public:
  bool hold = false;
  bool ignoreCancel = false;
  NTSTATUS cancelStatus = STATUS_CANCELLED;

  void submit(const std::shared_ptr<platform::iomgr::IoRequest>& request) override {
    if (!hold || request->code != IOCTL_BIOMETRIC_CAPTURE_DATA) return FakeEndpoint::submit(request);
    held_.push_back(request);
    if (ignoreCancel) return;
    std::weak_ptr<platform::iomgr::IoRequest> weak = request;
    bool cancelled = false;
    {
      std::lock_guard<platform::core::SchedMutex> lk(platform::core::schedMutex());
      request->onCancel = [this, weak] {
        if (auto r = weak.lock()) platform::iomgr::complete(r, cancelStatus, 0);
      };
      cancelled = request->cancelRequested;
    }
    if (cancelled) platform::iomgr::complete(request, cancelStatus, 0);
  }
  // Completes the oldest kept request that is still pending with `record`.
  void release(const Bytes& record) {
    for (auto& r : held_)
      if (!r->completed) {
        const size_t n = std::min(record.size(), r->outLen);
        std::memcpy(r->output.data(), record.data(), n);
        platform::iomgr::complete(r, STATUS_SUCCESS, n);
        return;
      }
    ADD_FAILURE() << "no capture request is held";
  }
  size_t held() const { return held_.size(); }
  size_t stillPending() const {
    size_t n = 0;
    for (auto& r : held_) n += r->completed ? 0 : 1;
    return n;
  }

 private:
  std::vector<std::shared_ptr<platform::iomgr::IoRequest>> held_;
};

// A capture record with its status byte, its record size and its standard-data offset changed.
Bytes Record(uint8_t status = 0) {
  Bytes r = CaptureRecord();
  r[offsetof(MocCaptureData, CaptureStatus)] = status;
  return r;
}
Bytes Shortened(Bytes r) {
  r.pop_back();
  return r;
}
Bytes WithWord(Bytes r, size_t at, uint32_t value) {
  std::memcpy(r.data() + at, &value, 4);
  return r;
}

Bytes Attributes(uint16_t owner = 0x001B, uint16_t type = 0x0401, uint32_t entries = 1, HRESULT hr = S_OK) {
  WINBIO_SENSOR_ATTRIBUTES a = {};
  a.PayloadSize = sizeof a;
  a.WinBioHresult = hr;
  a.SensorType = WINBIO_TYPE_FINGERPRINT;
  a.SupportedFormatEntries = entries;
  a.SupportedFormat[0] = {owner, type};
  Bytes b(sizeof a);
  std::memcpy(b.data(), &a, sizeof a);
  return b;
}

// An engine that prefers a format of its own, to tell the engine's choice from the driver's.
WINBIO_ENGINE_INTERFACE g_otherEngine;
HRESULT WINAPI PreferOtherFormat(PWINBIO_PIPELINE, PWINBIO_REGISTERED_FORMAT format, PWINBIO_UUID vendor) {
  *format = {0x0101, 0x0202};
  *vendor = kEngineVendorFormat;
  return S_OK;
}

class SensorCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pipeline talks to the holding endpoint instead of the rig's own.
    CloseHandle(rig.pipeline.SensorHandle);
    rig.pipeline.SensorHandle = CreateFileW(device.link().c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(rig.pipeline.SensorHandle, INVALID_HANDLE_VALUE);
    device.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x5A)));
    device.answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({9, 10, 0, 0, 0, 0, 0, 0}));
    device.answer(IOCTL_BIOMETRIC_GET_ATTRIBUTES, FakeEndpoint::bytes(Attributes()));
    device.answer(IOCTL_BIOMETRIC_CAPTURE_DATA, FakeEndpoint::bytes(Record()));
    device.answer(IOCTL_MOC_CHECK_SAMPLE, FakeEndpoint::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    device.answer(IOCTL_MOC_SAMPLE_OUTCOME, FakeEndpoint::bytes({}));
    device.answer(IOCTL_MOC_ENROLL_CAPACITY, FakeEndpoint::bytes({1}));
    ASSERT_EQ(rig.engine->Attach(p()), S_OK);
    ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
  }
  void TearDown() override {
    if (context() != nullptr) {
      EXPECT_EQ(rig.sensor->Detach(p()), S_OK);
    }
    EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u) << "every request completed";
  }
  PWINBIO_PIPELINE p() { return &rig.pipeline; }
  PWINIBIO_SENSOR_CONTEXT context() { return rig.pipeline.SensorContext; }

  HRESULT start(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY) {
    overlapped = nullptr;
    return rig.sensor->StartCapture(p(), purpose, &overlapped);
  }
  HRESULT finish() {
    detail = 0xEEEE;
    return rig.sensor->FinishCapture(p(), &detail);
  }
  HRESULT push(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY) {
    pushDetail = 0xEEEE;
    return rig.sensor->PushDataToEngine(p(), purpose, WINBIO_DATA_FLAG_RAW, &pushDetail);
  }
  // One whole capture whose record is `record`.
  HRESULT capture(const Bytes& record, WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY) {
    device.answerOnce(IOCTL_BIOMETRIC_CAPTURE_DATA, FakeEndpoint::bytes(record));
    HRESULT hr = start(purpose);
    return FAILED(hr) ? hr : finish();
  }

  EndpointRig rig;
  HoldingEndpoint device;
  LPOVERLAPPED overlapped = nullptr;
  ULONG detail = 0;
  ULONG pushDetail = 0;
};

// The first capture takes the engine's format, reads the attributes and sends the parameters; the
// framework gets the context's OVERLAPPED, whose event the completion sets.
TEST_F(SensorCaptureTest, StartCaptureSendsTheParametersWithTheContextsOverlapped) {
  device.hold = true;
  ASSERT_EQ(start(WINBIO_PURPOSE_VERIFY), S_OK);
  EXPECT_EQ(overlapped, &context()->Overlapped);
  EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "pending";
  EXPECT_EQ(device.held(), 1u);
  EXPECT_EQ(context()->CapturePurpose, WINBIO_PURPOSE_VERIFY);
  EXPECT_EQ(context()->CaptureFormat.Owner, 0x001B);
  EXPECT_EQ(context()->CaptureFormat.Type, 0x0401);
  EXPECT_EQ(context()->VendorFormat, kEngineVendorFormat);
  EXPECT_EQ(context()->SensorAttributes.SupportedFormatEntries, 1u);
  auto attributes = device.requests(IOCTL_BIOMETRIC_GET_ATTRIBUTES);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].outputLength, 1580u);

  device.release(Record());
  EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(finish(), S_OK);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(context()->CaptureComplete, 1u);
  EXPECT_EQ(context()->LastCaptureStatus, 0);
}

TEST_F(SensorCaptureTest, TheCaptureParametersAndTheFormatChosenOnce) {
  struct {
    const char* name;
    bool otherEngine;
    Bytes attributes;
    uint16_t owner;
    uint16_t type;
  } cases[] = {
      {"the sensor lists the engine's format", false, Attributes(), 0x001B, 0x0401},
      {"the sensor lists the other engine's format", true, Attributes(0x0101, 0x0202), 0x0101, 0x0202},
      {"the sensor lists another format", true, Attributes(), 0x001B, 0x0401},
      {"the sensor lists no format", true, Attributes(0x0101, 0x0202, 0), 0x001B, 0x0401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rig.sensor->Detach(p()), S_OK);
    ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
    g_otherEngine = *rig.engine;
    g_otherEngine.QueryPreferredFormat = PreferOtherFormat;
    if (c.otherEngine) rig.pipeline.EngineInterface = &g_otherEngine;
    device.answer(IOCTL_BIOMETRIC_GET_ATTRIBUTES, FakeEndpoint::bytes(c.attributes));
    device.clearRequests();
    for (WINBIO_BIR_PURPOSE purpose : {WINBIO_PURPOSE_IDENTIFY, WINBIO_PURPOSE_AUDIT}) {
      ASSERT_EQ(start(purpose), S_OK);
      ASSERT_EQ(finish(), S_OK);
    }
    rig.pipeline.EngineInterface = rig.engine;
    EXPECT_EQ(device.requests(IOCTL_BIOMETRIC_GET_ATTRIBUTES).size(), 1u) << "only the first capture asks";
    auto captures = device.requests(IOCTL_BIOMETRIC_CAPTURE_DATA);
    ASSERT_EQ(captures.size(), 2u);
    WINBIO_CAPTURE_PARAMETERS want = {};
    want.PayloadSize = 32;
    want.Format = {c.owner, c.type};
    want.VendorFormat = kEngineVendorFormat;
    want.Flags = WINBIO_DATA_FLAG_RAW;
    const WINBIO_BIR_PURPOSE purposes[] = {WINBIO_PURPOSE_IDENTIFY, WINBIO_PURPOSE_AUDIT};
    for (size_t i = 0; i < 2; ++i) {
      want.Purpose = purposes[i];
      Bytes bytes(sizeof want);
      std::memcpy(bytes.data(), &want, sizeof want);
      EXPECT_EQ(captures[i].input, bytes) << "capture " << i;
      EXPECT_EQ(captures[i].outputLength, 161u);
      EXPECT_TRUE(captures[i].overlapped);
    }
  }
}

TEST_F(SensorCaptureTest, WhatStopsTheFirstCapture) {
  struct {
    const char* name;
    bool engineContext;
    FakeEndpoint::Reply attributes;
    HRESULT result;
  } cases[] = {
      {"no engine context", false, FakeEndpoint::bytes(Attributes()), WINBIO_E_INVALID_DEVICE_STATE},
      {"attributes request fails", true, FakeEndpoint::fail(STATUS_UNSUCCESSFUL), WINBIO_E_DEVICE_FAILURE},
      {"attributes request cancelled", true, FakeEndpoint::fail(STATUS_CANCELLED), WINBIO_E_CANCELED},
      {"attributes of 1579 bytes", true, FakeEndpoint::bytes(Shortened(Attributes())),
       WINBIO_E_DEVICE_FAILURE},
      {"attributes report a failure", true,
       FakeEndpoint::bytes(Attributes(0x001B, 0x0401, 1, static_cast<HRESULT>(0x80098036))), WINBIO_E_DEVICE_FAILURE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rig.sensor->Detach(p()), S_OK);
    ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
    if (!c.engineContext) {
      ASSERT_EQ(rig.engine->Detach(p()), S_OK);
    }
    device.answer(IOCTL_BIOMETRIC_GET_ATTRIBUTES, c.attributes);
    device.clearRequests();
    EXPECT_EQ(start(), c.result);
    EXPECT_EQ(overlapped, nullptr);
    EXPECT_TRUE(device.requests(IOCTL_BIOMETRIC_CAPTURE_DATA).empty());
    if (!c.engineContext) {
      ASSERT_EQ(rig.engine->Attach(p()), S_OK);
    }
  }
  // A capture request that fails at once is mapped; nothing is handed out.
  ASSERT_EQ(rig.sensor->Detach(p()), S_OK);
  ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
  device.answer(IOCTL_BIOMETRIC_GET_ATTRIBUTES, FakeEndpoint::bytes(Attributes()));
  HANDLE handle = rig.pipeline.SensorHandle;
  rig.pipeline.SensorHandle = INVALID_HANDLE_VALUE;
  context()->CaptureFormat = {0x001B, 0x0401};
  EXPECT_EQ(start(), WINBIO_E_DEVICE_FAILURE);
  EXPECT_EQ(overlapped, nullptr);
  rig.pipeline.SensorHandle = handle;
  EXPECT_EQ(finish(), WINBIO_E_NO_CAPTURE_DATA) << "no capture to wait for";
}

// What the record's status byte means, and records that do not hold what they say: the adapter
// never reads past its buffer and never hands such a record on.
TEST_F(SensorCaptureTest, FinishCaptureJudgesTheRecord) {
  const size_t kSize = offsetof(MocCaptureData, CaptureDataSize);
  const size_t kStandardOffset = offsetof(MocCaptureData, Bir) + offsetof(WINBIO_BIR, StandardDataBlock) + 4;
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    HRESULT finish;
    ULONG detail;
    HRESULT push;
    ULONG pushDetail;
    SIZE_T exported;  // 0: nothing to export
  } cases[] = {
      {"finished", FakeEndpoint::bytes(Record(0)), S_OK, 0, S_OK, 0, 136},
      {"any other status is usable", FakeEndpoint::bytes(Record(2)), S_OK, 0, S_OK, 0, 136},
      {"bad capture", FakeEndpoint::bytes(Record(1)), WINBIO_E_BAD_CAPTURE, 7, WINBIO_E_BAD_CAPTURE, 7, 136},
      {"no capture data", FakeEndpoint::bytes(Record(255)), WINBIO_E_NO_CAPTURE_DATA, 7, WINBIO_E_BAD_CAPTURE, 7, 136},
      {"160 bytes", FakeEndpoint::bytes(Shortened(Record())), WINBIO_E_BAD_CAPTURE, 7,
       WINBIO_E_BAD_CAPTURE, 7, 136},
      {"no bytes", FakeEndpoint::bytes({}), WINBIO_E_BAD_CAPTURE, 7, WINBIO_E_BAD_CAPTURE, 7, 0},
      {"record size 141", FakeEndpoint::bytes(WithWord(Record(), kSize, 141)), S_OK, 0, S_OK, 0, 141},
      {"record size 142", FakeEndpoint::bytes(WithWord(Record(), kSize, 142)), WINBIO_E_BAD_CAPTURE, 7,
       WINBIO_E_BAD_CAPTURE, 7, 0},
      {"record size 0xFFFFFFFF", FakeEndpoint::bytes(WithWord(Record(), kSize, 0xFFFFFFFF)), WINBIO_E_BAD_CAPTURE, 7,
       WINBIO_E_BAD_CAPTURE, 7, 0},
      // The status byte then lies at 160; the engine finds no standard data where the record says.
      {"status byte at 160", FakeEndpoint::bytes(WithWord(Record(1), kStandardOffset, 84)), S_OK, 0,
       WINBIO_E_UNSUPPORTED_DATA_FORMAT, 0, 136},
      {"status byte past the record", FakeEndpoint::bytes(WithWord(Record(), kStandardOffset, 85)),
       WINBIO_E_BAD_CAPTURE, 7, WINBIO_E_BAD_CAPTURE, 7, 136},
      {"standard-data offset that wraps", FakeEndpoint::bytes(WithWord(Record(), kStandardOffset, 0xFFFFFFC4)),
       WINBIO_E_BAD_CAPTURE, 7, WINBIO_E_BAD_CAPTURE, 7, 136},
      {"request fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), WINBIO_E_DEVICE_FAILURE, 0, WINBIO_E_NO_CAPTURE_DATA,
       0, 0},
      {"request cancelled", FakeEndpoint::fail(STATUS_CANCELLED), WINBIO_E_CANCELED, 0, WINBIO_E_NO_CAPTURE_DATA, 0, 0},
      {"cancelled while the display is off", FakeEndpoint::fail(static_cast<NTSTATUS>(0x800710DF)),
       static_cast<HRESULT>(0x800710DF), 0, WINBIO_E_NO_CAPTURE_DATA, 0, 0},
      {"device gone", FakeEndpoint::fail(STATUS_NO_SUCH_DEVICE), WINBIO_E_DEVICE_FAILURE, 0,
       WINBIO_E_NO_CAPTURE_DATA, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh context, so that a failed capture does not see an earlier one.
    ASSERT_EQ(rig.sensor->Detach(p()), S_OK);
    ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
    device.answerOnce(IOCTL_BIOMETRIC_CAPTURE_DATA, c.reply);
    ASSERT_EQ(start(), S_OK);
    EXPECT_EQ(finish(), c.finish);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(push(), c.push);
    EXPECT_EQ(pushDetail, c.pushDetail);
    PWINBIO_BIR sample = nullptr;
    SIZE_T size = 0;
    EXPECT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), c.exported > 0 ? S_OK : WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_EQ(size, c.exported);
    HeapFree(GetProcessHeap(), 0, sample);
  }
}

// The first enrolment capture after an activation asks the driver for a free template slot; a
// successful answer is not asked for again until the next activation.
TEST_F(SensorCaptureTest, TheCapacityQuestionOncePerActivation) {
  struct Step {
    const char* name;
    bool activate;
    WINBIO_BIR_PURPOSE purpose;
    uint8_t status;
    FakeEndpoint::Reply capacity;  // asked when status is 0
    bool asked;
    HRESULT result;
  } steps[] = {
      {"identify does not ask", false, WINBIO_PURPOSE_IDENTIFY, 0, {}, false, S_OK},
      {"bad enrolment capture does not ask", false, WINBIO_PURPOSE_ENROLL, 1, {}, false, WINBIO_E_BAD_CAPTURE},
      {"the request fails", false, WINBIO_PURPOSE_ENROLL, 0, FakeEndpoint::fail(STATUS_UNSUCCESSFUL), true,
       WINBIO_E_DEVICE_FAILURE},
      {"asked again: no free slot", false, WINBIO_PURPOSE_ENROLL, 0, FakeEndpoint::bytes({0}), true,
       WINBIO_E_DATABASE_FULL},
      {"not again", false, WINBIO_PURPOSE_ENROLL, 0, {}, false, S_OK},
      {"after activation: a free slot", true, WINBIO_PURPOSE_ENROLL, 0, FakeEndpoint::bytes({3}), true, S_OK},
      {"not again after it", false, WINBIO_PURPOSE_ENROLL, 0, {}, false, S_OK},
      // A reply without its byte says nothing of the slots: a failed question, asked again next time.
      {"after activation: no answer byte", true, WINBIO_PURPOSE_ENROLL, 0, FakeEndpoint::bytes({}), true,
       WINBIO_E_DEVICE_FAILURE},
      {"asked again", false, WINBIO_PURPOSE_ENROLL, 0, FakeEndpoint::bytes({2}), true, S_OK},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.activate) {
      ASSERT_EQ(rig.sensor->Activate(p()), S_OK);
    }
    device.clearRequests();
    if (s.asked) device.answerOnce(IOCTL_MOC_ENROLL_CAPACITY, s.capacity);
    EXPECT_EQ(capture(Record(s.status), s.purpose), s.result);
    auto asked = device.requests(IOCTL_MOC_ENROLL_CAPACITY);
    ASSERT_EQ(asked.size(), s.asked ? 1u : 0u);
    if (s.asked) {
      EXPECT_TRUE(asked[0].input.empty());
      EXPECT_EQ(asked[0].outputLength, 1u);
    }
  }
}

TEST_F(SensorCaptureTest, CancelMarksTheCaptureItReached) {
  // Nothing pending: nothing to cancel, and the next capture is not affected.
  EXPECT_EQ(rig.sensor->Cancel(p()), S_OK);
  EXPECT_EQ(capture(Record()), S_OK);

  // A pending capture: the driver completes it cancelled.
  device.hold = true;
  ASSERT_EQ(start(), S_OK);
  EXPECT_EQ(rig.sensor->Cancel(p()), S_OK);
  EXPECT_EQ(device.stillPending(), 0u);
  EXPECT_EQ(finish(), WINBIO_E_CANCELED);
  EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA) << "the cancelled request left no record";

  // The cancel reached the request, but the capture finished normally meanwhile: still cancelled,
  // once.
  device.ignoreCancel = true;
  ASSERT_EQ(start(), S_OK);
  EXPECT_EQ(rig.sensor->Cancel(p()), S_OK);
  device.release(Record());
  EXPECT_EQ(finish(), WINBIO_E_CANCELED);
  EXPECT_EQ(context()->CancelRequested, 0u);
  device.hold = false;
  EXPECT_EQ(capture(Record()), S_OK);

  // Cancelled while the display is off: the driver's own error, whenever the cancel's mark lands.
  device.hold = true;
  device.ignoreCancel = false;
  device.cancelStatus = static_cast<NTSTATUS>(0x800710DF);
  ASSERT_EQ(start(), S_OK);
  EXPECT_EQ(rig.sensor->Cancel(p()), S_OK);
  EXPECT_EQ(finish(), static_cast<HRESULT>(0x800710DF));

  // A mark left by a cancel is cleared by the next start.
  device.hold = false;
  context()->CancelRequested = 1;
  EXPECT_EQ(capture(Record()), S_OK);

  HANDLE handle = rig.pipeline.SensorHandle;
  rig.pipeline.SensorHandle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(rig.sensor->Cancel(p()), WINBIO_E_INVALID_DEVICE_STATE);
  rig.pipeline.SensorHandle = handle;
}

// Each export is a new copy from the process heap that becomes the caller's: the caller frees it,
// and the adapter neither reuses nor frees it.
TEST_F(SensorCaptureTest, ExportHandsOutACopyThatTheCallerOwns) {
  PWINBIO_BIR sample = reinterpret_cast<PWINBIO_BIR>(1);
  SIZE_T size = 99;
  EXPECT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), WINBIO_E_NO_CAPTURE_DATA) << "no capture yet";
  EXPECT_EQ(sample, nullptr);
  EXPECT_EQ(size, 0u);

  Bytes first = Record();
  first[kCaptureRecordBir + 60] = 0x11;
  ASSERT_EQ(capture(first), S_OK);
  ASSERT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), S_OK);
  EXPECT_EQ(size, 136u);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(sample), reinterpret_cast<uint8_t*>(sample) + size),
            Bytes(first.begin() + kCaptureRecordBir, first.begin() + kCaptureRecordBir + 136));
  PWINBIO_BIR kept = sample;  // the caller keeps the first copy while it takes the next

  // A later capture, a bad one included, is exported as a copy of its own.
  Bytes second = Record(1);
  second[kCaptureRecordBir + 60] = 0x22;
  EXPECT_EQ(capture(second), WINBIO_E_BAD_CAPTURE);
  ASSERT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), S_OK);
  EXPECT_NE(sample, kept);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(sample)[60], 0x22);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(kept)[60], 0x11) << "the first copy is untouched";
  HeapFree(GetProcessHeap(), 0, kept);
  HeapFree(GetProcessHeap(), 0, sample);

  // After a deactivation there is no capture buffer until the next capture.
  ASSERT_EQ(rig.sensor->Deactivate(p()), S_OK);
  EXPECT_EQ(context()->CaptureBuffer, nullptr);
  EXPECT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), WINBIO_E_NO_CAPTURE_DATA);
  EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA);
  ASSERT_EQ(capture(Record()), S_OK);
  EXPECT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), S_OK);
  HeapFree(GetProcessHeap(), 0, sample);
}

TEST_F(SensorCaptureTest, PushDataToEngineHandsTheRecordToTheEngine) {
  EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA) << "no completed capture";
  EXPECT_EQ(pushDetail, 0u);
  ASSERT_EQ(capture(Record()), S_OK);
  device.clearRequests();
  device.answerOnce(IOCTL_MOC_CHECK_SAMPLE, FakeEndpoint::bytes({12, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(push(WINBIO_PURPOSE_VERIFY), WINBIO_E_BAD_CAPTURE) << "the engine's own answer";
  EXPECT_EQ(pushDetail, 8u);
  auto checks = device.requests(IOCTL_MOC_CHECK_SAMPLE);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].input, Bytes{WINBIO_PURPOSE_VERIFY});
  EXPECT_EQ(push(), S_OK);
  EXPECT_EQ(pushDetail, 0u);

  // The pipeline's engine as it is: missing, or without the slot.
  WINBIO_ENGINE_INTERFACE withoutSlot = *rig.engine;
  withoutSlot.AcceptSampleData = nullptr;
  rig.pipeline.EngineInterface = &withoutSlot;
  EXPECT_EQ(push(), E_NOTIMPL);
  rig.pipeline.EngineInterface = nullptr;
  EXPECT_EQ(push(), E_POINTER);
  rig.pipeline.EngineInterface = rig.engine;

  // An activation forgets the completed capture.
  ASSERT_EQ(rig.sensor->Activate(p()), S_OK);
  EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA);
}

// A capture request still held by the driver owns the capture buffer and the OVERLAPPED: it is
// cancelled and waited for before either is reused or freed.
TEST_F(SensorCaptureTest, AnOutstandingCaptureEndsBeforeItsBufferGoes) {
  device.hold = true;
  struct {
    const char* name;
    std::function<HRESULT()> step;
    size_t capturesSent;
  } cases[] = {
      {"a second start", [&] { return start(); }, 2},
      {"deactivate", [&] { return rig.sensor->Deactivate(p()); }, 1},
      {"detach", [&] { return rig.sensor->Detach(p()); }, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (context() == nullptr) {
      ASSERT_EQ(rig.sensor->Attach(p()), S_OK);
    }
    const size_t before = device.held();
    ASSERT_EQ(start(), S_OK);
    PWINBIO_BIR sample = nullptr;
    SIZE_T size = 0;
    EXPECT_EQ(rig.sensor->ExportSensorData(p(), &sample, &size), WINBIO_E_NO_CAPTURE_DATA) << "still pending";
    EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA) << "still pending";
    EXPECT_EQ(c.step(), S_OK);
    EXPECT_EQ(device.held() - before, c.capturesSent);
    EXPECT_EQ(device.stillPending(), c.capturesSent - 1) << "the first request was completed";
    if (c.capturesSent == 2) {
      device.release(Record());
      EXPECT_EQ(finish(), S_OK) << "the second capture is the one finished";
    }
    EXPECT_EQ(platform::iomgr::outstandingRequests(), 0u);
  }
}

// A privileged relay while a capture is outstanding takes an OVERLAPPED of its own and leaves the
// capture alone.
TEST_F(SensorCaptureTest, APrivilegedRelayBesideAPendingCapture) {
  device.hold = true;
  ASSERT_EQ(start(), S_OK);
  device.answerOnce(IOCTL_MOC_GET_VERSIONS, FakeEndpoint::bytes(Bytes(32, 0x42)));
  Bytes send(1), receive(32);
  SIZE_T received = 0;
  ULONG operation = 0xEEEE;
  EXPECT_EQ(rig.sensor->ControlUnitPrivileged(p(), IOCTL_MOC_GET_VERSIONS, send.data(), 1, receive.data(), 32,
                                               &received, &operation),
            S_OK);
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(operation, 0u);
  EXPECT_EQ(receive, Bytes(32, 0x42));
  EXPECT_EQ(device.stillPending(), 1u);
  device.release(Record());
  EXPECT_EQ(finish(), S_OK);
  EXPECT_EQ(push(), S_OK);
}

}  // namespace
