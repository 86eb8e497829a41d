// window_memory_bench: the memory an idle signed-in window holds. It runs
// window_memory.mjs under a virtual display against the build's test
// relay: two windows become friends, the second sends a backlog into their
// direct conversation and closes, and the first is left showing that
// conversation. After an idle spell the resident size (VmRSS) and the
// proportional size (Pss, shared pages split between their users) of the
// program and of each WebKit process under it are reported as counters in
// MB, with their sums and the CPU each spent while idle, in percent of a
// core. The resident sum counts the libraries every process maps (WebKit,
// JavaScriptCore, GL) once per process; window_mb counts each file's pages
// once, which is what the window takes from the machine. The goal is under
// 300 MB in all with idle CPU near zero.
//
// Run (a release build that can be driven; not part of the test run):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON -DORVANE_AUTOMATION=ON && ninja -C build-rel desktop_window_memory_bench && build-rel/bench/desktop/desktop_window_memory_bench
// ORVANE_MESSAGES and ORVANE_IDLE_MS change the backlog and the idle
// spell; ORVANE_SMAPS_DIR keeps each process's smaps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "bench/desktop/window_driver.h"

namespace {

// run_driver runs the driver and answers its "name value" lines; false when
// it failed.
bool run_driver(std::map<std::string, double>& figures) {
  std::string text;
  const bool ran = orv::bench::run_window_driver(ORVANE_WINDOW_DRIVER, text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    double value = 0;
    if (words >> name >> value) figures[name] = value;
  }
  return ran && figures.count("sum_rss_mb") == 1;
}

void idle_window(benchmark::State& state) {
  std::map<std::string, double> figures;
  for (auto _ : state) {
    if (!run_driver(figures)) {
      state.SkipWithError("the window driver failed; its output is above");
      return;
    }
  }
  for (const auto& [name, value] : figures) {
    state.counters[name] = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("idle_window", idle_window)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("goal: window_mb (and sum_pss_mb) under 300 with sum_cpu_pct near 0\n");
  return 0;
}
