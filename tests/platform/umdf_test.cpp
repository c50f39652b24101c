// The mini driver runtime and the I/O manager, driven by a small driver linked into the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ViolationCapture.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"
#include "platform/win32_test.h"
#include "runtime_driver.h"
#include "wdf.h"
#include "win32_files.h"

using platform::umdf::DevicePhase;
using platform::umdf::PowerState;

namespace {

using namespace rtdriver;

// Every status the product completes with (and the runtime's own), as Windows maps them.
TEST(StatusMapping, FixedTable) {
  struct {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {static_cast<NTSTATUS>(0x80070057), ERROR_INVALID_PARAMETER},  // E_INVALIDARG
      {static_cast<NTSTATUS>(0x80070001), ERROR_INVALID_FUNCTION},   // HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)
      {static_cast<NTSTATUS>(0x800710DF), ERROR_DEVICE_NOT_AVAILABLE},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_DATA_ERROR, ERROR_CRC},
      {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_MEMORY_NOT_ALLOCATED, ERROR_INVALID_ADDRESS},
      {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_NO_SUCH_DEVICE, ERROR_NO_SUCH_DEVICE},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_REQUEST_NOT_ACCEPTED, ERROR_REQ_NOT_ACCEP},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {static_cast<NTSTATUS>(0x8009800B), ERROR_MR_MID_NOT_FOUND},  // the driver's second-capture code
      {static_cast<NTSTATUS>(0xFFFFFF79), ERROR_MR_MID_NOT_FOUND},  // a negative library code
  };
  for (auto& c : cases)
    EXPECT_EQ(platform::iomgr::win32ErrorFromStatus(c.status), c.error) << std::hex << c.status;
}

// A warning status returns FALSE with its error and, unlike an error, the bytes that fitted: so
// STATUS_BUFFER_OVERFLOW comes back as ERROR_MORE_DATA with the data, synchronous or overlapped.
TEST_F(RuntimeTest, BufferOverflowReturnsMoreDataWithTheBytes) {
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    PVOID out = nullptr;
    size_t n = 0;
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, 4, &out, &n), STATUS_SUCCESS);
    std::memcpy(out, "\x11\x22\x33\x44", 4);
    WdfRequestCompleteWithInformation(r, STATUS_BUFFER_OVERFLOW, 4);
  };
  start();
  uint8_t out[4] = {};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(handle, 0x440100, nullptr, 0, out, sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[3], 0x44);

  uint8_t outOv[4] = {};
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, outOv, sizeof outOv, nullptr, &ov));
  n = 0;
  EXPECT_FALSE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ov.InternalHigh, 4u);
  EXPECT_EQ(outOv[0], 0x11);
  CloseHandle(ov.hEvent);
}

TEST_F(RuntimeTest, BufferedCopiesInAndOut) {
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t outLen, size_t inLen, ULONG code) {
    PVOID in = nullptr;
    PVOID out = nullptr;
    size_t n = 0;
    EXPECT_EQ(code, 0x440100u);
    EXPECT_EQ(WdfRequestRetrieveInputBuffer(r, inLen + 1, &in, &n), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(WdfRequestRetrieveInputBuffer(r, inLen, &in, &n), STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestRetrieveOutputBuffer(r, outLen, &out, &n), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(out)[0], 0) << "the output buffer starts zeroed";
    for (size_t i = 0; i < 3; ++i) static_cast<uint8_t*>(out)[i] = static_cast<uint8_t*>(in)[i] + 1;
    WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 3);
  };
  start();
  uint8_t buffer[8] = {1, 2, 3, 9, 9, 9, 9, 9};  // input and output may be the same buffer
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(handle, 0x440100, buffer, 3, buffer, 8, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(buffer[2], 4);
  EXPECT_EQ(buffer[3], 9) << "only `information` bytes come back";
}

