// JoinWorld: real engines on one test relay (ConversationWorld with every
// device list and key package published) that are not friends unless a
// test makes them so, for servers joined by invite: the owner makes the
// server and invites, joiners ask, and every device's mailbox pass runs
// round after round until the devices go quiet.
//
// Used from one test thread; each call takes the member's session lock.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/admit.h"
#include "core/engine/conversations/servers/invites.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/conversation_world.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {

struct JoinWorld : ConversationWorld {
  explicit JoinWorld(size_t identities) : ConversationWorld(identities) { publish_all(); }

  static Id16 create_server(GroupMember& m, const std::string& name = "Guild") {
    auto made = engine::create_server(*m.engine, name);
    EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code()));
    return made ? *made : Id16{};
  }

  // add_device_at makes a registered device of a new identity whose engine
  // is configured with `relay_url` (it still talks to the test relay), and
  // publishes its list and key packages.
  GroupMember& add_device_at(const std::string& username, const std::string& relay_url) {
    auto m = std::make_unique<GroupMember>();
    auto made = relay::RelayHttpClient::create(server->base_url());
    if (!made) std::abort();
    auto acks = std::make_shared<AckSwitch>(std::move(made).value());
    EngineConfig config;
    config.data_dir = m->dir->path();
    config.relay_url = relay_url;
    config.relay_id = server->relay_id();
    config.vault_kdf = kTestKdf;
    m->engine = Engine::create(std::move(config), acks, clock);
    const Id16 device{static_cast<uint8_t>(0xd0 + devices.size()), 0x01};
    SessionGuard guard = m->engine->lock_session();
    UnlockedSession session = make_session(*m->engine, m->seed, 0, device);
    m->identity = session.identity().keys.identity_key();
    m->device = session.identity().device_id;
    register_device(*m->engine, session, username);
    m->engine->install_session(guard, std::move(session));
    guard.release();
    usernames[m->identity] = username;
    ack_switches[m.get()] = acks;
    devices.push_back(std::move(m));
    GroupMember& added = *devices.back();
    publish_list(added);
    upload_packages(added, 2);
    return added;
  }

  // invite is m's token for the server, good for an hour.
  std::string invite(GroupMember& m, const Id16& id, std::optional<uint32_t> uses = std::nullopt) {
    auto token = create_invite(*m.engine, id, clock->now_unix_ms() + 3'600'000, uses);
    EXPECT_TRUE(token.has_value()) << (token ? "" : std::string(token.error().code()));
    return token ? *token : std::string();
  }

  // join_as_moderator has `m` join the owner's server by invite, and the
  // owner give it the Moderator role, which carries the invite right.
  void join_as_moderator(GroupMember& owner, const Id16& id, GroupMember& m) {
    ASSERT_TRUE(join_server(*m.engine, invite(owner, id)).has_value());
    run_passes();
    ASSERT_TRUE(run_server_op(*owner.engine, id,
                              records::server_op::AssignRole{m.identity, servers::kModeratorRole})
                    .has_value());
    run_passes();
  }

  // run_passes runs every device's mailbox pass, round after round, until a
  // round raises no event and moves no mailbox item; answers the rounds.
  size_t run_passes(size_t max_rounds = 10) {
    for (size_t round = 1; round <= max_rounds; ++round) {
      const uint64_t before = traffic();
      bool any = false;
      for (auto& d : devices) any = !mailbox_pass(*d).empty() || any;
      if (!any && traffic() == before) return round;
    }
    ADD_FAILURE() << "devices still busy after " << max_rounds << " rounds";
    return max_rounds;
  }

  uint64_t traffic() const {
    using test_relay::RouteId;
    return server->requests(RouteId::kPostGroupMessage) + server->requests(RouteId::kPostGroupCommit) +
           server->requests(RouteId::kPostMailboxDelivery) + server->requests(RouteId::kPostMailboxRequest) +
           server->requests(RouteId::kPostMailboxAck);
  }

  // admits counts the admissions in m's copy of the server state.
  static size_t admits(GroupMember& m, const Id16& server) {
    // The admissions that took effect: the stored log keeps refused Admit
    // entries too.
    std::optional<records::ServerState> s = state(m, server);
    size_t n = 0;
    if (s) {
      for (const auto& [invite, members] : s->admissions) n += members.size();
    }
    return n;
  }

  // entries counts m's entries of a store namespace.
  static size_t entries(GroupMember& m, std::string_view ns) {
    auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(ns); });
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : 0;
  }

  static std::optional<records::ServerState> state(GroupMember& m, const Id16& server) {
    auto got = m.with_session([&](UnlockedSession& s) { return server_state_of(*s.identity().store, server); });
    EXPECT_TRUE(got.has_value());
    return got ? std::move(got).value() : std::nullopt;
  }

  // in_room: whether `who` is a member of m's copy of the server room.
  static bool in_room(GroupMember& m, const Id16& server, const GroupMember& who) {
    auto members = m.with_session([&](UnlockedSession& s) -> EngineResult<std::vector<Key32>> {
      MlsContext context = ORV_TRY(load_mls_context(*m.engine, s));
      mls::Group group = ORV_TRY(load_mls_group(context, server));
      return group_member_identities(group);
    });
    if (!members) return false;
    return std::find(members->begin(), members->end(), who.identity) != members->end();
  }

  // waiting counts the items in m's mailbox on the relay.
  size_t waiting(const GroupMember& m) const { return server->mailbox_sequences(m.identity).size(); }

  // craft_server_welcome has `crafter` do what an admission does without
  // any right to: put `joiner` into a server-kind room `room` of its own
  // (registered here when it has none) and keep a join grant with `secret`,
  // so that its next outbox flush delivers the Welcome through the joiner's
  // reply token.
  static void craft_server_welcome(GroupMember& crafter, const Id16& room, const GroupMember& joiner,
                                   const Key32& joiner_x25519, const SecretArray<32>& secret) {
    ASSERT_TRUE(locked(crafter, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
      std::optional<GroupRecord> had = ORV_TRY(get_group_record(e, s, room));
      if (!had) ORV_TRY(register_group(e, s, room, "Guild", records::group_kind::Kind1{}, storage::WriteBatch{}));
      std::vector<Bytes> packages = ORV_TRY(claim_member_key_packages(e, s, joiner.identity));
      std::vector<ClaimedPackage> claimed;
      for (Bytes& p : packages) claimed.push_back({joiner.identity, std::move(p)});
      std::vector<EngineEvent> events;
      ORV_TRY(commit_group_change(e, s, room, events, {joiner.identity}, kCommitAttempts,
                                  add_packages_change(e, claimed)));
      JoinGrant grant;
      grant.envelope_key = joiner_x25519;
      grant.reply_secret = secret.clone();
      if (!s.identity().store->kv_put(kJoinGrantsNamespace, servers::server_member_key(room, joiner.identity),
                                      encode_join_grant(grant))) {
        return Err(records::EngineError::storage());
      }
      return Ok();
    }).has_value());
  }
};

