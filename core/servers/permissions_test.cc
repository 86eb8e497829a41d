/*
 * Checks the permission and invite rules in two ways: hand-worked tables over a small server log,
 * and a randomized comparison with a plain model. The fixture has the owner build that log, and
 * each test reads its state or copies it, then edits the copy to reach conditions the log does not
 * hold. Table rows name an identity, a channel or invite, and the expected bits or refusal code,
 * and one loop runs them all. The randomized test applies the same edits to a real state and to
 * ordinary ordered maps, then requires equal contents, equal order and equal answers.
 */
#include "core/servers/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/servers/invites.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;
namespace ro = records::room_op;
using records::ChannelKind;
using testing::id16;
using testing::key32;
using testing::key_pair;
using testing::role_id;

// The value is the seed passed to key_pair, so each name stands for one fixed identity. kMember
// and kNobody appear nowhere in the fixture's log; their 0x07 comes from the Member role that
// everyone holds.
enum Who : uint8_t { kOwner = 1, kAdmin, kMod, kMember, kFormerAdmin, kIssuer, kNobody };
Key32 pub(Who w) { return key_pair(w).public_key(); }

// The fixture is built anew for each test, so entries one test adds to log_ do not reach another.
class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest() : log_(key_pair(kOwner)) {
    const auto o = key_pair(kOwner);
    ok(log_.add(o, so::AssignRole{pub(kAdmin), kAdminRole}));
    ok(log_.add(o, so::AssignRole{pub(kMod), kModeratorRole}));
    // The former admin gets the role first and the ban second, which lets the tests show that a
    // ban leaves 0 even for someone who was given all bits.
    ok(log_.add(o, so::AssignRole{pub(kFormerAdmin), kAdminRole}));
    ok(log_.add(o, so::Ban{pub(kFormerAdmin)}));
    // This custom role carries only 0x20. Together with Member's 0x07 it gives the issuer 0x27,
    // and it is the issuer's sole source of the invite right.
    ok(log_.add(o, so::CreateRole{role_id(1), "ghost", 0x20}));
    ok(log_.add(o, so::AssignRole{pub(kIssuer), role_id(1)}));
    ok(log_.add(o, so::CreateChannel{id16(1), std::nullopt, "text", ChannelKind::kText, false}));
    ok(log_.add(o, so::CreateChannel{id16(2), std::nullopt, "voice", ChannelKind::kVoice, false}));
    ok(log_.add(o, so::CreateChannel{id16(3), std::nullopt, "private", ChannelKind::kText, true}));
    ok(log_.add(o, so::CreateChannel{id16(4), std::nullopt, "screen", ChannelKind::kScreen, false}));
  }
  // ASSERT_TRUE needs a function returning void and cannot stand directly in a constructor, hence
  // this helper. A failure returns from the helper only, so the test body still runs on.
  static void ok(const Verdict& v) { ASSERT_TRUE(v.has_value()) << v.error().code; }
  // Channel ids are asked of the log by seed; the tests use ch() for channels that were created
  // and a bare id16(0x55) for one that was not.
  Id16 ch(uint8_t seed) const { return log_.channel(seed); }
  testing::LogBuilder log_;
};