TEST_F(RuntimeTest, FailureStatusReturnsNoData) {
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    PVOID out = nullptr;
    size_t n = 0;
    WdfRequestRetrieveOutputBuffer(r, 1, &out, &n);
    static_cast<uint8_t*>(out)[0] = 0x55;
    WdfRequestCompleteWithInformation(r, static_cast<NTSTATUS>(0x8009800Bu), 0);
  };
  start();
  uint8_t out[4] = {};
  DWORD n = 7;
  EXPECT_FALSE(DeviceIoControl(handle, 0x440100, nullptr, 0, out, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(out[0], 0);
}

TEST_F(RuntimeTest, UnmarkAfterTheCancelRoutineWasClaimedReportsCancelled) {
  static std::atomic<WDFREQUEST> held{nullptr};
  static HANDLE cancelRan;
  cancelRan = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    EXPECT_EQ(WdfRequestMarkCancelableEx(r, OnCancel), STATUS_SUCCESS);
    held = r;
  };
  onCancel = [](WDFREQUEST r) {
    // The completing side lost the race: its unmark must say so, and only the routine completes.
    EXPECT_EQ(WdfRequestUnmarkCancelable(r), STATUS_CANCELLED);
    WdfRequestComplete(r, STATUS_CANCELLED);
    SetEvent(cancelRan);
  };
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  ASSERT_TRUE(platform::test::runUntil([] { return held != nullptr; }));
  EXPECT_TRUE(CancelIoEx(ovHandle, &ov));
  EXPECT_EQ(WaitForSingleObject(cancelRan, 1000), WAIT_OBJECT_0);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  CloseHandle(cancelRan);
}

TEST_F(RuntimeTest, CancelBeforeMarkingIsRemembered) {
  static HANDLE proceed;
  proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    WaitForSingleObject(proceed, INFINITE);
    NTSTATUS s = WdfRequestMarkCancelableEx(r, OnCancel);
    EXPECT_EQ(s, STATUS_CANCELLED);
    WdfRequestComplete(r, s);
  };
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  platform::test::runFor(1);
  EXPECT_TRUE(CancelIoEx(ovHandle, nullptr));
  SetEvent(proceed);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  CloseHandle(proceed);
}

TEST_F(RuntimeTest, StopIdleWaitsForFullPowerAndIdleResumes) {
  idleTimeoutMs = 2000;
  static std::atomic<NTSTATUS> stopStatus;
  static std::atomic<PowerState> seen;
  static platform::umdf::RuntimeDevice* dev;
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    stopStatus = WdfDeviceStopIdle(rtdriver::device, TRUE);
    seen = dev->powerState();
    if (NT_SUCCESS(stopStatus)) WdfDeviceResumeIdle(rtdriver::device);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  start();
  dev = device;
  platform::test::runFor(1999);
  EXPECT_EQ(device->powerState(), PowerState::D0);
  platform::test::runFor(2);
  EXPECT_EQ(device->powerState(), PowerState::Dx) << "idles after the time-out";
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(handle, 0x440100, nullptr, 0, nullptr, 0, &n, nullptr) ||
              GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(platform::test::runUntil([&] { return device->powerReferences() == 0 && device->idleTimerArmed(); }));
  EXPECT_EQ(stopStatus, STATUS_SUCCESS);
  EXPECT_EQ(seen, PowerState::D0);
  EXPECT_TRUE(device->expireIdle());
  EXPECT_EQ(device->powerState(), PowerState::Dx);
  EXPECT_FALSE(device->expireIdle()) << "no timer armed in low power";
}

TEST_F(RuntimeTest, ClosingTheHandleCancelsItsRequests) {
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) { WdfRequestMarkCancelableEx(r, OnCancel); };
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  platform::test::runFor(1);
  CloseHandle(ovHandle);
  ovHandle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
  CloseHandle(ov.hEvent);
}

TEST_F(RuntimeTest, SystemSleepHoldsPowerManagedRequestsUntilResume) {
  static std::atomic<int> served{0};
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q == sequential) {
      served++;
      WdfRequestComplete(r, STATUS_SUCCESS);
    } else {
      WdfRequestForwardToIoQueue(r, sequential);
    }
  };
  start();
  device->systemSleep(PowerActionSleep);
  EXPECT_EQ(device->powerState(), PowerState::Dx);
  EXPECT_EQ(lastD0ExitTarget.load(), WdfPowerDeviceD3) << "without Sx wake the device sleeps in D3";
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  platform::test::runFor(100);
  EXPECT_EQ(served.load(), 0) << "nothing reaches a power-managed queue while the system sleeps";
  device->systemResume();
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(device->powerState(), PowerState::D0);
  CloseHandle(ov.hEvent);
}

