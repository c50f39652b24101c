// What the benchmark programs share: a console reporter that keeps each benchmark's median time
// per iteration and writes colour only to a terminal, and the window around a timed loop that
// callgrind counts (bench/callgrind-ratio reads the counts).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/test.h"
#include "platform/trace_test.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KVA_BENCH_CALLGRIND 1
#endif

namespace bench {

// The stand-in as every benchmark runs it: virtual time (the driver's poll waits cost nothing) and
// no trace consumer, as on a user's machine with no trace session. Each round moves the virtual
// clock by the driver's waits, so a long run would pass the budget that catches a runaway clock in
// the tests: a benchmark gets a year of virtual time.
inline void prepareStandIn() {
  platform::test::setClockMode(platform::test::ClockMode::Virtual);
  platform::test::setTraceCapture(false);
  platform::test::setVirtualBudgetMs(uint64_t{365} * 24 * 3600 * 1000);
}

// Colour only on a terminal, and never when the command line turns it off.
inline benchmark::ConsoleReporter::OutputOptions consoleOptions(int argc, char** argv) {
  bool colour = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--benchmark_color=", 18) == 0) {
      const char* value = arg + 18;
      if (std::strcmp(value, "true") != 0 && std::strcmp(value, "yes") != 0 && std::strcmp(value, "1") != 0 &&
          std::strcmp(value, "auto") != 0)
        colour = false;
    }
  }
  return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

// Prints the runs as usual and keeps, per benchmark (name with its arguments), the median wall
// time per iteration: the median aggregate when the benchmark ran repetitions, else its one run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
      if (median)
        seconds_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration; 0 when the benchmark did not run.
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it != seconds_.end() ? it->second : 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Around a timed loop: under callgrind the counts start at zero when it opens and are written
// out, named by the benchmark and its iterations ("StackIdentify 200"), when it closes, so that
// the instructions per iteration of every thread are read from the dump. Outside callgrind it
// costs nothing.
class InstructionWindow {
 public:
  explicit InstructionWindow(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {
#ifdef KVA_BENCH_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
  }
  ~InstructionWindow() {
#ifdef KVA_BENCH_CALLGRIND
    const std::string label = name_ + " " + std::to_string(state_.iterations());
    CALLGRIND_DUMP_STATS_AT(label.c_str());
#endif
  }
  InstructionWindow(const InstructionWindow&) = delete;
  InstructionWindow& operator=(const InstructionWindow&) = delete;

 private:
  benchmark::State& state_;
  std::string name_;
};

}  // namespace bench
