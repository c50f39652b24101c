// What the engine adapter reports after a sample check or a match, and what the driver then asks
// of the sensor: the match-success command, the finger-lift wait, the deactivation after a quiet
// time, the free-slot count and the background deletion of template slots.
#include <windows.h>
#include <wdf.h>

#include <cstring>

#include "BioDev.h"
#include "DriverUtil.h"
#include "ExtendedError.h"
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
// The slot number that deletes every slot.
constexpr UCHAR kEverySlot = 255;
// Refusals of one slot's deletion in a row before the worker gives that slot up.
constexpr ULONG kDeleteRefusalLimit = 10;

ULONG Get32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

DWORD WINAPI DeleteTemplatesWorkerRoutine(LPVOID parameter) {
  static_cast<CBioDev*>(parameter)->DeleteTemplatesWorker();
  return 0;
}

}  // namespace

// Polls the capture status until the sensor reports the finger lifted (status 1), one capture-poll
// period apart, and gives up after a bounded time without the lift. DeviceLock is held for each
// poll only; new captures are held back meanwhile by the caller (HoldCaptures), so no capture
// starts on the sensor while its finger still rests and no poll here takes a capture's status.
void CBioDev::FingerLiftWait(const FollowUp& followUp) {
  EnterCriticalSection(&DeviceLock);
  const UCHAR purpose = CapturePurpose;
  LeaveCriticalSection(&DeviceLock);
  const ULONGLONG start = GetLocalTimeMs();
  for (;;) {
    UCHAR status[5];
    std::memset(status, 0xFF, sizeof(status));
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    EnterCriticalSection(&DeviceLock);
    const bool sent = SendInSession(followUp, "finger-lift wait",
                                    [&] { result = SensorLink->GetCaptureStatus(purpose, status); });
    LeaveCriticalSection(&DeviceLock);
    if (!sent) return;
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
    Sleep(kLiftPollMs);
  }
}

// New capture requests wait (WaitForCaptureGate) until every follow-up that holds them has
// released them. Holds are taken before the request that asks for the follow-up completes, so the
// caller's next capture cannot slip in first.
void CBioDev::HoldCaptures() {
  EnterCriticalSection(&DeviceLock);
  CaptureHolds++;
  LeaveCriticalSection(&DeviceLock);
}

void CBioDev::ReleaseCaptures() {
  EnterCriticalSection(&DeviceLock);
  if (CaptureHolds != 0 && --CaptureHolds == 0) {
    WakeCaptureGateWaitersLocked();
  }
  LeaveCriticalSection(&DeviceLock);
}

