// Firmware download throughput: an image file flashed through the driver (request, file read,
// sensor link, USB target, simulated sensor), against the same header, blocks and status poll
// written straight at the simulated sensor's bulk pipes. Both report bytes per second of image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BenchFolder.h"
#include "BenchSupport.h"
#include "MocIoctl.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "platform/win32_services_test.h"
#include "simsensor/FirmwareImage.h"
#include "simsensor/SimSensor.h"
#include "windows.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simsensor::CommandBlock;
using simsensor::FirmwareImage;

constexpr uint32_t kImageLength = 100000;
constexpr platform::core::Ticks kTimeout = 30000 * platform::core::kTicksPerMs;

simsensor::SimConfig sensorConfig() {
  simsensor::SimConfig c;
  c.idVendor = 0x2F12;
  c.downloadBusyPolls = 0;  // the verdict on the first poll: no 50 ms pauses in the figures
  return c;
}

Bytes image() { return FirmwareImage::build({.length = kImageLength, .version = {1, 0, 1, 3}}); }

void DriverFlashFile(benchmark::State& state) {
  platform::hosts::DriverHost host;
  if (host.load(platform::hosts::deliverablePath("UlvarenMocWbdi"), "UlvarenMocWbdi.dll") != STATUS_SUCCESS) {
    state.SkipWithError("driver not loaded");
    return;
  }
  auto sim = simsensor::SimSensor::create(sensorConfig());
  auto* device = host.plug(sim);
  HANDLE h = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  const Bytes bytes = image();
  const std::string path = "C:\\Bench\\fw.bin";
  const std::string host_path = *platform::test::files().hostPath(path);
  std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
  std::ofstream(host_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  Bytes in(path.begin(), path.end());
  in.push_back(0);
  bench::InstructionWindow window(state, "DriverFlashFile");
  for (auto _ : state) {
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_MOC_FLASH_FILE, in.data(), static_cast<DWORD>(in.size()), nullptr, 0, &n, nullptr)) {
      state.SkipWithError("flash request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageLength);
  CloseHandle(h);
  host.unload();
}

// One exchange as the sensor link runs it: block, OUT data, 5-byte status (or the IN data first).
bool exchange(platform::usb::UsbPort& port, const CommandBlock& block, const uint8_t* data, size_t length,
              uint8_t* reply = nullptr) {
  auto b = block.encode();
  if (!NT_SUCCESS(port.transferOut(0x01, b.data(), b.size(), kTimeout, nullptr))) return false;
  size_t moved = 0;
  if (data != nullptr && !NT_SUCCESS(port.transferOut(0x01, data, length, kTimeout, nullptr))) return false;
  if (reply != nullptr && !NT_SUCCESS(port.transferIn(0x81, reply, length, kTimeout, &moved))) return false;
  uint8_t status[5] = {0xFF};
  return NT_SUCCESS(port.transferIn(0x81, status, sizeof status, kTimeout, &moved)) && status[0] == 0;
}

void SimPipeDirect(benchmark::State& state) {
  auto sim = simsensor::SimSensor::create(sensorConfig());
  platform::usb::UsbPort port(sim, "bench");
  port.setPowered(true);
  const Bytes bytes = image();
  bench::InstructionWindow window(state, "SimPipeDirect");
  for (auto _ : state) {
    const uint8_t* tail = bytes.data() + bytes.size() - FirmwareImage::kTailSize;
    bool ok = exchange(port, CommandBlock::make(0x0186, 0, 0, 8, 0, 3), tail, 8);
    for (uint32_t at = 0; ok && at < kImageLength; at += 1024) {
      const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(1024, kImageLength - at));
      ok = exchange(port, CommandBlock::make(0x0386, 0, 0, n, at, 3), bytes.data() + at, n);
    }
    uint8_t verdict = 0;
    ok = ok && exchange(port, CommandBlock::make(0x0746, 0, 0, 1), nullptr, 1, &verdict) && verdict == 1;
    if (!ok) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageLength);
}

// Wall-clock time: through the driver the work runs on the framework's threads, not the caller's.
// The median of five repetitions of each.
BENCHMARK(DriverFlashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SimPipeDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  bench::prepareStandIn();
  platform::test::ThreadScope scope("bench/main");
  bench::BenchFolder root;
  if (!root.ok()) return 1;
  bench::MedianReporter reporter(bench::consoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double driver = reporter.seconds("DriverFlashFile");
  const double direct = reporter.seconds("SimPipeDirect");
  if (driver > 0 && direct > 0)
    std::printf("\nfirmware download (median wall time): %.2f ms through the driver, %.2f ms straight at the pipes, "
                "ratio %.2f\n",
                driver * 1e3, direct * 1e3, driver / direct);
  benchmark::Shutdown();
  return 0;
}
