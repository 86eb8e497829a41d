// TimingReporter prints Google Benchmark's usual console table and keeps each
// benchmark's time per iteration, in seconds, by function name, so a
// benchmark binary can close with the ratios it exists to show.
//
// With --benchmark_repetitions the median of the repetitions is kept;
// otherwise the one run. Not thread-safe; the benchmark library calls it from
// one thread.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::bench {

class TimingReporter : public benchmark::ConsoleReporter {
 public:
  TimingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string& name = r.run_name.function_name;
      const double secs = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[name] = secs;
      } else if (r.run_type == Run::RT_Iteration) {
        runs_[name] = secs;
      }
    }
  }

  // seconds is the time per iteration of a benchmark, if it ran.
  std::optional<double> seconds(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    if (auto r = runs_.find(name); r != runs_.end() && r->second > 0) return r->second;
    return std::nullopt;
  }

  // all is every benchmark's time per iteration, by name.
  std::map<std::string, double> all() const {
    std::map<std::string, double> out = runs_;
    for (const auto& [name, v] : medians_) out[name] = v;
    return out;
  }

 private:
  std::map<std::string, double> runs_;
  std::map<std::string, double> medians_;
};

}  // namespace orv::bench