// A sequential queue presents the next request only once the previous one is completed and its
// callback returned, also when the request came forwarded from another queue's callback (which
// returned long before) and another thread completes it while the sequential callback still runs.
TEST_F(RuntimeTest, SequentialQueueWaitsForTheCallbackOfAForwardedRequest) {
  static std::atomic<WDFREQUEST> toComplete{nullptr};
  static std::atomic<bool> firstCallbackDone{false};
  static std::atomic<bool> overlapped{false};
  static std::atomic<int> presented{0};
  toComplete = nullptr;
  firstCallbackDone = false;
  overlapped = false;
  presented = 0;
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q != sequential) {
      WdfRequestForwardToIoQueue(r, sequential);
      return;
    }
    if (++presented == 1) {
      toComplete = r;  // completed by the test's helper thread in 10 ms
      Sleep(100);
      firstCallbackDone = true;
    } else {
      overlapped = !firstCallbackDone;
      WdfRequestComplete(r, STATUS_SUCCESS);
    }
  };
  start();
  HANDLE helper = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    while (toComplete == nullptr) Sleep(1);
    Sleep(10);
    WdfRequestComplete(toComplete, STATUS_SUCCESS);
    return 0;
  }, nullptr, 0, nullptr);
  OVERLAPPED ov[2] = {};
  for (auto& o : ov) {
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &o));
  }
  DWORD n = 0;
  for (auto& o : ov) {
    EXPECT_TRUE(GetOverlappedResult(ovHandle, &o, &n, TRUE));
    CloseHandle(o.hEvent);
  }
  EXPECT_EQ(presented.load(), 2);
  EXPECT_FALSE(overlapped.load()) << "the second request was presented while the first one's callback ran";
  WaitForSingleObject(helper, INFINITE);
  CloseHandle(helper);
}

// Requests are presented on threads the runtime reuses: one request at a time, each sent once the
// clock moved (so every thread was idle again), needs one thread. A callback that blocks does not
// hold up the others: the pool grows while every thread is taken.
TEST_F(RuntimeTest, RequestsArePresentedOnReusedThreadsAndABlockedCallbackHoldsUpNoOther) {
  static std::mutex mu;
  static std::set<DWORD> threads;
  static HANDLE released = nullptr;
  threads.clear();
  released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
    {
      std::lock_guard<std::mutex> lk(mu);
      threads.insert(GetCurrentThreadId());
    }
    if (code == 0x440104) WaitForSingleObject(released, INFINITE);  // held until the next one came
    if (code == 0x440108) SetEvent(released);
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(send(0x440100), 0u);
    Sleep(1);
  }
  EXPECT_EQ(threads.size(), 1u);

  OVERLAPPED held = {};
  held.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440104, nullptr, 0, nullptr, 0, nullptr, &held));
  EXPECT_EQ(send(0x440108), 0u) << "presented while the other callback blocks";
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(ovHandle, &held, &n, TRUE));
  CloseHandle(held.hEvent);
  CloseHandle(released);
}

