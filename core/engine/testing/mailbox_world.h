// Mailbox-pass tests: the real test relay on 127.0.0.1, installations
// (engines over their own data folders, reached through the real HTTP
// client) whose identities are registered with a published device list,
// and receivers that record what the pass handed them.
//
// MailPeer is one installation. Besides receiving (its engine runs the
// pass), it seals any payload to another installation with a chosen sent
// time and sending device, and delivers it through the relay or puts it
// straight into a mailbox with a chosen received time.
//
// FakeReceivers stands for all four receivers; each call is logged as one
// readable line ("dm 4", "friend 0", "trust-item 17", "save-book") and
// answers what the test set.
//
// Thread contract: a world belongs to the test's thread; the fakes are
// called under the engine's session lock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/seams/receivers.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/testing/traffic_fakes.h"
#include "core/identity/device_records.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "test-relay/test_relay.h"

namespace orv::engine::testing {

using RelayWrap = std::function<std::shared_ptr<relay::RelayApi>(std::shared_ptr<relay::RelayApi>)>;

// FakeReceivers: every receiver of the pass in one double.
class FakeReceivers final : public FriendReceiver,
                            public DirectReceiver,
                            public WelcomeReceiver,
                            public JoinRequestReceiver {
 public:
  explicit FakeReceivers(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}

  // What each receiver answers (events of a handled item come from
  // handled_events).
  std::optional<EngineError> friend_error;
  bool friend_changes_book = false;
  bool friend_changes_tokens = false;
  ItemOutcome::Kind dm = ItemOutcome::Kind::kHandled;
  ItemOutcome::Kind welcome = ItemOutcome::Kind::kHandled;
  std::optional<EngineError> join_error;
  bool trust_item_changes_book = false;
  std::optional<TrustEvent> trust_item_event;
  bool save_fails = false;
  bool tokens_out_of_date = false;
  std::vector<TrustPeer> owed;
  std::vector<EngineEvent> transport_events;
  // handled_events is what a handled direct operation or Welcome causes.
  std::function<std::vector<EngineEvent>(const envelope::EnvelopeBody&)> handled_events =
      [](const envelope::EnvelopeBody&) { return std::vector<EngineEvent>{}; };

  MailboxReceivers as_receivers(std::shared_ptr<FakeReceivers> self) {
    // No account watch: the pass's own steps are what these tests follow.
    return MailboxReceivers{self, self, self, self, nullptr};
  }

  // FriendReceiver
  Result<std::unique_ptr<PassTrustBook>, EngineError> load_trust_book(Engine&,
                                                                      UnlockedSession&) override {
    log_->add("load-book");
    return std::make_unique<PassTrustBook>();
  }
  Result<void, EngineError> save_trust_book(Engine&, UnlockedSession&,
                                            const PassTrustBook&) override {
    log_->add("save-book");
    if (save_fails) return Err(EngineError::storage());
    return Ok();
  }
  void apply_trust_book(Engine&, UnlockedSession&, const PassTrustBook&) override {
    log_->add("apply-book");
  }
  TrustItemOutcome handle_mailbox_trust_item(Engine&, UnlockedSession&, PassTrustBook&,
                                             const relay::MailboxItem& item) override {
    log_->add("trust-item " + std::to_string(item.sequence));
    return TrustItemOutcome{trust_item_event, trust_item_changes_book};
  }
  Result<FriendPayloadOutcome, EngineError> receive_friend_payload(
      Engine&, UnlockedSession&, PassTrustBook&, uint64_t seq,
      const envelope::EnvelopeBody& body) override {
    log_->add("friend " + std::to_string(body.payload.index()) + " " + std::to_string(seq));
    if (friend_error) return Err(*friend_error);
    FriendPayloadOutcome out;
    out.events.emplace_back(event::FriendRemoved{body.sender});
    out.book_changed = friend_changes_book;
    out.tokens_changed = friend_changes_tokens;
    return out;
  }
  bool mailbox_tokens_out_of_date(Engine&, UnlockedSession&) override {
    log_->add("tokens-out-of-date?");
    return tokens_out_of_date;
  }
  void mark_mailbox_tokens_out_of_date(Engine&, UnlockedSession&) override {
    log_->add("mark-tokens");
  }
  void publish_mailbox_tokens(Engine&, UnlockedSession&, std::stop_token) override {
    log_->add("publish-tokens");
  }
  std::vector<TrustPeer> trust_peers(const PassTrustBook&) override {
    log_->add("trust-peers");
    return owed;
  }
  Result<Bytes, EngineError> make_trust_token(Engine&, UnlockedSession&, PassTrustBook&,
                                              const TrustPeer& peer, std::stop_token) override {
    log_->add("make-token " + std::to_string(peer.identity[0]));
    return Bytes{0x70, peer.identity[0]};
  }
  Result<void, EngineError> send_trust_envelope(Engine&, UnlockedSession&, const TrustPeer& peer,
                                                records::TrustMessage message,
                                                std::stop_token) override {
    const auto* token = std::get_if<records::trust_message::Token>(&message);
    log_->add("send-token " + std::to_string(peer.identity[0]) +
              (token ? " " + std::to_string(token->token.size()) : " not-a-token"));
    return Ok();
  }
  bool clear_trust_owed(PassTrustBook&, const records::Key32& peer) override {
    log_->add("clear-owed " + std::to_string(peer[0]));
    return true;
  }

  // DirectReceiver
  ItemOutcome receive_dm_op(Engine&, UnlockedSession&, const envelope::EnvelopeBody& body, RoomFoldCache&,
                            std::stop_token) override {
    log_->add("dm");
    return outcome(dm, body);
  }
  std::vector<EngineEvent> inbox_room_transport(Engine&, UnlockedSession&) override {
    log_->add("transport");
    return transport_events;
  }

  // WelcomeReceiver
  ItemOutcome join_group_from_welcome(Engine&, UnlockedSession&, const envelope::EnvelopeBody& body,
                                      std::stop_token) override {
    log_->add("welcome");
    return outcome(welcome, body);
  }
  void expire_pending_joins(Engine&, UnlockedSession&) override { log_->add("expire-joins"); }

  // JoinRequestReceiver
  Result<void, EngineError> handle_join_request(Engine&, UnlockedSession&,
                                                std::vector<EngineEvent>&,
                                                const envelope::EnvelopeBody&,
                                                std::stop_token) override {
    log_->add("join");
    if (join_error) return Err(*join_error);
    return Ok();
  }

 private:
  ItemOutcome outcome(ItemOutcome::Kind kind, const envelope::EnvelopeBody& body) {
    if (kind == ItemOutcome::Kind::kHandled) return ItemOutcome::handled(handled_events(body));
    return ItemOutcome{kind, {}};
  }
  std::shared_ptr<StepLog> log_;
};

// MailPeer: one installation on the test relay.
class MailPeer {
 public:
  MailPeer(test_relay::TestRelay& server, std::shared_ptr<TestClock> clock, std::string_view username,
           RelayWrap wrap = {})
      : server_(server), clock_(std::move(clock)) {
    open(username, std::move(wrap), true);
  }

