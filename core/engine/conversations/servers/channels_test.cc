// Channels between real engines on the test relay: a private channel's
// group follows who may read it (upkeep brings readers in, a member
// without key packages waits), its Welcome travels through the server room,
// its deletion leaves its group left everywhere; and the private creation
// order: nothing is posted when the group cannot be made, and nothing of
// the group stays when the operation never takes effect.
#include "core/engine/conversations/servers/channels.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/server_view.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::EngineError;
using records::RelayErrorCode;
using test_relay::RouteId;

// A failed read fails the test and is then answered like an absent record.
std::optional<GroupRecord> group_record(GroupMember& m, const Id16& room) {
  auto r = locked(m, [&](Engine& e, UnlockedSession& s) { return get_group_record(e, s, room); });
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

// A group that cannot be loaded comes back as an empty list without failing here; the caller's
// comparison with the expected members then fails. The lambda's return type is spelled out because
// it returns both ORV_TRY errors and a plain vector.
std::vector<Key32> channel_members(GroupMember& m, const Id16& room) {
  auto r = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<std::vector<Key32>> {
    MlsContext context = ORV_TRY(load_mls_context(e, s));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    return group_member_identities(group);
  });
  return r ? *r : std::vector<Key32>{};
}

// Expected lists are sorted because group_member_identities answers in identity order, which need
// not be the order in which the world made its devices.
std::vector<Key32> sorted(std::vector<Key32> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Asks the view and not the stored state, because the view is what leaves out a channel the member
// may not read.
bool shows_channel(GroupMember& m, const Id16& server, const Id16& room) {
  auto view = server_view(*m.engine, server);
  EXPECT_TRUE(view.has_value());
  if (!view) return false;
  return std::any_of(view->channels.begin(), view->channels.end(),
                     [&](const ServerChannelView& c) { return c.id == room; });
}

// Counts channel records in any group state, left ones included, so 0 means that no such record
// exists. The server's own group record is of another kind and is not counted.
size_t channel_records(GroupMember& m) {
  auto r = locked(m, [&](Engine& e, UnlockedSession& s) { return list_group_records(e, s); });
  EXPECT_TRUE(r.has_value());
  if (!r) return 0;
  return static_cast<size_t>(std::count_if(r->begin(), r->end(), [](const GroupRecord& g) {
    return g.kind_index() == GroupKindIndex::kChannel;
  }));
}

// Takes one private channel through its life on three devices: made with A alone inside, opened to
// B and C by an override, used for a post, and deleted.
TEST(Channels, PrivateChannelGroupFollowsWhoMayReadIt) {
  ServerWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = w.create_server(a, "Guild");
  ASSERT_TRUE(w.add_to_server(a, server, {&b, &c}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(c, server).has_value());

  auto made = create_channel(*a.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  {
    // Filling the channel's group adds nothing to the server's log, so the creation is still the
    // last entry. Deriving the id again from its seed ties the returned room to the operation that
    // was posted.
    const std::vector<records::ServerLogEntry> log = ServerWorld::log(a, server);
    const auto* op = std::get_if<so::CreateChannel>(&log.back().op.body.kind);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(room, servers::channel_room_id(server, op->seed));
  }
  std::optional<GroupRecord> record = group_record(a, room);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->kind, records::GroupKind{records::group_kind::Channel{server}});
  EXPECT_EQ(channel_members(a, room), std::vector<Key32>{a.identity});
  // These passes give upkeep a chance to add readers, which is what makes the unchanged member
  // list below worth checking.
  w.run_passes();
  // Plain members may not read it: not in its group, not in their view.
  EXPECT_EQ(channel_members(a, room), std::vector<Key32>{a.identity});
  EXPECT_TRUE(shows_channel(a, server, room));
  EXPECT_FALSE(shows_channel(b, server, room));
  EXPECT_FALSE(group_record(b, room).has_value());

  // Reading and writing are opened to Member; C's key packages cannot be claimed on
  // A's next pass (the members are claimed for in identity order).
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::SetOverride{room, servers::kMemberRole, servers::perm::kRead | servers::perm::kPost, 0})
                  .has_value());
  // A passes itself over and claims for the others in ascending identity order. If C sorts below
  // B, C's claim is request 1, otherwise request 2, and the fault has to hit exactly that one for
  // B to be added and C skipped.
  const uint32_t c_claim = c.identity < b.identity ? 1 : 2;
  w.server->set_fault(RouteId::kClaimKeyPackages,
                      refusal(500, RelayErrorCode::kInternal).for_times(1).from_request(c_claim));
  // A single pass of A alone shows the group after one round of upkeep, and the fault is cleared
  // before any later claim.
  w.mailbox_pass(a);
  w.server->clear_faults();
  EXPECT_EQ(channel_members(a, room), sorted({a.identity, b.identity})) << "C is skipped";
  w.mailbox_pass(b);
  std::optional<GroupRecord> at_b = group_record(b, room);
  ASSERT_TRUE(at_b.has_value()) << "B took the Welcome from the server room";
  EXPECT_EQ(at_b->state, GroupState::kActive);
  EXPECT_EQ(channel_members(b, room), sorted({a.identity, b.identity}));
  EXPECT_TRUE(shows_channel(b, server, room));
  // C was not in A's commit, so no Welcome was made for it and it holds no record yet.
  EXPECT_FALSE(group_record(c, room).has_value());

  // A later pass of A claims C's packages again.
  w.run_passes();
  EXPECT_EQ(channel_members(a, room), sorted({a.identity, b.identity, c.identity}));
  ASSERT_TRUE(group_record(c, room).has_value());
  EXPECT_EQ(channel_members(c, room), sorted({a.identity, b.identity, c.identity}));

  // B's post goes through the channel's own group and is judged at B's
  // head by everyone.
  auto posted = post_op(*b.engine, room, records::room_op::Message{Bytes{'y', 'o'}, std::nullopt, {}});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  w.run_passes();
  for (GroupMember* m : {&a, &b, &c}) {
    auto shown = load_room_messages(*m->engine, room);
    ASSERT_TRUE(shown.has_value());
    // The exact size guards the [0] below and also shows that the membership commits do not appear
    // as messages.
    ASSERT_EQ(shown->size(), 1u) << (m == &a ? "A" : m == &b ? "B" : "C");
    EXPECT_EQ((*shown)[0].author, b.identity);
  }

  // Deleted: the group is left and the channel gone, on every device.
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::DeleteChannel{room}).has_value());
  w.run_passes();
  for (GroupMember* m : {&a, &b, &c}) {
    // Deletion keeps the group record and marks it kLeft, so the record is still expected to be
    // there.
    std::optional<GroupRecord> r = group_record(*m, room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, GroupState::kLeft);
    EXPECT_FALSE(shows_channel(*m, server, room));
  }
  // A pass over the left room does nothing and fails nothing.
  w.run_passes();
}

