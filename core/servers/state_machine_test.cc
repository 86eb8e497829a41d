/*
 * Checks which server log entries are applied, which are refused, and with what code. A fixture
 * builds one server by adding entries to a log, with people of differing rights, and most cases
 * are table rows: each signs one operation on the current head, applies it to a copy of the state
 * and compares the outcome as text. Rows therefore do not affect one another; a change meant to
 * last is added to log_, and later cases start from that. Rows that break several rules at once
 * fix which check comes first. The remaining tests cover size limits, the dry run, creation and
 * the rule for names.
 */
#include "core/servers/state_machine.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/servers/names.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;
using records::ChannelKind;
using testing::id16;
using testing::key32;
using testing::key_pair;
using testing::role_id;

// Only code 7 shows its detail, the missing bit in decimal: lacking 0x08 reads "refused 7/8" and
// lacking 0x80 reads "refused 7/128".
std::string show(const Verdict& v) {
  if (v.has_value()) return "applied";
  return "refused " + std::to_string(v.error().code) +
         (v.error().code == 7 ? "/" + std::to_string(v.error().detail) : "");
}

// The people of the fixture server.
enum Who : uint8_t { kOwner = 1, kAdmin, kMod, kMember, kManager, kBannedOne, kOutsider };
// The enum value is the seed handed to key_pair, so a person has the same key in the fixture, in
// the rows and in the expectations.
Key32 pub(Who w) { return key_pair(w).public_key(); }

// Fixture: a server with an admin, a moderator, a plain member, a manager
// holding a custom role of 0x18, a banned identity, a public text channel
// (seed 1), a voice channel (2), a private channel (3) and a parent (4)
// with a child (5).
class ServerRulesTest : public ::testing::Test {
 protected:
  // The owner signs all the setup entries, and their order matters: the custom role has to exist
  // before it is assigned, and channel 4 before channel 5 names it as parent.
  ServerRulesTest() : log_(key_pair(kOwner)) {
    const auto o = key_pair(kOwner);
    // 0x18 is 0x08 for managing channels plus 0x10 for managing roles, without the invite, kick
    // and ban bits. The rows for kManager rely on exactly that gap.
    must(log_.add(o, so::CreateRole{role_id(1), "manager", 0x18}));
    must(log_.add(o, so::AssignRole{pub(kAdmin), kAdminRole}));
    must(log_.add(o, so::AssignRole{pub(kMod), kModeratorRole}));
    must(log_.add(o, so::AssignRole{pub(kManager), role_id(1)}));
    must(log_.add(o, so::Ban{pub(kBannedOne)}));
    must(log_.add(o, so::CreateChannel{id16(1), std::nullopt, "general", ChannelKind::kText, false}));
    must(log_.add(o, so::CreateChannel{id16(2), std::nullopt, "voice", ChannelKind::kVoice, false}));
    must(log_.add(o, so::CreateChannel{id16(3), std::nullopt, "secret", ChannelKind::kText, true}));
    must(log_.add(o, so::CreateChannel{id16(4), std::nullopt, "parent", ChannelKind::kText, false}));
    must(log_.add(o, so::CreateChannel{id16(5), log_.channel(4), "child", ChannelKind::kText, false}));
  }
  // A failed ASSERT_EQ leaves only this function, so the calling test reports the failure and
  // carries on with its next line.
  static void must(const Verdict& v) { ASSERT_EQ(show(v), "applied"); }
  Id16 ch(uint8_t seed) const { return log_.channel(seed); }

