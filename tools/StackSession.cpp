#include "StackSession.h"

#include <sys/mman.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "DatabaseCheck.h"
#include "Results.h"
#include "SensorFlash.h"
#include "StateFiles.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"

const Edition kEditions[4] = {
    {"tarnwick", "TarnwickMocAdapter", "TarnwickMocWbdi", "TarnwickMocWbdi.dll", 0x2F11},
    {"corvanta", "CorvantaMocAdapter", "CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10},
    {"oskory", "OskoryMocAdapter", "OskoryMocWbdi", "KvaMocWbdi.dll", 0x2F0A},
    {"morvistane", "MorvistaneMocAdapter", "UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12},
};

namespace {

constexpr char kDatabaseFolder[] = "C:\\Windows\\System32\\WinBioDatabase";
constexpr char kRegistryFile[] = "registry.txt";
constexpr char kFlashFile[] = "sensor-flash.txt";
constexpr char kLeftAlone[] = " (the file is left as it is: mend or remove it)";

// The registry's text as it would be saved, made in memory: the comparison with the file and the
// file's own write are then the front end's, with the cause of a failure in words.
bool RegistryText(std::string& text, std::string& error) {
  const int fd = ::memfd_create("registry", MFD_CLOEXEC);
  if (fd < 0) {
    error = FileError("make", "a memory file for the registry", errno);
    return false;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const bool ok = platform::test::registry().save(path, &error) && ReadFileWhole(path, text, error);
  ::close(fd);
  return ok;
}

// The stack writes the state folder, its files and the template database folder and files: a path
// that exists and cannot be written is reported before anything starts.
bool StateIsWritable(const std::string& folder, std::string& error) {
  if (!StateFileWritable(folder, "state folder", error)) return false;
  if (!StateFileWritable(folder + "/" + kFlashFile, "sensor's flash file", error)) return false;
  if (!StateFileWritable(folder + "/" + kRegistryFile, "registry file", error)) return false;
  const std::optional<std::string> database = platform::test::files().hostPath(kDatabaseFolder);
  if (!database) return true;
  if (!StateFileWritable(*database, "database folder", error)) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*database, ec))
    if (entry.is_regular_file(ec) && !StateFileWritable(entry.path().string(), "database file", error)) return false;
  return true;
}

// The longest path the stack makes below the state folder is its database file's temporary: a
// state folder so deep that it passes the system's limit is refused in words before anything
// starts (the stack's own code for it says nothing of the cause).
bool PathsFit(const std::string& databaseFolder, std::string& error) {
  const std::string longest = MainDatabaseFile(databaseFolder) + ".new";
  if (longest.size() < PATH_MAX) return true;
  error = "the state folder's path is too long: the template database's file below it, " + longest + ", takes " +
          std::to_string(longest.size()) + " bytes, more than the system allows in a path (" +
          std::to_string(PATH_MAX - 1) + "): choose a shorter state directory";
  return false;
}


// The state before an open that may change something is kept here before the open, and becomes a
// "before-removal[-N]" folder when the open did change something (a run killed meanwhile leaves
// it for the next run to report).
constexpr char kPendingFolder[] = "before-removal.pending";

using MatchKey = std::tuple<uint8_t, uint8_t, std::array<uint8_t, 32>>;
MatchKey KeyOf(const simsensor::TemplateSlot& slot) { return {slot.kind, slot.subfactor, slot.identity}; }
// A record compared whole, as far as the front end reads it.
using RecordKey = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t, std::array<uint8_t, 32>>;
RecordKey WholeKeyOf(const DatabaseRecord& record) {
  return {record.type, record.inUse, record.kind, record.subfactor, record.identity};
}

// How the storage pairs a record with a template: subfactor and identity; the identity kind is
// the sensor's guess and does not count.
using PairKey = std::pair<uint8_t, std::array<uint8_t, 32>>;

// The one prediction of what the database's open changes, by the storage's pairing rule: a
// template of a key without any record that belongs here is deleted, and a key keeps at most as
// many of its records as it has templates. A record belongs here only as the storage reads it in
// the sensor's mode: the front end's sensors keep short entries, so a record of the short type
// whose in-use byte is 1 (any other type or in-use byte pairs with nothing). It may predict a
// change the storage does not make; it never misses one. Records that cannot be known, or a
// sensor of long entries (whose records pair by computer and sensor too), predict one.
bool OpenMayChange(const simsensor::FlashState& flash, const std::optional<std::vector<DatabaseRecord>>& records,
                   bool longEntries) {
  if (!records || longEntries) return true;
  std::map<PairKey, std::pair<size_t, size_t>> counts;  // key -> templates, records
  for (const simsensor::TemplateSlot& slot : flash.slots)
    if (slot.used) ++counts[{slot.subfactor, slot.identity}].first;
  for (const DatabaseRecord& record : *records)
    if (RecordPairsInShortEntries(record)) ++counts[{record.subfactor, record.identity}].second;
  for (const auto& [key, count] : counts)
    if ((count.first > 0 && count.second == 0) || count.second > count.first) return true;
  return false;
}

// What went from the state before to the state after: each template no longer in its slot, each
// record no longer in the database (records compared as many times as they occur; none when
// either side's records are unknown).
std::vector<LostEnrolment> LostBetween(const simsensor::FlashState& before, const simsensor::FlashState& after,
                                       const std::optional<std::vector<DatabaseRecord>>& recordsBefore,
                                       const std::optional<std::vector<DatabaseRecord>>& recordsAfter) {
  std::vector<LostEnrolment> lost;
  for (size_t i = 0; i < before.slots.size(); ++i) {
    const simsensor::TemplateSlot& was = before.slots[i];
    const bool kept = i < after.slots.size() && after.slots[i].used && KeyOf(after.slots[i]) == KeyOf(was);
    if (was.used && !kept) lost.push_back({false, i, was.kind, was.subfactor, was.identity});
  }
  if (recordsBefore && recordsAfter) {
    std::multiset<RecordKey> remaining;
    for (const DatabaseRecord& record : *recordsAfter) remaining.insert(WholeKeyOf(record));
    for (const DatabaseRecord& record : *recordsBefore) {
      auto found = remaining.find(WholeKeyOf(record));
      if (found != remaining.end())
        remaining.erase(found);
      else
        lost.push_back({true, 0, record.kind, record.subfactor, record.identity});
    }
  }
  return lost;
}

// Removes a pending folder this run made or found (its files; links in it are removed, never
// followed).
void DiscardFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The first name "before-removal[-N]" free in `folder` (a folder of its own each time: an earlier
// one may hold templates this one does not), or empty with the reason.
std::string FreeKeptName(const std::string& folder, std::string& error) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string kept = folder + "/before-removal" + (n == 1 ? std::string() : "-" + std::to_string(n));
    struct stat st = {};
    if (::lstat(kept.c_str(), &st) != 0) {
      if (errno == ENOENT) return kept;
      error = FileError("look at", kept, errno);
      return "";
    }
  }
  error = "a thousand folders before-removal-N are there";
  return "";
}

// Whether the sensor keeps long template entries (several computers' templates, each paired by
// computer and sensor as well).
bool LongEntries(const simsensor::SimSensor& sensor) { return (sensor.state().config.capability[0] & 0x01) != 0; }
}  // namespace

