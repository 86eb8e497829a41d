// GroupWorld: several real engines over the test relay on 127.0.0.1 that
// form, change and read MLS groups with the group engine, driven the way
// the group conversations will drive it: register a group, commit through
// the commit protocol, catch up on the stream, deliver the Welcome outbox
// into the recipients' join step, and send application messages.
//
// Used from one test thread; each call takes the member's session lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/groups/group_engine/welcome.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine::testing {

// text_op is a message of `text` from the session's identity and device
// to room, stamped at wall_ms with the clock's next counter (the clock is
// moved; the caller stores it).
inline records::RoomOp text_op(UnlockedSession& s, const Id16& room, const std::string& text, uint64_t wall_ms,
                               records::HlcState& clock) {
  records::RoomOp op;
  op.stamp.wall_ms = wall_ms;
  op.stamp.counter = ++clock.counter;
  op.stamp.device = s.identity().device_id;
  op.room = room;
  op.author = s.identity().keys.identity_key();
  op.kind = records::room_op::Message{Bytes(text.begin(), text.end()), std::nullopt, {}};
  return op;
}

struct GroupMember {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  SecretArray<32> seed = *crypto::random_secret<32>();
  std::shared_ptr<Engine> engine;
  Key32 identity{};
  Id16 device{};

  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine->lock_session();
    return f(**engine->unlocked_session(guard));
  }
};

