// Frame protection with suite 5 next to raw AES-256-GCM of the same frames
// through the same crypto layer, the nonces computed beforehand. Each
// iteration handles 1,000 frames of 1,200 bytes. After the table it prints
// frame time / raw time for each direction (goal: at most 1.2).
// On a shared machine run it as
//   calls_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and the ratios use the medians.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/calls/sframe.h"
#include "core/crypto/aead.h"

namespace {

using orv::Bytes;
using orv::ByteView;

// Each raw-side vector in the fixture has kFrames entries, and the loops use the same number as
// counter and as index, so counters run from 0 to 999. One iteration covers 1,000 × 1,200 =
// 1,200,000 plaintext bytes.
constexpr size_t kFrames = 1000;
constexpr size_t kFrameSize = 1200;
constexpr uint8_t kMetadata[] = {'s', 'l', 'o', 't', 0, 7};

// The four vectors run in parallel: entry i of each belongs to counter i. An entry added to one
// without the others would pair a ciphertext with the wrong nonce or associated data, and the open
// sides would fail.
struct Fixture {
  orv::calls::SframeKey key;
  Bytes plaintext = Bytes(kFrameSize, 0x5a);
  std::vector<std::array<uint8_t, 12>> nonces;
  std::vector<Bytes> frames;  // protected frames, for the open side
  std::vector<Bytes> sealed;  // raw AES-GCM output, for the raw open side
  std::vector<Bytes> aads;    // header ‖ metadata per frame, for the raw sides

  // The base key and key id are constants, so every run works on the same key.
  static orv::calls::SframeKey make_key() {
    const Bytes base(32, 0x33);
    return *orv::calls::sframe_key_schedule(orv::calls::kSuiteAes256GcmSha512, base, 0x1234);
  }

  // Builds each frame twice from the same key, counter, metadata and plaintext: once through
  // sframe_protect, once by assembling the associated data by hand and calling AES-GCM directly.
  // The timed raw loops then only look these inputs up.
  Fixture() : key(make_key()) {
    for (uint64_t ctr = 0; ctr < kFrames; ++ctr) {
      nonces.push_back(orv::calls::sframe_nonce(key, ctr));
      frames.push_back(*orv::calls::sframe_protect(key, ctr, kMetadata, plaintext));
      const auto header = orv::calls::encode_sframe_header({key.key_id(), ctr});
      // Only the first header.size bytes of header.bytes belong to the encoded header; copying the
      // whole array would change the associated data.
      Bytes aad(header.bytes.begin(), header.bytes.begin() + static_cast<ptrdiff_t>(header.size));
      aad.insert(aad.end(), std::begin(kMetadata), std::end(kMetadata));
      aads.push_back(aad);
      sealed.push_back(*orv::crypto::aes_gcm_seal(key.key(), nonces.back(), aad, plaintext));
    }
  }
};

// The static local is built on the first call and is read-only afterwards, so the four benchmarks
// share one key and one set of frames.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The counter starts again at 0 in every iteration, so each iteration repeats the same 1,000
// frames. sframe_protect is given the counter rather than a nonce, so the work of getting from one
// to the other falls inside the timed loop, unlike in seal_raw.
void protect_frames(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (uint64_t ctr = 0; ctr < kFrames; ++ctr) {
      auto frame = orv::calls::sframe_protect(f.key, ctr, kMetadata, f.plaintext);
      // A run marked this way is left out of TimingReporter's results, so a failure gives no ratio
      // rather than a misleading one.
      if (!frame) state.SkipWithError("protect failed");
      benchmark::DoNotOptimize(frame);
    }
  }
  // Counts plaintext bytes only, leaving out header and tag, so the throughput columns of the
  // frame and raw sides can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kFrameSize));
}

// The baseline for protect_frames: nonce and associated data come ready from the fixture, leaving
// just the AEAD call and its output buffer to be timed.
void seal_raw(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) {
      auto out = orv::crypto::aes_gcm_seal(f.key.key(), f.nonces[i], f.aads[i], f.plaintext);
      if (!out) state.SkipWithError("seal failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kFrameSize));
}

// Only the key, the frame and the metadata go in, so the counter has to be recovered from the
// frame itself as part of the measured time.
void unprotect_frames(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) {
      auto pt = orv::calls::sframe_unprotect(f.key, f.frames[i], kMetadata);
      if (!pt) state.SkipWithError("unprotect failed");
      benchmark::DoNotOptimize(pt);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kFrameSize));
}

// The baseline for unprotect_frames. Nonce, associated data and ciphertext must all come from the
// same index, or authentication fails.
void open_raw(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) {
      auto pt = orv::crypto::aes_gcm_open(f.key.key(), f.nonces[i], f.aads[i], f.sealed[i]);
      if (!pt) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(pt);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * kFrameSize));
}

}  // namespace

int main(int argc, char** argv) {
  // Building the fixture here keeps its 1,000 protects and 1,000 seals out of the first
  // benchmark's time.
  fixture();
  // These four names are also the lookup keys in the pairs table below; a name changed in one
  // place only makes its ratio line vanish without an error.
  benchmark::RegisterBenchmark("sframe_protect/1000x1200B", protect_frames)->MinWarmUpTime(0.2);
  benchmark::RegisterBenchmark("aes256gcm_seal/1000x1200B", seal_raw)->MinWarmUpTime(0.2);
  benchmark::RegisterBenchmark("sframe_unprotect/1000x1200B", unprotect_frames)->MinWarmUpTime(0.2);
  benchmark::RegisterBenchmark("aes256gcm_open/1000x1200B", open_raw)->MinWarmUpTime(0.2);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto t = reporter.all();
  const struct {
    const char* what;
    const char* frame;
    const char* raw;
  } pairs[] = {{"protect", "sframe_protect/1000x1200B", "aes256gcm_seal/1000x1200B"},
               {"unprotect", "sframe_unprotect/1000x1200B", "aes256gcm_open/1000x1200B"}};
  for (const auto& p : pairs) {
    auto frame = t.find(p.frame);
    auto raw = t.find(p.raw);
    // A benchmark that was filtered out on the command line or failed has no entry, so its pair is
    // skipped; the last test avoids dividing by zero. Both times cover 1,000 frames, so 1.1 ms
    // against 1.0 ms prints 1.10, which is also the ratio per frame.
    if (frame == t.end() || raw == t.end() || raw->second <= 0) continue;
    // Goal: at most 1.2.
    std::printf("%-10s frame/raw %.2f\n", p.what, frame->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
