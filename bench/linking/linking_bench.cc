// A whole device link between two engines over the loopback test relay with
// the real HTTP client: the signed-in engine makes a code and waits, a new
// engine types it, receives the bundle, creates its vault and installs the
// identities, and both agree on the verdict. One iteration is one link, from
// the code's creation to both ends' answers.
//
// Two settings: the product's (Argon2id at 64 MiB and time cost 3, mailbox
// reads backing off from 20 ms to 400 ms, as a user waits) and the protocol
// alone (the smallest Argon2id, 1 ms between reads), which shows what the
// handshake, the relay round trips and the install cost by themselves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/crypto/random.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/hub/engine.h"
#include "core/engine/sessions/device_linking/linking_existing.h"
#include "core/engine/sessions/device_linking/linking_new.h"
#include "core/identity/device_records.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

std::string temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orv-linkbench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

std::shared_ptr<Engine> make_engine(const test_relay::TestRelay& relay, const std::string& dir,
                                    const storage::VaultKdfParams& kdf) {
  auto client = relay::RelayHttpClient::create(relay.base_url());
  if (!client) std::abort();
  EngineConfig config;
  config.data_dir = dir;
  config.relay_url = relay.base_url();
  config.relay_id = relay.relay_id();
  config.vault_kdf = kdf;
  return Engine::create(std::move(config), std::move(client).value(), std::make_shared<SystemClock>());
}

// sign_in gives `engine` a main-device session for identity 0, registered
// with the relay and listed in its own device list.
void sign_in(Engine& engine, relay::RelayApi& api) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  storage::VaultRecord record;
  record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
  record.account_name = "bench";
  record.device_id = Id16{0xbe, 0x01};
  record.identity_indexes = {0};
  auto key = storage::create_vault(fs, dir, "bench password", storage::VaultKdfParams{8, 1, 1}, record);
  if (!key) std::abort();
  auto id = identity::open_identity(fs, dir, *key, record, 0);
  if (!id) std::abort();
  records::Registration reg;
  reg.identity_key = id->keys.identity_key();
  reg.x25519_key = id->keys.x25519_public_key();
  reg.relay_id = engine.config().relay_id;
  reg.device_cert = identity::issue_device_cert(id->device_state, id->keys, id->device_id, engine.now_ms());
  reg.username = *records::Username::parse("bench");
  reg.registered_at = engine.now_ms();
  const auto wire = records::sign_registration(reg, id->keys.signing());
  if (!api.post_account({}, wire)) std::abort();
  id->account.state.username = reg.username;
  SessionGuard guard = engine.lock_session();
  UnlockedSession session(std::move(key).value(), std::move(record), std::move(id).value());
  session.set_online(true);
  engine.install_session(guard, std::move(session));
}

LinkTiming fast_polling() {
  LinkTiming t;
  t.sleep = [](uint32_t, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
  };
  return t;
}

void BM_FullLink(benchmark::State& state) {
  const bool product = state.range(0) == 1;
  const storage::VaultKdfParams kdf = product ? storage::VaultKdfParams{} : storage::VaultKdfParams{8, 1, 1};
  const LinkTiming timing = product ? LinkTiming{} : fast_polling();

  auto started = test_relay::TestRelay::start();
  if (!started) {
    state.SkipWithError("the test relay did not start");
    return;
  }
  std::unique_ptr<test_relay::TestRelay> relay = std::move(started).value();
  const std::string root = temp_dir();
  auto existing = make_engine(*relay, root + "/existing", kdf);
  auto api = relay::RelayHttpClient::create(relay->base_url());
  if (!api) std::abort();
  sign_in(*existing, **api);

  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = root + "/new-" + std::to_string(n++);
    auto fresh = make_engine(*relay, dir, kdf);
    state.ResumeTiming();

    auto offer = start_device_link(*existing, {0});
    if (!offer) {
      state.SkipWithError("start_device_link failed");
      break;
    }
    EngineResult<void> completed = Err(EngineError::internal());
    std::thread waiter([&] { completed = complete_device_link(*existing, timing); });
    auto linked = link_device(*fresh, offer->code.text(), "bench password", timing);
    waiter.join();
    if (!linked || !completed) {
      state.SkipWithError("the link failed");
      break;
    }
    benchmark::DoNotOptimize(linked->device);

    state.PauseTiming();
    fresh.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  existing.reset();
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_FullLink)->ArgName("product")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