  // run applies one operation by `who` to a copy of `base` against its head
  // and checks the result; a refusal must leave the copy as the seq step
  // left it.
  static void run(const records::ServerState& base, Who who, records::ServerOpKind kind, const std::string& want) {
    records::ServerState s = base;
    const auto op = testing::make_op(key_pair(who), s.id, s.head, std::move(kind));
    // Signed on the base's own head and one seq above its last, so the common checks pass and the
    // outcome comes from the rules.
    const Verdict v = apply_server_op(s, op, base.last_seq + 1);
    EXPECT_EQ(show(v), want);
    // Codes from 5 up are given after the seq is consumed, so the expected state is the base with
    // last_seq one higher. The whole state is compared, which catches an apply_kind that edits
    // something before its last check.
    if (!v.has_value() && v.error().code >= 5) {
      records::ServerState expect = base;
      expect.last_seq = base.last_seq + 1;
      EXPECT_TRUE(s == expect) << "a refusal changed the state";
    }
    if (v.has_value()) {
      // An applied entry must move the head even when it changes nothing else, such as an unpin of
      // a message that was not pinned.
      EXPECT_NE(s.head, base.head);
    }
  }

  struct Row {
    const char* why;
    Who who;
    records::ServerOpKind kind;
    const char* want;
  };
  // Hands each row the same base, and the trace names the row in a failure, since all rows share
  // the lines that do the checking.
  void run_table(const records::ServerState& base, std::initializer_list<Row> rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.why);
      run(base, r.who, r.kind, r.want);
    }
  }

  testing::LogBuilder log_;
};

TEST_F(ServerRulesTest, CommonChecksInOrder) {
  const auto& s = log_.state();
  const auto o = key_pair(kOwner);
  struct Case {
    const char* why;
    SignedServerOp op;
    uint64_t seq;
    const char* want;
    uint64_t last_after;
  };
  // Valid as it stands; the two variants below each spoil one thing in a copy, so the signature is
  // the only reason they fail.
  auto good = testing::make_op(o, s.id, s.head, so::Unban{pub(kBannedOne)});
  auto bad_sig = good;
  bad_sig.signature[0] ^= 1;
  // The body and signature remain the owner's. The check runs under the signer's key, so a
  // different signer alone must give 0.
  auto swapped_author = good;
  swapped_author.signer = pub(kAdmin);
  // The last but one of the remembered heads is no longer current yet still recent, which
  // separates refusal 3 from refusal 4.
  const Key32 older = s.recent_heads[s.recent_heads.size() - 2];
  // last_after records whether the seq was used up: refusals 0, 1, 2 and 4 leave last_seq alone,
  // while 3, 5, 6 and success move it. Steps of 2, 3 and 5 show that a seq only has to rise and
  // may leave gaps.
  const Case cases[] = {
      {"flipped signature bit", bad_sig, s.last_seq + 1, "refused 0", s.last_seq},
      {"another author's key", swapped_author, s.last_seq + 1, "refused 0", s.last_seq},
      {"other server", testing::make_op(o, id16(9), s.head, so::Unban{pub(kBannedOne)}), s.last_seq + 1,
       "refused 1", s.last_seq},
      {"seq not above last", good, s.last_seq, "refused 2", s.last_seq},
      {"older recent head", testing::make_op(o, s.id, older, so::Unban{pub(kBannedOne)}), s.last_seq + 5,
       "refused 3", s.last_seq + 5},
      {"unknown head", testing::make_op(o, s.id, key32(0x77), so::Unban{pub(kBannedOne)}), s.last_seq + 5,
       "refused 4", s.last_seq},
      {"second create", testing::make_op(o, s.id, s.head, so::Create{"again", id16(1)}), s.last_seq + 2,
       "refused 5", s.last_seq + 2},
      {"banned author", testing::make_op(key_pair(kBannedOne), s.id, s.head, so::Unban{pub(kMember)}),
       s.last_seq + 1, "refused 6", s.last_seq + 1},
      {"applies", good, s.last_seq + 3, "applied", s.last_seq + 3},
  };
  // A fresh copy per case keeps the seqs, which are all counted from s.last_seq, meaningful
  // whatever the earlier cases did.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    records::ServerState copy = s;
    EXPECT_EQ(show(apply_server_op(copy, c.op, c.seq)), c.want);
    EXPECT_EQ(copy.last_seq, c.last_after);
  }
}

