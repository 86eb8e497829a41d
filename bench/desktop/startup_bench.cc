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

namespace {

// shell_quoted: `s` as one word for /bin/sh.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// driver_command: the driver under a session bus and a virtual display,
// in a network of its own where this user may make one, so that its relay
// can take the build's port beside a test run's.
std::string driver_command() {
  const std::string own_network = shell_quoted(ORVANE_OWN_NETWORK_SCRIPT);
  const std::string driver = "dbus-run-session -- xvfb-run -a -s '-screen 0 1600x1000x24' " +
                             shell_quoted(ORVANE_NODE) + " " + shell_quoted(ORVANE_STARTUP_DRIVER);
  return "if unshare -n " + own_network + " true 2>/dev/null; then exec unshare -n " + own_network + " " + driver +
         "; else exec " + driver + "; fi";
}

// run_driver runs the driver, prints its breakdown and answers its
// "name value" lines; false when it failed.
bool run_driver(std::map<std::string, double>& figures) {
  setenv("ORVANE_BINARY", ORVANE_WINDOW_BINARY, 1);
  setenv("ORVANE_RELAY_BINARY", ORVANE_RELAY_BINARY, 1);
  setenv("ORVANE_DEV_RELAY_KEY", ORVANE_DEV_RELAY_KEY, 1);
  setenv("ORVANE_DEV_RELAY_PORT", ORVANE_DEV_RELAY_PORT, 1);
  FILE* out = popen(driver_command().c_str(), "r");
  if (out == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  const int status = pclose(out);
  if (status != 0) std::fwrite(text.data(), 1, text.size(), stderr);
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
  return status == 0 && figures.count("first_screen_ms") == 1;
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
