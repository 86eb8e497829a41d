#include "core/servers/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/records/server_records.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/state_machine.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;
using records::ChannelKind;
using records::ServerLogEntry;
using records::ServerState;
using testing::id16;
using testing::key32;
using testing::key_pair;
using testing::role_id;

std::string show(const Result<ReplayOutcome, ReplayError>& r) {
  if (r.has_value()) return "ok";
  return "error " + std::to_string(r.error().code) + "@" + std::to_string(r.error().index);
}

// RandomLog writes a log the way members' intake does: every operation is
// applied to a live state as it arrives, and the ones refused with 0, 1, 2
// or 4 are dropped rather than logged. The operations come from small pools
// of ids, so that every rule is reached and refused often.
class RandomLog {
 public:
  // forks: some operations name an older recent head (a fork) or a head no
  // entry makes; without, every operation names the live head.
  explicit RandomLog(uint32_t seed, bool forks = true) : rng_(seed), keys_(), forks_(forks) {
    for (uint8_t i = 1; i <= 6; ++i) keys_.push_back(key_pair(i));
    SignedServerOp c = testing::make_create(keys_[0]);
    live_ = server_genesis(c, 0).value();
    log_.push_back({0, c});
    snapshots_.emplace(1, Snapshot{live_, {}});
  }

  void grow(size_t logged) {
    while (log_.size() < logged) step();
  }

  struct Snapshot {
    ServerState state;
    std::vector<RefusedEntry> refused;
  };
  const std::vector<ServerLogEntry>& log() const { return log_; }
  const std::map<size_t, Snapshot>& snapshots() const { return snapshots_; }
  const ServerState& live() const { return live_; }
  const std::set<uint32_t>& codes_seen() const { return codes_; }
  const std::vector<Key32>& heads() const { return heads_; }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  Key32 member() { return keys_[pick(6)].public_key(); }
  Id16 channel() { return channel_room_id(live_.id, id16(static_cast<uint8_t>(pick(8)))); }
  Id16 role() {
    const uint32_t r = pick(8);
    if (r < 5) return role_id(static_cast<uint8_t>(1 + r));
    Id16 b{};
    b[15] = static_cast<uint8_t>(r - 3);  // Admin, Moderator, Member
    return b;
  }
  std::string name() { return pick(20) == 0 ? std::string(" ") : "n" + std::to_string(pick(5)); }
  uint32_t bits() { return pick(30) == 0 ? 256 : pick(256); }

  records::ServerOpKind kind() {
    switch (pick(17)) {
      case 0: return so::Create{"x", id16(1)};
      case 1: {
        std::optional<Id16> parent;
        if (pick(3) == 0) parent = channel();
        return so::CreateChannel{id16(static_cast<uint8_t>(pick(8))), parent, name(),
                                 static_cast<ChannelKind>(pick(3)), pick(3) == 0};
      }
      case 2: return so::RenameChannel{channel(), name()};
      case 3: return so::DeleteChannel{channel()};
      case 4: return so::CreateRole{role(), name(), bits()};
      case 5: return so::SetRolePermissions{role(), bits()};
      case 6: return so::AssignRole{member(), role()};
      case 7: return so::UnassignRole{member(), role()};
      case 8: return so::SetOverride{channel(), role(), bits() & 0x0F, pick(2) == 0 ? 0 : bits()};
      case 9: return so::Kick{member()};
      case 10: return so::Ban{member()};
      case 11: return so::Unban{member()};
      case 12: return so::Pin{channel(), id16(static_cast<uint8_t>(pick(4)))};
      case 13: return so::Unpin{channel(), id16(static_cast<uint8_t>(pick(4)))};
      case 14: {
        std::optional<uint32_t> max;
        if (pick(2) == 0) max = pick(3);
        return so::Admit{key32(static_cast<uint8_t>(pick(3))), member(), max};
      }
      case 15: return so::AddEmoji{id16(static_cast<uint8_t>(pick(4))), name(), false, true, key32(1)};
      default: return so::RemoveEmoji{id16(static_cast<uint8_t>(pick(4)))};
    }
  }