  // A second installation of `first`'s identity: the same seed, a device of
  // its own, registered again under the same username. It publishes no
  // device list: the first installation's list names it (publish_devices).
  MailPeer(test_relay::TestRelay& server, std::shared_ptr<TestClock> clock, std::string_view username,
           const MailPeer& first)
      : server_(server), clock_(std::move(clock)), seed_(first.seed_.clone()) {
    open(username, {}, false);
  }

 private:
  void open(std::string_view username, RelayWrap wrap, bool publish) {
    auto made = relay::RelayHttpClient::create(server_.base_url());
    if (!made) std::abort();
    client_ = std::move(made).value();
    api_ = client_;
    if (wrap) api_ = wrap(api_);
    create_engine();
    SessionGuard guard = engine_->lock_session();
    UnlockedSession session = make_session(*engine_, seed_, 0, random_device());
    identity_ = session.identity().keys.identity_key();
    x25519_ = session.identity().keys.x25519_public_key();
    device_ = session.identity().device_id;
    register_identity(session, username);
    engine_->install_session(guard, std::move(session));
    guard.release();
    if (publish) publish_devices({}, {});
  }

  void create_engine() {
    EngineConfig config;
    config.data_dir = dir_.path();
    config.relay_url = server_.base_url();
    config.relay_id = server_.relay_id();
    config.vault_kdf = kTestKdf;
    engine_ = Engine::create(std::move(config), api_, clock_);
  }

 public:
  // restart drops the engine and opens the installation again from its
  // files, as the program does after a crash or a quit: what the engine
  // held in memory is gone, what it wrote is read back. The relay keeps
  // the registration, keys and device list published before.
  void restart() {
    engine_.reset();
    create_engine();
    SessionGuard guard = engine_->lock_session();
    engine_->install_session(guard, make_session(*engine_, seed_, 0, device_));
  }

  // with_session runs f(UnlockedSession&) under the session lock.
  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine_->lock_session();
    return f(**engine_->unlocked_session(guard));
  }

  Engine& engine() { return *engine_; }
  std::shared_ptr<Engine> engine_handle() { return engine_; }
  // store_path is the identity's database file, for tests that change it
  // through a connection of their own.
  std::string store_path() const { return dir_.path() + "/" + storage::Store::db_file_name(0); }
  const Key32& identity() const { return identity_; }
  const Key32& x25519() const { return x25519_; }
  const Id16& device() const { return device_; }