TEST_F(ServerRulesTest, Channels) {
  const auto& s = log_.state();
  // The name bound is tested from both sides, 100 bytes accepted and 101 refused. The manager's
  // row nests a channel under an ordinary text channel, so a parent needs no special kind.
  // Deleting the parent fails only because of its child, which itself can go.
  run_table(s, {
      {"member lacks 0x08", kMember, so::CreateChannel{id16(9), std::nullopt, "x", ChannelKind::kText, false},
       "refused 7/8"},
      {"bad name before exists", kOwner, so::CreateChannel{id16(1), std::nullopt, " ", ChannelKind::kText, false},
       "refused 23"},
      {"exists before parent", kOwner, so::CreateChannel{id16(1), id16(0x55), "x", ChannelKind::kText, false},
       "refused 21"},
      {"unknown parent", kOwner, so::CreateChannel{id16(9), id16(0x55), "x", ChannelKind::kText, false},
       "refused 20"},
      {"manager creates", kManager, so::CreateChannel{id16(9), ch(1), "x", ChannelKind::kScreen, true}, "applied"},
      {"rename unknown", kOwner, so::RenameChannel{id16(0x55), "x"}, "refused 19"},
      {"rename bad name first", kOwner, so::RenameChannel{id16(0x55), std::string(101, 'a')}, "refused 23"},
      {"rename", kAdmin, so::RenameChannel{ch(1), std::string(100, 'a')}, "applied"},
      {"delete unknown", kOwner, so::DeleteChannel{id16(0x55)}, "refused 19"},
      {"delete a parent", kOwner, so::DeleteChannel{ch(4)}, "refused 22"},
      {"delete the child", kOwner, so::DeleteChannel{ch(5)}, "applied"},
      {"moderator lacks 0x08", kMod, so::DeleteChannel{ch(5)}, "refused 7/8"},
  });
}

TEST_F(ServerRulesTest, DeletingAChannelDropsItsOverridesAndPins) {
  const auto o = key_pair(kOwner);
  must(log_.add(o, so::SetOverride{ch(1), kMemberRole, 0, 0x02}));
  // The override on the second channel is the control: it must survive, showing that only the
  // deleted channel's entries are dropped.
  must(log_.add(o, so::SetOverride{ch(2), kMemberRole, 0, 0x02}));
  must(log_.add(o, so::Pin{ch(1), id16(0x33)}));
  must(log_.add(o, so::DeleteChannel{ch(1)}));
  EXPECT_FALSE(log_.state().overrides.contains({ch(1), kMemberRole}));
  EXPECT_TRUE(log_.state().overrides.contains({ch(2), kMemberRole}));
  EXPECT_FALSE(log_.state().pins.contains(ch(1)));
}

TEST_F(ServerRulesTest, Roles) {
  // Both ids are zero except for the last byte, and both are expected to count as reserved: 3 when
  // changing a role's bits, 0xFF when creating a role.
  Id16 reserved3{};
  reserved3[15] = 3;
  Id16 reserved_ff{};
  reserved_ff[15] = 0xFF;
  // The manager's role gives only 0x18, yet 0x1F is within its bits: the low three, 0x07, come
  // from the Member role held implicitly. Bit 0x20 comes from neither, so 0x20 and 0x38 are
  // refused with 13.
  run_table(log_.state(), {
      {"member lacks 0x10", kMember, so::CreateRole{role_id(9), "r", 1}, "refused 7/16"},
      {"reserved id", kOwner, so::CreateRole{reserved_ff, "r", 1}, "refused 14"},
      {"exists before name", kOwner, so::CreateRole{role_id(1), "", 1}, "refused 16"},
      {"bad name", kOwner, so::CreateRole{role_id(9), "\x7f", 1}, "refused 23"},
      {"256 is bad bits", kOwner, so::CreateRole{role_id(9), "r", 256}, "refused 24"},
      {"beyond own bits", kManager, so::CreateRole{role_id(9), "r", 0x20}, "refused 13"},
      {"within own bits", kManager, so::CreateRole{role_id(9), "r", 0x1F}, "applied"},
      {"set perms on Moderator id", kOwner, so::SetRolePermissions{reserved3, 1}, "refused 14"},
      {"set perms unknown", kOwner, so::SetRolePermissions{role_id(9), 1}, "refused 15"},
      {"set perms 256", kOwner, so::SetRolePermissions{role_id(1), 256}, "refused 24"},
      {"set perms new beyond", kManager, so::SetRolePermissions{role_id(1), 0x38}, "refused 13"},
      {"set perms", kManager, so::SetRolePermissions{role_id(1), 0x17}, "applied"},
  });
  // A role holding bits the author lacks cannot be touched (12 before 13).
  const auto o = key_pair(kOwner);
  // The manager has neither bit of 0xC0, while the new value 0x01 would be allowed. Refusal 12 can
  // thus come only from the bits the role already has.
  must(log_.add(o, so::CreateRole{role_id(2), "big", 0xC0}));
  run(log_.state(), kManager, so::SetRolePermissions{role_id(2), 0x01}, "refused 12");
}

