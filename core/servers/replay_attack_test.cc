// The resolver against hostile authors and a hostile relay: entries signed
// on old heads by members since demoted, kicked or banned, revocations
// forced into a tie, heads far behind, a re-grant made after a revocation
// seen on another branch, ids chosen by grinding, and one set of entries
// served in every order, numbering and repetition.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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
using testing::key32;
using testing::key_pair;
using testing::make_op;
using Keys = crypto::Ed25519KeyPair;

const Keys& owner() {
  static const auto k = key_pair(1);
  return k;
}
const Keys& admin_x() {
  static const auto k = key_pair(2);
  return k;
}
const Keys& admin_y() {
  static const auto k = key_pair(3);
  return k;
}
const Keys& member_z() {
  static const auto k = key_pair(4);
  return k;
}
const Keys& member_p() {
  static const auto k = key_pair(5);
  return k;
}
const Keys& member_q() {
  static const auto k = key_pair(6);
  return k;
}

constexpr uint8_t kDoomedSeed = 0x40;
const Key32 kInvite = key32(9);
const Id16 kKickerRole = testing::role_id(1);

// Fixture: O owns the server, X and Y are admins, Z, P and Q members who
// hold a role that may only kick, and a channel "doomed" exists. h0 is the
// head every concurrent entry of a row names unless it says otherwise.
struct Fixture {
  testing::LogBuilder log{owner()};
  Key32 h0{};
  Fixture() {
    auto must = [&](const Keys& k, records::ServerOpKind kind) {
      EXPECT_TRUE(log.add(k, std::move(kind)).has_value());
    };
    must(owner(), so::AssignRole{admin_x().public_key(), kAdminRole});
    must(owner(), so::AssignRole{admin_y().public_key(), kAdminRole});
    must(owner(), so::CreateRole{kKickerRole, "kicker", perm::kKick});
    for (const Keys* m : {&member_z(), &member_p(), &member_q()}) {
      must(owner(), so::Admit{kInvite, m->public_key(), std::nullopt});
      must(owner(), so::AssignRole{m->public_key(), kKickerRole});
    }
    must(owner(),
         so::CreateChannel{id16(kDoomedSeed), std::nullopt, "doomed", ChannelKind::kText, false});
    h0 = log.state().head;
  }
  const Id16& id() const { return log.state().id; }
  Id16 channel(uint8_t seed) const { return channel_room_id(id(), id16(seed)); }
  SignedServerOp sign(const Keys& k, const Key32& prev, records::ServerOpKind kind) const {
    return make_op(k, id(), prev, std::move(kind));
  }
  // with gives the fixture's log and then `ops`, numbered on from it.
  std::vector<ServerLogEntry> with(const std::vector<SignedServerOp>& ops) const {
    std::vector<ServerLogEntry> out = log.log();
    uint64_t seq = out.back().seq;
    for (const SignedServerOp& op : ops) out.push_back({++seq, op});
    return out;
  }
};

Key32 id_of(const SignedServerOp& op) { return next_server_log_head(op.body.prev_head, op); }

bool holds_role(const records::ServerState& s, const Keys& k, const Id16& role) {
  auto it = s.member_roles.find(k.public_key());
  return it != s.member_roles.end() && it->second.contains(role);
}

// describe renders what a member sees: who is banned, kicked or admin,
// and the channels by name.
std::string describe(const ReplayOutcome& out) {
  const records::ServerState& s = out.state;
  std::string d;
  for (const auto& [name, k] : {std::pair<const char*, const Keys*>{"X", &admin_x()},
                                {"Y", &admin_y()},
                                {"Z", &member_z()},
                                {"P", &member_p()},
                                {"Q", &member_q()}}) {
    std::string flags;
    if (is_banned(s, k->public_key())) flags += " banned";
    if (out.kicked.contains(k->public_key())) flags += " kicked";
    if (holds_role(s, *k, kAdminRole)) flags += " admin";
    if (!flags.empty()) d += std::string(name) + ":" + flags + "; ";
  }
  std::vector<std::string> names;
  for (const auto& [room, c] : s.channels) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  d += "channels";
  for (const std::string& n : names) d += " " + n;
  return d;
}

// took_effect: the entry making `op`'s id is among those the replay applied.
bool took_effect(std::span<const ServerLogEntry> log, const ReplayOutcome& out,
                 const SignedServerOp& op) {
  const Key32 want = id_of(op);
  return std::any_of(out.applied.begin(), out.applied.end(),
                     [&](size_t i) { return id_of(log[i].op) == want; });
}

