// same_text checks that a benchmark's two sides wrote the same text before
// their times are compared: a baseline that writes something else measures
// nothing. On a difference it prints where the texts part to stderr, puts the
// benchmark in its error state, so that its loop does not run, and counts the
// failure; a binary's main returns mismatches() != 0 as its exit code, so a
// run whose baseline stopped comparing fails rather than quietly skipping.
//
// Not thread-safe; call it from the benchmark's own thread before its loop.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace orv::bench {

inline int& mismatch_count() {
  static int count = 0;
  return count;
}

// mismatches is how many same_text checks have failed in this process.
inline int mismatches() { return mismatch_count(); }

// same_text returns true when `ours` equals `theirs`. Otherwise it reports
// `what` and the first differing offset with some text around it on both
// sides, sets the benchmark's error state and returns false.
inline bool same_text(benchmark::State& state, const char* what, std::string_view ours,
                      std::string_view theirs) {
  if (ours == theirs) return true;
  const auto parted = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  const size_t at = static_cast<size_t>(parted.first - ours.begin());
  const size_t from = at > 60 ? at - 60 : 0;
  std::fprintf(stderr,
               "%s: the two texts differ at offset %zu (lengths %zu and %zu)\n  ours:     ...%.*s\n"
               "  baseline: ...%.*s\n",
               what, at, ours.size(), theirs.size(),
               static_cast<int>(std::min<size_t>(ours.size() - from, 140)), ours.data() + from,
               static_cast<int>(std::min<size_t>(theirs.size() - from, 140)), theirs.data() + from);
  ++mismatch_count();
  state.SkipWithError("the two texts differ; see stderr");
  return false;
}

}  // namespace orv::bench
