// The host side of the sensor protocol for tests: a simulated sensor on a USB port, and the
// exchanges run the way the driver runs them (block, optional data phase, zeroed 5-byte status;
// 30 s per bulk transfer, the failing pipe reset after a failure, 5 s per control transfer).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"

namespace simtest {

using platform::core::Ticks;
using simsensor::CommandBlock;

constexpr Ticks kBulkTimeout = 30000 * platform::core::kTicksPerMs;
constexpr Ticks kControlTimeout = 5000 * platform::core::kTicksPerMs;

struct Exchange {
  NTSTATUS result = STATUS_SUCCESS;  // the first failing transfer's status
  int failedPhase = 0;               // 1 block, 2 data OUT, 3 data IN, 4 status
  uint8_t status = 0xFF;
  uint32_t detail = 0;
  std::vector<uint8_t> reply;
};

struct VendorResult {
  NTSTATUS result = STATUS_SUCCESS;
  std::vector<uint8_t> data;
};

struct HostEvents : platform::usb::HostListener {
  std::atomic<int> detaches{0}, attaches{0}, wakes{0};
  std::atomic<Ticks> lastAttach{0};
  void onDetach() override { detaches++; }
  void onAttach() override {
    lastAttach = platform::core::now();
    attaches++;
  }
  void onRemoteWake() override { wakes++; }
};

class SensorHost {
 public:
  explicit SensorHost(simsensor::SimConfig config = simsensor::SimConfig{})
      : sim(simsensor::SimSensor::create(std::move(config))), port(sim, "usb1") {
    port.setPowered(true);
    port.setHostListener(&events);
  }
  ~SensorHost() { port.setHostListener(nullptr); }

  NTSTATUS write(const std::vector<uint8_t>& bytes) {
    NTSTATUS st = port.transferOut(0x01, bytes.data(), bytes.size(), kBulkTimeout, nullptr);
    if (!NT_SUCCESS(st)) port.resetPipe(0x01, kBulkTimeout);
    return st;
  }
  NTSTATUS read(size_t length, std::vector<uint8_t>* got) {
    std::vector<uint8_t> buf(length, 0);
    size_t moved = 0;
    NTSTATUS st = port.transferIn(0x81, buf.data(), buf.size(), kBulkTimeout, &moved);
    if (!NT_SUCCESS(st)) port.resetPipe(0x81, kBulkTimeout);
    if (got != nullptr) *got = buf;  // zero-filled past what came
    return st;
  }

  // One exchange. `data` goes out as the OUT data phase whatever the block announces (so tests
  // can send a wrong length); an IN phase of block.length bytes is read when the block announces it.
  Exchange exchange(const CommandBlock& block, const std::vector<uint8_t>& data = {}) {
    Exchange x;
    auto b = block.encode();
    if (!NT_SUCCESS(x.result = write(std::vector<uint8_t>(b.begin(), b.end())))) return x.failedPhase = 1, x;
    if (block.announcesOut() && !data.empty()) {
      if (!NT_SUCCESS(x.result = write(data))) return x.failedPhase = 2, x;
    } else if (block.announcesIn() && !block.announcesOut() && block.length != 0) {
      if (!NT_SUCCESS(x.result = read(block.length, &x.reply))) return x.failedPhase = 3, x;
    }
    std::vector<uint8_t> sb;
    if (!NT_SUCCESS(x.result = read(simsensor::kStatusBlockSize, &sb))) return x.failedPhase = 4, x;
    auto parsed = simsensor::StatusBlock::parse(sb.data(), sb.size());
    x.status = parsed.status;
    x.detail = parsed.detail;
    return x;
  }

  Exchange command(uint16_t code, uint8_t b2 = 0, uint16_t length = 0, const std::vector<uint8_t>& data = {}) {
    return exchange(CommandBlock::make(code, b2, 0, length), data);
  }

  VendorResult vendor(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                      std::vector<uint8_t> data = {}) {
    VendorResult r;
    platform::usb::SetupPacket s{bmRequestType, bRequest, wValue, wIndex, wLength};
    if ((bmRequestType & 0x80) != 0) data.assign(wLength, 0);
    size_t moved = 0;
    r.result = port.controlTransfer(s, data.data(), data.size(), kControlTimeout, &moved);
    if ((bmRequestType & 0x80) != 0) r.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved));
    return r;
  }

  std::shared_ptr<simsensor::SimSensor> sim;
  platform::usb::UsbPort port;
  HostEvents events;
};

// Runtime checks are expected in this scope: collected instead of failing the test.
struct ViolationCapture {
  ViolationCapture() {
    platform::test::clearViolations();
    platform::test::setFailureHandler([](const std::string&) {});
  }
  ~ViolationCapture() {
    platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  }
  size_t count() const { return platform::test::violations().size(); }
};

}  // namespace simtest