  void step() {
    // The owner writes most operations early on, so that roles exist for
    // the others to use.
    const auto& author = keys_[pick(3) == 0 ? 0 : pick(6)];
    Key32 prev = live_.head;
    const uint32_t p = pick(40);
    if (forks_ && p < 4) prev = live_.recent_heads[pick(static_cast<uint32_t>(live_.recent_heads.size()))];
    if (forks_ && p == 4) prev = key32(0x99);  // unknown: dropped with 4
    Id16 server = pick(60) == 0 ? id16(3) : live_.id;
    SignedServerOp op = testing::make_op(author, server, prev, kind());
    if (pick(60) == 0) op.signature[pick(64)] ^= 0x20;
    uint64_t seq = pick(60) == 0 ? live_.last_seq : live_.last_seq + 1 + pick(3);  // gaps
    // A kicked author is refused as a replay refuses it.
    const bool kicked = kicked_.contains(op.signer) && seq > live_.last_seq && op.body.server == live_.id &&
                        op.body.prev_head == live_.head && verify_signed(op);
    if (kicked) live_.last_seq = seq;
    const Verdict v = kicked ? Verdict(Err(ServerRefusal{refusal::kAuthorKicked, 0})) : apply_server_op(live_, op, seq);
    if (v.has_value()) {
      note_kick_or_admission(kicked_, op);
      heads_.push_back(live_.head);
    } else {
      codes_.insert(v.error().code);
      const uint32_t c = v.error().code;
      if (c <= 2 || c == 4) return;  // intake drops these
      refused_.push_back({seq, c, v.error().detail});
    }
    log_.push_back({seq, op});
    if (log_.size() % 250 == 0) snapshots_.emplace(log_.size(), Snapshot{live_, refused_});
  }

  static bool verify_signed(const SignedServerOp& op) { return internal::verified_payload(op).has_value(); }

  std::mt19937 rng_;
  std::vector<crypto::Ed25519KeyPair> keys_;
  bool forks_ = true;
  std::set<Key32> kicked_;
  ServerState live_;
  std::vector<ServerLogEntry> log_;
  std::vector<RefusedEntry> refused_;
  std::vector<Key32> heads_;
  std::set<uint32_t> codes_;
  std::map<size_t, Snapshot> snapshots_;
};

class ReplayPropertyTest : public ::testing::TestWithParam<uint32_t> {};

// A log in which every operation names the live head, less what the live
// application refused, is one chain: replaying it is applying it one by
// one, at every checkpoint and at every head.
TEST_P(ReplayPropertyTest, ReplayEqualsApplyingOneByOne) {
  RandomLog gen(GetParam(), /*forks=*/false);
  gen.grow(2001);
  EXPECT_GE(gen.codes_seen().size(), 20u) << "most refusal families are reached";
  std::vector<ServerLogEntry> log;
  {
    // The live application's refusals are the logged entries no head names.
    std::set<Key32> heads(gen.heads().begin(), gen.heads().end());
    log.push_back(gen.log()[0]);
    for (size_t i = 1; i < gen.log().size(); ++i) {
      const auto& e = gen.log()[i];
      if (heads.contains(next_server_log_head(e.op.body.prev_head, e.op))) log.push_back(e);
    }
  }
  ASSERT_EQ(log.size(), gen.heads().size() + 1);
  auto full = replay_server_log(log);
  ASSERT_TRUE(full.has_value()) << show(full);
  EXPECT_TRUE(full->refused.empty());
  EXPECT_EQ(full->applied.size(), log.size());
  EXPECT_TRUE(full->state == gen.live() || full->state.head == gen.live().head);
  ServerState expect = gen.live();
  expect.last_seq = log.back().seq;
  EXPECT_TRUE(full->state == expect);

  // The stop head: replaying to a head in the middle gives the state at
  // that point.
  const size_t mid = log.size() / 2;
  auto to_mid = replay_server_log(log, gen.heads()[mid - 1]);
  ASSERT_TRUE(to_mid.has_value());
  ASSERT_TRUE(to_mid->reached);
  auto prefix = replay_server_log(std::span(log).first(mid + 1));
  EXPECT_TRUE(to_mid->state == prefix->state);
  EXPECT_EQ(to_mid->order_digest, prefix->order_digest);

  // One forward cursor reaches the state at every applied entry, in one
  // pass: each equals the replay stopped there; an entry behind the cursor
  // gives nothing.
  ServerLogCursor cursor(log);
  const Key32 genesis_head = replay_server_log(std::span(log).first(1))->state.head;
  auto head_of = [&](size_t k) { return k == 0 ? genesis_head : gen.heads()[k - 1]; };
  for (size_t k = 0; k < log.size(); k += 97) {
    SCOPED_TRACE("applied entry " + std::to_string(k));
    const ServerState* at = cursor.advance_to(k, head_of(k));
    ASSERT_NE(at, nullptr);
    auto stopped = replay_server_log(log, head_of(k));
    ASSERT_TRUE(stopped.has_value() && stopped->reached);
    EXPECT_TRUE(*at == stopped->state);
    if (k >= 97) {
      EXPECT_EQ(cursor.advance_to(k - 97, head_of(k - 97)), nullptr) << "went back";
    }
  }
  EXPECT_LE(cursor.entries_replayed(), log.size());
}

