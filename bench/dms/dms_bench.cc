// Direct messages through the test relay in this process on 127.0.0.1,
// beside what they are made of.
//
// Send: 1,000 messages from Alice to Bob through post_op (the sessions open
// before the run, Alice keeps a copy of her own device list, as a running
// program does) beside the baseline, which makes the post's own requests
// and writes with nothing around them: raw Olm encryption and decryption of
// the same encoded operations; per message the three requests a post makes
// (GET Bob's device list, POST one envelope-sized body to Bob's mailbox
// with Alice's delivery token, GET Alice's key counts); and per message
// the post's three writes, each its own transaction as in the post: one
// three-entry batch (the clock, the kept device list, the advanced
// session), one operation appended to a room of its own, and one entry the
// size of the note of the account's own copy. The two sides take turns,
// kRound messages at a time. "x_baseline" is the post over the baseline;
// the goal is at most 1.5. "relay_requests_per_dm" counts the requests the
// relay took during the posts, per post.
//
// Receive: the same 1,000 envelopes, already opened, through receive_dm_op
// with one fold cache, as one mailbox pass takes them, beside raw Olm
// decryption of the same messages plus one three-entry write batch each.
// Goal: at most 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/direct/dms/receive.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/messaging/olm/account.h"
#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

constexpr int kMessages = 1000;
// The send bench times posts and baseline in turns of this many messages.
constexpr int kRound = 50;

void check(bool ok) {
  if (!ok) std::abort();
}