bool StateFileWritable(const std::string& path, const std::string& what, std::string& error) {
  if (!IsReadOnly(path)) return true;
  error = "the " + what + " " + path + " is not writable (" +
          HexCode(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))) + ")";
  return false;
}

const Edition* FindEdition(const std::string& name) {
  for (const Edition& e : kEditions)
    if (name == e.name) return &e;
  return nullptr;
}

std::pair<const char*, HRESULT> FirstFailure(const platform::hosts::AdapterResults& results) {
  if (FAILED(results.sensor)) return {"sensor", results.sensor};
  if (FAILED(results.engine)) return {"engine", results.engine};
  return {"storage", results.storage};
}

namespace {
// The session whose stack is open: one at a time in a run.
StackSession* g_openSession = nullptr;
}  // namespace

std::string DatabaseReplacedDuringRun() {
  StackSession* session = g_openSession;
  if (session == nullptr || session->databaseFile_.empty()) return "";
  const std::string& file = session->databaseFile_;
  const std::vector<platform::test::FileIdentity> moved = platform::test::files().movedIn(file);
  session->noteOwnWrites();
  // The stack reads the file again by its path for every query and commit: every file it found
  // there, and the one there now, must be the one checked (the same device and inode with the
  // bytes checked) or one the stack itself put there (the same device and inode with the bytes it
  // wrote). Times, modes and links alone never make another file: a touch, a chmod or a hard link
  // made as a backup; other bytes written in place do.
  auto ours = [&](const platform::test::FileIdentity& id) {
    return session->isCheckedFile(id) || session->isOwnFile(id);
  };
  bool replaced = false;
  for (const platform::test::FileIdentity& id : platform::test::files().reads(file)) replaced = replaced || !ours(id);
  const std::optional<platform::test::FileIdentity> now = FileIdentityOf(file);
  replaced = replaced || (now ? !ours(*now) : (session->checked_.identity.has_value() || !moved.empty()));
  if (!replaced) return "";
  return "the template database " + file + " was replaced while this run used it (by something that does not take " +
         "the state directory's lock): the stack met a file other than the one checked; put the checked file back " +
         "or let what writes it finish, then run again";
}

