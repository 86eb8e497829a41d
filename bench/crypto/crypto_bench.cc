// Throughput of the crypto layer's hot primitives, the layer's
// XChaCha20-Poly1305 next to raw libsodium's, and Argon2id at the product's
// cost through the layer, libargon2 and libsodium. After the usual table it
// prints, per size, raw time / layer time (above 1 the layer is faster), and
// the Argon2id times as ratios.
// On a shared machine run it as
//   crypto_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and the ratios use the medians.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

// Argon2id at the product's cost (65,536 KiB, 3 passes, 1 lane, 16-byte
// salt, 32-byte output) through the layer, and through each library called
// directly with the same inputs.
const orv::crypto::Argon2Params kArgonProduct{65536, 3, 1};
const Bytes kArgonPassword(12, 'p');
const Bytes kArgonSalt(16, 's');

void argon2id_layer(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    if (!orv::crypto::argon2id(kArgonPassword, kArgonSalt, kArgonProduct, out)) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}

void argon2id_libargon2(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    if (argon2id_hash_raw(kArgonProduct.passes, kArgonProduct.memory_kib, kArgonProduct.lanes, kArgonPassword.data(),
                          kArgonPassword.size(), kArgonSalt.data(), kArgonSalt.size(), out, sizeof out) != ARGON2_OK) {
      state.SkipWithError("libargon2 failed");
    }
    benchmark::DoNotOptimize(out);
  }
}

void argon2id_sodium(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    if (crypto_pwhash_argon2id(out, sizeof out, reinterpret_cast<const char*>(kArgonPassword.data()),
                               kArgonPassword.size(), kArgonSalt.data(), kArgonProduct.passes,
                               size_t{kArgonProduct.memory_kib} * 1024, crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("libsodium failed");
    }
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
  using Bench = void (*)(benchmark::State&);
  const std::pair<const char*, Bench> argon_sides[] = {
      {"argon2id/layer", argon2id_layer}, {"argon2id/libargon2", argon2id_libargon2}, {"argon2id/sodium", argon2id_sodium}};
  for (const auto& [name, fn] : argon_sides) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(5);
  }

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
  auto layer = t.find("argon2id/layer");
  auto libargon2 = t.find("argon2id/libargon2");
  auto sodium = t.find("argon2id/sodium");
  if (layer != t.end() && libargon2 != t.end() && sodium != t.end() && sodium->second > 0 &&
      libargon2->second > 0) {
    // Goals: the layer within 1.05x of libsodium, about 0.55x of libargon2.
    std::printf("\nargon2id 64MiB t3 p1: layer/sodium %.2f, layer/libargon2 %.2f, sodium/libargon2 %.2f\n",
                layer->second / sodium->second, layer->second / libargon2->second,
                sodium->second / libargon2->second);
  }
  benchmark::Shutdown();
  return 0;
}
