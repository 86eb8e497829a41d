// One dispatcher run over 500 active group rooms whose steps do nothing,
// beside one listing of the same 500 records from a real store. A run lists
// the records once per sweep and once more for the own-device step, so its
// cost is that of a few listings; "x_listing" reports the run as a multiple
// of one listing, and the goal is at most 5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/sessions/inbox/dispatch.h"
#include "core/identity/identity_context.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

constexpr int kRooms = 500;

// Bench: an engine unlocked for identity 0 of a fresh vault, its store
// holding kRooms active records of the three kinds.
struct Bench {
  Bench() {
    dir = (std::filesystem::temp_directory_path() / "orv-dispatch-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = "http://127.0.0.1:9";
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    auto client = relay::RelayHttpClient::create(config.relay_url);
    if (!client) std::abort();
    engine = Engine::create(config, *client, std::make_shared<TestClock>());
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = "alice";
    record.device_id = Id16{0xd0};
    record.identity_indexes = {0};
    auto key =
        storage::create_vault(engine->file_system(), dir, "password", config.vault_kdf, record);
    if (!key) std::abort();
    auto id = identity::open_identity(engine->file_system(), dir, *key, record, 0);
    if (!id) std::abort();
    SessionGuard guard = engine->lock_session();
    engine->install_session(
        guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
    UnlockedSession& s = **engine->unlocked_session(guard);
    for (int i = 0; i < kRooms; ++i) {
      GroupRecord g;
      g.room = Id16{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      g.relay_group = g.room;
      g.name = "room " + std::to_string(i);
      switch (i % 3) {
        case 0:
          g.kind = records::group_kind::Kind0{};
          break;
        case 1:
          g.kind = records::group_kind::Kind1{};
          break;
        default:
          g.kind = records::group_kind::Channel{Id16{0x01}};
          break;
      }
      if (!s.identity().store->kv_put(kGroupRecordsNs, g.room, g.to_versioned())) std::abort();
    }
  }
  ~Bench() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  double list_once_seconds() {
    SessionGuard guard = engine->lock_session();
    UnlockedSession& s = **engine->unlocked_session(guard);
    auto t0 = std::chrono::steady_clock::now();
    auto listed = list_group_records(*engine, s);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!listed || listed->size() != kRooms) std::abort();
    return t;
  }

  std::string dir;
  std::shared_ptr<Engine> engine;
};

void BM_ListGroupRecords(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    SessionGuard guard = b.engine->lock_session();
    auto listed = list_group_records(*b.engine, **b.engine->unlocked_session(guard));
    if (!listed) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListGroupRecords)->Unit(benchmark::kMillisecond);

void BM_DispatchRun(benchmark::State& state) {
  Bench b;
  double listing = 1e9;
  for (int i = 0; i < 5; ++i) listing = std::min(listing, b.list_once_seconds());
  double total = 0;
  for (auto _ : state) {
    SessionGuard guard = b.engine->lock_session();
    std::vector<EngineEvent> events;
    auto t0 = std::chrono::steady_clock::now();
    auto r = dispatch_incoming(*b.engine, **b.engine->unlocked_session(guard), events);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) std::abort();
  }
  state.counters["x_listing"] = total / static_cast<double>(state.iterations()) / listing;
}
BENCHMARK(BM_DispatchRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
