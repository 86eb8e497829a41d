// A small world for engine tests: a temporary data folder, a test clock, a
// relay behind the RelayApi interface and an engine configured for it, with
// a helper that creates a vault (cheap Argon2id parameters) and installs an
// unlocked session for identity 0, as the unlock step would.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/engine.h"
#include "core/engine/testing/fake_relay.h"
#include "core/identity/identity_context.h"
#include "core/storage/vault.h"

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
    return UnlockedSession{std::move(opened->vault_key), std::move(record), std::move(id).value(), false, false};
  }
  auto key = storage::create_vault(fs, dir, "password", kTestKdf, record);
  if (!key) std::abort();
  auto id = identity::open_identity(fs, dir, *key, record, n);
  if (!id) std::abort();
  return UnlockedSession{std::move(key).value(), std::move(record), std::move(id).value(), false, false};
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

}  // namespace orv::engine::testing
