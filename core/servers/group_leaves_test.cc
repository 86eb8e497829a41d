/*
 * Checks the group membership rules against a server state grown from a log. The fixture's
 * constructor adds every operation with the owner's key, and the table-driven tests then only read
 * `log_.state()`, so their cases do not affect one another. Standing is tested together with
 * adds_without_standing, which builds on it. The last test needs no server state: it walks a
 * made-up leaf type to pin down how positions and failed credentials are treated.
 */
#include "core/servers/group_leaves.h"

#include <gtest/gtest.h>

#include <string>

#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;
using records::ChannelKind;
using testing::id16;
using testing::key_pair;

// The values double as key seeds, see pub(). The fixture never names kMember or kNobody in an
// operation, so both have just the Member bits that every unbanned identity gets; they differ only
// in which lists the tests put them.
enum Who : uint8_t { kOwner = 1, kAdmin, kMod, kMember, kBanned, kKeeper, kNobody };
Key32 pub(Who w) { return key_pair(w).public_key(); }

// Owner, an Admin, a Moderator (0x67: invite, no manage-channels), a
// Member, a banned former Admin, and a keeper holding only 0x08; a public
// and a private channel.
class GroupLeavesTest : public ::testing::Test {
 protected:
  GroupLeavesTest() : log_(key_pair(kOwner)) {
    const auto o = key_pair(kOwner);
    ok(log_.add(o, so::AssignRole{pub(kAdmin), kAdminRole}));
    ok(log_.add(o, so::AssignRole{pub(kMod), kModeratorRole}));
    // The Admin role is given first and the ban follows, so every kBanned case shows that a ban
    // outweighs a role assigned earlier.
    ok(log_.add(o, so::AssignRole{pub(kBanned), kAdminRole}));
    ok(log_.add(o, so::Ban{pub(kBanned)}));
    ok(log_.add(o, so::CreateRole{testing::role_id(1), "keeper", 0x08}));
    ok(log_.add(o, so::AssignRole{pub(kKeeper), testing::role_id(1)}));
    ok(log_.add(o, so::CreateChannel{id16(1), std::nullopt, "open", ChannelKind::kText, false}));
    ok(log_.add(o, so::CreateChannel{id16(2), std::nullopt, "closed", ChannelKind::kText, true}));
  }
  // ASSERT_TRUE returns from the enclosing function, which a constructor does not allow, hence
  // this void helper. A failure ends only this call; the constructor goes on with the next
  // operation.
  static void ok(const Verdict& v) { ASSERT_TRUE(v.has_value()) << v.error().code; }
  Id16 ch(uint8_t seed) const { return log_.channel(seed); }
  testing::LogBuilder log_;
};

// The key is the index byte followed by 0xEE, so a test can rebuild the expected key from the
// index alone. Without `who` the binding stays empty, as for a leaf whose credential fails.
GroupLeaf leaf(uint32_t index, std::optional<Who> who) {
  GroupLeaf l;
  l.key = Bytes{static_cast<uint8_t>(index), 0xEE};
  l.index = index;
  if (who) l.bound = LeafIdentity{pub(*who), id16(static_cast<uint8_t>(index))};
  return l;
}

