// The resolver's order over small fixtures: every arrival order, every
// numbering and ids an author chose by grinding give one state, and
// moderation is never undone by an entry signed on an old head.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/records/server_state.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;
using records::ChannelKind;
using records::ServerLogEntry;
using testing::id16;
using testing::key_pair;
using testing::make_op;

const crypto::Ed25519KeyPair& owner() {
  static const auto k = key_pair(1);
  return k;
}
const crypto::Ed25519KeyPair& admin_x() {
  static const auto k = key_pair(2);
  return k;
}
const crypto::Ed25519KeyPair& admin_y() {
  static const auto k = key_pair(3);
  return k;
}
const crypto::Ed25519KeyPair& member_z() {
  static const auto k = key_pair(4);
  return k;
}
const crypto::Ed25519KeyPair& member_p() {
  static const auto k = key_pair(5);
  return k;
}

constexpr uint8_t kDoomedSeed = 0x40;

// Fixture: O owns the server, X and Y are admins, Z and P members, and a
// channel "doomed" exists; h0 is the head everything concurrent names.
struct Fixture {
  testing::LogBuilder log{owner()};
  Key32 h0{};
  Fixture() {
    EXPECT_TRUE(log.add(owner(), so::AssignRole{admin_x().public_key(), kAdminRole}).has_value());
    EXPECT_TRUE(log.add(owner(), so::AssignRole{admin_y().public_key(), kAdminRole}).has_value());
    EXPECT_TRUE(log.add(owner(), so::Admit{testing::key32(9), member_z().public_key(), std::nullopt}).has_value());
    EXPECT_TRUE(log.add(owner(), so::Admit{testing::key32(9), member_p().public_key(), std::nullopt}).has_value());
    EXPECT_TRUE(
        log.add(owner(), so::CreateChannel{id16(kDoomedSeed), std::nullopt, "doomed", ChannelKind::kText, false})
            .has_value());
    h0 = log.state().head;
  }
  const Id16& id() const { return log.state().id; }
  Id16 channel(uint8_t seed) const { return channel_room_id(id(), id16(seed)); }
};

// One entry after h0: who signs what on which head, named by its place in
// the row so that later entries can build on earlier ones.
struct Step {
  const crypto::Ed25519KeyPair* author;
  // The head it names: -1 h0, else the head entry `on` makes.
  int on;
  std::function<records::ServerOpKind(const Fixture&, uint8_t grind)> kind;
  // Whether the grinder varies this entry (a seed) until its id sorts
  // below (or above) the entry `versus` makes.
  bool ground = false;
  int versus = 0;
};

Key32 id_of(const SignedServerOp& op) { return next_server_log_head(op.body.prev_head, op); }

