// Requests of one pipeline that are outstanding at the same time, through an adapter deliverable
// loaded by the service host on a scripted reader that keeps chosen requests pending: two
// privileged engine relays from two threads, and a capture started while a privileged sensor
// relay is outstanding. Each request has an OVERLAPPED of its own, so each completes with its own
// bytes and the stand-in reports no OVERLAPPED in use twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "platform/test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::hosts::ControlUnitResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

constexpr const char* kDeliverable = "OskoryMocAdapter";

// Requests with a held code stay pending until the test completes them with release().
class HoldingEndpoint : public FakeEndpoint {
 public:
  void hold(ULONG code) {
    std::lock_guard<std::mutex> lk(mu_);
    codes_.insert(code);
  }
  void submit(const std::shared_ptr<platform::iomgr::IoRequest>& request) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (codes_.count(request->code) != 0) {
        held_.push_back(request);
        return;
      }
    }
    FakeEndpoint::submit(request);
  }
  size_t held() const {
    std::lock_guard<std::mutex> lk(mu_);
    return held_.size();
  }
  // Completes the held request with `code` with `reply`.
  void release(ULONG code, const Bytes& reply) {
    std::shared_ptr<platform::iomgr::IoRequest> request;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = std::find_if(held_.begin(), held_.end(), [code](const auto& r) { return r->code == code; });
      ASSERT_NE(it, held_.end()) << "no request 0x" << std::hex << code << " is held";
      request = *it;
      held_.erase(it);
    }
    const size_t n = std::min(reply.size(), request->outLen);
    std::memcpy(request->output.data(), reply.data(), n);
    platform::iomgr::complete(request, STATUS_SUCCESS, n);
  }
  // Cancels whatever is still held, so that a case that stopped early leaves no caller waiting.
  void releaseAll() {
    std::vector<std::shared_ptr<platform::iomgr::IoRequest>> held;
    {
      std::lock_guard<std::mutex> lk(mu_);
      held.swap(held_);
    }
    for (auto& request : held) platform::iomgr::complete(request, STATUS_CANCELLED, 0);
  }

 private:
  mutable std::mutex mu_;
  std::set<ULONG> codes_;
  std::vector<std::shared_ptr<platform::iomgr::IoRequest>> held_;
};

// One privileged control unit called on a thread of its own, as the framework may call it.
struct Relay {
  ServicePipeline* unit;
  ULONG role;
  ULONG code;
  Bytes send;
  SIZE_T receiveSize;
  ControlUnitResult result;

  static DWORD WINAPI Run(LPVOID self) {
    auto* r = static_cast<Relay*>(self);
    r->result = r->unit->controlUnit(r->role, true, r->code, r->send, r->receiveSize);
    return 0;
  }
};

class RelayOverlapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearViolations();
    endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x11)));
    endpoint.answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({9, 10, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(kDeliverable), std::string(kDeliverable) + ".dll"), S_OK);
    unit = host.openPipeline(endpoint.link());
    ASSERT_NE(unit, nullptr);
  }
  void TearDown() override {
    endpoint.releaseAll();
    FinishAll();
    unit.reset();
    host.unload();
    EXPECT_TRUE(platform::test::violations().empty());
  }
  // A relay on a thread of its own, kept by the fixture; the case waits for it with FinishAll, or
  // TearDown does.
  Relay& Start(ULONG role, ULONG code, Bytes send, SIZE_T receiveSize) {
    Relay& relay = relays_.emplace_back(Relay{unit.get(), role, code, std::move(send), receiveSize, {}});
    HANDLE thread = CreateThread(nullptr, 0, Relay::Run, &relay, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) threads_.push_back(thread);
    return relay;
  }
  void Finish(HANDLE thread) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  void FinishAll() {
    for (HANDLE thread : threads_) Finish(thread);
    threads_.clear();
  }

  HoldingEndpoint endpoint;
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
  std::deque<Relay> relays_;
  std::vector<HANDLE> threads_;
};

