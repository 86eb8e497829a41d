// ServerWorld: befriended real engines on one test relay (ConversationWorld,
// with every list, key package and friendship published) that make
// servers, add members to a server room the way the servers' own steps do
// (the commit through add_group_members, then the outbox flush that sends
// the Welcome and the log), and run every device's mailbox pass, with its
// dispatcher, round after round until a round raises no event.
//
// Used from one test thread; each call takes the member's session lock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/conversation_world.h"
#include "core/records/signing.h"

namespace orv::engine::testing {

struct ServerWorld : ConversationWorld {
  explicit ServerWorld(size_t identities) : ConversationWorld(identities) {
    publish_all();
    befriend_all();
  }

  // create_server makes a server owned by m.
  Id16 create_server(GroupMember& m, const std::string& name = "Orvane") {
    auto made = engine::create_server(*m.engine, name);
    EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code()));
    return made ? *made : Id16{};
  }

  // add_to_server commits `members` into the server room and flushes the
  // outbox (its outcome, like the servers' steps, unexamined).
  EngineResult<void> add_to_server(GroupMember& by, const Id16& room, const std::vector<GroupMember*>& members) {
    std::vector<Key32> ids;
    for (GroupMember* m : members) ids.push_back(m->identity);
    return by.with_session([&](UnlockedSession& s) -> EngineResult<void> {
      std::vector<EngineEvent> events;
      ORV_TRY(add_group_members(*by.engine, s, room, ids, events));
      (void)flush_group_outbox(*by.engine, s);
      return Ok();
    });
  }

  // sent counts what devices have posted for others to read: group
  // messages and commits, and mailbox deliveries.
  uint64_t sent() const {
    using test_relay::RouteId;
    return server->requests(RouteId::kPostGroupMessage) + server->requests(RouteId::kPostGroupCommit) +
           server->requests(RouteId::kPostMailboxDelivery) + server->requests(RouteId::kPostMailboxRequest);
  }

  // run_passes runs rounds of every device's mailbox pass until one round
  // raises no event and posts nothing, at most max_rounds; answers the
  // rounds run, and fails the test when the devices never go quiet.
  size_t run_passes(size_t max_rounds = 10) {
    for (size_t round = 1; round <= max_rounds; ++round) {
      const uint64_t sent_before = sent();
      bool any = false;
      for (auto& d : devices) {
        std::vector<EngineEvent> got = mailbox_pass(*d);
        any = any || !got.empty();
        auto& kept = seen[d.get()];
        kept.insert(kept.end(), got.begin(), got.end());
      }
      if (!any && sent() == sent_before) return round;
    }
    ADD_FAILURE() << "devices still busy after " << max_rounds << " rounds";
    return max_rounds;
  }

  // run_op runs one server operation as m.
  static EngineResult<void> run_op(GroupMember& m, const Id16& id, records::ServerOpKind kind) {
    return run_server_op(*m.engine, id, kind);
  }

  // post_signed has m sign an operation on `prev` and post it straight into
  // the server room, past its own dry run, as a client that does not check
  // first would.
  static EngineResult<uint64_t> post_signed(GroupMember& m, const Id16& server, const Key32& prev,
                                            records::ServerOpKind kind) {
    return m.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
      records::ServerOp op;
      op.server = server;
      op.prev_head = prev;
      op.kind = std::move(kind);
      const records::SignedServerOp signed_op = records::sign_server_op(std::move(op), s.identity().keys.signing());
      std::vector<EngineEvent> events;
      return post_to_channel(*m.engine, s, server, records::ServerMessage{records::server_message::Op{signed_op}},
                             std::nullopt, events);
    });
  }

  // seen: every event each device's passes emitted, in order.
  std::map<GroupMember*, std::vector<EngineEvent>> seen;

  static records::ServerRecord record(GroupMember& m, const Id16& id) {
    auto r = m.with_session([&](UnlockedSession& s) { return get_server_record(*s.identity().store, id); });
    EXPECT_TRUE(r.has_value());
    return r ? std::move(r).value() : records::ServerRecord{};
  }

  static std::optional<records::ServerState> state(GroupMember& m, const Id16& id) {
    return record(m, id).state;
  }

  // state_bytes is m's stored state of the server as stored (empty: none),
  // for comparing members byte for byte.
  static Bytes state_bytes(GroupMember& m, const Id16& id) {
    std::optional<records::ServerState> s = state(m, id);
    return s ? s->to_versioned() : Bytes{};
  }
  static std::vector<records::ServerLogEntry> log(GroupMember& m, const Id16& id) {
    auto r = m.with_session([&](UnlockedSession& s) { return load_server_log(*s.identity().store, id); });
    EXPECT_TRUE(r.has_value());
    return r ? std::move(r).value() : std::vector<records::ServerLogEntry>{};
  }
};

}  // namespace orv::engine::testing