TEST_F(ServerRulesTest, Assignments) {
  Id16 zero{};
  // Unassigning from a banned person gives 18 and not 26, because the ban is tested only when
  // assigning and the ban had already dropped the roles. The manager may take away its own role,
  // as there is no rule about oneself here. The Admin rows show that an admin cannot make another
  // admin although the bits would fit.
  run_table(log_.state(), {
      {"member lacks 0x10", kMember, so::AssignRole{pub(kOutsider), role_id(1)}, "refused 7/16"},
      {"target owner", kOwner, so::AssignRole{pub(kOwner), role_id(1)}, "refused 9"},
      {"all-zero role", kOwner, so::AssignRole{pub(kOutsider), zero}, "refused 14"},
      {"Member role", kOwner, so::AssignRole{pub(kOutsider), kMemberRole}, "refused 14"},
      {"Owner role to a co-owner", kOwner, so::AssignRole{pub(kOutsider), kOwnerRole}, "applied"},
      {"Owner role beyond an admin's bits", kManager, so::AssignRole{pub(kOutsider), kOwnerRole}, "refused 12"},
      {"Owner role unassign not held", kOwner, so::UnassignRole{pub(kOutsider), kOwnerRole}, "refused 18"},
      {"banned target", kOwner, so::AssignRole{pub(kBannedOne), role_id(1)}, "refused 26"},
      {"unknown role", kOwner, so::AssignRole{pub(kOutsider), role_id(9)}, "refused 15"},
      {"Admin by non-owner", kAdmin, so::AssignRole{pub(kOutsider), kAdminRole}, "refused 8"},
      {"Admin by owner", kOwner, so::AssignRole{pub(kOutsider), kAdminRole}, "applied"},
      {"Moderator by admin", kAdmin, so::AssignRole{pub(kOutsider), kModeratorRole}, "applied"},
      {"Moderator beyond manager", kManager, so::AssignRole{pub(kOutsider), kModeratorRole}, "refused 12"},
      {"already held", kOwner, so::AssignRole{pub(kMod), kModeratorRole}, "refused 17"},
      {"unassign not held", kOwner, so::UnassignRole{pub(kOutsider), role_id(1)}, "refused 18"},
      {"unassign banned is fine", kOwner, so::UnassignRole{pub(kBannedOne), role_id(1)}, "refused 18"},
      {"unassign", kManager, so::UnassignRole{pub(kManager), role_id(1)}, "applied"},
  });
  // Unassigning the last role removes the member's entry.
  must(log_.add(key_pair(kOwner), so::UnassignRole{pub(kManager), role_id(1)}));
  // The manager held just this one role, so the whole map entry must be gone and not remain as an
  // empty set.
  EXPECT_FALSE(log_.state().member_roles.contains(pub(kManager)));
}

