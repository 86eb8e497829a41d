// Judging private channel posts by their author's rights at the head they
// name, over a real store holding the server's log, and the held posts of a
// channel room looked at again on a real engine: their day of life, other
// rooms' rows, a pass that only refuses, and a row that does not read.
#include "core/engine/conversations/servers/channel_posts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
namespace st = servers::testing;

constexpr uint8_t kOwnerSeed = 1;
constexpr uint8_t kMemberSeed = 2;
const Id16 kDevice = st::id16(0xD1);

Key32 key_of(uint8_t seed) { return st::key_pair(seed).public_key(); }

records::RoomOp post_op(const Key32& author, const Id16& room, records::RoomOpKind kind, uint64_t wall_ms = 1000) {
  records::RoomOp op;
  op.stamp.wall_ms = wall_ms;
  op.stamp.counter = 1;
  op.stamp.device = kDevice;
  op.room = room;
  op.author = author;
  op.kind = std::move(kind);
  return op;
}

records::RoomOpKind message() { return records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}}; }

// ServerLog: a server whose private channel first lets Member read and
// write, then read only; the log is stored in a real store.
struct ServerLog {
  ServerLog() : log(st::key_pair(kOwnerSeed)) {
    channel = log.channel(5);
    EXPECT_TRUE(log.add(owner, so::CreateChannel{st::id16(5), std::nullopt, "p", records::ChannelKind::kText, true}));
    voice = log.channel(6);
    EXPECT_TRUE(log.add(owner, so::CreateChannel{st::id16(6), std::nullopt, "v", records::ChannelKind::kVoice, true}));
    EXPECT_TRUE(log.add(owner, so::SetOverride{channel, servers::kMemberRole, 0x03, 0}));
    could_write = log.state().head;
    EXPECT_TRUE(log.add(owner, so::SetOverride{channel, servers::kMemberRole, 0x01, 0}));
  }
  void store_into(storage::Store& store) const {
    storage::WriteBatch batch;
    for (const records::ServerLogEntry& e : log.log()) {
      batch.add_put(kServerLogNamespace, servers::id_seq_key(log.state().id, e.seq), e.to_versioned());
    }
    records::ServerRecord record;
    record.state = log.state();
    batch.add_put(kServersNamespace, log.state().id, record.to_versioned());
    ASSERT_TRUE(store.commit_batch(batch).has_value());
  }
  crypto::Ed25519KeyPair owner = st::key_pair(kOwnerSeed);
  st::LogBuilder log;
  Id16 channel{};
  Id16 voice{};
  Key32 could_write{};
};

TEST(ChannelPostJudge, ByTheRightsAtThePostsHead) {
  ServerWorld w(1);
  GroupMember& m = w[0];
  ServerLog s;
  const Key32 member = key_of(kMemberSeed);
  const Key32 owner = key_of(kOwnerSeed);
  m.with_session([&](UnlockedSession& session) { s.store_into(*session.identity().store); });
  const records::ServerState now = s.log.state();
  const Key32 unknown = st::key32(0x42);

  using J = PostJudgement;
  struct Case {
    const char* why;
    Key32 sender;
    Key32 head;
    records::RoomOp op;
    J expected;
  };
  records::RoomOp foreign = post_op(owner, s.channel, message());
  const Case cases[] = {
      {"lost the write bit since: refused at the current head", member, now.head, post_op(member, s.channel, message()),
       J::kRefuse},
      {"could write at an older recent head", member, s.could_write, post_op(member, s.channel, message()), J::kAllow},
      {"a head the log does not hold", member, unknown, post_op(member, s.channel, message()), J::kUndecided},
      {"another author than the sender", member, now.head, foreign, J::kRefuse},
      {"another room than the channel", owner, now.head, post_op(owner, s.voice, message()), J::kRefuse},
      {"a pin by a member who may write but not manage", member, s.could_write,
       post_op(member, s.channel, records::room_op::Pin{st::id16(9)}), J::kRefuse},
      {"the owner pins", owner, now.head, post_op(owner, s.channel, records::room_op::Pin{st::id16(9)}), J::kAllow},
      {"a call signal in a text channel, whatever the bits", owner, now.head,
       post_op(owner, s.channel, records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}}),
       J::kRefuse},
      {"a body over the limit", owner, now.head,
       post_op(owner, s.channel, records::room_op::Message{Bytes(8193, 'x'), std::nullopt, {}}), J::kRefuse},
  };
  m.with_session([&](UnlockedSession& session) {
    ChannelPostJudge judge(*session.identity().store, now);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      EXPECT_EQ(judge.judge(s.channel, c.sender, kDevice, c.head, c.op), c.expected);
    }
    EXPECT_EQ(judge.judge(s.channel, member, kDevice, s.could_write, post_op(member, s.channel, message(), 2000)),
              J::kAllow);
    EXPECT_LE(judge.entries_replayed(), s.log.log().size()) << "one pass over the log at most";
    return 0;
  });

  // More than 256 heads later the older head is still judged there, as a
  // member who judged it back then did: the author could write at it.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(s.log.add(s.owner, so::RenameChannel{s.voice, "v" + std::to_string(i)}));
  m.with_session([&](UnlockedSession& session) {
    s.store_into(*session.identity().store);
    const records::ServerState later = s.log.state();
    ChannelPostJudge judge(*session.identity().store, later);
    EXPECT_EQ(judge.judge(s.channel, member, kDevice, s.could_write, post_op(member, s.channel, message())),
              J::kAllow);
    EXPECT_EQ(judge.judge(s.channel, member, kDevice, unknown, post_op(member, s.channel, message())), J::kUndecided);
    EXPECT_LE(judge.entries_replayed(), s.log.log().size());
    return 0;
  });
}

