// A world for device-link tests: one test relay on 127.0.0.1 with a shared
// test clock, and any number of engines ("devices") on it, each with its
// own data folder and its own real HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/engine/state/devices/device_ops.h"
#include "core/engine/sessions/device_linking/link_mailbox.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/identity/device_records.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "test-relay/test_relay.h"

namespace orv::engine::testing {

// fast_timing waits one real millisecond between empty reads (whatever the
// delay asks), so two engines in one process meet quickly; the clock does
// not move.
inline LinkTiming fast_timing() {
  LinkTiming t;
  t.sleep = [](uint32_t, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
  };
  return t;
}

// clock_timing moves the test clock on by step_ms at every wait instead of
// waiting, so time limits are reached in a few reads.
inline LinkTiming clock_timing(TestClock& clock, uint64_t step_ms, std::vector<uint32_t>* delays = nullptr) {
  LinkTiming t;
  t.sleep = [&clock, step_ms, delays](uint32_t delay, std::stop_token) {
    if (delays != nullptr) delays->push_back(delay);
    clock.advance(step_ms);
  };
  return t;
}

struct Device {
  TempDir dir;
  std::shared_ptr<relay::RelayHttpClient> client;
  std::shared_ptr<relay::RelayApi> relay;
  std::shared_ptr<Engine> engine;
  SecretArray<32> seed = *crypto::random_secret<32>();
};

class LinkWorld {
 public:
  LinkWorld() {
    clock = std::make_shared<TestClock>();
    test_relay::Options options;
    options.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
  }

  // device makes an engine for the relay (id_flip changes one bit of the
  // configured relay id, so the engine trusts another relay). wrap may put a
  // decorator around its client.
  std::unique_ptr<Device> device(std::shared_ptr<AccountSync> sync = nullptr, bool id_flip = false,
                                 std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)>
                                     wrap = {}) {
    auto d = std::make_unique<Device>();
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    d->client = std::move(made).value();
    d->relay = d->client;
    if (wrap) d->relay = wrap(d->relay);
    EngineConfig config;
    config.data_dir = d->dir.path() + "/engine";
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    if (id_flip) config.relay_id[5] ^= 0x01;
    config.vault_kdf = kTestKdf;
    EngineDeps deps;
    deps.sync = std::move(sync);
    d->engine = Engine::create(std::move(config), d->relay, clock, std::move(deps));
    return d;
  }

  // signed_in makes a main device of account `name` holding identities
  // `held` (identity 0 active and online, each registered with the relay
  // under its username, `name` for 0 and `name`_<n> otherwise, recorded in
  // identity 0's account state; identity 0's list names this device).
  // wrap, as for device, may put a decorator around its client.
  std::unique_ptr<Device> signed_in(std::vector<uint32_t> held = {0}, const std::string& name = "alice",
                                    std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)>
                                        wrap = {}) {
    auto d = device(nullptr, false, std::move(wrap));
    Engine& e = *d->engine;
    std::filesystem::create_directories(e.config().data_dir);
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{d->seed.clone()};
    record.account_name = name;
    record.device_id = Id16{0xa0, 0x01};
    record.identity_indexes = held;
    auto key = storage::create_vault(e.file_system(), e.config().data_dir, "password", kTestKdf, record);
    if (!key) std::abort();
    for (uint32_t n : held) {
      if (n == 0) continue;
      auto other = identity::open_identity(e.file_system(), e.config().data_dir, *key, record, n);
      if (!other) std::abort();
      register_identity(*d, *other, username_for(n, name));
    }
    auto id = identity::open_identity(e.file_system(), e.config().data_dir, *key, record, 0);
    if (!id) std::abort();
    register_identity(*d, *id, username_for(0, name));
    id->account.state.username = *records::Username::parse(username_for(0, name));
    for (uint32_t n : held) id->account.state.identities[n] = *records::Username::parse(username_for(n, name));
    UnlockedSession session(std::move(key).value(), std::move(record), std::move(id).value());
    session.set_online(true);
    SessionGuard guard = e.lock_session();
    e.install_session(guard, std::move(session));
    // The relay's list of identity 0 names this device, as the sync keeps it.
    UnlockedSession* s = *e.unlocked_session(guard);
    auto own = fetch_device_list(e, *s, {});
    if (!own) std::abort();
    identity::add_own_device(own->list, s->identity().device_id);
    if (!sync_own_device_list(e, *s, own->list, {})) std::abort();
    return d;
  }

  static std::string username_for(uint32_t n, const std::string& name = "alice") {
    return n == 0 ? name : name + "_" + std::to_string(n);
  }

  void register_identity(Device& d, identity::IdentityContext& id, const std::string& username) {
    records::Registration reg;
    reg.identity_key = id.keys.identity_key();
    reg.x25519_key = id.keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(id.device_state, id.keys, id.device_id, clock->now_unix_ms());
    reg.username = *records::Username::parse(username);
    reg.registered_at = clock->now_unix_ms();
    const auto wire = records::sign_registration(reg, id.keys.signing());
    auto posted = d.client->post_account({}, wire);
    if (!posted) ADD_FAILURE() << "registration: " << relay::to_string(posted.error());
  }

  uint64_t requests(test_relay::RouteId route) const { return server->requests(route); }

  std::shared_ptr<TestClock> clock;
  std::unique_ptr<test_relay::TestRelay> server;
};

// files_in lists the names in a folder (none when it is missing).
inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orv::engine::testing
