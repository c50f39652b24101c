// A driver edition whose device is stopped (a rebalance, an orderly or a surprise removal) while
// requests arrive: the stop runs on a thread of its own so that the test can act at any moment of
// it, a hook can hold it at each of its steps, and the commands of the restart can be made slow.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SensorRig.h"
#include "simsensor/SensorProtocol.h"

namespace restart_rig {

using simsensor::cmd::kCancelCapture;
using simsensor::cmd::kDeleteTemplate;
using simsensor::cmd::kEnrollBegin;
using simsensor::cmd::kEnrollCommit;
using simsensor::cmd::kSetSensorMode;
using simsensor::cmd::kReadTemplateList;
using simsensor::cmd::kStartCapture;
constexpr uint16_t kCaptureStatus = simsensor::cmd::kGetCaptureStatus;
constexpr uint8_t kCommandEndpoint = 0x01;
constexpr uint8_t kReplyEndpoint = 0x81;

constexpr uint8_t kLongTemplateEntriesBit = 0x01;  // byte 0: a multi-host sensor
constexpr uint8_t kFingerLiftBit = 0x08;           // byte 1
constexpr uint8_t kDisplaySensorModeBit = 0x20;    // byte 1

struct Edition {
  const char* name;
  const char* deliverable;
  const char* loadName;
  uint16_t vendorId;
};
constexpr Edition kEditions[] = {
    {"Ulvaren", "UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12},
    {"Corvanta", "CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10},
};

enum class Stop { Rebalance, Removal, SurpriseRemoval };

inline const char* name(Stop stop) {
  switch (stop) {
    case Stop::Rebalance: return "rebalance";
    case Stop::Removal: return "orderly removal";
    case Stop::SurpriseRemoval: return "surprise removal";
  }
  return "";
}

// A request sent on the overlapped handle and answered whenever the driver answers it.
struct Pending {
  OVERLAPPED ov{};
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
};

class RestartRig : public SensorRig {
 protected:
  void startEdition(const Edition& edition, uint8_t capability0 = 0, uint8_t capability1 = 0) {
    simsensor::SimConfig c = config(capability0, capability1);
    c.idVendor = edition.vendorId;
    c.relaxedEnrollment = true;
    start(c, edition.deliverable, edition.loadName);
    stepCounts.clear();
  }
  // Ends the device and the driver, ready for the next start.
  void restart() {
    endDevice();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
    device = nullptr;
  }
  void TearDown() override { endDevice(); }

  Pending& sendPending(ULONG code, std::vector<uint8_t> in, DWORD outLength) {
    pendings.push_back(std::make_unique<Pending>());
    Pending& p = *pendings.back();
    p.in = std::move(in);
    p.out.assign(outLength, 0);
    p.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!DeviceIoControl(overlappedHandle, code, p.in.empty() ? nullptr : p.in.data(), static_cast<DWORD>(p.in.size()),
                         p.out.empty() ? nullptr : p.out.data(), outLength, nullptr, &p.ov)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    return p;
  }
  Pending& sendCapture() {
    const WINBIO_CAPTURE_PARAMETERS parameters = CaptureParameters();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&parameters);
    return sendPending(IOCTL_BIOMETRIC_CAPTURE_DATA, std::vector<uint8_t>(bytes, bytes + sizeof(parameters)), 161);
  }
  bool answered(Pending& p) { return WaitForSingleObject(p.ov.hEvent, 0) == WAIT_OBJECT_0; }
  // The request's completion status as the driver gave it; waits for it.
  NTSTATUS statusOf(Pending& p) {
    DWORD n = 0;
    GetOverlappedResult(overlappedHandle, &p.ov, &n, TRUE);
    return static_cast<NTSTATUS>(p.ov.Internal);
  }

  void touchFinger() {
    simsensor::Touch touch;
    touch.finger = "right index";
    sim->touch(touch);
  }
  size_t exchanges() { return sim->log().exchanges().size(); }
  // Makes the next transfer on `endpoint` complete `ms` later (an OUT reaches the sensor at once, an
  // IN's answer comes late).
  uint64_t slowNext(uint8_t endpoint, uint64_t ms) {
    return device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(endpoint),
                                           platform::test::FaultRule::times(1),
                                           platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(ms)));
  }
  // Transfers made while the bus was suspended, or outside the device's powered window.
  size_t transfersOnADownBus() {
    return sim->log().violations(simsensor::ViolationKind::Suspended).size() +
           device->usbPort()->recorder().outsidePoweredWindow().size();
  }
  // An enrolment into `slot` on the overlapped handle: the begin, answered, then the commit (a
  // relaxed sensor needs no samples); the commit's status, or the begin's when it failed. Each waits
  // for the one before, since requests forwarded to the sequential queue may reach it out of order.
  NTSTATUS enrol(uint8_t slot) {
    const NTSTATUS begun = statusOf(sendPending(IOCTL_MOC_ENROLL_BEGIN, {slot}, 0));
    if (begun != STATUS_SUCCESS) return begun;
    std::vector<uint8_t> commit(33, 0);
    commit[0] = 1;
    commit[1] = static_cast<uint8_t>(0x40 + slot);
    return statusOf(sendPending(IOCTL_MOC_ENROLL_COMMIT, commit, 0));
  }
  // The slots of the deletion commands from exchange `from` on that came after the enrolment begin
  // into `slot`.
  size_t deletionsAfterBegin(size_t from, uint8_t slot) {
    auto all = sim->log().exchanges();
    bool begun = false;
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].code() == kEnrollBegin && all[i].block.b2 == slot) begun = true;
      if (begun && all[i].code() == kDeleteTemplate && (all[i].block.b2 == slot || all[i].block.b2 == 255)) n++;
    }
    return n;
  }
  // The codes of the exchanges [from, to).
  std::vector<uint16_t> codes(size_t from, size_t to) {
    std::vector<uint16_t> out;
    auto all = sim->log().exchanges();
    for (size_t i = from; i < to && i < all.size(); ++i) out.push_back(all[i].code());
    return out;
  }
  // The slots of the deletion commands from exchange `from` on, in order.
  std::vector<uint8_t> deletedFrom(size_t from) {
    std::vector<uint8_t> out;
    auto all = sim->log().exchanges();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].code() == kDeleteTemplate) out.push_back(all[i].block.b2);
    return out;
  }

  // Runs the stop on a thread of its own; waitStop() waits for the whole sequence (and a restart).
  void beginStop(Stop stop) {
    stopKind = stop;
    stopThread = CreateThread(nullptr, 0, StopRoutine, this, 0, nullptr);
    ASSERT_NE(stopThread, nullptr);
  }
  void waitStop() {
    if (stopThread == nullptr) return;
    WaitForSingleObject(stopThread, INFINITE);
    CloseHandle(stopThread);
    stopThread = nullptr;
  }

  // Records the exchange count at each step of the stop (the first time it comes); holds the stop at
  // `holdAt` (a step name, or its beginning) until release(); makes every command of the restart's
  // start sequence take `slowMs` on the bus.
  void watchSteps(const std::string& holdAt = "", uint64_t slowMs = 0) {
    holdStep = holdAt;
    held = false;
    slowCommandsMs = slowMs;
    go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    device->setStepHook([this](const std::string& step) {
      {
        std::lock_guard<std::mutex> lk(stepMu);
        bool seen = false;
        for (const auto& s : stepCounts) seen = seen || s.first == step;
        if (!seen) stepCounts.emplace_back(step, exchanges());
      }
      if (slowCommandsMs != 0 && step == "EvtDevicePrepareHardware")
        slowFault = device->usbPort()->faults().arm(
            platform::usb::UsbFaultMatch::onEndpoint(kCommandEndpoint), platform::test::FaultRule::always(),
            platform::usb::UsbFaultAction::delayBy(platform::core::msToTicks(slowCommandsMs)));
      if (slowCommandsMs != 0 && step.rfind("EvtDeviceD0Entry", 0) == 0) device->usbPort()->faults().disarm(slowFault);
      if (!holdStep.empty() && !held.load() && step.rfind(holdStep, 0) == 0) {
        held = true;
        WaitForSingleObject(go, INFINITE);
      }
    });
  }
  bool heldAtStep() { return platform::test::runUntil([&] { return held.load(); }, 60000); }
  void release() { SetEvent(go); }
  void unwatchSteps() {
    if (device != nullptr) device->setStepHook(nullptr);
    if (go != nullptr) CloseHandle(go);
    go = nullptr;
  }
  // The exchange count when the step (or the first one starting with it) came; `otherwise` when it
  // never came.
  size_t exchangesAt(const std::string& step, size_t otherwise) {
    std::lock_guard<std::mutex> lk(stepMu);
    for (const auto& s : stepCounts)
      if (s.first.rfind(step, 0) == 0) return s.second;
    return otherwise;
  }
  bool stepCame(const std::string& step) { return exchangesAt(step, SIZE_MAX) != SIZE_MAX; }

  std::vector<std::unique_ptr<Pending>> pendings;

 private:
  // A stop still held at its step (a test that failed there) goes on and ends first.
  void endDevice() {
    if (go != nullptr) SetEvent(go);
    waitStop();
    unwatchSteps();
    for (auto& p : pendings) CloseHandle(p->ov.hEvent);
    pendings.clear();
    SensorRig::TearDown();
  }

  static DWORD WINAPI StopRoutine(LPVOID parameter) {
    auto* self = static_cast<RestartRig*>(parameter);
    switch (self->stopKind) {
      case Stop::Rebalance: self->device->rebalance(); break;
      case Stop::Removal: self->device->remove(); break;
      case Stop::SurpriseRemoval: self->device->surpriseRemove(); break;
    }
    return 0;
  }

  Stop stopKind = Stop::Rebalance;
  HANDLE stopThread = nullptr;
  std::string holdStep;
  std::atomic<bool> held{false};
  uint64_t slowCommandsMs = 0;
  uint64_t slowFault = 0;
  HANDLE go = nullptr;
  std::mutex stepMu;
  std::vector<std::pair<std::string, size_t>> stepCounts;
};

}  // namespace restart_rig