void CBioDev::HandleMatchOutcome(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.In == nullptr || b.InLength < 1) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const UCHAR outcome = static_cast<const UCHAR*>(b.In)[0];
  // What the follow-up does is decided by the state when the outcome arrives: a capture parked on
  // the lock screen afterwards changes the lock state.
  EnterCriticalSection(&DeviceLock);
  LastMatchOutcome = outcome;
  const ULONG lockState = SessionLockState;
  const bool everySlotUsed = UsedSlotCount == TemplateSlotCount;
  LeaveCriticalSection(&DeviceLock);
  const bool locked = lockState == kSessionLocked;
  const bool unlockedMiss = lockState == kSessionUnlocked && outcome == kNotMatched;
  const bool liftWait =
      CapFingerLiftWait && (outcome == kMatched || (outcome == kNotMatched && (locked || unlockedMiss)));
  // The lift wait and the lock-screen deactivation come before the caller's next capture.
  const bool holdCaptures = liftWait || (locked && CapDeactivate);
  // The commands below follow the completion; the request was presented in D0.
  const FollowUp followUp = BeginFollowUp(FALSE);
  if (holdCaptures) HoldCaptures();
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
      SendInSession(followUp, "match success", [&] {
        NTSTATUS status = ServiceLink->ReportMatchSuccess();
        if (status != 0)
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s match success 0x%08X", SensorIdHashText,
                      static_cast<unsigned>(status));
      });
    }
  } else if (locked && outcome == kNotMatched) {
    FailedMatchCount++;
  } else if (unlockedMiss) {
    FailedMatchCount = 0;
  }
  LeaveCriticalSection(&DeviceLock);
  if (liftWait) FingerLiftWait(followUp);
  EnterCriticalSection(&DeviceLock);
  if (locked && CapDeactivate) {
    // On the lock screen every outcome ends in a deactivation, sent before any new capture starts.
    CaptureActive = 0;
    LeaveCriticalSection(&DeviceLock);
    TimedWaitDeactivate(1000, false, followUp);
    EnterCriticalSection(&DeviceLock);
  } else if (locked && FailedMatchCount >= 3) {
    FailedMatchCount = 0;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s failed matches %u", SensorIdHashText, FailedMatchCount);
  const bool waitFull = unlockedMiss && everySlotUsed && (CapDeactivate || CapCaptureSensorMode);
  // Every slot used: the deactivation (or the mode change) waits, and a capture started
  // meanwhile calls it off.
  if (waitFull) CaptureActive = 0;
  LeaveCriticalSection(&DeviceLock);
  if (holdCaptures) ReleaseCaptures();
  if (waitFull) {
    if (CapDeactivate)
      TimedWaitDeactivate(5000, true, followUp);
    else
      TimedWaitSensorMode(5000, followUp);
  }
  EndFollowUp(followUp);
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
  bool liftWait = false;
  if (CapFingerLiftWait) {
    EnterCriticalSection(&DeviceLock);
    if (reject == 0) EnrollSampleCount++;
    // The last sample of an enrolment needs no lift: the enrolment ends with it.
    liftWait = EnrollSampleCount != static_cast<UCHAR>(SensorParameters[0] - 1);
    LeaveCriticalSection(&DeviceLock);
  }
  // The caller's next capture waits for the lift: it must not start while the finger still rests.
  if (liftWait) HoldCaptures();
  WdfRequestComplete(request, STATUS_SUCCESS);
  if (!liftWait) return;
  const FollowUp followUp = BeginFollowUp(TRUE);
  if (NT_SUCCESS(followUp.Power)) FingerLiftWait(followUp);
  EndFollowUp(followUp);
  ReleaseCaptures();
}

void CBioDev::HandleDuplicateFound(WDFREQUEST request) {
  const FollowUp followUp = BeginFollowUp(FALSE);
  WdfRequestComplete(request, STATUS_SUCCESS);
  EnterCriticalSection(&DeviceLock);
  CaptureActive = 0;
  LeaveCriticalSection(&DeviceLock);
  if (CapDeactivate) TimedWaitDeactivate(2000, false, followUp);
  WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, FALSE);
  WdfDeviceSetDeviceInterfaceState(Device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr, TRUE);
  EndFollowUp(followUp);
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

