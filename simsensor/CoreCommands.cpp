// The sensor's identity and service functions: what it reports about itself and the maintenance
// commands whose only effect at this level is recorded state.
#include "simsensor/CommandTable.h"

namespace simsensor {
namespace {

void readInfoBlock(CommandContext& c) {
  auto block = c.state.infoBlock(c.block.b2);
  if (!block) {
    c.refuse(status::kBadParameter);
    return;
  }
  c.reply.assign(block->begin(), block->end());
}

void readSensorId(CommandContext& c) { c.reply.assign(c.state.config.uniqueId.begin(), c.state.config.uniqueId.end()); }

void readOperatingMode(CommandContext& c) { c.reply = {c.state.flash.operatingMode}; }

// Byte 0 is samples per enrolment + 1: the host takes one sample less than it says.
void readSensorParameters(CommandContext& c) {
  c.reply = {static_cast<uint8_t>(c.state.config.samplesPerEnrollment + 1), c.state.config.slotCount};
}

// Capture and enrolment start afresh; the finger on the sensor stays where it is.
void initializeSensor(CommandContext& c) {
  auto& v = c.state.volatileState;
  v.initializeCount++;
  v.capturePurpose.reset();
  v.restartPending = false;
  v.lastSample.reset();
  v.enrollSlot.reset();
  v.enrollFinger.reset();
  v.goodSamples = 0;
}

void setSensorMode(CommandContext& c) { c.state.volatileState.sensorMode = c.block.b2; }

void notifyDisplayState(CommandContext& c) { c.state.volatileState.displayState = c.block.b2; }

// An armed capture stays armed unless the sensor is set to ask for a restart; the next capture
// start ends the deactivation.
void deactivate(CommandContext& c) {
  c.state.volatileState.deactivated = true;
  c.state.volatileState.restartPending = c.state.config.deactivateDisarms;
}

void reportMatchSuccess(CommandContext& c) { c.state.volatileState.matchSuccessReports++; }

// A staged firmware image takes over with the restart.
void restartSensor(CommandContext& c) {
  installStagedFirmware(c.state);
  c.restartAfter = true;
}

struct CoreCommand {
  uint16_t code;
  const char* name;
  bool operationalOnly;
  bool statusPhase;
  void (*run)(CommandContext&);
};

// A sensor that is not operational still identifies itself (blocks, id, mode) and can be
// restarted into a new image; everything else waits for it to become operational.
constexpr CoreCommand kCoreCommands[] = {
    {cmd::kReadInfoBlock, "ReadInfoBlock", false, true, readInfoBlock},
    {cmd::kReadSensorId, "ReadSensorId", false, true, readSensorId},
    {cmd::kReadOperatingMode, "ReadOperatingMode", false, true, readOperatingMode},
    {cmd::kReadSensorParameters, "ReadSensorParameters", true, true, readSensorParameters},
    {cmd::kInitializeSensor, "InitializeSensor", true, true, initializeSensor},
    {cmd::kSetSensorMode, "SetSensorMode", true, true, setSensorMode},
    {cmd::kNotifyDisplayState, "NotifyDisplayState", true, true, notifyDisplayState},
    {cmd::kDeactivate, "Deactivate", true, true, deactivate},
    {cmd::kReportMatchSuccess, "ReportMatchSuccess", true, true, reportMatchSuccess},
    {cmd::kRestartSensor, "RestartSensor", false, false, restartSensor},
};

void vendorReadInfoBlock(VendorContext& c) {
  auto block = c.state.infoBlock(static_cast<uint8_t>(c.setup.wValue));
  if (!block || c.setup.wValue > 0xFF || c.setup.wIndex != 0) {
    c.stall = true;
    return;
  }
  c.reply.assign(block->begin(), block->end());
}

}  // namespace

void addCoreCommands(CommandTable& table) {
  for (const CoreCommand& c : kCoreCommands) table.add({c.code, c.name, c.operationalOnly, c.statusPhase, c.run});
}

void addCoreVendorRequests(VendorTable& table) {
  table.add({vendor::kTypeVendorIn, vendor::kReadInfoBlock, "ReadInfoBlock", vendorReadInfoBlock});
}

}  // namespace simsensor
