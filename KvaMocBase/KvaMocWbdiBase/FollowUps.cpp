// What the engine adapter reports after a sample check or a match, and what the driver then asks
// of the sensor: the match-success command, the finger-lift wait, the deactivation after a quiet
// time, the free-slot count and the background deletion of template slots.
#include <windows.h>
#include <wdf.h>

#include <cstring>

#include "BioDev.h"
#include "DriverUtil.h"
#include "SensorLink.h"
#include "SensorService.h"
#include "Trace.h"
#include "winbio_types.h"

namespace {

constexpr size_t kSampleOutcomeSize = 9;
constexpr UCHAR kMatched = 0;
constexpr UCHAR kNotMatched = 11;
constexpr UCHAR kNoOutcome = 255;
constexpr ULONG kSessionLocked = 0;
constexpr ULONG kSessionUnlocked = 1;
constexpr DWORD kLiftPollMs = 64;
// A sensor that never reports the finger lifted does not hold the driver for ever.
constexpr ULONGLONG kLiftWaitLimitMs = 10000;
constexpr DWORD kDeletePauseMs = 100;
constexpr size_t kMaxDeleteSlots = 256;

ULONG Get32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

DWORD WINAPI DeleteTemplatesWorkerRoutine(LPVOID parameter) {
  static_cast<CBioDev*>(parameter)->DeleteTemplatesWorker();
  return 0;
}

}  // namespace

// Polls the capture status until the sensor reports the finger lifted (status 1). Called with
// DeviceLock held; the lock is let go between polls, which come one capture-poll period apart, and
// the wait ends after a bounded time without the lift.
void CBioDev::FingerLiftWait() {
  const ULONGLONG start = GetLocalTimeMs();
  for (;;) {
    UCHAR status[5];
    std::memset(status, 0xFF, sizeof(status));
    NTSTATUS result = SensorLink->GetCaptureStatus(CapturePurpose, status);
    if (result != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s finger-lift wait: status read 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(result));
      return;
    }
    if (status[0] == 1) return;
    if (GetLocalTimeMs() - start >= kLiftWaitLimitMs) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s finger-lift wait: no lift after %llu ms", SensorIdHashText,
                  kLiftWaitLimitMs);
      return;
    }
    LeaveCriticalSection(&DeviceLock);
    Sleep(kLiftPollMs);
    EnterCriticalSection(&DeviceLock);
  }
}

void CBioDev::HandleMatchOutcome(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < 1) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const UCHAR outcome = static_cast<const UCHAR*>(b.In)[0];
  // The commands below follow the completion; this reference keeps the device at full power for
  // them (the queue presented the request in D0).
  NTSTATUS power = WdfDeviceStopIdle(Device, FALSE);
  EnterCriticalSection(&DeviceLock);
  LastMatchOutcome = outcome;
  LeaveCriticalSection(&DeviceLock);
  WdfRequestComplete(request, STATUS_SUCCESS);

  const ULONGLONG now = GetLocalTimeMs();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s match outcome %u, %llu ms after the capture, %llu ms after the match",
              SensorIdHashText, outcome, CaptureTime != 0 ? now - CaptureTime : 0ull,
              LastMatchTime != 0 ? now - LastMatchTime : 0ull);
  CaptureTime = 0;
  LastMatchTime = 0;

  EnterCriticalSection(&DeviceLock);
  if (outcome == kMatched) {
    FailedMatchCount = 0;
    if (HardwareId.VendorId != ModuleVendorIdA) {
      NTSTATUS status = ServiceLink->ReportMatchSuccess();
      if (status != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s match success 0x%08X", SensorIdHashText,
                    static_cast<unsigned>(status));
    }
    if (CapFingerLiftWait) FingerLiftWait();
  }
  bool waitFull = false;
  if (SessionLockState == kSessionLocked) {
    if (outcome == kNotMatched) {
      FailedMatchCount++;
      if (CapFingerLiftWait) FingerLiftWait();
    }
    if (CapDeactivate) {
      // On the lock screen every outcome ends in a deactivation; the lock stays held, so a capture
      // arriving meanwhile cannot start before it.
      CaptureActive = 0;
      TimedWaitDeactivate(1000, false);
    } else if (FailedMatchCount >= 3) {
      FailedMatchCount = 0;
    }
  } else if (SessionLockState == kSessionUnlocked && outcome == kNotMatched) {
    FailedMatchCount = 0;
    if (CapFingerLiftWait) FingerLiftWait();
    waitFull = UsedSlotCount == TemplateSlotCount && (CapDeactivate || CapCaptureSensorMode);
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s failed matches %u", SensorIdHashText, FailedMatchCount);
  if (waitFull) {
    // Every slot used: the deactivation (or the mode change) waits, and a capture started
    // meanwhile calls it off.
    CaptureActive = 0;
    LeaveCriticalSection(&DeviceLock);
    if (CapDeactivate)
      TimedWaitDeactivate(5000, true);
    else
      TimedWaitSensorMode(5000);
  } else {
    LeaveCriticalSection(&DeviceLock);
  }
  if (NT_SUCCESS(power)) WdfDeviceResumeIdle(Device);
}

