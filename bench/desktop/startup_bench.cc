// startup_bench: the time from launching the program on a fresh, empty
// profile to its first screen drawn, under a virtual display against the
// build's test relay. It runs startup.mjs, which launches the program
// (after a launch that is not counted) ORVANE_RUNS times, 5 by default,
// each on new XDG folders, and reads the program's start-up trace: the
// program itself reports when the "Create account" form a fresh profile
// opens on is in the page, its fonts loaded and its frame painted
// (desktop/webview/startup_trace.h). No WebDriver session is involved, so
// the window starts as a user's does. The counters are the median, least
// and greatest time in ms, and the median processor time the window's
// processes used until then (steadier than the time on a busy machine);
// the lines printed before them are the median time of each traced step
// after the spawn, the start-up's breakdown.
// The goal is a first screen within 1 s.
//
// Run (the release build; not part of the test run), pinned to one core
// with every process of the window:
//   taskset -c 7 build-bench/bench/desktop/desktop_startup_bench
// ORVANE_COMPARE names further programs (colon-separated) that each run
// also launches, in turn with this build's, for a before-and-after under
// the same load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "bench/desktop/window_driver.h"

namespace {

// run_driver runs the driver, prints its breakdown and answers its
// "name value" lines; false when it failed.
bool run_driver(std::map<std::string, double>& figures) {
  std::string text;
  const bool ran = orv::bench::run_window_driver(ORVANE_STARTUP_DRIVER, text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    std::string value;
    if (!(words >> name >> value)) continue;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end != nullptr && *end == '\0' && name.find("first_screen_") != std::string::npos) {
      figures[name] = v;
    } else {
      std::printf("%s\n", line.c_str());
    }
  }
  return ran && figures.count("first_screen_ms") == 1;
}

void first_screen(benchmark::State& state) {
  std::map<std::string, double> figures;
  for (auto _ : state) {
    if (!run_driver(figures)) {
      state.SkipWithError("the start-up driver failed; its output is above");
      return;
    }
  }
  for (const auto& [name, value] : figures) {
    state.counters[name] = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("first_screen", first_screen)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("goal: first_screen_ms (the median) within 1000\n");
  return 0;
}