TEST_F(ServerRulesTest, Overrides) {
  Id16 zero{};
  // The manager may not allow 0x20, which it lacks, but may deny 0xFF, which includes it. Naming
  // the Admin role is refused with 12 even for a pure deny, because the role itself has bits
  // beyond the manager's.
  run_table(log_.state(), {
      {"member lacks 0x08", kMember, so::SetOverride{ch(1), kMemberRole, 1, 0}, "refused 7/8"},
      {"unknown channel", kOwner, so::SetOverride{id16(0x55), kMemberRole, 1, 0}, "refused 19"},
      {"all-zero role", kOwner, so::SetOverride{ch(1), zero, 1, 0}, "refused 14"},
      {"Owner role is a built-in role", kOwner, so::SetOverride{ch(1), kOwnerRole, 1, 0}, "applied"},
      {"unknown role", kOwner, so::SetOverride{ch(1), role_id(9), 1, 0}, "refused 15"},
      {"allow 256", kOwner, so::SetOverride{ch(1), kMemberRole, 256, 0}, "refused 24"},
      {"deny 256", kOwner, so::SetOverride{ch(1), kMemberRole, 0, 256}, "refused 24"},
      {"role beyond own", kManager, so::SetOverride{ch(1), kAdminRole, 0, 1}, "refused 12"},
      {"allow beyond own in channel", kManager, so::SetOverride{ch(1), kMemberRole, 0x20, 0}, "refused 13"},
      {"deny is not limited", kManager, so::SetOverride{ch(1), kMemberRole, 0x08, 0xFF}, "applied"},
      {"built-in Member", kOwner, so::SetOverride{ch(1), kMemberRole, 0x01, 0x02}, "applied"},
  });
  const auto o = key_pair(kOwner);
  must(log_.add(o, so::SetOverride{ch(1), kMemberRole, 0x01, 0x02}));
  // Repeating the same override is accepted and replaces the earlier one, so the size below stays
  // at 1.
  must(log_.add(o, so::SetOverride{ch(1), kMemberRole, 0x01, 0x02}));
  EXPECT_EQ(log_.state().overrides.size(), 1u);
  must(log_.add(o, so::SetOverride{ch(1), kMemberRole, 0, 0}));
  EXPECT_TRUE(log_.state().overrides.empty()) << "zero and zero remove the override";
}

TEST_F(ServerRulesTest, KicksAndBans) {
  // The kicked member has no roles and no admission, so a removal does not depend on any record of
  // membership. Kicking and banning someone already banned differ in code, 26 against 27.
  run_table(log_.state(), {
      {"member lacks 0x40", kMember, so::Kick{pub(kOutsider)}, "refused 7/64"},
      {"moderator lacks 0x80", kMod, so::Ban{pub(kOutsider)}, "refused 7/128"},
      {"self", kMod, so::Kick{pub(kMod)}, "refused 10"},
      {"owner", kAdmin, so::Kick{pub(kOwner)}, "refused 9"},
      {"kick banned", kAdmin, so::Kick{pub(kBannedOne)}, "refused 26"},
      {"ban banned", kAdmin, so::Ban{pub(kBannedOne)}, "refused 27"},
      {"moderator kicks member", kMod, so::Kick{pub(kMember)}, "applied"},
      {"owner bans admin", kOwner, so::Ban{pub(kAdmin)}, "applied"},
      {"unban not banned", kAdmin, so::Unban{pub(kOutsider)}, "refused 28"},
      {"unban", kAdmin, so::Unban{pub(kBannedOne)}, "applied"},
  });
  // A second moderator cannot be kicked by a moderator (11); an admin can.
  must(log_.add(key_pair(kOwner), so::AssignRole{pub(kOutsider), kModeratorRole}));
  // Equal rank is enough for a refusal: the target's Moderator role has every bit the acting
  // moderator has.
  run(log_.state(), kMod, so::Kick{pub(kOutsider)}, "refused 11");
  // The admin also has the ban bit 0x80, which Moderator lacks, so the same target no longer
  // covers the author's bits.
  run(log_.state(), kAdmin, so::Kick{pub(kOutsider)}, "applied");
  // A second admin outranks an admin.
  must(log_.add(key_pair(kOwner), so::AssignRole{pub(kMember), kAdminRole}));
  run(log_.state(), kAdmin, so::Ban{pub(kMember)}, "refused 11");
  // Ban drops the roles and keeps admissions.
  must(log_.add(key_pair(kOwner), so::Admit{key32(0x11), pub(kOutsider), std::nullopt}));
  // Comes after the admission above, so the final check can tell a kept admission from one that
  // was never made.
  must(log_.add(key_pair(kOwner), so::Ban{pub(kOutsider)}));
  EXPECT_FALSE(log_.state().member_roles.contains(pub(kOutsider)));
  EXPECT_TRUE(log_.state().banned.contains(pub(kOutsider)));
  EXPECT_TRUE(admitted_with_invite(log_.state(), key32(0x11), pub(kOutsider)));
}

