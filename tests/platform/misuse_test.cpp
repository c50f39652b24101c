// Every runtime check of the stand-in: each misuse committed once, through the calls product code
// makes, and reported exactly once through the failure handler.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "ViolationCapture.h"
#include "kernel32_core.h"
#include "platform/test.h"
#include "platform/umdf.h"
#include "runtime_driver.h"
#include "wdfusb.h"
#include "win32_files.h"

using namespace rtdriver;
using platform::umdf::PowerState;

namespace {

// One entry per runtime check: `commit` drives the misuse through the rig it is given, and the
// test passes only if exactly one report was captured and it contains `reported`.
struct Misuse {
  const char* name;
  std::function<void(RuntimeRig&)> commit;
  const char* reported;  // a part of the one report expected
};

// What the request handler of the default queue does with each request.
using Handler = void (*)(WDFREQUEST);
// The request callback below captures nothing, so it reaches the chosen handler through this
// global, which must be set before the rig starts presenting requests.
Handler g_misuse = nullptr;
// Routes requests of the default queue to `handler` and completes those of any other queue with
// success, so only the misuse under test can raise a report.
void startWithHandler(RuntimeRig& rig, Handler handler) {
  g_misuse = handler;
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q == defaultQueue)
      g_misuse(r);
    else
      WdfRequestComplete(r, STATUS_SUCCESS);
  };
  rig.start();
}
// Sends one synchronous request that the handler misuses.
void misuseOneRequest(RuntimeRig& rig, Handler handler) {
  // The handler is installed before the request goes out, so the very first presentation meets it.
  startWithHandler(rig, handler);
  rig.send(0x440100, 4);
  platform::test::runFor(1);  // let the callback finish what it does after the completion
}
// The same for a request that the default queue forwards to the power-managed sequential queue,
// whose handler misuses it.
Handler g_sequentialMisuse = nullptr;
// The request is presented first to the default queue, which must forward it successfully, and
// then to the power-managed sequential queue, where `handler` misuses it.
void misuseInSequentialQueue(RuntimeRig& rig, Handler handler) {
  g_sequentialMisuse = handler;
  onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
    if (q == sequential)
      g_sequentialMisuse(r);
    else
      EXPECT_EQ(WdfRequestForwardToIoQueue(r, sequential), STATUS_SUCCESS);
  };
  rig.start();
  rig.send(0x440100);
  platform::test::runFor(1);
}

// Creates a timer whose parent object is the device; on failure the EXPECT records it and the
// returned handle stays null.
WDFTIMER makeTimer(PFN_WDF_TIMER callback) {
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, callback);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
  WDFTIMER timer = nullptr;
  EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
  return timer;
}

// A request parked in a stopped power-managed queue while the system sleeps.
std::atomic<WDFREQUEST> g_parked{nullptr};