// Whatever order and numbering the relay serves a log's entries in, and
// however often it serves one again, a replay of the set reaches one
// state, one digest and one set of refusals.
TEST_P(ReplayPropertyTest, AnyOrderAndNumberingOfTheEntriesReachesOneState) {
  RandomLog gen(GetParam() + 300);
  gen.grow(800);
  const auto& log = gen.log();
  constexpr ReplayOptions kUnchecked{0, false};
  auto base = replay_server_log(log);
  ASSERT_TRUE(base.has_value()) << show(base);
  EXPECT_GE(log.size() - base->applied.size(), 20u) << "set-up: the log holds refused and concurrent entries";
  auto ids = [&](const std::vector<ServerLogEntry>& l, const ReplayOutcome& out) {
    std::set<Key32> applied;
    for (size_t i : out.applied) applied.insert(next_server_log_head(l[i].op.body.prev_head, l[i].op));
    return applied;
  };
  const std::set<Key32> base_ids = ids(log, *base);
  std::mt19937 rng(GetParam());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto other = log;
    std::shuffle(other.begin() + 1, other.end(), rng);
    if (round % 2 == 1) {
      // Renumbered, with collisions, and one entry served twice.
      for (auto& e : other) e.seq = rng() % 50;
      other[0].seq = 0;
      other.push_back(other[1 + rng() % (other.size() - 1)]);
    }
    auto out = replay_server_log(other, std::nullopt, kUnchecked);
    ASSERT_TRUE(out.has_value()) << show(out);
    EXPECT_TRUE(out->state.head == base->state.head);
    EXPECT_EQ(out->order_digest, base->order_digest);
    EXPECT_EQ(ids(other, *out), base_ids);
    EXPECT_EQ(out->kicked, base->kicked);
    ServerState a = out->state;
    ServerState b = base->state;
    a.last_seq = b.last_seq = 0;
    EXPECT_TRUE(a == b);
  }
}