TEST_F(RelayOverlapTest, TwoEngineRelaysAtOnceEachCompleteWithTheirOwnBytes) {
  ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Attach(p); }), S_OK);
  endpoint.hold(IOCTL_MOC_FLASH_FILE);
  endpoint.hold(IOCTL_MOC_FLASH_FILE_RECHECK);
  const Relay& flash = Start(WINBIO_ADAPTER_TYPE_ENGINE, IOCTL_MOC_FLASH_FILE, {0x01}, 8);
  const Relay& recheck = Start(WINBIO_ADAPTER_TYPE_ENGINE, IOCTL_MOC_FLASH_FILE_RECHECK, {0x02}, 8);
  ASSERT_TRUE(platform::test::runUntil([&] { return endpoint.held() == 2; }));
  // Completed in the other order than sent.
  endpoint.release(IOCTL_MOC_FLASH_FILE_RECHECK, {0xB1, 0xB2});
  endpoint.release(IOCTL_MOC_FLASH_FILE, {0xA1, 0xA2, 0xA3});
  FinishAll();
  EXPECT_EQ(flash.result.result, S_OK);
  EXPECT_EQ(flash.result.operationStatus, 0u);
  EXPECT_EQ(flash.result.received, (Bytes{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(recheck.result.result, S_OK);
  EXPECT_EQ(recheck.result.operationStatus, 0u);
  EXPECT_EQ(recheck.result.received, (Bytes{0xB1, 0xB2}));
  EXPECT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Detach(p); }), S_OK);
}

TEST_F(RelayOverlapTest, ACaptureStartsBesideAnOutstandingSensorRelay) {
  WINBIO_SENSOR_ATTRIBUTES attributes = {};
  attributes.PayloadSize = sizeof attributes;
  attributes.SensorType = WINBIO_TYPE_FINGERPRINT;
  attributes.SupportedFormatEntries = 1;
  attributes.SupportedFormat[0] = {WINBIO_ANSI_381_FORMAT_OWNER, WINBIO_ANSI_381_FORMAT_TYPE};
  Bytes attributeBytes(sizeof attributes);
  std::memcpy(attributeBytes.data(), &attributes, sizeof attributes);
  endpoint.answer(IOCTL_BIOMETRIC_GET_ATTRIBUTES, FakeEndpoint::bytes(attributeBytes));
  endpoint.answer(IOCTL_MOC_CHECK_SAMPLE, FakeEndpoint::bytes(Bytes(9, 0)));
  endpoint.answer(IOCTL_MOC_SAMPLE_OUTCOME, FakeEndpoint::bytes({}));
  ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->SensorInterface->Attach(p); }), S_OK);
  ASSERT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Attach(p); }), S_OK);
  endpoint.hold(IOCTL_MOC_GET_VERSIONS);
  endpoint.hold(IOCTL_BIOMETRIC_CAPTURE_DATA);

  const Relay& versions = Start(WINBIO_ADAPTER_TYPE_SENSOR, IOCTL_MOC_GET_VERSIONS, {}, 32);
  ASSERT_TRUE(platform::test::runUntil([&] { return endpoint.held() == 1; }));
  // The capture starts while the relay is outstanding; both are then outstanding together.
  unit->beginCapture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_TRUE(platform::test::runUntil([&] { return endpoint.held() == 2; }, 5000))
      << "the capture request did not reach the driver";
  endpoint.release(IOCTL_BIOMETRIC_CAPTURE_DATA, CaptureRecord());
  const auto capture = unit->endCapture();
  EXPECT_EQ(capture.start, S_OK);
  EXPECT_EQ(capture.finish, S_OK);
  EXPECT_EQ(capture.push, S_OK);
  Bytes report(32);
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(0x40 + i);
  endpoint.release(IOCTL_MOC_GET_VERSIONS, report);
  FinishAll();
  EXPECT_EQ(versions.result.result, S_OK);
  EXPECT_EQ(versions.result.received, report);

  EXPECT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->EngineInterface->Detach(p); }), S_OK);
  EXPECT_EQ(unit->run([](PWINBIO_PIPELINE p) { return p->SensorInterface->Detach(p); }), S_OK);
}

}  // namespace
