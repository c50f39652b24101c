// The driver's device object: one per sensor, the base of every edition's device class.
#pragma once

#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

#include <map>
#include <vector>

#include "HardwareId.h"

class CDevState;
class CSensorLink;

// The buffers of a buffered request, as GetRequestBuffers retrieves them.
struct RequestBuffers {
  PVOID In = nullptr;
  size_t InLength = 0;
  PVOID Out = nullptr;
  size_t OutLength = 0;
  // STATUS_SUCCESS, or why a buffer the request declares could not be taken.
  NTSTATUS Status = STATUS_SUCCESS;
};
class CSensorService;

// `OsBuildCondition`: the version description and condition mask of the operating-system test
// the capture path applies (build 26100 or later); zero until PrepareHardware prepares it.
struct OsBuildCondition {
  OSVERSIONINFOEXW Version;
  ULONGLONG ConditionMask;
};

class CBioDev {
 public:
  explicit CBioDev(WDFDEVICE device);
  // Virtual so that an edition's object is destroyed whole through a CBioDev pointer.
  virtual ~CBioDev();

  // Virtual operations, in slot order.
  virtual NTSTATUS PrepareHardware();
  virtual NTSTATUS ForwardToSequentialQueue(WDFREQUEST request);
  virtual void CancelCapture(WDFREQUEST request);
  virtual void CaptureData(WDFREQUEST request);
  virtual NTSTATUS DeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  virtual NTSTATUS SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  virtual NTSTATUS GetRequestBuffers(WDFREQUEST request, PVOID* input, size_t* inputLength, PVOID* output,
                                     size_t* outputLength);
  // A queue stops with the request in the driver (EvtIoStop): the capture this object keeps is
  // taken back; a request whose handler still runs is left to the handler.
  virtual void StopRequest(WDFREQUEST request, ULONG actionFlags);
  // Takes back a kept, cancelable request: completed on a purge, requeued on a suspension.
  static void StopKeptRequest(WDFREQUEST request, ULONG actionFlags);

  NTSTATUS CreateQueues();
  NTSTATUS ReleaseHardware();
  NTSTATUS D0Entry(WDF_POWER_DEVICE_STATE previousState);
  NTSTATUS D0Exit(WDF_POWER_DEVICE_STATE targetState);
  void OnSurpriseRemoval();
  NTSTATUS QueryRemoteWakeSupport();
  NTSTATUS SetPnpCapabilities();
  static BOOL WINAPI ConsoleCtrlHandler(DWORD controlType);

  // Published sensor requests.
  void HandleGetAttributes(WDFREQUEST request);
  void HandleReset(WDFREQUEST request);
  void HandleCalibrate(WDFREQUEST request);
  void HandleGetSensorStatus(WDFREQUEST request);