// The idle low-power state is the idle setting's (D2 here) also after a system sleep went to D3,
// D0Entry reports the state the device really left, and the system action is visible only during
// the sleep's and the resume's callbacks.
TEST_F(RuntimeTest, SystemSleepThenIdleUsesTheIdleStateAndShowsTheActionOnlyInTransitions) {
  static std::mutex mu;
  static std::vector<std::string> seen;
  seen.clear();
  auto note = [](const char* what, WDF_POWER_DEVICE_STATE state) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::string(what) + " D" + std::to_string(state - WdfPowerDeviceD0) + " action " +
                   std::to_string(WdfDeviceGetSystemPowerAction(rtdriver::device)));
  };
  static decltype(note) noteFn = note;
  onD0Exit = [](WDF_POWER_DEVICE_STATE target) { noteFn("exit", target); };
  onD0Entry = [](WDF_POWER_DEVICE_STATE previous) { noteFn("entry", previous); };
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q == sequential)
      WdfRequestComplete(r, STATUS_SUCCESS);
    else
      WdfRequestForwardToIoQueue(r, sequential);  // powers the device up
  };
  idleTimeoutMs = 1000;
  idleDxState = PowerDeviceD2;
  start();
  seen.clear();
  ASSERT_EQ(platform::umdf::powerPolicyOf(device).idleDxState, WdfPowerDeviceD2);

  // A sleep with a power reference held: the resume powers the device up within the transition.
  ASSERT_EQ(WdfDeviceStopIdle(rtdriver::device, TRUE), STATUS_SUCCESS);
  device->systemSleep(PowerActionSleep);
  EXPECT_EQ(WdfDeviceGetSystemPowerAction(rtdriver::device), PowerActionNone) << "asleep, between transitions";
  device->systemResume();
  EXPECT_EQ(device->powerState(), PowerState::D0);
  EXPECT_EQ(WdfDeviceGetSystemPowerAction(rtdriver::device), PowerActionNone);
  WdfDeviceResumeIdle(rtdriver::device);
  ASSERT_TRUE(device->expireIdle());

  // A sleep without a reference: the device stays low until a request needs it.
  ASSERT_EQ(send(0x440100), 0u);
  device->systemSleep(PowerActionHibernate);
  device->systemResume();
  EXPECT_EQ(device->powerState(), PowerState::Dx);
  ASSERT_EQ(send(0x440100), 0u);
  ASSERT_TRUE(device->expireIdle());
  ASSERT_EQ(send(0x440100), 0u);

  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "exit D3 action 2", "entry D3 action 2",   // sleep and resume
                      "exit D2 action 0",                         // idle
                      "entry D2 action 0",                        // a request
                      "exit D3 action 3",                         // hibernate; the resume leaves it low
                      "entry D3 action 0",                        // a request
                      "exit D2 action 0", "entry D2 action 0"}));  // idle and a request
}

// The default queue is not power-managed: a rebalance leaves it presenting (no EvtIoStop for what
// the driver holds), a request arriving while the hardware is released is presented and answered
// by the driver, and only the removal stops and purges the queue.
TEST_F(RuntimeTest, RebalanceKeepsTheDefaultQueuePresentingUntilRemoval) {
  static std::atomic<WDFREQUEST> kept;
  static std::atomic<int> stops;
  static std::atomic<ULONG> stopFlags;
  static std::atomic<bool> presentedWhileReleased;
  static platform::umdf::RuntimeDevice* dev;
  static HANDLE answered;
  static HANDLE ov2Handle;
  static OVERLAPPED ov2;
  kept = nullptr;
  stops = 0;
  stopFlags = 0;
  presentedWhileReleased = false;
  answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
    if (code == 0x440100) {  // kept by the driver, cancelable
      EXPECT_EQ(WdfRequestMarkCancelableEx(r, OnCancel), STATUS_SUCCESS);
      kept = r;
      return;
    }
    presentedWhileReleased = dev->phase() == DevicePhase::Stopping;
    WdfRequestComplete(r, STATUS_NOT_SUPPORTED);  // what this driver answers without hardware
    SetEvent(answered);
  };
  onStop = [](WDFQUEUE, WDFREQUEST r, ULONG flags) {
    stops++;
    stopFlags = flags;
    if (WdfRequestUnmarkCancelable(r) == STATUS_SUCCESS) WdfRequestComplete(r, STATUS_CANCELLED);
  };
  onReleaseHardware = [] {
    if (ov2Handle == nullptr) return;
    EXPECT_FALSE(DeviceIoControl(ov2Handle, 0x440104, nullptr, 0, nullptr, 0, nullptr, &ov2));
    EXPECT_EQ(WaitForSingleObject(answered, 1000), WAIT_OBJECT_0) << "presented before PrepareHardware";
  };
  start();
  dev = device;
  ov2Handle = ovHandle;
  ov2 = {};
  ov2.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  ASSERT_TRUE(platform::test::runUntil([] { return kept.load() != nullptr; }));

  device->rebalance();
  EXPECT_EQ(device->phase(), DevicePhase::Started);
  EXPECT_EQ(stops.load(), 0) << "a queue that is not power-managed gets no EvtIoStop for a rebalance";
  EXPECT_TRUE(presentedWhileReleased.load());
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(ovHandle, &ov2, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the kept request stays kept";

  ov2Handle = nullptr;
  device->remove();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(stopFlags.load(), static_cast<ULONG>(WdfRequestStopActionPurge | WdfRequestStopRequestCancelable));
  EXPECT_FALSE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  CloseHandle(ov2.hEvent);
  CloseHandle(answered);
}

