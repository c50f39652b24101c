// Opening the template database: the storage adapter of a real adapter deliverable, under the
// service host, reads the main file, the sensor's slot list and the database version, reconciles
// the records with the slots, rewrites the file and records the version. Every slot of the sensor
// holds one record's template, so nothing is deleted and each run does the same work.
//
// The open with no slot and no record is the floor (requests, file opens, the rewrite's rename):
// it is measured in the same run, and the summary prints it and, for 10, 100 and 254 slots, the
// time above the floor divided by the records. A reconciliation that compared every slot with every
// record would show a time per record growing with the count; it must stay flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "DatabaseFixtures.h"
#include "FakeEndpoint.h"
#include "MocIoctl.h"
#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"

namespace {

constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT";
constexpr char16_t kFrameworkFile[] = u"C:\\Windows\\System32\\WinBioDatabase\\{framework}.DAT";
constexpr size_t kShortEntrySize = 35;

// A short-entry sensor with `slots` slots, each holding the template of one record of the main file.
void Prepare(FakeEndpoint& endpoint, int slots) {
  std::vector<Bytes> records;
  Bytes list;
  for (int i = 0; i < slots; ++i) {
    records.push_back(fixtures::Record(16, static_cast<uint8_t>(i)));
    const Bytes& r = records.back();
    Bytes entry(kShortEntrySize, 0);
    entry[0] = 1;
    entry[1] = r[20];                                     // identity kind
    entry[2] = r[21];                                     // subfactor
    std::copy(r.begin() + 23, r.begin() + 55, entry.begin() + 3);  // identity
    list.insert(list.end(), entry.begin(), entry.end());
  }
  endpoint.answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(Bytes(32, 0x5A)));
  endpoint.answer(IOCTL_MOC_GET_PARAMETERS,
                  FakeEndpoint::bytes({13, static_cast<uint8_t>(slots), 0, 0, 0, 0, 0, 0}));
  endpoint.answer(IOCTL_MOC_GET_FEATURE_BITS, FakeEndpoint::bytes(Bytes(8, 0)));
  endpoint.answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(list));
  endpoint.answer(IOCTL_MOC_DATABASE_VERSION, FakeEndpoint::bytes({1, 3, 0, 0, 0}));

  fixtures::MainFile file;
  file.records = records;
  const Bytes bytes = fixtures::Build(file);
  const std::string path = *platform::test::files().hostPath(kMainFile);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void OpenAndReconcile(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  FakeEndpoint endpoint;
  Prepare(endpoint, slots);
  platform::hosts::ServiceHost host;
  if (FAILED(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll"))) {
    state.SkipWithError("adapter not loaded");
    return;
  }
  std::unique_ptr<platform::hosts::ServicePipeline> unit = host.openPipeline(endpoint.link());
  if (unit == nullptr || FAILED(unit->attach().storage)) {
    state.SkipWithError("storage not attached");
    return;
  }
  // The slot itself, called here rather than handed to the pipeline's participant, so that the
  // figures hold the open's own work.
  PWINBIO_PIPELINE pipeline = unit->pipeline();
  WINBIO_UUID databaseId{};
  auto open = [&] { return pipeline->StorageInterface->OpenDatabase(pipeline, &databaseId, kFrameworkFile, u""); };
  for (auto _ : state) {
    if (open() != S_OK) {
      state.SkipWithError("open failed");
      break;
    }
  }
  endpoint.clearRequests();
  if (state.error_occurred()) return;
  if (open() != S_OK || !endpoint.requests(IOCTL_MOC_DELETE_TEMPLATE).empty())
    state.SkipWithError("the reconciliation deleted slots");
  state.counters["records"] = slots;
  unit.reset();
  host.unload();
}

// Median of five repetitions. The figures that matter are the CPU times: the work per record is
// all on the calling thread, while the wall-clock floor also holds the wake-ups of the request
// completions, which a loaded machine stretches at random.
BENCHMARK(OpenAndReconcile)
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Arg(254)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints the runs as usual and keeps the times per open of each slot count for the summary.
class FloorReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0 &&
          (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1)) {
        const double n = static_cast<double>(run.iterations);
        times_[std::stoll(run.run_name.args)] = {run.real_accumulated_time / n, run.cpu_accumulated_time / n};
      }
    ConsoleReporter::ReportRuns(runs);
  }

  // The floor, then each count's time per record above it.
  void Summarise() const {
    auto floor = times_.find(0);
    if (floor == times_.end() || times_.size() < 2) {
      std::printf("\nopen + reconcile: no floor or no count measured\n");
      return;
    }
    std::printf("\nopen + reconcile (median)        wall per open   CPU per open   CPU per record above floor\n");
    std::printf("  floor: 0 slots, 0 records   %10.1f us  %10.1f us\n", floor->second.wall * 1e6,
                floor->second.cpu * 1e6);
    // The fewest slots leave too little above the floor to compare: the two largest counts tell.
    double previous = 0, last = 0;
    for (const auto& [n, t] : times_) {
      if (n == 0) continue;
      const double perRecord = (t.cpu - floor->second.cpu) / static_cast<double>(n);
      std::printf("  %3lld slots, %3lld records      %10.1f us  %10.1f us  %10.3f us\n", static_cast<long long>(n),
                  static_cast<long long>(n), t.wall * 1e6, t.cpu * 1e6, perRecord * 1e6);
      previous = last;
      last = perRecord;
    }
    if (previous > 0)
      std::printf("  CPU per record, most slots / next most: %.2f (flat: near 1; a pass over every slot for every\n"
                  "  record would grow it with the count)\n",
                  last / previous);
  }

 private:
  struct Times {
    double wall;  // seconds per open
    double cpu;
  };
  std::map<int64_t, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::test::setClockMode(platform::test::ClockMode::Real);
  platform::test::ThreadScope scope("bench/main");
  bench::BenchFolder root;
  if (!root.ok()) return 1;
  benchmark::Initialize(&argc, argv);
  FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summarise();
  benchmark::Shutdown();
  return 0;
}
