// Taking in server room traffic, message by message, over real signed logs:
// what is held, gathered, replayed, applied, passed on or dropped.
#include "core/engine/conversations/servers/server_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;
namespace sm = records::server_message;
using records::ServerLogEntry;
using records::ServerMessage;
using servers::testing::key_pair;
using servers::testing::LogBuilder;

// All time limits below are written as offsets from this fixed clock, such as kNow - 600'000 or
// kNow + 300'001, so a case sits exactly on a boundary whatever the real time is.
constexpr uint64_t kNow = 1'000'000'000'000;

// The cast shared by the tests. The owner signs the Create of the server under test, so this
// device (member) never owns it. What `other` may do depends on the log a test builds: it can be
// banned, a plain member or an admin.
struct Keys {
  crypto::Ed25519KeyPair owner = key_pair(1);
  crypto::Ed25519KeyPair member = key_pair(2);  // this device's identity
  crypto::Ed25519KeyPair other = key_pair(3);
  Key32 owner_id() const { return owner.public_key(); }
  Key32 self() const { return member.public_key(); }
  Key32 other_id() const { return other.public_key(); }
};

// The device a message is said to come from unless a test names another. Posts are stamped with
// kOtherDevice, so they must be sent from it too, or the mismatch alone drops them.
const Id16 kDevice{0xd1};
const Id16 kOtherDevice{0xd2};

// One pass over a server room. The pass outlives each take, so the record and the effects build up
// over several messages, as they would over a page of the stream.
struct Intake {
  // With no store, this device's log can only be what the pass's own effects carry, and no kick is
  // known from a stored log. The unset last field means no other server's state can be consulted.
  explicit Intake(const Keys& k, const Id16& server) : in{k.self(), kNow, &clock, nullptr, {}} {
    pass.loaded.server = server;
    pass.loaded.through_server_room = true;
  }
  // The caller picks `seq`, and it matters: a first log must hold only positions below that of the
  // piece delivering it, and held messages are released by comparing theirs with the log's last.
  void take(const ServerMessage& m, uint64_t seq, const Key32& sender, const Id16& device = kDevice) {
    receive_server_message(pass, in, m, seq, sender, device);
  }
  records::ServerRecord& record() { return pass.loaded.record; }
  records::HlcState clock;
  ServerPass pass;
  ServerIntake in;
};

// `to` decides whether the piece can be gathered as a log for this device or only has its entries
// looked at. `first` is the index of its first entry within the whole transfer, not a stream
// position.
ServerMessage piece(const Key32& to, uint32_t first, std::vector<ServerLogEntry> entries, bool last) {
  return ServerMessage{sm::LogPiece{records::ServerLogPiece{to, first, std::move(entries), last}}};
}

// The sender is given apart from the operation, in take, so a test can deliver an operation under
// someone else's name.
ServerMessage op_message(const records::SignedServerOp& op) { return ServerMessage{sm::Op{op}}; }

// The author and the stamp's device are both checked against the sender's credential, so a post
// passes only when `author` and `device` equal what take is given. `wall` is what the limit on
// posts from the future is measured on.
records::RoomOp post_op(const Key32& author, const Id16& device, const Id16& room, uint64_t wall) {
  records::RoomOp op;
  op.stamp = records::Stamp{wall, 1, device};
  op.room = room;
  op.author = author;
  op.kind = records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}};
  return op;
}

// A newcomer's record: no state, the owner as log source.
Intake newcomer(const Keys& k, const Id16& server, const Key32& source) {
  Intake t(k, server);
  t.record().joined = true;
  // The log source is the one member whose unusable log aborts the join. The same log from another
  // member is merely dropped, so tests choose the source to tell the two outcomes apart.
  t.record().log_source = source;
  return t;
}

// A member's record with the builder's state.
Intake member_of(const Keys& k, const LogBuilder& lb) {
  Intake t(k, lb.state().id);
  // Only the state is set: the effects hold no log entries, so each entry counted afterwards was
  // stored by the message under test. holding_log below adds the log for tests that need its
  // heads.
  t.record().state = lb.state();
  return t;
}