TEST_F(PermissionsTest, Matrix) {
  // A copy, so the role planted below stays out of the log's own state.
  records::ServerState s = log_.state();
  // An assigned role that was never created adds nothing.
  s.member_roles[pub(kMember)].insert(role_id(0x44));
  const auto private_with_member_read = [&] {
    records::ServerState t = s;
    // The pair is {allow, deny}. In the private channel Member's 0x07 is first stripped to 0, then
    // this allow gives back read alone: 0x01.
    t.overrides[{ch(3), kMemberRole}] = {0x01, 0};
    return t;
  }();
  const auto text_with_member_deny_read = [&] {
    records::ServerState t = s;
    // Every identity holds Member, so this deny reaches the admin too, despite the allow on the
    // Admin role in the next line.
    t.overrides[{ch(1), kMemberRole}] = {0, 0x01};
    t.overrides[{ch(1), kAdminRole}] = {0x01, 0};
    return t;
  }();
  struct Case {
    const char* why;
    const records::ServerState* state;
    Who who;
    Id16 channel;
    std::optional<Permissions> want;
  };
  // For the moderator in private, 0x67 lacks 0x08, so the low four bits go and 0x60 is left. With
  // read denied in text, the admin's 0xFF becomes 0xFE, and losing read also clears 0x06, giving
  // 0xF8. The owner skips these steps, but an unknown channel is nullopt even for the owner.
  const Case cases[] = {
      {"owner in text", &s, kOwner, ch(1), 0xFF},
      {"owner in private with deny on Member", &text_with_member_deny_read, kOwner, ch(1), 0xFF},
      {"owner in unknown channel", &s, kOwner, id16(0x55), std::nullopt},
      {"member in text", &s, kMember, ch(1), 0x07},
      {"member in private", &s, kMember, ch(3), 0x00},
      {"member allowed read in private", &private_with_member_read, kMember, ch(3), 0x01},
      {"moderator in private", &s, kMod, ch(3), 0x60},
      {"admin in private", &s, kAdmin, ch(3), 0xFF},
      {"deny read takes post and call", &text_with_member_deny_read, kMod, ch(1), 0x60},
      {"deny wins over admin's allow", &text_with_member_deny_read, kAdmin, ch(1), 0xF8},
      {"banned former admin", &s, kFormerAdmin, ch(1), 0x00},
      {"nobody holds Member", &s, kNobody, ch(1), 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(channel_permissions(*c.state, pub(c.who), c.channel), c.want);
    // The expected answer is derived from the same row: an unknown channel has no value and must
    // read as false.
    EXPECT_EQ(can_read_channel(*c.state, pub(c.who), c.channel), c.want.has_value() && (*c.want & 1) != 0);
  }
  EXPECT_EQ(server_permissions(s, pub(kOwner)), 0xFFu);
  EXPECT_EQ(server_permissions(s, pub(kFormerAdmin)), 0u);
  EXPECT_EQ(server_permissions(s, pub(kNobody)), 0x07u);
  EXPECT_EQ(server_permissions(s, pub(kMember)), 0x07u) << "the never-created role adds nothing";
  EXPECT_EQ(server_permissions(s, pub(kIssuer)), 0x27u);
}

TEST_F(PermissionsTest, ChannelPosts) {
  records::ServerState s = log_.state();
  // Takes calls in the voice channel from everyone but the owner, since all of them hold Member.
  s.overrides[{ch(2), kMemberRole}] = {0, 0x04};
  const records::RoomOpKind message = ro::Message{};
  const records::RoomOpKind pin = ro::Pin{};
  const records::RoomOpKind call = ro::Call{};
  struct Case {
    const char* why;
    Who who;
    Id16 channel;
    const records::RoomOpKind* kind;
    std::string want;
  };
  // Shows a verdict as "code/detail", so one string comparison covers both the refusal and the
  // missing bit: "7/8" means bit 0x08 is missing.
  auto show = [](const Verdict& v) {
    return v.has_value() ? std::string("ok")
                         : std::to_string(v.error().code) + "/" + std::to_string(v.error().detail);
  };
  // The owner holds every bit and still gets 33 for a call in a text channel, which shows that the
  // channel's kind is judged before permissions. A pin needs 0x08, a message 0x02 and a call 0x04.
  const Case cases[] = {
      {"message in unknown channel", kMember, id16(0x55), &message, "19/0"},
      {"message", kMember, ch(1), &message, "ok"},
      {"pin by member", kMember, ch(1), &pin, "7/8"},
      {"pin by owner", kOwner, ch(1), &pin, "ok"},
      {"call in text for owner", kOwner, ch(1), &call, "33/0"},
      {"call in screen", kAdmin, ch(4), &call, "33/0"},
      {"call in voice denied 0x04", kMember, ch(2), &call, "7/4"},
      {"deny on Member reaches every holder", kMod, ch(2), &call, "7/4"},
      {"owner calls in voice", kOwner, ch(2), &call, "ok"},
      {"message in private", kMember, ch(3), &message, "7/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(show(check_channel_post(s, pub(c.who), c.channel, *c.kind)), c.want);
  }
  // The moderator's 0x67 includes 0x04, so the "7/4" in the table comes from the deny alone.
  EXPECT_EQ(show(check_channel_post(log_.state(), pub(kMod), ch(2), call)), "ok") << "without the deny";
}

TEST_F(PermissionsTest, Queries) {
  Id16 zero{};
  Id16 ff{};
  ff[15] = 0xFF;
  EXPECT_TRUE(is_reserved_role_id(zero));
  EXPECT_TRUE(is_reserved_role_id(ff));
  EXPECT_FALSE(is_reserved_role_id(role_id(1)));
  EXPECT_EQ(role_permissions(log_.state(), kModeratorRole), 0x67u);
  // Being reserved does not make a role exist: 0xFF passes the reserved test above but lies
  // outside the four built-in numbers.
  EXPECT_EQ(role_permissions(log_.state(), ff), std::nullopt);
  // The log never assigns Owner or Member; both are added by held_roles itself.
  EXPECT_EQ(held_roles(log_.state(), pub(kOwner)), (std::set<Id16>{kOwnerRole, kMemberRole}));
  EXPECT_EQ(held_roles(log_.state(), pub(kMod)), (std::set<Id16>{kModeratorRole, kMemberRole}));
  EXPECT_EQ(invite_admission_count(log_.state(), key32(1)), 0u);
  // Pinned as 9 and then 2, so the ascending result below cannot be insertion order.
  ok(log_.add(key_pair(kOwner), so::Pin{ch(1), id16(9)}));
  ok(log_.add(key_pair(kOwner), so::Pin{ch(1), id16(2)}));
  EXPECT_EQ(channel_pins(log_.state(), ch(1)), (std::vector<Id16>{id16(2), id16(9)}));
  EXPECT_TRUE(channel_pins(log_.state(), ch(2)).empty());
  // Must stop the test on nullptr, because the next line dereferences the result.
  ASSERT_NE(find_channel(log_.state(), ch(2)), nullptr);
  EXPECT_EQ(find_channel(log_.state(), ch(2))->kind, ChannelKind::kVoice);

  const std::vector<Key32> listed{pub(kNobody)};
  // A plain member lacks 0x20, yet adding a device of their own identity is no violation.
  const GroupChange own_devices{pub(kMember), {{pub(kMember), id16(1)}}};
  const GroupChange adds_listed{pub(kMember), {{pub(kNobody), id16(1)}}};
  // The moderator's 0x67 has 0x20 but not 0x08, so the same change is fine in the server's group
  // and not in a channel's.
  const GroupChange by_moderator{pub(kMod), {{pub(kNobody), id16(1)}}};
  const GroupChange by_banned{pub(kFormerAdmin), {{pub(kNobody), id16(1)}}};
  EXPECT_FALSE(adds_without_standing(log_.state(), false, listed, own_devices));
  EXPECT_TRUE(adds_without_standing(log_.state(), false, listed, adds_listed));
  EXPECT_FALSE(adds_without_standing(log_.state(), false, listed, by_moderator)) << "0x20 in the server group";
  EXPECT_TRUE(adds_without_standing(log_.state(), true, listed, by_moderator)) << "0x08 in a channel group";
  EXPECT_TRUE(adds_without_standing(log_.state(), false, listed, by_banned));
  // An empty change has no actor and adds no device, so there is nothing to object to.
  EXPECT_FALSE(adds_without_standing(log_.state(), false, listed, GroupChange{}));
}

// Invites: a relay id and URL the engine is configured with, and an invite
// built to pass; each row changes one thing.
TEST_F(PermissionsTest, InviteChecks) {
  const Key32 relay = key32(0x0E);
  const uint64_t now = 1'000'000;
  const auto issuer = key_pair(kIssuer);
  auto make = [&](auto change, const crypto::Ed25519KeyPair& by) {
    // The invite expires exactly at now. A check made at now still passes, and one made at now + 1
    // is refused.
    records::ServerInvite inv{log_.state().id, relay, "https://relay.test", now, std::nullopt, id16(1), key32(2)};
    // The change is made before signing, so the signature covers it and a refused row fails on the
    // rule it names, not on the signature.
    change(inv);
    return records::sign_server_invite(inv, by);
  };
  auto same = [](records::ServerInvite&) {};
  records::ServerState s = log_.state();
  auto tampered = make(same, issuer);
  // Altered after signing, unlike the changes passed to make, so the signature no longer fits the
  // body.
  tampered.body.nonce[0] ^= 1;
  auto reissued = make(same, issuer);
  reissued.signer = pub(kMod);
  auto limited = make([](records::ServerInvite& i) { i.max_uses = 1; }, issuer);
  auto zero_uses = make([](records::ServerInvite& i) { i.max_uses = 0; }, issuer);
  records::ServerState used = s;
  // Admissions are keyed by the id derived from the signed invite, so this counts against
  // `limited` and uses up its single admission.
  used.admissions[derive_invite_id(limited)].insert(key32(0x71));
  records::ServerState issuer_stripped = s;
  // Without the custom role the issuer falls back to Member's 0x07, which lacks 0x20.
  issuer_stripped.member_roles.erase(pub(kIssuer));
  records::ServerState issuer_banned = s;
  // The issuer keeps the 0x20 role here, so the ban alone has to cause the refusal.
  issuer_banned.banned.insert(pub(kIssuer));
  struct Case {
    const char* why;
    records::SignedServerInvite invite;
    const records::ServerState* state;
    std::string url;
    uint64_t at;
    int want;  // -1 passes
  };
  // The codes are the error's numeric values: 0 signature, 1 server, 2 relay id or URL, 3 expiry,
  // 4 issuer's standing, 5 uses. Trailing slashes on either URL are ignored, but letter case
  // counts.
  const Case cases[] = {
      {"passes", make(same, issuer), &s, "https://relay.test", now, -1},
      {"field changed after signing", tampered, &s, "https://relay.test", now, 0},
      {"issuer key replaced", reissued, &s, "https://relay.test", now, 0},
      {"other server", make([](records::ServerInvite& i) { i.server[0] ^= 1; }, issuer), &s, "https://relay.test",
       now, 1},
      {"other relay id", make([](records::ServerInvite& i) { i.relay_id[0] ^= 1; }, issuer), &s,
       "https://relay.test", now, 2},
      {"configured URL has a slash", make(same, issuer), &s, "https://relay.test/", now, -1},
      {"invite URL has slashes", make([](records::ServerInvite& i) { i.relay_url += "///"; }, issuer), &s,
       "https://relay.test/", now, -1},
      {"letter case differs", make(same, issuer), &s, "https://Relay.test", now, 2},
      {"one ms after expiry", make(same, issuer), &s, "https://relay.test", now + 1, 3},
      {"issuer banned", make(same, issuer), &issuer_banned, "https://relay.test", now, 4},
      {"issuer lost 0x20", make(same, issuer), &issuer_stripped, "https://relay.test", now, 4},
      {"plain member issues", make(same, key_pair(kMember)), &s, "https://relay.test", now, 4},
      {"owner never lacks standing", make(same, key_pair(kOwner)), &issuer_stripped, "https://relay.test", now,
       -1},
      {"max_uses 0", zero_uses, &s, "https://relay.test", now, 5},
      {"max_uses 1 unused", limited, &s, "https://relay.test", now, -1},
      {"max_uses 1 used", limited, &used, "https://relay.test", now, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = check_invite(c.invite, *c.state, relay, c.url, c.at);
    if (c.want < 0) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing result.
      EXPECT_TRUE(r.has_value()) << static_cast<int>(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(static_cast<int>(r.error()), c.want);
    }
  }
  // Invites that differ only in their nonce must get different ids, or they would share one
  // admission count.
  EXPECT_NE(derive_invite_id(make(same, issuer)),
            derive_invite_id(make([](records::ServerInvite& i) { i.nonce[0] ^= 1; }, issuer)));
}

// The straightforward reading of the permission rules over plain ordered
// maps, with every role and override found by its own search: the answer
// the state's own layout must reproduce.
struct PlainState {
  std::map<Id16, records::ServerRole> roles;
  // Keyed by channel, then role, so all overrides of one channel are neighbours in the map.
  std::map<std::pair<Id16, Id16>, records::RoleOverride> overrides;
};

// Ids ending in 1 to 4 take their bits from the table even if the role map holds an entry for
// them; Moderator, 3, reads index 2 and gets 0x67. Other reserved ids, such as 0 or 5, are looked
// up like custom roles, and an absent role gives 0.
Permissions plain_role_bits(const PlainState& p, const Id16& role) {
  if (is_reserved_role_id(role) && role[15] >= 1 && role[15] <= 4) return kBuiltInRolePermissions[role[15] - 1];
  auto it = p.roles.find(role);
  return it == p.roles.end() ? 0 : it->second.permissions;
}

std::optional<Permissions> plain_channel_permissions(const records::ServerState& s, const PlainState& p,
                                                     const Key32& who, const Id16& channel) {
  auto ch = s.channels.find(channel);
  if (ch == s.channels.end()) return std::nullopt;
  // Comes before the ban test because the random states may ban the owner, who still has every
  // bit.
  if (who == s.owner) return 0xFF;
  if (s.banned.contains(who)) return 0;
  // A set, so an assigned Member id does not count twice.
  std::set<Id16> held{kMemberRole};
  if (auto it = s.member_roles.find(who); it != s.member_roles.end()) held.insert(it->second.begin(), it->second.end());
  Permissions base = 0;
  for (const Id16& r : held) base |= plain_role_bits(p, r);
  // Works on the role bits before overrides are added, so an override can still open a private
  // channel to someone without 0x08.
  if (ch->second.is_private && (base & 0x08) == 0) base &= ~Permissions{0x0F};
  Permissions allow = 0;
  Permissions deny = 0;
  for (const Id16& r : held) {
    if (auto it = p.overrides.find({channel, r}); it != p.overrides.end()) {
      allow |= it->second.allow;
      deny |= it->second.deny;
    }
  }
  // Allows and denies of all held roles are gathered first, so role order does not matter. With
  // base 0x07, allow 0x08 and deny 0x01 this gives 0x0E, and the missing read then leaves 0x08.
  Permissions bits = (base | allow) & ~deny;
  if ((bits & 0x01) == 0) bits &= ~Permissions{0x06};
  return bits;
}

// Random states, including what only a decoded state can hold (Owner, Member
// or unknown reserved ids assigned, reserved ids in the role table, overrides
// of missing channels or roles), built and edited in the state and in plain
// maps side by side: contents, byte order and every answer agree.
TEST(PermissionLayoutTest, AgreesWithPlainMaps) {
  std::vector<Id16> role_pool;
  for (uint8_t last : {0, 1, 2, 3, 4, 5, 0xFF}) {
    Id16 r{};
    r[15] = last;
    role_pool.push_back(r);
  }
  // Each id has one nonzero byte, at either end of the first eight bytes or of the next seven.
  // 0x80 would sort below 0x01 if bytes were compared as signed.
  for (size_t at : {0, 7, 8, 14}) {
    for (uint8_t v : {0x01, 0x80}) {
      Id16 r{};
      r[at] = v;
      role_pool.push_back(r);
    }
  }
  // Only the first four of these six become channels; the last two can carry overrides but must
  // always answer nullopt.
  std::vector<Id16> channel_pool;
  for (uint8_t c = 1; c <= 6; ++c) {
    Id16 id{};
    id[c % 2 == 0 ? 3 : 12] = static_cast<uint8_t>(c * 0x29);
    channel_pool.push_back(id);
  }
  std::vector<Key32> people;
  for (uint8_t m = 1; m <= 6; ++m) people.push_back(key32(m));

  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    // The generator's output for a given seed is fixed by the standard, so the seed in a failure's
    // trace reproduces the case.
    std::mt19937 rng(seed);
    auto pick = [&](const auto& pool) { return pool[rng() % pool.size()]; };
    records::ServerState s;
    PlainState p;
    s.owner = people[0];
    for (size_t c = 0; c < 4; ++c) {
      s.channels[channel_pool[c]] = {"c", ChannelKind::kText, std::nullopt, rng() % 2 == 0};
    }
    for (const Key32& who : people) {
      // The owner, people[0], is included, so bans and odd roles on the owner occur as well.
      if (rng() % 4 == 0) s.banned.insert(who);
      const size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) s.member_roles[who].insert(pick(role_pool));
    }
    // Some states get few edits, so empty and nearly empty tables occur.
    const int steps = static_cast<int>(rng() % 4 == 0 ? rng() % 8 : rng() % 160);
    for (int step = 0; step < steps; ++step) {
      const Id16 role = pick(role_pool);
      const Id16 channel = pick(channel_pool);
      const uint32_t a = rng() % 0x100;
      // Three times in four nothing is denied; otherwise the deny may overlap the allow.
      const uint32_t d = rng() % 4 == 0 ? rng() % 0x100 : 0;
      switch (rng() % 6) {
        case 0:
          s.roles[role] = {"r", a};
          p.roles[role] = {"r", a};
          break;
        case 1:
          // The number erased must agree too, including 0 for a role that is absent.
          EXPECT_EQ(s.roles.erase(role), p.roles.erase(role));
          break;
        case 2:
        case 3:
          s.overrides[{channel, role}] = {a, d};
          p.overrides[{channel, role}] = {a, d};
          break;
        case 4:
          EXPECT_EQ(s.overrides.erase({channel, role}), p.overrides.erase({channel, role}));
          break;
        default:
          // Clearing a whole channel is kept rare, about 1 step in 24, so that overrides can build
          // up between clearings.
          if (rng() % 4 == 0) {
            size_t gone = 0;
            for (auto it = p.overrides.begin(); it != p.overrides.end();) {
              if (it->first.first == channel) {
                it = p.overrides.erase(it);
                ++gone;
              } else {
                ++it;
              }
            }
            EXPECT_EQ(s.overrides.erase_channel(channel), gone);
          }
      }
    }
    ASSERT_EQ(s.overrides.size(), p.overrides.size());
    // Joining the runs channel by channel must give the map's (channel, role) order, which checks
    // the order of channels and of roles within each run.
    std::vector<std::pair<std::pair<Id16, Id16>, records::RoleOverride>> flat;
    for (const auto& [channel, run] : s.overrides.by_channel()) {
      EXPECT_FALSE(run.empty()) << "a channel without overrides keeps no run";
      for (const auto& [role, o] : run) flat.push_back({{channel, role}, o});
    }
    auto same_entry = [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; };
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), p.overrides.begin(), p.overrides.end(), same_entry));
    EXPECT_TRUE(std::equal(s.roles.begin(), s.roles.end(), p.roles.begin(), p.roles.end(), same_entry));
    for (const Key32& who : people) {
      // Worked out apart from any channel: the owner has 0xFF even when banned, a banned identity
      // 0, and anyone else the union of Member and the assigned roles.
      Permissions plain_server = 0xFF;
      if (who != s.owner) {
        plain_server = s.banned.contains(who) ? 0 : plain_role_bits(p, kMemberRole);
        if (!s.banned.contains(who) && s.member_roles.contains(who)) {
          for (const Id16& r : s.member_roles.at(who)) plain_server |= plain_role_bits(p, r);
        }
      }
      EXPECT_EQ(server_permissions(s, who), plain_server);
      for (const Id16& channel : channel_pool) {
        EXPECT_EQ(channel_permissions(s, who, channel), plain_channel_permissions(s, p, who, channel));
      }
    }
    // The state is encoded and decoded again, so a state reached by many insertions and erasures
    // must equal one built afresh from its encoding.
    auto back = records::ServerState::from_versioned(s.to_versioned());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back.value() == s) << "a decode lays the state out as the edits did";
  }
}

}  // namespace
}  // namespace orv::servers
