// A private channel across five real engines on the test relay: owner O,
// Admin A, Moderator M and the plain members B and C. Its group follows
// who may read it; its posts are judged at the head their author names on
// every device; channel Welcomes the server's rules do not back are passed
// over, and so is a second one for a room the same pass joined; its
// deletion leaves its group left and the channel out of every view.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/conversations/servers/channel_posts.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/conversations/servers/server_view.h"
#include "core/engine/testing/server_world.h"
#include "core/records/channel_post.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::EngineError;

constexpr uint32_t kRead = servers::perm::kRead;
constexpr uint32_t kReadWrite = servers::perm::kRead | servers::perm::kPost;

std::vector<Key32> sorted(std::vector<Key32> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool has_text(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t held_posts(GroupMember& m, const Id16& room) {
  auto listed = m.with_session(
      [&](UnlockedSession& s) { return s.identity().store->kv_list(kChannelPostHeldNamespace); });
  EXPECT_TRUE(listed.has_value());
  if (!listed) return 0;
  return static_cast<size_t>(
      std::count_if(listed->begin(), listed->end(), [&](const storage::KvEntry& e) {
        return e.key.size() >= room.size() &&
               std::equal(room.begin(), room.end(), e.key.span().begin());
      }));
}

size_t unreadable(const std::vector<EngineEvent>& events, const Id16& room) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const EngineEvent& e) {
    const auto* u = std::get_if<event::WelcomeUnreadable>(&e);
    return u != nullptr && u->room == room;
  }));
}

// post_channel_welcome has `from` post into the server room a channel
// Welcome for `recipient` whose item names `channel` and holds bytes no
// MLS join reads: a Welcome the rules let through ends as WelcomeUnreadable.
void post_channel_welcome(GroupMember& from, const Id16& server, const Id16& channel,
                          const Key32& recipient) {
  records::OutboxItem item;
  item.room_id = channel;
  item.second_id = channel;
  item.kind = records::group_kind::Channel{server};
  item.name = "forged";
  item.message = Bytes{1, 2, 3};
  const records::ServerMessage message{records::server_message::Delivery{channel, recipient, item}};
  auto posted = locked(from, [&](Engine& e, UnlockedSession& s) {
    return post_server_message(e, s, server, message);
  });
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

// drain_packages claims every key package `of` has on the relay, as `by`,
// once the relay has forgotten of's last-resort packages (which no claim
// uses up).
void drain_packages(ServerWorld& w, GroupMember& by, GroupMember& of) {
  ASSERT_TRUE(w.server->drop_last_resort_packages(of.identity));
  for (int i = 0; i < 64; ++i) {
    auto claimed = locked(by, [&](Engine& e, UnlockedSession& s) {
      return claim_member_key_packages(e, s, of.identity);
    });
    if (!claimed) {
      ASSERT_EQ(claimed.error(), EngineError::no_device_to_reach());
      return;
    }
  }
  FAIL() << "key packages never ran out";
}

bool shows_channel(GroupMember& m, const Id16& server, const Id16& room) {
  auto view = server_view(*m.engine, server);
  EXPECT_TRUE(view.has_value());
  if (!view) return false;
  return std::any_of(view->channels.begin(), view->channels.end(),
                     [&](const ServerChannelView& ch) { return ch.id == room; });
}

// post_at_head has m post a message into the private channel `room` as a
// channel post naming `head`, whatever m's rights: the receivers' judgement
// alone decides what becomes of it. Like the send path, the sender keeps its
// own copy (its echo is not opened).
EngineResult<void> post_at_head(GroupMember& m, const Id16& room, const Key32& head,
                                const std::string& text) {
  return locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(e, s, room));
    records::HlcState clock = ORV_TRY(load_hlc(s));
    const records::RoomOp op = text_op(s, room, text, e.now_ms(), clock);
    auto sealed = h.group.encrypt_application(h.context.device.signer,
                                              records::ChannelPost{head, op}.to_versioned());
    auto keys = group_epoch_keys(h.group);
    if (!sealed || !keys || !h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    storage::WriteBatch batch;
    ORV_TRY(save_mls_state(e, h.context, batch));
    put_hlc(batch, clock);
    storage::batch_op(batch, op);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    auto posted =
        e.relay().post_group_message({}, h.record.relay_group, keys->post.span(), *sealed);
    if (!posted) return Err(engine_error_from_relay(posted.error()));
    return Ok();
  });
}

