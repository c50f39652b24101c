// The command-line front end: runs the stack against the simulated sensor for a person to watch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "simsensor/SimSensor.h"
#include "winbio_adapter.h"

namespace {

const char* phaseName(platform::umdf::DevicePhase p) {
  using P = platform::umdf::DevicePhase;
  switch (p) {
    case P::Adding: return "adding";
    case P::AddFailed: return "device add failed";
    case P::Starting: return "starting";
    case P::StartFailed: return "start failed";
    case P::Started: return "started";
    case P::Stopping: return "stopping";
    case P::Removing: return "removing";
    case P::Removed: return "removed";
  }
  return "?";
}

// One request on a handle opened for overlapped I/O (the only kind the biometric service opens),
// waited for.
bool Request(HANDLE h, DWORD code, void* out, DWORD outLength, DWORD* returned) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = DeviceIoControl(h, code, nullptr, 0, out, outLength, returned, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, returned, TRUE);
  CloseHandle(ov.hEvent);
  return ok != FALSE;
}

// Reads the sensor's attributes through the driver, then captures a finger that the simulated
// sensor is touched with a moment later, as the biometric service would.
bool showCapture(platform::umdf::RuntimeDevice* device, const std::shared_ptr<simsensor::SimSensor>& sensor) {
  HANDLE h = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  WINBIO_SENSOR_ATTRIBUTES attributes = {};
  DWORD n = 0;
  if (Request(h, IOCTL_BIOMETRIC_GET_ATTRIBUTES, &attributes, sizeof attributes, &n)) {
    std::string maker;
    for (const WCHAR* c = attributes.ManufacturerName; *c != 0; ++c) maker.push_back(static_cast<char>(*c));
    std::printf("   attributes: %s, firmware %u.%u, capabilities 0x%X\n", maker.c_str(),
                attributes.FirmwareVersion.MajorVersion, attributes.FirmwareVersion.MinorVersion,
                attributes.Capabilities);
  }
  WINBIO_CAPTURE_PARAMETERS parameters = {};
  parameters.PayloadSize = sizeof parameters;
  parameters.Purpose = WINBIO_PURPOSE_IDENTIFY;
  parameters.Format.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  parameters.Format.Type = WINBIO_ANSI_381_FORMAT_TYPE;
  parameters.Flags = WINBIO_DATA_FLAG_RAW;
  UCHAR record[161] = {};
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DeviceIoControl(h, IOCTL_BIOMETRIC_CAPTURE_DATA, &parameters, sizeof parameters, record, sizeof record, nullptr, &ov);
  std::printf("   capture request pending; touching the sensor in 300 ms\n");
  Sleep(300);
  sensor->touch(simsensor::Touch{"demo finger", 0, 150000, std::nullopt});
  bool ok = WaitForSingleObject(ov.hEvent, 5000) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
  if (ok) {
    std::printf("   capture finished: %u bytes, payload %u, sensor status %u, capture status %u\n", n,
                record[0] | (record[1] << 8), record[8], record[156]);
  } else {
    std::printf("   capture did not finish (error %u)\n", GetLastError());
    CancelIoEx(h, nullptr);
    GetOverlappedResult(h, &ov, &n, TRUE);
  }
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  return ok;
}

std::string hresultText(HRESULT hr) {
  char text[48];
  const char* name = hr == S_OK ? "S_OK" : hr == E_NOTIMPL ? "E_NOTIMPL (not built yet)" : "";
  std::snprintf(text, sizeof text, "0x%08X %s", static_cast<unsigned>(hr), name);
  return text;
}

