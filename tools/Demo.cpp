#include "Demo.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "Accounts.h"
#include "MocIoctl.h"
#include "StackSession.h"
#include "Verbs.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/service_host.h"
#include "platform/win32_services_test.h"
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
  const char* name = hr == S_OK ? "S_OK" : hr == E_NOTIMPL ? "E_NOTIMPL" : "";
  std::snprintf(text, sizeof text, "0x%08X %s", static_cast<unsigned>(hr), name);
  return text;
}

// Each driver edition, under the name its installation gives it, with a simulated sensor of its
// own maker: started, its attributes read and a finger captured.
int showDriverEditions() {
  static const struct {
    const char* deliverable;
    const char* loadName;
    uint16_t vendorId;
  } kDrivers[] = {{"CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10},
                  {"OskoryMocWbdi", "KvaMocWbdi.dll", 0x2F0A},
                  {"TarnwickMocWbdi", "TarnwickMocWbdi.dll", 0x2F11},
                  {"UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12}};
  int failures = 0;
  for (const auto& e : kDrivers) {
    std::printf("== %s\n", e.deliverable);
    platform::hosts::DriverHost host;
    NTSTATUS status = host.load(platform::hosts::deliverablePath(e.deliverable), e.loadName);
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
    for (const std::string& line : device->pnpLog()) std::printf("   pnp: %s\n", line.c_str());
    if (device->phase() == platform::umdf::DevicePhase::Started && !showCapture(device, sensor)) ++failures;
    host.unload();
    std::printf("   unloaded\n");
  }
  return failures;
}

// The biometric service's side: the four adapter editions loaded side by side, each with a
// pipeline on the same driver edition, attached in the service's order (sensor, engine, storage).
int showAdaptersSideBySide() {
  std::printf("== the biometric service: four adapter editions side by side on OskoryMocWbdi\n");
  platform::hosts::DriverHost driver;
  if (!NT_SUCCESS(driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll"))) return 1;
  simsensor::SimConfig config;
  config.idVendor = 0x2F0A;
  platform::umdf::RuntimeDevice* device = driver.plug(simsensor::SimSensor::create(config));
  if (device->phase() != platform::umdf::DevicePhase::Started) return 1;
  int failures = 0;
  {
    std::vector<std::unique_ptr<platform::hosts::ServiceHost>> hosts;
    std::vector<std::unique_ptr<platform::hosts::ServicePipeline>> units;
    for (const Edition& e : kEditions) {
      hosts.push_back(std::make_unique<platform::hosts::ServiceHost>());
      HRESULT loaded = hosts.back()->load(platform::hosts::deliverablePath(e.adapter), std::string(e.adapter) + ".dll");
      units.push_back(SUCCEEDED(loaded) ? hosts.back()->openPipeline() : nullptr);
      if (units.back() == nullptr) {
        std::printf("   %s: loaded %s, no pipeline\n", e.adapter, hresultText(loaded).c_str());
        ++failures;
        continue;
      }
      platform::hosts::AdapterResults attached = units.back()->attach();
      SIZE_T hint = 0;
      units.back()->run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); });
      std::printf("   %s attach: sensor %s, engine %s, storage %s; %zu samples per enrolment\n", e.adapter,
                  hresultText(attached.sensor).c_str(), hresultText(attached.engine).c_str(),
                  hresultText(attached.storage).c_str(), hint);
      if (!attached.ok()) ++failures;
    }
    for (auto& unit : units)
      if (unit != nullptr) unit->teardown();
    units.clear();
    for (auto& host : hosts) host->unload();
  }
  driver.unload();
  std::printf("   unloaded\n");
  return failures;
}

// One step of an edition's script and the outcome it must have.
int expect(Outcome got, Outcome wanted) {
  if (got == wanted) return 0;
  std::printf("   !! expected %s\n", wanted == Outcome::Done ? "success" : wanted == Outcome::Refused ? "a refusal"
                                                                                                      : "a failure");
  return 1;
}

// The edition's private codes through the adapter's privileged engine control unit, which hands
// them straight to the driver: the Tarnwick raw session (open, an echoed record, close) and the
// Corvanta secure reads over the TLS channel. Editions without codes have nothing to show.
int showEditionChannel(StackSession& session) {
  using platform::hosts::ControlUnitResult;
  auto control = [&](ULONG code, const std::vector<uint8_t>& send, SIZE_T receive) {
    return session.unit().controlUnit(WINBIO_ADAPTER_TYPE_ENGINE, true, code, send, receive);
  };
  auto hexText = [](const std::vector<uint8_t>& bytes, size_t most) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < bytes.size() && i < most; ++i) {
      std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
      text += pair;
    }
    return text + (bytes.size() > most ? "..." : "");
  };
  const std::string edition = session.edition().name;
  if (edition == "tarnwick") {
    const std::string hello = "hello, sensor";
    const std::vector<uint8_t> payload(hello.begin(), hello.end());
    ControlUnitResult open = control(IOCTL_MOC_SESSION_OPEN, {}, 0);
    ControlUnitResult sent = control(IOCTL_MOC_SESSION_SEND, payload, 0);
    // A record comes back in two reads: its 5-byte header, then the body whose length it gives.
    ControlUnitResult header = control(IOCTL_MOC_SESSION_RECEIVE, std::vector<uint8_t>(5), 5);
    const size_t bodyLength = header.received.size() == 5 ? (header.received[3] << 8 | header.received[4]) : 0;
    ControlUnitResult body =
        control(IOCTL_MOC_SESSION_RECEIVE, std::vector<uint8_t>(std::max<size_t>(bodyLength, 1)), bodyLength);
    ControlUnitResult close = control(IOCTL_MOC_SESSION_CLOSE, {}, 0);
    const std::string echoed(body.received.begin(), body.received.end());
    std::printf("Raw session through the privileged engine control unit: open 0x%08X, sent \"%s\", the sensor "
                "answered \"%s\", close 0x%08X.\n",
                static_cast<unsigned>(open.result), hello.c_str(), echoed.c_str(), static_cast<unsigned>(close.result));
    return open.result == S_OK && sent.result == S_OK && echoed == hello && close.result == S_OK ? 0 : 1;
  }
  if (edition == "corvanta") {
    ControlUnitResult byte = control(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1);
    ControlUnitResult block = control(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
    std::printf("Secure reads over the TLS channel through the privileged engine control unit: byte %s, block %s.\n",
                hexText(byte.received, 1).c_str(), hexText(block.received, 8).c_str());
    return byte.result == S_OK && byte.received.size() == 1 && block.result == S_OK && block.received.size() == 32
               ? 0
               : 1;
  }
  return 0;
}

// Enrol two people, refuse a finger enrolled already, identify, verify, list and delete.
int runEditionScript(const Edition& edition, const std::string& folder, AccountBook& accounts) {
  std::printf("== %s adapter with %s: enrol, identify, verify, list, delete\n", edition.adapter, edition.driver);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  StackSession session;
  std::string error;
  if (!session.open(edition, folder, error)) {
    std::printf("   !! %s\n", error.c_str());
    return 1;
  }
  const std::string aliceFinger = TouchOf(std::nullopt, "alice", "right-index-finger");
  int failures = 0;
  failures += expect(Enroll(session, accounts, "alice", "right-index-finger", aliceFinger), Outcome::Done);
  failures += expect(Enroll(session, accounts, "bob", "left-thumb", TouchOf(std::nullopt, "bob", "left-thumb")),
                     Outcome::Done);
  // Bob presents alice's finger as his: the sensor knows it already.
  failures += expect(Enroll(session, accounts, "bob", "right-index-finger", aliceFinger), Outcome::Refused);
  failures += expect(Identify(session, accounts, aliceFinger), Outcome::Done);
  failures += expect(Identify(session, accounts, "mallory/right-thumb"), Outcome::Refused);
  failures += expect(Verify(session, "alice", "right-index-finger", aliceFinger), Outcome::Done);
  failures += expect(Verify(session, "bob", "", aliceFinger), Outcome::Refused);
  failures += expect(List(session, accounts, ""), Outcome::Done);
  failures += expect(Delete(session, "alice", ""), Outcome::Done);
  failures += expect(Identify(session, accounts, aliceFinger), Outcome::Refused);
  failures += expect(Delete(session, "bob", "left-thumb"), Outcome::Done);
  failures += expect(List(session, accounts, ""), Outcome::Done);
  failures += showEditionChannel(session);
  if (!session.close(error)) {
    std::printf("   !! %s\n", error.c_str());
    ++failures;
  }
  return failures;
}

}  // namespace

int RunDemo(const std::string& stateDirectory) {
  const std::string root = stateDirectory + "/demo";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  int failures = showDriverEditions() + showAdaptersSideBySide();
  AccountBook accounts(root + "/accounts.txt");
  for (const Edition& e : kEditions) failures += runEditionScript(e, root + "/" + e.name, accounts);
  std::printf(failures == 0 ? "== demo done\n" : "== demo done with %d unexpected outcome(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