TEST_F(GroupLeavesTest, CommitterMayRemoveAnswersTrueForARemovalWithoutStanding) {
  // kNobody is left out on purpose: removing it must not count, because it was no member before
  // the commit.
  const std::vector<Key32> before{pub(kOwner), pub(kAdmin), pub(kMod), pub(kMember), pub(kBanned), pub(kKeeper)};
  struct Case {
    const char* why;
    std::optional<Who> committer;
    bool channel;
    std::vector<Who> removed;
    bool want;
  };
  // The Moderator's 0x67 contains kick (0x40) but not 0x08. In a channel group it therefore fails
  // in_standing and still passes through the removal bits. The keeper has neither 0x20, 0x40 nor
  // 0x80, so in the server group both routes fail and the answer is true.
  const Case cases[] = {
      {"no committer: an outside commit is not judged here", std::nullopt, false, {kMember}, false},
      {"a member removing its own devices", kMember, false, {kMember}, false},
      {"a member without 0x20 removing another", kMember, false, {kAdmin}, true},
      {"the Moderator holds 0x20 in the server group", kMod, false, {kMember}, false},
      {"the Moderator lacks 0x08 in a channel group but holds kick", kMod, true, {kMember}, false},
      {"a member without 0x08, kick or ban in a channel group", kMember, true, {kAdmin}, true},
      {"the Moderator removing only itself in a channel group", kMod, true, {kMod}, false},
      {"0x08 alone is standing in a channel group", kKeeper, true, {kMember}, false},
      {"0x08 alone is no standing in the server group", kKeeper, false, {kMember}, true},
      {"a banned committer, though it held Admin", kBanned, false, {kMember}, true},
      {"someone who was not a member before does not count", kMember, false, {kNobody}, false},
      {"the owner", kOwner, true, {kAdmin, kMember}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<Key32> committer;
    if (c.committer) committer = pub(*c.committer);
    std::vector<Key32> removed;
    for (Who w : c.removed) removed.push_back(pub(w));
    EXPECT_EQ(committer_may_remove(log_.state(), c.channel, committer, before, removed), c.want);
  }
}

TEST_F(GroupLeavesTest, InStandingAndAddsWithoutStandingShareOneRule) {
  struct Case {
    const char* why;
    std::optional<Who> actor;
    bool channel;
    bool want;
  };
  const Case cases[] = {
      {"no actor", std::nullopt, false, false},
      {"owner", kOwner, false, true},
      {"Moderator in the server group", kMod, false, true},
      {"Moderator in a channel group", kMod, true, false},
      {"keeper in a channel group", kKeeper, true, true},
      {"Member", kMember, false, false},
      {"banned", kBanned, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<Key32> actor;
    if (c.actor) actor = pub(*c.actor);
    EXPECT_EQ(in_standing(log_.state(), actor, c.channel), c.want);
    // The added identity is listed and is none of the actors below, so the outcome of
    // adds_without_standing hangs on the actor's standing alone.
    const std::vector<Key32> listed{pub(kNobody)};
    const GroupChange change{actor, {{pub(kNobody), id16(1)}}};
    // For a named actor the two answers are exact opposites. With no actor both are false, which
    // is why has_value() is part of the expectation.
    EXPECT_EQ(adds_without_standing(log_.state(), c.channel, listed, change), actor.has_value() && !c.want);
  }
}

TEST_F(GroupLeavesTest, MayInviteIsTheServerGroupsStanding) {
  struct Case {
    const char* why;
    Who who;
    bool want;
  };
  const Case cases[] = {
      {"the owner", kOwner, true},
      {"an Admin", kAdmin, true},
      {"the Moderator holds 0x20", kMod, true},
      {"a Member lacks 0x20", kMember, false},
      {"banned, though it held Admin", kBanned, false},
      {"0x08 alone", kKeeper, false},
      {"not a member", kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(may_invite(log_.state(), pub(c.who)), c.want);
    // Both functions must agree for every identity, as in_standing hands the server group's
    // question to may_invite.
    EXPECT_EQ(in_standing(log_.state(), pub(c.who), false), c.want);
  }
}

TEST_F(GroupLeavesTest, LeavesToRemoveNamesWhomTheRulesNoLongerAdmit) {
  // Leaf 0 is this device; leaf 6 carries no verified credential.
  const std::vector<GroupLeaf> leaves{leaf(0, kBanned), leaf(1, kOwner), leaf(2, kMod),  leaf(3, kMember),
                                      leaf(4, kBanned), leaf(5, kKeeper), leaf(6, std::nullopt)};
  // Rebuilds the keys that leaf() gives to these indices.
  auto keys = [](std::vector<uint32_t> indices) {
    std::vector<Bytes> out;
    for (uint32_t i : indices) out.push_back(Bytes{static_cast<uint8_t>(i), 0xEE});
    return out;
  };
  struct Case {
    const char* why;
    std::optional<Id16> channel;
    std::vector<Bytes> want;
  };
  // In the private channel the Moderator (2) and the Member (3) lose read for want of 0x08, while
  // the owner (1) and the keeper (5) keep it. In the unknown channel nobody can read, not even the
  // owner, so leaf 1 is listed as well.
  const Case cases[] = {
      {"server group: the banned, never the own leaf", std::nullopt, keys({4})},
      {"public channel: only the banned cannot read it", ch(1), keys({4})},
      {"private channel: everyone without 0x08", ch(2), keys({2, 3, 4})},
      {"unknown channel: every verified leaf but the own", id16(0x77), keys({1, 2, 3, 4, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(leaves_to_remove(leaves, 0, c.channel, log_.state()), c.want);
  }
}

TEST(GroupLeaves, CollectSkipsBlankPositionsAndKeepsUnverifiedLeaves) {
  struct FakeLeaf {
    uint8_t tag;
    bool verifies;
  };
  const FakeLeaf a{0xA1, true}, b{0xB2, false}, c{0xC3, true};
  // Five positions with blanks at 1 and 3: the three leaves must come out with indices 0, 2 and 4,
  // not 0, 1 and 2.
  const std::vector<const FakeLeaf*> positions{&a, nullptr, &b, nullptr, &c};
  auto check = [](const FakeLeaf& l) -> std::optional<LeafIdentity> {
    if (!l.verifies) return std::nullopt;
    return LeafIdentity{testing::key32(l.tag), id16(l.tag)};
  };
  const std::vector<GroupLeaf> got = collect_group_leaves<FakeLeaf>(
      std::span<const FakeLeaf* const>(positions), [](const FakeLeaf& l) { return Bytes{l.tag}; }, check);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (GroupLeaf{Bytes{0xA1}, 0, LeafIdentity{testing::key32(0xA1), id16(0xA1)}}));
  EXPECT_EQ(got[1], (GroupLeaf{Bytes{0xB2}, 2, std::nullopt})) << "listed though its credential fails";
  EXPECT_EQ(got[2].index, 4u) << "blank positions still count";

  // Leaf 2 is listed but unverified, and no leaf has index 9, so only leaf 4 yields an identity.
  // Leaf 0 is verified but not asked for.
  const std::vector<uint32_t> wanted{4, 2, 9};
  EXPECT_EQ(collect_listed_leaf_identities(got, wanted), (std::vector<Key32>{testing::key32(0xC3)}))
      << "leaf order, verified leaves only";
}

}  // namespace
}  // namespace orv::servers
