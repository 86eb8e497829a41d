// ConversationWorld: real engines over the test relay on 127.0.0.1 set up
// the way the group conversations find their peers: every device registered
// with the relay, each identity's signed device list published and each
// device's key packages uploaded, and friendships with real X25519 keys and
// delivery tokens on both sides, published to the relay, so that Welcomes
// travel as sealed envelopes and are joined by the real mailbox pass.
//
// The relay keeps each mailbox item until every device of the identity has
// acknowledged it, so each device of an identity reads every item.
//
// Used from one test thread; each call takes the member's session lock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/engine/testing/group_driver.h"
#include "core/records/signing.h"
#include "core/relay/records_error.h"

namespace orv::engine::testing {

// AckSwitch passes everything on; tests use it to look at or shorten what
// passes.
class AckSwitch final : public ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  // With a page limit set, group stream pages hold at most that many items.
  relay::RelayResult<std::vector<GroupStreamItem>> get_group_messages(std::stop_token stop, const Id16& group,
                                                                      KeyRef read_key, uint64_t after) override {
    if (before_call) before_call(test_relay::RouteId::kGetGroupMessages);
    auto page = ForwardingRelay::get_group_messages(stop, group, read_key, after);
    const size_t limit = page_limit.load();
    if (page && limit > 0 && page->size() > limit) page->resize(limit);
    if (page && bend_page) bend_page(*page);
    return page;
  }
  // before_group_post, when set, runs once before the next group message
  // post is sent (and is then cleared).
  relay::RelayResult<GroupPostReceipt> post_group_message(std::stop_token stop, const Id16& group, KeyRef post_key,
                                                          ByteView message) override {
    std::function<void()> hook = std::move(before_group_post);
    before_group_post = nullptr;
    if (hook) hook();
    return ForwardingRelay::post_group_message(stop, group, post_key, message);
  }
  relay::RelayResult<GroupPostReceipt> post_group_commit(std::stop_token stop, const Id16& group, KeyRef post_key,
                                                         const GroupCommit& commit) override {
    if (before_call) before_call(test_relay::RouteId::kPostGroupCommit);
    return ForwardingRelay::post_group_commit(stop, group, post_key, commit);
  }
  relay::RelayResult<void> post_mailbox_delivery(std::stop_token stop, const Key32& recipient, KeyRef mailbox_token,
                                                 ByteView envelope) override {
    if (before_call) before_call(test_relay::RouteId::kPostMailboxDelivery);
    return ForwardingRelay::post_mailbox_delivery(stop, recipient, mailbox_token, envelope);
  }
  std::atomic<size_t> page_limit{0};
  // bend_page, while set, changes every group stream page this device is
  // served (a relay that keeps items from this device alone, for good).
  std::function<void(std::vector<GroupStreamItem>&)> bend_page;
  std::function<void()> before_group_post;
  // before_call, while set, runs before every group stream read, group
  // commit post and mailbox delivery with that call's route, so that a
  // test can look at what the device had stored by then.
  std::function<void(test_relay::RouteId)> before_call;
};

// refusal is a fault answering status with the relay's refusal code.
inline test_relay::FaultMode refusal(uint16_t status, records::RelayErrorCode code) {
  return test_relay::FaultMode::with_status(status, relay::encode_refusal(code, "refused"));
}

// locked runs f(engine, session) under m's session lock.
template <typename F>
auto locked(GroupMember& m, F&& f) {
  return m.with_session([&](UnlockedSession& s) { return f(*m.engine, s); });
}

struct ConversationWorld {
  explicit ConversationWorld(size_t identities) {
    test_relay::Options options;
    options.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
    for (size_t i = 0; i < identities; ++i) add_device(std::string("person_") + char('a' + i));
  }

  // add_device makes a registered device: of a new identity, or another
  // device of `same`'s identity. Publish and befriend afterwards.
  GroupMember& add_device(const std::string& username, GroupMember* same = nullptr) {
    auto m = std::make_unique<GroupMember>();
    if (same) m->seed = same->seed.clone();
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    auto acks = std::make_shared<AckSwitch>(std::move(made).value());
    EngineConfig config;
    config.data_dir = m->dir->path();
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = kTestKdf;
    m->engine = Engine::create(std::move(config), acks, clock);
    const Id16 device{static_cast<uint8_t>(0xd0 + devices.size()), 0x01};
    SessionGuard guard = m->engine->lock_session();
    UnlockedSession session = make_session(*m->engine, m->seed, 0, device);
    m->identity = session.identity().keys.identity_key();
    m->device = session.identity().device_id;
    register_device(*m->engine, session, same ? usernames[same->identity] : username);
    m->engine->install_session(guard, std::move(session));
    guard.release();
    usernames[m->identity] = same ? usernames[same->identity] : username;
    ack_switches[m.get()] = acks;
    devices.push_back(std::move(m));
    return *devices.back();
  }

  void register_device(Engine& engine, UnlockedSession& s, const std::string& username) {
    records::Registration reg;
    reg.identity_key = s.identity().keys.identity_key();
    reg.x25519_key = s.identity().keys.x25519_public_key();
    reg.relay_id = server->relay_id();
    reg.device_cert = identity::issue_device_cert(s.identity().device_state, s.identity().keys,
                                                  s.identity().device_id, clock->now_unix_ms());
    reg.username = *records::Username::parse(username);
    reg.registered_at = clock->now_unix_ms();
    auto posted = engine.relay().post_account({}, records::sign_registration(reg, s.identity().keys.signing()));
    if (!posted) ADD_FAILURE() << "registration: " << relay::to_string(posted.error());
  }

