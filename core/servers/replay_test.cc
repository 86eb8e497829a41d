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
  explicit RandomLog(uint32_t seed) : rng_(seed), keys_() {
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
    if (p < 4) prev = live_.recent_heads[pick(static_cast<uint32_t>(live_.recent_heads.size()))];
    if (p == 4) prev = key32(0x99);  // unknown: dropped with 4
    Id16 server = pick(60) == 0 ? id16(3) : live_.id;
    SignedServerOp op = testing::make_op(author, server, prev, kind());
    if (pick(60) == 0) op.signature[pick(64)] ^= 0x20;
    uint64_t seq = pick(60) == 0 ? live_.last_seq : live_.last_seq + 1 + pick(3);  // gaps
    const Verdict v = apply_server_op(live_, op, seq);
    if (v.has_value()) {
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

  std::mt19937 rng_;
  std::vector<crypto::Ed25519KeyPair> keys_;
  ServerState live_;
  std::vector<ServerLogEntry> log_;
  std::vector<RefusedEntry> refused_;
  std::vector<Key32> heads_;
  std::set<uint32_t> codes_;
  std::map<size_t, Snapshot> snapshots_;
};

class ReplayPropertyTest : public ::testing::TestWithParam<uint32_t> {};

// Every fork settled: the stream's order decides, as members' one-by-one
// application does.
constexpr ReplayOptions kSettled{~uint64_t{0}, true};

TEST_P(ReplayPropertyTest, ReplayEqualsApplyingOneByOne) {
  RandomLog gen(GetParam());
  gen.grow(2001);
  EXPECT_GE(gen.codes_seen().size(), 25u) << "most refusal families are reached";
  const auto& log = gen.log();

  // (a) every checkpoint prefix replays to the state and refusals the
  // one-by-one application had there, once its forks count as settled (the
  // application decides them by the stream's order).
  for (const auto& [n, snap] : gen.snapshots()) {
    SCOPED_TRACE("prefix " + std::to_string(n));
    auto out = replay_server_log(std::span(log).first(n), std::nullopt, kSettled);
    ASSERT_TRUE(out.has_value()) << show(out);
    EXPECT_EQ(out->state.to_versioned(), snap.state.to_versioned());
    EXPECT_EQ(out->refused, snap.refused);
    EXPECT_FALSE(out->reached);
  }
  auto full = replay_server_log(log, std::nullopt, kSettled);
  ASSERT_TRUE(full.has_value()) << show(full);
  EXPECT_TRUE(full->state == gen.live());
  EXPECT_EQ(full->applied.size() + full->refused.size(), log.size());

  // (b) the entries that took effect alone give the same state but last_seq.
  std::vector<ServerLogEntry> effective;
  for (size_t i : full->applied) effective.push_back(log[i]);
  auto only = replay_server_log(effective);
  ASSERT_TRUE(only.has_value()) << show(only);
  EXPECT_TRUE(only->refused.empty());
  ServerState expect = gen.live();
  expect.last_seq = effective.back().seq;
  EXPECT_TRUE(only->state == expect);

  // The stop head: replaying to a head in the middle gives the state at
  // that point.
  const size_t mid = full->applied[full->applied.size() / 2];
  auto to_mid = replay_server_log(log, gen.heads()[full->applied.size() / 2 - 1], kSettled);
  ASSERT_TRUE(to_mid.has_value());
  ASSERT_TRUE(to_mid->reached);
  auto prefix = replay_server_log(std::span(log).first(mid + 1), std::nullopt, kSettled);
  EXPECT_TRUE(to_mid->state == prefix->state);

  // (c) one forward cursor reaches the state at every applied entry, in
  // one pass: each equals the replay stopped there; an entry behind the
  // cursor, or a refused one, gives nothing.
  ServerLogCursor cursor(log);
  const Key32 genesis_head = replay_server_log(std::span(log).first(1))->state.head;
  auto head_of = [&](size_t k) { return k == 0 ? genesis_head : gen.heads()[k - 1]; };
  for (size_t k = 0; k < full->applied.size(); k += 97) {
    const size_t index = full->applied[k];
    SCOPED_TRACE("applied entry " + std::to_string(index));
    const ServerState* at = cursor.advance_to(index, head_of(k));
    ASSERT_NE(at, nullptr);
    auto stopped = replay_server_log(log, head_of(k), kSettled);
    ASSERT_TRUE(stopped.has_value() && stopped->reached);
    EXPECT_TRUE(*at == stopped->state);
    if (k >= 97) {
      EXPECT_EQ(cursor.advance_to(full->applied[k - 97], head_of(k - 97)), nullptr) << "went back";
    }
  }
  EXPECT_LE(cursor.entries_replayed(), log.size());
  if (!full->refused.empty()) {
    ServerLogCursor fresh(log);
    size_t refused_index = 0;
    while (refused_index < log.size() && std::find(full->applied.begin(), full->applied.end(), refused_index) !=
                                             full->applied.end()) {
      ++refused_index;
    }
    EXPECT_EQ(fresh.advance_to(refused_index, full->state.head), nullptr) << "a refused entry gives no state";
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

  // Two neighbours swapped: the later seq arrives first, so the second is
  // out of order. Pick a refused entry first so the head is not in the way.
  auto replayed = replay_server_log(log, std::nullopt, kSettled).value();
  std::set<size_t> applied(replayed.applied.begin(), replayed.applied.end());
  bool swapped = false;
  for (size_t j = 1; j + 1 < log.size() && !swapped; ++j) {
    if (applied.contains(j)) continue;
    auto bad = log;
    std::swap(bad[j], bad[j + 1]);
    EXPECT_EQ(show(replay_server_log(bad)), "error 4@" + std::to_string(j + 1));
    swapped = true;
  }
  EXPECT_TRUE(swapped);
  // Swapped with the seqs renumbered in order: an entry made on the head of
  // the applied entry before it is stored before it, and is placed under
  // it all the same; every head names its parent, so the order decides
  // nothing.
  bool renumbered = false;
  for (size_t j = 1; j + 1 < log.size() && !renumbered; ++j) {
    if (!applied.contains(j) || !applied.contains(j + 1)) continue;
    auto bad = log;
    std::swap(bad[j], bad[j + 1]);
    std::swap(bad[j].seq, bad[j + 1].seq);
    auto moved = replay_server_log(bad, std::nullopt, kSettled);
    ASSERT_TRUE(moved.has_value()) << show(moved);
    EXPECT_TRUE(moved->state == replayed.state);
    renumbered = true;
  }
  EXPECT_TRUE(renumbered);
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
  for (size_t j = 1; j + 1 < log.size() && swaps < 40; ++j) {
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
  // Members never store it; a log that holds it anyway (from a member
  // that may hand logs over) does not reopen a fork that deep: it is
  // refused as concurrent, even where its author outranks the branch.
  log.push_back({1000, late});
  auto out = replay_server_log(log);
  ASSERT_TRUE(out.has_value()) << show(out);
  EXPECT_EQ(out->refused, (std::vector<RefusedEntry>{{1000, 3, 0}}));
  EXPECT_EQ(out->state.head, c.state().head);
}

TEST(ReplayTest, Edges) {
  const auto o = key_pair(1);
  testing::LogBuilder b(o);
  const Key32 genesis = b.state().head;
  ASSERT_TRUE(b.add(o, so::CreateChannel{id16(1), std::nullopt, "c", ChannelKind::kText, false}).has_value());
  const Key32 h1 = b.state().head;
  // Two made against h1: the first takes effect, the second is concurrent.
  ASSERT_TRUE(b.add_at(o, h1, so::Pin{b.channel(1), id16(1)}).has_value());
  ASSERT_EQ(b.add_at(o, h1, so::Pin{b.channel(1), id16(2)}).error().code, 3u);
  ASSERT_TRUE(b.add(o, so::Pin{b.channel(1), id16(3)}).has_value());
  ASSERT_EQ(b.add(o, so::Create{"again", id16(2)}).error().code, 5u);
  const auto& log = b.log();

  // Settled (as a log from before forks were decided by their operations
  // is), the stream's order decides.
  auto out = replay_server_log(log, std::nullopt, ReplayOptions{5, true});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->refused, (std::vector<RefusedEntry>{{3, 3, 0}, {5, 5, 0}}));
  EXPECT_EQ(out->applied, (std::vector<size_t>{0, 1, 2, 4}));
  EXPECT_EQ(out->state.last_seq, 5u) << "the second create still moves last_seq";
  // Otherwise the pin making the smaller head wins (one author ranks the
  // same); the third pin was made on the other's head and goes with it.
  auto ruled = replay_server_log(log);
  ASSERT_TRUE(ruled.has_value());
  const bool first_wins = next_server_log_head(h1, log[2].op) < next_server_log_head(h1, log[3].op);
  EXPECT_EQ(ruled->applied, first_wins ? (std::vector<size_t>{0, 1, 2, 4}) : (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(ruled->refused.size(), first_wins ? 2u : 3u);
  EXPECT_EQ(ruled->state.last_seq, 5u);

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
      {"equal seqs", equal_seq, "error 4@2"},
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
  // The first kick again, as a relay might serve it later: refused as built
  // on a head since passed, so the admission still holds.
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
  ASSERT_EQ(replayed->refused.size(), 2u);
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
    EXPECT_EQ(walked.kicked_identities(c.head), c.want) << "the index walks the same chain";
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


// Two members act on one head at once; the relay serves one member the pair
// swapped. Every member decides the same way, by the operations alone.
TEST(ReplayForksTest, WhichOfTwoConcurrentOperationsTakesEffectIsNotTheOrdersChoice) {
  const auto o = key_pair(1);
  const auto x = key_pair(2);
  const auto y = key_pair(3);
  const auto m = key_pair(4);
  struct Case {
    const char* why;
    const crypto::Ed25519KeyPair* first;
    records::ServerOpKind first_kind;
    const crypto::Ed25519KeyPair* second;
    records::ServerOpKind second_kind;
    // Which of the two must take effect: 0 the first, 1 the second, -1
    // whichever makes the smaller head.
    int winner;
  };
  const Case cases[] = {
      {"two admins create channels", &x, so::CreateChannel{id16(1), std::nullopt, "from-x", ChannelKind::kText, false},
       &y, so::CreateChannel{id16(2), std::nullopt, "from-y", ChannelKind::kText, false}, -1},
      {"an admin's channel and the owner's", &x,
       so::CreateChannel{id16(1), std::nullopt, "from-x", ChannelKind::kText, false}, &o,
       so::CreateChannel{id16(2), std::nullopt, "from-o", ChannelKind::kText, false}, 1},
      {"an admin's ban and the owner's revocation of that admin", &x, so::Ban{m.public_key()}, &o,
       so::UnassignRole{x.public_key(), kAdminRole}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::LogBuilder b(o);
    ASSERT_TRUE(b.add(o, so::AssignRole{x.public_key(), kAdminRole}).has_value());
    ASSERT_TRUE(b.add(o, so::AssignRole{y.public_key(), kAdminRole}).has_value());
    ASSERT_TRUE(b.add(o, so::Admit{key32(9), m.public_key(), std::nullopt}).has_value());
    const Key32 h = b.state().head;
    ASSERT_TRUE(b.add_at(*c.first, h, c.first_kind).has_value());
    ASSERT_EQ(b.add_at(*c.second, h, c.second_kind).error().code, refusal::kConcurrent);
    // The first one's author goes on on its branch before it sees the other.
    ASSERT_TRUE(b.add(*c.first, so::CreateRole{role_id(1), "later", 0}).has_value());
    const auto& stored = b.log();
    const size_t a = stored.size() - 3;
    auto swapped = stored;
    std::swap(swapped[a].op, swapped[a + 1].op);

    auto in_order = replay_server_log(stored);
    auto other = replay_server_log(swapped);
    ASSERT_TRUE(in_order.has_value() && other.has_value());
    EXPECT_TRUE(in_order->state == other->state) << "the relay's order decided";
    {
      // The same log replayed over an index, grown one entry at a time the
      // way a pass grows it (a tried entry taken back again included), and
      // under the old order's rule, gives what the plain replay gives.
      ServerLogIndex index(std::vector<ServerLogEntry>(stored.begin(), stored.end() - 1));
      index.push_back(swapped[a]);
      index.pop_back();
      index.push_back(stored.back());
      for (const ReplayOptions& options : {ReplayOptions{0, false}, ReplayOptions{stored.back().seq, false}}) {
        SCOPED_TRACE("settled through " + std::to_string(options.settled_through));
        auto plain = replay_server_log(stored, std::nullopt, options);
        auto indexed = replay_server_log(index, std::nullopt, options);
        ASSERT_TRUE(plain.has_value() && indexed.has_value());
        EXPECT_TRUE(plain->state == indexed->state);
        EXPECT_EQ(plain->applied, indexed->applied);
        EXPECT_EQ(plain->refused, indexed->refused);
        for (size_t i = 0; i < stored.size(); ++i) {
          EXPECT_EQ(index.made(i), next_server_log_head(stored[i].op.body.prev_head, stored[i].op));
          EXPECT_EQ(index.maker(index.made(i)), std::optional<size_t>(i));
        }
      }
    }
    int winner = c.winner;
    if (winner < 0) winner = next_server_log_head(h, stored[a].op) < next_server_log_head(h, stored[a + 1].op) ? 0 : 1;
    const size_t won = a + static_cast<size_t>(winner);
    EXPECT_EQ(in_order->applied.back() == stored.size() - 1, winner == 0) << "the winner's branch goes on";
    EXPECT_NE(std::find(in_order->applied.begin(), in_order->applied.end(), won), in_order->applied.end());
    const size_t lost = a + static_cast<size_t>(1 - winner);
    EXPECT_NE(std::find(in_order->refused.begin(), in_order->refused.end(),
                        RefusedEntry{stored[lost].seq, refusal::kConcurrent, 0}),
              in_order->refused.end());
    if (std::holds_alternative<so::Ban>(c.first_kind)) {
      EXPECT_FALSE(is_banned(in_order->state, m.public_key())) << "the owner's revocation wins";
      EXPECT_FALSE(held_roles(in_order->state, x.public_key()).contains(kAdminRole));
    }
  }
}

// A server stored before forks were decided by their operations: its
// record has no settled_through, and its log holds a pair the stream's
// order decided (the admin's ban first, the owner's revocation refused as
// concurrent). It replays to the state its members have, and only forks
// after it are decided the new way.
TEST(ReplayForksTest, LogStoredBeforeTheRuleReplaysToTheStateItsMembersHave) {
  const auto o = key_pair(1);
  const auto x = key_pair(2);
  const auto m = key_pair(4);
  testing::LogBuilder b(o);
  ASSERT_TRUE(b.add(o, so::AssignRole{x.public_key(), kAdminRole}).has_value());
  ASSERT_TRUE(b.add(o, so::Admit{key32(9), m.public_key(), std::nullopt}).has_value());
  const Key32 h = b.state().head;
  ASSERT_TRUE(b.add_at(x, h, so::Ban{m.public_key()}).has_value());
  ASSERT_EQ(b.add_at(o, h, so::UnassignRole{x.public_key(), kAdminRole}).error().code, refusal::kConcurrent);
  ASSERT_TRUE(b.add(o, so::CreateChannel{id16(1), std::nullopt, "after", ChannelKind::kText, false}).has_value());
  const ServerState as_members_have = b.state();
  ASSERT_TRUE(is_banned(as_members_have, m.public_key()));

  // The record as a build before the field wrote it: its bytes end after
  // the log request's time.
  records::ServerRecord old;
  old.state = as_members_have;
  old.settled_through = as_members_have.last_seq;
  const Bytes stored = old.to_versioned();
  records::ServerRecord before_field;
  before_field.state = as_members_have;
  before_field.settled_through = 0;
  ASSERT_EQ(stored.size() + 1, before_field.to_versioned().size()) << "set-up: the field is left out";
  auto read = records::ServerRecord::from_versioned(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->settled_through, as_members_have.last_seq);

  auto replayed = replay_server_log(b.log(), std::nullopt, ReplayOptions{read->settled_through, true});
  ASSERT_TRUE(replayed.has_value());
  EXPECT_TRUE(replayed->state == as_members_have) << "the stored server changed under its members";
  auto ruled = replay_server_log(b.log());
  ASSERT_TRUE(ruled.has_value());
  EXPECT_FALSE(is_banned(ruled->state, m.public_key())) << "set-up: the new rule alone decides otherwise";

  // After the upgrade the admin and the owner act at once again: the owner's
  // operation wins, whatever the order.
  auto later = b.log();
  const Key32 now = as_members_have.head;
  const uint64_t seq = as_members_have.last_seq;
  later.push_back({seq + 1, testing::make_op(x, as_members_have.id, now,
                                             so::CreateChannel{id16(2), std::nullopt, "x", ChannelKind::kText, false})});
  later.push_back({seq + 2, testing::make_op(o, as_members_have.id, now,
                                             so::DeleteChannel{channel_room_id(as_members_have.id, id16(1))})});
  auto after = replay_server_log(later, std::nullopt, ReplayOptions{read->settled_through, true});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(is_banned(after->state, m.public_key())) << "the old fork stays as it was";
  EXPECT_TRUE(after->state.channels.empty()) << "the owner's delete took effect, the admin's channel did not";
}

}  // namespace
}  // namespace orv::servers
