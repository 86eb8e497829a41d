// Our Olm beside libolm in the same run: a 1 KiB message encrypted and
// decrypted on one chain, the same with a ratchet step per message, and
// session creation (outbound session, first message, inbound session).
// After the runs the ratios of our rate to libolm's are printed.
//
// BM_SessionCreation_ScalarMults is the floor under our session creation:
// only the scalar multiplications it cannot do without, through the same
// calls. Alice's outbound session makes three Diffie-Hellman values
// (variable base) and the public halves of her base key and first ratchet key
// (fixed base); Bob's inbound session makes the same three Diffie-Hellman
// values from his side. Everything else creation does costs the difference.
//
// libolm's API speaks base64, so its figures include that encoding; ours
// work on raw bytes, as the program uses them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/common/timing_reporter.h"
#include "core/crypto/x25519.h"
#include "core/messaging/olm/account.h"
#include "core/messaging/olm/internal/curve_base.h"
#include "core/messaging/olm/testing/libolm_peer.h"

namespace orv::olm {
namespace {

using testing::LibolmAccount;
using testing::LibolmSession;

const Bytes kKiB(1024, 'x');

template <typename T, typename E>
T must(Result<T, E> r) {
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

// Six variable-base and two fixed-base multiplications, as one creation
// above does them; the secrets change every round so no result repeats.
void BM_SessionCreation_ScalarMults(benchmark::State& state) {
  auto alice_identity = must(crypto::x25519_generate());
  auto bob_identity = must(crypto::x25519_generate());
  auto bob_fallback = must(crypto::x25519_generate());
  const auto alice_identity_key = internal::curve25519_public_key(alice_identity);
  const auto bob_identity_key = internal::curve25519_public_key(bob_identity);
  const auto bob_fallback_key = internal::curve25519_public_key(bob_fallback);
  auto base = must(crypto::x25519_generate());
  auto ratchet = must(crypto::x25519_generate());
  for (auto _ : state) {
    // Alice: her base key and ratchet key, then the triple Diffie-Hellman.
    const auto base_key = internal::curve25519_public_key(base);
    const auto ratchet_key = internal::curve25519_public_key(ratchet);
    auto a1 = must(crypto::x25519(alice_identity, bob_fallback_key));
    auto a2 = must(crypto::x25519(base, bob_identity_key));
    auto a3 = must(crypto::x25519(base, bob_fallback_key));
    // Bob, from the pre-key message.
    auto b1 = must(crypto::x25519(bob_fallback, alice_identity_key));
    auto b2 = must(crypto::x25519(bob_identity, base_key));
    auto b3 = must(crypto::x25519(bob_fallback, base_key));
    if (a1 != b1 || a2 != b2 || a3 != b3) std::abort();
    benchmark::DoNotOptimize(ratchet_key.data());
    base.data()[0] ^= a3.data()[0];
    ratchet.data()[0] ^= b1.data()[0];
  }
}

BENCHMARK(BM_OneChain_Ours);
BENCHMARK(BM_OneChain_Libolm);
BENCHMARK(BM_RatchetStep_Ours);
BENCHMARK(BM_RatchetStep_Libolm);
BENCHMARK(BM_SessionCreation_Ours);
BENCHMARK(BM_SessionCreation_Libolm);
BENCHMARK(BM_SessionCreation_ScalarMults);

// print_ratios shows our rate over libolm's for each pair of benchmarks.
void print_ratios(const bench::TimingReporter& t) {
  for (const char* name : {"OneChain", "RatchetStep", "SessionCreation"}) {
    auto ours = t.seconds(std::string("BM_") + name + "_Ours");
    auto theirs = t.seconds(std::string("BM_") + name + "_Libolm");
    if (!ours || !theirs) continue;
    std::printf("%-16s ours %9.2f us  libolm %9.2f us  ours/libolm rate %.2fx\n", name, *ours * 1e6,
                *theirs * 1e6, *theirs / *ours);
  }
  auto mults = t.seconds("BM_SessionCreation_ScalarMults");
  auto ours = t.seconds("BM_SessionCreation_Ours");
  auto theirs = t.seconds("BM_SessionCreation_Libolm");
  if (mults && ours && theirs) {
    std::printf(
        "SessionCreation  scalar mults alone %9.2f us (%.0f%% of ours)  rate over libolm %.2fx\n",
        *mults * 1e6, 100 * *mults / *ours, *theirs / *mults);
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
