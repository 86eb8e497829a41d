// Throughput of the crypto layer's hot primitives, the layer's
// XChaCha20-Poly1305 next to raw libsodium's (returning a fresh buffer, and
// sealing in place into the caller's, where OpenSSL's own ChaCha20-Poly1305
// under the HChaCha20 subkey is the third side: the fastest this processor
// runs the construction), and Argon2id at the product's cost through the
// layer, libargon2 and libsodium. After the usual table it
// prints, per size, raw time / layer time (above 1 the layer is faster), and
// the Argon2id times as ratios.
// On a shared machine run it as
//   crypto_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and the ratios use the medians. To measure as on a processor without
// AVX-512, add OPENSSL_ia32cap=":~0x10000" to the environment: it hides
// AVX-512F from OpenSSL alone, and libsodium's ChaCha20 and Poly1305
// have no code that uses it.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// The layer switches from libsodium to OpenSSL at 640 bytes on an AMD CPU
// with AVX-512F and at 2 KiB on any other (core/crypto/internal/aead_paths.h):
// 64 bytes and 1 KiB sit on either side of the first length, 1 KiB and 2 KiB
// on either side of the second.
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
// The in-place sides seal the text held in the first n bytes of one
// buffer, n + 16 long, into that buffer, as an upload seals each chunk in
// its frame; each iteration seals the previous one's ciphertext.
void seal_to_layer(benchmark::State& state, size_t n) {
  Fixture f(n);
  Bytes buffer = f.plaintext;
  buffer.resize(n + orv::crypto::kAeadTagSize);
  for (auto _ : state) {
    auto sealed = orv::crypto::xchacha20poly1305_seal_to(f.key, f.nonce, kAad, orv::ByteView(buffer).first(n), buffer);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void seal_to_sodium(benchmark::State& state, size_t n) {
  Fixture f(n);
  Bytes buffer = f.plaintext;
  buffer.resize(n + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), nullptr, buffer.data(), n, kAad, sizeof kAad, nullptr,
                                               f.nonce.data(), f.key.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// OpenSSL's ChaCha20-Poly1305 under libsodium's HChaCha20 subkey, with one
// context bound to the cipher before the loop: per message only the subkey,
// key and nonce set-up, the text and the tag.
void seal_to_openssl(benchmark::State& state, size_t n) {
  Fixture f(n);
  Bytes buffer = f.plaintext;
  buffer.resize(n + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || ctx == nullptr || EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
    state.SkipWithError("no OpenSSL ChaCha20-Poly1305");
    return;
  }
  for (auto _ : state) {
    uint8_t subkey[32];
    uint8_t inner[12] = {};
    crypto_core_hchacha20(subkey, f.nonce.data(), f.key.data(), nullptr);
    std::memcpy(inner + 4, f.nonce.data() + 16, 8);
    int len = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx, nullptr, subkey, inner, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
                    EVP_EncryptUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(n)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, buffer.data() + n, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + n) == 1;
    sodium_memzero(subkey, sizeof subkey);
    if (!ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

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
// directly with the same inputs. One benchmark runs the three sides in
// rounds, each round every side once in the next of the six orders, so a
// load change on a shared machine reaches all three alike and each side
// follows each other side as often (a run after another may find the
// kernel's pages or the caches in a different state); the ratios are those
// of the medians, of wall time and of the process's CPU time.
const orv::crypto::Argon2Params kArgonProduct{65536, 3, 1};
const Bytes kArgonPassword(12, 'p');
const Bytes kArgonSalt(16, 's');

bool argon2id_layer() {
  uint8_t out[32];
  const bool ok = orv::crypto::argon2id(kArgonPassword, kArgonSalt, kArgonProduct, out).has_value();
  benchmark::DoNotOptimize(out);
  return ok;
}

bool argon2id_libargon2() {
  uint8_t out[32];
  const bool ok = argon2id_hash_raw(kArgonProduct.passes, kArgonProduct.memory_kib, kArgonProduct.lanes,
                                    kArgonPassword.data(), kArgonPassword.size(), kArgonSalt.data(),
                                    kArgonSalt.size(), out, sizeof out) == ARGON2_OK;
  benchmark::DoNotOptimize(out);
  return ok;
}

bool argon2id_sodium() {
  uint8_t out[32];
  const bool ok = crypto_pwhash_argon2id(out, sizeof out, reinterpret_cast<const char*>(kArgonPassword.data()),
                                         kArgonPassword.size(), kArgonSalt.data(), kArgonProduct.passes,
                                         size_t{kArgonProduct.memory_kib} * 1024,
                                         crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
  benchmark::DoNotOptimize(out);
  return ok;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

enum ArgonSide { kLayer, kLibargon2, kSodium, kArgonSides };
constexpr const char* kArgonSideNames[kArgonSides] = {"layer", "libargon2", "sodium"};
bool (*const kArgonSideRuns[kArgonSides])() = {argon2id_layer, argon2id_libargon2, argon2id_sodium};

// Every round's times, per side, in seconds, across repetitions; main
// prints their medians as ratios after the table.
struct ArgonRounds {
  std::vector<double> wall[kArgonSides];
  std::vector<double> cpu[kArgonSides];
};
ArgonRounds g_argon_rounds;

void argon2id_rounds(benchmark::State& state) {
  ArgonRounds here;
  size_t order[kArgonSides] = {kLayer, kLibargon2, kSodium};
  for (auto _ : state) {
    for (const size_t side : order) {
      const double cpu0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      if (!kArgonSideRuns[side]()) {
        state.SkipWithError((std::string(kArgonSideNames[side]) + " failed").c_str());
        return;
      }
      here.wall[side].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      here.cpu[side].push_back(process_cpu_seconds() - cpu0);
    }
    // The benchmark's own time is the layer's.
    state.SetIterationTime(here.wall[kLayer].back());
    std::next_permutation(std::begin(order), std::end(order));
  }
  for (size_t side = 0; side < kArgonSides; ++side) {
    state.counters[std::string(kArgonSideNames[side]) + "_ms"] = median(here.wall[side]) * 1e3;
    auto& all_wall = g_argon_rounds.wall[side];
    auto& all_cpu = g_argon_rounds.cpu[side];
    all_wall.insert(all_wall.end(), here.wall[side].begin(), here.wall[side].end());
    all_cpu.insert(all_cpu.end(), here.cpu[side].begin(), here.cpu[side].end());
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
    benchmark::RegisterBenchmark(("xchacha_seal_to/layer/" + s).c_str(), seal_to_layer, n)->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("xchacha_seal_to/sodium/" + s).c_str(), seal_to_sodium, n)->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("xchacha_seal_to/openssl/" + s).c_str(), seal_to_openssl, n)->MinWarmUpTime(0.2);
  }
  benchmark::RegisterBenchmark("blake3/4MiB", blake3_4mib);
  benchmark::RegisterBenchmark("blake3_keyed/48B", blake3_keyed_48);
  benchmark::RegisterBenchmark("argon2id/rounds", argon2id_rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(18);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto t = reporter.all();
  bool header = false;
  for (const char* op : {"xchacha_seal", "xchacha_open", "xchacha_seal_to"}) {
    for (size_t n : kSizes) {
      const std::string s = size_name(n);
      auto layer = t.find(std::string(op) + "/layer/" + s);
      auto raw = t.find(std::string(op) + "/sodium/" + s);
      auto openssl = t.find(std::string(op) + "/openssl/" + s);
      if (layer == t.end() || raw == t.end() || layer->second <= 0) continue;
      if (!header) {
        std::printf("\n%-16s %8s %14s %14s\n", "operation", "size", "sodium/layer", "openssl/layer");
        header = true;
      }
      if (openssl != t.end()) {
        std::printf("%-16s %8s %14.2f %14.2f\n", op, s.c_str(), raw->second / layer->second,
                    openssl->second / layer->second);
      } else {
        std::printf("%-16s %8s %14.2f %14s\n", op, s.c_str(), raw->second / layer->second, "-");
      }
    }
  }
  double wall[kArgonSides];
  double cpu[kArgonSides];
  for (size_t side = 0; side < kArgonSides; ++side) {
    wall[side] = median(g_argon_rounds.wall[side]);
    cpu[side] = median(g_argon_rounds.cpu[side]);
  }
  if (wall[kSodium] > 0 && wall[kLibargon2] > 0 && cpu[kSodium] > 0 && cpu[kLibargon2] > 0) {
    // Goals: the layer within 1.05x of libsodium, about 0.55x of libargon2.
    std::printf("\nargon2id 64MiB t3 p1: layer/sodium %.2f, layer/libargon2 %.2f, sodium/libargon2 %.2f\n",
                wall[kLayer] / wall[kSodium], wall[kLayer] / wall[kLibargon2], wall[kSodium] / wall[kLibargon2]);
    std::printf("argon2id 64MiB t3 p1, CPU time: layer/sodium %.2f, layer/libargon2 %.2f, sodium/libargon2 %.2f\n",
                cpu[kLayer] / cpu[kSodium], cpu[kLayer] / cpu[kLibargon2], cpu[kSodium] / cpu[kLibargon2]);
  }
  benchmark::Shutdown();
  return 0;
}
