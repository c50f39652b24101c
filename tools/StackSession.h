// One edition's whole stack for the front end: the driver edition in the driver host with the
// simulated sensor plugged in, and the adapter edition in the service host with its unit attached,
// its template database open and activated. Its state lives in a folder of the state directory:
// the Windows paths (the template database) below it, the sensor's flash, which the sensor writes
// there each time a command changes it (before it answers the command), and the registry, saved
// when the session closes if it changed, so that separate runs agree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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

// An enrolment one side lost when the database was opened: the sensor's template in `slot`, or
// (with `record`) a record of the database.
struct LostEnrolment {
  bool record = false;
  size_t slot = 0;
  uint8_t kind = 0;
  uint8_t subfactor = 0;
  std::array<uint8_t, 32> identity{};
};
struct RemovalReport {
  std::vector<LostEnrolment> lost;
  // The folder the state before is kept in once the report is said (it stays pending until then),
  // or empty.
  std::string kept;
  std::string whyNotKept;     // why it is not kept, when it is not
  bool databaseKept = false;  // the kept folder holds a database file (there was one before)
  bool byEarlierRun = false;  // a run killed while it opened the database did it
  std::string unknown;        // why what the open changed cannot be told, when it cannot
  // Said after a report whose kept folder could not be put in place: the state before stays in
  // this pending folder, and the next run names the removal again.
  std::string stillPending;
};
// Says a removal (on stderr, flushed) before its state before is put in place as kept: a run
// killed before the report has been said leaves the state pending for the next run to name. False
// when it could not be said (stderr closed by its reader, a full device): the state stays pending.
using RemovalReporter = std::function<bool(const RemovalReport&)>;

// Why the template database the open stack uses is no longer the file the front end checked (or
// one the stack put there itself), in words: a file replaced while the run used it. Empty when it
// is, or when no stack is open.
std::string DatabaseReplacedDuringRun();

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
  // Who says each removal the open makes (or finds made by a killed run), during open(), before
  // its state before is put in place.
  void reportRemovalsWith(RemovalReporter reporter) { reporter_ = std::move(reporter); }
  // Tears the unit down and unloads both hosts; with `save`, then saves the registry, replaced
  // whole, when it changed. False with a reason when it could not be saved.
  bool close(bool save, std::string& error);

  // The sensor's flash as its file holds it now: what the last successful write left there.
  simsensor::FlashState keptFlash();
  // Why the sensor's last flash write failed, or empty when none did since the last call.
  std::string takeFlashFailure();
  // What opening the template database removed, whether open() succeeded or not: each report
  // names the enrolments one open cost (a template the database had no record of, a record the
  // sensor had no template for) and where the state before it is kept. A report of a run killed
  // while it opened comes first (found from the state it kept before its open).
  const std::vector<RemovalReport>& removals() const { return removals_; }
  // Why a save of the stack just failed, in words: the sensor's flash write that failed, else what
  // a write as large as the database's (plus `growth` bytes, what the save added) meets where the
  // database lives; empty when that write succeeds.
  std::string saveFailureCause(size_t growth);

  platform::hosts::ServicePipeline& unit() { return *unit_; }
  simsensor::SimSensor& sensor() { return *sensor_; }
  const Edition& edition() const { return *edition_; }
  // The file the sensor's flash is kept in.
  std::string flashFile() const;
  // The edition's template database file (its host path), once open() has set the state folder.
  std::string databaseFile() const;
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
  // The state before the database's open, kept in the pending folder (kPendingFolder) before the
  // open whenever the open may change either side; false with the reason when it cannot be kept.
  bool keepPendingState(std::string& error);
  // After the open: what it cost, compared with the state before; a change keeps the pending
  // state (or, when none was kept, the state before) as "before-removal[-N]" and is reported, no
  // change discards it.
  void settleOpen(const std::string& file);
  // A pending state a killed run left: what that run's open cost (compared with the state now) is
  // reported and the state kept as "before-removal[-N]"; without a change it is discarded.
  void recoverPendingState(const std::string& databaseFile);
  // Says the removal `report` names, then puts the pending folder in place as the kept folder
  // it named ("before-removal[-N]"), and adds it to removals().
  void reportAndKeep(RemovalReport report);
  // Whether `id` is the database file the check read: the same file (device and inode) with the
  // bytes checked. Times, modes and links change without a write: they alone never make another.
  bool isCheckedFile(const platform::test::FileIdentity& id) const;
  // Keeps the bytes of each database file the stack itself put in place, while the file there is
  // still as the stack left it: a later change of its times alone leaves it the stack's file, a
  // write in place (other bytes) makes it another.
  void noteOwnWrites();
  // Whether `id` is a file the stack itself put in place, still with the bytes it wrote.
  bool isOwnFile(const platform::test::FileIdentity& id) const;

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
  std::vector<RemovalReport> removals_;
  // Each database file the stack put in place, by device and inode: the bytes it held as the stack
  // left it, and a descriptor that reads it still when another has taken its name since.
  struct OwnFile {
    std::string bytes;
    int fd = -1;
  };
  std::map<std::pair<uint64_t, uint64_t>, OwnFile> ownFiles_;
  void forgetOwnFiles();
  RemovalReporter reporter_;
  // The database file the stack opened (its host path), empty before the open.
  std::string databaseFile_;
  friend std::string DatabaseReplacedDuringRun();
  platform::hosts::DriverHost driver_;
  std::shared_ptr<simsensor::SimSensor> sensor_;
  platform::hosts::ServiceHost service_;
  std::unique_ptr<platform::hosts::ServicePipeline> unit_;
};