TEST_P(ReplayPropertyTest, DamageStopsTheReplayAtTheEntry) {
  RandomLog gen(GetParam() + 100);
  gen.grow(400);
  const auto& log = gen.log();
  std::mt19937 rng(GetParam());
  const size_t i = 1 + std::uniform_int_distribution<size_t>(0, log.size() - 2)(rng);
  auto state_before = replay_server_log(std::span(log).first(i)).value().state;

  // (c) a flipped signature bit, or another author's key.
  auto flip = [&](SignedServerOp& op) { op.signature[rng() % 64] ^= static_cast<uint8_t>(1u << (rng() % 8)); };
  auto swap_author = [&](SignedServerOp& op) { op.signer = key_pair(0x55).public_key(); };
  for (auto damage : {std::function<void(SignedServerOp&)>(flip), std::function<void(SignedServerOp&)>(swap_author)}) {
    auto bad = log;
    damage(bad[i].op);
    EXPECT_EQ(show(replay_server_log(bad)), "error 3@" + std::to_string(i));
    ServerState s = state_before;
    auto v = apply_server_op(s, bad[i].op, bad[i].seq);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, 0u);
    EXPECT_TRUE(s == state_before);
  }

  // Two neighbours swapped, with or without their seqs: the order the
  // relay serves decides nothing, the state is the same.
  auto replayed = replay_server_log(log).value();
  for (bool renumber : {false, true}) {
    SCOPED_TRACE(renumber ? "renumbered" : "swapped");
    auto bad = log;
    std::swap(bad[i], bad[i == log.size() - 1 ? i - 1 : i + 1]);
    if (renumber) std::swap(bad[i].seq, bad[i == log.size() - 1 ? i - 1 : i + 1].seq);
    auto moved = replay_server_log(bad);
    ASSERT_TRUE(moved.has_value()) << show(moved);
    EXPECT_EQ(moved->order_digest, replayed.order_digest);
  }
  // An entry naming a head no entry makes still stops the replay there.
  auto orphan = log;
  orphan[i].op = testing::make_op(key_pair(1), replayed.state.id, key32(0x77), so::Unpin{id16(1), id16(1)});
  EXPECT_EQ(show(replay_server_log(orphan)), "error 5@" + std::to_string(i));
}

TEST_P(ReplayPropertyTest, ConcurrentEntriesServedInAnotherOrderReachTheSameState) {
  RandomLog gen(GetParam() + 200);
  gen.grow(1200);
  const auto& log = gen.log();
  auto base = replay_server_log(log);
  ASSERT_TRUE(base.has_value()) << show(base);
  // Each pair of neighbours built on one head, served the other way round
  // at the same positions (what a relay may do to one member): the same
  // state.
  // The signatures were checked by the first replay.
  constexpr ReplayOptions kUnchecked{0, false};
  size_t swaps = 0;
  for (size_t j = 1; j + 1 < log.size() && swaps < 12; ++j) {
    if (log[j].op.body.prev_head != log[j + 1].op.body.prev_head) continue;
    SCOPED_TRACE("entries " + std::to_string(j) + " and " + std::to_string(j + 1));
    auto other = log;
    std::swap(other[j].op, other[j + 1].op);
    auto out = replay_server_log(other, std::nullopt, kUnchecked);
    ASSERT_TRUE(out.has_value()) << show(out);
    EXPECT_TRUE(out->state == base->state);
    ++swaps;
  }
  EXPECT_GE(swaps, 5u) << "the log holds concurrent neighbours";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplayPropertyTest, ::testing::Values(1u, 2u, 3u));

TEST(ReplayTest, HeadOlderThan256IsUnknownLiveAndRefusedInAReplay) {
  const auto o = key_pair(1);
  testing::LogBuilder c(o);
  const Key32 genesis_head = c.state().head;
  ASSERT_TRUE(c.add(o, so::CreateChannel{id16(1), std::nullopt, "c", ChannelKind::kText, false}).has_value());
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(c.add(o, so::Unpin{c.channel(1), id16(1)}).has_value());
  EXPECT_EQ(c.state().recent_heads.size(), 256u);
  EXPECT_FALSE(is_recent_head(c.state(), genesis_head)) << "257 heads so far; the first has left the ring";
  auto log = c.log();
  const auto late = testing::make_op(o, c.state().id, genesis_head, so::Unpin{c.channel(1), id16(1)});
  ServerState s = c.state();
  auto v = apply_server_op(s, late, 1000);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code, 4u);
  EXPECT_EQ(s.last_seq, c.state().last_seq) << "4 does not consume the seq";
  // A log that holds it anyway (handed over by a member) judges it where it
  // lands; nothing built after its head is undone for it.
  log.push_back({1000, late});
  auto out = replay_server_log(log);
  ASSERT_TRUE(out.has_value()) << show(out);
  EXPECT_GE(out->applied.size(), 257u) << "every entry of the chain still takes effect";
  EXPECT_EQ(out->state.channels, c.state().channels);
}