// build signs the row's entries; a ground entry's seed is tried until its
// id lies on the wanted side of its rival's.
std::vector<SignedServerOp> build(const Fixture& f, const std::vector<Step>& steps, bool below) {
  std::vector<SignedServerOp> ops;
  for (const Step& st : steps) {
    const Key32 prev = st.on < 0 ? f.h0 : id_of(ops[static_cast<size_t>(st.on)]);
    SignedServerOp op = make_op(*st.author, f.id(), prev, st.kind(f, 0));
    if (st.ground) {
      const Key32 rival = id_of(ops[static_cast<size_t>(st.versus)]);
      for (uint8_t g = 1; (id_of(op) < rival) != below; ++g) {
        op = make_op(*st.author, f.id(), prev, st.kind(f, g));
      }
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

bool admin(const records::ServerState& s, const crypto::Ed25519KeyPair& k) {
  auto it = s.member_roles.find(k.public_key());
  return it != s.member_roles.end() && it->second.contains(kAdminRole);
}

// describe renders what a member sees: who is banned, kicked or admin,
// and the channels by name.
std::string describe(const ReplayOutcome& out) {
  const records::ServerState& s = out.state;
  std::string d;
  for (const auto& [name, k] : {std::pair<const char*, const crypto::Ed25519KeyPair*>{"X", &admin_x()},
                                {"Y", &admin_y()}, {"Z", &member_z()}, {"P", &member_p()}}) {
    std::string flags;
    if (is_banned(s, k->public_key())) flags += " banned";
    if (out.kicked.contains(k->public_key())) flags += " kicked";
    if (admin(s, *k)) flags += " admin";
    if (!flags.empty()) d += std::string(name) + ":" + flags + "; ";
  }
  std::vector<std::string> names;
  for (const auto& [room, c] : s.channels) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  d += "channels";
  for (const std::string& n : names) d += " " + n;
  return d;
}

records::ServerOpKind channel_named(const Fixture&, const char* name, uint8_t seed, uint8_t grind) {
  return so::CreateChannel{id16(static_cast<uint8_t>(seed + grind)), std::nullopt, name, ChannelKind::kText, false};
}

struct Row {
  const char* why;
  std::vector<Step> steps;
  std::string want;
  // The index of an entry that must stay refused, and its code (none: -1).
  int refused = -1;
  uint32_t code = 0;
};

std::vector<Row> rows() {
  using F = const Fixture&;
  auto ban_z = [](F, uint8_t) -> records::ServerOpKind { return so::Ban{member_z().public_key()}; };
  auto demote_x = [](F, uint8_t) -> records::ServerOpKind {
    return so::UnassignRole{admin_x().public_key(), kAdminRole};
  };
  auto delete_doomed = [](F f, uint8_t) -> records::ServerOpKind { return so::DeleteChannel{f.channel(kDoomedSeed)}; };
  auto x_channel = [](F f, uint8_t g) { return channel_named(f, "from-x", 0x10, g); };
  return {
      {"a demoted admin's channel on the head before the ban, the demotion and the deletion",
       {{&admin_y(), -1, ban_z}, {&owner(), 0, demote_x}, {&owner(), 1, delete_doomed},
        {&admin_x(), -1, x_channel, true, 0}},
       "Y: admin; Z: banned; channels",
       3,
       refusal::kMissingPermission},
      {"a demoted admin's kick of P on the head before the ban and the demotion",
       {{&admin_y(), -1, ban_z}, {&owner(), 0, demote_x},
        {&admin_x(), -1, [](F, uint8_t) -> records::ServerOpKind { return so::Kick{member_p().public_key()}; }}},
       "Y: admin; Z: banned; channels doomed",
       2,
       refusal::kMissingPermission},
      {"a kicked admin's channel on the head before its kick",
       {{&owner(), -1, [](F, uint8_t) -> records::ServerOpKind { return so::Kick{admin_x().public_key()}; }},
        {&admin_x(), -1, x_channel, true, 0}},
       "X: kicked; Y: admin; channels doomed",
       1,
       refusal::kAuthorKicked},
      {"two members who may kick each other kick each other on one head: both stand",
       {{&owner(), -1, [](F, uint8_t) -> records::ServerOpKind { return so::CreateRole{testing::role_id(1), "kicker", 0x40}; }},
        {&owner(), 0,
         [](F, uint8_t) -> records::ServerOpKind { return so::AssignRole{member_z().public_key(), testing::role_id(1)}; }},
        {&owner(), 1,
         [](F, uint8_t) -> records::ServerOpKind { return so::AssignRole{member_p().public_key(), testing::role_id(1)}; }},
        {&member_z(), 2, [](F, uint8_t) -> records::ServerOpKind { return so::Kick{member_p().public_key()}; }},
        {&member_p(), 2, [](F, uint8_t) -> records::ServerOpKind { return so::Kick{member_z().public_key()}; }}},
       "X: admin; Y: admin; Z: kicked; P: kicked; channels doomed"},
      {"a grant and a revocation of one member made at once: the revocation has the last word",
       {{&owner(), -1,
         [](F, uint8_t) -> records::ServerOpKind { return so::AssignRole{member_p().public_key(), kModeratorRole}; }},
        {&admin_y(), -1, [](F, uint8_t) -> records::ServerOpKind { return so::Kick{member_p().public_key()}; }}},
       "X: admin; Y: admin; P: kicked; channels doomed"},
      {"an admin's channel and the owner's on one head, the admin's first: both stand",
       {{&admin_x(), -1, x_channel}, {&owner(), -1, [](F f, uint8_t g) { return channel_named(f, "from-o", 0x20, g); },
                                      true, 0}},
       "X: admin; Y: admin; channels doomed from-o from-x"},
      {"two admins' channels on one head, one built on further: all stand",
       {{&admin_x(), -1, x_channel}, {&admin_y(), -1, [](F f, uint8_t g) { return channel_named(f, "from-y", 0x30, g); },
                                      true, 0},
        {&admin_x(), 0, [](F f, uint8_t g) { return channel_named(f, "later-x", 0x50, g); }}},
       "X: admin; Y: admin; channels doomed from-x from-y later-x"},
  };
}

// Every arrival order of the row's entries after the fixture, numbered as
// they arrive: one state, one digest, and the grinder's id (below or above
// its rival's) changes nothing but its own entry's place.
TEST(ReplayOrderTest, EveryArrivalOrderAndEveryGroundIdGiveOneState) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.why);
    Fixture f;
    std::optional<Key32> digest_any;
    for (bool below : {true, false}) {
      SCOPED_TRACE(below ? "ground below its rival" : "ground above its rival");
      const std::vector<SignedServerOp> ops = build(f, row.steps, below);
      std::vector<size_t> order(ops.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::optional<Key32> digest;
      size_t orders = 0;
      do {
        std::vector<ServerLogEntry> log = f.log.log();
        uint64_t seq = log.back().seq;
        for (size_t i : order) log.push_back({++seq, ops[i]});
        auto out = replay_server_log(log);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(describe(*out), row.want);
        if (digest) {
          EXPECT_EQ(out->order_digest, *digest) << "the arrival order decided";
        }
        digest = out->order_digest;
        if (row.refused >= 0) {
          const uint64_t at = f.log.log().back().seq + 1 +
                              static_cast<uint64_t>(std::find(order.begin(), order.end(), row.refused) - order.begin());
          EXPECT_NE(std::find_if(out->refused.begin(), out->refused.end(),
                                 [&](const RefusedEntry& r) { return r.seq == at && r.code == row.code; }),
                    out->refused.end())
              << "the stale entry is kept, refused with its code";
        }
        ++orders;
      } while (std::next_permutation(order.begin(), order.end()));
      EXPECT_GE(orders, 2u);
      // Where the ground entry is refused in both, the grinder moved
      // nothing at all.
      if (row.refused >= 0 && row.steps[static_cast<size_t>(row.refused)].ground) {
        if (digest_any) {
          EXPECT_EQ(*digest, *digest_any) << "the ground id changed what took effect";
        }
        digest_any = digest;
      }
    }
  }
}

// An entry made long before a revocation of its author, on another branch,
// stands exactly when the revoker's chain saw it: named as seen by the
// first entry of that chain, it lies in the revocation's past however many
// entries later the revocation comes; not named, it is concurrent with the
// revocation and is judged after it, whatever its distance. Either way
// every arrival order gives one order.
TEST(ReplayOrderTest, AnEntryLongBeforeARevocationStandsOnlyWhereTheRevokerSawIt) {
  struct Case {
    const char* why;
    bool seen;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the owner's chain names X's channel as seen", true, "Y: admin; channels doomed from-x from-y"},
      {"the owner's chain never saw it", false, "Y: admin; channels doomed from-y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    std::vector<ServerLogEntry> log = f.log.log();
    uint64_t seq = log.back().seq;
    const SignedServerOp from_x = make_op(admin_x(), f.id(), f.h0, channel_named(f, "from-x", 0x70, 0));
    const SignedServerOp from_y = make_op(admin_y(), f.id(), f.h0, channel_named(f, "from-y", 0x71, 0));
    log.push_back({++seq, from_x});
    log.push_back({++seq, from_y});
    Key32 at = id_of(from_y);
    for (int i = 0; i < 300; ++i) {
      std::vector<Key32> seen;
      if (i == 0 && c.seen) seen.push_back(id_of(from_x));
      const SignedServerOp pin =
          make_op(owner(), f.id(), at, so::Pin{f.channel(kDoomedSeed), id16(static_cast<uint8_t>(i))}, seen);
      log.push_back({++seq, pin});
      at = id_of(pin);
      const SignedServerOp unpin =
          make_op(owner(), f.id(), at, so::Unpin{f.channel(kDoomedSeed), id16(static_cast<uint8_t>(i))});
      log.push_back({++seq, unpin});
      at = id_of(unpin);
    }
    log.push_back({++seq, make_op(owner(), f.id(), at, so::UnassignRole{admin_x().public_key(), kAdminRole})});
    auto in_order = replay_server_log(log);
    ASSERT_TRUE(in_order.has_value());
    EXPECT_EQ(describe(*in_order), c.want);
    const bool x_refused = std::any_of(in_order->refused.begin(), in_order->refused.end(),
                                       [&](const RefusedEntry& r) { return r.seq == log[f.log.log().size()].seq; });
    EXPECT_EQ(x_refused, !c.seen);
    std::vector<ServerLogEntry> reversed(log.begin() + 1, log.end());
    std::reverse(reversed.begin(), reversed.end());
    reversed.insert(reversed.begin(), log.front());
    auto other = replay_server_log(reversed);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(describe(*other), c.want);
    EXPECT_EQ(other->order_digest, in_order->order_digest);
  }
}

// A power entry that named an entry as seen lies after it, not beside it:
// that entry does not wait for it, as it waits for a power entry it never
// saw. Y's channel, which the ban never saw, waits for the ban whatever its
// id; X's channel, which the ban saw, goes first even with the larger id.
TEST(ReplayOrderTest, AnEntryWaitsOnlyForPowerEntriesThatDidNotSeeIt) {
  Fixture f;
  const SignedServerOp from_x = make_op(admin_x(), f.id(), f.h0, channel_named(f, "from-x", 0x70, 0));
  SignedServerOp from_y = make_op(admin_y(), f.id(), f.h0, channel_named(f, "from-y", 0x71, 0));
  for (uint8_t g = 1; !(id_of(from_y) < id_of(from_x)); ++g) {
    from_y = make_op(admin_y(), f.id(), f.h0, channel_named(f, "from-y", 0x71, g));
  }
  const SignedServerOp ban =
      make_op(owner(), f.id(), f.h0, so::Ban{member_z().public_key()}, {id_of(from_x)});
  std::vector<ServerLogEntry> log = f.log.log();
  uint64_t seq = log.back().seq;
  for (const SignedServerOp& op : {from_y, ban, from_x}) log.push_back({++seq, op});
  auto out = replay_server_log(log);
  ASSERT_TRUE(out.has_value());
  std::vector<Key32> order;
  for (size_t i : out->applied) {
    if (i >= f.log.log().size()) order.push_back(id_of(log[i].op));
  }
  EXPECT_EQ(order, (std::vector<Key32>{id_of(from_x), id_of(ban), id_of(from_y)}));
  EXPECT_EQ(describe(*out), "X: admin; Y: admin; Z: banned; channels doomed from-x from-y");
}

// The live path's fast case: an entry built on the only tip of a chain is
// placed last by any replay, so applying it to the replayed state is the
// replay; once two entries name one head, there is no sole tip.
TEST(ReplayOrderTest, AnEntryOnTheSoleTipIsWhatTheReplayAppliesLast) {
  Fixture f;
  ServerLogIndex index(f.log.log());
  ASSERT_EQ(index.sole_tip(), std::optional<Key32>(f.h0));
  const SignedServerOp a = make_op(owner(), f.id(), f.h0, channel_named(f, "a", 0x60, 0));
  const SignedServerOp b = make_op(admin_x(), f.id(), f.h0, channel_named(f, "b", 0x61, 0));
  index.push_back({100, a});
  EXPECT_EQ(index.sole_tip(), std::optional<Key32>(id_of(a)));
  index.push_back({101, b});
  EXPECT_EQ(index.sole_tip(), std::nullopt) << "two entries name h0";
  index.pop_back();
  EXPECT_EQ(index.sole_tip(), std::optional<Key32>(id_of(a))) << "taken back";
  index.push_back({100, a});
  EXPECT_EQ(index.sole_tip(), std::optional<Key32>(id_of(a))) << "the same entry again is one entry";
}

}  // namespace
}  // namespace orv::servers