// The list is deleted in the background, one slot every 100 ms. Its slots join the deletions still
// owed, after them, so a list sent while another is being deleted (or carried over a restart) is
// answered at once and loses nothing of the earlier one. Which slots a list adds is decided by the
// rule kept in OwesDeletionLocked.
void CBioDev::HandleDeleteTemplates(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  if (b.InLength > kMaxDeleteSlots || (b.InLength != 0 && b.In == nullptr)) {
    WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    return;
  }
  const auto* slots = static_cast<const UCHAR*>(b.In);
  EnterCriticalSection(&DeleteLock);
  const ULONG before = DeleteSlotCount;
  // Each slot stands at most once in the owed slots: the list never fills.
  for (size_t i = 0; i < b.InLength && DeleteSlotCount < sizeof(DeleteSlotList); ++i)
    if (!OwesDeletionLocked(slots[i])) DeleteSlotList[DeleteSlotCount++] = slots[i];
  bool started = true;
  if (DeleteSlotCount != 0 && !DeleteWorkerRunning) {
    EnterCriticalSection(&DeviceLock);
    const bool departing = Departing != 0;
    LeaveCriticalSection(&DeviceLock);
    // A device that is going keeps the slots owed for the object of its restart.
    if (!departing) started = StartDeleteWorkerLocked();
  }
  // Success means the list will be deleted: without a worker nothing would be, so its slots go (the
  // slots owed before stay owed: their lists were answered with success).
  if (!started) DeleteSlotCount = before;
  LeaveCriticalSection(&DeleteLock);
  WdfRequestComplete(request, started ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

// The one rule for a slot a list names: a slot is owed until any deletion of it is sent, or an
// enrolment begins in it; the owed slots are exactly those, each once. A slot comes off them:
// - as the worker's command for it is about to go on the bus (under DeleteLock and DeviceLock
//   together); it is then the slot in flight until its answer, and a list naming it meanwhile owes
//   it again, since the command may already have removed the template it meant and the slot may
//   hold a newer one by then. A command that did not remove the template (a failed transfer, a
//   refusal) has not been sent in this sense: its slot is owed again, at the front unless a list
//   has named it again meanwhile (see DeleteTemplatesWorker);
// - when a direct deletion of it succeeds (255: every slot), or the sensor accepts an enrolment
//   begin into it (SlotTakenOver): the template the lists meant is gone, or about to be replaced
//   by one the user enrols now, which no list meant (an owed 255 then still owes every other
//   slot). Like the worker's, the slot comes off as the command goes, before its answer, and goes
//   back when the command did not take it (SlotNotTakenOver). These commands and the worker's take
//   turns under SlotCommandLock, so none of them finds the worker's command for the slot still on
//   its way.
// A list naming a slot after it came off owes it again. So a slot a list names is owed once however
// many lists name it while its deletion waits (for full power, behind other slots, across a
// restart): that one command removes the template every one of those lists meant, and no template
// enrolled after it is removed. The caller holds DeleteLock.
bool CBioDev::OwesDeletionLocked(UCHAR slot) {
  for (ULONG i = 0; i < DeleteSlotCount; ++i)
    if (DeleteSlotList[i] == slot) return true;
  return false;
}

// A direct deletion of `slot` (`deleted`) or an enrolment begin into it is about to go to the
// sensor: the slot is no longer owed (a deletion of 255 removes every template, so nothing is). It
// comes off before the command goes, as the worker's slot does, so that a list that comes once the
// command is answered finds it settled and owes it again; a command that does not take the slot
// gives it back (SlotNotTakenOver). An owed deletion of every slot (255) owes each slot of the
// sensor, so an enrolment begin takes only its own slot off it: in its place come the sensor's
// other slots (those not owed already), and the template enrolled now is not removed by it. The
// caller holds SlotCommandLock until the command has ended (and its slots were given back), so no
// worker's command is on its way meanwhile and the slot in flight, if any, has been settled. See
// OwesDeletionLocked.
void CBioDev::SlotTakenOver(UCHAR slot, bool deleted, OwedSlots* before) {
  EnterCriticalSection(&DeleteLock);
  before->Count = DeleteSlotCount;
  std::memcpy(before->Slots, DeleteSlotList, DeleteSlotCount);
  if (deleted && slot == kEverySlot) {
    DeleteSlotCount = 0;
  } else {
    // Built apart and copied back: every entry is one slot at most once, so it fits the list.
    UCHAR kept[sizeof(DeleteSlotList)];
    ULONG count = 0;
    for (ULONG i = 0; i < DeleteSlotCount; ++i) {
      const UCHAR owed = DeleteSlotList[i];
      if (owed == slot) continue;
      if (owed == kEverySlot && !deleted) {
        for (ULONG other = 0; other < TemplateSlotCount && other < kEverySlot; ++other)
          if (other != slot && !OwesDeletionLocked(static_cast<UCHAR>(other)) && count < sizeof(kept))
            kept[count++] = static_cast<UCHAR>(other);
        continue;
      }
      if (count < sizeof(kept)) kept[count++] = owed;
    }
    std::memcpy(DeleteSlotList, kept, count);
    DeleteSlotCount = count;
  }
  before->CountAfter = DeleteSlotCount;
  LeaveCriticalSection(&DeleteLock);
  if (before->Count != before->CountAfter)
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s slot %u %s: %u owed deletions before, %u now",
                SensorIdHashText, slot, deleted ? "deleted" : "enrolled into", before->Count, before->CountAfter);
}

// The direct command did not take its slot (it failed, or the sensor refused it): the owed slots
// are again what it found, in their order, followed by those lists added meanwhile that are not
// among them. Only lists change the owed slots meanwhile, and only by adding at the end (the caller
// still holds SlotCommandLock). A worker that ended meanwhile, finding nothing owed, is started
// again.
void CBioDev::SlotNotTakenOver(const OwedSlots& before) {
  EnterCriticalSection(&DeleteLock);
  UCHAR restored[sizeof(DeleteSlotList)];
  std::memcpy(restored, before.Slots, before.Count);
  ULONG count = before.Count;
  for (ULONG i = before.CountAfter; i < DeleteSlotCount; ++i) {
    bool known = false;
    for (ULONG j = 0; j < before.Count && !known; ++j) known = before.Slots[j] == DeleteSlotList[i];
    if (!known && count < sizeof(restored)) restored[count++] = DeleteSlotList[i];
  }
  std::memcpy(DeleteSlotList, restored, count);
  DeleteSlotCount = count;
  LeaveCriticalSection(&DeleteLock);
  StartOwedWork();
}

// Starts the worker on the owed slots; the caller holds DeleteLock and no worker takes slots. The
// thread of a worker that ended is closed first (it has left DeleteLock for good). False when no
// thread can be made.
bool CBioDev::StartDeleteWorkerLocked() {
  if (DeleteWorkerThread != nullptr) {
    WaitForSingleObject(DeleteWorkerThread, INFINITE);
    CloseHandle(DeleteWorkerThread);
    DeleteWorkerThread = nullptr;
  }
  DeleteWorkerRunning = 1;
  DeleteWorkerThread = CreateThread(nullptr, 0, DeleteTemplatesWorkerRoutine, this, 0, nullptr);
  if (DeleteWorkerThread != nullptr) return true;
  DeleteWorkerRunning = 0;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s deletion worker: error %u", SensorIdHashText, GetLastError());
  return false;
}

// The deletions a stop left owed, for a new device object before its hardware is prepared; they are
// deleted, before any list that arrives later, once the object runs (ResumeDeletions).
void CBioDev::CarryOverDeletions(const UCHAR* slots, ULONG count) {
  if (count == 0 || count > sizeof(DeleteSlotList)) return;
  EnterCriticalSection(&DeleteLock);
  std::memcpy(DeleteSlotList, slots, count);
  DeleteSlotCount = count;
  LeaveCriticalSection(&DeleteLock);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %u template deletions carried over the restart",
              SensorIdHashText, count);
}