// Grouped by requests, power, objects and timers, Win32 and unload; each commit must leave every
// other call well formed, so that exactly one report comes out.
const Misuse kMisuses[] = {
    // ---- requests ----
    {"CompletedTwice",
     [](RuntimeRig& rig) {
       // The first completion is legitimate; the second reaches a handle that is already
       // completed.
       misuseOneRequest(rig, [](WDFREQUEST r) {
         WdfRequestComplete(r, STATUS_SUCCESS);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfRequestComplete: WDFREQUEST handle is deleted, completed or unknown"},
    {"CompletedWhileCancelable",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         // The request is still marked cancelable when it is completed, and it is never unmarked.
         WdfRequestMarkCancelableEx(r, OnCancel);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "still marked cancelable"},
    {"CompletedAfterRequeue",
     [](RuntimeRig& rig) {
       // During a stop, the request is acknowledged with requeue TRUE and then completed while it
       // belongs to the queue again; that completion is the misuse.
       onStop = [](WDFQUEUE, WDFREQUEST r, ULONG) {
         WdfRequestStopAcknowledge(r, TRUE);
         WdfRequestComplete(r, STATUS_SUCCESS);
       };
       // Static because the callbacks cannot capture; reset to zero since the static outlives any
       // one run of this case.
       static std::atomic<int> presented{0};
       presented = 0;
       // The first presentation in the sequential queue is left pending, so the sleep finds it in
       // hand; the second presentation, after the resume, completes it and ends the overlapped
       // call.
       onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
         if (q != sequential)
           WdfRequestForwardToIoQueue(r, sequential);
         else if (++presented == 2)
           WdfRequestComplete(r, STATUS_SUCCESS);
       };
       rig.start();
       OVERLAPPED ov = {};
       ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov);
       // Sleep only once the sequential queue has presented the request; otherwise onStop would
       // not see it.
       ASSERT_TRUE(platform::test::runUntil([] { return presented.load() == 1; }));
       rig.device->systemSleep(PowerActionSleep);
       rig.device->systemResume();
       DWORD n = 0;
       EXPECT_TRUE(GetOverlappedResult(rig.ovHandle, &ov, &n, TRUE));
       CloseHandle(ov.hEvent);
     },
     "the driver does not own this request (it is queued or was requeued)"},
    {"CompletedWhileQueued",
     [](RuntimeRig& rig) {
       // Cleared because the global keeps the handle of an earlier run.
       g_parked = nullptr;
       onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
         if (q == sequential) {
           WdfRequestComplete(r, STATUS_SUCCESS);
           return;
         }
         WdfRequestForwardToIoQueue(r, sequential);
         g_parked = r;
       };
       // The system sleeps before the request is sent, so the forwarded request parks in the
       // stopped power-managed queue instead of being presented.
       rig.start();
       rig.device->systemSleep(PowerActionSleep);
       OVERLAPPED ov = {};
       ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov);
       ASSERT_TRUE(platform::test::runUntil([] { return g_parked.load() != nullptr; }));
       // The misuse: the test thread completes a request that still sits in a queue; the resume
       // then presents it and the handler completes it properly.
       WdfRequestComplete(g_parked, STATUS_SUCCESS);
       rig.device->systemResume();
       DWORD n = 0;
       EXPECT_TRUE(GetOverlappedResult(rig.ovHandle, &ov, &n, TRUE));
       CloseHandle(ov.hEvent);
     },
     "the driver does not own this request (it is queued or was requeued)"},
    {"InformationPastTheOutputBuffer",
     [](RuntimeRig& rig) {
       // 64 bytes of information exceed the output buffer of the request that misuseOneRequest
       // sends.
       misuseOneRequest(rig, [](WDFREQUEST r) { WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 64); });
     },
     "is larger than the output buffer"},
    {"ForwardingACancelableRequest",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         WdfRequestMarkCancelableEx(r, OnCancel);
         // The forward is refused; unmarking and completing afterwards keep the request's end well
         // formed, so no second report appears.
         EXPECT_EQ(WdfRequestForwardToIoQueue(r, sequential), STATUS_INVALID_DEVICE_REQUEST);
         WdfRequestUnmarkCancelable(r);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfRequestForwardToIoQueue: the request is marked cancelable"},
    {"ForwardingToItsOwnQueue",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         // The forward is refused, and the request is then completed from its own queue.
         EXPECT_EQ(WdfRequestForwardToIoQueue(r, defaultQueue), STATUS_INVALID_DEVICE_REQUEST);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfRequestForwardToIoQueue: the target is the queue that holds the request"},
    {"MarkedCancelableTwice",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         WdfRequestMarkCancelableEx(r, OnCancel);
         // The second marking is the misuse; a single unmark and a completion follow, so nothing
         // else is reported.
         WdfRequestMarkCancelableEx(r, OnCancel);
         WdfRequestUnmarkCancelable(r);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "already marked cancelable"},
    {"UnmarkedWithoutMarking",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         WdfRequestUnmarkCancelable(r);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfRequestUnmarkCancelable on a request that is not marked cancelable"},
    {"CompletedAfterForwardingToAQueueThatCompletedIt",
     [](RuntimeRig& rig) {
       // startWithHandler's handler for other queues completes the forwarded request during
       // runFor, so this completion targets a request that has already gone through the sequential
       // queue.
       misuseOneRequest(rig, [](WDFREQUEST r) {
         ASSERT_EQ(WdfRequestForwardToIoQueue(r, sequential), STATUS_SUCCESS);
         platform::test::runFor(1);  // the sequential queue presents and completes it meanwhile
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfRequestComplete: the request was forwarded to another queue from this callback"},
    {"CompletedAfterForwardingToAQueueThatHoldsIt",
     [](RuntimeRig& rig) {
       // Static because the callback cannot capture; set once the sequential queue keeps the
       // request without completing it.
       static std::atomic<bool> held;
       held = false;
       onRequest = [](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
         if (q == sequential) {
           held = true;  // kept; answered when the removal stops the queue
           return;
         }
         // The default queue's callback waits until the sequential queue holds the request and
         // then completes it anyway; that completion is the misuse.
         ASSERT_EQ(WdfRequestForwardToIoQueue(r, sequential), STATUS_SUCCESS);
         ASSERT_TRUE(platform::test::runUntil([] { return held.load(); }));
         WdfRequestComplete(r, STATUS_SUCCESS);
       };
       // Any request still held when its queue stops is cancelled.
       onStop = [](WDFQUEUE, WDFREQUEST r, ULONG) { WdfRequestComplete(r, STATUS_CANCELLED); };
       rig.start();
       OVERLAPPED ov = {};
       ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov);
       ASSERT_TRUE(platform::test::runUntil([] { return held.load(); }));
       platform::test::runFor(1);
       // The misplaced completion must not have finished the I/O, because the sequential queue
       // still holds the request.
       EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder still has it";
       // Removal stops the sequential queue, and onStop cancels the held request, so the
       // overlapped call fails with ERROR_OPERATION_ABORTED.
       rig.device->remove();
       DWORD n = 0;
       EXPECT_FALSE(GetOverlappedResult(rig.ovHandle, &ov, &n, TRUE));
       EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
       CloseHandle(ov.hEvent);
     },
     "WdfRequestComplete: the request was forwarded to another queue from this callback"},
    // ---- power ----
    {"ResumeIdleWithoutReference",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         // No WdfDeviceStopIdle precedes this call, so the driver holds no power reference to
         // release.
         WdfDeviceResumeIdle(device);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfDeviceResumeIdle without a held power reference"},
    {"ResumeIdleReleasingARequestsReference",
     [](RuntimeRig& rig) {
       misuseInSequentialQueue(rig, [](WDFREQUEST r) {
         // The request in the power-managed queue holds a reference, but it does not belong to the
         // driver; the report states that count (1).
         WdfDeviceResumeIdle(device);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
       // Once the request has completed, no power reference may remain.
       EXPECT_EQ(rig.device->powerReferences(), 0);
     },
     "WdfDeviceResumeIdle without a held power reference (the 1 held by requests are not the driver's)"},
    {"StopIdleWaitingFromAPowerManagedQueue",
     [](RuntimeRig& rig) {
       misuseInSequentialQueue(rig, [](WDFREQUEST r) {
         // StopIdle with wait TRUE is the misuse here; a successful call is balanced with
         // ResumeIdle, so no unbalanced-reference report follows.
         if (NT_SUCCESS(WdfDeviceStopIdle(device, TRUE))) WdfDeviceResumeIdle(device);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
     },
     "WdfDeviceStopIdle(TRUE) from the request handler of a power-managed queue"},
    {"StopIdleWaitingFromD0Exit",
     [](RuntimeRig& rig) {
       // With an idle time-out set, expireIdle powers the device down, which runs onD0Exit, where
       // the waiting StopIdle is the misuse; the device must still end in Dx.
       idleTimeoutMs = 1000;
       onD0Exit = [](WDF_POWER_DEVICE_STATE) {
         if (NT_SUCCESS(WdfDeviceStopIdle(device, TRUE))) WdfDeviceResumeIdle(device);
       };
       rig.start();
       EXPECT_TRUE(rig.device->expireIdle());
       EXPECT_EQ(rig.device->powerState(), PowerState::Dx);
     },
     "WdfDeviceStopIdle(TRUE) from a power-down callback"},
    // ---- objects and timers ----
    {"HandleUsedAfterDeletion",
     [](RuntimeRig& rig) {
       rig.start();
       WDFMEMORY memory = nullptr;
       PVOID buffer = nullptr;
       // A 16-byte buffer is created and deleted at once, so the handle queried next is a deleted
       // one.
       ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 16, &memory, &buffer), STATUS_SUCCESS);
       WdfObjectDelete(memory);
       size_t size = 0;
       // The lookup on the deleted handle yields no buffer.
       EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), nullptr);
     },
     "WdfMemoryGetBuffer: WDFMEMORY handle is deleted, completed or unknown"},
    {"DeletingAFrameworkObject",
     [](RuntimeRig& rig) {
       rig.start();
       // The default queue belongs to the framework, so the driver must not delete it.
       WdfObjectDelete(defaultQueue);
     },
     "WdfObjectDelete of a framework-owned WDFQUEUE"},
    {"TimerStopWithWaitFromItsCallback",
     [](RuntimeRig& rig) {
       rig.start();
       // Static because the timer callback converts to a plain PFN_WDF_TIMER and cannot capture.
       static std::atomic<bool> ran;
       ran = false;
       WDFTIMER timer = makeTimer([](WDFTIMER t) {
         // Stopping with wait from inside the callback would wait on the callback itself; `ran`
         // confirms that the callback went on afterwards.
         WdfTimerStop(t, TRUE);
         ran = true;
       });
       WdfTimerStart(timer, 0);
       ASSERT_TRUE(platform::test::runUntil([] { return ran.load(); }));
     },
     "WdfTimerStop with wait from the timer's own callback"},
    {"TimerAbsoluteDueTime",
     [](RuntimeRig& rig) {
       rig.start();
       WDFTIMER timer = makeTimer([](WDFTIMER) {});
       // In WDF a positive due time is absolute; the start returns FALSE.
       EXPECT_FALSE(WdfTimerStart(timer, 10000));
     },
     "WdfTimerStart with an absolute due time"},
    {"InitStructureOfAnotherSize",
     [](RuntimeRig& rig) {
       rig.start();
       WDF_TIMER_CONFIG config;
       WDF_TIMER_CONFIG_INIT(&config, [](WDFTIMER) {});
       // A Size 4 bytes short makes the structure look like one of another version; the create is
       // refused with STATUS_INFO_LENGTH_MISMATCH.
       config.Size -= 4;
       WDF_OBJECT_ATTRIBUTES attributes;
       WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
       attributes.ParentObject = reinterpret_cast<WDFOBJECT>(device);
       WDFTIMER timer = nullptr;
       EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_INFO_LENGTH_MISMATCH) << "refused";
     },
     "WDF_TIMER_CONFIG with a wrong Size"},
    // ---- Win32 ----
    {"ClosingAClosedHandle",
     [](RuntimeRig&) {
       HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       CloseHandle(e);
       // The second close of the same handle fails.
       EXPECT_FALSE(CloseHandle(e));
     },
     "CloseHandle on a closed or unknown handle"},
    {"WaitingOnAClosedHandle",
     [](RuntimeRig&) {
       HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       CloseHandle(e);
       EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
     },
     "WaitForSingleObject on a closed, unknown or foreign handle"},
    {"CriticalSectionBeforeInitialisation",
     [](RuntimeRig&) {
       // Zero-filled and never initialised.
       CRITICAL_SECTION cs = {};
       EnterCriticalSection(&cs);
     },
     "EnterCriticalSection: critical section used before initialisation"},
    {"CriticalSectionAfterDeletion",
     [](RuntimeRig&) {
       CRITICAL_SECTION cs;
       InitializeCriticalSection(&cs);
       DeleteCriticalSection(&cs);
       EnterCriticalSection(&cs);
     },
     "EnterCriticalSection: critical section used after deletion"},
    {"CriticalSectionLeftByANonOwner",
     [](RuntimeRig&) {
       CRITICAL_SECTION cs;
       InitializeCriticalSection(&cs);
       // Leaving a section that this thread never entered; it is then deleted while unowned, which
       // raises nothing more.
       LeaveCriticalSection(&cs);
       DeleteCriticalSection(&cs);
     },
     "LeaveCriticalSection by a thread that does not own it"},
    {"CriticalSectionDeletedWhileOwned",
     [](RuntimeRig&) {
       CRITICAL_SECTION cs;
       InitializeCriticalSection(&cs);
       EnterCriticalSection(&cs);
       // Deleting while owned is the misuse; the leave and the second delete that follow must
       // raise no further report, since exactly one is expected.
       DeleteCriticalSection(&cs);
       LeaveCriticalSection(&cs);
       DeleteCriticalSection(&cs);
     },
     "DeleteCriticalSection while the section is owned"},
    {"NamedEvent",
     [](RuntimeRig&) { EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Named"), nullptr); },
     "named events are not supported"},
    {"SuspendedThread",
     [](RuntimeRig&) {
       // CREATE_SUSPENDED is refused, and no thread is made.
       EXPECT_EQ(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr),
                 nullptr);
     },
     "suspended threads and custom stacks are not supported"},
    {"RelativePath", [](RuntimeRig&) { EXPECT_FALSE(DeleteFileA("Data\\file.bin")); },
     "DeleteFileA: relative or escaping path"},
    {"EscapingPath", [](RuntimeRig&) { EXPECT_FALSE(DeleteFileA("C:\\..\\..\\etc\\hosts")); },
     "DeleteFileA: relative or escaping path"},
    {"DeviceIoControlWithANonBufferedCode",
     [](RuntimeRig& rig) {
       rig.start();
       DWORD n = 0;
       EXPECT_FALSE(DeviceIoControl(rig.handle, 0x440101, nullptr, 0, nullptr, 0, &n, nullptr));  // METHOD_IN_DIRECT
     },
     "DeviceIoControl: non-buffered code"},
    {"DeviceIoControlWithAMissingBuffer",
     [](RuntimeRig& rig) {
       rig.start();
       DWORD n = 0;
       // An input size of 4 with a null input buffer.
       EXPECT_FALSE(DeviceIoControl(rig.handle, 0x440100, nullptr, 4, nullptr, 0, &n, nullptr));
     },
     "DeviceIoControl: missing input buffer"},
    {"DeviceIoControlWithoutAByteCount",
     [](RuntimeRig& rig) {
       rig.start();
       // Neither lpBytesReturned nor an OVERLAPPED is given.
       EXPECT_FALSE(DeviceIoControl(rig.handle, 0x440100, nullptr, 0, nullptr, 0, nullptr, nullptr));
     },
     "DeviceIoControl: no byte count and no OVERLAPPED"},
    {"SynchronousCallOnAnOverlappedHandle",
     [](RuntimeRig& rig) {
       rig.start();
       DWORD n = 0;
       // The synchronous call on an overlapped handle still succeeds; only the report marks it.
       EXPECT_TRUE(DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, &n, nullptr));
     },
     "DeviceIoControl: a synchronous call (no OVERLAPPED) on a handle opened with FILE_FLAG_OVERLAPPED"},
    {"OverlappedReusedWhileOutstanding",
     [](RuntimeRig& rig) {
       startWithHandler(rig, [](WDFREQUEST r) {
         // The handler keeps the request cancelable and completes it as cancelled only if marking
         // fails.
         if (!NT_SUCCESS(WdfRequestMarkCancelableEx(r, OnCancel))) WdfRequestComplete(r, STATUS_CANCELLED);
       });
       OVERLAPPED ov = {};
       ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       // The first call stays pending; the second call reuses the same OVERLAPPED while the first
       // is outstanding.
       EXPECT_FALSE(DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
       EXPECT_FALSE(DeviceIoControl(rig.ovHandle, 0x440100, nullptr, 0, nullptr, 0, nullptr, &ov));
       // Cancelling ends the first request, so its result comes back as failed.
       EXPECT_TRUE(CancelIoEx(rig.ovHandle, &ov));
       DWORD n = 0;
       EXPECT_FALSE(GetOverlappedResult(rig.ovHandle, &ov, &n, TRUE));
       CloseHandle(ov.hEvent);
     },
     "OVERLAPPED reused while its request is outstanding"},
    {"OverlappedQueriedUnused",
     [](RuntimeRig& rig) {
       rig.start();
       OVERLAPPED unused = {};
       DWORD n = 0;
       // The OVERLAPPED was never passed to any request.
       EXPECT_FALSE(GetOverlappedResult(rig.ovHandle, &unused, &n, FALSE));
     },
     "GetOverlappedResult on an OVERLAPPED never used for a request"},
    // ---- unload ----
    {"DriverThreadRunningAtUnload",
     [](RuntimeRig& rig) {
       // Statics because the thread procedure below cannot capture.
       static HANDLE release;
       static HANDLE ended;
       release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
       misuseOneRequest(rig, [](WDFREQUEST r) {
         CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
           WaitForSingleObject(release, INFINITE);
           return SetEvent(ended);
         }, nullptr, 0, nullptr));
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
       // The driver's thread is still blocked on `release` when the rig stops, which triggers the
       // unload report; only then is it released and waited for.
       rig.stop();
       SetEvent(release);
       WaitForSingleObject(ended, INFINITE);
       CloseHandle(ended);
       CloseHandle(release);
     },
     "unload of RuntimeTest.dll: 1 thread(s) created by the driver still run"},
    {"MemoryObjectLeftAtUnload",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         WDFMEMORY memory = nullptr;
         // The memory object is never deleted, so the unload lists it.
         WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 8, &memory, nullptr);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
       rig.stop();
     },
     "unload of RuntimeTest.dll: objects the driver never deleted: WDFMEMORY x1"},
    {"HandleLeftOpenAtUnload",
     [](RuntimeRig& rig) {
       misuseOneRequest(rig, [](WDFREQUEST r) {
         // The event handle is never closed, so the unload lists it.
         CreateEventW(nullptr, TRUE, FALSE, nullptr);
         WdfRequestComplete(r, STATUS_SUCCESS);
       });
       rig.stop();
     },
     "unload of RuntimeTest.dll: handles the driver left open: event x1"},
};

// Lets gtest print a parameter as its name in failure messages.
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

// commit receives the fixture itself as its RuntimeRig.
class MisuseTest : public RuntimeTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MisuseTest, IsReportedOnce) {
  std::vector<std::string> reports;
  {
    // The capture stays alive across stop(), so reports raised at unload are counted along with
    // those from commit.
    ViolationCapture log;
    GetParam().commit(*this);
    stop();
    reports = log.take();
  }
  // More than one report or none both fail; the reports are printed to show which.
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
  EXPECT_NE(reports[0].find(GetParam().reported), std::string::npos) << reports[0];
}

// Each instance is named after its Misuse's name.
INSTANTIATE_TEST_SUITE_P(EveryCheck, MisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__)
// A request's buffers are released at its completion: AddressSanitizer reports a later access.
TEST_F(RuntimeTest, BufferUsedAfterCompletionIsCaughtBySanitizer) {
  // The threadsafe style re-runs the test binary up to this death test, instead of forking a
  // process that already has many threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static volatile uint8_t* buffer;
        onRequest = [](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
          PVOID out = nullptr;
          size_t n = 0;
          // The output buffer pointer is kept in a static past the completion, which releases it,
          // so the write in the test body touches freed memory.
          WdfRequestRetrieveOutputBuffer(r, 1, &out, &n);
          buffer = static_cast<uint8_t*>(out);
          WdfRequestComplete(r, STATUS_SUCCESS);
        };
        start();
        send(0x440100, 4);
        buffer[0] = 1;  // kept past the completion
      },
      "heap-use-after-free");
}
#endif

}  // namespace