bool StackSession::isCheckedFile(const platform::test::FileIdentity& id) const {
  const std::optional<platform::test::FileIdentity>& checked = checked_.identity;
  if (!checked || id.device != checked->device || id.inode != checked->inode) return false;
  if (id.size == checked->size && id.modifiedSeconds == checked->modifiedSeconds &&
      id.modifiedNanoseconds == checked->modifiedNanoseconds)
    return true;
  // Its size or time of writing changed: the same file holds the bytes checked only if it still
  // does now (a write in place that changed them makes it another).
  const std::string& file = !databaseFile_.empty() ? databaseFile_ : std::string();
  if (file.empty()) return false;
  const DatabaseFileState now = InspectDatabaseFile(file);
  return now.identity && now.identity->device == checked->device && now.identity->inode == checked->inode &&
         now.bytes == checked_.bytes;
}

namespace {
// Every byte of the file open at `fd`, read from its start; false when a read fails.
bool ReadAllAt(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}
}  // namespace

void StackSession::noteOwnWrites() {
  if (databaseFile_.empty()) return;
  for (const platform::test::FileIdentity& m : platform::test::files().movedIn(databaseFile_)) {
    if (ownFiles_.count({m.device, m.inode}) != 0) continue;
    const int fd = ::open(databaseFile_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st = {};
    OwnFile own;
    own.fd = fd;
    // Kept only while the file there is still as the stack left it.
    if (::fstat(fd, &st) != 0 || !(platform::test::FileIdentity::of(st) == m) || !ReadAllAt(fd, own.bytes)) {
      ::close(fd);
      continue;
    }
    ownFiles_[{m.device, m.inode}] = std::move(own);
  }
}

bool StackSession::isOwnFile(const platform::test::FileIdentity& id) const {
  for (const platform::test::FileIdentity& m : platform::test::files().movedIn(databaseFile_)) {
    if (m.device != id.device || m.inode != id.inode) continue;
    if (id.size == m.size && id.modifiedSeconds == m.modifiedSeconds && id.modifiedNanoseconds == m.modifiedNanoseconds)
      return true;
    // Its size or time of writing changed since the stack put it there: it is still the stack's
    // file only if it holds the bytes the stack wrote (a touch), not when other bytes were
    // written in place (a copy made over it). Bytes never seen as the stack left them are not known.
    const auto own = ownFiles_.find({m.device, m.inode});
    std::string now;
    return own != ownFiles_.end() && ReadAllAt(own->second.fd, now) && now == own->second.bytes;
  }
  return false;
}

void StackSession::forgetOwnFiles() {
  for (auto& [key, own] : ownFiles_) ::close(own.fd);
  ownFiles_.clear();
}

StackSession::~StackSession() {
  std::string ignored;
  close(false, ignored);
}

bool StackSession::open(const Edition& edition, const std::string& folder, std::string& error) {
  edition_ = &edition;
  folder_ = folder;
  removals_.clear();
  databaseFile_.clear();
  forgetOwnFiles();
  g_openSession = this;
  // The edition's folder sits in the state directory: a link there would carry every write out.
  const std::string stateDirectory = std::filesystem::path(folder_).parent_path().string();
  if (!NoLinkBelow(stateDirectory, folder_, error)) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    error = "could not create the state folder " + folder_ + ": " + ec.message();
    return false;
  }
  if (!platform::test::files().setStateRoot(folder_)) {
    error = "could not use " + folder_ + " as the state folder";
    return false;
  }
  const std::optional<std::string> databaseFolder = platform::test::files().hostPath(kDatabaseFolder);
  if (databaseFolder && (!PathsFit(*databaseFolder, error) || !NoLinkBelow(folder_, *databaseFolder, error)))
    return false;
  if (!StateIsWritable(folder_, error)) return false;
  // A run killed or failed while saving leaves temporaries (and the stand-in's links to replaced
  // files) that nothing reads: they go before anything is written again.
  RemoveLeftovers(folder_, {kRegistryFile, kFlashFile});
  if (databaseFolder) RemoveLeftovers(*databaseFolder, {}, true);
  // The registry holds the driver's database version for this sensor from run to run.
  const std::string registry = folder_ + "/" + kRegistryFile;
  platform::test::registry().reset();
  const bool registryThere = std::filesystem::exists(registry, ec);
  if (ec) {
    error = "the registry file: " + FileError("look for", registry, ec.value());
    return false;
  }
  if (registryThere && (!IsFile(registry, error) || !platform::test::registry().load(registry, &error))) {
    error = "the registry file " + error + kLeftAlone;
    return false;
  }
  if (!RegistryText(registryText_, error)) return false;
  registryRead_ = true;

  NTSTATUS status = driver_.load(platform::hosts::deliverablePath(edition.driver), edition.driverLoadName);
  if (!NT_SUCCESS(status)) {
    error = std::string("the ") + edition.driver + " driver did not load (" + StatusText(status) + ")";
    return false;
  }
  simsensor::SimConfig config;
  config.idVendor = edition.vendorId;
  config.samplesPerEnrollment = kSensorSamplesPerEnrollment;
  sensor_ = simsensor::SimSensor::create(config);
  const std::string flashFile = folder_ + "/" + kFlashFile;
  if (!LoadSensorFlash(*sensor_, flashFile, error)) {
    error = "the sensor's flash: " + error + kLeftAlone;
    return false;
  }
  // What a run killed while it opened the database removed is reported before this run changes
  // anything.
  if (databaseFolder) recoverPendingState(MainDatabaseFile(*databaseFolder));
  // A pending state still there was not said (or not put in place): it stays for the next run,
  // and this run opens nothing, so that its own open neither takes it for its own nor needs its
  // name.
  struct stat pendingStat = {};
  const std::string pending = folder_ + "/" + kPendingFolder;
  if (databaseFolder && (::lstat(pending.c_str(), &pendingStat) == 0 || errno != ENOENT)) {
    error = "the state before an earlier removal, kept in " + pending + ", could not be said or put in place " +
            "(see above, or run again where the standard error is read): nothing was opened or changed";
    return false;
  }
  if (databaseFolder && !databaseIsSafeToOpen(MainDatabaseFile(*databaseFolder), error)) return false;
  // The flash is the sensor's persistent memory: every change is in its file before the sensor
  // answers the command that made it, whichever verb runs and however the run ends.
  keptFlash_ = sensor_->state().flash;
  flashBeforeOpen_ = keptFlash_;
  sensor_->persistFlash([this, flashFile](const simsensor::FlashState& flash) {
    std::string why;
    const bool saved = SaveSensorFlash(flash, flashFile, why);
    std::lock_guard<std::mutex> lk(flashMu_);
    if (saved)
      keptFlash_ = flash;
    else
      flashFailure_ = why;
    return saved;
  });
  platform::umdf::RuntimeDevice* device = driver_.plug(sensor_);
  if (device->phase() != platform::umdf::DevicePhase::Started) {
    error = std::string("the sensor did not start under the ") + edition.driver + " driver (" +
            StatusText(device->failureStatus()) + ")";
    return false;
  }

  HRESULT hr = service_.load(platform::hosts::deliverablePath(edition.adapter), std::string(edition.adapter) + ".dll");
  if (FAILED(hr)) {
    error = std::string("the ") + edition.adapter + " adapter did not load: " + ResultText(hr);
    return false;
  }
  unit_ = service_.openPipeline();
  if (unit_ == nullptr) {
    error = std::string("the ") + edition.adapter + " adapter found no fingerprint reader to open";
    return false;
  }
  platform::hosts::AdapterResults attached = unit_->attach();
  if (!attached.ok()) {
    const auto [part, failed] = FirstFailure(attached);
    error = std::string("the ") + edition.adapter + " adapter's " + part + " did not attach: " + ResultText(failed);
    return false;
  }
  std::string unchecked;
  hr = databaseFolder ? openCheckedDatabase(MainDatabaseFile(*databaseFolder), unchecked) : unit_->openDatabase();
  // Whether the open succeeded or not: what it removed is reported, with the state before kept.
  if (databaseFolder) settleOpen(MainDatabaseFile(*databaseFolder));
  if (!unchecked.empty()) {
    error = unchecked;
    return false;
  }
  if (FAILED(hr)) {
    // The stack's code says little of a file it could not write (a full disk reads as damage):
    // the cause, when one is found, comes first.
    const std::string problem = saveFailureCause(0);
    error = "the template database did not open: " +
            (!problem.empty() ? problem + " (the stack returned " + HexCode(static_cast<uint32_t>(hr)) + ")"
             : hr == WINBIO_E_DATABASE_CORRUPTED
                 // The file was checked whole: what failed is a read or a write, whose cause the
                 // stack keeps to itself and the same write made again did not meet.
                 ? "the stack could not read or write it, for a cause that could not be found (a write as large, "
                   "made right after it where the database lives, succeeds; the stack returned " +
                       HexCode(static_cast<uint32_t>(hr)) + ")"
                 : ResultText(hr));
    return false;
  }
  if (!unit_->pipelineInit().ok()) {
    error = std::string(edition.adapter) + ": pipeline init failed";
    return false;
  }
  platform::hosts::AdapterResults active = unit_->activate();
  if (!active.ok()) {
    const auto [part, failed] = FirstFailure(active);
    error = std::string("the ") + edition.adapter + " adapter's " + part + " did not activate: " + ResultText(failed);
    return false;
  }
  noteOwnWrites();  // what the stack's start wrote of the database, as it left it
  return true;
}

