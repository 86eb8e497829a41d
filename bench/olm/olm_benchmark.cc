// Our Olm beside libolm in the same run: a 1 KiB message encrypted and
// decrypted on one chain, the same with a ratchet step per message, and
// session creation (outbound session, first message, inbound session).
// After the runs the ratios of our rate to libolm's are printed.
//
// libolm's API speaks base64, so its figures include that encoding; ours
// work on raw bytes, as the program uses them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/common/timing_reporter.h"
#include "core/messaging/olm/account.h"
#include "core/messaging/olm/testing/libolm_peer.h"

namespace orv::olm {
namespace {

using testing::LibolmAccount;
using testing::LibolmSession;

const Bytes kKiB(1024, 'x');

template <typename T>
T must(Result<T, Error> r) {
  if (!r) std::abort();
  return std::move(r).value();
}
template <typename T>
T must(Result<T, std::string> r) {
  if (!r) std::abort();
  return std::move(r).value();
}

struct OurPair {
  Account alice = must(Account::create());
  Account bob = must(Account::create());
  Session a;
  Session b;

  static OurPair make() {
    Account alice = must(Account::create());
    Account bob = must(Account::create());
    if (!bob.generate_one_time_keys(1)) std::abort();
    Session a = must(alice.create_outbound_session(bob.curve25519_key(), bob.unpublished_one_time_keys()[0].key));
    auto m = must(a.encrypt(kKiB));
    auto in = must(bob.create_inbound_session(must(PreKeyMessage::parse(m.bytes))));
    // One answer, so Alice sends normal messages from here on.
    auto reply = must(in.session.encrypt(kKiB));
    must(a.decrypt(reply.type, reply.bytes));
    return OurPair{std::move(alice), std::move(bob), std::move(a), std::move(in.session)};
  }
};

struct LibolmPair {
  LibolmSession a;
  LibolmSession b;

  static LibolmPair make() {
    auto alice = LibolmAccount::create();
    auto bob = LibolmAccount::create();
    const auto keys = bob.generate_one_time_keys(1);
    auto a = must(alice.outbound(bob.curve25519_key(), keys[0]));
    auto m = must(a.encrypt(kKiB));
    auto in = must(bob.inbound(m.bytes));
    auto reply = must(in.first.encrypt(kKiB));
    must(a.decrypt(reply.type, reply.bytes));
    return LibolmPair{std::move(a), std::move(in.first)};
  }
};

void BM_OneChain_Ours(benchmark::State& state) {
  auto p = OurPair::make();
  for (auto _ : state) {
    auto m = must(p.a.encrypt(kKiB));
    auto pt = must(p.b.decrypt(m.type, m.bytes));
    benchmark::DoNotOptimize(pt.data());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_OneChain_Libolm(benchmark::State& state) {
  auto p = LibolmPair::make();
  for (auto _ : state) {
    auto m = must(p.a.encrypt(kKiB));
    auto pt = must(p.b.decrypt(m.type, m.bytes));
    benchmark::DoNotOptimize(pt.data());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}

// Alternating senders: every message starts a new chain.
void BM_RatchetStep_Ours(benchmark::State& state) {
  auto p = OurPair::make();
  bool alice = true;
  for (auto _ : state) {
    Session& from = alice ? p.a : p.b;
    Session& to = alice ? p.b : p.a;
    auto m = must(from.encrypt(kKiB));
    auto pt = must(to.decrypt(m.type, m.bytes));
    benchmark::DoNotOptimize(pt.data());
    alice = !alice;
  }
}

void BM_RatchetStep_Libolm(benchmark::State& state) {
  auto p = LibolmPair::make();
  bool alice = true;
  for (auto _ : state) {
    LibolmSession& from = alice ? p.a : p.b;
    LibolmSession& to = alice ? p.b : p.a;
    auto m = must(from.encrypt(kKiB));
    auto pt = must(to.decrypt(m.type, m.bytes));
    benchmark::DoNotOptimize(pt.data());
    alice = !alice;
  }
}

// Sessions go to Bob's fallback key, which is not spent, so no key
// generation falls inside the timed loop; the work is that of a one-time key.
void BM_SessionCreation_Ours(benchmark::State& state) {
  auto alice = must(Account::create());
  auto bob = must(Account::create());
  if (!bob.generate_fallback_key()) std::abort();
  const auto fallback = bob.unpublished_fallback_key().value().key;
  const Bytes hello(64, 'h');
  for (auto _ : state) {
    auto a = must(alice.create_outbound_session(bob.curve25519_key(), fallback));
    auto m = must(a.encrypt(hello));
    auto in = must(bob.create_inbound_session(must(PreKeyMessage::parse(m.bytes))));
    benchmark::DoNotOptimize(in.plaintext.data());
  }
}

void BM_SessionCreation_Libolm(benchmark::State& state) {
  auto alice = LibolmAccount::create();
  auto bob = LibolmAccount::create();
  const auto fallback = bob.generate_fallback_key();
  const Bytes hello(64, 'h');
  for (auto _ : state) {
    auto a = must(alice.outbound(bob.curve25519_key(), fallback));
    auto m = must(a.encrypt(hello));
    auto in = must(bob.inbound(m.bytes));
    benchmark::DoNotOptimize(in.second.data());
  }
}

BENCHMARK(BM_OneChain_Ours);
BENCHMARK(BM_OneChain_Libolm);
BENCHMARK(BM_RatchetStep_Ours);
BENCHMARK(BM_RatchetStep_Libolm);
BENCHMARK(BM_SessionCreation_Ours);
BENCHMARK(BM_SessionCreation_Libolm);

// print_ratios shows our rate over libolm's for each pair of benchmarks.
void print_ratios(const bench::TimingReporter& t) {
  for (const char* name : {"OneChain", "RatchetStep", "SessionCreation"}) {
    auto ours = t.seconds(std::string("BM_") + name + "_Ours");
    auto theirs = t.seconds(std::string("BM_") + name + "_Libolm");
    if (!ours || !theirs) continue;
    std::printf("%-16s ours %9.2f us  libolm %9.2f us  ours/libolm rate %.2fx\n", name, *ours * 1e6,
                *theirs * 1e6, *theirs / *ours);
  }
}

}  // namespace
}  // namespace orv::olm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orv::olm::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