struct GroupWorld {
  explicit GroupWorld(size_t members) {
    test_relay::Options options;
    options.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << "test relay: " << started.error();
      std::abort();
    }
    server = std::move(started).value();
    for (size_t i = 0; i < members; ++i) add_member(std::string("member_") + char('a' + i));
    // Everyone is everyone's established friend.
    for (auto& a : people) {
      for (auto& b : people) {
        if (a.get() != b.get()) befriend(*a, b->identity);
      }
    }
  }

  GroupMember& add_member(const std::string& username, const SecretArray<32>* same_seed = nullptr) {
    auto m = std::make_unique<GroupMember>();
    if (same_seed) m->seed = same_seed->clone();
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    EngineConfig config;
    config.data_dir = m->dir->path();
    config.relay_url = server->base_url();
    config.relay_id = server->relay_id();
    config.vault_kdf = kTestKdf;
    m->engine = Engine::create(std::move(config), std::move(made).value(), clock);
    const Id16 device{static_cast<uint8_t>(0xd0 + people.size())};
    SessionGuard guard = m->engine->lock_session();
    UnlockedSession session = make_session(*m->engine, m->seed, 0, device);
    m->identity = session.identity().keys.identity_key();
    m->device = session.identity().device_id;
    if (!same_seed) register_identity(*m->engine, session, username);
    m->engine->install_session(guard, std::move(session));
    guard.release();
    people.push_back(std::move(m));
    GroupMember& added = *people.back();
    if (same_seed) {
      for (auto& p : people) {
        if (p.get() != &added && p->identity != added.identity) befriend(added, p->identity);
      }
    }
    return added;
  }

  void register_identity(Engine& engine, UnlockedSession& s, std::string_view username) {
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

  static void befriend(GroupMember& m, const Key32& other) {
    records::FriendEntry e;
    e.key = other;
    e.username = "friend";
    e.state = records::FriendshipState::kFriends;
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put("friends", other, e.to_versioned()); }));
  }

  GroupMember& operator[](size_t i) { return *people[i]; }

  // create_group makes a one-member group of `m`, registered with the relay
  // under the tokens of its first epoch.
  Id16 create_group(GroupMember& m, const std::string& name, records::GroupKind kind = records::group_kind::Kind0{}) {
    const Id16 room = *crypto::random_array<16>();
    create_group_under(m, room, name, std::move(kind));
    return room;
  }

  // create_group_under does the same under a room id the caller chose, as
  // anyone who learned a room's id could.
  static void create_group_under(GroupMember& m, const Id16& room, const std::string& name,
                                 records::GroupKind kind = records::group_kind::Kind0{}) {
    EXPECT_TRUE(m.with_session([&](UnlockedSession& s) -> EngineResult<void> {
      MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
      auto group = mls::Group::create(room, ctx.device.signer, ctx.device.credential,
                                      creator_leaf_lifetime(m.engine->now_ms() / 1000), group_config());
      if (!group) return Err(EngineError::crypto());
      auto keys = group_epoch_keys(*group);
      if (!keys) return Err(EngineError::crypto());
      records::GroupTokens tokens{records::derive_bearer_token(keys->post.span()),
                                  records::derive_bearer_token(keys->read.span())};
      auto relay_group = with_token_retry(m.engine->session_cache(), {}, s.identity().keys, s.identity().device_id,
                                          [&](relay::KeyRef t) { return m.engine->relay().post_group({}, t, tokens); });
      if (!relay_group) return Err(engine_error_from_relay(relay_group.error()));
      GroupRecord record;
      record.room = room;
      record.relay_group = *relay_group;
      record.kind = kind;
      record.name = name;
      if (!group->save(*ctx.storage)) return Err(EngineError::crypto());
      storage::WriteBatch batch;
      ORV_TRY(save_mls_state(*m.engine, ctx, batch));
      put_group_record(record, batch);
      if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
      return Ok();
    }).has_value());
  }

  // key_package has `m` make one key package (stored first, as for the
  // relay).
  static ClaimedPackage key_package(GroupMember& m) {
    auto made = m.with_session([&](UnlockedSession& s) { return new_key_packages(*m.engine, s, 1); });
    EXPECT_TRUE(made.has_value());
    return ClaimedPackage{m.identity, made ? made->front() : Bytes{}};
  }

  // add commits the members' fresh key packages into room.
  EngineResult<void> add(GroupMember& by, const Id16& room, std::vector<GroupMember*> members) {
    std::vector<ClaimedPackage> packages;
    std::vector<Key32> recipients;
    for (GroupMember* m : members) {
      packages.push_back(key_package(*m));
      if (std::find(recipients.begin(), recipients.end(), m->identity) == recipients.end()) {
        recipients.push_back(m->identity);
      }
    }
    return add_packages(by, room, packages, recipients);
  }

  EngineResult<void> add_packages(GroupMember& by, const Id16& room, const std::vector<ClaimedPackage>& packages,
                                  const std::vector<Key32>& recipients) {
    const uint64_t now_s = by.engine->now_ms() / 1000;
    return by.with_session([&](UnlockedSession& s) {
      return run_group_commit(*by.engine, s, room, recipients, [&](GroupHandle& h) {
        return commit_add_members(h.group, h.context.device, packages, now_s);
      });
    });
  }

  EngineResult<void> remove(GroupMember& by, const Id16& room, std::vector<Key32> identities) {
    return by.with_session([&](UnlockedSession& s) {
      return run_group_commit(*by.engine, s, room, {}, [&](GroupHandle& h) {
        return commit_remove_members(h.group, h.context.device, identities);
      });
    });
  }

  static EngineResult<void> commit_pending(GroupMember& by, const Id16& room) {
    return by.with_session([&](UnlockedSession& s) {
      return run_group_commit(*by.engine, s, room, {}, [&](GroupHandle& h) {
        return commit_pending_changes(h.group, h.context.device);
      });
    });
  }

  // catch_up releases held ops and reads the stream page by page until it
  // stops moving, collecting the events; Crypto when the stop flag is set.
  static EngineResult<std::vector<EngineEvent>> catch_up(GroupMember& m, const Id16& room) {
    return m.with_session([&](UnlockedSession& s) -> EngineResult<std::vector<EngineEvent>> {
      std::vector<EngineEvent> events;
      ORV_TRY(release_held_group_messages(*m.engine, s, room, events));
      for (int round = 0; round < 1000; ++round) {
        std::optional<GroupRecord> record = ORV_TRY(get_group_record(*m.engine, s, room));
        if (!record) return Err(EngineError::invalid_input("room"));
        if (record->state == GroupState::kLeft) return events;
        MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
        mls::Group group = ORV_TRY(load_mls_group(ctx, room));
        auto keys = group_epoch_keys(group);
        if (!keys) return Err(EngineError::crypto());
        auto page = m.engine->relay().get_group_messages({}, record->relay_group, keys->read.span(), record->cursor);
        if (!page) return Err(engine_error_from_relay(page.error()));
        if (page->empty()) return events;
        records::HlcState hlc = ORV_TRY(load_hlc(s));
        const uint64_t before = record->cursor;
        auto [effects, stop] = handle_group_commit(*m.engine, s, group, *record, *page, hlc);
        std::vector<EngineEvent> more = ORV_TRY(persist_group_effects(*m.engine, s, ctx, group, *record, hlc, effects));
        events.insert(events.end(), more.begin(), more.end());
        if (stop) return Err(EngineError::crypto());
        if (record->cursor == before) return events;
      }
      return events;
    });
  }

  // deliver_outbox hands every outbox entry of `from` to its recipients'
  // join step (every member device of that identity) and removes it.
  std::vector<WelcomeOutcome> deliver_outbox(GroupMember& from) {
    std::vector<WelcomeOutcome> outcomes;
    auto listed = from.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
    EXPECT_TRUE(listed.has_value());
    if (!listed) return outcomes;
    for (const storage::KvEntry& e : *listed) {
      if (e.value.empty() || e.key.size() != 48) continue;
      Key32 recipient{};
      std::copy(e.key.span().begin() + 16, e.key.span().end(), recipient.begin());
      auto item = records::OutboxItem::from_versioned(e.value.span());
      EXPECT_TRUE(item.has_value());
      if (!item) continue;
      for (auto& p : people) {
        if (p->identity != recipient || p.get() == &from) continue;
        outcomes.push_back(p->with_session([&](UnlockedSession& s) {
          return join_group_from_welcome(*p->engine, s, WelcomeSender{from.identity, from.device}, *item);
        }));
      }
      const Bytes key(e.key.span().begin(), e.key.span().end());
      EXPECT_TRUE(from.with_session([&](UnlockedSession& s) { return s.identity().store->kv_delete(kOutboxNs, key); }));
    }
    return outcomes;
  }

  // send posts a group-conversation message from `m` with the given stamp
  // wall time (now when zero).
  static EngineResult<records::Stamp> send(GroupMember& m, const Id16& room, const std::string& text,
                                           uint64_t wall_ms = 0) {
    return m.with_session([&](UnlockedSession& s) -> EngineResult<records::Stamp> {
      GroupHandle h = ORV_TRY(open_group(*m.engine, s, room));
      records::HlcState hlc = ORV_TRY(load_hlc(s));
      const records::RoomOp op = text_op(s, room, text, wall_ms ? wall_ms : m.engine->now_ms(), hlc);
      auto sealed = h.group.encrypt_application(h.context.device.signer, op.to_versioned());
      if (!sealed) return Err(EngineError::crypto());
      auto keys = group_epoch_keys(h.group);
      if (!keys) return Err(EngineError::crypto());
      // The ratchet moved: stored before the message leaves.
      storage::WriteBatch batch;
      if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
      ORV_TRY(save_mls_state(*m.engine, h.context, batch));
      put_hlc(batch, hlc);
      // The echo of one's own message is not opened, so it is kept now.
      storage::batch_op(batch, op);
      if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
      auto posted = m.engine->relay().post_group_message({}, h.record.relay_group, keys->post.span(), *sealed);
      if (!posted) return Err(engine_error_from_relay(posted.error()));
      return op.stamp;
    });
  }

  // texts gives the message bodies the member's store holds for room.
  static std::vector<std::string> texts(GroupMember& m, const Id16& room) {
    std::vector<std::string> out;
    auto ops = m.with_session([&](UnlockedSession& s) { return s.identity().store->ops_for_room<records::RoomOp>(room); });
    if (!ops) return out;
    for (const records::RoomOp& op : *ops) {
      if (const auto* msg = std::get_if<records::room_op::Message>(&op.kind)) {
        out.emplace_back(msg->body.begin(), msg->body.end());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::optional<GroupRecord> record(GroupMember& m, const Id16& room) {
    auto r = m.with_session([&](UnlockedSession& s) { return get_group_record(*m.engine, s, room); });
    return r ? *r : std::nullopt;
  }

  // agreed is the position up to which two reads of the room's stream
  // agreed on the member's device (0, with a failed expectation, when
  // there is no record).
  static uint64_t agreed(GroupMember& m, const Id16& room) {
    auto r = m.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
      std::optional<GroupRecord> rec = ORV_TRY(get_group_record(*m.engine, s, room));
      if (!rec) return Err(EngineError::invalid_input("room"));
      return agreed_stream_position(s, *rec);
    });
    EXPECT_TRUE(r.has_value());
    return r ? *r : 0;
  }

  // group loads the member's stored MLS group of room.
  static std::optional<mls::Group> group(GroupMember& m, const Id16& room) {
    auto ctx = m.with_session([&](UnlockedSession& s) { return load_mls_context(*m.engine, s); });
    if (!ctx) return std::nullopt;
    auto g = load_mls_group(*ctx, room);
    if (!g) return std::nullopt;
    return std::move(g).value();
  }

  // members is the identities in the member's stored MLS group of room;
  // none, with a failed expectation, when it holds no such group.
  static std::vector<Key32> members(GroupMember& m, const Id16& room) {
    std::optional<mls::Group> g = group(m, room);
    EXPECT_TRUE(g.has_value()) << "no MLS group for the room";
    return g ? group_member_identities(*g) : std::vector<Key32>{};
  }

  // check_converged: every member of `members` holds the room's group at
  // one epoch with equal exporters, and after each sends a message and all
  // catch up, every member holds every message.
  static void check_converged(const Id16& room, std::vector<GroupMember*> members, const std::string& tag) {
    SCOPED_TRACE("convergence " + tag);
    for (GroupMember* m : members) ASSERT_TRUE(catch_up(*m, room).has_value());
    std::optional<uint64_t> epoch;
    std::optional<Bytes> exported;
    for (GroupMember* m : members) {
      auto g = group(*m, room);
      ASSERT_TRUE(g.has_value());
      ASSERT_TRUE(g->active());
      if (!epoch) epoch = g->epoch();
      EXPECT_EQ(g->epoch(), *epoch);
      auto e = g->export_secret("test", Bytes{1}, 32);
      ASSERT_TRUE(e.has_value());
      Bytes value(e->span().begin(), e->span().end());
      if (!exported) exported = value;
      EXPECT_EQ(value, *exported);
      EXPECT_EQ(group_member_identities(*g).size(), identities(members).size());
    }
    std::vector<std::string> want;
    for (GroupMember* m : members) {
      const std::string text = tag + " from " + hex_of(m->identity);
      ASSERT_TRUE(send(*m, room, text).has_value());
      want.push_back(text);
    }
    std::sort(want.begin(), want.end());
    for (GroupMember* m : members) {
      ASSERT_TRUE(catch_up(*m, room).has_value());
      std::vector<std::string> have = texts(*m, room);
      for (const std::string& w : want) {
        EXPECT_NE(std::find(have.begin(), have.end(), w), have.end()) << "missing: " << w;
      }
    }
  }

  static std::vector<Key32> identities(const std::vector<GroupMember*>& members) {
    std::vector<Key32> ids;
    for (GroupMember* m : members) ids.push_back(m->identity);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  static std::string hex_of(const Key32& k) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 4; ++i) {
      s += d[k[i] >> 4];
      s += d[k[i] & 15];
    }
    return s;
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<test_relay::TestRelay> server;
  std::vector<std::unique_ptr<GroupMember>> people;
};

}  // namespace orv::engine::testing
