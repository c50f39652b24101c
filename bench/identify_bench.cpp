// One identification round trip: the service host's identify capture and IdentifyFeatureSet
// through a real adapter deliverable, the Oskory driver and the simulated sensor, with the sensor
// finishing the capture on its first status poll (virtual time, so the driver's poll waits cost
// nothing). Beside it, the same sensor exchanges, recorded from a round of the stack, sent straight
// at the simulated sensor's pipes with no framework. Both do the same per round: place the finger
// and run the round's exchanges; nothing of the harness's own is timed on one side only. Prints
// both medians and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "BenchFolder.h"
#include "BenchSupport.h"
#include "platform/driver_host.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "simsensor/SimSensor.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr platform::core::Ticks kTimeout = 30000 * platform::core::kTicksPerMs;
constexpr char kFinger[] = "bench finger";

simsensor::SimConfig SensorConfig() {
  simsensor::SimConfig c;
  c.idVendor = 0x2F0A;
  c.samplesPerEnrollment = 2;
  return c;
}

// The finger, finished at the first status poll.
simsensor::Touch Finger() {
  simsensor::Touch t;
  t.finger = kFinger;
  t.captureStatuses = {0};
  return t;
}

// The stack with one enrolled finger: what the round trips run on.
struct Stack {
  std::unique_ptr<bench::BenchFolder> folder;  // its own state root: a fresh database and registry
  platform::hosts::DriverHost driver;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::hosts::ServiceHost service;
  std::unique_ptr<platform::hosts::ServicePipeline> unit;

  bool start() {
    folder = std::make_unique<bench::BenchFolder>();
    if (!folder->ok()) return false;
    platform::test::registry().reset();
    if (driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll") != STATUS_SUCCESS)
      return false;
    sim = simsensor::SimSensor::create(SensorConfig());
    if (driver.plug(sim)->phase() != platform::umdf::DevicePhase::Started) return false;
    if (FAILED(service.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll")))
      return false;
    unit = service.openPipeline();
    if (unit == nullptr || !unit->attach().ok() || FAILED(unit->openDatabase()) || !unit->pipelineInit().ok() ||
        !unit->activate().ok())
      return false;
    WINBIO_IDENTITY sid = {};
    sid.Type = WINBIO_ID_TYPE_SID;
    sid.Value.AccountSid.Size = 12;
    const UCHAR data[12] = {1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 0};
    std::memcpy(sid.Value.AccountSid.Data, data, sizeof data);
    if (FAILED(unit->enrollBegin(sid, 2))) return false;
    for (;;) {
      sim->touch(Finger());
      auto sample = unit->enrollCapture();
      if (FAILED(sample.result())) return false;
      if (sample.complete()) break;
    }
    return SUCCEEDED(unit->enrollCommit(sid, 2).result);
  }
  // The sensor's count of success reports, read in place (a copy of the whole state would cost
  // more than the exchanges it stands beside).
  uint32_t matchSuccessReports() const {
    uint32_t n = 0;
    sim->editState([&](simsensor::SimState& s) { n = s.volatileState.matchSuccessReports; });
    return n;
  }
  // One round trip, and the driver's follow-up of the match (the success report to the sensor),
  // which runs after the outcome request has completed.
  bool identify() {
    const uint32_t reports = matchSuccessReports();
    sim->touch(Finger());
    if (unit->identify().result != S_OK) return false;
    return platform::test::runUntil([&] { return matchSuccessReports() > reports; }, 5000);
  }
  ~Stack() {
    unit.reset();
    service.unload();
    driver.unload();
  }
};

void StackIdentify(benchmark::State& state) {
  Stack stack;
  if (!stack.start() || !stack.identify()) {
    state.SkipWithError("the stack did not identify");
    return;
  }
  bench::InstructionWindow window(state, "StackIdentify");
  for (auto _ : state)
    if (!stack.identify()) {
      state.SkipWithError("identify failed");
      break;
    }
}

// The exchanges of one round, as the sensor logged them.
std::vector<simsensor::ExchangeRecord> RecordRound() {
  Stack stack;
  if (!stack.start() || !stack.identify()) return {};
  stack.sim->log().clear();
  if (!stack.identify()) return {};
  // The round speaks the bulk protocol only: a vendor request would be missing from the replay.
  if (!stack.sim->log().vendorRequests().empty()) return {};
  return stack.sim->log().exchanges();
}

// One exchange as the sensor link runs it: the block, the OUT data, the IN data, the status (which
// must be the one the stack got, unless `anyStatus`).
bool Exchange(platform::usb::UsbPort& port, const simsensor::ExchangeRecord& e, Bytes& in, bool anyStatus = false) {
  auto block = e.block.encode();
  if (!NT_SUCCESS(port.transferOut(0x01, block.data(), block.size(), kTimeout, nullptr))) return false;
  if (e.block.announcesOut() &&
      !NT_SUCCESS(port.transferOut(0x01, e.dataOut.data(), e.dataOut.size(), kTimeout, nullptr)))
    return false;
  size_t moved = 0;
  if (e.block.announcesIn()) {
    in.resize(e.block.length);
    if (!NT_SUCCESS(port.transferIn(0x81, in.data(), in.size(), kTimeout, &moved))) return false;
  }
  uint8_t status[5] = {0xFF};
  return NT_SUCCESS(port.transferIn(0x81, status, sizeof status, kTimeout, &moved)) &&
         (anyStatus || e.status == status[0]);
}

void SensorExchangesDirect(benchmark::State& state) {
  const auto round = RecordRound();
  if (round.empty()) {
    state.SkipWithError("no round recorded");
    return;
  }
  // A sensor that knows the finger: the recorded flash.
  Stack source;
  if (!source.start()) {
    state.SkipWithError("no enrolled sensor");
    return;
  }
  const simsensor::FlashState flash = source.sim->state().flash;
  auto sim = simsensor::SimSensor::create(SensorConfig());
  sim->editState([&](simsensor::SimState& s) { s.flash = flash; });
  platform::usb::UsbPort port(sim, "bench");
  port.setPowered(true);
  Bytes in;
  // A first round brings the sensor where the stack's rounds start: a finger resting from the
  // capture before.
  sim->touch(Finger());
  for (const auto& e : round)
    if (!Exchange(port, e, in, true)) {
      state.SkipWithError("the sensor did not answer");
      return;
    }
  bench::InstructionWindow window(state, "SensorExchangesDirect");
  for (auto _ : state) {
    sim->touch(Finger());
    for (const auto& e : round)
      if (!Exchange(port, e, in)) {
        state.SkipWithError("an exchange was answered otherwise than in the stack");
        return;
      }
  }
  state.counters["exchanges"] = static_cast<double>(round.size());
}

// Wall-clock time: through the stack the work runs on the framework's threads, not the caller's.
// The median of five repetitions of each.
BENCHMARK(StackIdentify)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SensorExchangesDirect)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  bench::prepareStandIn();
  platform::test::ThreadScope scope("bench/main");
  bench::MedianReporter reporter(bench::consoleOptions(argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double stack = reporter.seconds("StackIdentify");
  const double direct = reporter.seconds("SensorExchangesDirect");
  if (stack > 0 && direct > 0)
    std::printf("\nidentify round trip (median wall time): %.1f us through the stack, %.1f us of the same sensor "
                "exchanges alone, ratio %.2f\n",
                stack * 1e6, direct * 1e6, stack / direct);
  else
    std::printf("\nidentify round trip: not both measured\n");
  benchmark::Shutdown();
  return 0;
}
