#include "Demo.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Accounts.h"
#include "MocIoctl.h"
#include "Results.h"
#include "StateFiles.h"
#include "StackSession.h"
#include "Verbs.h"
#include "debug_output.h"
#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/service_host.h"
#include "platform/win32_services_test.h"
#include "simsensor/SimSensor.h"
#include "winbio_adapter.h"

namespace {

// What the driver and the adapter did step by step, their codes and callback names: the trace's,
// not the person's reading the demo.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringA((std::string("demo: ") + text).c_str());
}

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
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("   The sensor's reader interface did not open (Win32 error %u).\n", GetLastError());
    return false;
  }
  WINBIO_SENSOR_ATTRIBUTES attributes = {};
  DWORD n = 0;
  if (Request(h, IOCTL_BIOMETRIC_GET_ATTRIBUTES, &attributes, sizeof attributes, &n)) {
    std::string maker;
    for (const WCHAR* c = attributes.ManufacturerName; *c != 0; ++c) maker.push_back(static_cast<char>(*c));
    std::printf("   It reports a sensor made by %s, firmware %u.%u.\n", maker.c_str(),
                attributes.FirmwareVersion.MajorVersion, attributes.FirmwareVersion.MinorVersion);
    Trace("attributes: capabilities 0x%X", static_cast<unsigned>(attributes.Capabilities));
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
  std::printf("   A capture is asked for and waits; the sensor is touched 300 ms later.\n");
  Sleep(300);
  sensor->touch(simsensor::Touch{"demo finger", 0, 150000, std::nullopt});
  bool ok = WaitForSingleObject(ov.hEvent, 5000) == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
  if (ok) {
    std::printf("   The finger was captured: %u bytes came back.\n", n);
    Trace("capture: %u bytes, payload %u, sensor status %u, capture status %u", n, record[0] | (record[1] << 8),
          record[8], record[156]);
  } else {
    std::printf("   The capture did not finish (Win32 error %u).\n", GetLastError());
    CancelIoEx(h, nullptr);
    GetOverlappedResult(h, &ov, &n, TRUE);
  }
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  return ok;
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
  std::printf("1. Each driver edition starts a simulated sensor of its maker and captures a finger.\n");
  int failures = 0;
  for (const auto& e : kDrivers) {
    std::printf("== %s\n", e.deliverable);
    platform::hosts::DriverHost host;
    NTSTATUS status = host.load(platform::hosts::deliverablePath(e.deliverable), e.loadName);
    Trace("%s: DriverEntry returned 0x%08X", e.deliverable, static_cast<unsigned>(status));
    if (!NT_SUCCESS(status)) {
      std::printf("   The driver did not load (%s).\n", StatusText(status).c_str());
      ++failures;
      continue;
    }
    simsensor::SimConfig config;
    config.idVendor = e.vendorId;
    auto sensor = simsensor::SimSensor::create(config);
    platform::umdf::RuntimeDevice* device = host.plug(sensor);
    for (const std::string& line : device->pnpLog()) Trace("%s pnp: %s", e.deliverable, line.c_str());
    Trace("%s: device %s", e.deliverable, phaseName(device->phase()));
    if (device->phase() == platform::umdf::DevicePhase::Started) {
      std::printf("   The driver loaded and started the sensor.\n");
      if (!showCapture(device, sensor)) ++failures;
    } else {
      std::printf("   The driver loaded, but the sensor did not start (%s).\n",
                  StatusText(device->failureStatus()).c_str());
      ++failures;
    }
    host.unload();
    std::printf("   The driver stopped the sensor and was unloaded.\n");
  }
  return failures;
}

