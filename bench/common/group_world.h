// Benchmark worlds for the group engine: an outside device that makes
// key packages, and one engine on the test relay on 127.0.0.1 that starts
// groups directly through the commit store. Shared by the group benches.
#pragma once

#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine::bench_world {

// Outsider: a device outside any engine that makes key packages.
struct Outsider {
  // Keys and device id are random, so each Outsider is a separate member when several are added to
  // one group.
  crypto::Ed25519KeyPair identity = *crypto::Ed25519KeyPair::generate();
  Id16 device = *crypto::random_array<16>();
  std::optional<MlsContext> ctx;
  Outsider() {
    auto storage = std::make_unique<mls::Storage>();
    // The device is created against the storage first, then both move into ctx together. Moving
    // the unique_ptr leaves the Storage object at the same address.
    MlsDevice d = *create_mls_device(*storage, identity, device);
    ctx.emplace(MlsContext{std::move(storage), std::move(d), nullptr, {}, false, nullptr});
  }
  // The fixed time is the same one make_group passes to creator_leaf_lifetime, so results don't
  // depend on the day of the run.
  Bytes package() { return *build_key_package(*ctx, 1'700'000'000); }
};

// World: the test relay and one unlocked, registered engine.
struct World {
  // Brings the world up in dependency order: the relay first, because the engine's config needs
  // its URL and id, then the engine, whose file system the vault is written through, then the
  // account on the relay, and last the unlocked session. The first failure aborts or dereferences
  // an empty result, since a benchmark can't go on without its world.
  World() {
    test_relay::Options options;
    // The relay gets a plain pointer to the clock that the engine shares, so both see the same
    // time and the clock must outlive the relay.
    options.clock = clock.get();
    server = *test_relay::TestRelay::start(std::move(options));
    dir = (std::filesystem::temp_directory_path() / "orv-group-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside dir itself, so from here on dir holds the real path;
    // config.data_dir must be set after this.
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
    // The key, record and identity are moved away here, so the calls that read them have to come
    // first. Everything below goes through session instead.
    UnlockedSession session(std::move(key).value(), std::move(record), std::move(id).value());
    // The registration is filled from the session's own identity and signed with its keys, so it
    // has to be built before install_session takes the session over.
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
  // The engine goes before the relay it talks to, and the directory is removed last, once the
  // engine's files are no longer needed. A reference to the engine kept elsewhere would outlive
  // this reset, so callers should drop theirs first.
  ~World() {
    engine.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs f with the session lock held until f returns. The result is returned by value, so f
  // should not hand back a pointer into the session for use after the lock is released.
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
      // All the others join in a single commit: three packages move the group from epoch 0 to
      // epoch 1, not 3. With none there is no commit, the group stays at epoch 0 and `welcome` is
      // left untouched.
      if (!others.empty()) {
        mls::CommitOptions options;
        for (const Bytes& b : others) options.adds.push_back(*mls::validate_key_package(b, std::nullopt));
        auto out = group->commit(ctx.device.signer, options);
        if (welcome) *welcome = out->welcome;
        // The commit only takes effect on this side once merged. The keys below must be read after
        // that, or the relay would be given tokens for the epoch before the others joined.
        if (!group->merge_pending_commit()) std::abort();
      }
      auto keys = group_epoch_keys(*group);
      records::GroupTokens tokens{records::derive_bearer_token(keys->post.span()),
                                  records::derive_bearer_token(keys->read.span())};
      auto relay_group = with_token_retry(engine->session_cache(), {}, s.identity().keys, s.identity().device_id,
                                          [&](relay::KeyRef t) { return engine->relay().post_group({}, t, tokens); });
      // The record ties the locally chosen room id to the id the relay returned for the group.
      GroupRecord record;
      record.room = room;
      record.relay_group = *relay_group;
      record.name = "bench";
      (void)group->save(*ctx.storage);
      // The MLS state and the group record go into one batch, so they are committed together. The
      // group is saved into ctx's storage first because save_mls_state works from ctx.
      storage::WriteBatch batch;
      (void)save_mls_state(*engine, ctx, batch);
      put_group_record(record, batch);
      if (!s.identity().store->commit_batch(batch)) std::abort();
      // The round trip through bytes gives the caller a separate Group that can advance without
      // changing the one made here.
      if (copy) *copy = mls::Group::deserialize(*group->serialize()).value();
    });
    return room;
  }

  // Declared first so that it is destroyed last, after the relay that holds a plain pointer to it.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<test_relay::TestRelay> server;
  std::string dir;
  std::shared_ptr<Engine> engine;
};

}  // namespace orv::engine::bench_world