// A power-managed queue still stops for a rebalance: what the driver holds gets EvtIoStop with
// the suspend flag, and a request it requeues is presented again after the restart.
TEST_F(RuntimeTest, RebalanceSuspendsThePowerManagedQueue) {
  static std::atomic<int> presentations;
  static std::atomic<ULONG> stopFlags;
  presentations = 0;
  stopFlags = 0;
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q != sequential) {
      EXPECT_EQ(WdfRequestForwardToIoQueue(r, sequential), STATUS_SUCCESS);
      return;
    }
    if (++presentations == 2) WdfRequestComplete(r, STATUS_SUCCESS);
  };
  onStop = [](WDFQUEUE, WDFREQUEST r, ULONG flags) {
    stopFlags = flags;
    WdfRequestStopAcknowledge(r, TRUE);
  };
  start();
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
  ASSERT_TRUE(platform::test::runUntil([] { return presentations.load() == 1; }));
  device->rebalance();
  EXPECT_EQ(stopFlags.load(), static_cast<ULONG>(WdfRequestStopActionSuspend));
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(ovHandle, &ov, &n, TRUE));
  EXPECT_EQ(presentations.load(), 2);
  CloseHandle(ov.hEvent);
}

// What a driver leaves at unload is judged per driver: threads, handles and objects of another
// deliverable (or of the test) are not this driver's.
TEST(Unload, ChecksOnlyWhatTheUnloadedDriverLeft) {
  resetHooks();
  static HANDLE release;
  static HANDLE ended;
  release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      WaitForSingleObject(release, INFINITE);
      return SetEvent(ended);
    }, nullptr, 0, nullptr));
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  RuntimeRig a;
  a.start();
  HANDLE testsOwn = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // open across both unloads
  ASSERT_EQ(a.send(0x440100), 0u);  // its handler starts a thread that keeps running
  platform::hosts::DriverHost b;
  ASSERT_EQ(b.loadLinked(FxDriverEntryUm, "Other.dll"), 0);
  ASSERT_EQ(b.plug()->phase(), DevicePhase::Started);
  {
    ViolationCapture log;
    b.unload();
    EXPECT_EQ(log.count(), 0u) << "the other driver's thread and the test's event are not this driver's";
  }
  {
    ViolationCapture log;
    a.stop();
    EXPECT_TRUE(log.saw("unload of RuntimeTest.dll: 1 thread(s) created by the driver still run"));
    EXPECT_EQ(log.count(), 1u);
  }
  CloseHandle(testsOwn);
  SetEvent(release);
  WaitForSingleObject(ended, INFINITE);
  CloseHandle(ended);
  CloseHandle(release);
}