TEST(ServerIntake, WithoutStateHoldsUpToTheCapsAndTakesALogFromWhoeverMaySendIt) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  {
    SCOPED_TRACE("the 2,001st held message is dropped, the first 2,000 stay");
    Intake t = newcomer(k, server, k.owner_id());
    // Without a state an operation cannot be judged, so even a valid one by the owner has to wait.
    // One message is reused at every position, which also shows that held messages are not merged
    // when equal.
    const ServerMessage m = op_message(servers::testing::make_op(k.owner, server, lb.state().head, so::Kick{k.other_id()}));
    for (uint64_t seq = 1; seq <= 2'001; ++seq) t.take(m, seq, k.owner_id());
    EXPECT_EQ(t.record().held.size(), 2'000u);
    // The last position kept is 2,000, so a full record turns away the newcomer instead of pushing
    // out the oldest.
    EXPECT_EQ(t.record().held.back().seq, 2'000u);
  }
  {
    SCOPED_TRACE("log requests are never held");
    Intake t = newcomer(k, server, k.owner_id());
    // Asker and sender agree here, so the request is well formed; a device without a state drops
    // it because it has no log to hand over.
    t.take(ServerMessage{sm::LogRequest{k.owner_id()}}, 1, k.owner_id());
    EXPECT_TRUE(t.record().held.empty());
    EXPECT_TRUE(t.pass.effects.log_askers.empty());
  }
  {
    SCOPED_TRACE("a log from another member than the log source, who may not send it, is dropped; the join goes on");
    Intake t = newcomer(k, server, k.owner_id());
    t.take(piece(k.self(), 0, lb.log(), true), 5, k.other_id());
    EXPECT_FALSE(t.record().state.has_value());
    EXPECT_FALSE(t.pass.effects.join_aborted);
  }
  {
    SCOPED_TRACE("a log from another member than the log source, who may send it, makes the server ready");
    Intake t = newcomer(k, server, k.other_id());
    t.take(piece(k.self(), 0, lb.log(), true), 5, k.owner_id());
    ASSERT_TRUE(t.record().state.has_value());
    // Comparing the encoded forms checks the whole encoded state, where comparing heads alone
    // would miss a difference in what the replay derived.
    EXPECT_EQ(t.record().state->to_versioned(), lb.state().to_versioned());
  }
  {
    SCOPED_TRACE("an operation over the size cap is not held");
    Intake t = newcomer(k, server, k.owner_id());
    // The name alone is 5,000 bytes, which takes the operation past the size cap. The check
    // therefore applies before holding, not only when an operation is applied.
    t.take(op_message(servers::testing::make_op(k.owner, server, lb.state().head,
                                                so::CreateRole{Id16{0x70, 1}, std::string(5'000, 'r'), 0})),
           1, k.owner_id());
    EXPECT_TRUE(t.record().held.empty());
  }
  {
    SCOPED_TRACE("a piece for another identity is dropped");
    Intake t = newcomer(k, server, k.owner_id());
    // The log is complete and comes from the log source, so the recipient is the only reason no
    // state is built. Its entries may still wait among the held messages, as a later test shows.
    t.take(piece(k.other_id(), 0, lb.log(), true), 5, k.owner_id());
    EXPECT_FALSE(t.record().state.has_value());
  }
}

// A piece continues a transfer only when it comes from the same sender and its `first` equals the
// number of entries gathered so far. A piece at 0 discards what was gathered and starts again
// under its own sender.
TEST(ServerIntake, JoiningPiecesContinuesOneTransferExactly) {
  const Key32 a = key_pair(1).public_key();
  const Key32 b = key_pair(3).public_key();
  // Blank entries are enough, because joining looks at sender, position and count; signatures and
  // heads are judged only when the complete log is replayed.
  const std::vector<ServerLogEntry> forty(40);
  struct Step {
    Key32 sender;
    uint32_t first;
    size_t count;
    bool last;
  };
  struct Case {
    const char* why;
    std::vector<Step> steps;
    // Zero after a completed transfer: the entries are handed to the caller and leave the record,
    // so the next transfer starts empty.
    size_t gathered;  // after the steps
    bool completed;
  };
  // In the first case the count goes 0, 40, 80, so the repeated piece at 40 no longer matches and
  // changes nothing. In the third, b's piece at 0 throws away a's 40 entries, and b's next at 40
  // brings the count to 80.
  const std::vector<Case> cases = {
      {"0, 40, 40: the third is dropped, the next must start at 80", {{a, 0, 40, false}, {a, 40, 40, false}, {a, 40, 40, false}}, 80, false},
      {"0 then 80: the second is dropped", {{a, 0, 40, false}, {a, 80, 40, false}}, 40, false},
      {"0 in the middle restarts from that sender", {{a, 0, 40, false}, {b, 0, 40, false}, {b, 40, 40, false}}, 80, false},
      {"another sender cannot continue a transfer", {{a, 0, 40, false}, {b, 40, 40, true}}, 40, false},
      {"0, 40, 80 (last) completes 120 entries", {{a, 0, 40, false}, {a, 40, 40, false}, {a, 80, 40, true}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LoadedServer s;
    std::optional<std::vector<ServerLogEntry>> done;
    for (const Step& st : c.steps) {
      // Each step overwrites `done`, so the check below concerns the last step only.
      done = join_log_piece(s, st.sender, st.first, std::vector<ServerLogEntry>(st.count), st.last);
    }
    EXPECT_EQ(s.record.collected_ops.size(), c.gathered);
    EXPECT_EQ(done.has_value(), c.completed);
    if (done) {
      EXPECT_EQ(done->size(), 120u);
    }
  }
  {
    SCOPED_TRACE("pieces adding up to 50,001 entries: the one that would pass 50,000 is dropped");
    LoadedServer s;
    std::optional<std::vector<ServerLogEntry>> done;
    uint32_t first = 0;
    // 1,250 pieces of 40 make exactly 50,000 entries, which shows that the cap itself may be
    // reached. `first` ends at 50,000 as well.
    for (int i = 0; i < 1'250; ++i, first += 40) done = join_log_piece(s, a, first, forty, false);
    EXPECT_EQ(s.record.collected_ops.size(), 50'000u);
    // This piece continues the transfer at the right position, so only the cap can refuse it.
    // Being the last piece does not help: nothing is completed.
    done = join_log_piece(s, a, first, std::vector<ServerLogEntry>(1), true);
    EXPECT_FALSE(done.has_value());
    EXPECT_EQ(s.record.collected_ops.size(), 50'000u);
    // The refused piece leaves the transfer open under its sender, with what was gathered before
    // it untouched.
    EXPECT_TRUE(s.record.collecting_from.has_value());
  }
}

TEST(ServerIntake, AFirstLogMustComeFromAnInvitingSourceAndBuildThisServer) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  // The ban does double duty: it is an entry the replay must apply, and it is what takes from
  // `other` the right to hand over a log.
  ASSERT_TRUE(lb.add(k.owner, so::Ban{k.other_id()}).has_value());
  // Refused by the rules (a member may not make channels): in the log, and
  // stored from it like the rest.
  ASSERT_FALSE(lb.add(k.member, so::CreateChannel{Id16{9}, std::nullopt, "x"}).has_value());
  // A log that is sound in itself but founded by another key, so it replays as a server with
  // another id than the one being joined.
  LogBuilder stranger(key_pair(9));

  // Without the Create there is nothing for the ban's previous head to refer to, so the replay has
  // no beginning.
  std::vector<ServerLogEntry> headless(lb.log().begin() + 1, lb.log().end());
  struct Case {
    const char* why;
    Key32 source;
    std::vector<ServerLogEntry> log;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"the owner's log is taken", k.owner_id(), lb.log(), false},
      {"a banned source aborts the join", k.other_id(), lb.log(), true},
      {"a source without the invite bit aborts the join", k.self(), lb.log(), true},
      {"a log that does not begin with its Create aborts the join", k.owner_id(), headless, true},
      {"a log of another server aborts the join", k.owner_id(), stranger.log(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Intake t = newcomer(k, server, c.source);
    // The sender is also the record's log source, so a failure aborts the join instead of being
    // passed over. Position 100 lies above every entry's, which keeps the position check out of
    // these cases.
    t.take(piece(k.self(), 0, c.log, true), 100, c.source);
    EXPECT_EQ(t.pass.effects.join_aborted, c.aborted);
    EXPECT_EQ(t.record().state.has_value(), !c.aborted);
    if (c.aborted) continue;
    EXPECT_EQ(t.record().state->to_versioned(), lb.state().to_versioned());
    EXPECT_TRUE(t.pass.effects.state_changed);
    // The Create, the ban and the refused entry, as every member keeps it.
    ASSERT_EQ(t.pass.effects.log_entries.size(), 3u);
    // Entries from a first log keep the positions they have in that log; position 100, where the
    // piece itself arrived, is not used.
    EXPECT_EQ(t.pass.effects.log_entries[1].seq, 1u);
    EXPECT_EQ(t.pass.effects.log_entries[2].seq, 2u);
  }
}

TEST(ServerIntake, HeldMessagesAtTheReplayedSeqAreDroppedAndLaterOnesTaken) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 seed{4};
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{seed, std::nullopt, "general"}).has_value());
  // A channel's room id is derived from the server id and the seed in its CreateChannel, so the
  // test can address the channel before this device has any state.
  const Id16 channel = servers::channel_room_id(lb.state().id, Id16{4});
  const uint64_t last = lb.state().last_seq;
  Intake t = newcomer(k, lb.state().id, k.owner_id());
  const Key32 poster = k.other_id();
  // The Create is at 0 and the channel at 1, so this post is held at 1 and the next at 2. Once the
  // log is replayed its last position, 1, is the threshold: the post at 1 counts as covered, and
  // the one at 2 is run again.
  t.take(ServerMessage{sm::Room{post_op(poster, kOtherDevice, channel, kNow)}}, last, poster, kOtherDevice);
  t.take(ServerMessage{sm::Room{post_op(poster, kOtherDevice, channel, kNow + 1)}}, last + 1, poster, kOtherDevice);
  ASSERT_EQ(t.record().held.size(), 2u);
  t.take(piece(k.self(), 0, lb.log(), true), last + 2, k.owner_id());
  ASSERT_TRUE(t.record().state.has_value());
  EXPECT_TRUE(t.record().held.empty());
  ASSERT_EQ(t.pass.effects.room_ops.size(), 1u);
  EXPECT_EQ(t.pass.effects.room_ops[0].stamp.wall_ms, kNow + 1);
}

// Two conditions must both hold before the log is asked for: enough held gaps (two once joined,
// three before) and more than one sender among them. The second keeps a single member from causing
// requests with made-up heads.
TEST(ServerIntake, OperationsOnUnknownHeadsAreHeldAndAskForTheLog) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  struct Case {
    const char* why;
    bool joined;
    std::optional<uint64_t> asked_at;
    size_t ops;
    size_t senders;  // the operations come from this many members in turn
    records::LogRequestState want;
  };
  using LR = records::LogRequestState;
  // The wait between requests is 600,000 ms, ten minutes, with the bound included: asked 599,999
  // ms ago is too soon, asked 600,000 ms ago is allowed.
  const std::vector<Case> cases = {
      {"one or two held, not joined: nothing asked", false, std::nullopt, 2, 2, LR::kNone},
      {"the third sets wanted", false, std::nullopt, 3, 2, LR::kWanted},
      {"the third, asked 599,999 ms ago: not yet", false, kNow - 599'999, 3, 2, LR::kNone},
      {"the third, asked 600,000 ms ago: wanted", false, kNow - 600'000, 3, 2, LR::kWanted},
      {"a joined member asks at the second sender's first", true, std::nullopt, 2, 2, LR::kWanted},
      {"one sender's word alone, joined: nothing asked", true, std::nullopt, 5, 1, LR::kNone},
      {"one sender's word alone: nothing asked", false, std::nullopt, 5, 1, LR::kNone},
  };
  const crypto::Ed25519KeyPair* signers[] = {&k.owner, &k.other};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Intake t = member_of(k, lb);
    t.record().joined = c.joined;
    t.record().log_requested_at_ms = c.asked_at;
    for (size_t i = 0; i < c.ops; ++i) {
      Key32 unknown{};
      // Each operation gets a head of its own (0xE0, 0xE1 and so on), so they are separate gaps
      // and none can build on another.
      unknown.fill(static_cast<uint8_t>(0xE0 + i));
      // Senders take turns: with two, operations 0 and 2 are the owner's and 1 is the other's. The
      // sender passed to take is always the signer, or the operation would be dropped before being
      // held.
      const crypto::Ed25519KeyPair& by = *signers[i % c.senders];
      t.take(op_message(servers::testing::make_op(by, server, unknown, so::Kick{k.self()})), 10 + i,
             by.public_key());
    }
    EXPECT_EQ(t.record().held.size(), c.ops);
    EXPECT_EQ(t.record().log_request, c.want);
    // Holding is not storing: an operation enters the log only when the head it builds on is
    // known.
    EXPECT_TRUE(t.pass.effects.log_entries.empty());
  }
}

TEST(ServerIntake, OperationsPostsAndRequestsAreCheckedAgainstTheirSender) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{1}, std::nullopt, "open"}).has_value());
  // The trailing `true` makes the channel private. Posts to such a channel do not travel in the
  // server room, so one arriving there is dropped.
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{2}, std::nullopt, "closed", records::ChannelKind::kText, true}).has_value());
  const Id16 open = servers::channel_room_id(lb.state().id, Id16{1});
  const Id16 closed = servers::channel_room_id(lb.state().id, Id16{2});
  const Key32 poster = k.other_id();

  struct Case {
    const char* why;
    ServerMessage message;
    Key32 sender;
    Id16 device;
    // How many log entries, posts, postponed posts and log askers the message should leave in the
    // effects. All zeros means it was dropped.
    size_t entries, ops, later, askers;
  };
  // Both kicks are validly signed and built on the current head, so only the rules separate them:
  // the owner may kick, a plain member may not kick the owner.
  const auto kick = servers::testing::make_op(k.owner, server, lb.state().head, so::Kick{k.other_id()});
  const auto refused = servers::testing::make_op(k.other, server, lb.state().head, so::Kick{k.owner_id()});
  // The clock allowance for posts is 300,000 ms, five minutes, bound included. One millisecond
  // more postpones the post instead of losing it.
  const std::vector<Case> cases = {
      {"an operation by its author is applied and stored", op_message(kick), k.owner_id(), kDevice, 1, 0, 0, 0},
      {"an operation from another sender than its author is dropped", op_message(kick), k.other_id(), kDevice, 0, 0, 0, 0},
      {"an operation the rules refuse is stored as refused", op_message(refused), k.other_id(), kDevice, 1, 0, 0, 0},
      {"a post 300,000 ms ahead is taken", ServerMessage{sm::Room{post_op(poster, kOtherDevice, open, kNow + 300'000)}}, poster, kOtherDevice, 0, 1, 0, 0},
      {"a post 300,001 ms ahead is kept for later", ServerMessage{sm::Room{post_op(poster, kOtherDevice, open, kNow + 300'001)}}, poster, kOtherDevice, 0, 0, 1, 0},
      {"a post by another author than its sender is dropped", ServerMessage{sm::Room{post_op(poster, kOtherDevice, open, kNow)}}, k.owner_id(), kOtherDevice, 0, 0, 0, 0},
      {"a post stamped by another device than its sender's is dropped", ServerMessage{sm::Room{post_op(poster, kOtherDevice, open, kNow)}}, poster, kDevice, 0, 0, 0, 0},
      {"a post into a private channel is dropped", ServerMessage{sm::Room{post_op(poster, kOtherDevice, closed, kNow)}}, poster, kOtherDevice, 0, 0, 0, 0},
      {"a post into no channel is dropped", ServerMessage{sm::Room{post_op(poster, kOtherDevice, Id16{0x77}, kNow)}}, poster, kOtherDevice, 0, 0, 0, 0},
      {"a log request by its asker is noted", ServerMessage{sm::LogRequest{poster}}, poster, kOtherDevice, 0, 0, 0, 1},
      {"a log request naming another asker is dropped", ServerMessage{sm::LogRequest{k.owner_id()}}, poster, kOtherDevice, 0, 0, 0, 0},
      {"a log request of this identity (another device) is dropped", ServerMessage{sm::LogRequest{k.self()}}, k.self(), kOtherDevice, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Intake t = member_of(k, lb);
    t.take(c.message, 50, c.sender, c.device);
    const ServerEffects& fx = t.pass.effects;
    EXPECT_EQ(fx.log_entries.size(), c.entries);
    EXPECT_EQ(fx.room_ops.size(), c.ops);
    EXPECT_EQ(fx.later.size(), c.later);
    EXPECT_EQ(fx.log_askers.size(), c.askers);
    if (c.entries == 1 && c.sender == k.owner_id()) {
      // A kick that takes effect leaves the kicked member owed for removal; a refused one must owe
      // nothing, as the next block checks.
      EXPECT_EQ(fx.owed, std::vector<Key32>{k.other_id()});
      EXPECT_TRUE(fx.state_changed);
    }
    if (c.entries == 1 && c.sender != k.owner_id()) {
      EXPECT_TRUE(fx.owed.empty());
      // A refused entry still takes up its stream position, so last_seq moves to 50, but the head
      // stays and the next operation goes on building on the old one.
      EXPECT_EQ(t.record().state->head, lb.state().head) << "a refused entry moved the head";
      EXPECT_EQ(t.record().state->last_seq, 50u);
    }
    if (c.later == 1) {
      // The stream position is kept with the postponed post.
      EXPECT_EQ(fx.later[0].first, 50u);
    }
  }
}

TEST(ServerIntake, AnAskedLogReplacesTheStateOnlyWhenItHoldsThisDevicesHead) {
  Keys k;
  LogBuilder lb(k.owner);
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{1}, std::nullopt, "a"}).has_value());
  // Copied after channel a, at position 1, so this state lacks the entries at 2 and 3 that the
  // builder adds next.
  const records::ServerState behind = lb.state();
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{2}, std::nullopt, "b"}).has_value());
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{3}, std::nullopt, "c"}).has_value());
  // The same owner's Create gives the same server id; the second entry differs, so the two logs
  // part right after the Create.
  LogBuilder fork(k.owner);
  ASSERT_TRUE(fork.add(k.owner, so::CreateChannel{Id16{7}, std::nullopt, "z"}).has_value());
  using LR = records::LogRequestState;
  {
    SCOPED_TRACE("a longer log through this device's head is taken; only the entries past it are stored");
    Intake t(k, lb.state().id);
    t.record().state = behind;
    // Pieces are gathered as a log only while a request is out, so the test has to set this for
    // the piece to count.
    t.record().log_request = LR::kSent;
    t.take(piece(k.self(), 0, lb.log(), true), 100, k.owner_id());
    EXPECT_EQ(t.record().log_request, LR::kNone);
    ASSERT_TRUE(t.record().state.has_value());
    EXPECT_EQ(t.record().state->head, lb.state().head);
    // Of the log's four entries, those at 0 and 1 are already covered by the state, leaving the
    // ones at 2 and 3 to store.
    ASSERT_EQ(t.pass.effects.log_entries.size(), 2u);
    EXPECT_EQ(t.pass.effects.log_entries[0].seq, 2u);
    EXPECT_TRUE(t.pass.effects.log_cut_short);
  }
  {
    SCOPED_TRACE("a log without this device's head is ignored and the request stays out");
    // The same Create, then another branch: the same server.
    ASSERT_EQ(fork.state().id, lb.state().id);
    Intake t(k, lb.state().id);
    t.record().state = fork.state();
    t.record().log_request = LR::kSent;
    t.take(piece(k.self(), 0, lb.log(), true), 100, k.owner_id());
    // The request still counts as out, so another member's answer can yet be gathered.
    EXPECT_EQ(t.record().log_request, LR::kSent);
    EXPECT_EQ(t.record().state->head, fork.state().head);
    EXPECT_TRUE(t.pass.effects.log_entries.empty());
  }
  {
    SCOPED_TRACE("a piece while no request is out is not gathered as a log");
    Intake t(k, lb.state().id);
    t.record().state = behind;
    t.take(piece(k.self(), 0, lb.log(), true), 100, k.owner_id());
    EXPECT_EQ(t.record().state->head, behind.head);
    EXPECT_TRUE(t.record().collected_ops.empty());
  }
}

// A member whose pass already holds the builder's log: its state, and the
// log's entries as taken earlier in the pass.
Intake holding_log(const Keys& k, const LogBuilder& lb) {
  Intake t = member_of(k, lb);
  // Entries taken earlier in a pass count as this device's log, so the heads they make are known
  // without a store. Counts of log entries in the tests using this start from the log's size, not
  // from zero.
  t.pass.effects.log_entries = lb.log();
  return t;
}

// The entries of a piece read in the room are taken one by one by the
// head each makes, whomever the piece was for and whoever sent it, and
// stored at the piece's position; those on heads still missing wait.
TEST(ServerIntake, APiecesEntriesAreTakenByTheirHeadsWhomeverThePieceWasFor) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  ASSERT_TRUE(lb.add(k.owner, so::CreateChannel{Id16{1}, std::nullopt, "a"}).has_value());
  // The head channel a was built on, that is, the head right after the Create. An operation built
  // on it is a second branch beside a.
  const Key32 before_a = lb.log().back().op.body.prev_head;
  const auto on_tip = servers::testing::make_op(k.owner, server, lb.state().head, so::CreateChannel{Id16{2}, std::nullopt, "b"});
  // Worked out by hand because on_tip is never added to the builder: on_b then builds on a head
  // this device learns only by taking on_tip.
  const Key32 after_b = servers::next_server_log_head(lb.state().head, on_tip);
  const auto on_b = servers::testing::make_op(k.owner, server, after_b, so::CreateChannel{Id16{3}, std::nullopt, "c"});
  const auto in_a_place = servers::testing::make_op(k.owner, server, before_a, so::CreateChannel{Id16{4}, std::nullopt, "d"});
  Key32 nowhere{};
  nowhere.fill(0xEE);
  const auto on_nothing = servers::testing::make_op(k.owner, server, nowhere, so::CreateChannel{Id16{5}, std::nullopt, "e"});
  // Same content as on_tip with one signature bit flipped, so the signature is the only thing that
  // can rule it out.
  auto forged = on_tip;
  forged.signature[0] ^= 1;
  const records::SignedServerOp another_create = servers::testing::make_create(k.owner, "Other");
  // Signed by the owner and built on this server's tip; only the server id it names is foreign.
  const records::SignedServerOp other_server =
      servers::testing::make_op(k.owner, Id16{0x99}, lb.state().head, so::CreateChannel{Id16{7}, std::nullopt, "g"});

  struct Case {
    const char* why;
    std::vector<records::SignedServerOp> entries;
    size_t stored;
    std::string channels;
    size_t held;
  };
  // In the second case on_b comes first and finds its head missing; once on_tip is taken that head
  // exists, so both are stored. In the third, a and d share a previous head and both take effect
  // once the fork is resolved.
  const std::vector<Case> cases = {
      {"an entry on the tip", {on_tip}, 1, "a b", 0},
      {"two entries, the later one listed first", {on_b, on_tip}, 2, "a b c", 0},
      {"an entry beside a real one, on the head before it", {in_a_place}, 1, "a d", 0},
      {"an entry on a head no entry makes waits", {on_tip, on_nothing}, 1, "a b", 1},
      {"entries held already, the Create, another server's and a broken signature are passed over",
       {lb.log()[0].op, lb.log()[1].op, another_create, other_server, forged}, 0, "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<ServerLogEntry> entries;
    // Each entry claims position 7, while the piece arrives at 60. The check for 60 below shows
    // that the sender's claimed positions are not used here.
    for (const auto& op : c.entries) entries.push_back({7, op});
    Intake t = holding_log(k, lb);
    // Addressed to the owner and sent by a plain member, so neither the recipient nor the sender's
    // standing is a reason to take these entries; each must stand on its own signature and head.
    t.take(piece(k.owner_id(), 0, entries, true), 60, k.other_id());
    const ServerEffects& fx = t.pass.effects;
    ASSERT_EQ(fx.log_entries.size(), lb.log().size() + c.stored);
    for (size_t i = lb.log().size(); i < fx.log_entries.size(); ++i) EXPECT_EQ(fx.log_entries[i].seq, 60u);
    std::vector<std::string> names;
    for (const auto& [room, channel] : t.record().state->channels) names.push_back(channel.name);
    // Channels are kept by room id, whose order says nothing about the names, so they are sorted
    // before being joined into one string.
    std::sort(names.begin(), names.end());
    std::string got;
    for (const std::string& n : names) got += (got.empty() ? "" : " ") + n;
    EXPECT_EQ(got, c.channels);
    EXPECT_EQ(fx.log_cut_short, c.stored > 0) << "the device's log was short of what it took";
    ASSERT_EQ(t.record().held.size(), c.held);
    if (c.held == 1) {
      const auto* waiting = std::get_if<sm::LogPiece>(&t.record().held[0].message.v);
      ASSERT_NE(waiting, nullptr);
      EXPECT_EQ(waiting->piece.recipient, Key32{}) << "a waiting piece could be gathered as a log";
      // Only the entry still lacking its head waits; on_tip, taken from the same piece, is not
      // held again.
      ASSERT_EQ(waiting->piece.entries.size(), 1u);
      EXPECT_EQ(waiting->piece.entries[0].op, on_nothing);
    }
    EXPECT_TRUE(t.record().collected_ops.empty());
  }
  {
    SCOPED_TRACE("without a state, a piece for another member waits and is taken with the first log");
    Intake t = newcomer(k, server, k.owner_id());
    // Held at 60, above the first log's last position, so it is run again after the replay. on_tip
    // builds on that log's tip, which gives channels a and b.
    t.take(piece(k.owner_id(), 0, {{3, on_tip}}, true), 60, k.other_id());
    ASSERT_EQ(t.record().held.size(), 1u);
    t.take(piece(k.self(), 0, lb.log(), true), 61, k.owner_id());
    ASSERT_TRUE(t.record().state.has_value());
    EXPECT_EQ(t.record().state->channels.size(), 2u);
    EXPECT_TRUE(t.record().held.empty());
  }
  {
    SCOPED_TRACE("without a state, pieces for others take at most half the held messages' room");
    Intake t = newcomer(k, server, k.owner_id());
    std::vector<ServerLogEntry> big;
    for (uint8_t i = 0; i < 40; ++i) {
      // Names of 4,000 bytes make each piece over 160,000 bytes, so twenty of them offer more than
      // 3 million bytes to a share that must stay limited.
      big.push_back({1, servers::testing::make_op(k.owner, server, lb.state().head,
                                                  so::CreateRole{Id16{0x70, i}, std::string(4'000, 'r'), 0})});
    }
    for (uint64_t seq = 1; seq <= 20; ++seq) t.take(piece(k.other_id(), 0, big, true), seq, k.owner_id());
    size_t bytes = 0;
    for (const auto& q : t.record().held) bytes += records::versioned_size(q);
    EXPECT_FALSE(t.record().held.empty());
    EXPECT_LE(bytes, records::server_caps::kHeldBytesWithoutState / 2);
    // Pieces for others are confined to half the room so that they cannot crowd out what this
    // device needs; an operation arriving after them must still be held.
    t.take(op_message(on_tip), 21, k.owner_id());
    EXPECT_TRUE(std::holds_alternative<sm::Op>(t.record().held.back().message.v)) << "an operation found no room";
  }
}

// An operation that names as seen a head this device lacks is taken, and
// held as a gap besides: gaps of two senders ask for the log, as held
// operations do.
TEST(ServerIntake, AnOperationNamingAHeadThisDeviceLacksIsTakenAndAsksForTheLog) {
  Keys k;
  LogBuilder lb(k.owner);
  const Id16 server = lb.state().id;
  // With the admin role `other` may make channels too, so both senders' operations take effect and
  // a refusal cannot blur the result.
  ASSERT_TRUE(lb.add(k.owner, so::AssignRole{k.other_id(), servers::kAdminRole}).has_value());
  // The head right after the Create: not the current one, but one that an entry of this device's
  // log makes, so naming it as seen reveals no gap.
  const Key32 held_head = lb.log()[1].op.body.prev_head;
  Key32 missing{};
  missing.fill(0xE5);
  using LR = records::LogRequestState;
  struct Case {
    const char* why;
    std::vector<Key32> seen;
    size_t senders;
    size_t held;
    LR want;
  };
  const std::vector<Case> cases = {
      {"a head this device holds: nothing held", {held_head}, 2, 0, LR::kNone},
      {"a missing head, one sender: held, nothing asked", {missing}, 1, 1, LR::kNone},
      {"a missing head named by two senders: the log is asked for", {missing}, 2, 2, LR::kWanted},
  };
  const crypto::Ed25519KeyPair* signers[] = {&k.owner, &k.other};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Intake t = holding_log(k, lb);
    t.record().joined = true;
    for (size_t i = 0; i < c.senders; ++i) {
      const crypto::Ed25519KeyPair& by = *signers[i];
      // Built on the head as it stands after the previous operation, so the two form a chain, not
      // a fork. Only the heads named as seen differ between the cases.
      const auto op = servers::testing::make_op(by, server, t.record().state->head,
                                                so::CreateChannel{Id16{static_cast<uint8_t>(1 + i)}, std::nullopt, "c"},
                                                c.seen);
      t.take(op_message(op), 20 + i, by.public_key());
    }
    EXPECT_EQ(t.pass.effects.log_entries.size(), lb.log().size() + c.senders) << "an operation was not taken";
    // Each operation makes one channel, so the count shows that a missing seen head delays
    // nothing: the operation takes effect at once, and the held copy only serves as evidence of a
    // gap.
    EXPECT_EQ(t.record().state->channels.size(), c.senders);
    EXPECT_EQ(t.record().held.size(), c.held);
    EXPECT_EQ(t.record().log_request, c.want);
  }
}

}  // namespace
}  // namespace orv::engine