bool StackSession::close(bool save, std::string& error) {
  if (edition_ == nullptr) return true;
  if (unit_ != nullptr) {
    unit_->deactivate();
    unit_->teardown();
    unit_.reset();
  }
  service_.unload();
  driver_.unload();
  // The sensor's flash is saved already, command by command; the registry is the host's.
  bool saved = true;
  std::string text, why;
  if (save && registryRead_ && (!RegistryText(text, why) ||
                        (text != registryText_ && !WriteFileWhole(folder_ + "/" + kRegistryFile, text, why)))) {
    error = "the registry was not saved: " + why;
    saved = false;
  }
  if (sensor_ != nullptr) sensor_->persistFlash(nullptr);
  sensor_.reset();
  flashBeforeOpen_.reset();
  checked_ = DatabaseFileState{};
  databaseFile_.clear();
  forgetOwnFiles();
  if (g_openSession == this) g_openSession = nullptr;
  edition_ = nullptr;
  registryRead_ = false;
  return saved;
}

simsensor::FlashState StackSession::keptFlash() {
  std::lock_guard<std::mutex> lk(flashMu_);
  return keptFlash_;
}

std::string StackSession::takeFlashFailure() {
  std::lock_guard<std::mutex> lk(flashMu_);
  return std::exchange(flashFailure_, std::string());
}