// A fault point armed for a module fires for every call made for that module, also the calls that
// name no module themselves: in the driver's callbacks and in the threads the driver starts. Calls
// of the test and of another module are left alone.
TEST(ModuleFaults, FireForWhatTheModuleCalls) {
  using FailsFn = bool (*)(WDFREQUEST);
  struct Point {
    const char* name;
    int64_t result;
    FailsFn fails;  // makes the call in the driver; true when it failed
    bool callableFromTheTest;
  };
  static const Point points[] = {
      {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY,
       [](WDFREQUEST) {
         HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         if (e != nullptr) CloseHandle(e);
         return e == nullptr;
       },
       true},
      {"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY,
       [](WDFREQUEST) {
         void* p = HeapAlloc(GetProcessHeap(), 0, 8);
         HeapFree(GetProcessHeap(), 0, p);
         return p == nullptr;
       },
       true},
      {"DeleteFileA", ERROR_ACCESS_DENIED,
       [](WDFREQUEST) { return !DeleteFileA("C:\\missing.bin") && GetLastError() == ERROR_ACCESS_DENIED; }, true},
      {"WdfRequestRetrieveOutputBuffer", STATUS_INSUFFICIENT_RESOURCES,
       [](WDFREQUEST r) {
         PVOID b = nullptr;
         size_t n = 0;
         return WdfRequestRetrieveOutputBuffer(r, 1, &b, &n) == STATUS_INSUFFICIENT_RESOURCES;
       },
       false},
      {"WdfRegistryQueryULong", STATUS_INSUFFICIENT_RESOURCES,
       [](WDFREQUEST) {
         WDFKEY key = nullptr;
         EXPECT_EQ(WdfDeviceOpenRegistryKey(rtdriver::device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr, &key),
                   STATUS_SUCCESS);
         DECLARE_CONST_UNICODE_STRING(name, u"Missing");
         ULONG v = 0;
         NTSTATUS s = WdfRegistryQueryULong(key, &name, &v);
         WdfRegistryClose(key);
         return s == STATUS_INSUFFICIENT_RESOURCES;
       },
       false},
      {"CreateThread", ERROR_NOT_ENOUGH_MEMORY,
       [](WDFREQUEST) {
         HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
         if (t == nullptr) return true;
         WaitForSingleObject(t, INFINITE);
         CloseHandle(t);
         return false;
       },
       true},
  };
  static const Point* current;
  static std::atomic<int> failedInHandler;
  static std::atomic<int> failedInDriverThread;
  resetHooks();
  onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
    failedInHandler = current->fails(r) ? 1 : 0;
    if (current->callableFromTheTest && std::string(current->name) != "CreateThread") {
      // A thread the driver starts works for the driver too.
      HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        failedInDriverThread = current->fails(nullptr) ? 1 : 0;
        return 0;
      }, nullptr, 0, nullptr);
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
    WdfRequestComplete(r, STATUS_SUCCESS);
  };
  RuntimeRig rig;
  rig.start();
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    current = &p;
    for (const char* module : {"RuntimeTest.dll", "Other.dll"}) {
      bool ours = std::string(module) == "RuntimeTest.dll";
      platform::test::faults().clear();
      platform::test::faults().arm(p.name, platform::test::FaultRule::always(), p.result, module);
      if (p.callableFromTheTest) {
        EXPECT_FALSE(p.fails(nullptr)) << "the test's own call";
      }
      failedInHandler = -1;
      failedInDriverThread = -1;
      ASSERT_EQ(rig.send(0x440100, 4), 0u);
      EXPECT_EQ(failedInHandler.load(), ours ? 1 : 0) << module;
      if (p.callableFromTheTest && std::string(p.name) != "CreateThread") {
        EXPECT_EQ(failedInDriverThread.load(), ours ? 1 : 0) << module;
      }
    }
  }
  platform::test::faults().clear();
  rig.stop();
}

// A hang report names, besides each thread's wait, the outstanding requests, each device's power
// state and its queues with the requests they hold.
TEST(HangReportDeathTest, ShowsRequestsQueuesAndPowerStates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        resetHooks();
        onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
          if (q != sequential) {
            WdfRequestForwardToIoQueue(r, sequential);
            return;
          }
          HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          WaitForSingleObject(never, INFINITE);  // the handler never returns: a deadlock
        };
        RuntimeRig rig;
        rig.start();
        rig.send(0x440100);
      },
      ::testing::ExitedWithCode(3),
      "deadlock(.|\n)*dev1/queue#[0-9]+: blocked on event"
      "(.|\n)*requests outstanding: 1\n    #[0-9]+ code 0x440100 on handle 0x[0-9a-f]+, synchronous"
      "(.|\n)*device dev1 of RuntimeTest.dll: started, power D0 \\(last low state D3\\), references 0 by "
      "StopIdle \\+ 1 by requests, idle timer off"
      "(.|\n)*queue default parallel: presenting, 0 queued, 0 held"
      "(.|\n)*queue sequential, power-managed: presenting, 0 queued, 1 held\n"
      "      held #[0-9]+ code 0x440100, in its callback, holds power");
}

