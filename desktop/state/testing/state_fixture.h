// A small world for desktop tests: a temporary application folder with the
// configuration path and the engine data directory, cheap Argon2id
// parameters for every engine built, a file system that can fail a chosen
// step, and helpers that give the current engine a vault (locked) or an
// unlocked session, as sign-up would leave it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/engine/testing/engine_fixture.h"
#include "core/fs/fault_injection.h"
#include "core/records/names.h"
#include "desktop/state/state.h"

namespace orv::desktop::testing {

using engine::testing::kTestKdf;
using engine::testing::TempDir;

// kRelayA and kRelayB: two relays on this computer. Nothing listens on
// them; building an engine contacts no relay.
inline const std::string kUrlA = "http://127.0.0.1:1";
inline const std::string kUrlB = "http://127.0.0.1:2";
inline const std::string kIdA = std::string(64, 'a');
inline const std::string kIdB = std::string(64, 'b');

inline AppConfig config_for(std::string url, std::string id) {
  AppConfig c;
  c.relay_url = std::move(url);
  c.relay_id = std::move(id);
  c.auto_check_updates = true;
  return c;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct StateWorld {
  explicit StateWorld(std::optional<PinnedRelay> pin = std::nullopt,
                      std::shared_ptr<conc::TaskPool> tasks = nullptr) {
    std::filesystem::create_directories(engine_dir());
    DesktopDeps deps;
    deps.fs = &faulty;
    deps.vault_kdf = kTestKdf;
    deps.tasks = std::move(tasks);
    state = new_desktop_state(config_path(), engine_dir(), std::move(pin), std::nullopt, nullptr, deps);
  }

  std::string config_path() const { return dir.path() + "/roaming/config.json"; }
  std::string engine_dir() const { return dir.path() + "/local/engine"; }

  EngineHandle engine() {
    auto e = current_engine(*state);
    return e ? *e : nullptr;
  }

  // create_vault writes "vault.bin" for the current engine and leaves it
  // locked; unlock installs identity n as the session.
  void create_vault() {
    auto e = engine();
    ASSERT_TRUE(e);
    { auto session = engine::testing::make_session(*e, seed); }
  }
  void unlock(uint32_t n = 0) {
    auto e = engine();
    ASSERT_TRUE(e);
    engine::SessionGuard guard = e->lock_session();
    e->install_session(guard, engine::testing::make_session(*e, seed, n));
  }

  TempDir dir;
  fs::FaultInjectingFileSystem faulty{fs::PosixFileSystem::instance()};
  SecretArray<32> seed = *crypto::random_secret<32>();
  SharedState state;
};

}  // namespace orv::desktop::testing
