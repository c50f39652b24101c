// One edition's whole stack for the front end: the driver edition in the driver host with the
// simulated sensor plugged in, and the adapter edition in the service host with its unit attached,
// its template database open and activated. Its state lives in a folder of the state directory:
// the Windows paths (the template database) below it, the sensor's flash, which the sensor writes
// there each time a command changes it (before it answers the command), and the registry, saved
// when the session closes if it changed, so that separate runs agree.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DatabaseCheck.h"

#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "simsensor/SimSensor.h"

// An adapter edition with the driver edition it works with. Morvistane has no driver of its own:
// it drives the Ulvaren driver, which has no adapter, through the common I/O controls.
struct Edition {
  const char* name;
  const char* adapter;
  const char* driver;
  const char* driverLoadName;  // the name its installation loads the driver under
  uint16_t vendorId;           // of the sensor its maker builds
};
extern const Edition kEditions[4];
const Edition* FindEdition(const std::string& name);

// Which of an adapter's three parts failed first ("sensor", "engine" or "storage") and its code.
std::pair<const char*, HRESULT> FirstFailure(const platform::hosts::AdapterResults& results);

// Whether the state file or folder `path` may be written (true when it is not there); false with a
// reason that names it as `what`.
bool StateFileWritable(const std::string& path, const std::string& what, std::string& error);

// Samples the front end's sensors take per enrolment.
constexpr uint8_t kSensorSamplesPerEnrollment = 5;

class StackSession {
 public:
  StackSession() = default;
  ~StackSession();
  StackSession(const StackSession&) = delete;
  StackSession& operator=(const StackSession&) = delete;

  // Starts the edition's stack with its state in `folder` (created when missing; what earlier
  // runs left of failed saves is removed first). False with a reason when any part does not come
  // up; close() then undoes what did.
  bool open(const Edition& edition, const std::string& folder, std::string& error);
  // Tears the unit down and unloads both hosts; with `save`, then saves the registry, replaced
  // whole, when it changed. False with a reason when it could not be saved.
  bool close(bool save, std::string& error);

  // The sensor's flash as its file holds it now: what the last successful write left there.
  simsensor::FlashState keptFlash();
  // Why the sensor's last flash write failed, or empty when none did since the last call.
  std::string takeFlashFailure();
  // The templates the sensor held when the stack was started and no longer holds: what the
  // template database's open removed for want of a record (empty before the open was reached).
  // Asked right after open(), whether it succeeded or not, before any verb changes the sensor.
  std::vector<std::pair<size_t, simsensor::TemplateSlot>> removedByOpen();
  // Keeps the sensor's flash as it was before the stack started, and the database file this run
  // checked and opened, in a new folder "before-removal[-N]" of the state folder, so that a
  // removal can be undone. The folder's path, or empty with the reason in `error`.
  std::string keepStateBeforeRemoval(std::string& error);
  // Why a save of the stack just failed, in words: the sensor's flash write that failed, else what
  // a write as large as the database's (plus `growth` bytes, what the save added) meets where the
  // database lives; empty when that write succeeds.
  std::string saveFailureCause(size_t growth);

  platform::hosts::ServicePipeline& unit() { return *unit_; }
  simsensor::SimSensor& sensor() { return *sensor_; }
  const Edition& edition() const { return *edition_; }
  // The file the sensor's flash is kept in.
  std::string flashFile() const;
  // What the engine says an enrolment takes.
  SIZE_T samplesPerEnrollment();

 private:
  // False with the reason when the database file in its present state must not reach the stack:
  // one the stack would take for an empty database while the sensor holds templates (its open
  // would delete them all), one the stack refuses as damaged, or one that cannot be read.
  bool databaseIsSafeToOpen(const std::string& file, std::string& error);
  // Opens the template database on the file that was checked: the file is checked again when it
  // changed since, and the stack's own first read of it must find the file checked last.
  HRESULT openCheckedDatabase(const std::string& file, std::string& error);

  const Edition* edition_ = nullptr;
  std::string folder_;
  // What close() may write back: only state that was read whole (or did not exist yet), so that a
  // file the session could not read is never replaced by an empty one.
  bool registryRead_ = false;
  std::string registryText_;  // as read, to tell whether it changed
  // Written by the sensor's flash store on the thread that runs the command.
  std::mutex flashMu_;
  simsensor::FlashState keptFlash_;
  std::string flashFailure_;
  // The sensor's flash when the stack was started, from the moment a command may change it.
  std::optional<simsensor::FlashState> flashBeforeOpen_;
  // The database file as the last check read it (identity empty: there was none).
  DatabaseFileState checked_;
  platform::hosts::DriverHost driver_;
  std::shared_ptr<simsensor::SimSensor> sensor_;
  platform::hosts::ServiceHost service_;
  std::unique_ptr<platform::hosts::ServicePipeline> unit_;
};
