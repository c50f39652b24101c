// A driver edition in the driver host with a simulated sensor, and the requests a test sends it:
// synchronous ones on a handle of their own, overlapped ones (captures) on another.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MocIoctl.h"
#include "platform/core.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

// The parameters of a raw ANSI-381 capture for `purpose`, as the adapters send them.
inline WINBIO_CAPTURE_PARAMETERS CaptureParameters(UCHAR purpose = WINBIO_PURPOSE_IDENTIFY) {
  WINBIO_CAPTURE_PARAMETERS in{};
  in.PayloadSize = sizeof(in);
  in.Purpose = purpose;
  in.Format.Owner = 0x001B;
  in.Format.Type = 0x0401;
  in.Flags = 0x20;
  return in;
}

struct RigReply {
  DWORD error = 0;  // Win32 error, 0 on success
  DWORD information = 0;
  std::vector<uint8_t> out;
};

struct RigCapture {
  OVERLAPPED ov{};
  uint8_t out[161] = {};
  WINBIO_CAPTURE_PARAMETERS in{};
};

class SensorRig : public ::testing::Test {
 protected:
  // The Ulvaren edition unless another deliverable and load name are given.
  void start(const simsensor::SimConfig& config, const char* deliverable = "UlvarenMocWbdi",
             const char* loadName = "UlvarenMocWbdi.dll") {
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(deliverable), loadName), STATUS_SUCCESS);
    sim = simsensor::SimSensor::create(config);
    device = host.plug(sim);
    ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
    syncHandle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    ASSERT_NE(syncHandle, INVALID_HANDLE_VALUE);
    overlappedHandle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(overlappedHandle, INVALID_HANDLE_VALUE);
  }
  static simsensor::SimConfig config(uint8_t capability0 = 0, uint8_t capability1 = 0, uint8_t capability2 = 0) {
    simsensor::SimConfig c;
    c.idVendor = 0x2F12;
    c.capability[0] = capability0;
    c.capability[1] = capability1;
    c.capability[2] = capability2;
    return c;
  }
  void TearDown() override {
    for (auto& c : captures) CloseHandle(c->ov.hEvent);
    if (syncHandle != INVALID_HANDLE_VALUE) CloseHandle(syncHandle);
    if (overlappedHandle != INVALID_HANDLE_VALUE) CloseHandle(overlappedHandle);
    host.unload();
  }

  RigReply send(ULONG code, std::vector<uint8_t> in = {}, DWORD outLength = 0) {
    RigReply r;
    r.out.assign(outLength, 0xCC);
    BOOL ok = DeviceIoControl(syncHandle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              r.out.empty() ? nullptr : r.out.data(), outLength, &r.information, nullptr);
    r.error = ok ? 0 : GetLastError();
    return r;
  }

  RigCapture& capture(UCHAR purpose = WINBIO_PURPOSE_IDENTIFY) {
    captures.push_back(std::make_unique<RigCapture>());
    RigCapture& c = *captures.back();
    c.in = CaptureParameters(purpose);
    c.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(overlappedHandle, IOCTL_BIOMETRIC_CAPTURE_DATA, &c.in, sizeof(c.in), c.out,
                                 sizeof(c.out), nullptr, &c.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    return c;
  }
  DWORD result(RigCapture& c) {
    DWORD n = 0;
    return GetOverlappedResult(overlappedHandle, &c.ov, &n, TRUE) ? 0 : GetLastError();
  }
  bool done(RigCapture& c) { return WaitForSingleObject(c.ov.hEvent, 0) == WAIT_OBJECT_0; }
  // A request on the overlapped handle, waited for: its completion status as the driver gave it
  // (not only the Win32 error it maps to), its information and the output buffer.
  struct RigCompletion {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> out;
  };
  RigCompletion complete(ULONG code, std::vector<uint8_t> in, DWORD outLength, uint8_t fill = 0xCC) {
    RigCompletion r;
    r.out.assign(outLength, fill);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!DeviceIoControl(overlappedHandle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                         r.out.empty() ? nullptr : r.out.data(), outLength, nullptr, &ov)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    DWORD n = 0;
    GetOverlappedResult(overlappedHandle, &ov, &n, TRUE);
    r.status = static_cast<NTSTATUS>(ov.Internal);
    r.information = ov.InternalHigh;
    CloseHandle(ov.hEvent);
    return r;
  }
  bool idles() {
    return platform::test::runUntil([&] { return device->powerState() == platform::umdf::PowerState::Dx; }, 20000);
  }
  // The first parameter byte of each command with this code, in order.
  std::vector<uint8_t> parameters(uint16_t code) {
    std::vector<uint8_t> out;
    for (const auto& e : sim->log().commands(code)) out.push_back(e.block.b2);
    return out;
  }

  platform::hosts::DriverHost host;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE syncHandle = INVALID_HANDLE_VALUE;
  HANDLE overlappedHandle = INVALID_HANDLE_VALUE;
  std::vector<std::unique_ptr<RigCapture>> captures;
};