TEST(DriverFaults, CreationFailuresReturnTheirStatus) {
  struct {
    const char* point;
    uint64_t nth;
    bool atLoad;
  } cases[] = {{"WdfDriverCreate", 1, true},
               {"WdfDeviceCreate", 1, false},
               {"WdfDeviceCreateDeviceInterface", 1, false},
               {"WdfIoQueueCreate", 1, false},
               {"WdfIoQueueCreate", 2, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
    platform::test::faults().clear();
    platform::test::faults().arm(c.point, platform::test::FaultRule::nth(c.nth), STATUS_INSUFFICIENT_RESOURCES);
    platform::hosts::DriverHost host;
    NTSTATUS s = host.loadLinked(FxDriverEntryUm, "RuntimeTest.dll");
    if (c.atLoad) {
      EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
      ASSERT_FALSE(host.events().empty());
      EXPECT_NE(host.events().back().find("DriverEntry failed 0xC000009A"), std::string::npos);
      continue;
    }
    ASSERT_EQ(s, STATUS_SUCCESS);
    auto* dev = host.plug();
    EXPECT_EQ(dev->phase(), DevicePhase::AddFailed);
    EXPECT_EQ(dev->failureStatus(), STATUS_INSUFFICIENT_RESOURCES);
    host.unload();
  }
  platform::test::faults().clear();
}

}  // namespace

namespace {

// Device services: timers, registry keys, the hardware-id property, Sx wake.
class ServicesTest : public RuntimeTest {};

TEST_F(ServicesTest, TimersFireOnceOnTheirOwnThreadAndRestart) {
  start();
  static std::atomic<int> fired{0};
  static std::string thread;
  static std::atomic<platform::core::Ticks> firedAt{0};
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, [](WDFTIMER) {
    thread = platform::core::currentParticipantName();
    firedAt = platform::core::now();
    fired++;
  });
  config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = reinterpret_cast<WDFOBJECT>(rtdriver::device);
  WDFTIMER timer = nullptr;
  ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
  EXPECT_EQ(WdfTimerGetParentObject(timer), reinterpret_cast<WDFOBJECT>(rtdriver::device));

  auto t0 = platform::core::now();
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(2)));
  platform::test::runFor(1000);
  EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(2))) << "a queued timer is restarted";
  platform::test::runFor(5000);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(firedAt.load() - t0, platform::core::msToTicks(3000));
  EXPECT_EQ(thread, "dev1/timer");

  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(100)));
  EXPECT_TRUE(WdfTimerStop(timer, TRUE));
  EXPECT_FALSE(WdfTimerStop(timer, TRUE)) << "nothing queued any more";
  platform::test::runFor(500);
  EXPECT_EQ(fired.load(), 1);

  ViolationCapture log;
  EXPECT_FALSE(WdfTimerStart(timer, 10000));
  EXPECT_TRUE(log.saw("absolute due time"));
}

TEST_F(ServicesTest, StoppingWithWaitFromTheOwnCallbackIsReported) {
  start();
  static WDFTIMER timer = nullptr;
  static std::atomic<bool> done{false};
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, [](WDFTIMER t) {
    WdfTimerStop(t, TRUE);
    done = true;
  });
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = reinterpret_cast<WDFOBJECT>(rtdriver::device);
  ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
  ViolationCapture log;
  WdfTimerStart(timer, 0);
  ASSERT_TRUE(platform::test::runUntil([] { return done.load(); }));
  EXPECT_TRUE(log.saw("from the timer's own callback"));
}

// WdfObjectDelete on a timer: a queued expiry never fires, a running callback is waited for, and
// the callback may delete its own timer without waiting for itself.
TEST_F(ServicesTest, DeletingATimerStopsItAndWaitsForItsCallback) {
  start();
  static std::atomic<int> started{0};
  static std::atomic<int> finished{0};
  started = 0;
  finished = 0;
  auto make = [](PFN_WDF_TIMER callback) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, callback);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = reinterpret_cast<WDFOBJECT>(rtdriver::device);
    WDFTIMER timer = nullptr;
    EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    return timer;
  };
  auto slow = [](WDFTIMER) {
    started++;
    Sleep(100);
    finished++;
  };

  WDFTIMER queued = make(slow);
  WdfTimerStart(queued, WDF_REL_TIMEOUT_IN_MS(500));
  WdfObjectDelete(queued);
  platform::test::runFor(1000);
  EXPECT_EQ(started.load(), 0) << "a deleted timer never fires";

  WDFTIMER running = make(slow);
  WdfTimerStart(running, 0);
  ASSERT_TRUE(platform::test::runUntil([] { return started.load() == 1; }));
  WdfObjectDelete(running);
  EXPECT_EQ(finished.load(), 1) << "the delete returns after the running callback";

  static std::atomic<bool> deletedItself{false};
  WDFTIMER self = make([](WDFTIMER t) {
    WdfObjectDelete(t);
    deletedItself = true;
  });
  WdfTimerStart(self, 0);
  EXPECT_TRUE(platform::test::runUntil([] { return deletedItself.load(); }));
}

