// One mailbox pass over 10, 100 or 1,000 direct-message envelopes from 10
// senders, served by the test relay in this process over 127.0.0.1, beside
// opening the same envelopes alone. The pass fetches the pages and the
// empty one that ends them, acknowledges in chunks of a hundred, and asks
// for the published keys' count; past a full first page, the fetches after
// it and the acknowledgements go from a thread of their own while the pass
// opens envelopes (at 10 items they go inline). Every pass fetches and
// checks each sender's device list once (10 of the 14 requests at 10
// items); a list at the kept version writes nothing until its kept fetch
// time has aged (kKeptFetchTimeSlackMs). Since each pass takes every item
// it meets, none writes its place. "x_open" reports the pass as a multiple of
// the opening alone (the goals: at most 2 at 10 items, at most 1.25 at
// 1,000), "relay_requests" the requests one pass makes.
//
// BM_MailboxPassFriendCards is the same pass for an account whose ten
// senders are its friends, each with a card on the relay: the pass then
// also asks again for their cards (refresh_friend_cards, up to
// kFriendCardsPerPass a pass). Set beside BM_MailboxPass of the same run,
// its x_open shows what the refresh adds to a pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

constexpr int kSenders = 10;
constexpr int kItems = 1000;

// TakeEverything handles every direct operation without effect.
class TakeEverything final : public DirectReceiver {
 public:
  ItemOutcome receive_dm_op(Engine&, UnlockedSession&, const envelope::EnvelopeBody&, RoomFoldCache&,
                            std::stop_token) override {
    return ItemOutcome::handled();
  }
  std::vector<EngineEvent> inbox_room_transport(Engine&, UnlockedSession&) override { return {}; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Sender: an identity the relay knows, with a one-device list and a
// profile card.
struct Sender {
  crypto::Ed25519KeyPair key;
  Id16 device{};
  Key32 x25519{};
  std::string username;
};

Sender register_sender(relay::RelayApi& api, const Key32& relay_id, int n) {
  Sender s{*crypto::Ed25519KeyPair::generate(), Id16{0x5e, static_cast<uint8_t>(n)}, Key32{},
           "sender" + std::to_string(n)};
  s.x25519.fill(static_cast<uint8_t>(n + 1));
  records::DeviceCert cert;
  cert.identity_key = s.key.public_key();
  cert.device_id = s.device;
  cert.olm_identity_key.fill(0x11);
  cert.olm_signing_key.fill(0x22);
  cert.issued_at_ms = 1'700'000'000'000;
  records::Registration reg;
  reg.identity_key = s.key.public_key();
  reg.x25519_key = s.x25519;
  reg.relay_id = relay_id;
  reg.device_cert = records::sign_record(records::label::kDeviceCert, cert, s.key);
  reg.username = *records::Username::parse(s.username);
  reg.registered_at = 1'700'000'000'000;
  check(api.post_account({}, records::sign_registration(reg, s.key)).has_value());
  auto challenge = api.post_auth_challenge({}, relay::AuthChallengeRequest{s.key.public_key(), s.device});
  check(challenge.has_value());
  relay::AuthChallenge answer{s.key.public_key(), s.device, challenge->relay_id, challenge->challenge,
                              challenge->expires_at_ms};
  auto session =
      api.post_auth_verify({}, records::sign_record(records::label::kAuthChallenge, answer, s.key));
  check(session.has_value());
  records::DeviceList list;
  list.identity_key = s.key.public_key();
  list.version = 1;
  list.active = {s.device};
  check(api.put_device_list({}, relay::KeyRef(session->token), records::sign_device_list(list, s.key))
            .has_value());
  records::ProfileCard card;
  card.identity_key = s.key.public_key();
  card.username = *records::Username::parse(s.username);
  card.x25519_key = s.x25519;
  card.display_name = "Sender " + std::to_string(n);
  card.issued_at_ms = 1'700'000'000'000;
  check(api.put_profile({}, relay::KeyRef(session->token), records::sign_record(records::label::kProfile, card, s.key))
            .has_value());
  return s;
}

struct Bench {
  // friends: the senders are the account's friends.
  explicit Bench(int items = kItems, bool friends = false) {
    auto started = test_relay::TestRelay::start();
    check(started.has_value());
    server = std::move(started).value();
    dir = (std::filesystem::temp_directory_path() / "orv-mailbox-bench-XXXXXX").string();
    check(mkdtemp(dir.data()) != nullptr);
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    auto client = relay::RelayHttpClient::create(config.relay_url);
    check(client.has_value());
    std::shared_ptr<relay::RelayApi> api = *client;
    engine = Engine::create(config, api, std::make_shared<SystemClock>());
    engine->set_mailbox_receivers(MailboxReceivers{nullptr, std::make_shared<TakeEverything>(), nullptr, nullptr, nullptr});

    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = "alice";
    record.device_id = Id16{0xd0};
    record.identity_indexes = {0};
    auto key = storage::create_vault(engine->file_system(), dir, "password", config.vault_kdf, record);
    check(key.has_value());
    auto id = identity::open_identity(engine->file_system(), dir, *key, record, 0);
    check(id.has_value());
    records::Registration reg;
    reg.identity_key = id->keys.identity_key();
    reg.x25519_key = id->keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(id->device_state, id->keys, id->device_id, now());
    reg.username = *records::Username::parse("alice");
    reg.registered_at = now();
    check(api->post_account({}, records::sign_registration(reg, id->keys.signing())).has_value());
    identity = id->keys.identity_key();
    x25519_secret = id->keys.x25519_secret().clone();
    const Key32 x25519 = id->keys.x25519_public_key();
    {
      SessionGuard guard = engine->lock_session();
      engine->install_session(
          guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
    }

    std::vector<Sender> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(register_sender(*api, server->relay_id(), i));
    if (friends) {
      SessionGuard guard = engine->lock_session();
      UnlockedSession& s = **engine->unlocked_session(guard);
      for (const Sender& sender : senders) {
        FriendEntry e;
        e.identity = sender.key.public_key();
        e.x25519_key = sender.x25519;
        e.username = sender.username;
        e.state = FriendState::kFriends;
        e.send_token = Key32{0x70, static_cast<uint8_t>(sender.device[1])};
        e.receive_token = Key32{0x71, static_cast<uint8_t>(sender.device[1])};
        check(put_friend(*s.identity().store, e).has_value());
      }
    }
    for (int i = 0; i < items; ++i) {
      const Sender& s = senders[static_cast<size_t>(i % kSenders)];
      envelope::payload::DirectOp op;
      op.copies.push_back(envelope::DeviceCiphertext{Id16{0xd0}, {envelope::OlmMessageKind::kNormal, Bytes(200, 7)}});
      auto sealed = envelope::seal_envelope(s.key, s.device, identity, x25519, now(), op);
      check(sealed.has_value());
      envelopes.push_back(std::move(sealed).value());
    }
    // A first pass publishes the device's keys, so the timed passes see
    // only the top-up's count.
    check(process_inbox(*engine).has_value());
  }
  ~Bench() {
    engine.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  static uint64_t now() { return SystemClock::instance().now_unix_ms(); }

  void fill() {
    for (const Bytes& e : envelopes) check(server->inject_mailbox_item(identity, now(), false, e) != 0);
  }

  std::unique_ptr<test_relay::TestRelay> server;
  std::string dir;
  std::shared_ptr<Engine> engine;
  Key32 identity{};
  crypto::X25519SecretKey x25519_secret;
  std::vector<Bytes> envelopes;
};

// relay_requests counts every request the relay has received.
uint64_t relay_requests(const test_relay::TestRelay& server) {
  uint64_t n = server.unrouted_requests();
  for (size_t i = 0; i < test_relay::kRouteCount; ++i)
    n += server.requests(static_cast<test_relay::RouteId>(i));
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_OpenEnvelopes(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const Bytes& e : b.envelopes) {
      auto opened = envelope::open_envelope(b.identity, b.x25519_secret, Bench::now(), e);
      check(opened.has_value());
      benchmark::DoNotOptimize(opened);
    }
  }
}
BENCHMARK(BM_OpenEnvelopes)->Arg(10)->Arg(100)->Arg(kItems)->Unit(benchmark::kMillisecond);

void mailbox_pass(benchmark::State& state, bool friends) {
  Bench b(static_cast<int>(state.range(0)), friends);
  double open = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& e : b.envelopes) {
      check(envelope::open_envelope(b.identity, b.x25519_secret, Bench::now(), e).has_value());
    }
    open = std::min(open, seconds_since(t0));
  }
  double total = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.fill();
    const uint64_t before = relay_requests(*b.server);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = process_inbox(*b.engine);
    total += seconds_since(t0);
    check(r.has_value());
    state.PauseTiming();
    requests += relay_requests(*b.server) - before;
    check(b.server->mailbox_sequences(b.identity).empty());
    state.ResumeTiming();
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["x_open"] = total / passes / open;
  state.counters["relay_requests"] = static_cast<double>(requests) / passes;
}

void BM_MailboxPass(benchmark::State& state) { mailbox_pass(state, false); }
BENCHMARK(BM_MailboxPass)->Arg(10)->Arg(100)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_MailboxPassFriendCards(benchmark::State& state) { mailbox_pass(state, true); }
BENCHMARK(BM_MailboxPassFriendCards)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