HRESULT StackSession::openCheckedDatabase(const std::string& file, std::string& error) {
  // The check read the file through one descriptor and kept which file it was. Between the check
  // and the open the drivers and the adapter start: a file changed or replaced meanwhile (a copy
  // in progress, by something that does not take the state directory's lock) is checked again.
  for (int attempt = 0; !(FileIdentityOf(file) == checked_.identity); ++attempt) {
    if (attempt == 3) {
      error = "the template database " + file + " kept changing while this run checked it (something is " +
              "writing it: let it finish first); nothing was changed";
      return E_FAIL;
    }
    if (!databaseIsSafeToOpen(file, error)) return E_FAIL;
  }
  // The state before is kept durably before an open that may change it: one whose state before
  // cannot be kept is not made.
  std::string why;
  if (OpenMayChange(*flashBeforeOpen_, DatabaseRecords(checked_), LongEntries(*sensor_)) && !keepPendingState(why)) {
    error = "opening the template database would remove enrolments that one side holds without the other, and the "
            "state before it could not be kept (" + why + "); nothing was opened or changed";
    return E_FAIL;
  }
  platform::test::files().forgetReads();
  databaseFile_ = file;
  const HRESULT hr = unit_->openDatabase();
  // The stack reads the file by its path: its first read must have found the file checked last
  // (none when none was there). When it found another, the check said nothing of what it read.
  noteOwnWrites();  // the file the open wrote, as it left it
  const std::optional<platform::test::FileIdentity> read = platform::test::files().firstRead(file);
  const bool readChecked = read ? isCheckedFile(*read) : !checked_.identity || FAILED(hr);
  if (!readChecked)
    error = "the template database " + file + " was replaced while this run opened it (by something that does " +
            "not take the state directory's lock): the stack read a file other than the one checked";
  return hr;
}