ReplayOutcome replayed(const std::vector<ServerLogEntry>& log) {
  auto out = replay_server_log(log);
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? std::move(out).value() : ReplayOutcome{};
}

records::ServerOpKind ban(const Keys& k) { return so::Ban{k.public_key()}; }
records::ServerOpKind kick(const Keys& k) { return so::Kick{k.public_key()}; }
records::ServerOpKind unassign(const Keys& k, const Id16& role) {
  return so::UnassignRole{k.public_key(), role};
}
records::ServerOpKind channel(const char* name, uint8_t seed,
                              std::optional<Id16> parent = std::nullopt) {
  return so::CreateChannel{id16(seed), parent, name, ChannelKind::kText, false};
}

// One set of entries, every arrival order, and the relay's numbering
// changed: ascending, every entry at one seq, descending, and every entry
// served twice. The seq is the relay's word; only last_seq, the fetch
// cursor, may follow it. The refused entries are compared by the head
// they would make, since two entries can share a seq.
TEST(ReplayAttackTest, RenumberedCollidingAndRepeatedEntriesGiveOneState) {
  Fixture f;
  const std::vector<SignedServerOp> ops = {
      f.sign(admin_y(), f.h0, ban(member_z())),
      f.sign(owner(), f.h0, unassign(admin_x(), kAdminRole)),
      f.sign(owner(), f.h0, so::DeleteChannel{f.channel(kDoomedSeed)}),
      f.sign(admin_x(), f.h0, channel("from-x", 0x10)),
      f.sign(admin_x(), f.h0, kick(member_p())),
  };
  enum class Numbering { kAscending, kOneSeq, kDescending, kTwice };
  std::optional<std::string> first;
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    for (Numbering n :
         {Numbering::kAscending, Numbering::kOneSeq, Numbering::kDescending, Numbering::kTwice}) {
      SCOPED_TRACE(static_cast<int>(n));
      std::vector<ServerLogEntry> log = f.log.log();
      const uint64_t base = log.back().seq + 1;
      for (size_t k = 0; k < order.size(); ++k) {
        const SignedServerOp& op = ops[order[k]];
        switch (n) {
          case Numbering::kAscending:
            log.push_back({base + k, op});
            break;
          case Numbering::kOneSeq:
            log.push_back({base, op});
            break;
          case Numbering::kDescending:
            log.push_back({base + 100 - k, op});
            break;
          case Numbering::kTwice:
            log.push_back({base + k, op});
            break;
        }
      }
      if (n == Numbering::kTwice) {
        for (size_t k = 0; k < order.size(); ++k)
          log.push_back({base + 50 + k, ops[order[order.size() - 1 - k]]});
      }
      ReplayOutcome out = replayed(log);
      records::ServerState s = out.state;
      s.last_seq = 0;
      std::set<Key32> effective;
      for (size_t i : out.applied) effective.insert(id_of(log[i].op));
      std::string rendered = describe(out) + " | " + hex_encode(s.to_versioned()) + " | " +
                             hex_encode(out.order_digest);
      for (const Key32& e : effective) rendered += " " + hex_encode(e);
      if (!first) first = rendered;
      EXPECT_EQ(rendered, *first) << "the relay's order or numbering decided";
      EXPECT_EQ(out.applied.size() + out.refused.size(),
                log.size() - (n == Numbering::kTwice ? ops.size() : 0))
          << "each entry is applied or refused once, a repeat not again";
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_NE(first->find("Z: banned"), std::string::npos);
}

// A member revoked by the owner, after the fact, signs on a head before
// its revocation an act it may no longer do. Its entry waits for the
// revocation (the acts of the revoked come after it); but when every ready
// entry waits, the ready revocations are placed together, each judged on
// the state before any of them, and the revoked member's act is then
// judged with the standing the owner took away. Two ways to make every
// ready entry wait, both open to the revoked member alone:
//   - a grant to itself beside the act: the owner's revocation then waits
//     for that grant (a revocation has the last word over a grant it did
//     not see), while the grant waits for the revocation of its author;
//     or a kick of the owner, which the rules refuse but which holds the
//     owner's entries back all the same;
//   - nothing at all, when an ordinary entry (a rename) lies between the
//     head it signs on and the revocation: that entry waits for the act (a
//     power entry it did not see), so the revocation is never ready. An
//     act that is no revocation (a grant of the Owner role to a puppet)
//     then goes first as the best of the waiting entries.
// A tie of revocations is only sound between revocations that each target
// the other's author; the act here targets someone who revoked no one.
TEST(ReplayAttackTest, ARevokedMemberCannotForceItsOldHeadActsIntoATieWithItsRevocation) {
  struct Case {
    const char* why;
    std::function<records::ServerOpKind()> revocation;
    std::function<records::ServerOpKind()> act;
    std::function<records::ServerOpKind()> self_grant;  // beside the act; empty: none
    bool rename_first;  // the owner renames a channel on h0 and revokes on that
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kicked by the owner, bans Z: the contrast, with neither", [] { return kick(admin_x()); },
       [] { return ban(member_z()); }, nullptr, false, "X: kicked; Y: admin; channels doomed"},
      {"kicked by the owner, bans Z, admits itself", [] { return kick(admin_x()); },
       [] { return ban(member_z()); },
       [] {
         return records::ServerOpKind{so::Admit{key32(0x77), admin_x().public_key(), std::nullopt}};
       },
       false, "X: kicked; Y: admin; channels doomed"},
      {"kicked by the owner, bans Z, kicks the owner (a kick the rules refuse)",
       [] { return kick(admin_x()); }, [] { return ban(member_z()); }, [] { return kick(owner()); },
       false, "X: kicked; Y: admin; channels doomed"},
      {"demoted by the owner, bans Z, gives itself the moderator role",
       [] { return unassign(admin_x(), kAdminRole); }, [] { return ban(member_z()); },
       [] {
         return records::ServerOpKind{so::AssignRole{admin_x().public_key(), kModeratorRole}};
       },
       false, "Y: admin; channels doomed"},
      {"demoted by the owner, takes Q's kicker role, gives itself the moderator role",
       [] { return unassign(admin_x(), kAdminRole); },
       [] { return unassign(member_q(), kKickerRole); },
       [] {
         return records::ServerOpKind{so::AssignRole{admin_x().public_key(), kModeratorRole}};
       },
       false, "Y: admin; channels doomed"},
      {"banned by the owner, kicks P, unbans itself", [] { return ban(admin_x()); },
       [] { return kick(member_p()); },
       [] { return records::ServerOpKind{so::Unban{admin_x().public_key()}}; }, false,
       "X: banned; Y: admin; channels doomed"},
      {"demoted after a rename, bans Z", [] { return unassign(admin_x(), kAdminRole); },
       [] { return ban(member_z()); }, nullptr, true, "Y: admin; channels renamed"},
      {"kicked after a rename, bans Z", [] { return kick(admin_x()); },
       [] { return ban(member_z()); }, nullptr, true, "X: kicked; Y: admin; channels renamed"},
      {"banned after a rename, takes Q's kicker role", [] { return ban(admin_x()); },
       [] { return unassign(member_q(), kKickerRole); }, nullptr, true,
       "X: banned; Y: admin; channels renamed"},
      {"demoted after a rename, gives P the Owner role",
       [] { return unassign(admin_x(), kAdminRole); },
       [] {
         return records::ServerOpKind{so::AssignRole{member_p().public_key(), kOwnerRole}};
       },
       nullptr, true, "Y: admin; channels renamed"},
      {"kicked after a rename, makes a role with every bit", [] { return kick(admin_x()); },
       [] {
         return records::ServerOpKind{so::CreateRole{testing::role_id(3), "all", 0xFF}};
       },
       nullptr, true, "X: kicked; Y: admin; channels renamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    std::vector<SignedServerOp> ops;
    Key32 on = f.h0;
    if (c.rename_first) {
      ops.push_back(f.sign(owner(), f.h0, so::RenameChannel{f.channel(kDoomedSeed), "renamed"}));
      on = id_of(ops.back());
    }
    const SignedServerOp revocation = f.sign(owner(), on, c.revocation());
    const SignedServerOp act = f.sign(admin_x(), f.h0, c.act());
    ops.push_back(revocation);
    ops.push_back(act);
    if (c.self_grant) ops.push_back(f.sign(admin_x(), f.h0, c.self_grant()));
    const std::vector<ServerLogEntry> log = f.with(ops);
    const ReplayOutcome out = replayed(log);
    EXPECT_EQ(describe(out), c.want);
    EXPECT_TRUE(took_effect(log, out, revocation)) << "the owner's revocation stands";
    EXPECT_FALSE(took_effect(log, out, act))
        << "the revoked member's old-head act was judged with its old standing";
    EXPECT_TRUE(holds_role(out.state, member_q(), kKickerRole)) << "Q kept its role";
    EXPECT_FALSE(holds_role(out.state, member_p(), kOwnerRole)) << "a puppet holds the Owner role";
  }
}

// A member revoked after a stretch of entries on its last head signs, after
// the fact, on that head. A revocation more than 256 heads ahead of that
// head holds it back no more, so its entry is placed by rank and id against
// the stretch, before its revocation, and judged with the standing it has
// lost. The stretch here is a member's kicks, entries by a lower rank than
// the revoked admin's, so that nothing but the hold keeps the act back:
// with 200 the hold catches it, with 300 not. A few days of an active
// server make such a stretch, and the revoked member need not make it.
TEST(ReplayAttackTest, ARevocationFarAheadOfTheHeadARevokedMemberSignsOnStillComesFirst) {
  struct Case {
    const char* why;
    std::function<records::ServerOpKind()> revocation;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"demoted", [] { return unassign(admin_x(), kAdminRole); },
       "Y: admin; Q: kicked; channels doomed"},
      {"kicked", [] { return kick(admin_x()); }, "X: kicked; Y: admin; Q: kicked; channels doomed"},
      {"banned", [] { return ban(admin_x()); }, "X: banned; Y: admin; Q: kicked; channels doomed"},
  };
  for (size_t stretch : {size_t{200}, size_t{300}}) {
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      Fixture f;
      for (size_t i = 0; i < stretch; ++i)
        ASSERT_TRUE(f.log.add(member_p(), kick(member_q())).has_value());
      ASSERT_TRUE(f.log.add(owner(), c.revocation()).has_value());
      const std::vector<SignedServerOp> ops = {f.sign(admin_x(), f.h0, ban(member_z()))};
      const std::vector<ServerLogEntry> log = f.with(ops);
      const ReplayOutcome out = replayed(log);
      EXPECT_EQ(describe(out), c.want);
      EXPECT_FALSE(took_effect(log, out, ops[0]))
          << "the revoked member's ban on its old head took effect";
    }
  }
}

