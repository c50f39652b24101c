#include "StackSession.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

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

StackSession::~StackSession() {
  std::string ignored;
  close(false, ignored);
}

bool StackSession::open(const Edition& edition, const std::string& folder, std::string& error) {
  edition_ = &edition;
  folder_ = folder;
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
  if (databaseFolder && !PathsFit(*databaseFolder, error)) return false;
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
  platform::test::files().forgetReads();
  const HRESULT hr = unit_->openDatabase();
  // The stack reads the file by its path: its first read must have found the file checked last
  // (none when none was there). When it found another, the check said nothing of what it read.
  const std::optional<platform::test::FileIdentity> read = platform::test::files().firstRead(file);
  const bool readChecked = read ? read == checked_.identity : !checked_.identity || FAILED(hr);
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

std::vector<std::pair<size_t, simsensor::TemplateSlot>> StackSession::removedByOpen() {
  std::vector<std::pair<size_t, simsensor::TemplateSlot>> removed;
  if (!flashBeforeOpen_) return removed;
  const simsensor::FlashState now = keptFlash();
  for (size_t i = 0; i < flashBeforeOpen_->slots.size(); ++i) {
    const simsensor::TemplateSlot& was = flashBeforeOpen_->slots[i];
    const bool kept = i < now.slots.size() && now.slots[i].used && now.slots[i].identity == was.identity &&
                      now.slots[i].subfactor == was.subfactor && now.slots[i].kind == was.kind;
    if (was.used && !kept) removed.emplace_back(i, was);
  }
  return removed;
}

std::string StackSession::keepStateBeforeRemoval(std::string& error) {
  if (!flashBeforeOpen_) {
    error = "the stack did not start";
    return "";
  }
  // A folder of its own each time: an earlier one may hold templates this one does not.
  std::string kept;
  for (int n = 1;; ++n) {
    kept = folder_ + "/before-removal" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::mkdir(kept.c_str(), 0755) == 0) break;
    if (errno != EEXIST || n == 1000) {
      error = FileError("make", kept, errno);
      return "";
    }
  }
  if (!SaveSensorFlash(*flashBeforeOpen_, kept + "/" + kFlashFile, error)) return "";
  if (checked_.identity && !WriteFileWhole(MainDatabaseFile(kept), checked_.bytes, error))
    return "";
  return kept;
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
  size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) bytes = std::max<size_t>(bytes, entry.file_size(ec));
  return WriteProbe(folder, bytes + growth);
}

std::string StackSession::flashFile() const { return folder_ + "/" + kFlashFile; }

SIZE_T StackSession::samplesPerEnrollment() {
  SIZE_T hint = 0;
  unit_->run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); });
  return hint;
}