// decode_invite reads a token the test made.
inline records::SignedServerInvite decode_invite(const std::string& token) {
  auto invite = records::decode_invite_token(token);
  EXPECT_TRUE(invite.has_value());
  return invite ? std::move(invite).value() : records::SignedServerInvite{};
}

// resigned_invite is the token of `invite` changed by `change` and signed
// by `by` (who then is its issuer).
template <typename F>
std::string resigned_invite(GroupMember& by, const records::SignedServerInvite& invite, F&& change) {
  records::ServerInvite body = invite.body;
  change(body);
  return by.with_session([&](UnlockedSession& s) {
    return records::encode_invite_token(records::sign_server_invite(body, s.identity().keys.signing()));
  });
}

// request_with builds the request a joiner with `x25519` would send.
inline envelope::payload::JoinRequest request_with(const records::SignedServerInvite& invite, const Key32& x25519,
                                                   uint8_t secret = 7) {
  envelope::payload::JoinRequest r;
  r.invite = invite.to_versioned();
  r.x25519_key = x25519;
  r.reply_secret = Key32{secret};
  r.request_id = Id16{secret};
  return r;
}

inline Key32 x25519_of(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
}

// handle_request runs the admission on `by` for a request from `sender`.
inline EngineResult<void> handle_request(GroupMember& by, const Key32& sender,
                                         const envelope::payload::JoinRequest& r) {
  return locked(by, [&](Engine& e, UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return handle_join_request(e, s, events, sender, r);
  });
}

inline std::optional<records::PendingJoin> pending_join(GroupMember& m, const Id16& server) {
  auto got =
      m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kPendingJoinsNamespace, server); });
  if (!got || !got->has_value()) return std::nullopt;
  auto join = records::PendingJoin::from_versioned((*got)->span());
  if (!join) return std::nullopt;
  return std::move(join).value();
}

inline bool has_group_record(GroupMember& m, const Id16& room) {
  auto r = m.with_session([&](UnlockedSession& s) { return get_group_record(*m.engine, s, room); });
  return r.has_value() && r->has_value();
}

}  // namespace orv::engine::testing