// Each block lets the creation end at a different step and compares the relay's request counts or
// the stored records. The blocks before the last share one world, so each relies on the earlier
// failures having left nothing behind.
TEST(Channels, PrivateCreationMakesTheGroupFirstAndDropsItWhenTheOperationNeverLands) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a, "Guild");
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  const size_t log_size = ServerWorld::log(a, server).size();

  {
    SCOPED_TRACE("the rules refuse: nothing registered, nothing posted");
    // The counters are running totals, so they are read before the call and compared afterwards.
    const uint64_t registered = w.server->requests(RouteId::kPostGroup);
    const uint64_t posted = w.server->requests(RouteId::kPostGroupMessage);
    // B was added to the server but given no role, so the trial on B's own device refuses the
    // operation before the relay sees a registration or a post.
    auto refused = create_channel(*b.engine, server, "mine", std::nullopt, records::ChannelKind::kText, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError::not_permitted());
    EXPECT_EQ(w.server->requests(RouteId::kPostGroup), registered);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posted);
    EXPECT_EQ(channel_records(b), 0u);
  }
  {
    SCOPED_TRACE("registration refused: no operation posted");
    w.server->set_fault(RouteId::kPostGroup, refusal(500, RelayErrorCode::kInternal));
    const uint64_t posted = w.server->requests(RouteId::kPostGroupMessage);
    auto failed = create_channel(*a.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
    w.server->clear_faults();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posted);
    // ORV_TRY returns straight from the failed register_group, before any call to
    // drop_channel_group, so this also shows that a failed registration leaves no record of its
    // own.
    EXPECT_EQ(channel_records(a), 0u);
    EXPECT_EQ(ServerWorld::log(a, server).size(), log_size);
  }
  {
    SCOPED_TRACE("every post refused: the new group record and MLS group go");
    // kUnauthorized is the relay code that op_never_landed takes as final. The kInternal used
    // above would count as an unknown fate here, and the group would be kept.
    w.server->set_fault(RouteId::kPostGroupMessage, refusal(401, RelayErrorCode::kUnauthorized));
    auto failed = create_channel(*a.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
    w.server->clear_faults();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EngineError::relay(RelayErrorCode::kUnauthorized));
    // Registration succeeded this time, so a count of 0 shows that drop_channel_group removed the
    // record.
    EXPECT_EQ(channel_records(a), 0u);
    EXPECT_TRUE(ServerWorld::state(a, server)->channels.empty());
  }
  {
    SCOPED_TRACE("a public channel has no group; its id is the view's");
    // kVoice differs from the kText used in the other blocks, so the check on the view shows that
    // the kind is carried through.
    auto made = create_channel(*a.engine, server, "general", std::nullopt, records::ChannelKind::kVoice, false);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(channel_records(a), 0u);
    EXPECT_FALSE(group_record(a, *made).has_value());
    auto view = server_view(*a.engine, server);
    ASSERT_TRUE(view.has_value());
    // Exactly one channel: the three failed attempts above left none in the state.
    ASSERT_EQ(view->channels.size(), 1u);
    EXPECT_EQ(view->channels[0].id, *made);
    EXPECT_EQ(view->channels[0].kind, records::ChannelKind::kVoice);
  }
  {
    SCOPED_TRACE("a private channel of a server of one");
    ServerWorld solo(1);
    const Id16 alone = solo.create_server(solo[0], "Solo");
    // Taken after the server is made, so that whatever its creation sent is not counted.
    const uint64_t commits = solo.server->requests(RouteId::kPostGroupCommit);
    // With no other member and no other device, noted stays empty and add_channel_readers returns
    // before its commit.
    auto made = create_channel(*solo[0].engine, alone, "notes", std::nullopt, records::ChannelKind::kText, true);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(solo.server->requests(RouteId::kPostGroupCommit), commits) << "nobody to add, no commit";
    // The group exists all the same, because register_group made it before the operation was
    // posted.
    EXPECT_EQ(channel_members(solo[0], *made), std::vector<Key32>{solo[0].identity});
  }
}

}  // namespace
}  // namespace orv::engine::testing