TEST_F(ServerRulesTest, Pins) {
  // Unpinning from an empty channel is expected to succeed, so two members removing the same pin
  // do not turn one entry into a refusal.
  run_table(log_.state(), {
      {"unknown channel", kOwner, so::Pin{id16(0x55), id16(1)}, "refused 19"},
      {"member lacks 0x08 in channel", kMember, so::Pin{ch(1), id16(1)}, "refused 7/8"},
      {"unpin of nothing is accepted", kOwner, so::Unpin{ch(1), id16(1)}, "applied"},
      {"manager pins", kManager, so::Pin{ch(1), id16(1)}, "applied"},
  });
  const auto o = key_pair(kOwner);
  // Ids 0 to 49 fill the channel to its limit of 50, leaving id 50 as the first that does not fit.
  for (uint8_t i = 0; i < 50; ++i) must(log_.add(o, so::Pin{ch(1), id16(i)}));
  // Id 3 is already pinned and adds nothing, so it passes while id 50 is refused. The limit is per
  // channel, hence the room left in channel 2.
  run_table(log_.state(), {
      {"51st pin", kOwner, so::Pin{ch(1), id16(50)}, "refused 25"},
      {"re-pin at 50", kOwner, so::Pin{ch(1), id16(3)}, "applied"},
      {"other channel has room", kOwner, so::Pin{ch(2), id16(50)}, "applied"},
  });
  // The accepted rows changed only copies, so these fifty removals empty the set completely.
  for (uint8_t i = 0; i < 50; ++i) must(log_.add(o, so::Unpin{ch(1), id16(i)}));
  EXPECT_FALSE(log_.state().pins.contains(ch(1))) << "an emptied set is dropped";
}

TEST_F(ServerRulesTest, Admissions) {
  const Key32 invite = key32(0x21);
  // With max_uses 0 the count 0 already reaches the limit, so not even the first admission goes
  // through.
  run_table(log_.state(), {
      {"member lacks 0x20", kMember, so::Admit{invite, pub(kOutsider), std::nullopt}, "refused 7/32"},
      {"banned", kMod, so::Admit{invite, pub(kBannedOne), std::nullopt}, "refused 26"},
      {"max_uses 0", kMod, so::Admit{invite, pub(kOutsider), 0u}, "refused 30"},
      {"moderator admits", kMod, so::Admit{invite, pub(kOutsider), 1u}, "applied"},
  });
  const auto o = key_pair(kOwner);
  // Made in the log this time, so the next table starts with the invite used once by kOutsider.
  must(log_.add(o, so::Admit{invite, pub(kOutsider), 1u}));
  // With max_uses 1 and one admission, a new member gets 30, but the member already admitted gets
  // 29 whether or not a limit is given. A second invite has its own count, so the same person may
  // be admitted through it.
  run_table(log_.state(), {
      {"used up", kOwner, so::Admit{invite, pub(kMember), 1u}, "refused 30"},
      {"re-admission though used up", kOwner, so::Admit{invite, pub(kOutsider), 1u}, "refused 29"},
      {"re-admission without limit", kOwner, so::Admit{invite, pub(kOutsider), std::nullopt}, "refused 29"},
      {"another invite", kOwner, so::Admit{key32(0x22), pub(kOutsider), 1u}, "applied"},
  });
  // Kick leaves admissions, so a re-admission is still 29.
  must(log_.add(o, so::Kick{pub(kOutsider)}));
  run(log_.state(), kOwner, so::Admit{invite, pub(kOutsider), std::nullopt}, "refused 29");
}

