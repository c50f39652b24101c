#include "StackSession.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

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

// The stack writes the state folder and the template database folder and files: a path that
// exists and cannot be written is reported before anything starts.
bool Writable(const std::string& path, const char* what, std::string& error) {
  if (::access(path.c_str(), F_OK) != 0 || ::access(path.c_str(), W_OK) == 0) return true;
  error = std::string("the ") + what + " " + path + " is not writable (" +
          HexCode(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))) + ")";
  return false;
}

bool StateIsWritable(const std::string& folder, std::string& error) {
  if (!Writable(folder, "state folder", error)) return false;
  const std::optional<std::string> database = platform::test::files().hostPath(kDatabaseFolder);
  if (!database) return true;
  if (!Writable(*database, "database folder", error)) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*database, ec))
    if (entry.is_regular_file(ec) && !Writable(entry.path().string(), "database file", error)) return false;
  return true;
}

}  // namespace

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
  if (!StateIsWritable(folder_, error)) return false;
  // The registry holds the driver's database version for this sensor from run to run.
  const std::string registry = folder_ + "/" + kRegistryFile;
  platform::test::registry().reset();
  if (std::filesystem::exists(registry, ec) && !platform::test::registry().load(registry, &error)) {
    error = "the registry file " + error + kLeftAlone;
    return false;
  }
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
  if (!LoadSensorFlash(*sensor_, folder_ + "/" + kFlashFile, error)) {
    error = "the sensor's flash: " + error + kLeftAlone;
    return false;
  }
  flashRead_ = true;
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
  hr = unit_->openDatabase();
  if (FAILED(hr)) {
    error = "the template database did not open: " + ResultText(hr);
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
  bool saved = true;
  if (save && flashRead_) {
    std::string why;
    if (!SaveSensorFlash(*sensor_, folder_ + "/" + kFlashFile, why)) {
      error = "the sensor's flash was not saved: " + why;
      saved = false;
    }
  }
  if (save && registryRead_) {
    const std::string file = folder_ + "/" + kRegistryFile;
    const std::string temporary = file + ".new";
    std::string why;
    if (!platform::test::registry().save(temporary, &why) || !ReplaceFileWith(temporary, file, why)) {
      if (saved) error = "the registry was not saved: " + why;
      saved = false;
    }
  }
  sensor_.reset();
  edition_ = nullptr;
  registryRead_ = flashRead_ = false;
  return saved;
}

SIZE_T StackSession::samplesPerEnrollment() {
  SIZE_T hint = 0;
  unit_->run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); });
  return hint;
}