TEST(ReplayTest, Edges) {
  const auto o = key_pair(1);
  testing::LogBuilder b(o);
  const Key32 genesis = b.state().head;
  ASSERT_TRUE(b.add(o, so::CreateChannel{id16(1), std::nullopt, "c", ChannelKind::kText, false}).has_value());
  const Key32 h1 = b.state().head;
  // Two made against h1: live, the second is refused as concurrent; a
  // replay places both, and both pins stand.
  ASSERT_TRUE(b.add_at(o, h1, so::Pin{b.channel(1), id16(1)}).has_value());
  ASSERT_EQ(b.add_at(o, h1, so::Pin{b.channel(1), id16(2)}).error().code, 3u);
  ASSERT_TRUE(b.add(o, so::Pin{b.channel(1), id16(3)}).has_value());
  ASSERT_EQ(b.add(o, so::Create{"again", id16(2)}).error().code, 5u);
  const auto& log = b.log();

  auto out = replay_server_log(log);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->refused, (std::vector<RefusedEntry>{{5, 5, 0}}));
  EXPECT_EQ(std::set<size_t>(out->applied.begin(), out->applied.end()), (std::set<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(out->state.last_seq, 5u) << "the second create still moves last_seq";
  EXPECT_EQ(channel_pins(out->state, b.channel(1)).size(), 3u);

  struct Case {
    const char* why;
    std::vector<ServerLogEntry> entries;
    std::string want;
  };
  auto equal_seq = log;
  equal_seq[2].seq = equal_seq[1].seq;
  auto not_create = std::vector<ServerLogEntry>(log.begin() + 1, log.end());
  auto bad_create = log;
  bad_create[0].op.signature[0] ^= 1;
  auto named_badly = log;
  named_badly[0].op = testing::make_create(o, "");
  auto other_server = log;
  other_server[2].op = testing::make_op(o, id16(5), h1, so::Pin{b.channel(1), id16(1)});
  const Case cases[] = {
      {"empty", {}, "error 0@0"},
      {"first is no create", not_create, "error 1@0"},
      {"create signature", bad_create, "error 3@0"},
      {"create refused otherwise", named_badly, "error 2@0"},
      {"equal seqs: the relay's numbers are hints", equal_seq, "ok"},
      {"other server", other_server, "error 2@0"},
      {"whole log", log, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(show(replay_server_log(c.entries)), c.want);
  }

  // One Create alone.
  auto alone = replay_server_log(std::span(log).first(1));
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->state.channels.empty());
  EXPECT_EQ(alone->state.recent_heads, std::vector<Key32>{genesis});

  // Stop heads.
  auto to_genesis = replay_server_log_to(log, genesis);
  ASSERT_TRUE(to_genesis.has_value() && to_genesis->has_value());
  EXPECT_TRUE((*to_genesis)->channels.empty()) << "later entries do not count";
  auto never = replay_server_log_to(log, key32(0x42));
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());

  auto mine = replay_server_log_for(out->state.id, log);
  ASSERT_TRUE(mine.has_value());
  auto theirs = replay_server_log_for(id16(9), log);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error(), (ReplayError{2, 0}));
}

}  // namespace
}  // namespace orv::servers

