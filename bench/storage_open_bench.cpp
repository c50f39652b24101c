// Opening the template database as a user's open does: the storage adapter of a real adapter
// deliverable, called on the service host's pipeline thread, reads the main file, asks the Oskory
// driver for the sensor's slot list (which the driver reads from the simulated sensor over USB)
// and the database version, reconciles the records with the slots, rewrites the file and records
// the version. Every slot of the sensor holds one record's template, so nothing is deleted and
// each open does the same work.
//
// Run at 0, 10, 100 and 254 slots (the median of five repetitions of each). The summary prints the
// time per open, the cost per record (the least-squares slope of the time over the counts with
// records) and how the upper part of the range compares with the lower: a reconciliation that
// compared every slot with every record would grow its cost per record with the count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "BenchSupport.h"
#include "DatabaseFixtures.h"
#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "simsensor/SimSensor.h"

namespace {

constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT";
constexpr char16_t kFrameworkFile[] = u"C:\\Windows\\System32\\WinBioDatabase\\{framework}.DAT";
constexpr int kCounts[] = {0, 10, 100, 254};

// A sensor with `slots` slots, each holding the template of one record of the main file, which is
// written under the state root.
std::shared_ptr<simsensor::SimSensor> Prepare(int slots) {
  simsensor::SimConfig config;
  config.idVendor = 0x2F0A;
  config.slotCount = static_cast<uint8_t>(slots);
  auto sim = simsensor::SimSensor::create(config);
  fixtures::MainFile file;
  for (int i = 0; i < slots; ++i) file.records.push_back(fixtures::Record(16, static_cast<uint8_t>(i)));
  sim->editState([&](simsensor::SimState& s) {
    for (int i = 0; i < slots; ++i) {
      const auto& r = file.records[static_cast<size_t>(i)];
      auto& slot = s.flash.slots[static_cast<size_t>(i)];
      slot.used = true;
      slot.kind = r[20];
      slot.subfactor = r[21];
      std::copy(r.begin() + 23, r.begin() + 55, slot.identity.begin());
    }
  });
  const std::vector<uint8_t> bytes = fixtures::Build(file);
  const std::string path = *platform::test::files().hostPath(kMainFile);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return sim;
}

int UsedSlots(const simsensor::SimSensor& sim) {
  int used = 0;
  for (const auto& slot : sim.state().flash.slots) used += slot.used ? 1 : 0;
  return used;
}

void OpenAndReconcile(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  platform::test::registry().reset();
  platform::hosts::DriverHost driver;
  if (driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll") != STATUS_SUCCESS) {
    state.SkipWithError("driver not loaded");
    return;
  }
  auto sim = Prepare(slots);
  if (driver.plug(sim)->phase() != platform::umdf::DevicePhase::Started) {
    state.SkipWithError("device not started");
    return;
  }
  platform::hosts::ServiceHost host;
  if (FAILED(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll"))) {
    state.SkipWithError("adapter not loaded");
    return;
  }
  std::unique_ptr<platform::hosts::ServicePipeline> unit = host.openPipeline();
  if (unit == nullptr || FAILED(unit->attach().storage)) {
    state.SkipWithError("storage not attached");
    return;
  }
  WINBIO_UUID databaseId{};
  auto open = [&] {
    return unit->run([&](PWINBIO_PIPELINE p) {
      return p->StorageInterface->OpenDatabase(p, &databaseId, kFrameworkFile, u"");
    });
  };
  // The first open records the database version on the sensor; every later one does the same work.
  if (open() != S_OK) {
    state.SkipWithError("first open failed");
    return;
  }
  {
    bench::InstructionWindow window(state, "OpenAndReconcile/" + std::to_string(slots));
    for (auto _ : state)
      if (open() != S_OK) {
        state.SkipWithError("open failed");
        break;
      }
  }
  if (!state.error_occurred() && UsedSlots(*sim) != slots) state.SkipWithError("the reconciliation deleted slots");
  state.counters["records"] = slots;
  unit.reset();
  host.unload();
  driver.unload();
}

// Wall-clock time: the slot list is read on the driver's threads, not the caller's.
BENCHMARK(OpenAndReconcile)
    ->Arg(kCounts[0])
    ->Arg(kCounts[1])
    ->Arg(kCounts[2])
    ->Arg(kCounts[3])
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The slope of the least-squares line through (records, seconds).
double Slope(const std::vector<std::pair<double, double>>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0;
}

void Summarise(const bench::MedianReporter& reporter) {
  std::vector<std::pair<double, double>> points;
  for (int n : kCounts) {
    const double t = reporter.seconds("OpenAndReconcile/" + std::to_string(n));
    if (t > 0) points.emplace_back(n, t);
  }
  if (points.size() != std::size(kCounts)) {
    std::printf("\nopen + reconcile: not every count measured\n");
    return;
  }
  std::printf("\nopen + reconcile through the driver (median wall time per open)\n");
  for (const auto& [n, t] : points) std::printf("  %3.0f slots, %3.0f records   %10.1f us\n", n, n, t * 1e6);
  // Over the counts with records: the open with none skips the reconciliation's work per slot.
  const double perRecord = Slope({points[1], points[2], points[3]});
  // From 10 to 100 records against from 100 to 254: near 1 when the cost is linear.
  const double lower = Slope({points[1], points[2]});
  const double upper = Slope({points[2], points[3]});
  if (perRecord <= 0 || lower <= 0 || upper <= 0) {
    std::printf("  cost per record: below the noise of this run\n");
    return;
  }
  std::printf("  cost per record: %.2f us (least squares over 10, 100 and 254)\n", perRecord * 1e6);
  std::printf("  per record from 100 to 254 / from 10 to 100: %.2f (linear: near 1; grows with the count when\n"
              "  every slot is compared with every record)\n",
              upper / lower);
  std::printf("  254 slots: %.1f us per open\n", points[3].second * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bench::prepareStandIn();
  platform::test::ThreadScope scope("bench/main");
  bench::BenchFolder root;
  if (!root.ok()) return 1;
  bench::MedianReporter reporter(bench::consoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Summarise(reporter);
  benchmark::Shutdown();
  return 0;
}