// The object has started: the deletions and the sensor mode still owed go on. Without a thread they
// stay owed for the next list, the next display change or the next start.
void CBioDev::ResumeDeletions() { StartOwedWork(); }

// Starts the worker for what is owed (deletions, a sensor mode) unless one runs or the device goes.
// Neither DeleteLock nor DeviceLock is held by the caller.
void CBioDev::StartOwedWork() {
  EnterCriticalSection(&DeleteLock);
  EnterCriticalSection(&DeviceLock);
  const bool owed = DeleteSlotCount != 0 || SensorModeOwed != 0;
  const bool departing = Departing != 0;
  LeaveCriticalSection(&DeviceLock);
  if (owed && !departing && !DeleteWorkerRunning && StartDeleteWorkerLocked())
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %u template deletions go on", SensorIdHashText,
                DeleteSlotCount);
  LeaveCriticalSection(&DeleteLock);
}

// The slots still owed, in order; the worker has ended.
ULONG CBioDev::DeletionsLeft(UCHAR* slots, ULONG capacity) {
  EnterCriticalSection(&DeleteLock);
  ULONG left = DeleteSlotCount < capacity ? DeleteSlotCount : capacity;
  if (left != 0) std::memcpy(slots, DeleteSlotList, left);
  LeaveCriticalSection(&DeleteLock);
  return left;
}

