#include "StackSession.h"

#include <filesystem>

#include "SensorFlash.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"

const Edition kEditions[4] = {
    {"tarnwick", "TarnwickMocAdapter", "TarnwickMocWbdi", "TarnwickMocWbdi.dll", 0x2F11},
    {"corvanta", "CorvantaMocAdapter", "CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10},
    {"oskory", "OskoryMocAdapter", "OskoryMocWbdi", "KvaMocWbdi.dll", 0x2F0A},
    {"morvistane", "MorvistaneMocAdapter", "UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12},
};

namespace {

std::string hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value) & 0xFFFFFFFFul);
  return text;
}

}  // namespace

const Edition* FindEdition(const std::string& name) {
  for (const Edition& e : kEditions)
    if (name == e.name) return &e;
  return nullptr;
}

StackSession::~StackSession() {
  std::string ignored;
  close(ignored);
}

bool StackSession::open(const Edition& edition, const std::string& folder, std::string& error) {
  edition_ = &edition;
  folder_ = folder;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (!platform::test::files().setStateRoot(folder_)) {
    error = "cannot use " + folder_ + " as the state directory";
    return false;
  }
  // The registry holds the driver's database version for this sensor from run to run.
  const std::string registry = folder_ + "/registry.txt";
  platform::test::registry().reset();
  if (std::filesystem::exists(registry) && !platform::test::registry().load(registry, &error)) return false;
  registryRead_ = true;

  NTSTATUS status = driver_.load(platform::hosts::deliverablePath(edition.driver), edition.driverLoadName);
  if (!NT_SUCCESS(status)) {
    error = std::string(edition.driver) + ": DriverEntry failed with " + hex(status);
    return false;
  }
  simsensor::SimConfig config;
  config.idVendor = edition.vendorId;
  config.samplesPerEnrollment = kSensorSamplesPerEnrollment;
  sensor_ = simsensor::SimSensor::create(config);
  if (!LoadSensorFlash(*sensor_, folder_ + "/sensor-flash.txt", error)) return false;
  flashRead_ = true;
  platform::umdf::RuntimeDevice* device = driver_.plug(sensor_);
  if (device->phase() != platform::umdf::DevicePhase::Started) {
    error = std::string(edition.driver) + ": the sensor did not start (" + hex(device->failureStatus()) + ")";
    return false;
  }

  HRESULT hr = service_.load(platform::hosts::deliverablePath(edition.adapter), std::string(edition.adapter) + ".dll");
  if (FAILED(hr)) {
    error = std::string(edition.adapter) + ": loading failed with " + hex(hr);
    return false;
  }
  unit_ = service_.openPipeline();
  if (unit_ == nullptr) {
    error = std::string(edition.adapter) + ": no biometric reader to open";
    return false;
  }
  platform::hosts::AdapterResults attached = unit_->attach();
  if (!attached.ok()) {
    error = std::string(edition.adapter) + ": attach answered sensor " + hex(attached.sensor) + ", engine " +
            hex(attached.engine) + ", storage " + hex(attached.storage);
    return false;
  }
  hr = unit_->openDatabase();
  if (FAILED(hr)) {
    error = std::string(edition.adapter) + ": the template database did not open (" + hex(hr) + ")";
    return false;
  }
  if (!unit_->pipelineInit().ok()) {
    error = std::string(edition.adapter) + ": pipeline init failed";
    return false;
  }
  platform::hosts::AdapterResults active = unit_->activate();
  if (!active.ok()) {
    error = std::string(edition.adapter) + ": activation failed";
    return false;
  }
  return true;
}

bool StackSession::close(std::string& error) {
  if (edition_ == nullptr) return true;
  if (unit_ != nullptr) {
    unit_->deactivate();
    unit_->teardown();
    unit_.reset();
  }
  service_.unload();
  driver_.unload();
  bool saved = true;
  if (flashRead_) saved = SaveSensorFlash(*sensor_, folder_ + "/sensor-flash.txt", error);
  std::string registryError;
  if (registryRead_ && !platform::test::registry().save(folder_ + "/registry.txt", &registryError)) {
    error = "cannot save the registry: " + registryError;
    saved = false;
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