// The biometric service's side: the four adapter editions loaded side by side, each with a
// pipeline on the same driver edition, attached in the service's order (sensor, engine, storage).
bool showAdapters() {
  static const char* const kAdapters[] = {"TarnwickMocAdapter", "CorvantaMocAdapter", "OskoryMocAdapter",
                                          "MorvistaneMocAdapter"};
  std::printf("== the biometric service: four adapter editions on OskoryMocWbdi\n");
  platform::hosts::DriverHost driver;
  if (!NT_SUCCESS(driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll"))) return false;
  simsensor::SimConfig config;
  config.idVendor = 0x2F0A;
  platform::umdf::RuntimeDevice* device = driver.plug(simsensor::SimSensor::create(config));
  if (device->phase() != platform::umdf::DevicePhase::Started) return false;
  bool ok = true;
  {
    std::vector<std::unique_ptr<platform::hosts::ServiceHost>> hosts;
    std::vector<std::unique_ptr<platform::hosts::ServicePipeline>> units;
    for (const char* adapter : kAdapters) {
      hosts.push_back(std::make_unique<platform::hosts::ServiceHost>());
      HRESULT loaded = hosts.back()->load(platform::hosts::deliverablePath(adapter), std::string(adapter) + ".dll");
      units.push_back(SUCCEEDED(loaded) ? hosts.back()->openPipeline() : nullptr);
      std::printf("   %s: loaded %s, pipeline %s\n", adapter, hresultText(loaded).c_str(),
                  units.back() != nullptr ? "open" : "not open");
      if (units.back() == nullptr) ok = false;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i] == nullptr) continue;
      platform::hosts::AdapterResults attached = units[i]->attach();
      SIZE_T hint = 0;
      if (SUCCEEDED(attached.engine))
        units[i]->run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); });
      std::printf("   %s attach: sensor %s, engine %s, storage %s; samples per enrolment %zu\n", kAdapters[i],
                  hresultText(attached.sensor).c_str(), hresultText(attached.engine).c_str(),
                  hresultText(attached.storage).c_str(), hint);
      if (FAILED(attached.engine)) ok = false;
    }
    for (auto& unit : units)
      if (unit != nullptr) unit->teardown();
    units.clear();
    for (auto& host : hosts) host->unload();
  }
  driver.unload();
  std::printf("   unloaded\n");
  return ok;
}

int demo() {
  platform::test::setClockMode(platform::test::ClockMode::Real);
  platform::test::setFailureHandler([](const std::string& text) {
    std::fprintf(stderr, "platform check failed: %s\n", text.c_str());
    std::abort();
  });
  // The driver's traces go to the console unless the caller chose otherwise.
  setenv("KVA_TRACE", "stderr", 0);
  platform::test::ThreadScope scope("demo/main");

  // Each driver edition, under the name its installation gives it.
  // Each edition drives a simulated sensor of its own maker.
  static const struct {
    const char* deliverable;
    const char* loadName;
    uint16_t vendorId;
  } kEditions[] = {{"CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10},
                   {"OskoryMocWbdi", "KvaMocWbdi.dll", 0x2F0A},
                   {"TarnwickMocWbdi", "TarnwickMocWbdi.dll", 0x2F11},
                   {"UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12}};
  int failures = 0;
  for (const auto& e : kEditions) {
    const char* edition = e.deliverable;
    std::printf("== %s\n", edition);
    platform::hosts::DriverHost host;
    std::string loadName = e.loadName;
    NTSTATUS status = host.load(platform::hosts::deliverablePath(edition), loadName);
    std::printf("   DriverEntry: 0x%08X\n", static_cast<unsigned>(status));
    if (!NT_SUCCESS(status)) {
      ++failures;
      continue;
    }
    simsensor::SimConfig config;
    config.idVendor = e.vendorId;
    auto sensor = simsensor::SimSensor::create(config);
    platform::umdf::RuntimeDevice* device = host.plug(sensor);
    std::printf("   device: %s", phaseName(device->phase()));
    if (device->phase() != platform::umdf::DevicePhase::Started) {
      std::printf(" (0x%08X)", static_cast<unsigned>(device->failureStatus()));
      ++failures;
    }
    std::printf("\n");
    for (const std::string& e : device->pnpLog()) std::printf("   pnp: %s\n", e.c_str());
    if (device->phase() == platform::umdf::DevicePhase::Started && !showCapture(device, sensor)) ++failures;
    host.unload();
    std::printf("   unloaded\n");
  }
  if (!showAdapters()) ++failures;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return demo();
  std::fprintf(stderr, "usage: %s demo\n", argv[0]);
  return 2;
}