TEST_F(ServerRulesTest, AdmissionLimitCountsEveryInvite) {
  records::ServerState s = log_.state();
  // 100,000 admissions spread over invites, as a decoded state counts them.
  for (uint32_t i = 0; i < 100'000; ++i) {
    // Only the first byte varies, from 0 to 6, which spreads the admissions over seven invites and
    // makes the limit a matter of the total and not of one set.
    Key32 inv = key32(0x30);
    inv[0] = static_cast<uint8_t>(i % 7);
    Key32 who{};
    // Writes i into the first four bytes, lowest first, so all members differ: i = 258 gives 2, 1,
    // 0, 0. A repeated key would leave the sets short of 100,000.
    for (int b = 0; b < 4; ++b) who[b] = static_cast<uint8_t>(i >> (8 * b));
    // Goes straight into the map and past apply_kind, so the running total does not follow and has
    // to be set by hand afterwards.
    s.admissions[inv].insert(who);
  }
  s.admission_total = 100'000;
  // The round trip through the encoded form must bring back the total, which the limit check reads
  // instead of adding up the sets.
  const auto back = records::ServerState::from_versioned(s.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->admission_total, 100'000u) << "counted on decode";
  // This is the member made for i = 0, admitted through the invite whose first byte is 0. Its
  // second admission must give 25 and not 29, because the total is tested before the repeat.
  Key32 first{};
  Key32 inv0 = key32(0x30);
  inv0[0] = 0;
  run_table(*back, {
      {"new invite", kOwner, so::Admit{key32(0x99), pub(kOutsider), std::nullopt}, "refused 25"},
      {"re-admission", kOwner, so::Admit{inv0, first, std::nullopt}, "refused 25"},
  });
}

TEST_F(ServerRulesTest, Emoji) {
  // A shortcode follows the same name rule as channels and roles, so a line break inside it is
  // refused. The manager can add emoji because that needs the channel bit 0x08.
  run_table(log_.state(), {
      {"member lacks 0x08", kMember, so::AddEmoji{id16(1), "e", false, false, key32(1)}, "refused 7/8"},
      {"bad name", kOwner, so::AddEmoji{id16(1), "a\nb", false, false, key32(1)}, "refused 23"},
      {"remove unknown", kOwner, so::RemoveEmoji{id16(1)}, "refused 32"},
      {"add", kManager, so::AddEmoji{id16(1), "e", true, true, key32(1)}, "applied"},
  });
  const auto o = key_pair(kOwner);
  must(log_.add(o, so::AddEmoji{id16(1), "e", false, false, key32(1)}));
  // The id is taken by the entry just added, so the refusal is 31 although name and permission are
  // fine.
  run(log_.state(), kOwner, so::AddEmoji{id16(1), "e", false, false, key32(1)}, "refused 31");
  must(log_.add(o, so::RemoveEmoji{id16(1)}));
}

TEST_F(ServerRulesTest, LimitsOfChannelsRolesAndEmoji) {
  records::ServerState s = log_.state();
  // The loop stops on the size, so the fixture's own five channels count towards the 500. The
  // remaining 495 need two bytes for the index: with one byte the ids would repeat after 256, the
  // size would stop growing and the loop would never end.
  for (uint32_t i = 0; s.channels.size() < 500; ++i) {
    Id16 c = id16(0x60);
    c[0] = static_cast<uint8_t>(i);
    c[1] = static_cast<uint8_t>(i >> 8);
    s.channels[c] = {};
  }
  // The fixture has one custom role, so 249 more are added and one byte is enough to keep the ids
  // apart.
  for (uint32_t i = 0; s.roles.size() < 250; ++i) {
    Id16 r = id16(0x61);
    r[0] = static_cast<uint8_t>(i);
    s.roles[r] = {"r", 0};
  }
  // All 250 are added here, still below the 256 values one byte can give.
  for (uint32_t i = 0; s.emoji.size() < 250; ++i) {
    Id16 e = id16(0x62);
    e[0] = static_cast<uint8_t>(i);
    s.emoji[e] = {"e", false, false, {}};
  }
  // The ids are new, the names valid and the author is the owner, so only the limit can refuse
  // these.
  run_table(s, {
      {"501st channel", kOwner, so::CreateChannel{id16(0x70), std::nullopt, "x", ChannelKind::kText, false},
       "refused 25"},
      {"251st role", kOwner, so::CreateRole{role_id(0x70), "r", 1}, "refused 25"},
      {"251st emoji", kOwner, so::AddEmoji{id16(0x70), "e", false, false, key32(1)}, "refused 25"},
  });
}

TEST_F(ServerRulesTest, DryRunLeavesTheStateAndSaturates) {
  records::ServerState s = log_.state();
  const records::ServerState before = s;
  const auto o = key_pair(kOwner);
  const auto op = testing::make_op(o, s.id, s.head, so::Unban{pub(kBannedOne)});
  // The copy inside the dry run takes the new seq and head; the comparison below shows that
  // neither reaches s.
  EXPECT_EQ(show(check_server_op(s, op)), "applied");
  EXPECT_TRUE(s == before);
  // One above this would wrap to 0. The dry run stays at the maximum, which is not above last_seq,
  // so the answer is 2.
  s.last_seq = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(show(check_server_op(s, op)), "refused 2");
  // Refusal 1 despite the exhausted seq shows that the server is compared before the seq.
  EXPECT_EQ(show(check_server_op(s, testing::make_op(o, id16(9), s.head, so::Unban{}))), "refused 1");
}

TEST(ServerGenesisTest, FailuresInOrder) {
  const auto k = key_pair(1);
  auto good = testing::make_create(k);
  auto bad_sig = good;
  // Breaks only the signature and leaves the body a valid Create, so code 0 has no other cause.
  bad_sig.signature[5] ^= 0x10;
  struct Case {
    const char* why;
    SignedServerOp op;
    int want;  // -1: a state
  };
  // Several cases break more than one rule and expect the earliest code. The one with a server id
  // also has an empty name and a previous head, yet must give 1; without the server id the name
  // decides and gives 23; with a good name the previous head gives 3.
  const Case cases[] = {
      {"bad signature", bad_sig, 0},
      {"not a create", testing::make_op(k, Id16{}, Key32{}, so::Kick{}), 1},
      {"server not zero", testing::make_op(k, id16(1), key32(1), so::Create{"", id16(1)}), 1},
      {"bad name before prev", testing::make_op(k, Id16{}, key32(1), so::Create{"", id16(1)}), 23},
      {"prev not zero", testing::make_op(k, Id16{}, key32(1), so::Create{"n", id16(1)}), 3},
      {"good", good, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto g = server_genesis(c.op, 4);
    if (c.want < 0) {
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->owner, k.public_key());
      EXPECT_EQ(g->name, "Orvane");
      EXPECT_EQ(g->last_seq, 4u);
      // A new state remembers its own first head and nothing else, so the first entry after
      // creation has just that one to build on.
      EXPECT_EQ(g->recent_heads, std::vector<Key32>{g->head});
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error(), static_cast<uint32_t>(c.want));
    }
  }
}

TEST(ServerNameTest, Rule) {
  struct Case {
    const char* why;
    std::string name;
    bool valid;
  };
  // A name made only of spaces is refused, and wide or no-break spaces count as spaces for this,
  // but spaces around or between other characters are fine. Control characters are refused
  // wherever they stand, including DEL and U+0085. The byte 0xFF cannot occur in UTF-8, so that
  // name fails on its encoding.
  const Case cases[] = {
      {"plain", "Orvane", true},
      {"100 bytes", std::string(100, 'x'), true},
      {"101 bytes", std::string(101, 'x'), false},
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"no-break and ideographic spaces only", "\u00a0\u3000\u2003", false},
      {"inner space", " a b ", true},
      {"tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"C1 control U+0085", "a\u0085", false},
      {"U+00A0 inside is fine", "a\u00a0b", true},
      {"not UTF-8", "a\xff", false},
      {"emoji", "\U0001F600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(valid_server_name(c.name), c.valid);
  }
}

}  // namespace
}  // namespace orv::servers
