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
                             shell_quoted(ORVANE_NODE) + " " + shell_quoted(ORVANE_WINDOW_DRIVER);
  return "if unshare -n " + own_network + " true 2>/dev/null; then exec unshare -n " + own_network + " " + driver +
         "; else exec " + driver + "; fi";
}

// run_driver runs the driver and answers its "name value" lines; false when
// it failed.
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
    double value = 0;
    if (words >> name >> value) figures[name] = value;
  }
  return status == 0 && figures.count("sum_rss_mb") == 1;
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
