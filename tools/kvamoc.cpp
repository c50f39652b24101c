// The command-line front end: runs the stack against the simulated sensor for a person to watch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/driver_host.h"
#include "platform/iomgr.h"
#include "platform/test.h"
#include "simsensor/SimSensor.h"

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
    platform::umdf::RuntimeDevice* device = host.plug(simsensor::SimSensor::create(config));
    std::printf("   device: %s", phaseName(device->phase()));
    if (device->phase() != platform::umdf::DevicePhase::Started) {
      std::printf(" (0x%08X)", static_cast<unsigned>(device->failureStatus()));
      ++failures;
    }
    std::printf("\n");
    for (const std::string& e : device->pnpLog()) std::printf("   pnp: %s\n", e.c_str());
    host.unload();
    std::printf("   unloaded\n");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return demo();
  std::fprintf(stderr, "usage: %s demo\n", argv[0]);
  return 2;
}
