// Taking in a newcomer's first log: a complete 10,000-entry log arriving as
// 250 pieces, each through the intake, then the pass's writes committed to
// a real store, beside replaying the same entries alone.
//
// Target: the whole intake within 1.5x of the replay. The bytes the pass
// writes (keys and values) are printed with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_intake.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/fs/fs.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;

// Unlike assert, this also stops release builds, so a failed step ends the run before any ratio is
// printed from bad data.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "server_intake_bench: %s failed\n", what);
    std::abort();
  }
}

// The seed is 32 copies of one byte, so the same fill gives the same key on each run. The owner
// uses fill 1 and the newcomer fill 2.
crypto::Ed25519KeyPair key_pair(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}

struct Log {
  records::Key32 owner{};
  records::Key32 self{};
  records::Id16 server{};
  std::vector<records::ServerLogEntry> entries;
};

// The owner's log: the Create, then 9,999 kicks of distinct identities,
// each built on the head before it.
const Log& log_of_10000() {
  // Built on the first call and then shared. Both benchmarks call this before their timing loops,
  // so the signing is not measured.
  static const Log log = [] {
    const crypto::Ed25519KeyPair owner = key_pair(1);
    Log l;
    l.owner = owner.public_key();
    l.self = key_pair(2).public_key();
    // The Create names a zero server id and a zero head because no state exists yet. The id the
    // later entries carry is read from the genesis state.
    records::SignedServerOp c = records::sign_server_op(
        records::ServerOp{records::Id16{}, records::Key32{}, so::Create{"Bench", records::Id16{7}}}, owner);
    records::ServerState state = servers::server_genesis(c, 0).value();
    l.server = state.id;
    l.entries.push_back({0, c});
    for (uint64_t seq = 1; seq < 10'000; ++seq) {
      records::Key32 target{};
      target[0] = 0x4B;
      // Writes seq low byte first into bytes 1 to 8, so no two targets match: seq 300 (0x012C)
      // gives target[1] = 0x2C and target[2] = 0x01.
      for (int b = 0; b < 8; ++b) target[1 + b] = static_cast<uint8_t>(seq >> (8 * b));
      // The op is signed on the current head, so it has to be applied before the next one is made.
      // It is moved into the log only after that.
      records::SignedServerOp op =
          records::sign_server_op(records::ServerOp{state.id, state.head, so::Kick{target}}, owner);
      check(servers::apply_server_op(state, op, seq).has_value(), "kick");
      l.entries.push_back({seq, std::move(op)});
    }
    return l;
  }();
  return log;
}

// Kept outside the benchmark so that print_ratios can read it after the run. Each iteration
// overwrites it, and it stays 0 if the store benchmark is filtered out.
uint64_t written_bytes = 0;

void BM_TakeFirstLogIntoStore(benchmark::State& st) {
  const Log& log = log_of_10000();
  const std::vector<records::ServerLogPiece> pieces = records::split_log_into_pieces(log.self, log.entries);
  // 10,000 entries in 250 pieces is 40 entries a piece on average.
  check(pieces.size() == 250, "pieces");
  for (auto _ : st) {
    // Creating the directory and opening an empty store are left out of the time. Each iteration
    // needs new ones, or it would commit over the rows of the last.
    st.PauseTiming();
    auto dir = std::make_unique<storage::testing::TempDir>();
    SecretArray<32> root;
    root.data()[0] = 0x42;
    auto store = storage::Store::open(fs::PosixFileSystem::instance(), dir->path(), 0, root);
    check(store.has_value(), "store open");
    ServerPass pass;
    // The pass starts as a joined server with no state yet, and its log source is the same owner
    // key that is given below as the sender of each piece.
    pass.loaded.server = log.server;
    pass.loaded.through_server_room = true;
    pass.loaded.record.joined = true;
    pass.loaded.record.log_source = log.owner;
    records::HlcState clock;
    const ServerIntake in{log.self, 1'700'000'000'000, &clock, nullptr, {}};
    st.ResumeTiming();

    // Counts above the log's own 0 to 9,999: the 250 pieces arrive as 20,001 to 20,250.
    uint64_t seq = 20'000;
    for (const records::ServerLogPiece& p : pieces) {
      receive_server_message(pass, in, records::ServerMessage{records::server_message::LogPiece{p}}, ++seq, log.owner,
                             records::Id16{1});
    }
    // Holds only once the pieces have produced a state and all 10,000 entries are queued as
    // effects, so a partial intake cannot pass for a fast one.
    check(pass.loaded.record.state.has_value() && pass.effects.log_entries.size() == 10'000, "first log taken");
    storage::WriteBatch batch;
    add_server_writes(pass, {}, batch);
    check((*store)->commit_batch(batch).has_value(), "commit");

    st.PauseTiming();
    // Counted off the clock. The constants stand for the keys, 16 bytes for the record and 24 for
    // each entry, so the entry keys alone come to 240,000 bytes.
    written_bytes = 16 + pass.loaded.record.to_versioned().size();
    for (const records::ServerLogEntry& e : pass.effects.log_entries) written_bytes += 24 + e.to_versioned().size();
    // The store goes before its directory, so that its files are closed when the directory is
    // removed.
    store->reset();
    dir.reset();
    st.ResumeTiming();
  }
  st.counters["bytes"] = static_cast<double>(written_bytes);
}
BENCHMARK(BM_TakeFirstLogIntoStore)->Unit(benchmark::kMillisecond);

void BM_ReplayFor10000(benchmark::State& st) {
  const Log& log = log_of_10000();
  for (auto _ : st) {
    auto state = servers::replay_server_log_for(log.server, log.entries);
    check(state.has_value(), "replay");
    benchmark::DoNotOptimize(state->head);
  }
}
BENCHMARK(BM_ReplayFor10000)->Unit(benchmark::kMillisecond);

void print_ratios(const bench::TimingReporter& t) {
  auto x = t.seconds("BM_TakeFirstLogIntoStore");
  auto y = t.seconds("BM_ReplayFor10000");
  std::printf("\nratios (time per iteration):\n");
  // Either time is absent if its benchmark did not run, and then the ratio is skipped. 150 ms
  // against 100 ms prints as 1.50x.
  if (x && y) std::printf("  %-40s %6.2fx  (target <= 1.5x)\n", "first log into the store / replay", *x / *y);
  std::printf("  bytes written by the pass: %llu\n", static_cast<unsigned long long>(written_bytes));
}

}  // namespace
}  // namespace orv::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so whatever is left is a mistake and ends
  // the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orv::engine::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
