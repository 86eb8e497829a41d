// Throughput of the crypto layer's hot primitives, and the layer's
// XChaCha20-Poly1305 next to raw libsodium's. After the usual table it
// prints, per size, raw time / layer time: above 1 the layer is faster.
// On a shared machine run it as
//   crypto_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and the ratios use the medians.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/crypto/aead.h"
#include "core/crypto/argon2.h"
#include "core/crypto/blake3.h"

namespace {

using orv::Bytes;
using orv::crypto::AeadKey;
using orv::crypto::XNonce;

// 1 KiB and 2 KiB sit on either side of the length where the layer switches
// from libsodium to OpenSSL (core/crypto/internal/aead_paths.h).
constexpr size_t kSizes[] = {64, 1024, 2048, 16 * 1024, 4 * 1024 * 1024};
constexpr uint8_t kAad[] = {'o', 'r', 'v', 'n', 1, 2};

struct Fixture {
  AeadKey key;
  XNonce nonce{};
  Bytes plaintext;
  Bytes ciphertext;
  explicit Fixture(size_t n) : plaintext(n, 0x5a) {
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 3 + 2);
    ciphertext = orv::crypto::xchacha20poly1305_seal(key, nonce, kAad, plaintext);
  }
};

void seal_layer(benchmark::State& state, size_t n) {
  Fixture f(n);
  for (auto _ : state) {
    Bytes ct = orv::crypto::xchacha20poly1305_seal(f.key, f.nonce, kAad, f.plaintext);
    benchmark::DoNotOptimize(ct.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_layer(benchmark::State& state, size_t n) {
  Fixture f(n);
  for (auto _ : state) {
    auto pt = orv::crypto::xchacha20poly1305_open(f.key, f.nonce, kAad, f.ciphertext);
    if (!pt) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The raw libsodium calls, with the same output allocation the layer does.
void seal_sodium(benchmark::State& state, size_t n) {
  Fixture f(n);
  for (auto _ : state) {
    Bytes ct(n + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &len, f.plaintext.data(), n, kAad, sizeof kAad,
                                               nullptr, f.nonce.data(), f.key.data());
    benchmark::DoNotOptimize(ct.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void open_sodium(benchmark::State& state, size_t n) {
  Fixture f(n);
  for (auto _ : state) {
    Bytes pt(n);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(pt.data(), &len, nullptr, f.ciphertext.data(),
                                                   f.ciphertext.size(), kAad, sizeof kAad, f.nonce.data(),
                                                   f.key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(pt.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void blake3_4mib(benchmark::State& state) {
  Bytes data(4 * 1024 * 1024, 0x33);
  for (auto _ : state) {
    auto d = orv::crypto::blake3(data);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The blind-index shape: a keyed hash over a 48-byte value.
void blake3_keyed_48(benchmark::State& state) {
  uint8_t key[32] = {9};
  Bytes data(48, 0x44);
  for (auto _ : state) {
    auto d = orv::crypto::blake3_keyed(std::span<const uint8_t, 32>(key), data);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void argon2id_vault(benchmark::State& state) {
  const Bytes password(12, 'p');
  const Bytes salt(16, 's');
  orv::crypto::Argon2Params params{65536, 3, 1};
  uint8_t out[32];
  for (auto _ : state) {
    if (!orv::crypto::argon2id(password, salt, params, out)) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}

std::string size_name(size_t n) {
  if (n >= 1024 * 1024) return std::to_string(n / (1024 * 1024)) + "MiB";
  if (n >= 1024) return std::to_string(n / 1024) + "KiB";
  return std::to_string(n) + "B";
}


}  // namespace

int main(int argc, char** argv) {
  // libsodium picks its SIMD code paths here; without it the raw side would
  // run the portable ones.
  if (sodium_init() < 0) return 1;
  for (size_t n : kSizes) {
    const std::string s = size_name(n);
    // Each side warms up first: whichever ran first would otherwise pay for
    // the CPU's clock ramp, which at 64 bytes is larger than the difference
    // being measured.
    benchmark::RegisterBenchmark(("xchacha_seal/layer/" + s).c_str(), seal_layer, n)->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("xchacha_seal/sodium/" + s).c_str(), seal_sodium, n)->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("xchacha_open/layer/" + s).c_str(), open_layer, n)->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("xchacha_open/sodium/" + s).c_str(), open_sodium, n)->MinWarmUpTime(0.2);
  }
  benchmark::RegisterBenchmark("blake3/4MiB", blake3_4mib);
  benchmark::RegisterBenchmark("blake3_keyed/48B", blake3_keyed_48);
  benchmark::RegisterBenchmark("argon2id/64MiB_t3_p1", argon2id_vault)->Unit(benchmark::kMillisecond)->Iterations(5);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto t = reporter.all();
  bool header = false;
  for (const char* op : {"xchacha_seal", "xchacha_open"}) {
    for (size_t n : kSizes) {
      const std::string s = size_name(n);
      auto layer = t.find(std::string(op) + "/layer/" + s);
      auto raw = t.find(std::string(op) + "/sodium/" + s);
      if (layer == t.end() || raw == t.end() || layer->second <= 0) continue;
      if (!header) {
        std::printf("\n%-14s %8s %14s\n", "operation", "size", "sodium/layer");
        header = true;
      }
      std::printf("%-14s %8s %14.2f\n", op, s.c_str(), raw->second / layer->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