// A kick counts from the head it made on: a post at a head after it is
// refused, at the current head or at an older one, until an admission
// brings the member back. A kick the rules refused is kept in the log but
// kicks nobody, and the heads after it are still found.
TEST(ChannelPostJudge, AKickCountsFromItsHeadAndARefusedOneNot) {
  ServerWorld w(1);
  GroupMember& m = w[0];
  ServerLog s;
  const Key32 member = key_of(kMemberSeed);
  const auto outsider = st::key_pair(7);  // holds no kick
  ASSERT_TRUE(s.log.add(s.owner, so::SetOverride{s.channel, servers::kMemberRole, 0x03, 0}));
  ASSERT_FALSE(s.log.add(outsider, so::Kick{member}).has_value());
  ASSERT_TRUE(s.log.add(s.owner, so::RenameChannel{s.voice, "after the refused kick"}));
  const Key32 past_refused = s.log.state().head;
  ASSERT_TRUE(s.log.add(s.owner, so::Kick{member}));
  const Key32 kicked = s.log.state().head;
  ASSERT_TRUE(s.log.add(s.owner, so::RenameChannel{s.voice, "after the kick"}));
  const Key32 still_kicked = s.log.state().head;

  struct Case {
    const char* why;
    Key32 head;
    PostJudgement expected;
  };
  auto run = [&](const char* phase, std::initializer_list<Case> cases) {
    SCOPED_TRACE(phase);
    m.with_session([&](UnlockedSession& session) {
      s.store_into(*session.identity().store);
      const records::ServerState now = s.log.state();
      ChannelPostJudge judge(*session.identity().store, now);
      // As a page does: the heads its posts name first, in log order.
      std::vector<Key32> heads;
      for (const Case& c : cases) heads.push_back(c.head);
      judge.prepare(heads);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(judge.judge(s.channel, member, kDevice, c.head, post_op(member, s.channel, message())), c.expected);
      }
      return 0;
    });
  };
  run("kicked now", {
                        {"at the current head", still_kicked, PostJudgement::kRefuse},
                        {"at the kick's own head", kicked, PostJudgement::kRefuse},
                        {"before the kick, past the refused one", past_refused, PostJudgement::kAllow},
                    });
  ASSERT_TRUE(s.log.add(s.owner, so::Admit{st::key32(9), member, std::nullopt}));
  const Key32 admitted = s.log.state().head;
  run("admitted again", {
                            {"at the current head", admitted, PostJudgement::kAllow},
                            {"at a head while kicked", still_kicked, PostJudgement::kRefuse},
                            {"before the kick", past_refused, PostJudgement::kAllow},
                        });
}

// A page whose posts each name another of the last 256 heads, in an order
// that runs against the log, is judged within one pass over the log: live,
// the posts behind the replay wait, and their next look takes them all in
// log order.
TEST(ChannelPostJudge, HostileHeadsCostOnePassOverTheLog) {
  ServerWorld w(1);
  GroupMember& m = w[0];
  ServerLog s;
  const Key32 member = key_of(kMemberSeed);
  // The member may write from here on; 300 renames lay down the heads.
  ASSERT_TRUE(s.log.add(s.owner, so::SetOverride{s.channel, servers::kMemberRole, 0x03, 0}));
  std::vector<Key32> heads;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(s.log.add(s.owner, so::RenameChannel{s.voice, "v" + std::to_string(i)}));
    heads.push_back(s.log.state().head);
  }
  heads.pop_back();  // the current head needs no replay
  heads.erase(heads.begin(), heads.end() - 256);
  // Newest first, so every post lies behind the one before.
  std::reverse(heads.begin(), heads.end());
  m.with_session([&](UnlockedSession& session) {
    s.store_into(*session.identity().store);
    const records::ServerState now = s.log.state();
    const size_t log_size = s.log.log().size();
    {
      ChannelPostJudge live(*session.identity().store, now);
      size_t allowed = 0;
      for (const Key32& head : heads) {
        if (live.judge(s.channel, member, kDevice, head, post_op(member, s.channel, message())) == PostJudgement::kAllow) {
          ++allowed;
        }
      }
      EXPECT_GE(allowed, 1u);
      EXPECT_LE(live.entries_replayed(), log_size) << "a live page replays the log at most once";
    }
    ChannelPostJudge again(*session.identity().store, now);
    again.prepare(heads);
    for (size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE("head " + std::to_string(i) + " back");
      EXPECT_EQ(again.judge(s.channel, member, kDevice, heads[i], post_op(member, s.channel, message())),
                PostJudgement::kAllow);
    }
    EXPECT_LE(again.entries_replayed(), log_size) << "the held posts' next look replays the log at most once";
    return 0;
  });
}