namespace orv::servers {
namespace {

TEST(KickedIdentitiesTest, OnlyKicksThatTookEffectCountUntilAnAdmissionBringsTheMemberBack) {
  namespace so = records::server_op;
  const auto o = testing::key_pair(1);
  const auto p = testing::key_pair(4);  // a member holding no kick
  const Key32 t = testing::key_pair(2).public_key();
  const Key32 u = testing::key_pair(3).public_key();
  const Key32 v = testing::key_pair(5).public_key();
  testing::LogBuilder b(o);
  const Key32 genesis = b.state().head;
  ASSERT_TRUE(b.add(o, so::Kick{t}).has_value());
  const Key32 after_kick = b.state().head;
  // Refused, yet stored on the head of its time: it kicks nobody and the
  // entries after it still count.
  ASSERT_FALSE(b.add(p, so::Kick{u}).has_value());
  ASSERT_TRUE(b.add(o, so::Kick{u}).has_value());
  const Key32 after_second = b.state().head;
  ASSERT_TRUE(b.add(o, so::Admit{testing::key32(9), t, std::nullopt}).has_value());
  const Key32 after_admit = b.state().head;
  // The first kick again, as a relay might serve it later: the same entry,
  // so the admission still holds.
  std::vector<ServerLogEntry> log = b.log();
  log.push_back({log.back().seq + 1, log[1].op});
  ServerState state = b.state();
  ASSERT_FALSE(apply_server_op(state, log.back().op, log.back().seq).has_value());
  const SignedServerOp kick_v = testing::make_op(o, state.id, after_admit, so::Kick{v});
  ASSERT_TRUE(apply_server_op(state, kick_v, log.back().seq + 1).has_value());
  log.push_back({log.back().seq + 1, kick_v});
  const Key32 last = state.head;
  auto replayed = replay_server_log(log);
  ASSERT_TRUE(replayed.has_value());
  ASSERT_EQ(replayed->refused.size(), 1u);
  ASSERT_EQ(replayed->state.head, last);

  struct Case {
    const char* why;
    Key32 head;
    std::optional<std::set<Key32>> want;
  };
  const Case cases[] = {
      {"at the Create", genesis, std::set<Key32>{}},
      {"right after the first kick", after_kick, std::set<Key32>{t}},
      {"after the second kick, past the refused one", after_second, std::set<Key32>{t, u}},
      {"the admission brought the first back", after_admit, std::set<Key32>{u}},
      {"at the last head: the replayed kick did not count", last, std::set<Key32>{u, v}},
      {"a head the log never reaches", testing::key32(0x77), std::nullopt},
  };
  const ServerLogIndex walked(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kicked_identities(log, c.head), c.want);
    EXPECT_EQ(walked.kicked_identities(c.head), c.want) << "the index replays the same order";
  }
  EXPECT_EQ(kicked_identities({}, genesis), std::nullopt);
  EXPECT_EQ(ServerLogIndex().kicked_identities(genesis), std::nullopt);

  // The replay with every check reaches the same sets at each head it makes.
  ServerLogCursor cursor(log);
  const size_t applied_at[] = {0, 1, 3, 4, 6};
  for (size_t index : applied_at) {
    SCOPED_TRACE("entry " + std::to_string(index));
    const ServerState* at = cursor.advance_to(index, index == 0 ? genesis : next_server_log_head(
                                                                               log[index].op.body.prev_head,
                                                                               log[index].op));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::optional<std::set<Key32>>(cursor.kicked()), kicked_identities(log, at->head));
  }
}

TEST(RemovedByTest, TheAuthorOfTheLastKickOrBanThatTookEffectUntilAnAdmission) {
  namespace so = records::server_op;
  const auto o = testing::key_pair(1);
  const auto p = testing::key_pair(4);  // a member holding no kick
  const Key32 t = testing::key_pair(2).public_key();
  const Key32 u = testing::key_pair(3).public_key();
  testing::LogBuilder b(o);
  ASSERT_TRUE(b.add(o, so::Kick{t}).has_value());
  const Key32 after_kick = b.state().head;
  ASSERT_FALSE(b.add(p, so::Kick{u}).has_value());
  const Key32 after_refused = b.state().head;
  ASSERT_TRUE(b.add(o, so::Ban{u}).has_value());
  const Key32 after_ban = b.state().head;
  ASSERT_TRUE(b.add(o, so::Admit{testing::key32(9), t, std::nullopt}).has_value());
  const Key32 after_admit = b.state().head;
  const std::vector<ServerLogEntry> log = b.log();

  struct Case {
    const char* why;
    Key32 head;
    Key32 member;
    std::optional<Key32> want;
  };
  const Case cases[] = {
      {"kicked by the owner", after_kick, t, o.public_key()},
      {"a kick the rules refused removes nobody", after_refused, u, std::nullopt},
      {"banned by the owner", after_ban, u, o.public_key()},
      {"the admission brought the kicked member back", after_admit, t, std::nullopt},
      {"a ban stays after an admission of someone else", after_admit, u, o.public_key()},
      {"a head the log never reaches", testing::key32(0x77), u, std::nullopt},
  };
  const ServerLogIndex index(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(removed_by(log, c.head, c.member), c.want);
    EXPECT_EQ(index.removed_by(c.head, c.member), c.want);
  }
}


}  // namespace
}  // namespace orv::servers