  // Routing to the sensor link, with the bookkeeping around it.
  NTSTATUS DispatchToSensorLink(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
  void QuerySessionLockState();
  NTSTATUS CountUsedTemplateSlots();

  // Start sequence.
  NTSTATUS StartSensor(const ULONG* vendorIds, ULONG count);
  bool ReadIdleTimeout();
  NTSTATUS SelectInterruptPipes();
  NTSTATUS SetIdleWithoutWake();
  NTSTATUS SetIdleWithWake();

  // Power, display and idle handling.
  static ULONG CALLBACK OnDisplayStateChange(PVOID context, ULONG type, PVOID setting);
  void RegisterDisplayNotification();
  void SuspendCaptureForDisplay();
  void ResumeCaptureForDisplay();
  void ChangeSensorModeForDisplay(UCHAR mode);
  // A follow-up: what the driver sends on its own after the request that asked for it completed.
  // It holds a power reference, and its commands reach the sensor only while the device is still
  // at full power in the power session the follow-up began in: a sleep, a stop or a removal that
  // comes first drops them, so nothing is sent to a suspended or departed sensor.
  struct FollowUp {
    NTSTATUS Power = STATUS_UNSUCCESSFUL;
    ULONG Session = 0;
    bool Live = false;
  };
  FollowUp BeginFollowUp(BOOLEAN waitForD0);
  void EndFollowUp(const FollowUp& followUp);
  bool FollowUpLiveLocked(const FollowUp& followUp, const char* what);
  // The session a power callback runs in (D0Entry): live from its start, with no reference of its
  // own to give back.
  FollowUp PowerCallbackSessionLocked();
  // The power session, the one rule for every command the driver sends on its own (the deletion
  // worker, a display change's sensor mode, the follow-ups, the module maintenance): a command goes
  // to the sensor only from inside the power session its sender began in (BeginFollowUp), and a
  // session ends (EndPowerSession: D0Exit, a queue purge, a surprise removal, ReleaseHardware) only
  // once every command begun inside it has ended. So the check that the device is live and the
  // command's whole exchange (out, in, status) come before the bus is suspended or released, and
  // nothing is sent to a suspended or departed sensor. A sender enters with EnterSessionLocked
  // (under DeviceLock; false: the session is over, nothing may be sent) and leaves with LeaveSession
  // once the exchange has ended; SendInSession does both around one command. Requests of the
  // power-managed sequential queue and the power callbacks themselves need none of this: the
  // framework does not power the device down while they run.
  bool EnterSessionLocked(const FollowUp& followUp, const char* what);
  void LeaveSession();
  template <class Command>
  bool SendInSession(const FollowUp& followUp, const char* what, Command command);
  void BeginPowerSession();
  void EndPowerSession();
  void TimedWaitDeactivate(ULONG timeoutMs, bool checkFull, const FollowUp& followUp);
  void TimedWaitSensorMode(ULONG timeoutMs, const FollowUp& followUp);
  template <class Command>
  void TimedWaitFor(ULONG timeoutMs, const FollowUp& followUp, const char* what, Command command);
  UCHAR CurrentDisplayState();

  // Private requests of the device object.
  void HandleGetParameters(WDFREQUEST request);
  void HandleGetHostUuid(WDFREQUEST request);
  void HandleGetSecureFlag(WDFREQUEST request);
  void HandleGetSensorId(WDFREQUEST request);
  void HandleSetImageSize(WDFREQUEST request);
  void HandleGetIdentifyStats(WDFREQUEST request);
  void HandleGetVerifyStats(WDFREQUEST request);
  void GetVersions(WDFREQUEST request);
  void HandleFlashFile(WDFREQUEST request);
  void HandleFlashFileRecheck(WDFREQUEST request);
  void HandleGetFeatureBits(WDFREQUEST request);
  void HandleDatabaseVersion(WDFREQUEST request);

  // Diagnostic outputs.
  void HandleEnrollPipe(WDFREQUEST request);
  void WriteEnrollRecord(const UCHAR* sampleOutcome);
  void HandleDumpImage(WDFREQUEST request);
  void ReportIdentify(WDFREQUEST request);

  // Match and enrolment follow-ups.
  void HandleMatchOutcome(WDFREQUEST request);
  void HandleSampleOutcome(WDFREQUEST request);
  void HandleDuplicateFound(WDFREQUEST request);
  void HandleEnrollCapacity(WDFREQUEST request);
  void HandleDeactivate(WDFREQUEST request);
  void HandleDeleteTemplates(WDFREQUEST request);
  void FingerLiftWait(const FollowUp& followUp);
  void HoldCaptures();
  void ReleaseCaptures();
  bool WaitForCaptureGate(WDFREQUEST request);
  void WakeCaptureGateWaitersLocked();
  bool CancelCaptureAtGate(WDFREQUEST request);
  void MarkDeparting();
  void DeleteTemplatesWorker();
  bool StartDeleteWorkerLocked();
  bool OwesDeletionLocked(UCHAR slot);
  void CarryOverDeletions(const UCHAR* slots, ULONG count);
  void ResumeDeletions();
  ULONG DeletionsLeft(UCHAR* slots, ULONG capacity);
  void StartOwedWork();
  void ApplyOwedSensorMode(const FollowUp& followUp);
  // The owed slots as a direct deletion or an enrolment begin found them (Slots, Count) and how
  // many its taking over left (CountAfter), so that a command that failed gives them back.
  struct OwedSlots {
    UCHAR Slots[256];
    ULONG Count;
    ULONG CountAfter;
  };
  void SlotTakenOver(UCHAR slot, bool deleted, OwedSlots* before);
  void SlotNotTakenOver(const OwedSlots& before);

  // Firmware update: images from the driver's resources and from files, and the module maintenance.
  bool CheckFirmwareResource(ULONG resourceId);
  NTSTATUS FlashFromFile(const char* path);
  NTSTATUS FlashFile(const char* path);
  NTSTATUS DownloadFirmwareImage(const UCHAR* image, ULONG length);
  void RunModuleMaintenance();

  // The device-state machine.
  void CreateDeviceStates();
  void DeleteDeviceStates();
  CDevState* GetCurrentState();
  void SetState(ULONG index);

  // The capture path. A running capture is polled every CapturePollIntervalMs.
  static constexpr DWORD CapturePollIntervalMs = 64;
  NTSTATUS PendCaptureRequest(WDFREQUEST request);
  void AnswerCaptureRequest(WDFREQUEST request, NTSTATUS status, bool startedOnSensor);
  void ResumeSuspendedCapture();
  void ForgetKeptCapture();
  bool ParkOnLockScreen();
  void ParkCapture();
  bool HoldCaptureForDisplay(WDFREQUEST request);
  void ResumeCaptureHeldAtFullPower();
  bool PollCapture();
  void CompletePendingCapture(WDFREQUEST request);
  void StartCaptureWaitThread();
  void FailPendingCapture(NTSTATUS status);
  bool RememberStartingCapture(WDFREQUEST request);
  void StopCaptureWaitThread();
  void CaptureWaitThread();
  bool TakeCaptureIdleReference(WDFREQUEST capture);
  void RunCancelEvent(WDFREQUEST request, bool forDisplay);
  void ReleaseCaptureIdleReferenceLocked();
  void LetPendingCaptureIdleLocked();

  // Handles and links.
  WDFDEVICE Device;
  WDFUSBDEVICE UsbDevice = nullptr;
  WDFUSBPIPE InterruptPipe = nullptr;
  WDFUSBPIPE SecondInterruptPipe = nullptr;
  WDFREQUEST PendingCaptureRequest = nullptr;
  // A capture request taken back when its queue stopped for a power-down: kept without a cancel
  // routine and made pending again at the next D0 entry.
  WDFREQUEST SuspendedCaptureRequest = nullptr;
  CSensorLink* SensorLink = nullptr;
  CSensorService* ServiceLink = nullptr;

  // Request and capture state.
  UCHAR DisplayState = 0xFF;
  ULONG EnrollActive = 0;
  ULONG FirmwareUpdated = 0;
  ULONG SessionLockState = 0xFFFFFFFF;
  UCHAR CapturePurpose = 0;
  ULONG IdleReferenceHeld = 0;
  CHardwareId HardwareId;
  WCHAR ManufacturerName[256] = {};
  UCHAR FailedMatchCount = 0;
  UCHAR LastMatchOutcome = 0xFF;
  ULONG UsedSlotCount = 0;
  UCHAR EnrollSampleCount = 0;

  // Capability flags (0 or 1), set from the capability block in PrepareHardware.
  ULONG CapLongTemplateEntries = 0;
  ULONG CapDeactivate = 0;
  ULONG CapCaptureSensorMode = 0;
  ULONG CapIdentityHash = 0;
  ULONG CapCaptureHoldsIdle = 0;
  ULONG CapLowPowerPoll = 0;
  ULONG CapSwipeSensor = 0;
  ULONG CapFingerLiftWait = 0;
  ULONG CapInterruptReader = 0;
  ULONG CapDisplaySensorMode = 0;
  ULONG CapDisplayOffSuspend = 0;
  ULONG DisplayOffPending = 0;
  ULONG DisplayOnPending = 0;
  ULONG CaptureStoppedForDisplay = 0;
  // The sensor mode a display change asked for and not yet sent (under DeviceLock; 0: none). Owed,
  // so sent as soon as the device can (ApplyOwedSensorMode).
  UCHAR SensorModeOwed = 0;
  ULONG CapEventLog = 0;

  // Sensor description.
  ULONG NotOperational = 0;
  ULONG ModuleFlashPending = 0;
  ULONG RemoteWakeCapable = 1;
  UCHAR TemplateSlotCount = 10;
  UCHAR SensorParameters[8] = {};
  UCHAR InfoBlock8[8] = {};
  UCHAR InfoBlock12[8] = {};
  UCHAR InfoBlock11[8] = {};
  UCHAR CapabilityBlock[8] = {};
  UCHAR FirmwareVersionBlock[8] = {};
  UCHAR FlashedImageVersion[4] = {};
  OsBuildCondition OsBuild = {};

  // Timers, identity and times.
  WDFTIMER WakeTimer = nullptr;
  WDFTIMER MaintenanceTimer = nullptr;
  ULONG WakeTimerArmed = 0;
  UCHAR LastInterruptByte = 0;
  UCHAR SensorUniqueId[32] = {};
  UCHAR SensorIdHash[32] = {};
  // Upper-case hex SHA-256 of the sensor's identifier; the first argument of the object's traces.
  char SensorIdHashText[65] = {};
  ULONG PowerSettingRegistered = 0;
  ULONGLONG CaptureTime = 0;
  ULONGLONG LastSampleCheckTime = 0;
  ULONGLONG LastMatchTime = 0;
  ULONG SystemPowerAction = 0;

  // Owned objects.
  std::map<ULONG, ULONG> FirmwareResourceMap;  // USB product id -> "BINARY" resource id
  CRITICAL_SECTION DeviceLock;
  HANDLE CaptureStopEvent = nullptr;
  HANDLE CaptureWaitThreadHandle = nullptr;
  ULONG CurrentStateIndex = 0;
  CDevState* States[5] = {};
  // Serialises the state events and the capture-wait thread's start and stop. Never held while
  // waiting for full power, so a power-up can always run its own state event.
  CRITICAL_SECTION StateLock;
  // Guards CurrentStateIndex alone; the capture-wait thread takes only this one and DeviceLock.
  CRITICAL_SECTION StateIndexLock;
  UCHAR CaptureFlags = 0;
  // Capture requests between their arrival and being kept or answered, with the action flags of a
  // queue stop that came meanwhile (0: none).
  struct StartingCapture {
    WDFREQUEST Request;
    ULONG StopFlags;
    // While the handler waits at the capture gate the request is cancelable: its cancel routine
    // sets GateCancelled and wakes the handler through GateWake (null when no event could be made:
    // the handler then looks again every poll period).
    bool AtGate;
    bool GateCancelled;
    HANDLE GateWake;
  };
  std::vector<StartingCapture> StartingCaptures;
  StartingCapture* FindStartingCaptureLocked(WDFREQUEST request);
  void ForgetStartingCaptureLocked(WDFREQUEST request);
  // Polls of the running capture since the sensor first answered a capture state this driver does
  // not know (0: none): past a limit the capture ends with a failure instead of waiting for ever.
  ULONG UnsureCapturePolls = 0;
  // Serialises the template-deletion requests: one list and one worker at a time.
  CRITICAL_SECTION DeleteLock;
  // Held around every command that changes what a template slot holds and is not the sensor
  // link's own (the deletion worker's, from taking its slot to settling it) and around the direct
  // deletions and enrolment begins of the sequential queue: so a worker's deletion and a direct
  // command of the same slot never cross on the bus, and the direct command finds the owed slots
  // settled (SlotTakenOver). Taken before DeleteLock and DeviceLock, never while waiting for power.
  CRITICAL_SECTION SlotCommandLock;
  // Held from taking an owed sensor mode to the end of its command, so that two modes are never
  // sent out of the order they were taken in. Taken with full power held, before DeviceLock and
  // never together with DeleteLock.
  CRITICAL_SECTION SensorModeLock;
  // Guards the diagnostic image buffer, its size and the enrolment pipe handle.
  CRITICAL_SECTION ImageLock;
  // The pending request is held for the display: started again when the display comes on.
  ULONG CaptureHeldForDisplay = 0;
  // Set while a cancel holds a power reference, so the sensor can take the cancel command.
  ULONG CancelPowerHeld = 0;
  // This object counts as a user of the process-wide TraceLogging provider.
  ULONG LoggingProviderRegistered = 0;
  WDFQUEUE DefaultQueue = nullptr;
  WDFQUEUE SequentialQueue = nullptr;

  // Diagnostic buffers.
  ULONG ImageSize = 0;
  ULONG ImageHeight = 64;
  ULONG ImageWidth = 80;
  PUCHAR ImageBuffer = nullptr;
  HANDLE EnrollRecordPipeHandle = INVALID_HANDLE_VALUE;
  UCHAR CaptureStatusBlock[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  UCHAR EnrollBeginCount = 0;
  UCHAR EnrollSampleCheckCount = 0;
  UCHAR IdentifySampleCheckCount = 0;
  UCHAR VerifySampleCheckCount = 0;

  // Notifications and settings.
  HPOWERNOTIFY PowerSettingHandle = nullptr;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS PowerSettingSubscription = {};
  ULONG ConsoleHandlerInstalled = 0;
  ULONG SecureConnectRequested = 0;
  ULONG IdleTimeout = 500;
  ULONG CaptureActive = 0;
  UCHAR HostUuid[16] = {};
  // The template deletions owed (under DeleteLock): every slot of the lists answered with success
  // whose deletion has not been sent yet, in order, each once (OwesDeletionLocked). The worker
  // takes them from the front.
  UCHAR DeleteSlotList[256] = {};
  ULONG DeleteSlotCount = 0;
  // The slot whose deletion command is on the bus (under DeleteLock): no longer owed, so a list
  // naming it meanwhile owes it again; a command that fails puts it back (DeleteTemplatesWorker).
  ULONG DeleteInFlight = 0;
  UCHAR DeleteInFlightSlot = 0;
  // The worker's thread, and whether it still takes slots (cleared under DeleteLock as it ends).
  HANDLE DeleteWorkerThread = nullptr;
  ULONG DeleteWorkerRunning = 0;

  // Power sessions of the follow-ups (under DeviceLock): FullPower from the start of D0Entry to the
  // start of D0Exit; PowerSession changes whenever the device leaves full power or starts going
  // away.
  ULONG FullPower = 0;
  ULONG PowerSession = 0;
  // Commands under way inside the current power session (under DeviceLock; see EnterSessionLocked),
  // and the event set whenever none is (null when it could not be made: the end of a session then
  // looks again every millisecond).
  ULONG SessionCommands = 0;
  HANDLE SessionCommandsDone = nullptr;
  // Follow-ups that keep new captures from starting on the sensor (the finger-lift wait and the
  // lock-screen deactivation): a capture request waits until none holds them, woken through its own
  // event (StartingCapture::GateWake) when the last hold ends.
  ULONG CaptureHolds = 0;
  // Set by the wake timer while it brings the device to full power: that power-up polls once.
  ULONG WakeTimerPowerUp = 0;
  // The device is being stopped or removed (under DeviceLock): a capture that has not reached the
  // sensor yet is answered without sending anything.
  ULONG Departing = 0;
  // The pending capture is parked on the lock screen: its thread waits for the deactivation's
  // bounded time before it polls.
  ULONG CaptureParked = 0;

 private:
  void ServeHere(WDFREQUEST request, ULONG code);
  void ServeSequential(WDFREQUEST request, ULONG code);
  void CopyRecord(WDFREQUEST request, const void* record, size_t recordSize);
  RequestBuffers BuffersOf(WDFREQUEST request);
  void ServeCaptureStats(WDFREQUEST request, UCHAR count, bool keepImageWhilePipeOpen);
  void ServeFlashFile(WDFREQUEST request, bool restartAfter);
  PVOID BeginPublishedPayload(WDFREQUEST request, ULONG payloadSize, const char* what);
  void SetCapabilityFlags();
  void ReportStartupEvent();
};

// Made by each edition (its device class); an edition that has none yields no object.
CBioDev* CreateEditionBioDev(WDFDEVICE device);

// Module constants of the common code: two sensor-module makers' USB vendor ids and one chip's
// product id, for the work-arounds of the start sequence.
constexpr USHORT ModuleVendorIdA = 0x2F0B;
constexpr USHORT ModuleVendorIdB = 0x2F0C;
constexpr USHORT ModuleProductIdB = 0x0C31;

EVT_WDF_TIMER EvtCaptureWakeTimer;
EVT_WDF_TIMER EvtMaintenanceTimer;

// Runs `command` (one exchange with the sensor) inside the power session `followUp` began in, as
// EnterSessionLocked states; false, with nothing sent, when that session is over. The caller may
// hold DeviceLock (the command then runs under it).
template <class Command>
bool CBioDev::SendInSession(const FollowUp& followUp, const char* what, Command command) {
  EnterCriticalSection(&DeviceLock);
  const bool live = EnterSessionLocked(followUp, what);
  LeaveCriticalSection(&DeviceLock);
  if (!live) return false;
  command();
  LeaveSession();
  return true;
}