bool StackSession::databaseIsSafeToOpen(const std::string& file, std::string& error) {
  checked_ = InspectDatabaseFile(file);
  const DatabaseFileState& database = checked_;
  size_t templates = 0;
  for (const simsensor::TemplateSlot& slot : sensor_->state().flash.slots) templates += slot.used ? 1 : 0;
  const std::string held = std::to_string(templates) + (templates == 1 ? " template" : " templates");
  // Removing the file always costs the sensor's templates: the stack makes a new database and
  // deletes every template without a record.
  const std::string removing = templates == 0 ? "remove it (the sensor holds no template: nothing is lost)"
                                              : "remove it to delete the sensor's " + held + " and enrol again";
  switch (database.kind) {
    case DatabaseFileKind::Absent:
    case DatabaseFileKind::Whole:
      return true;
    case DatabaseFileKind::ReadsAsEmpty:
      // With nothing on the sensor, the stack's reading (an empty database, written anew) loses
      // nothing.
      if (templates == 0) return true;
      error = "the template database " + file + " cannot be read as one: " + database.holds + "; the sensor holds " +
              held + " that opening it would delete (the file and the sensor's flash are left as they are: put a " +
              "copy of the file back, or " + removing + ")";
      return false;
    case DatabaseFileKind::Damaged:
      error = "the template database " + file + " is damaged: " + database.holds + " (the file and the sensor's " +
              "flash are left as they are: put a copy of the file back, or " + removing + ")";
      return false;
    case DatabaseFileKind::Unreadable:
      error = "the template database: " + database.holds + " (the file and the sensor's flash are left as they " +
              "are: make it a readable file again, or " + removing + ")";
      return false;
  }
  return false;
}

bool StackSession::keepPendingState(std::string& error) {
  const std::string pending = folder_ + "/" + kPendingFolder;
  // mkdir makes the folder new and never follows a link at its name.
  if (::mkdir(pending.c_str(), 0755) != 0) {
    error = FileError("make", pending, errno);
    return false;
  }
  // The database first, the flash last: a pending folder without its flash file was never
  // complete, so no open followed it.
  bool kept = SyncFolder(folder_, error) &&
              (!checked_.identity || WriteFileWhole(MainDatabaseFile(pending), checked_.bytes, error)) &&
              SaveSensorFlash(*flashBeforeOpen_, pending + "/" + kFlashFile, error);
  if (!kept) DiscardFolder(pending);
  return kept;
}

void StackSession::reportAndKeep(RemovalReport report) {
  const std::string pending = folder_ + "/" + kPendingFolder;
  if (report.whyNotKept.empty()) report.kept = FreeKeptName(folder_, report.whyNotKept);
  struct stat st = {};
  report.databaseKept = ::lstat(MainDatabaseFile(pending).c_str(), &st) == 0;
  // The report comes first: a run killed before it has been said, or whose report could not be
  // written, leaves the state pending, and the next run names the removal.
  const bool said = !reporter_ || reporter_(report);
  if (said && !report.kept.empty()) {
    RemovalReport failed;
    if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, report.kept.c_str(), RENAME_NOREPLACE) != 0)
      failed.whyNotKept = FileError("rename", pending + " to " + report.kept, errno);
    else
      SyncFolder(folder_, failed.whyNotKept);
    if (!failed.whyNotKept.empty()) {
      failed.stillPending = pending;
      if (reporter_) reporter_(failed);
    }
  }
  if (!said) report.kept.clear();  // still pending
  removals_.push_back(std::move(report));
}