  // restart drops m's engine and opens the installation again from its
  // files over the same relay client, as the program does after a quit:
  // what the engine held in memory is gone, what it wrote is read back.
  void restart(GroupMember& m) {
    m.engine.reset();
    EngineConfig config;
    config.data_dir = m.dir->path();
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = kTestKdf;
    m.engine = Engine::create(std::move(config), ack_switches[&m], clock);
    SessionGuard guard = m.engine->lock_session();
    m.engine->install_session(guard, make_session(*m.engine, m.seed, 0, m.device));
  }

  // store_path is m's identity database file, for tests that change it
  // through a connection of their own.
  static std::string store_path(const GroupMember& m) {
    return m.dir->path() + "/" + storage::Store::db_file_name(0);
  }

  // devices_of lists the devices of m's identity.
  std::vector<GroupMember*> devices_of(const GroupMember& m) {
    std::vector<GroupMember*> out;
    for (auto& d : devices) {
      if (d->identity == m.identity) out.push_back(d.get());
    }
    return out;
  }

  // publish_list signs and publishes m's identity's list with its devices
  // (`revoked` listed as revoked instead of active).
  void publish_list(GroupMember& m, const std::vector<Id16>& revoked = {}) {
    records::DeviceList list;
    list.identity_key = m.identity;
    list.version = ++list_versions[m.identity];
    for (GroupMember* d : devices_of(m)) {
      if (std::find(revoked.begin(), revoked.end(), d->device) != revoked.end()) {
        list.revoked.push_back(d->device);
      } else {
        list.active.push_back(d->device);
      }
    }
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) -> EngineResult<void> {
      const auto signed_list = records::sign_device_list(list, s.identity().keys.signing());
      auto put = with_token_retry(m.engine->session_cache(), {}, s.identity().keys, s.identity().device_id,
                                  [&](relay::KeyRef t) { return m.engine->relay().put_device_list({}, t, signed_list); });
      if (!put) return Err(engine_error_from_relay(put.error()));
      return Ok();
    }).has_value());
  }

  // upload_packages has device m put `count` fresh key packages on the relay.
  static void upload_packages(GroupMember& m, uint32_t count) {
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
      return publish_key_packages(*m.engine, s, KeyPlan{0, count, false}, {});
    }).has_value());
  }

  // publish_all publishes every identity's list and two key packages for
  // every device.
  void publish_all() {
    std::vector<Key32> done;
    for (auto& d : devices) {
      if (std::find(done.begin(), done.end(), d->identity) == done.end()) {
        publish_list(*d);
        done.push_back(d->identity);
      }
      upload_packages(*d, 2);
    }
  }

  // befriend makes a and b established friends on all their devices, with
  // real keys and delivery tokens, and publishes both identities' tokens.
  void befriend(GroupMember& a, GroupMember& b, FriendState a_state = FriendState::kFriends,
                FriendState b_state = FriendState::kFriends) {
    const SecretArray<32> a_to_b = *crypto::random_secret<32>();
    const SecretArray<32> b_to_a = *crypto::random_secret<32>();
    write_entries(a, b, a_to_b, b_to_a, a_state);
    write_entries(b, a, b_to_a, a_to_b, b_state);
    publish_tokens(a);
    publish_tokens(b);
  }

  void write_entries(GroupMember& self, GroupMember& other, const SecretArray<32>& send,
                     const SecretArray<32>& receive, FriendState state) {
    FriendEntry e;
    e.identity = other.identity;
    e.x25519_key = other.with_session([](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
    e.username = usernames[other.identity];
    e.state = state;
    Key32 send_key{};
    std::copy(send.span().begin(), send.span().end(), send_key.begin());
    e.send_token = send_key;
    e.receive_token = records::derive_bearer_token(receive.span());
    e.updated_ms = clock->now_unix_ms();
    // Every device of self gets the same entry, so their lists agree: none
    // of them sends its whole list to the others, only to a device added
    // later.
    OwnFriendsWhole agreed;
    for (GroupMember* d : devices_of(self)) agreed.devices.push_back(d->device);
    for (GroupMember* d : devices_of(self)) {
      ASSERT_TRUE(d->with_session([&](UnlockedSession& s) -> EngineResult<void> {
        ORV_TRY(put_friend(*s.identity().store, e));
        if (!s.identity().store->kv_put(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey), agreed.to_versioned())) {
          return Err(EngineError::storage());
        }
        return Ok();
      }).has_value());
    }
  }

  void publish_tokens(GroupMember& m) {
    for (GroupMember* d : devices_of(m)) {
      ASSERT_TRUE(d->with_session([&](UnlockedSession& s) { return publish_mailbox_tokens(*d->engine, s); }).has_value());
    }
  }

  void befriend_all() {
    std::vector<GroupMember*> firsts;
    for (auto& d : devices) {
      bool seen = false;
      for (GroupMember* f : firsts) seen = seen || f->identity == d->identity;
      if (!seen) firsts.push_back(d.get());
    }
    for (size_t i = 0; i < firsts.size(); ++i) {
      for (size_t j = i + 1; j < firsts.size(); ++j) befriend(*firsts[i], *firsts[j]);
    }
  }

  // mailbox_pass runs m's real mailbox pass.
  std::vector<EngineEvent> mailbox_pass(GroupMember& m) {
    auto events = process_inbox(*m.engine);
    EXPECT_TRUE(events.has_value()) << (events ? "" : std::string(events.error().code()));
    return events ? std::move(events).value() : std::vector<EngineEvent>{};
  }

  GroupMember& operator[](size_t i) { return *devices[i]; }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<test_relay::TestRelay> server;
  std::vector<std::unique_ptr<GroupMember>> devices;
  std::map<Key32, std::string> usernames;
  std::map<Key32, uint64_t> list_versions;
  std::map<GroupMember*, std::shared_ptr<AckSwitch>> ack_switches;
};

}  // namespace orv::engine::testing