  // publish_devices puts a newer device list on the relay: this device and
  // `more` active, `revoked` revoked.
  void publish_devices(std::vector<Id16> more, std::vector<Id16> revoked) {
    records::DeviceList body;
    body.identity_key = identity_;
    body.version = ++list_version_;
    body.active.push_back(device_);
    body.active.insert(body.active.end(), more.begin(), more.end());
    body.revoked = std::move(revoked);
    with_session([&](UnlockedSession& s) {
      auto list = records::sign_device_list(body, s.identity().keys.signing());
      auto token = engine_->session_cache().relay_session_token({}, s.identity().keys, device_, false);
      ASSERT_TRUE(token) << relay::to_string(token.error());
      auto put = client_->put_device_list({}, relay::KeyRef(token->span()), list);
      ASSERT_TRUE(put) << relay::to_string(put.error());
    });
  }

  // seal seals payload to `to`, claiming to be sent at sent_ms (default:
  // now) from `device` (default: this device).
  Bytes seal(const MailPeer& to, envelope::EnvelopePayload payload,
             std::optional<uint64_t> sent_ms = std::nullopt, std::optional<Id16> device = std::nullopt) {
    return seal_to(to.identity(), to.x25519(), std::move(payload), sent_ms, device);
  }
  Bytes seal_to(const Key32& recipient, const Key32& recipient_x25519, envelope::EnvelopePayload payload,
                std::optional<uint64_t> sent_ms = std::nullopt, std::optional<Id16> device = std::nullopt) {
    return with_session([&](UnlockedSession& s) {
      auto sealed = envelope::seal_envelope(s.identity().keys.signing(), device.value_or(device_), recipient,
                                            crypto::X25519PublicKey(recipient_x25519),
                                            sent_ms.value_or(clock_->now_unix_ms()), std::move(payload));
      if (!sealed) std::abort();
      return std::move(sealed).value();
    });
  }

  // send delivers sealed bytes through the relay's request route.
  void send(const Key32& recipient, const Bytes& sealed) {
    with_session([&](UnlockedSession& s) {
      auto token = engine_->session_cache().relay_session_token({}, s.identity().keys, device_, false);
      ASSERT_TRUE(token);
      auto posted = client_->post_mailbox_request({}, relay::KeyRef(token->span()), recipient, sealed);
      ASSERT_TRUE(posted) << relay::to_string(posted.error());
    });
  }

  // inject puts bytes into this installation's mailbox as received at
  // received_ms (default: now).
  uint64_t inject(const Bytes& body, std::optional<uint64_t> received_ms = std::nullopt, bool request = false) {
    uint64_t seq = server_.inject_mailbox_item(identity_, received_ms.value_or(clock_->now_unix_ms()), request, body);
    EXPECT_NE(seq, 0u);
    return seq;
  }

  std::vector<uint64_t> waiting() const { return server_.mailbox_sequences(identity_); }

 private:
  static Id16 random_device() {
    Id16 id{};
    auto r = crypto::random_secret<16>();
    if (!r) std::abort();
    std::copy(r->span().begin(), r->span().end(), id.begin());
    return id;
  }

  void register_identity(UnlockedSession& s, std::string_view username) {
    records::Registration reg;
    reg.identity_key = s.identity().keys.identity_key();
    reg.x25519_key = s.identity().keys.x25519_public_key();
    reg.relay_id = server_.relay_id();
    reg.device_cert = identity::issue_device_cert(s.identity().device_state, s.identity().keys,
                                                  s.identity().device_id, clock_->now_unix_ms());
    reg.username = *records::Username::parse(username);
    reg.registered_at = clock_->now_unix_ms();
    auto posted = client_->post_account({}, records::sign_registration(reg, s.identity().keys.signing()));
    if (!posted) ADD_FAILURE() << "registration: " << relay::to_string(posted.error());
  }

  test_relay::TestRelay& server_;
  std::shared_ptr<TestClock> clock_;
  TempDir dir_;
  SecretArray<32> seed_ = *crypto::random_secret<32>();
  std::shared_ptr<relay::RelayHttpClient> client_;
  std::shared_ptr<relay::RelayApi> api_;
  std::shared_ptr<Engine> engine_;
  Key32 identity_{};
  Key32 x25519_{};
  Id16 device_{};
  uint64_t list_version_ = 0;
};

// MailboxWorld: one relay, the receiving installation `me` with fake
// receivers, and a sending peer.
struct MailboxWorld {
  explicit MailboxWorld(RelayWrap wrap = {}) {
    clock = std::make_shared<TestClock>();
    clock->set(1'800'000'000'000);
    test_relay::Options options;
    options.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
    me = std::make_unique<MailPeer>(*server, clock, "alice", std::move(wrap));
    peer = std::make_unique<MailPeer>(*server, clock, "bob");
    log = std::make_shared<StepLog>();
    fakes = std::make_shared<FakeReceivers>(log);
    me->engine().set_mailbox_receivers(fakes->as_receivers(fakes));
  }

  uint64_t requests(test_relay::RouteId route) const { return server->requests(route); }

  std::shared_ptr<TestClock> clock;
  std::unique_ptr<test_relay::TestRelay> server;
  std::unique_ptr<MailPeer> me;
  std::unique_ptr<MailPeer> peer;
  std::shared_ptr<StepLog> log;
  std::shared_ptr<FakeReceivers> fakes;
};

}  // namespace orv::engine::testing
