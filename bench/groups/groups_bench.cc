// Catching up with a group beside the MLS library alone.
//
// CatchUp: 1,000 application messages of another member wait on the test
// relay on 127.0.0.1; catch_up_group reads them page by page (100 to a
// page) and writes each page's effects in one transaction. Library: the
// library opening the same 1,000 messages plus the same page reads. One
// run each; goal: the catch-up at most 2x the library. The catch-up also
// reports the bytes it writes per cycle, since the provider snapshot is
// rewritten whole on every page.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/engine.h"
#include "core/engine/groups/commits.h"
#include "core/engine/groups/group_changes.h"
#include "core/engine/groups/group_stream.h"
#include "core/engine/groups/key_packages.h"
#include "core/engine/relay_session/relay_session.h"
#include "core/engine/rooms/rooms.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

// Outsider: a device outside any engine that makes key packages.
struct Outsider {
  crypto::Ed25519KeyPair identity = *crypto::Ed25519KeyPair::generate();
  Id16 device = *crypto::random_array<16>();
  std::optional<MlsContext> ctx;
  Outsider() {
    auto storage = std::make_unique<mls::Storage>();
    MlsDevice d = *create_mls_device(*storage, identity, device);
    ctx.emplace(MlsContext{std::move(storage), std::move(d)});
  }
  Bytes package() { return *build_key_package(*ctx, 1'700'000'000); }
};

// World: the test relay and one unlocked, registered engine.
struct World {
  World() {
    test_relay::Options options;
    options.clock = clock.get();
    server = *test_relay::TestRelay::start(std::move(options));
    dir = (std::filesystem::temp_directory_path() / "orv-group-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    engine = Engine::create(config, *relay::RelayHttpClient::create(config.relay_url), clock);
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = "alice";
    record.device_id = Id16{0xd0};
    record.identity_indexes = {0};
    auto key = storage::create_vault(engine->file_system(), dir, "password", config.vault_kdf, record);
    auto id = identity::open_identity(engine->file_system(), dir, *key, record, 0);
    UnlockedSession session(std::move(key).value(), std::move(record), std::move(id).value());
    records::Registration reg;
    reg.identity_key = session.identity().keys.identity_key();
    reg.x25519_key = session.identity().keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(session.identity().device_state, session.identity().keys,
                                                  session.identity().device_id, clock->now_unix_ms());
    reg.username = *records::Username::parse("alice");
    reg.registered_at = clock->now_unix_ms();
    if (!engine->relay().post_account({}, records::sign_registration(reg, session.identity().keys.signing()))) {
      std::abort();
    }
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, std::move(session));
  }
  ~World() {
    engine.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }

  // make_group builds a group of this device and `others`, registers it with
  // the relay at its current epoch and stores it.
  Id16 make_group(std::vector<Bytes> others, mls::Group* copy = nullptr, std::optional<Bytes>* welcome = nullptr) {
    const Id16 room = *crypto::random_array<16>();
    with_session([&](UnlockedSession& s) {
      MlsContext ctx = *load_mls_context(*engine, s);
      auto group = mls::Group::create(room, ctx.device.signer, ctx.device.credential,
                                      creator_leaf_lifetime(1'700'000'000), group_config());
      if (!others.empty()) {
        mls::CommitOptions options;
        for (const Bytes& b : others) options.adds.push_back(*mls::validate_key_package(b, std::nullopt));
        auto out = group->commit(ctx.device.signer, options);
        if (welcome) *welcome = out->welcome;
        if (!group->merge_pending_commit()) std::abort();
      }
      auto keys = group_epoch_keys(*group);
      records::GroupTokens tokens{records::derive_bearer_token(keys->post.span()),
                                  records::derive_bearer_token(keys->read.span())};
      auto relay_group = with_token_retry(engine->session_cache(), {}, s.identity().keys, s.identity().device_id,
                                          [&](relay::KeyRef t) { return engine->relay().post_group({}, t, tokens); });
      GroupRecord record;
      record.room = room;
      record.relay_group = *relay_group;
      record.name = "bench";
      (void)group->save(*ctx.storage);
      storage::WriteBatch batch;
      (void)save_mls_state(*engine, ctx, batch);
      put_group_record(record, batch);
      if (!s.identity().store->commit_batch(batch)) std::abort();
      if (copy) *copy = mls::Group::deserialize(*group->serialize()).value();
    });
    return room;
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<test_relay::TestRelay> server;
  std::string dir;
  std::shared_ptr<Engine> engine;
};

constexpr int kMessages = 1000;
constexpr int kPageItems = 100;

// Posted: this engine's group with one outsider, whose kMessages messages
// are on the relay's stream; `saved` is this device's group before them.
struct Posted {
  World w;
  Outsider sender;
  Id16 room{};
  Id16 stream{};
  Bytes saved;
  std::array<uint8_t, 32> read_key{};
  size_t snapshot_bytes = 0;
  Posted() {
    std::optional<Bytes> welcome;
    mls::Group mine;
    room = w.make_group({sender.package()}, &mine, &welcome);
    saved = *mine.serialize();
    auto joined = mls::Group::join(*sender.ctx->storage, *welcome, group_config(), std::nullopt);
    if (!joined) std::abort();
    mls::Group& theirs = joined->group;
    auto keys = *group_epoch_keys(theirs);
    std::copy(keys.read.span().begin(), keys.read.span().end(), read_key.begin());
    stream = w.with_session([&](UnlockedSession& s) { return (*get_group_record(*w.engine, s, room))->relay_group; });
    for (int i = 0; i < kMessages; ++i) {
      records::RoomOp op;
      op.stamp.wall_ms = w.clock->now_unix_ms();
      op.stamp.counter = static_cast<uint32_t>(i);
      op.stamp.device = sender.device;
      op.room = room;
      op.author = sender.identity.public_key();
      op.kind = records::room_op::Message{Bytes(40, 'x'), std::nullopt, {}};
      auto sealed = theirs.encrypt_application(sender.ctx->device.signer, op.to_versioned());
      if (!sealed || !w.engine->relay().post_group_message({}, stream, keys.post.span(), *sealed)) std::abort();
    }
  }
};

void BM_CatchUp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Posted> fresh;
    fresh.emplace();
    Posted& p = *fresh;
    state.ResumeTiming();
    auto r = p.w.with_session([&](UnlockedSession& s) -> EngineResult<size_t> {
      std::vector<EngineEvent> events;
      ORV_TRY(catch_up_group(*p.w.engine, s, p.room, events));
      return events.size();
    });
    state.PauseTiming();
    if (!r || *r != static_cast<size_t>(kMessages)) state.SkipWithError("not every message applied");
    const uint64_t reads = p.w.server->requests(test_relay::RouteId::kGetGroupMessages);
    auto snapshot = p.w.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_get(kMlsNs, as_bytes(kMlsProviderKey));
    });
    const double cycles = static_cast<double>(kMessages / kPageItems);
    state.counters["page_reads"] = static_cast<double>(reads);
    if (snapshot && *snapshot) {
      state.counters["snapshot_bytes_per_cycle"] = static_cast<double>((*snapshot)->size());
      state.counters["snapshot_bytes_all_cycles"] = static_cast<double>((*snapshot)->size()) * cycles;
    }
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Library(benchmark::State& state) {
  Posted p;
  for (auto _ : state) {
    state.PauseTiming();
    mls::Group group = *mls::Group::deserialize(p.saved);
    state.ResumeTiming();
    uint64_t cursor = 0;
    size_t opened = 0;
    for (;;) {
      auto page = p.w.engine->relay().get_group_messages({}, p.stream, p.read_key, cursor);
      if (!page) state.SkipWithError("read failed");
      if (!page || page->empty()) break;
      for (const auto& item : *page) {
        cursor = std::max(cursor, item.sequence);
        if (item.commit) continue;
        if (!group.process(item.message)) state.SkipWithError("decrypt failed");
        ++opened;
      }
    }
    if (opened != static_cast<size_t>(kMessages)) state.SkipWithError("not every message opened");
  }
}
BENCHMARK(BM_Library)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine
BENCHMARK_MAIN();