// relay_requests counts every request the relay has received.
uint64_t relay_requests(const test_relay::TestRelay& server) {
  uint64_t n = server.unrouted_requests();
  for (size_t i = 0; i < test_relay::kRouteCount; ++i) n += server.requests(static_cast<test_relay::RouteId>(i));
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Key32 random_key() {
  Key32 k{};
  auto r = crypto::random_secret<32>();
  check(r.has_value());
  std::copy(r->span().begin(), r->span().end(), k.begin());
  return k;
}

Bytes message_body(int n) {
  const std::string text = "message number " + std::to_string(n) + " with a little more text to carry";
  return Bytes(text.begin(), text.end());
}

// Peer: one registered installation with its device list and keys on the
// relay, unlocked.
struct Peer {
  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }

  Peer(test_relay::TestRelay& server, const std::string& name) {
    dir = (std::filesystem::temp_directory_path() / ("orv-dms-bench-" + name + "-XXXXXX")).string();
    check(mkdtemp(dir.data()) != nullptr);
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = server.base_url();
    config.relay_id = server.relay_id();
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    auto client = relay::RelayHttpClient::create(config.relay_url);
    check(client.has_value());
    engine = Engine::create(config, *client, std::make_shared<SystemClock>());
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = name;
    record.device_id = *crypto::random_array<16>();
    record.identity_indexes = {0};
    auto key = storage::create_vault(engine->file_system(), dir, "password", config.vault_kdf, record);
    check(key.has_value());
    auto id = identity::open_identity(engine->file_system(), dir, *key, record, 0);
    check(id.has_value());
    const uint64_t now = SystemClock::instance().now_unix_ms();
    records::Registration reg;
    reg.identity_key = id->keys.identity_key();
    reg.x25519_key = id->keys.x25519_public_key();
    reg.relay_id = server.relay_id();
    reg.device_cert = identity::issue_device_cert(id->device_state, id->keys, id->device_id, now);
    reg.username = *records::Username::parse(name);
    reg.registered_at = now;
    check(engine->relay().post_account({}, records::sign_registration(reg, id->keys.signing())).has_value());
    identity = id->keys.identity_key();
    x25519 = id->keys.x25519_public_key();
    device = id->device_id;
    {
      SessionGuard guard = engine->lock_session();
      engine->install_session(guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
    }
    with_session([&](UnlockedSession& s) {
      // Published as the program publishes its list, which keeps a copy:
      // posts seal the account's own copies for that kept list, as they do
      // in a running program, whose every pass brings the copy up to date.
      records::DeviceList list;
      list.identity_key = identity;
      list.version = 1;
      list.active = {device};
      check(sync_own_device_list(*engine, s, list, {}).has_value());
      check(publish_key_packages(*engine, s, KeyPlan{kOneTimeKeyTarget, 0, false}, {}).has_value());
    });
  }
  ~Peer() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  void befriend(const Peer& other, const Key32& send, const Key32& receive_secret) {
    with_session([&](UnlockedSession& s) {
      FriendEntry e;
      e.identity = other.identity;
      e.x25519_key = other.x25519;
      e.username = "friend";
      e.state = FriendState::kFriends;
      e.send_token = send;
      e.receive_token = records::derive_bearer_token(receive_secret);
      check(put_friend(*s.identity().store, e).has_value());
      check(publish_mailbox_tokens(*engine, s).has_value());
    });
  }

  std::string dir;
  std::shared_ptr<Engine> engine;
  Key32 identity{};
  Key32 x25519{};
  Id16 device{};
};

// World: the relay, Alice and Bob as friends, one message already sent so
// that Alice holds a session for Bob's device.
struct World {
  World() {
    server = *test_relay::TestRelay::start();
    alice = std::make_unique<Peer>(*server, "alice");
    bob = std::make_unique<Peer>(*server, "bob");
    const Key32 to_bob = random_key();
    const Key32 to_alice = random_key();
    alice->befriend(*bob, to_bob, to_alice);
    bob->befriend(*alice, to_alice, to_bob);
    room = rooms::dm_room_id(alice->identity, bob->identity);
    send_token = to_bob;
    post(0);
    check(take_bob_mailbox().size() == 1);
  }
  ~World() {
    alice.reset();
    bob.reset();
    server.reset();
  }

  void post(int n) {
    check(post_message(*alice->engine, room, message_body(n), std::nullopt, {}).has_value());
  }

  // take_bob_mailbox reads and opens everything in Bob's mailbox, then
  // acknowledges it.
  std::vector<envelope::EnvelopeBody> take_bob_mailbox() {
    return bob->with_session([&](UnlockedSession& s) {
      const identity::IdentityContext& id = s.identity();
      auto token = bob->engine->session_cache().relay_session_token({}, id.keys, id.device_id, false);
      check(token.has_value());
      std::vector<envelope::EnvelopeBody> out;
      std::vector<uint64_t> seqs;
      uint64_t after = 0;
      for (;;) {
        auto page = bob->engine->relay().get_mailbox({}, relay::KeyRef(token->span()), after);
        check(page.has_value());
        if (page->items.empty()) break;
        for (const relay::MailboxItem& item : page->items) {
          auto body = envelope::open_envelope(id.keys.identity_key(), id.keys.x25519_secret(),
                                              SystemClock::instance().now_unix_ms(), item.body);
          check(body.has_value());
          out.push_back(std::move(body).value());
          last_envelope = item.body;
          seqs.push_back(item.sequence);
          after = item.sequence;
        }
      }
      for (size_t i = 0; i < seqs.size(); i += 100) {
        const size_t n = std::min<size_t>(100, seqs.size() - i);
        check(bob->engine->relay()
                  .post_mailbox_ack({}, relay::KeyRef(token->span()), std::span<const uint64_t>(seqs.data() + i, n))
                  .has_value());
      }
      return out;
    });
  }

  std::unique_ptr<test_relay::TestRelay> server;
  std::unique_ptr<Peer> alice;
  std::unique_ptr<Peer> bob;
  Id16 room{};
  Key32 send_token{};
  Bytes last_envelope;  // the sealed body of the last item taken
};

// OlmPair: two sessions of one chain, as between Alice and a Bob who has
// not answered yet (every message a pre-key message).
struct OlmPair {
  olm::Account a = *olm::Account::create();
  olm::Account b = *olm::Account::create();
  std::optional<olm::Session> out;
  std::optional<olm::Session> in;
  OlmPair() {
    check(b.generate_one_time_keys(1).has_value());
    out.emplace(*a.create_outbound_session(b.curve25519_key(), b.unpublished_one_time_keys()[0].key));
    auto first = out->encrypt(Bytes{1});
    check(first.has_value());
    auto inbound = b.create_inbound_session(*olm::PreKeyMessage::parse(first->bytes));
    check(inbound.has_value());
    in.emplace(std::move(inbound->session));
  }
};

// encoded_ops: the versioned operations the posts carry, stamped alike.
std::vector<Bytes> encoded_ops(const World& w) {
  std::vector<Bytes> out;
  for (int i = 0; i < kMessages; ++i) {
    records::RoomOp op;
    op.stamp = records::Stamp{SystemClock::instance().now_unix_ms(), static_cast<uint32_t>(i), w.alice->device};
    op.room = w.room;
    op.author = w.alice->identity;
    op.kind = records::room_op::Message{message_body(i), std::nullopt, {}};
    out.push_back(records::encode_room_op(op));
  }
  return out;
}

void BM_SendDms(benchmark::State& state) {
  World w;
  const std::vector<Bytes> ops = encoded_ops(w);
  const Id16 own_room = *crypto::random_array<16>();
  double post = 0;
  double olm_s = 0;
  double requests_s = 0;
  double writes_s = 0;
  uint64_t post_requests = 0;
  for (auto _ : state) {
    OlmPair olm;
    const double post_before = post;
    // The posts and the baseline take turns, a round of each at a time, so
    // that a busy spell of the machine or its disk falls on both sides.
    for (int first = 0; first < kMessages; first += kRound) {
      const int last = std::min(first + kRound, kMessages);
      const uint64_t requests_before = relay_requests(*w.server);
      auto t0 = std::chrono::steady_clock::now();
      for (int i = first; i < last; ++i) w.post(i + 1);
      post += seconds_since(t0);
      post_requests += relay_requests(*w.server) - requests_before;

      t0 = std::chrono::steady_clock::now();
      for (int i = first; i < last; ++i) {
        auto m = olm.out->encrypt(ops[static_cast<size_t>(i)]);
        check(m.has_value());
        auto plain = olm.in->decrypt(m->type, m->bytes);
        check(plain.has_value());
        benchmark::DoNotOptimize(plain);
      }
      olm_s += seconds_since(t0);
      requests_s += w.alice->with_session([&](UnlockedSession& s) {
        const identity::IdentityContext& id = s.identity();
        auto token = w.alice->engine->session_cache().relay_session_token({}, id.keys, id.device_id, false);
        check(token.has_value());
        relay::RelayApi& relay = w.alice->engine->relay();
        auto t = std::chrono::steady_clock::now();
        for (int i = first; i < last; ++i) {
          auto list = relay.get_device_list({}, w.bob->identity);
          check(list.has_value() && list->has_value());
          check(relay.post_mailbox_delivery({}, w.bob->identity, relay::KeyRef(w.send_token), w.last_envelope)
                    .has_value());
          auto counts = relay.get_key_package_count({}, relay::KeyRef(token->span()));
          check(counts.has_value());
          benchmark::DoNotOptimize(counts);
        }
        return seconds_since(t);
      });
      writes_s += w.alice->with_session([&](UnlockedSession& s) {
        storage::Store& store = *s.identity().store;
        auto t = std::chrono::steady_clock::now();
        for (int i = first; i < last; ++i) {
          const Bytes key{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
          const Bytes& value = ops[static_cast<size_t>(i)];
          storage::WriteBatch batch;
          batch.add_put("bench-clock", key, value);
          batch.add_put("bench-list", key, value);
          batch.add_put("bench-session", key, value);
          check(store.commit_batch(batch).has_value());
          records::RoomOp op;
          op.stamp = records::Stamp{SystemClock::instance().now_unix_ms(), static_cast<uint32_t>(i), w.alice->device};
          op.room = own_room;
          op.author = w.alice->identity;
          op.kind = records::room_op::Message{message_body(i), std::nullopt, {}};
          check(store.append_op(op).has_value());
          // The note of the account's own copy, sealed for the kept own
          // list: the operation with the list version and a time in front.
          Bytes note(12, 0x01);
          note.insert(note.end(), value.begin(), value.end());
          check(store.kv_put("bench-own-copy", key, note).has_value());
        }
        return seconds_since(t);
      });
    }
    // The reported time is the posts' alone.
    state.SetIterationTime(post - post_before);
  }
  const double baseline = olm_s + requests_s + writes_s;
  state.counters["olm_ms"] = olm_s * 1e3;
  state.counters["requests_ms"] = requests_s * 1e3;
  state.counters["writes_ms"] = writes_s * 1e3;
  state.counters["per_dm_ms"] = post * 1e3 / kMessages;
  state.counters["baseline_per_dm_ms"] = baseline * 1e3 / kMessages;
  state.counters["x_baseline"] = post / baseline;
  state.counters["relay_requests_per_dm"] = static_cast<double>(post_requests) / kMessages;
}
BENCHMARK(BM_SendDms)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_ReceiveDms(benchmark::State& state) {
  World w;
  for (int i = 1; i <= kMessages; ++i) w.post(i);
  const std::vector<envelope::EnvelopeBody> bodies = w.take_bob_mailbox();
  check(bodies.size() == static_cast<size_t>(kMessages));
  const std::vector<Bytes> ops = encoded_ops(w);
  double receive = 0;
  double baseline = 0;
  for (auto _ : state) {
    receive = w.bob->with_session([&](UnlockedSession& s) {
      auto t0 = std::chrono::steady_clock::now();
      // One mailbox pass takes them all, with one fold cache.
      RoomFoldCache folds;
      for (const envelope::EnvelopeBody& b : bodies) {
        ItemOutcome outcome = receive_dm_op(*w.bob->engine, s, b, folds);
        check(outcome.kind == ItemOutcome::Kind::kHandled && outcome.events.size() == 1);
      }
      return seconds_since(t0);
    });

    state.PauseTiming();
    OlmPair olm;
    std::vector<olm::EncryptedMessage> sealed;
    for (const Bytes& op : ops) sealed.push_back(*olm.out->encrypt(op));
    double olm_s = 0;
    {
      auto t0 = std::chrono::steady_clock::now();
      for (const olm::EncryptedMessage& m : sealed) {
        auto plain = olm.in->decrypt(m.type, m.bytes);
        check(plain.has_value());
        benchmark::DoNotOptimize(plain);
      }
      olm_s = seconds_since(t0);
    }
    double batches_s = w.bob->with_session([&](UnlockedSession& s) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kMessages; ++i) {
        const Bytes key{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        storage::WriteBatch batch;
        batch.add_put("bench-a", key, ops[static_cast<size_t>(i)]);
        batch.add_put("bench-b", key, ops[static_cast<size_t>(i)]);
        batch.add_put("bench-c", key, ops[static_cast<size_t>(i)]);
        check(s.identity().store->commit_batch(batch).has_value());
      }
      return seconds_since(t0);
    });
    baseline = olm_s + batches_s;
    state.counters["olm_ms"] = olm_s * 1e3;
    state.counters["batches_ms"] = batches_s * 1e3;
    state.ResumeTiming();
  }
  state.counters["per_dm_ms"] = receive * 1e3 / kMessages;
  state.counters["baseline_per_dm_ms"] = baseline * 1e3 / kMessages;
  state.counters["x_baseline"] = receive / baseline;
}
BENCHMARK(BM_ReceiveDms)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
