// The engine's control units, power notifications, activation and extended information on a
// scripted endpoint.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "platform/console_session.h"
#include "platform/display_test.h"
#include "platform/trace_test.h"

namespace {

using platform::test::ConsoleLockState;
using platform::test::consoleSession;

constexpr ULONG kRelayedCodes[] = {IOCTL_MOC_SET_IMAGE_SIZE, IOCTL_MOC_GET_IDENTIFY_STATS, IOCTL_MOC_GET_VERIFY_STATS,
                                   IOCTL_MOC_FLASH_FILE, IOCTL_MOC_FLASH_FILE_RECHECK};

struct ControlAnswer {
  HRESULT result;
  Bytes received;  // as many bytes as the slot reported
  SIZE_T receivedSize;
  ULONG status;
};

class EngineControlTest : public EngineFixture {
 protected:
  void SetUp() override { Attach(); }
  ControlAnswer Control(bool privileged, ULONG code, Bytes send, SIZE_T receiveSize) {
    Bytes receive(std::max<SIZE_T>(receiveSize, 1), 0xCC);
    send.reserve(1);
    ControlAnswer a = {E_FAIL, {}, 0xEEEE, 0xEEEE};
    auto slot = privileged ? rig.engine->ControlUnitPrivileged : rig.engine->ControlUnit;
    a.result = slot(p(), code, send.data(), send.size(), receive.data(), receiveSize, &a.receivedSize, &a.status);
    a.received.assign(receive.begin(), receive.begin() + std::min(a.receivedSize, receiveSize));
    if (receiveSize > 0) {
      EXPECT_NE(receive[0], 0xCC) << "the first receive byte is always cleared";
    }
    return a;
  }
  void SetImageSize(uint32_t size) {
    rig.endpoint.answerOnce(IOCTL_MOC_SET_IMAGE_SIZE, FakeEndpoint::bytes({}));
    Bytes send(4);
    PutLe32(send, 0, size);
    ASSERT_EQ(Control(true, IOCTL_MOC_SET_IMAGE_SIZE, send, 0).result, S_OK);
    EXPECT_EQ(context()->StatsImageSize, size);
  }
};

TEST_F(EngineControlTest, ThePlainControlUnitOnlyNamesTheRelayedCodes) {
  for (ULONG code : kRelayedCodes) {
    SCOPED_TRACE(code);
    ControlAnswer a = Control(false, code, {1, 2, 3, 4}, 16);
    EXPECT_EQ(a.result, S_OK);
    EXPECT_EQ(a.receivedSize, 0u);
    EXPECT_EQ(a.status, 0u);
  }
  EXPECT_EQ(Control(false, IOCTL_MOC_GET_FEATURE_BITS, {}, 16).result, E_INVALIDARG);
  EXPECT_TRUE(rig.endpoint.requests().empty()) << "nothing reaches the driver";
}

TEST_F(EngineControlTest, ChecksBeforeAnythingIsSent) {
  UCHAR buffer[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  SIZE_T received = 7;
  ULONG status = 7;
  for (auto slot : {rig.engine->ControlUnit, rig.engine->ControlUnitPrivileged}) {
    EXPECT_EQ(slot(nullptr, IOCTL_MOC_FLASH_FILE, buffer, 4, buffer, 4, &received, &status), E_POINTER);
    EXPECT_EQ(slot(p(), IOCTL_MOC_FLASH_FILE, nullptr, 0, buffer, 4, &received, &status), E_POINTER);
    EXPECT_EQ(slot(p(), IOCTL_MOC_FLASH_FILE, buffer, 4, nullptr, 4, &received, &status), E_POINTER);
    EXPECT_EQ(slot(p(), IOCTL_MOC_FLASH_FILE, buffer, 4, buffer, 4, nullptr, &status), E_POINTER);
    EXPECT_EQ(slot(p(), IOCTL_MOC_FLASH_FILE, buffer, 4, buffer, 4, &received, nullptr), E_POINTER);
    EXPECT_EQ(received, 7u) << "outputs untouched";
    EXPECT_EQ(buffer[0], 0xCC);
  }
  // An unknown code: the outputs are cleared, nothing is sent.
  ControlAnswer a = Control(true, IOCTL_MOC_GET_FEATURE_BITS, {}, 8);
  EXPECT_EQ(a.result, E_INVALIDARG);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.receivedSize, 0u);
  // Without a context the outputs are cleared first.
  ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  for (auto slot : {rig.engine->ControlUnit, rig.engine->ControlUnitPrivileged}) {
    buffer[0] = 0xCC;
    EXPECT_EQ(slot(p(), IOCTL_MOC_FLASH_FILE, buffer, 4, buffer, 4, &received, &status),
              WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(status, 0u);
  }
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

TEST_F(EngineControlTest, PlainRelaysPassTheBuffersThrough) {
  for (ULONG code : {IOCTL_MOC_FLASH_FILE, IOCTL_MOC_FLASH_FILE_RECHECK}) {
    SCOPED_TRACE(code);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(code, FakeEndpoint::bytes({9, 8, 7}));
    const Bytes path = {'C', ':', '\\', 'f', 0};
    ControlAnswer a = Control(true, code, path, 6);
    EXPECT_EQ(a.result, S_OK);
    EXPECT_EQ(a.received, (Bytes{9, 8, 7}));
    auto sent = rig.endpoint.requests(code);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input, path);
    EXPECT_EQ(sent[0].outputLength, 6u);
  }
  struct {
    NTSTATUS status;
    HRESULT result;
    ULONG error;
  } failures[] = {{STATUS_CANCELLED, WINBIO_E_CANCELED, 995}, {STATUS_UNSUCCESSFUL, WINBIO_E_DEVICE_FAILURE, 31}};
  for (auto& f : failures) {
    rig.endpoint.answerOnce(IOCTL_MOC_FLASH_FILE, FakeEndpoint::fail(f.status));
    ControlAnswer a = Control(true, IOCTL_MOC_FLASH_FILE, {'x', 0}, 4);
    EXPECT_EQ(a.result, f.result);
    EXPECT_EQ(a.status, f.error);
    EXPECT_EQ(a.receivedSize, 0u);
  }
}

TEST_F(EngineControlTest, ImageSizeRelayKeepsTheSize) {
  SetImageSize(0x1234);
  EXPECT_EQ(Sent(IOCTL_MOC_SET_IMAGE_SIZE), std::vector<Bytes>{(Bytes{0x34, 0x12, 0, 0})});
  // Fewer than four bytes hold no size: refused before anything is sent.
  rig.endpoint.clearRequests();
  EXPECT_EQ(Control(true, IOCTL_MOC_SET_IMAGE_SIZE, {1, 2, 3}, 0).result, E_INVALIDARG);
  EXPECT_EQ(context()->StatsImageSize, 0x1234u);
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

TEST_F(EngineControlTest, StatisticsReportWithoutAnImage) {
  SetImageSize(0);
  context()->LastMatchMetrics.CaptureTime = 0x01020304;
  context()->LastMatchMetrics.CompareTime = 0x05060708;
  for (ULONG code : {IOCTL_MOC_GET_IDENTIFY_STATS, IOCTL_MOC_GET_VERIFY_STATS}) {
    SCOPED_TRACE(code);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(code, FakeEndpoint::bytes({7, 0x10, 0x20, 0x30, 0x40}));
    ControlAnswer a = Control(true, code, {}, 14);
    EXPECT_EQ(a.result, S_OK);
    EXPECT_EQ(a.received, (Bytes{7, 0, 4, 3, 2, 1, 8, 7, 6, 5, 0x10, 0x20, 0x30, 0x40}));
    ASSERT_EQ(rig.endpoint.requests(code).size(), 1u);
    EXPECT_EQ(rig.endpoint.requests(code)[0].outputLength, 5u);
  }
}

TEST_F(EngineControlTest, StatisticsReportNamesTheLastMatch) {
  struct {
    const char* name;
    HRESULT last;
    ULONG detail;
    uint8_t code;
  } cases[] = {
      {"matched", S_OK, 0, 0},
      {"bad capture", WINBIO_E_BAD_CAPTURE, 8, 8},
      {"unknown finger", WINBIO_E_UNKNOWN_ID, 0, 11},
      {"match request failed", static_cast<HRESULT>(0xEE05001F), 0, 12},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    context()->LastMatchResult = c.last;
    context()->LastRejectDetail = c.detail;
    rig.endpoint.answerOnce(IOCTL_MOC_GET_IDENTIFY_STATS, FakeEndpoint::bytes({1, 0, 0, 0, 0}));
    ControlAnswer a = Control(true, IOCTL_MOC_GET_IDENTIFY_STATS, {}, 14);
    ASSERT_EQ(a.received.size(), 14u);
    EXPECT_EQ(a.received[1], c.code);
  }
}

TEST_F(EngineControlTest, StatisticsReportMustFitTheReceiveBuffer) {
  SetImageSize(16);
  // 16 + 14 bytes: one byte short is refused before the driver is asked.
  rig.endpoint.clearRequests();
  EXPECT_EQ(Control(true, IOCTL_MOC_GET_VERIFY_STATS, {}, 29).result, E_INVALIDARG);
  EXPECT_TRUE(rig.endpoint.requests().empty());
  Bytes reply(21, 0);
  reply[0] = 3;
  for (size_t i = 5; i < 21; ++i) reply[i] = static_cast<uint8_t>(i);
  rig.endpoint.answerOnce(IOCTL_MOC_GET_VERIFY_STATS, FakeEndpoint::bytes(reply));
  ControlAnswer a = Control(true, IOCTL_MOC_GET_VERIFY_STATS, {}, 30);
  EXPECT_EQ(a.result, S_OK);
  EXPECT_EQ(a.receivedSize, 30u);
  EXPECT_EQ(Bytes(a.received.begin() + 14, a.received.end()), Bytes(reply.begin() + 5, reply.end()));

  // An image size near 2^32 would wrap the report size in 32 bits; it is refused instead.
  SetImageSize(0xFFFFFFF5);
  rig.endpoint.clearRequests();
  EXPECT_EQ(Control(true, IOCTL_MOC_GET_IDENTIFY_STATS, {}, 64).result, E_INVALIDARG);
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

TEST_F(EngineControlTest, AFailedStatisticsRelayStillBuildsTheReport) {
  SetImageSize(0);
  context()->LastMatchResult = WINBIO_E_UNKNOWN_ID;
  rig.endpoint.answerOnce(IOCTL_MOC_GET_IDENTIFY_STATS, FakeEndpoint::fail(STATUS_CANCELLED));
  ControlAnswer a = Control(true, IOCTL_MOC_GET_IDENTIFY_STATS, {}, 14);
  EXPECT_EQ(a.result, WINBIO_E_CANCELED);
  EXPECT_EQ(a.status, 995u);
  EXPECT_EQ(a.receivedSize, 9u);
  EXPECT_EQ(a.received, (Bytes{0, 11, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(EngineControlTest, PowerEvents) {
  struct {
    ULONG event;
    HRESULT result;
  } cases[] = {{4, S_OK}, {10, S_OK}, {18, S_OK}, {7, E_INVALIDARG}, {0, E_INVALIDARG}};
  for (auto& c : cases) EXPECT_EQ(rig.engine->NotifyPowerChange(p(), c.event), c.result) << c.event;
  EXPECT_EQ(rig.engine->NotifyPowerChange(nullptr, 4), E_POINTER);
  ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  EXPECT_EQ(rig.engine->NotifyPowerChange(p(), 4), WINBIO_E_INVALID_DEVICE_STATE);
}

// A power-status change traces the system's power state as GetSystemPowerStatus reports it.
TEST_F(EngineControlTest, PowerStatusChangeTracesThePowerState) {
  struct {
    BYTE ac;
    BYTE flag;
    BYTE percent;
    bool fails;
    const char* text;
  } cases[] = {
      {0, 0, 57, false, "on battery, 57%"},
      {1, 8, 80, false, "AC online, Charging"},
      {1, 128, 255, false, "AC online, No system battery"},
      {1, 0, 100, false, "AC online"},
      {255, 0, 255, false, "AC line unknown"},
      {7, 0, 255, false, "AC line 7"},
      {1, 0, 100, true, "power status: error 5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::test::setPowerStatus({c.ac, c.flag, c.percent});
    if (c.fails)
      platform::test::faults().arm("GetSystemPowerStatus", platform::test::FaultRule::always(), ERROR_ACCESS_DENIED);
    platform::test::clearTraces();
    EXPECT_EQ(rig.engine->NotifyPowerChange(p(), 10), S_OK);
    platform::test::faults().clear();
    EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing(c.text)).empty());
  }
  platform::test::resetPowerStatus();
}

TEST_F(EngineControlTest, ActivateEndsTheEnrolmentAndDeactivateTellsTheDriver) {
  context()->EnrollmentActive = 1;
  context()->AuthBeginDone = 1;
  context()->AuthBeginResult = WINBIO_E_DATABASE_FULL;
  EXPECT_EQ(rig.engine->PipelineInit(p()), S_OK);
  EXPECT_EQ(rig.engine->Activate(p()), S_OK);
  EXPECT_EQ(context()->EnrollmentActive, 0u);
  EXPECT_EQ(context()->AuthBeginDone, 0u);
  EXPECT_EQ(context()->AuthBeginResult, S_OK);
  EXPECT_EQ(platform::test::consoleSession().outstandingAnswers(), 0u) << "the session answer is freed";

  for (ConsoleLockState lock : {ConsoleLockState::Unlocked, ConsoleLockState::Locked, ConsoleLockState::Unknown}) {
    consoleSession().setLockState(lock);
    rig.endpoint.clearRequests();
    EXPECT_EQ(rig.engine->Deactivate(p()), S_OK);
    auto sent = rig.endpoint.requests(IOCTL_MOC_DEACTIVATE);
    ASSERT_EQ(sent.size(), 1u) << "sent whatever the lock state";
    EXPECT_TRUE(sent[0].input.empty());
    EXPECT_EQ(sent[0].outputLength, 0u);
  }
  rig.endpoint.answerOnce(IOCTL_MOC_DEACTIVATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(rig.engine->Deactivate(p()), WINBIO_E_DEVICE_FAILURE) << "a failed deactivation is reported";
  rig.endpoint.answerOnce(IOCTL_MOC_DEACTIVATE, FakeEndpoint::fail(STATUS_CANCELLED));
  EXPECT_EQ(rig.engine->Deactivate(p()), WINBIO_E_CANCELED);
  EXPECT_EQ(rig.engine->Deactivate(p()), S_OK) << "the next one reaches the driver";
  EXPECT_EQ(rig.engine->PipelineCleanup(p()), S_OK);
}

TEST_F(EngineControlTest, ExtendedInfoFollowsTheSamplesPerEnrolment) {
  struct {
    uint8_t parameter0;
    ULONG general;
    ULONG center;
  } cases[] = {{13, 12, 7}, {5, 4, 0}, {7, 6, 1}, {6, 5, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.general);
    ASSERT_EQ(rig.engine->Detach(p()), S_OK);
    Attach({c.parameter0, 10, 0, 0, 0, 0, 0, 0});
    WINBIO_EXTENDED_ENGINE_INFO info;
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(rig.engine->QueryExtendedInfo(p(), &info, sizeof info), S_OK);
    EXPECT_EQ(info.GenericEngineCapabilities, 0u);
    EXPECT_EQ(info.Factor, 8u);
    EXPECT_EQ(info.Specific.Fingerprint.Capabilities, 0u);
    const auto& r = info.Specific.Fingerprint.EnrollmentRequirements;
    EXPECT_EQ(r.GeneralSamples, c.general);
    EXPECT_EQ(r.Center, c.center);
    EXPECT_EQ(r.TopEdge + r.BottomEdge + r.LeftEdge + r.RightEdge, 4u);
  }
  WINBIO_EXTENDED_ENGINE_INFO info = {};
  EXPECT_EQ(rig.engine->QueryExtendedInfo(p(), &info, 35), E_INVALIDARG);
  EXPECT_EQ(rig.engine->QueryExtendedInfo(p(), nullptr, 36), E_POINTER);
  ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  EXPECT_EQ(rig.engine->QueryExtendedInfo(p(), &info, 35), E_INVALIDARG) << "the size is checked first";
  EXPECT_EQ(rig.engine->QueryExtendedInfo(p(), &info, 36), WINBIO_E_INVALID_DEVICE_STATE);
}

}  // namespace
