// desktop_bench: current_engine, the first step of nearly every page
// command, from 8 threads, beside the plainest alternative: a shared_ptr
// copied under std::shared_mutex. The goal is at most 1.5 times its time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <shared_mutex>

#include "bench/common/timing_reporter.h"
#include "desktop/state/state.h"

namespace {

using orv::desktop::DesktopState;

// Times fetching the engine from one long-lived desktop state against copying a shared_ptr under a
// shared lock, then prints the ratio of the two. The state is built once on first use, and the
// plain holder takes its pointer from that state. main touches both before any benchmark runs, so
// building them never falls inside a timed loop.
DesktopState& bench_state() {
  static const std::shared_ptr<DesktopState> state = [] {
    orv::desktop::AppConfig config;
    config.relay_url = "http://127.0.0.1:1";
    config.relay_id = std::string(64, 'a');
    orv::desktop::DesktopDeps deps;
    auto engine = orv::desktop::build_engine(config, "/nonexistent-orv-bench", deps);
    if (!engine) std::abort();
    return orv::desktop::new_desktop_state("/nonexistent-orv-bench/config.json", "/nonexistent-orv-bench",
                                           std::nullopt, config, *engine, deps);
  }();
  return *state;
}

void current_engine(benchmark::State& state) {
  DesktopState& s = bench_state();
  for (auto _ : state) {
    auto e = orv::desktop::current_engine(s);
    benchmark::DoNotOptimize(e);
  }
}

struct Plain {
  std::shared_mutex mu;
  std::shared_ptr<orv::engine::Engine> engine;
};

Plain& plain() {
  static Plain p;
  // A local static's initialiser runs once even when threads arrive together, so p.engine is
  // filled here without taking mu; after that it is only read.
  static const bool filled = [] {
    p.engine = *orv::desktop::current_engine(bench_state());
    return true;
  }();
  (void)filled;
  return p;
}

void shared_mutex_copy(benchmark::State& state) {
  Plain& p = plain();
  for (auto _ : state) {
    std::shared_ptr<orv::engine::Engine> e;
    {
      // The inner scope ends the shared lock right after the copy, so e is released outside it.
      std::shared_lock lock(p.mu);
      e = p.engine;
    }
    benchmark::DoNotOptimize(e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)bench_state();
  (void)plain();
  // Both registrations use the same threads, clock and warm-up, which the ratio below relies on.
  benchmark::RegisterBenchmark("current_engine", current_engine)->Threads(8)->UseRealTime()->MinWarmUpTime(0.2);
  benchmark::RegisterBenchmark("shared_mutex_copy", shared_mutex_copy)->Threads(8)->UseRealTime()->MinWarmUpTime(0.2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.seconds("current_engine");
  const auto base = reporter.seconds("shared_mutex_copy");
  if (ours && base && *base > 0) {
    std::printf("current_engine / shared_mutex copy, 8 threads: %.2fx (goal: at most 1.5x)\n", *ours / *base);
  }
  return 0;
}