TEST_F(ServicesTest, RegistryKeysOfTheDeviceAndDriver) {
  start();
  DECLARE_CONST_UNICODE_STRING(idle, u"IdleTimeout");
  WDFKEY key = nullptr;
  EXPECT_EQ(WdfDeviceOpenRegistryKey(rtdriver::device, PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_SET_VALUE, nullptr, &key),
            STATUS_ACCESS_DENIED)
      << "the hardware key is read-only to the driver";
  ASSERT_EQ(WdfDeviceOpenRegistryKey(rtdriver::device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr, &key), STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_EQ(WdfRegistryQueryULong(key, &idle, &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(WdfRegistryAssignULong(key, &idle, 5), STATUS_ACCESS_DENIED);
  WdfRegistryClose(key);

  platform::test::registry().set(
      "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2F0A&PID_0101\\0001\\Device Parameters", "IdleTimeout",
      platform::test::RegistryValue::dword(750));
  ASSERT_EQ(WdfDeviceOpenRegistryKey(rtdriver::device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr, &key), STATUS_SUCCESS);
  ULONG got = 0;
  ULONG type = 0;
  EXPECT_EQ(WdfRegistryQueryValue(key, &idle, 2, &value, &got, &type), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(WdfRegistryQueryValue(key, &idle, 4, &value, &got, &type), STATUS_SUCCESS);
  EXPECT_EQ(value, 750u);
  EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
  WdfRegistryClose(key);

  DECLARE_CONST_UNICODE_STRING(state, u"DriverState");
  ASSERT_EQ(WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ | KEY_SET_VALUE, nullptr, &key),
            STATUS_SUCCESS);
  uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(WdfRegistryAssignValue(key, &state, REG_BINARY, 3, bytes), STATUS_SUCCESS);
  EXPECT_EQ(WdfRegistryQueryULong(key, &state, &value), STATUS_OBJECT_TYPE_MISMATCH);
  WdfRegistryClose(key);
  auto stored = platform::test::registry().get("HKLM\\SYSTEM\\CurrentControlSet\\Services\\RuntimeTest\\Parameters",
                                               "DriverState");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(ServicesTest, HardwareIdsComeFromTheDeviceIdentity) {
  start();
  ULONG needed = 0;
  EXPECT_EQ(WdfDeviceQueryProperty(rtdriver::device, DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
  std::u16string expected = u"USB\\VID_2F0A&PID_0101&REV_0100";
  expected.push_back(0);
  expected += u"USB\\VID_2F0A&PID_0101";
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(needed, expected.size() * 2);
  WCHAR buffer[128] = {};
  ULONG length = 0;
  ASSERT_EQ(WdfDeviceQueryProperty(rtdriver::device, DevicePropertyHardwareID, sizeof(buffer), buffer, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer, length / 2), expected);
}

TEST_F(ServicesTest, SxWakeNeedsTheRemoteWakeTrait) {
  start();
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
  wake.Enabled = WdfTrue;
  EXPECT_EQ(WdfDeviceAssignSxWakeSettings(rtdriver::device, &wake), STATUS_SUCCESS);  // default traits 0x6
  EXPECT_TRUE(platform::umdf::powerPolicyOf(device).sxWakeEnabled);
  device->systemSleep(PowerActionSleep);
  EXPECT_EQ(lastD0ExitTarget.load(), WdfPowerDeviceD2) << "a wake-armed device sleeps in D2";
  device->systemResume();
}

TEST(ServicesNoWake, SxWakeRefusedWithoutRemoteWake) {
  platform::hosts::DriverHost host;
  ASSERT_EQ(host.loadLinked(FxDriverEntryUm, "RuntimeTest.dll"), 0);
  platform::umdf::DeviceIdentity id;
  id.traits = 0x4;
  auto* device = host.plug(id);
  ASSERT_EQ(device->phase(), DevicePhase::Started);
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
  EXPECT_EQ(WdfDeviceAssignSxWakeSettings(rtdriver::device, &wake), STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