// The biometric service's side: the four adapter editions loaded side by side, each with a
// pipeline on the same driver edition, attached in the service's order (sensor, engine, storage).
int showAdaptersSideBySide() {
  std::printf("\n2. The biometric service loads the four adapter editions side by side, each with its own\n"
              "   fingerprint reader on one sensor driven by OskoryMocWbdi.\n");
  platform::hosts::DriverHost driver;
  NTSTATUS status = driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll");
  if (!NT_SUCCESS(status)) {
    std::printf("   The driver did not load (%s).\n", StatusText(status).c_str());
    return 1;
  }
  simsensor::SimConfig config;
  config.idVendor = 0x2F0A;
  platform::umdf::RuntimeDevice* device = driver.plug(simsensor::SimSensor::create(config));
  if (device->phase() != platform::umdf::DevicePhase::Started) {
    std::printf("   The sensor did not start (%s).\n", StatusText(device->failureStatus()).c_str());
    return 1;
  }
  int failures = 0;
  {
    std::vector<std::unique_ptr<platform::hosts::ServiceHost>> hosts;
    std::vector<std::unique_ptr<platform::hosts::ServicePipeline>> units;
    for (const Edition& e : kEditions) {
      hosts.push_back(std::make_unique<platform::hosts::ServiceHost>());
      HRESULT loaded = hosts.back()->load(platform::hosts::deliverablePath(e.adapter), std::string(e.adapter) + ".dll");
      units.push_back(SUCCEEDED(loaded) ? hosts.back()->openPipeline() : nullptr);
      if (units.back() == nullptr) {
        std::printf("   %s: %s\n", e.adapter,
                    FAILED(loaded) ? ("did not load: " + ResultText(loaded)).c_str() : "found no reader to open");
        ++failures;
        continue;
      }
      platform::hosts::AdapterResults attached = units.back()->attach();
      Trace("%s attach: sensor 0x%08X, engine 0x%08X, storage 0x%08X", e.adapter, static_cast<unsigned>(attached.sensor),
            static_cast<unsigned>(attached.engine), static_cast<unsigned>(attached.storage));
      if (attached.ok()) {
        std::printf("   %s: its sensor, engine and storage adapters attached.\n", e.adapter);
      } else {
        const auto [part, failed] = FirstFailure(attached);
        std::printf("   %s: its %s adapter did not attach: %s\n", e.adapter, part, ResultText(failed).c_str());
        ++failures;
      }
    }
    for (auto& unit : units)
      if (unit != nullptr) unit->teardown();
    units.clear();
    for (auto& host : hosts) host->unload();
  }
  driver.unload();
  std::printf("   All four were detached and unloaded, then the driver.\n");
  return failures;
}

// One step of an edition's script and the outcome it must have.
int expect(Outcome got, Outcome wanted) {
  if (got == wanted) return 0;
  std::printf("   !! That was not expected: this step should have %s.\n",
              wanted == Outcome::Done ? "succeeded" : wanted == Outcome::Refused ? "been refused" : "failed");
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
    return text;
  };
  // The first step that failed, in words.
  auto firstFailure = [](std::initializer_list<std::pair<const char*, const ControlUnitResult*>> steps) {
    for (const auto& [what, r] : steps)
      if (FAILED(r->result)) return std::string(what) + ": " + ResultText(r->result);
    return std::string();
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
    const std::string failed = firstFailure({{"opening the session", &open}, {"sending", &sent},
                                             {"receiving", &header}, {"receiving", &body}, {"closing", &close}});
    std::printf("Tarnwick's raw session channel, through the adapter's privileged engine control unit: ");
    if (!failed.empty()) {
      std::printf("%s.\n", failed.c_str());
      return 1;
    }
    std::printf("opened, sent \"%s\", the sensor echoed \"%s\", closed.\n", hello.c_str(), echoed.c_str());
    return echoed == hello ? 0 : 1;
  }
  if (edition == "corvanta") {
    ControlUnitResult byte = control(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1);
    ControlUnitResult block = control(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
    const std::string failed = firstFailure({{"reading a byte", &byte}, {"reading a block", &block}});
    std::printf("Corvanta's TLS channel, through the adapter's privileged engine control unit: ");
    if (!failed.empty()) {
      std::printf("%s.\n", failed.c_str());
      return 1;
    }
    std::printf("read the secure byte 0x%s and a %zu-byte secure block starting %s.\n",
                hexText(byte.received, 1).c_str(), block.received.size(), hexText(block.received, 8).c_str());
    return byte.received.size() == 1 && block.received.size() == 32 ? 0 : 1;
  }
  return 0;
}