TEST(ChannelPosts, HeldPostsLiveADayAndRoomsKeepApart) {
  ServerWorld w(1);
  GroupMember& m = w[0];
  ServerLog s;
  const Key32 member = key_of(kMemberSeed);
  const Key32 owner = key_of(kOwnerSeed);
  const Id16 server = s.log.state().id;
  const Id16 other_room = st::id16(0x99);
  const uint64_t start = w.clock->now_unix_ms();
  const Key32 unknown = st::key32(0x42);

  auto put_held = [&](const Id16& room, uint64_t seq, const Key32& sender, const Key32& head, records::RoomOp op) {
    HeldChannelPost h{start, seq, sender, kDevice, head, std::move(op)};
    return m.with_session([&](UnlockedSession& session) {
      return session.identity().store->kv_put(kChannelPostHeldNamespace, held_channel_post_key(room, seq),
                                              h.to_versioned());
    });
  };
  auto held_keys = [&]() {
    std::vector<Bytes> out;
    m.with_session([&](UnlockedSession& session) {
      auto listed = session.identity().store->kv_list(kChannelPostHeldNamespace);
      EXPECT_TRUE(listed.has_value());
      for (const storage::KvEntry& e : *listed) out.emplace_back(e.key.span().begin(), e.key.span().end());
      return 0;
    });
    std::sort(out.begin(), out.end());
    return out;
  };
  auto apply = [&](const Id16& room) {
    std::vector<EngineEvent> events;
    auto r = locked(m, [&](Engine& e, UnlockedSession& session) { return apply_channel_posts(e, session, room, events); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(r.error().code()));
    return events;
  };

  m.with_session([&](UnlockedSession& session) {
    s.store_into(*session.identity().store);
    storage::WriteBatch batch;
    put_group_record(GroupRecord{s.channel, s.channel, records::group_kind::Channel{server}, "p", 0, 0,
                                 GroupState::kActive},
                     batch);
    put_group_record(GroupRecord{other_room, other_room, records::group_kind::Channel{server}, "q", 0, 0,
                                 GroupState::kActive},
                     batch);
    ASSERT_TRUE(session.identity().store->commit_batch(batch).has_value());
  });
  const records::RoomOp allowed = post_op(member, s.channel, message(), start);
  ASSERT_TRUE(put_held(s.channel, 3, member, unknown, post_op(member, s.channel, message(), start)));
  ASSERT_TRUE(put_held(other_room, 1, owner, s.log.state().head, post_op(owner, other_room, message(), start)));

  // Undecided: kept at exactly a day, gone one millisecond later; the
  // other room's row is not touched.
  w.clock->set(start + kHeldChannelPostLifetimeMs);
  apply(s.channel);
  EXPECT_EQ(held_keys().size(), 2u);
  w.clock->set(start + kHeldChannelPostLifetimeMs + 1);
  apply(s.channel);
  EXPECT_EQ(held_keys(), std::vector<Bytes>{held_channel_post_key(other_room, 1)});

  // A pass that only refuses stores nothing but the clock.
  w.clock->set(start);
  ASSERT_TRUE(put_held(s.channel, 4, member, s.log.state().head, post_op(member, s.channel, message(), start)));
  apply(s.channel);
  EXPECT_EQ(held_keys().size(), 1u);
  EXPECT_TRUE(load_room_messages(*m.engine, s.channel)->empty());

  // A row that does not read goes, and the rows after it are released.
  ASSERT_TRUE(m.with_session([&](UnlockedSession& session) {
    const uint8_t junk[] = {0x01, 0xFF};
    return session.identity().store->kv_put(kChannelPostHeldNamespace, held_channel_post_key(s.channel, 5), junk);
  }));
  ASSERT_TRUE(put_held(s.channel, 6, member, s.could_write, allowed));
  std::vector<EngineEvent> events = apply(s.channel);
  EXPECT_EQ(held_keys(), std::vector<Bytes>{held_channel_post_key(other_room, 1)});
  auto shown = load_room_messages(*m.engine, s.channel);
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].author, member);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace orv::engine::testing
