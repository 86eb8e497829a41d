// AccountsWorld: the real test relay on 127.0.0.1, reached through the real
// HTTP client, and any number of installations (engines over their own data
// folders) that sign up, sign in and unlock against it. Each installation's
// engine has a one-thread blocking pool (so a test can ask that thread what
// ran on it), the engine's real account sync and a SessionWork that counts
// what the lifecycle asked of the areas not built yet.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/concurrency/blocking_pool.h"
#include "core/crypto/argon2.h"
#include "core/engine/hub/engine.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/relay/http_client.h"
#include "test-relay/test_relay.h"

namespace orv::engine::testing {

// CountingWork counts the session-bound work the lifecycle ends and starts.
class CountingWork final : public SessionWork {
 public:
  void end_session_work(Engine&) override { ended.fetch_add(1); }
  void stop_transport(Engine&, UnlockedSession&) override { stopped.fetch_add(1); }
  void resume_trust(Engine&, UnlockedSession&) override { resumed.fetch_add(1); }
  std::atomic<int> ended{0};
  std::atomic<int> stopped{0};
  std::atomic<int> resumed{0};
};

inline ByteView pw(std::string_view s) { return as_bytes(s); }

struct Installation {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::shared_ptr<conc::BlockingPool> pool = std::make_shared<conc::BlockingPool>(conc::BlockingPool::Options{1, 16});
  std::shared_ptr<CountingWork> work = std::make_shared<CountingWork>();
  std::shared_ptr<Engine> engine;

  const std::string& path() const { return dir->path(); }
  std::string file(std::string_view name) const { return path() + "/" + std::string(name); }
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

  // pool_argon2_runs is how many Argon2id runs the pool's one thread made.
  uint64_t pool_argon2_runs() {
    auto h = pool->submit([] { return crypto::argon2id_runs_on_this_thread(); });
    if (!h) return UINT64_MAX;
    auto r = h->wait();
    return r ? *r : UINT64_MAX;
  }
};

struct AccountsWorld {
  // owner_username names the relay's owner for the administration routes.
  explicit AccountsWorld(std::optional<std::string> owner_username = std::nullopt) {
    clock = std::make_shared<TestClock>();
    test_relay::Options options;
    options.clock = clock.get();
    options.owner_username = std::move(owner_username);
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
  }

  // install makes an installation; wrap may put a decorator around its relay
  // client.
  std::unique_ptr<Installation> install(
      storage::VaultKdfParams kdf = kTestKdf,
      std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)> wrap = {},
      fs::FileSystem* file_system = nullptr) {
    auto inst = std::make_unique<Installation>();
    start_engine(*inst, kdf, std::move(wrap), file_system);
    return inst;
  }

  // restart drops the installation's engine and starts a new one over the
  // same data folder, as a new launch of the program does.
  void restart(Installation& inst, storage::VaultKdfParams kdf = kTestKdf) {
    inst.engine.reset();
    start_engine(inst, kdf, {}, nullptr);
  }

  void start_engine(Installation& inst, storage::VaultKdfParams kdf,
                    std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)> wrap,
                    fs::FileSystem* file_system) {
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    std::shared_ptr<relay::RelayApi> api = std::move(made).value();
    if (wrap) api = wrap(api);
    EngineConfig config;
    config.data_dir = inst.path();
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = kdf;
    EngineDeps deps;
    deps.blocking = inst.pool;
    deps.fs = file_system;
    inst.engine = Engine::create(std::move(config), api, clock, std::move(deps));
    inst.engine->set_session_work(inst.work);
  }

  uint64_t requests(test_relay::RouteId route) const { return server->requests(route); }
  uint64_t total_requests() const {
    uint64_t n = 0;
    for (size_t i = 0; i < test_relay::kRouteCount; ++i) n += server->requests(static_cast<test_relay::RouteId>(i));
    return n + server->unrouted_requests();
  }

  std::shared_ptr<TestClock> clock;
  std::unique_ptr<test_relay::TestRelay> server;
};

// Account is what a sign-up made, for the later steps of a test.
struct Account {
  std::string name;
  std::string username;
  std::string password;
  std::string phrase;
  SessionInfo session;
};

inline Account sign_up_ok(Installation& inst, std::string name, std::string username,
                          std::string password = "correct horse") {
  auto r = sign_up(*inst.engine, name, username, pw(password));
  if (!r) {
    ADD_FAILURE() << "sign_up: " << r.error().code();
    return {};
  }
  return Account{name, username, password, std::string(r->phrase.text()), r->session};
}

}  // namespace orv::engine::testing
