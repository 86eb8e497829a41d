// OPAQUE round trips with the product's key-stretching function (Argon2id,
// 65,536 KiB, 3 passes, 1 lane), each side's work in one process, next to
// one bare Argon2id run with the same costs. After the table it prints each
// round trip's time as a multiple of the bare run, which is the protocol's
// overhead beyond the password stretching (a ratio near 1.0 is the goal).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <unistd.h>

#include "bench/common/timing_reporter.h"
#include "core/crypto/argon2.h"
#include "core/opaque/opaque.h"

namespace orv::opaque {
namespace {

const crypto::Argon2Params kParams{65536, 3, 1};
const Bytes kPassword = to_bytes("correct horse battery staple");
const Bytes kName = to_bytes("alice");

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "opaque_bench: %s failed\n", what);
    std::abort();
  }
}

Config product_config() { return Config{{}, argon2id_ksf(kParams)}; }

void BM_Argon2idBare(benchmark::State& state) {
  SecretArray<kHashSize> in;
  SecretArray<kHashSize> out;
  static constexpr uint8_t kSalt[16] = {};
  for (auto _ : state) {
    check(crypto::argon2id(in, ByteView(kSalt, 16), kParams, out.span()).has_value(), "argon2id");
    benchmark::DoNotOptimize(out.data());
  }
}

// Client start, server response, client finish (one Argon2id run), server
// decode of the upload.
void registration_round_trip(const ServerSetup& setup, const Config& cfg) {
  auto start = client_registration_start(kPassword);
  check(start.has_value(), "registration start");
  auto response = server_registration_response(setup, start->request, kName);
  check(response.has_value(), "registration response");
  auto finish = client_registration_finish(std::move(start->state), kPassword, *response, cfg);
  check(finish.has_value(), "registration finish");
  auto record = RegistrationRecord::decode(finish->upload);
  check(record.has_value(), "record decode");
  benchmark::DoNotOptimize(record->client_public_key.data());
}

// KE1, KE2, KE3 (one Argon2id run) and the server's finish.
void login_round_trip(const ServerSetup& setup, const RegistrationRecord& record,
                      const Config& cfg) {
  auto ke1 = client_login_start(kPassword);
  check(ke1.has_value(), "KE1");
  auto ke2 = server_login_start(setup, &record, kName, ke1->ke1, cfg.context);
  check(ke2.has_value(), "KE2");
  auto ke3 = client_login_finish(std::move(ke1->state), kPassword, ke2->ke2, cfg);
  check(ke3.has_value(), "KE3");
  auto key = server_login_finish(std::move(ke2->state), ke3->ke3);
  check(key.has_value(), "server finish");
  benchmark::DoNotOptimize(key->data());
}

RegistrationRecord registered(const ServerSetup& setup, const Config& cfg) {
  auto start = client_registration_start(kPassword);
  check(start.has_value(), "registration start");
  auto response = server_registration_response(setup, start->request, kName);
  check(response.has_value(), "registration response");
  auto finish = client_registration_finish(std::move(start->state), kPassword, *response, cfg);
  check(finish.has_value(), "registration finish");
  auto record = RegistrationRecord::decode(finish->upload);
  check(record.has_value(), "record decode");
  return *record;
}

void BM_RegistrationRoundTrip(benchmark::State& state) {
  auto setup = ServerSetup::generate();
  check(setup.has_value(), "setup");
  const Config cfg = product_config();
  for (auto _ : state) registration_round_trip(*setup, cfg);
}

void BM_LoginRoundTrip(benchmark::State& state) {
  auto setup = ServerSetup::generate();
  check(setup.has_value(), "setup");
  const Config cfg = product_config();
  const RegistrationRecord record = registered(*setup, cfg);
  for (auto _ : state) login_round_trip(*setup, record, cfg);
}

// The same login with the identity function: the protocol's own cost.
void BM_LoginRoundTripProtocolOnly(benchmark::State& state) {
  auto setup = ServerSetup::generate();
  check(setup.has_value(), "setup");
  const Config cfg{{}, identity_ksf()};
  const RegistrationRecord record = registered(*setup, cfg);
  for (auto _ : state) login_round_trip(*setup, record, cfg);
}

// The unknown-account answer costs the server what a known one does.
void BM_ServerLoginStart(benchmark::State& state) {
  auto setup = ServerSetup::generate();
  check(setup.has_value(), "setup");
  const Config cfg{{}, identity_ksf()};
  const RegistrationRecord record = registered(*setup, cfg);
  auto ke1 = client_login_start(kPassword);
  check(ke1.has_value(), "KE1");
  const bool known = state.range(0) != 0;
  for (auto _ : state) {
    auto ke2 = server_login_start(*setup, known ? &record : nullptr, kName, ke1->ke1, {});
    check(ke2.has_value(), "KE2");
    benchmark::DoNotOptimize(ke2->ke2.data());
  }
  state.SetLabel(known ? "known account" : "unknown account (fake record)");
}

BENCHMARK(BM_Argon2idBare)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RegistrationRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoginRoundTripProtocolOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ServerLoginStart)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// print_ratios shows each round trip against one bare Argon2id run.
void print_ratios(const bench::TimingReporter& t) {
  auto bare = t.seconds("BM_Argon2idBare");
  if (!bare) return;
  for (const char* name : {"BM_RegistrationRoundTrip", "BM_LoginRoundTrip"}) {
    auto secs = t.seconds(name);
    if (!secs) continue;
    std::printf("%-26s %.3f x one bare Argon2id run (%.1f ms vs %.1f ms)\n", name, *secs / *bare,
                *secs * 1e3, *bare * 1e3);
  }
}

}  // namespace
}  // namespace orv::opaque

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orv::opaque::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
