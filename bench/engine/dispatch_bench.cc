// One dispatcher run over 500 active group rooms whose steps do nothing,
// beside one listing of the same 500 records from a real store. The
// identity's MLS device is kept, as it is once any group was made or joined. A run lists
// the records once per sweep and once more for the own-device step, each
// from the store unless nothing was written since the last, so its cost is
// that of a few listings; "x_listing" reports the run as a multiple of one
// listing, and the goal is at most 5. Both start with the session's memory
// of the records forgotten: every listing timed alone reads the store, and
// every run lists the store at least once, as after a write. The own-device step asks the
// relay for this identity's device list, so the engine talks to the test
// relay in this process over 127.0.0.1, where the identity is registered
// with this device alone and the step has no device to add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/sessions/inbox/dispatch.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

constexpr int kRooms = 500;

// Bench: an engine unlocked for identity 0 of a fresh vault, its store
// holding kRooms active records of the three kinds.
struct Bench {
  Bench() {
    auto started = test_relay::TestRelay::start();
    if (!started) std::abort();
    server = std::move(started).value();
    dir = (std::filesystem::temp_directory_path() / "orv-dispatch-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    auto client = relay::RelayHttpClient::create(config.relay_url);
    if (!client) std::abort();
    std::shared_ptr<relay::RelayApi> api = *client;
    engine = Engine::create(config, api, std::make_shared<SystemClock>());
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
    const uint64_t now = SystemClock::instance().now_unix_ms();
    records::Registration reg;
    reg.identity_key = id->keys.identity_key();
    reg.x25519_key = id->keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(id->device_state, id->keys, id->device_id, now);
    reg.username = *records::Username::parse("alice");
    reg.registered_at = now;
    if (!api->post_account({}, records::sign_registration(reg, id->keys.signing()))) std::abort();
    SessionGuard guard = engine->lock_session();
    engine->install_session(
        guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
    UnlockedSession& s = **engine->unlocked_session(guard);
    // An identity with group rooms has its MLS device kept: the first room
    // made or joined saved it.
    auto mls = load_mls_context(*engine, s);
    if (!mls) std::abort();
    storage::WriteBatch saved;
    if (!save_mls_state(*engine, *mls, saved) || !s.identity().store->commit_batch(saved)) std::abort();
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
    server.reset();
    std::filesystem::remove_all(dir);
  }

  double list_once_seconds() {
    SessionGuard guard = engine->lock_session();
    UnlockedSession& s = **engine->unlocked_session(guard);
    s.set_group_read_memory(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    auto listed = list_group_records(*engine, s);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!listed || listed->size() != kRooms) std::abort();
    return t;
  }

  std::unique_ptr<test_relay::TestRelay> server;
  std::string dir;
  std::shared_ptr<Engine> engine;
};

void BM_ListGroupRecords(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    SessionGuard guard = b.engine->lock_session();
    UnlockedSession& s = **b.engine->unlocked_session(guard);
    s.set_group_read_memory(nullptr);
    auto listed = list_group_records(*b.engine, s);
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
    UnlockedSession& s = **b.engine->unlocked_session(guard);
    s.set_group_read_memory(nullptr);
    std::vector<EngineEvent> events;
    auto t0 = std::chrono::steady_clock::now();
    auto r = dispatch_incoming(*b.engine, s, events);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The rooms are store records without an MLS group, so each room's
    // catch-up answers invalid_input("room") and the run goes on to the
    // next, reporting the first such error at its end. Any other error,
    // the relay's above all, means the run stopped short.
    if (!r && r.error() != EngineError::invalid_input("room")) {
      std::fprintf(stderr, "dispatch_incoming failed: %s\n", r.error().display().c_str());
      std::abort();
    }
  }
  state.counters["x_listing"] = total / static_cast<double>(state.iterations()) / listing;
}
BENCHMARK(BM_DispatchRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