void CBioDev::HandleSampleOutcome(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength != kSampleOutcomeSize) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const auto* sample = static_cast<const UCHAR*>(b.In);
  const UCHAR reject = sample[0];
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s sample outcome %u, %u ms, %u ms", SensorIdHashText, reject,
              Get32(sample + 1) / 1000, Get32(sample + 5) / 1000);
  if (CapturePurpose == WINBIO_PURPOSE_ENROLL) {
    CaptureTime = 0;
    LastSampleCheckTime = 0;
    WriteEnrollRecord(sample);
  }
  WdfRequestComplete(request, STATUS_SUCCESS);

  if (!CapFingerLiftWait) return;
  EnterCriticalSection(&DeviceLock);
  if (reject == 0) EnrollSampleCount++;
  // The last sample of an enrolment needs no lift: the enrolment ends with it.
  const bool last = EnrollSampleCount == static_cast<UCHAR>(SensorParameters[0] - 1);
  LeaveCriticalSection(&DeviceLock);
  if (last) return;
  NTSTATUS power = WdfDeviceStopIdle(Device, TRUE);
  if (!NT_SUCCESS(power)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s finger-lift wait: no power %!STATUS!", SensorIdHashText, power);
    return;
  }
  EnterCriticalSection(&DeviceLock);
  FingerLiftWait();
  LeaveCriticalSection(&DeviceLock);
  WdfDeviceResumeIdle(Device);
}

void CBioDev::HandleDuplicateFound(WDFREQUEST request) {
  NTSTATUS power = WdfDeviceStopIdle(Device, FALSE);
  WdfRequestComplete(request, STATUS_SUCCESS);
  EnterCriticalSection(&DeviceLock);
  CaptureActive = 0;
  LeaveCriticalSection(&DeviceLock);
  if (CapDeactivate) TimedWaitDeactivate(2000, false);
  WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, FALSE);
  WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, TRUE);
  if (NT_SUCCESS(power)) WdfDeviceResumeIdle(Device);
}

void CBioDev::HandleEnrollCapacity(WDFREQUEST request) {
  const ULONG entrySize = CapLongTemplateEntries ? 52 : 35;
  const ULONG length = entrySize * TemplateSlotCount;
  auto* list = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length == 0 ? 1 : length));
  if (list == nullptr) {
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  NTSTATUS status = ServiceLink->ReadTemplateList(list, length);
  if (status != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s slot list 0x%08X", SensorIdHashText, static_cast<unsigned>(status));
    HeapFree(GetProcessHeap(), 0, list);
    WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    return;
  }
  ULONG used = 0;
  for (ULONG i = 0; i < TemplateSlotCount; ++i)
    if (list[i * entrySize] == 1) used++;
  HeapFree(GetProcessHeap(), 0, list);
  const UCHAR reply = used < TemplateSlotCount ? 0xFF : 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %u of %u slots used", SensorIdHashText, used,
              TemplateSlotCount);
  CopyRecord(request, &reply, sizeof(reply));
}

void CBioDev::HandleDeactivate(WDFREQUEST request) {
  EnterCriticalSection(&DeviceLock);
  LastMatchOutcome = kNoOutcome;
  LeaveCriticalSection(&DeviceLock);
  if (CapDeactivate) {
    NTSTATUS status = ServiceLink->Deactivate();
    if (status != 0)
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s deactivate 0x%08X", SensorIdHashText,
                  static_cast<unsigned>(status));
  }
  WdfRequestComplete(request, STATUS_SUCCESS);
}

// The list is deleted in the background, one slot every 100 ms. Requests are served one at a time:
// a new list waits until the worker of the previous one has ended, so no list is overwritten while
// it is being deleted.
void CBioDev::HandleDeleteTemplates(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.InLength > kMaxDeleteSlots || (b.InLength != 0 && b.In == nullptr)) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  EnterCriticalSection(&DeleteLock);
  if (DeleteWorkerThread != nullptr) {
    WaitForSingleObject(DeleteWorkerThread, INFINITE);
    CloseHandle(DeleteWorkerThread);
    DeleteWorkerThread = nullptr;
  }
  DeleteSlotCount = static_cast<ULONG>(b.InLength);
  if (b.InLength != 0) std::memcpy(DeleteSlotList, b.In, b.InLength);
  DeleteWorkerThread = CreateThread(nullptr, 0, DeleteTemplatesWorkerRoutine, this, 0, nullptr);
  if (DeleteWorkerThread == nullptr)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s deletion worker: error %u", SensorIdHashText, GetLastError());
  LeaveCriticalSection(&DeleteLock);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void CBioDev::DeleteTemplatesWorker() {
  if (ServiceLink == nullptr) return;
  for (ULONG i = 0; i < DeleteSlotCount; ++i) {
    const UCHAR slot = DeleteSlotList[i];
    NTSTATUS power = WdfDeviceStopIdle(Device, TRUE);
    if (NT_SUCCESS(power)) {
      NTSTATUS status = ServiceLink->DeleteTemplate(slot);
      if (status != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s delete slot %u: 0x%08X", SensorIdHashText, slot,
                    static_cast<unsigned>(status));
      WdfDeviceResumeIdle(Device);
    } else {
      // A device being stopped or removed is sent nothing.
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s delete slot %u: no power %!STATUS!", SensorIdHashText, slot,
                  power);
    }
    Sleep(kDeletePauseMs);
  }
}