// The owner holds a revocation on one branch and another entry on a
// second, and then re-grants on the other branch's tip, naming the
// revocation as seen: the revocation lies in the re-grant's past, so the
// re-grant lands after it and stands on every device. Naming one head only
// would leave the revocation out of that past, and a re-grant of a power
// entry (a new role) on the other branch would be placed before the
// revocation and undone by it; the last row shows that a re-grant that did
// not name it is judged as one the revocation never saw.
TEST(ReplayAttackTest, AnOwnersRegrantAfterARevocationSeenOnAnotherBranchStands) {
  struct Case {
    const char* why;
    std::function<records::ServerOpKind()> revocation;  // by Y on h0
    std::function<records::ServerOpKind()> regrant;     // by the owner
    bool on_revocation;  // the re-grant names the revocation's head, else the other tip
    bool power_other;    // the other branch's entry is a new role, else a channel
    std::string want;
    bool names_seen = true;  // on the other tip, the re-grant names the revocation as seen
  };
  auto unban_z = [] { return records::ServerOpKind{so::Unban{member_z().public_key()}}; };
  const std::vector<Case> cases = {
      {"unban built on the ban: the contrast", [] { return ban(member_z()); }, unban_z, true, true,
       "X: admin; Y: admin; channels doomed"},
      {"unban built on a channel on the other branch", [] { return ban(member_z()); }, unban_z,
       false, false, "X: admin; Y: admin; channels doomed from-x"},
      {"unban built on a role on the other branch", [] { return ban(member_z()); }, unban_z, false,
       true, "X: admin; Y: admin; channels doomed"},
      {"readmission after a kick, built on a role on the other branch",
       [] { return kick(member_p()); },
       [] {
         return records::ServerOpKind{
             so::Admit{key32(0x78), member_p().public_key(), std::nullopt}};
       },
       false, true, "X: admin; Y: admin; channels doomed"},
      {"kicker role given back, built on a role on the other branch",
       [] { return unassign(member_q(), kKickerRole); },
       [] {
         return records::ServerOpKind{so::AssignRole{member_q().public_key(), kKickerRole}};
       },
       false, true, "X: admin; Y: admin; channels doomed"},
      {"unban on a role on the other branch, the ban not named: overruled",
       [] { return ban(member_z()); }, unban_z, false, true,
       "X: admin; Y: admin; Z: banned; channels doomed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    const SignedServerOp revocation = f.sign(admin_y(), f.h0, c.revocation());
    const SignedServerOp other =
        c.power_other
            ? f.sign(admin_x(), f.h0, so::CreateRole{testing::role_id(2), "helpers", perm::kKick})
            : f.sign(admin_x(), f.h0, channel("from-x", 0x10));
    std::vector<Key32> seen;
    if (!c.on_revocation && c.names_seen) seen.push_back(id_of(revocation));
    const SignedServerOp regrant = make_op(owner(), f.id(), c.on_revocation ? id_of(revocation) : id_of(other),
                                           c.regrant(), seen);
    for (const auto& order : {std::vector<SignedServerOp>{revocation, other, regrant},
                              std::vector<SignedServerOp>{regrant, other, revocation},
                              std::vector<SignedServerOp>{other, regrant, revocation}}) {
      const std::vector<ServerLogEntry> log = f.with(order);
      const ReplayOutcome out = replayed(log);
      EXPECT_EQ(describe(out), c.want);
      EXPECT_EQ(took_effect(log, out, regrant), c.names_seen) << "the owner's re-grant";
      EXPECT_EQ(holds_role(out.state, member_q(), kKickerRole), c.names_seen || !c.on_revocation);
    }
  }
}

// Naming heads as seen can only place one's own entry later. A revoked
// admin that names its revocation as seen puts its act after the
// revocation, where it is refused; one that names heads no entry makes
// places its act as if it named none, concurrent with the revocation and
// judged after it; and an honest entry naming made-up heads takes effect as
// it would without them.
TEST(ReplayAttackTest, NamingHeadsAsSeenNeverHelpsAnEntryPastARevocation) {
  struct Case {
    const char* why;
    bool names_revocation;
    std::vector<Key32> made_up;
  };
  const std::vector<Case> cases = {
      {"names the revocation", true, {}},
      {"names heads no entry makes", false, {key32(0x55), key32(0x66)}},
      {"names both", true, {key32(0x01)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    const SignedServerOp demotion = f.sign(owner(), f.h0, unassign(admin_x(), kAdminRole));
    std::vector<Key32> seen = c.made_up;
    if (c.names_revocation) seen.push_back(id_of(demotion));
    const SignedServerOp act = make_op(admin_x(), f.id(), f.h0, ban(member_z()), seen);
    const SignedServerOp plain = f.sign(admin_x(), f.h0, ban(member_z()));
    const SignedServerOp honest = make_op(owner(), f.id(), f.h0, channel("from-o", 0x31), c.made_up);
    for (const auto& order : {std::vector<SignedServerOp>{demotion, act, honest},
                              std::vector<SignedServerOp>{act, honest, demotion}}) {
      const std::vector<ServerLogEntry> log = f.with(order);
      const ReplayOutcome out = replayed(log);
      EXPECT_FALSE(took_effect(log, out, act)) << "the demoted admin's ban took effect";
      EXPECT_TRUE(took_effect(log, out, honest));
      EXPECT_EQ(describe(out), "Y: admin; channels doomed from-o");
      const std::vector<ServerLogEntry> without = f.with({demotion, plain, f.sign(owner(), f.h0, channel("from-o", 0x31))});
      EXPECT_EQ(describe(replayed(without)), describe(out)) << "as if nothing were named";
    }
  }
}

// A revocation that waits for a concurrent grant to its target lands last,
// but is then judged on a state the grant made: an admin who answers
// another admin's ban with a grant that makes the target outrank the
// banning admin (the Owner role, or a role with every bit) shields the
// target, so the revocation does not have the last word after all. In the
// other order the ban stands and the grant is refused (the target is
// banned), which is what the last word means.
TEST(ReplayAttackTest, AConcurrentGrantCannotShieldItsTargetFromTheRevocationItWaitsFor) {
  struct Case {
    const char* why;
    std::function<std::vector<records::ServerOpKind>()> shield;  // X's chain on h0
  };
  const Id16 shield_role = testing::role_id(4);
  const std::vector<Case> cases = {
      {"the Owner role",
       [] {
         return std::vector<records::ServerOpKind>{
             so::AssignRole{member_z().public_key(), kOwnerRole}};
       }},
      {"a new role with every bit",
       [&] {
         return std::vector<records::ServerOpKind>{
             so::CreateRole{shield_role, "shield", 0xFF},
             so::AssignRole{member_z().public_key(), shield_role}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    const SignedServerOp revocation = f.sign(admin_y(), f.h0, ban(member_z()));
    std::vector<SignedServerOp> ops = {revocation};
    Key32 on = f.h0;
    for (records::ServerOpKind& k : c.shield()) {
      ops.push_back(f.sign(admin_x(), on, std::move(k)));
      on = id_of(ops.back());
    }
    const std::vector<ServerLogEntry> log = f.with(ops);
    const ReplayOutcome out = replayed(log);
    EXPECT_TRUE(took_effect(log, out, revocation)) << "a concurrent grant shielded Z from Y's ban";
    EXPECT_TRUE(is_banned(out.state, member_z().public_key()));
  }
}

// A grinder's id may order its entry against another of equal rank, but
// must not decide whether the other's entry takes effect. X, an admin,
// answers Y's deletion of a channel with a sub-channel under it on the
// same head, trying seeds: below Y's id, the sub-channel lands first and
// the deletion is refused (the channel has children); above it, the
// deletion stands. Every seed must leave Y's deletion with one fate.
TEST(ReplayAttackTest, AGroundIdDoesNotDecideWhetherAnotherAdminsEntryTakesEffect) {
  Fixture f;
  const SignedServerOp deletion =
      f.sign(admin_y(), f.h0, so::DeleteChannel{f.channel(kDoomedSeed)});
  std::set<bool> fates;
  std::set<std::string> states;
  for (uint8_t g = 0; g < 32; ++g) {
    const SignedServerOp under = f.sign(
        admin_x(), f.h0, channel("under", static_cast<uint8_t>(0x80 + g), f.channel(kDoomedSeed)));
    const std::vector<ServerLogEntry> log = f.with({deletion, under});
    const ReplayOutcome out = replayed(log);
    fates.insert(took_effect(log, out, deletion));
    states.insert(describe(out));
  }
  EXPECT_EQ(fates.size(), 1u) << "the grinder's seed decided whether Y's deletion took effect";
  EXPECT_EQ(states.size(), 1u) << "the grinder's seed decided what every member sees";
}

// Revocations in a ring and in a chain, every arrival order. In a ring
// (Z kicks P, P kicks Q, Q kicks Z, all on one head) each is concurrent
// with a revocation of its author and every one stands. In a chain (Z
// kicks P, P kicks Q) P's kick was made unaware of its own and lands
// after it: only P is kicked. When the owner kicks Z as well, Z's kick
// lands after the owner's and is refused, so P keeps its standing and its
// kick of Q stands.
TEST(ReplayAttackTest, RevocationRingsAndChainsGiveOneStateInEveryOrder) {
  struct Case {
    const char* why;
    std::vector<std::pair<const Keys*, const Keys*>> kicks;  // author, target
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a ring of three",
       {{&member_z(), &member_p()}, {&member_p(), &member_q()}, {&member_q(), &member_z()}},
       "X: admin; Y: admin; Z: kicked; P: kicked; Q: kicked; channels doomed"},
      {"a chain over three members",
       {{&member_z(), &member_p()}, {&member_p(), &member_q()}},
       "X: admin; Y: admin; P: kicked; channels doomed"},
      {"the same chain, and the owner kicking Z",
       {{&member_z(), &member_p()}, {&member_p(), &member_q()}, {&owner(), &member_z()}},
       "X: admin; Y: admin; Z: kicked; Q: kicked; channels doomed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    std::vector<SignedServerOp> ops;
    for (const auto& [by, whom] : c.kicks) ops.push_back(f.sign(*by, f.h0, kick(*whom)));
    std::vector<size_t> order(ops.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::optional<Key32> digest;
    do {
      std::vector<SignedServerOp> arrived;
      for (size_t i : order) arrived.push_back(ops[i]);
      const ReplayOutcome out = replayed(f.with(arrived));
      EXPECT_EQ(describe(out), c.want);
      if (digest) {
        EXPECT_EQ(out.order_digest, *digest);
      }
      digest = out.order_digest;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace orv::servers