// One slot at a time from the front of the owed slots, each with the device held at full power, and
// a sensor mode owed by a display change first. The slot is taken off as its command goes on the
// bus (see OwesDeletionLocked), inside the power session (EnterSessionLocked), so a sleep, a stop or
// a removal waits for the command's whole exchange; the command itself goes without DeleteLock or
// DeviceLock, so lists, cancel routines and display changes are not held up by a slow transfer. A
// sleep between the power-up and the command leaves the slot owed, and it is sent after the
// resume. A stop or a removal ends the worker at once, the slots still owed then go to the object
// of the restart (the slot in flight is settled first: ReleaseHardware waits for this thread). A
// device that cannot be brought to full power while it is not going (it is being started again) is
// tried again after a pause, for as long as that lasts.
//
// A command that fails keeps its slot owed and is tried again at the same pace: a failed transfer
// for as long as the device stays, a refusal (the sensor's status byte) kDeleteRefusalLimit times in
// a row, since the link reports every refusal alike and one that lasts (a slot the sensor does not
// have beyond its slot count is known at once) would otherwise hold up the slots behind it for ever.
void CBioDev::DeleteTemplatesWorker() {
  UCHAR refusedSlot = 0;
  ULONG refusals = 0;
  for (;;) {
    EnterCriticalSection(&DeleteLock);
    EnterCriticalSection(&DeviceLock);
    const bool owed = DeleteSlotCount != 0 || SensorModeOwed != 0;
    LeaveCriticalSection(&DeviceLock);
    if (!owed) DeleteWorkerRunning = 0;
    LeaveCriticalSection(&DeleteLock);
    if (!owed) return;

    const FollowUp followUp = BeginFollowUp(TRUE);
    if (NT_SUCCESS(followUp.Power)) ApplyOwedSensorMode(followUp);
    bool taken = false;
    UCHAR slot = 0;
    // SlotCommandLock, DeleteLock, DeviceLock: the order every path that takes them keeps.
    EnterCriticalSection(&SlotCommandLock);
    EnterCriticalSection(&DeleteLock);
    EnterCriticalSection(&DeviceLock);
    const bool departing = Departing != 0;
    if (DeleteSlotCount != 0 && NT_SUCCESS(followUp.Power) && ServiceLink != nullptr &&
        EnterSessionLocked(followUp, "template deletion")) {
      slot = DeleteSlotList[0];
      DeleteSlotCount--;
      std::memmove(DeleteSlotList, DeleteSlotList + 1, DeleteSlotCount);
      DeleteInFlight = 1;
      DeleteInFlightSlot = slot;
      taken = true;
    }
    LeaveCriticalSection(&DeviceLock);
    if (!taken && departing) {
      DeleteWorkerRunning = 0;
      LeaveCriticalSection(&DeleteLock);
      LeaveCriticalSection(&SlotCommandLock);
      EndFollowUp(followUp);
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s deletions stop: the device goes", SensorIdHashText);
      return;
    }
    LeaveCriticalSection(&DeleteLock);
    if (taken) {
      // The service link stays until ReleaseHardware has waited for this thread.
      const NTSTATUS status = ServiceLink->DeleteTemplate(slot);
      LeaveSession();
      const bool refused = status != 0 && (static_cast<ULONG>(status) >> 16) == SiteDeleteTemplateStatus;
      if (refused) {
        refusals = refusedSlot == slot ? refusals + 1 : 1;
        refusedSlot = slot;
      }
      // A slot the sensor does not have (its slot count, read at the start) holds nothing: a
      // refusal of it is the last answer.
      const bool noSuchSlot = slot != kEverySlot && slot >= TemplateSlotCount;
      const bool givenUp = refused && (noSuchSlot || refusals >= kDeleteRefusalLimit);
      if (status != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s delete slot %u: 0x%08X%s", SensorIdHashText, slot,
                    static_cast<unsigned>(status),
                    noSuchSlot ? ", no such slot" : givenUp ? ", refused too often: given up" : ", owed again");
      if (status == 0 || givenUp) refusals = 0;
      EnterCriticalSection(&DeleteLock);
      DeleteInFlight = 0;
      // Not removed: owed again, first, unless a list named it while it was in flight.
      if (status != 0 && !givenUp && !OwesDeletionLocked(slot)) {
        std::memmove(DeleteSlotList + 1, DeleteSlotList, DeleteSlotCount);
        DeleteSlotList[0] = slot;
        DeleteSlotCount++;
      }
      LeaveCriticalSection(&DeleteLock);
    }
    LeaveCriticalSection(&SlotCommandLock);
    EndFollowUp(followUp);
    Sleep(kDeletePauseMs);
  }
}
