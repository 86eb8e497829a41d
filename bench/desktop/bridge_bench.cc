// desktop_bridge_bench: reading room_summaries' payload of 1,000 read
// markers with the argument reader (parse, then the markers list) against
// nlohmann::json::parse of the same text (goal: at most 1.5 times as long).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/timing_reporter.h"
#include "desktop/commands/args/reader.h"
#include "desktop/dto/rooms.h"

namespace orv::desktop::bridge {
namespace {

// Writes n in lowercase hex from the right into 32 zeros, so 31 ends in "1f". A 64-bit n fills at
// most 16 digits, so nothing is cut off.
std::string hex_id(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (size_t i = 32; i-- > 0 && n > 0;) {
    s[i] = kHex[n & 0xF];
    n >>= 4;
  }
  return s;
}

// Builds the JSON by hand with values that vary per marker but are the same in each run. For i = 2
// the room id ends in 3, wallMs is 1700000000002, counter is 2 and the device id ends in 43 (2 ×
// 31 + 5 = 67). Room ids start at 1, so none is all zeros.
std::string markers_payload() {
  std::string s = "{\"markers\":[";
  for (size_t i = 0; i < 1000; ++i) {
    if (i > 0) s += ',';
    s += R"({"roomId":")" + hex_id(i + 1) + R"(","sent":{"wallMs":)" + std::to_string(1700000000000ull + i) +
         R"(,"counter":)" + std::to_string(i % 7) + R"(,"device":")" + hex_id(i * 31 + 5) + "\"}}";
  }
  s += "]}";
  return s;
}

void BM_ReadMarkers(benchmark::State& state) {
  const Payload payload(markers_payload());
  for (auto _ : state) {
    // A new reader per iteration keeps its set-up in the measured time and carries nothing over
    // from the last round.
    ArgReader reader("room_summaries", payload);
    auto markers = reader.get<std::vector<dto::ReadMarkerDto>>("markers");
    // Checking the count as well as success keeps a partial read from passing as a fast one.
    if (!markers || markers->size() != 1000) state.SkipWithError("the markers did not read");
    benchmark::DoNotOptimize(markers);
  }
}
BENCHMARK(BM_ReadMarkers)->Unit(benchmark::kMicrosecond);

// The baseline stops at the generic JSON tree and converts nothing to typed markers, so the ratio
// includes that extra step on the reader's side. Freeing the tree is timed too.
void BM_ParseMarkersNlohmann(benchmark::State& state) {
  const std::string text = markers_payload();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ParseMarkersNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv::desktop::bridge

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered functions. The reporter works in seconds whatever display
  // unit was chosen, and gives nothing for a benchmark that was filtered out or failed, in which
  // case no ratio is printed. For example, 600 µs against 500 µs prints 1.20.
  auto ours = reporter.seconds("BM_ReadMarkers");
  auto theirs = reporter.seconds("BM_ParseMarkersNlohmann");
  if (ours && theirs && *theirs > 0) {
    std::printf("\nreading 1,000 markers / nlohmann::json::parse: %.2f (goal: at most 1.50)\n", *ours / *theirs);
  }
  benchmark::Shutdown();
  return 0;
}