// Enrol two people, refuse a finger enrolled already, identify, verify, list and delete.
int runEditionScript(const Edition& edition, const std::string& folder, AccountBook& accounts) {
  std::printf("\n== %s: the %s adapter with the %s driver\n", edition.name, edition.adapter, edition.driver);
  StackSession session;
  std::string error;
  ReportRemovalsWhileOpening(session, accounts);
  const bool opened = session.open(edition, folder, error);
  if (!opened) {
    std::printf("   !! The stack did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string aliceFinger = TouchOf(std::nullopt, "alice", "right-index-finger");
  int failures = 0;
  failures += expect(Enroll(session, accounts, "alice", "right-index-finger", aliceFinger), Outcome::Done);
  failures += expect(Enroll(session, accounts, "bob", "left-thumb", TouchOf(std::nullopt, "bob", "left-thumb")),
                     Outcome::Done);
  std::printf("Bob now presents alice's finger as his right index finger:\n");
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
  if (!session.close(true, error)) {
    std::printf("   !! %s\n", error.c_str());
    ++failures;
  }
  if (failures == 0)
    std::printf("%s: every step went as expected.\n", edition.name);
  else
    std::printf("%s: %d step%s did not go as expected (marked !! above).\n", edition.name, failures,
                failures == 1 ? "" : "s");
  return failures;
}

// The file the demo puts in the state directory it makes, with this text: only a directory that
// holds it (or an empty one) is the demo's to remove and make afresh.
constexpr char kDemoMark[] = ".kvamoc-demo";
constexpr char kDemoMarkText[] = "kvamoc-demo 1: made by kvamoc demo, which removes it and makes it afresh\n";

// The lock file of a state directory: it stays in the demo's folder while the demo holds it.
constexpr char kLockFile[] = ".lock";

// Makes the demo's state directory `root` afresh and takes its lock, as every run on a state
// directory does, so that a run on `root` waits for the demo (and the demo for it): what an earlier
// demo left in its (marked) folder is removed, an empty folder is taken and marked. Anything else
// at `root` is refused, and nothing is removed: it may be anyone's. The lock file is the demo's
// to keep, not to remove, and a folder that holds nothing else counts as empty. False with the
// reason.
bool FreshDemoDirectory(const std::string& root, StateLock& lock, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Whether the folder is missing, the demo's (marked) or empty but for a lock file; false with
  // the reason when it is none of them.
  auto judge = [&](bool& marked) {
    marked = false;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      error = FileError("look at", root, ec.value());
      return false;
    }
    ec.clear();
    if (!fs::exists(status)) return true;
    auto refuse = [&](const char* what) {
      error = root + " was not made by the demo (" + what +
              "): nothing is removed (move it away, or give the demo another state directory with --state)";
      return false;
    };
    if (fs::is_symlink(status)) return refuse("it is a link");
    if (!fs::is_directory(status)) return refuse("it is not a folder");
    std::string text, ignored;
    const std::string mark = root + "/" + kDemoMark;
    marked = fs::is_regular_file(fs::symlink_status(mark, ec)) && ReadFileWhole(mark, text, ignored) &&
             text == kDemoMarkText;
    bool empty = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec))
      empty = empty && entry.path().filename() == kLockFile;
    if (ec) {
      error = FileError("look at", root, ec.value());
      return false;
    }
    if (!marked && !empty) return refuse("it is a folder without the demo's mark");
    return true;
  };
  bool marked = false;
  // Judged before the lock is taken (taking it makes the folder and its lock file), and again once
  // it is held: a run that held it may have changed the folder meanwhile.
  if (!judge(marked)) return false;
  if (!lock.take(root, "kvamoc", error)) return false;
  if (!judge(marked)) return false;
  if (marked) {
    // Everything but the mark and the lock file goes: a run stopped halfway leaves a folder that
    // is still marked as the demo's.
    std::vector<fs::path> earlier;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec))
      if (entry.path().filename() != kDemoMark && entry.path().filename() != kLockFile) earlier.push_back(entry.path());
    for (const fs::path& path : earlier)
      if (!ec) fs::remove_all(path, ec);
    if (ec) {
      error = "could not remove the demo's earlier state in " + root + ": " + CauseOf(ec.value());
      return false;
    }
    return true;
  }
  // Marked before the demo puts anything else in it; a run stopped before the mark leaves a folder
  // with only the lock file, which the next run takes.
  return WriteFileWhole(root + "/" + kDemoMark, kDemoMarkText, error);
}

}  // namespace

int RunDemo(const std::string& stateDirectory) {
  // The demo starts from nothing each time: its own state is below the state directory's "demo".
  const std::string root = stateDirectory + "/demo";
  std::string setUp;
  StateLock lock;  // held to the end of the demo
  if (!FreshDemoDirectory(root, lock, setUp)) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvamoc: demo: %s\n", Printable(setUp).c_str());
    return 2;
  }
  int failures = showDriverEditions() + showAdaptersSideBySide();
  std::printf("\n3. Each adapter edition with its driver: two people enrol, a finger enrolled already is refused,\n"
              "   then identify, verify, list and delete.\n");
  AccountBook accounts(root + "/accounts.txt");
  std::string error;
  if (!accounts.load(error)) {
    std::printf("   !! %s\n", error.c_str());
    ++failures;
  }
  for (const Edition& e : kEditions) failures += runEditionScript(e, root + "/" + e.name, accounts);
  if (!accounts.save(error)) {
    std::printf("   !! the account names were not saved: %s\n", error.c_str());
    ++failures;
  }
  std::printf("\nShown: the four driver editions each started a sensor and captured a finger; the four adapter\n"
              "editions attached side by side on one sensor; and on each edition two people enrolled, a finger\n"
              "enrolled already was refused, fingers were identified, verified, listed and deleted, with\n"
              "Tarnwick's raw session and Corvanta's TLS channel. ");
  if (failures == 0)
    std::printf("Every step held.\n");
  else
    std::printf("%d step%s did not hold (marked !! above).\n", failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}
