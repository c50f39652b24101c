// Knobs and records of the test device class, shared by the test driver and the tests that load it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wdf.h"

struct TestEditionControl {
  std::mutex mu;
  // Knobs.
  bool returnNullObject = false;    // the factory yields no object
  bool serveSequential = false;     // SequentialDeviceControl serves IOCTL_MOC_DEACTIVATE itself
  ULONG idleTimeoutMs = 0;          // assign S0 idle settings in PrepareHardware when not 0
  bool useSensor = false;           // prepare the hardware (links, blocks) as the editions do; then
                                    // capture requests take the device object's own capture path
  bool matchedOnLockedConsole = false;  // before the next capture: the last match matched, console locked
  // Counters and flags of the device object, copied after every sequential request.
  struct Counters {
    UCHAR enrollBegin, enrollSampleCheck, identifySampleCheck, verifySampleCheck;
    ULONG enrollActive, secureConnectRequested;
    ULONGLONG lastSampleCheckTime, lastMatchTime;
  } counters{};
  // Records.
  int objectsMade = 0;
  int objectsDestroyed = 0;
  std::vector<std::string> events;  // "D0Entry", "D0Exit", "serve <n>", "sequential 0x..." ...
  std::vector<ULONG> sequentialCodes;
  std::atomic<int> inFlight{0};
  int maxInFlight = 0;
  std::vector<std::string> cancelThreads;
  WDFREQUEST pendingCapture = nullptr;
  WDFDEVICE device = nullptr;

  void record(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(e);
  }
};

// Exported by the test driver.
extern "C" TestEditionControl* KvaTestEditionControl();
// Runs the driver's release-hardware callback as the framework would, destroying the object.
extern "C" NTSTATUS KvaTestReleaseHardware(WDFDEVICE device);
