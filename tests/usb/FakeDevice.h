// A scripted USB device for the port's tests: bulk OUT 0x01 keeps what it receives, bulk IN
// 0x81 and interrupt IN 0x83 deliver what the test queues (a read waits until then), endpoint 0
// answers every request with one scripted reply.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/usb/UsbDeviceBackend.h"

class FakeDevice : public platform::usb::UsbDeviceBackend {
 public:
  FakeDevice() {
    using platform::usb::EndpointType;
    desc.idVendor = 0x1234;
    desc.idProduct = 0x5678;
    desc.bcdDevice = 0x0102;
    desc.serial = "FAKE1";
    desc.traits = 0x6;
    desc.interfaces.push_back({0, 0, 0xFF,
                               {{0x01, EndpointType::Bulk, 512, 0},
                                {0x81, EndpointType::Bulk, 512, 0},
                                {0x83, EndpointType::Interrupt, 8, 4}}});
  }

  platform::usb::DeviceDescriptor descriptor() const override { return desc; }

  NTSTATUS bulkOut(uint8_t, const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lk(mu);
    if (gone) return STATUS_NO_SUCH_DEVICE;
    received.emplace_back(data, data + length);
    return STATUS_SUCCESS;
  }

  uint64_t submitIn(uint8_t ep, size_t, platform::usb::InCompletion completion) override {
    std::unique_lock<std::mutex> lk(mu);
    uint64_t token = ++next;
    lastCompletion = completion;
    if (gone) {
      lk.unlock();
      completion(STATUS_NO_SUCH_DEVICE, {});
      return token;
    }
    auto& q = queued[ep];
    if (!q.empty()) {
      auto bytes = std::move(q.front());
      q.pop_front();
      lk.unlock();
      completion(STATUS_SUCCESS, std::move(bytes));
      return token;
    }
    pending[token] = {ep, std::move(completion)};
    return token;
  }

  void cancelIn(uint8_t, uint64_t token) override {
    std::unique_lock<std::mutex> lk(mu);
    auto it = pending.find(token);
    if (it == pending.end()) return;
    auto completion = std::move(it->second.second);
    pending.erase(it);
    cancelled++;
    lk.unlock();
    completion(STATUS_CANCELLED, {});
  }

  std::optional<platform::usb::ControlReply> control(const platform::usb::SetupPacket& setup,
                                                     const std::vector<uint8_t>& dataOut) override {
    std::lock_guard<std::mutex> lk(mu);
    setups.push_back(setup);
    controlData.push_back(dataOut);
    return controlReply;
  }

  NTSTATUS resetPipe(uint8_t ep) override {
    std::lock_guard<std::mutex> lk(mu);
    resets.push_back(ep);
    return STATUS_SUCCESS;
  }

  void suspend(bool armWake) override {
    std::lock_guard<std::mutex> lk(mu);
    suspendedWithWake = armWake;
  }
  void resume() override {}

  // Test side: data for the next read of `ep` (or the read already waiting).
  void send(uint8_t ep, std::vector<uint8_t> bytes) {
    std::unique_lock<std::mutex> lk(mu);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->second.first != ep) continue;
      auto completion = std::move(it->second.second);
      pending.erase(it);
      lk.unlock();
      completion(STATUS_SUCCESS, std::move(bytes));
      return;
    }
    queued[ep].push_back(std::move(bytes));
  }

  // Test side: the device drops off the bus.
  void unplug() {
    std::vector<platform::usb::InCompletion> failing;
    {
      std::lock_guard<std::mutex> lk(mu);
      gone = true;
      for (auto& [token, p] : pending) failing.push_back(std::move(p.second));
      pending.clear();
    }
    for (auto& c : failing) c(STATUS_NO_SUCH_DEVICE, {});
    notifyDetach();
  }

  void plugBackIn() {
    {
      std::lock_guard<std::mutex> lk(mu);
      gone = false;
    }
    notifyAttach();
  }

  void signalRemoteWake() { notifyRemoteWake(); }

  size_t pendingReads() {
    std::lock_guard<std::mutex> lk(mu);
    return pending.size();
  }

  platform::usb::DeviceDescriptor desc;
  std::mutex mu;
  bool gone = false;
  std::vector<std::vector<uint8_t>> received;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> queued;
  std::map<uint64_t, std::pair<uint8_t, platform::usb::InCompletion>> pending;
  platform::usb::InCompletion lastCompletion;
  std::optional<platform::usb::ControlReply> controlReply = platform::usb::ControlReply{};
  std::vector<platform::usb::SetupPacket> setups;
  std::vector<std::vector<uint8_t>> controlData;
  std::vector<uint8_t> resets;
  std::optional<bool> suspendedWithWake;
  size_t cancelled = 0;
  uint64_t next = 0;
};
