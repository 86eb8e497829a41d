// A small world for engine tests: a temporary data folder, a test clock, a
// relay behind the RelayApi interface and an engine configured for it, with
// a helper that creates a vault (cheap Argon2id parameters) and installs an
// unlocked session for identity 0, as the unlock step would.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/testing/fake_relay.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orv-engine-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// kTestKdf: the smallest parameters the vault accepts, so tests do not
// stretch 64 MiB passwords.
inline constexpr storage::VaultKdfParams kTestKdf{8, 1, 1};

// make_session creates "vault.bin" for a main device with master seed
// `seed` and opens identity n as the unlocked session.
inline UnlockedSession make_session(Engine& engine, const SecretArray<32>& seed, uint32_t n = 0,
                                    Id16 device = Id16{0xd0, 0x01}) {
  storage::VaultRecord record;
  record.secret = storage::MasterSeed{seed.clone()};
  record.account_name = "alice";
  record.device_id = device;
  record.identity_indexes = {0};
  record.active_identity = n;
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  if (storage::has_vault_file(fs, dir)) {
    auto opened = storage::open_vault_with_password(fs, dir, "password");
    if (!opened) std::abort();
    record = std::move(opened->record);
    record.active_identity = n;
    auto id = identity::open_identity(fs, dir, opened->vault_key, record, n);
    if (!id) std::abort();
    return UnlockedSession(std::move(opened->vault_key), std::move(record), std::move(id).value());
  }
  auto key = storage::create_vault(fs, dir, "password", kTestKdf, record);
  if (!key) std::abort();
  auto id = identity::open_identity(fs, dir, *key, record, n);
  if (!id) std::abort();
  return UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value());
}

struct EngineWorld {
  EngineWorld() {
    clock = std::make_shared<TestClock>();
    relay = std::make_shared<FakeRelay>(*clock);
    EngineConfig config;
    config.data_dir = dir.path();
    config.relay_url = "http://127.0.0.1:1";
    config.relay_id = relay->relay_id();
    config.vault_kdf = kTestKdf;
    engine = Engine::create(std::move(config), relay, clock);
  }

  // unlock installs identity n of a fresh main-device vault.
  UnlockedSession* unlock(uint32_t n = 0) {
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, make_session(*engine, seed, n));
    return *engine->unlocked_session(guard);
  }

  // with_session runs f(UnlockedSession&) under the session lock.
  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }

  TempDir dir;
  SecretArray<32> seed = *crypto::random_secret<32>();
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<FakeRelay> relay;
  std::shared_ptr<Engine> engine;
};

// RelayWorld is EngineWorld against the real test relay over HTTP on
// 127.0.0.1, reached through the real relay client. `wrap` may put a test
// decorator around the client before the engine gets it; foreign_relay_id
// configures the engine for an id one byte off the relay's.
struct RelayWorld {
  explicit RelayWorld(std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)> wrap = {},
                      bool foreign_relay_id = false) {
    clock = std::make_shared<TestClock>();
    test_relay::Options options;
    options.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    client = std::move(made).value();
    std::shared_ptr<relay::RelayApi> api = client;
    if (wrap) api = wrap(api);
    relay = api;
    EngineConfig config;
    config.data_dir = dir.path();
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    // A foreign id is one byte off the relay's: the engine is configured for
    // another relay than the one answering.
    if (foreign_relay_id) config.relay_id[0] ^= 0x80;
    config.vault_kdf = kTestKdf;
    engine = Engine::create(std::move(config), relay, clock);
  }

  // unlock installs identity n; with a username it is first registered with
  // the relay (identity and this device), as sign-up would, and the held
  // state carries the name.
  UnlockedSession* unlock(uint32_t n = 0, std::string_view username = "alice") {
    SessionGuard guard = engine->lock_session();
    UnlockedSession session = make_session(*engine, seed, n);
    if (!username.empty()) {
      register_identity(session, username);
      session.identity().account.state.username = *records::Username::parse(username);
    }
    engine->install_session(guard, std::move(session));
    return *engine->unlocked_session(guard);
  }

  void register_identity(UnlockedSession& s, std::string_view username) {
    records::Registration reg;
    reg.identity_key = s.identity().keys.identity_key();
    reg.x25519_key = s.identity().keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(s.identity().device_state, s.identity().keys,
                                                  s.identity().device_id, clock->now_unix_ms());
    reg.username = *records::Username::parse(username);
    reg.registered_at = clock->now_unix_ms();
    auto posted = client->post_account({}, records::sign_registration(reg, s.identity().keys.signing()));
    if (!posted) {
      ADD_FAILURE() << "registration: " << relay::to_string(posted.error());
    }
  }

  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }

  uint64_t requests(test_relay::RouteId route) const { return server->requests(route); }

  TempDir dir;
  SecretArray<32> seed = *crypto::random_secret<32>();
  std::shared_ptr<TestClock> clock;
  std::unique_ptr<test_relay::TestRelay> server;
  std::shared_ptr<relay::RelayHttpClient> client;
  std::shared_ptr<relay::RelayApi> relay;
  std::shared_ptr<Engine> engine;
};

}  // namespace orv::engine::testing