void StackSession::recoverPendingState(const std::string& databaseFile) {
  const std::string pending = folder_ + "/" + kPendingFolder;
  struct stat st = {};
  if (::lstat(pending.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {  // not this program's: a link or a file put in its way
    ::unlink(pending.c_str());
    return;
  }
  simsensor::SimConfig config;
  config.idVendor = edition_->vendorId;
  std::shared_ptr<simsensor::SimSensor> before = simsensor::SimSensor::create(config);
  std::string why;
  // Without its flash file the folder was never complete: the run that made it never opened. A
  // flash file that is there but cannot be read tells nothing: the folder is kept and said.
  struct stat flashStat = {};
  if (::lstat((pending + "/" + kFlashFile).c_str(), &flashStat) != 0 && errno == ENOENT) {
    DiscardFolder(pending);
    return;
  }
  RemovalReport report;
  report.byEarlierRun = true;
  if (!LoadSensorFlash(*before, pending + "/" + kFlashFile, why)) {
    report.unknown = "the flash it kept cannot be read: " + why;
  } else {
    const auto recordsBefore = DatabaseRecords(InspectDatabaseFile(MainDatabaseFile(pending)));
    const auto recordsNow = DatabaseRecords(InspectDatabaseFile(databaseFile));
    report.lost = LostBetween(before->state().flash, sensor_->state().flash, recordsBefore, recordsNow);
    if (!recordsBefore || !recordsNow) report.unknown = "the database's records before or now cannot be read";
  }
  if (report.lost.empty() && report.unknown.empty()) {
    DiscardFolder(pending);
    return;
  }
  reportAndKeep(std::move(report));
}

void StackSession::settleOpen(const std::string& file) {
  const std::string pending = folder_ + "/" + kPendingFolder;
  struct stat st = {};
  const bool pendingKept = ::lstat(pending.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  RemovalReport report;
  const auto recordsBefore = DatabaseRecords(checked_);
  const auto recordsAfter = DatabaseRecords(InspectDatabaseFile(file));
  report.lost = LostBetween(*flashBeforeOpen_, keptFlash(), recordsBefore, recordsAfter);
  // Records that cannot be compared may have been dropped: the state before is kept, and said.
  if (!recordsBefore || !recordsAfter) report.unknown = "the database's records before or after it cannot be read";
  if (report.lost.empty() && report.unknown.empty()) {
    if (pendingKept) DiscardFolder(pending);
    return;
  }
  // A removal the prediction did not foresee has no pending state: the state before is kept now,
  // the same way.
  if (!pendingKept) keepPendingState(report.whyNotKept);
  reportAndKeep(std::move(report));
}

std::string StackSession::saveFailureCause(size_t growth) {
  const std::string flash = takeFlashFailure();
  if (!flash.empty()) return "the sensor could not write its flash: " + flash;
  // The stack answers every failed write of its database with one code and keeps the write's own
  // error to itself: the same write is made again where the database lives, as large as the one
  // that failed (each file is rewritten whole beside itself; an enrolment's adds a record), so
  // that it meets what that write met. The disk is as the failed save left it: its temporary is
  // gone.
  const std::optional<std::string> database = platform::test::files().hostPath(kDatabaseFolder);
  std::error_code ec;
  const std::string folder = database && std::filesystem::is_directory(*database, ec) ? *database : folder_;
  // The stack writes each file through a temporary beside it ("<name>.new"): what stands at such a
  // name and could not be cleared (a folder that holds files) fails that write, and is named.
  const std::string inTheWay = LeftoverInTheWay(folder, {}, true);
  if (!inTheWay.empty()) return inTheWay;
  size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) bytes = std::max<size_t>(bytes, entry.file_size(ec));
  return WriteProbe(folder, bytes + growth);
}

std::string StackSession::flashFile() const { return folder_ + "/" + kFlashFile; }

std::string StackSession::databaseFile() const {
  const std::optional<std::string> folder = platform::test::files().hostPath(kDatabaseFolder);
  return folder ? MainDatabaseFile(*folder) : std::string();
}

SIZE_T StackSession::samplesPerEnrollment() {
  SIZE_T hint = 0;
  unit_->run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); });
  return hint;
}