Key32 head_of(GroupMember& m, const Id16& server) {
  std::optional<records::ServerState> s = ServerWorld::state(m, server);
  EXPECT_TRUE(s.has_value());
  return s ? s->head : Key32{};
}

TEST(ChannelEngines, PrivateChannelAcrossFiveEngines) {
  ServerWorld w(5);
  GroupMember& o = w[0];
  GroupMember& a = w[1];
  GroupMember& m = w[2];
  GroupMember& b = w[3];
  GroupMember& c = w[4];
  const std::vector<GroupMember*> everyone{&o, &a, &m, &b, &c};
  const std::vector<GroupMember*> others{&a, &m, &b, &c};
  auto name_of = [&](GroupMember* x) {
    return std::string(1,
                       "OAMBC"[std::find(everyone.begin(), everyone.end(), x) - everyone.begin()]);
  };

  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&a, &m, &b, &c}).has_value());
  w.run_passes();
  ASSERT_TRUE(
      ServerWorld::run_op(o, server, so::AssignRole{a.identity, servers::kAdminRole}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{m.identity, servers::kModeratorRole})
                  .has_value());
  auto general = create_channel(*o.engine, server, "general", std::nullopt,
                                records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value()) << general.error().code();
  w.run_passes();
  for (GroupMember* x : others)
    ASSERT_TRUE(ServerWorld::state(*x, server).has_value()) << name_of(x) << " not ready";

  auto made =
      create_channel(*o.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.run_passes();
  {
    SCOPED_TRACE("made: O and A, who manages channels, and nobody else");
    for (GroupMember* x : {&o, &a})
      EXPECT_EQ(GroupWorld::members(*x, room), sorted({o.identity, a.identity})) << name_of(x);
    for (GroupMember* x : {&m, &b, &c}) {
      EXPECT_FALSE(GroupWorld::record(*x, room).has_value()) << name_of(x);
      EXPECT_FALSE(shows_channel(*x, server, room)) << name_of(x);
    }
  }

  // Member may read now. Before O or A act on it: channel Welcomes for B
  // from M (no manage-channels bit) and for the public channel are passed
  // over; the same item from O reaches the join, which cannot read it.
  ASSERT_TRUE(
      ServerWorld::run_op(o, server, so::SetOverride{room, servers::kMemberRole, kReadWrite, 0})
          .has_value());
  post_channel_welcome(m, server, room, b.identity);
  post_channel_welcome(o, server, *general, b.identity);
  {
    std::vector<EngineEvent> got = w.mailbox_pass(b);
    EXPECT_EQ(unreadable(got, room), 0u) << "M's Welcome was taken";
    EXPECT_EQ(unreadable(got, *general), 0u) << "a public channel's Welcome was taken";
    EXPECT_FALSE(GroupWorld::record(b, room).has_value());
    post_channel_welcome(o, server, room, b.identity);
    got = w.mailbox_pass(b);
    EXPECT_EQ(unreadable(got, room), 1u) << "O's Welcome never reached the join";
    EXPECT_FALSE(GroupWorld::record(b, room).has_value());
  }

  // O's next pass brings M and B in; C has no key packages and waits.
  drain_packages(w, o, c);
  w.mailbox_pass(o);
  EXPECT_EQ(GroupWorld::members(o, room), sorted({o.identity, a.identity, m.identity, b.identity}))
      << "C is skipped";
  // A second Welcome for the room reaches B in the same pass as the real
  // one; the group the first made must survive it.
  post_channel_welcome(o, server, room, b.identity);
  {
    std::vector<EngineEvent> got = w.mailbox_pass(b);
    EXPECT_EQ(unreadable(got, room), 0u);
    std::optional<GroupRecord> at_b = GroupWorld::record(b, room);
    ASSERT_TRUE(at_b.has_value()) << "B did not join";
    EXPECT_EQ(at_b->state, GroupState::kActive);
    EXPECT_EQ(GroupWorld::members(b, room), sorted({o.identity, a.identity, m.identity, b.identity}));
    EXPECT_TRUE(shows_channel(b, server, room));
  }
  // C's own pass tops its key packages up; A's next pass adds C.
  w.mailbox_pass(c);
  EXPECT_FALSE(GroupWorld::record(c, room).has_value());
  w.mailbox_pass(a);
  EXPECT_EQ(GroupWorld::members(a, room),
            sorted({o.identity, a.identity, m.identity, b.identity, c.identity}));
  w.run_passes();
  for (GroupMember* x : everyone) {
    SCOPED_TRACE(name_of(x));
    std::optional<GroupRecord> r = GroupWorld::record(*x, room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, GroupState::kActive);
    EXPECT_EQ(GroupWorld::members(*x, room).size(), 5u);
    EXPECT_TRUE(shows_channel(*x, server, room));
  }

  // B's post, at B's head, is taken everywhere.
  auto posted =
      post_op(*b.engine, room, records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  w.run_passes();
  for (GroupMember* x : everyone) EXPECT_TRUE(has_text(*x, room, "hi")) << name_of(x);

  // B loses the write bit. A post naming the older head, still recent, is
  // judged there and taken; one naming the current head is refused.
  const Key32 could_write = head_of(b, server);
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::SetOverride{room, servers::kMemberRole, kRead, 0})
                  .has_value());
  w.run_passes();
  auto refused =
      post_op(*b.engine, room, records::room_op::Message{Bytes{'n', 'o'}, std::nullopt, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::not_permitted());
  ASSERT_TRUE(post_at_head(b, room, could_write, "at the older head").has_value());
  ASSERT_TRUE(post_at_head(b, room, head_of(b, server), "at the current head").has_value());
  w.run_passes();
  for (GroupMember* x : {&o, &a, &m, &c}) {
    SCOPED_TRACE(name_of(x));
    EXPECT_TRUE(has_text(*x, room, "at the older head"));
    EXPECT_FALSE(has_text(*x, room, "at the current head"));
    EXPECT_EQ(held_posts(*x, room), 0u);
  }

  // B writes again at a head C has not seen: C, reading the channel before
  // the server room, holds the post and takes it once its log has the head.
  ASSERT_TRUE(
      ServerWorld::run_op(o, server, so::SetOverride{room, servers::kMemberRole, kReadWrite, 0})
          .has_value());
  w.mailbox_pass(b);
  auto ahead =
      post_op(*b.engine, room, records::room_op::Message{Bytes{'n', 'e', 'w'}, std::nullopt, {}});
  ASSERT_TRUE(ahead.has_value()) << ahead.error().code();
  {
    std::vector<EngineEvent> events;
    auto caught = locked(
        c, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events); });
    ASSERT_TRUE(caught.has_value()) << caught.error().code();
  }
  EXPECT_FALSE(has_text(c, room, "new"));
  EXPECT_EQ(held_posts(c, room), 1u);
  w.mailbox_pass(c);
  EXPECT_TRUE(has_text(c, room, "new")) << "the held post was not judged again";
  EXPECT_EQ(held_posts(c, room), 0u);
  w.run_passes();
  for (GroupMember* x : everyone) EXPECT_TRUE(has_text(*x, room, "new")) << name_of(x);

  // Once more than 256 heads have passed, a post at the head B could write
  // at is still judged there, alike everywhere: a member that judged it
  // at once and one that judges it long after agree.
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(
        ServerWorld::run_op(o, server, so::RenameChannel{*general, "general" + std::to_string(i)})
            .has_value());
  }
  w.run_passes();
  ASSERT_TRUE(post_at_head(b, room, could_write, "too far back").has_value());
  w.run_passes();
  for (GroupMember* x : {&o, &a, &m, &c}) {
    SCOPED_TRACE(name_of(x));
    EXPECT_TRUE(has_text(*x, room, "too far back"));
    EXPECT_EQ(held_posts(*x, room), 0u);
  }

  // Deleted: left everywhere and gone from every view; the public channel stays.
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::DeleteChannel{room}).has_value());
  w.run_passes();
  for (GroupMember* x : everyone) {
    SCOPED_TRACE(name_of(x));
    std::optional<GroupRecord> r = GroupWorld::record(*x, room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, GroupState::kLeft);
    EXPECT_FALSE(shows_channel(*x, server, room));
    EXPECT_TRUE(shows_channel(*x, server, *general));
    EXPECT_FALSE(ServerWorld::state(*x, server)->channels.contains(room));
  }
}

}  // namespace
}  // namespace orv::engine::testing
