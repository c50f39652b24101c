// A small driver linked into the runtime tests: a parallel default queue that is not
// power-managed and a sequential power-managed queue, both handing their requests to hooks that
// each test sets, and a fixture that loads it, plugs one device and opens a handle on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"
#include "wdf.h"

namespace rtdriver {

// What the driver does; RuntimeTest resets every hook before each test.
extern std::function<void(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG)> onRequest;
extern std::function<void(WDFREQUEST)> onCancel;
// EvtIoStop of both queues; when unset the driver leaves the request alone.
extern std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> onStop;
extern std::function<void(WDF_POWER_DEVICE_STATE)> onD0Entry;
extern std::function<void(WDF_POWER_DEVICE_STATE)> onD0Exit;
extern std::function<void()> onReleaseHardware;
extern ULONG idleTimeoutMs;  // 0: no idle settings assigned
extern DEVICE_POWER_STATE idleDxState;  // PowerDeviceUnspecified: the settings' default

extern WDFDEVICE device;
extern WDFQUEUE defaultQueue;
extern WDFQUEUE sequential;
extern std::atomic<WDF_POWER_DEVICE_STATE> lastD0ExitTarget;
extern std::atomic<WDF_POWER_DEVICE_STATE> lastD0EntryPrevious;

// The cancel routine the driver marks requests with (runs onCancel).
void OnCancel(WDFREQUEST request);
void resetHooks();

}  // namespace rtdriver

// Loads the linked driver, plugs one device and opens two handles on it: `handle` for synchronous
// calls and `ovHandle` (FILE_FLAG_OVERLAPPED) for overlapped ones.
class RuntimeRig {
 public:
  void start() {
    ASSERT_EQ(host.loadLinked(FxDriverEntryUm, "RuntimeTest.dll"), 0);
    device = host.plug();
    ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
    handle = open(0);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ovHandle = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(ovHandle, INVALID_HANDLE_VALUE);
  }
  HANDLE open(DWORD flags) const {
    return CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       flags, nullptr);
  }
  void closeHandles() {
    for (HANDLE* h : {&handle, &ovHandle}) {
      if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
      *h = INVALID_HANDLE_VALUE;
    }
  }
  void stop() {
    closeHandles();
    host.unload();
  }
  // A synchronous request on `handle`: the Win32 error, 0 on success.
  DWORD send(ULONG code, DWORD outLen = 0) {
    std::vector<uint8_t> out(outLen);
    DWORD n = 0;
    return DeviceIoControl(handle, code, nullptr, 0, out.empty() ? nullptr : out.data(), outLen, &n, nullptr)
               ? 0
               : GetLastError();
  }

  platform::hosts::DriverHost host;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE ovHandle = INVALID_HANDLE_VALUE;
};

class RuntimeTest : public ::testing::Test, public RuntimeRig {
 protected:
  void SetUp() override { rtdriver::resetHooks(); }
  void TearDown() override { stop(); }
};
