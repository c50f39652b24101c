// What the simulated sensor does for each command code and each vendor request: data, not code
// paths. Each feature of the sensor registers its entries; the wire machine finds the handler,
// runs it with the decoded block and the OUT data, and puts the reply and status on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/usb/UsbTypes.h"
#include "simsensor/FaultPlan.h"
#include "simsensor/SensorProtocol.h"
#include "simsensor/SimLog.h"
#include "simsensor/SimState.h"

namespace simsensor {

// One command being executed. The handler lays out `reply` (the wire machine zero-fills or cuts
// it to the announced IN length) and sets `status` (and optionally `detail`).
struct CommandContext {
  CommandContext(const CommandBlock& b, const std::vector<uint8_t>& out, SimState& s) : block(b), dataOut(out), state(s) {}

  const CommandBlock& block;
  const std::vector<uint8_t>& dataOut;  // the OUT data phase; empty when there is none
  SimState& state;
  FaultPlan* faults = nullptr;  // the outcomes and capture states a test scripted
  std::vector<uint8_t> reply;
  uint8_t status = status::kSuccess;
  uint32_t detail = 0;  // 0 on a refusal: the usual refusal detail is filled in
  bool restartAfter = false;  // the sensor restarts once the command is on the wire
  std::vector<SimViolation> violations;  // logged once the command is done

  void refuse(uint8_t statusByte) { status = statusByte; }
};

struct CommandEntry {
  uint16_t code = 0;
  const char* name = "";
  bool operationalOnly = true;  // refused with kNotOperational while the operating-mode byte is 0
  bool statusPhase = true;      // false: the exchange ends with the block (restart)
  std::function<void(CommandContext&)> run;
  // Byte 0 of the reply carries the outcome and the host does not judge the status byte: a
  // refusal still sends a reply, whose byte 0 says the command failed (kRefusedOutcome).
  bool outcomeReply = false;
};

// Byte 0 of the reply of a refused command that carries its outcome there: no usable sample (a
// sample check or match), no duplicate (a duplicate check).
constexpr uint8_t kRefusedOutcome = 12;

class CommandTable {
 public:
  void add(CommandEntry entry);
  const CommandEntry* find(uint16_t code) const;

 private:
  std::map<uint16_t, CommandEntry> entries_;
};

// One vendor request on endpoint 0. The handler fills `reply` for device-to-host requests (cut to
// wLength) or sets `stall`.
struct VendorContext {
  VendorContext(const platform::usb::SetupPacket& p, const std::vector<uint8_t>& out, SimState& s)
      : setup(p), dataOut(out), state(s) {}

  const platform::usb::SetupPacket& setup;
  const std::vector<uint8_t>& dataOut;
  SimState& state;
  std::vector<uint8_t> reply;
  bool stall = false;
};

struct VendorEntry {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  const char* name = "";
  std::function<void(VendorContext&)> run;
};

class VendorTable {
 public:
  void add(VendorEntry entry);
  // Matched on bmRequestType and bRequest together: a request of the wrong type stalls.
  const VendorEntry* find(uint8_t bmRequestType, uint8_t bRequest) const;

 private:
  std::map<uint16_t, VendorEntry> entries_;
};

// The entries of the sensor's own identity and service functions: information blocks, sensor id,
// parameters, operating mode, initialise, sensor mode, display state, deactivate, match-success
// report and restart; and the information-block vendor request.
void addCoreCommands(CommandTable& table);
void addCoreVendorRequests(VendorTable& table);

// The entries of the biometric, capture and template commands: capture arming and status, sample
// and duplicate checks, the template store, enrolment begin and commit, match and secure match.
// Fingers come from the test's touches (SimState::touches): an armed capture takes the next one
// that has landed, acquires it for its acquisition time and finishes; without one the poll
// answers "no finger" and the sample and match replies "no finished sample". A test may script
// the capture states and the outcome bytes (FaultPlan).
void addBiometricCommands(CommandTable& table);
// While a capture is armed and no finger is down, puts down the next touch that has landed by
// `now`; true when one went down.
bool landWaitingTouch(SimState& state, platform::core::Ticks now);
// Whether a finger is on the sensor for the armed capture and its sample has not been read yet
// (being acquired, or acquired and waiting for the next status read).
bool fingerAwaitsCapture(const SimState& state);

// Flash sectors, device memory and the flash controller: the sector erase command and the vendor
// requests that erase a sector and read and write memory and registers.
void addMemoryCommands(CommandTable& table);
void addMemoryVendorRequests(VendorTable& table);

// The secure connection: connect (new session keys and the connect reply, read back in pieces),
// reconnect (its MAC under the session's keys) and the two response reads.
void addSecureCommands(CommandTable& table);

// The firmware download: image header, memory-write blocks and the download status; and the
// install of a staged image, which the restart command runs before the sensor leaves the bus.
void addFirmwareCommands(CommandTable& table);
void installStagedFirmware(SimState& state);

}  // namespace simsensor
