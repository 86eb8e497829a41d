// The membership rules of server groups over a real store: the checks of a
// merged commit's additions, the members a device with the rights names
// for removal, and the judgement of another member's removals.
#include "core/engine/conversations/servers/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::ChannelKind;
using servers::testing::id16;
using servers::testing::key_pair;

// Owner, Admin, Moderator (0x67), a plain member, a banned former Admin, a
// keeper holding only 0x08 through a custom role, and two outsiders.
enum Who : uint8_t { kOwner = 1, kAdmin, kMod, kPlain, kBanned, kKeeper, kNew, kOther };
// The enumerator's value picks the key pair, so the same Who gives the same key wherever a test
// asks for it. names() depends on this to turn a key back into its number.
Key32 pub(Who w) { return key_pair(w).public_key(); }
// Byte 0 is the person and byte 1 the device number, with the rest zero: device_of(kPlain, 2)
// starts 4, 2. Two devices of one person therefore differ in the second byte alone.
Id16 device_of(Who w, uint8_t n = 0) { return Id16{static_cast<uint8_t>(w), n}; }

// Builds the log that the tests take their server state from. The owner signs each operation, and
// kPlain, kNew and kOther appear in none of them, so what the rules say of those three comes from
// the absence of a role.
servers::testing::LogBuilder server_log() {
  servers::testing::LogBuilder log(key_pair(kOwner));
  const auto o = key_pair(kOwner);
  // A refused operation is recorded as a test failure without stopping the build, so a broken
  // setup shows here as well as in the cases that depend on it.
  auto ok = [](const servers::Verdict& v) { EXPECT_TRUE(v.has_value()); };
  ok(log.add(o, so::AssignRole{pub(kAdmin), servers::kAdminRole}));
  ok(log.add(o, so::AssignRole{pub(kMod), servers::kModeratorRole}));
  // The role comes before the ban so that kBanned is a former Admin. The cases with a banned
  // committer then show that the ban outweighs the rights the role would give.
  ok(log.add(o, so::AssignRole{pub(kBanned), servers::kAdminRole}));
  ok(log.add(o, so::Ban{pub(kBanned)}));
  // The role has to exist before the next line can assign it. The tests reach it again through
  // role_id(1).
  ok(log.add(o, so::CreateRole{servers::testing::role_id(1), "keeper", 0x08}));
  ok(log.add(o, so::AssignRole{pub(kKeeper), servers::testing::role_id(1)}));
  ok(log.add(o, so::CreateChannel{id16(1), std::nullopt, "open", ChannelKind::kText, false}));
  ok(log.add(o, so::CreateChannel{id16(2), std::nullopt, "closed", ChannelKind::kText, true}));
  return log;
}

// Gives each added person device number 9 and keeps repeats, so adds({kNew, kNew}) is two equal
// bindings. That is how a case checks that one identity is reported once.
std::vector<storage::LeafBinding> adds(std::vector<Who> who) {
  std::vector<storage::LeafBinding> out;
  for (Who w : who) out.push_back(storage::LeafBinding{pub(w), device_of(w, 9)});
  return out;
}

// Keeps the order given, which is seldom the order of the key bytes. Callers that need key order
// sort the result themselves.
std::vector<Key32> keys(std::vector<Who> who) {
  std::vector<Key32> out;
  for (Who w : who) out.push_back(pub(w));
  return out;
}

// Writes each key as its Who number and a space, in the order given: the keys of kBanned and kNew
// become "5 7 ", and an empty list becomes "". Comparing these strings thus checks order and
// repeats as well as membership.
std::string names(const std::vector<Key32>& ids) {
  std::string out;
  for (const Key32& k : ids) {
    for (uint8_t w = kOwner; w <= kOther; ++w) {
      if (pub(static_cast<Who>(w)) == k) out += std::to_string(w);
    }
    // Added even when no Who matched, so a key foreign to the test still shows up as a stray space
    // and breaks the comparison.
    out += ' ';
  }
  return out;
}

// hold_of is the verdict text of a hold naming `who`, in key order.
std::string hold_of(std::vector<Who> who) {
  // Key order follows the public key bytes and not the Who numbers, so with two or more names the
  // expected text has to be computed. hold_of({kPlain}) gives "hold 4 ", which differs from the
  // bare "hold" of a verdict without a list.
  std::vector<Key32> ids = keys(who);
  std::sort(ids.begin(), ids.end());
  return "hold " + names(ids);
}

TEST(ServerMembership, ServerCommitOwesAdditionsWithoutStandingAndReleasesProperOnes) {
  const auto log = server_log();
  records::ServerRecord with_state;
  with_state.state = log.state();
  // People listed here count as members already, so adding them is not judged whoever commits:
  // kPlain adding kPlain and kAdmin yields two empty lists. kBanned, kNew and kOther are left out,
  // which makes them newcomers.
  const std::vector<Key32> before = keys({kOwner, kAdmin, kMod, kPlain, kKeeper});
  struct Case {
    const char* why;
    bool state;
    std::optional<Who> committer;
    std::vector<Who> added;
    std::string owed, release;
  };
  // The two result columns are in the form names() writes. In the first case the Moderator has
  // standing, so kNew goes to release as "7 ", while kBanned is owed as "5 " because a ban counts
  // whoever adds the person. The fourth case adds kNew twice and still expects a single "7 ".
  const Case cases[] = {
      {"the Moderator holds 0x20: a newcomer is released, a banned one owed", true, kMod, {kNew, kBanned},
       "5 ", "7 "},
      {"no committer named: every newcomer is owed", true, std::nullopt, {kNew, kOther}, "7 8 ", ""},
      {"a second device of a member is not judged", true, kPlain, {kPlain, kAdmin}, "", ""},
      {"a plain member lacks 0x20", true, kPlain, {kNew, kNew}, "7 ", ""},
      {"0x08 alone is no standing in the server room", true, kKeeper, {kNew}, "7 ", ""},
      {"a banned committer", true, kBanned, {kNew}, "7 ", ""},
      {"without state nothing is checked", false, std::nullopt, {kNew}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Made afresh for each case, since the check writes its findings into it and results left from
    // an earlier case would mix with the new ones.
    ServerEffects fx;
    std::optional<Key32> committer;
    if (c.committer) committer = pub(*c.committer);
    // The default-built record holds no state, which is the "nothing is checked" case: with no
    // rules to judge by, an addition is neither owed nor released.
    check_server_group_commit(c.state ? with_state : records::ServerRecord{}, before, committer, adds(c.added), fx);
    EXPECT_EQ(names(fx.owed), c.owed);
    EXPECT_EQ(names(fx.release), c.release);
  }
}

TEST(ServerMembership, ChannelCommitOwesNewcomersUnlessTheCommitterManagesChannels) {
  const auto log = server_log();
  records::ServerRecord with_state;
  with_state.state = log.state();
  // kPlain is missing here, unlike in the server room test, so it counts as a newcomer to the
  // channel although it belongs to the server. That is why the Moderator's additions give "4 7 ".
  const std::vector<Key32> before = keys({kOwner, kKeeper, kMod});
  struct Case {
    const char* why;
    std::optional<Who> committer;
    std::vector<Who> added;
    std::string owed;
  };
  // The right that counts in a channel is 0x08, not the 0x20 of the server room, so the keeper and
  // the Moderator trade places: the keeper's additions pass and the Moderator's are owed. There is
  // no release column because this check reports owed identities alone.
  const Case cases[] = {
      {"the keeper holds 0x08: nothing, even for who cannot read", kKeeper, {kPlain, kNew}, ""},
      {"the Moderator lacks 0x08", kMod, {kPlain, kNew}, "4 7 "},
      {"no committer named", std::nullopt, {kNew}, "7 "},
      {"members already in are not judged", kMod, {kKeeper, kOwner}, ""},
      {"a banned Admin", kBanned, {kNew}, "7 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Key32> owed;
    std::optional<Key32> committer;
    if (c.committer) committer = pub(*c.committer);
    check_channel_group_commit(with_state, before, committer, adds(c.added), owed);
    EXPECT_EQ(names(owed), c.owed);
  }
  // The same kind of addition by the Moderator is owed in the table above. Without state it must
  // leave the list empty.
  std::vector<Key32> owed;
  check_channel_group_commit(records::ServerRecord{}, before, pub(kMod), adds({kNew}), owed);
  EXPECT_TRUE(owed.empty()) << "without state";
}

// A store with this identity's group records and server record, for the
// checks that read them.
struct StoredServer : ::testing::Test {
  // The world must be unlocked before a session can hand out the identity. That identity is the
  // engine's own key and none of the Who values, so it has no role in the log, and store() has to
  // give it one.
  StoredServer() : log(server_log()) {
    w.unlock();
    self = w.with_session([](UnlockedSession& s) { return s.identity().keys.identity_key(); });
    server = log.state().id;
    channel = log.channel(2);
  }

  // with_self_role stores the server's state with this identity holding
  // `role` (none: no role at all) and the group records of its room and
  // its private channel.
  void store(std::optional<Id16> role, bool with_state = true) {
    // Starts from a fresh copy of the log's state on each call, so a role given in one case does
    // not carry over into the next. The role goes straight into the copy and the log gains no
    // operation for it.
    records::ServerState state = log.state();
    if (role) state.member_roles[self].insert(*role);
    records::ServerRecord record;
    if (with_state) record.state = state;
    GroupRecord room{server, id16(0x31), records::group_kind::Kind1{}, "Guild"};
    GroupRecord closed{channel, id16(0x32), records::group_kind::Channel{server}, "closed"};
    GroupRecord talk{id16(0x40), id16(0x33), records::group_kind::Kind0{}, "talk"};
    // One batch replaces the server record and the three group records together, so the checks
    // read records that belong to the same case.
    ASSERT_TRUE(w.with_session([&](UnlockedSession& s) {
      storage::WriteBatch batch;
      batch.add_put(kServersNamespace, server, record.to_versioned());
      put_group_record(room, batch);
      put_group_record(closed, batch);
      put_group_record(talk, batch);
      return s.identity().store->commit_batch(batch).has_value();
    }));
  }

  EngineWorld w;
  servers::testing::LogBuilder log;
  Key32 self{};
  Id16 server{};
  Id16 channel{};
};

// The key is a single byte, 0x10 plus the index, so leaf 4 has the key 0x14. Without `who` the
// bound identity stays unset, which stands for a leaf whose identity could not be verified.
servers::GroupLeaf leaf(uint32_t index, std::optional<Key32> who) {
  servers::GroupLeaf l;
  l.key = Bytes{static_cast<uint8_t>(0x10 + index)};
  l.index = index;
  if (who) l.bound = servers::LeafIdentity{*who, Id16{static_cast<uint8_t>(index)}};
  return l;
}

TEST_F(StoredServer, MembersCheckNamesOnlyWhatThisIdentityMayRemove) {
  // Leaf 0 is this device, leaf 7 has no verified identity.
  const std::vector<servers::GroupLeaf> leaves{leaf(0, self),          leaf(1, pub(kOwner)),  leaf(2, pub(kMod)),
                                               leaf(3, pub(kPlain)),   leaf(4, pub(kBanned)), leaf(5, pub(kKeeper)),
                                               leaf(6, pub(kBanned)),  leaf(7, std::nullopt)};
  // The check answers with leaf keys and not indices, so expected leaves are translated the way
  // leaf() builds them: {4, 6} becomes 0x14 and 0x16. The comparison is exact, so the order of the
  // leaves counts too.
  auto named = [](std::vector<uint32_t> indices) {
    std::vector<Bytes> out;
    for (uint32_t i : indices) out.push_back(Bytes{static_cast<uint8_t>(0x10 + i)});
    return out;
  };
  struct Case {
    const char* why;
    std::optional<Id16> role;
    bool with_state;
    Id16 room;
    std::vector<Bytes> want;
  };
  const Id16 keeper = servers::testing::role_id(1);
  // kBanned sits on leaves 4 and 6, and both must be named. For the keeper in the private channel
  // the Moderator, the plain member and both banned leaves go, while the owner, the other keeper,
  // this device's leaf 0 and the unverified leaf 7 stay out of the answer.
  const Case cases[] = {
      {"only 0x08 in the server room: nothing, banned members or not", keeper, true, server, {}},
      {"Admin holds 0x80: exactly the banned", servers::kAdminRole, true, server, named({4, 6})},
      {"Moderator holds 0x40", servers::kModeratorRole, true, server, named({4, 6})},
      {"a plain member", std::nullopt, true, server, {}},
      {"keeper in the private channel: those who cannot read it", keeper, true, channel, named({2, 3, 4, 6})},
      {"Moderator lacks 0x08 in a channel", servers::kModeratorRole, true, channel, {}},
      {"a group conversation", servers::kAdminRole, true, id16(0x40), {}},
      {"no record", servers::kAdminRole, true, id16(0x41), {}},
      {"no state", servers::kAdminRole, false, server, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    store(c.role, c.with_state);
    auto got = w.with_session([&](UnlockedSession& s) {
      return server_group_members_check(*w.engine, s, c.room, leaves, 0);
    });
    // A room with no record or no state must give an empty answer and not an error, so success is
    // required before the contents are compared.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  {
    SCOPED_TRACE("a channel the state no longer has");
    store(keeper);
    // The deletion changes the shared log, so it has to follow the table. The next store() still
    // writes the channel's group record, which leaves a group whose channel the state lacks; the
    // keeper would otherwise name leaves 2, 3, 4 and 6.
    ASSERT_TRUE(log.add(key_pair(kOwner), so::DeleteChannel{channel}).has_value());
    store(keeper);
    auto got = w.with_session([&](UnlockedSession& s) {
      return server_group_members_check(*w.engine, s, channel, leaves, 0);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
}

// Removed is one leaf a commit takes out: its position, whose it is (none:
// no identity credential), which device, and whether it proposed its own
// removal.
struct Removed {
  uint32_t leaf;
  std::optional<Who> who;
  uint8_t device = 0;
  bool exempt = false;
};

TEST_F(StoredServer, VetCommitRemovalsFollowsTheRulesStepByStep) {
  store(std::nullopt);
  const Id16 open_channel = log.channel(1);
  // Device 1 is active, device 2 is both active and revoked, and device 7 is in neither list. The
  // cases expect a refusal for 1 and acceptance for 2 and 7, so a revocation outweighs an active
  // entry.
  records::DeviceList plain_list;
  plain_list.identity_key = pub(kPlain);
  plain_list.active = {device_of(kPlain, 1), device_of(kPlain, 2)};
  plain_list.revoked = {device_of(kPlain, 2)};
  // "server-owed" holds a row for the Admin in the server room.
  static constexpr uint8_t kMark[] = {0x01};
  // The row stays for the whole table but is keyed by room as well as identity. It settles the
  // Admin's removal from the server room, yet the private channel cases that remove the Admin
  // still end in a hold.
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) {
    return s.identity().store->kv_put(kServerOwedNamespace, servers::server_member_key(server, pub(kAdmin)), kMark);
  }).has_value());

  enum Room { kServerRoom, kClosed, kTalk };
  // An absent entry and an entry without a list mean different things: the first gives a hold that
  // names the identity to fetch, the second a hold that names nobody.
  enum Lists { kNoLists, kPlainListed, kPlainMissing };
  struct Case {
    const char* why;
    Room room;
    std::optional<Who> committer;
    std::vector<Removed> removed;
    std::string want;
    Lists lists = kNoLists;
    bool caught_up = false;
    std::vector<Who> server_owed = {};
    std::vector<Who> channel_owed = {};
    std::vector<Who> release = {};
    bool state = true;
  };
  // The cases show which rule wins. A committer without standing is refused even when the removal
  // is owed, and a device still carried by its list refuses the commit even if another removal
  // would need a fetch. An exempt leaf also covers its identity's other leaves: leaf 3 leaving
  // lets leaf 8 go.
  const std::vector<Case> cases = {
      {"a group conversation is not judged", kTalk, kPlain, {{3, kAdmin, 1}}, "accept"},
      {"a member removing its own devices", kServerRoom, kPlain, {{3, kPlain, 2}}, "accept"},
      {"a Moderator removing a banned member", kServerRoom, kMod, {{4, kBanned, 1}}, "accept"},
      {"a plain member removing another", kServerRoom, kPlain, {{5, kMod, 1}}, "refuse"},
      {"a plain member removing one owed a removal", kServerRoom, kPlain, {{5, kMod, 1}}, "refuse", kNoLists, false,
       {kMod}},
      {"the keeper removing who lost read in the channel", kClosed, kKeeper, {{3, kPlain, 1}}, "accept"},
      {"a member without 0x08, kick or ban in a channel", kClosed, kPlain, {{1, kAdmin, 1}}, "refuse"},
      {"a plain member taking a banned one out of a channel", kClosed, kPlain, {{4, kBanned, 1}}, "accept"},
      {"a plain member taking a banned one out of the server room", kServerRoom, kPlain, {{4, kBanned, 1}}, "refuse"},
      {"the Moderator lacks 0x08 but holds kick", kClosed, kMod, {{3, kPlain, 1}}, "accept"},
      {"a revoked device", kServerRoom, kMod, {{3, kPlain, 2}}, "accept", kPlainListed},
      {"a device the list still carries", kServerRoom, kMod, {{3, kPlain, 1}}, "refuse", kPlainListed},
      {"an unlisted device", kServerRoom, kMod, {{3, kPlain, 7}}, "accept", kPlainListed},
      {"no entry in the table: hold naming it", kServerRoom, kMod, {{3, kPlain, 1}}, hold_of({kPlain})},
      {"an entry without a list: hold with none", kServerRoom, kMod, {{3, kPlain, 1}}, "hold", kPlainMissing},
      {"an exempt self-removal", kServerRoom, kMod, {{3, kPlain, 1, true}}, "accept"},
      {"a plain member committing another's own leave", kServerRoom, kPlain, {{5, kMod, 1, true}}, "accept"},
      {"another device of an identity leaving of its own accord", kServerRoom, kMod,
       {{3, kPlain, 1, true}, {8, kPlain, 2}}, "accept"},
      {"the committer's own leaf", kServerRoom, kMod, {{2, kMod, 1}}, "accept"},
      {"a leaf without identity", kServerRoom, kMod, {{9, std::nullopt}}, "accept"},
      {"owed from the server in the pass", kServerRoom, kMod, {{3, kPlain, 1}}, "accept", kNoLists, false, {kPlain}},
      {"owed from this channel in the pass", kClosed, kKeeper, {{1, kAdmin, 1}}, "accept", kNoLists, false, {},
       {kAdmin}},
      {"a \"server-owed\" row", kServerRoom, kMod, {{6, kAdmin, 1}}, "accept"},
      {"a \"server-owed\" row being released", kServerRoom, kMod, {{6, kAdmin, 1}}, hold_of({kAdmin}), kNoLists, false, {},
       {}, {kAdmin}},
      {"a channel before the server is caught up: hold with no list", kClosed, kKeeper, {{1, kAdmin, 1}}, "hold"},
      {"a channel once caught up", kClosed, kKeeper, {{1, kAdmin, 1}}, hold_of({kAdmin}), kNoLists, true},
      {"identities to fetch are sorted and given once", kServerRoom, kOwner,
       {{6, kKeeper, 1}, {3, kPlain, 1}, {7, kKeeper, 2}}, hold_of({kKeeper, kPlain})},
      {"a carried device refuses even after one to fetch", kServerRoom, kOwner, {{5, kMod, 1}, {3, kPlain, 1}},
       "refuse", kPlainListed},
      {"unknown state: no committer check, the removal held", kServerRoom, kPlain, {{5, kMod, 1}}, hold_of({kMod}),
       kNoLists, false, {}, {}, {}, false},
  };
  (void)open_channel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GroupRecord record;
    switch (c.room) {
      case kServerRoom:
        record = GroupRecord{server, id16(0x31), records::group_kind::Kind1{}, "Guild"};
        break;
      case kClosed:
        record = GroupRecord{channel, id16(0x32), records::group_kind::Channel{server}, "closed"};
        break;
      case kTalk:
        record = GroupRecord{id16(0x40), id16(0x33), records::group_kind::Kind0{}, "talk"};
        break;
    }
    CommitSummary summary;
    // Leaf 2 is removed in the "committer's own leaf" case alone; the other cases use different
    // positions, so none is accepted by matching this one by accident.
    summary.committer_leaf = 2;
    if (c.committer) summary.committer = pub(*c.committer);
    summary.members_before = keys({kOwner, kAdmin, kMod, kPlain, kBanned, kKeeper});
    std::sort(summary.members_before.begin(), summary.members_before.end());
    for (const Removed& r : c.removed) {
      // The binding stays empty for a leaf without an identity, and such a removal is accepted
      // because there is nobody to judge it against.
      RemovedLeaf leaf{r.leaf, std::nullopt};
      if (r.who) leaf.binding = storage::LeafBinding{pub(*r.who), device_of(*r.who, r.device)};
      summary.removed.push_back(leaf);
      if (r.exempt) summary.exempt.push_back(r.leaf);
    }
    PassSoFar pass;
    pass.server_owed = keys(c.server_owed);
    pass.channel_owed = keys(c.channel_owed);
    pass.release = keys(c.release);
    DeviceListMap lists;
    if (c.lists == kPlainListed) lists[pub(kPlain)] = plain_list;
    if (c.lists == kPlainMissing) lists[pub(kPlain)] = std::nullopt;
    std::optional<records::ServerState> state;
    // Without state the committer's rights cannot be looked up. kPlain removing kMod, refused with
    // state, is then held for kMod's device list.
    if (c.state) state = log.state();
    const CommitVerdict v = w.with_session([&](UnlockedSession& s) {
      return vet_commit_removals(record, state, summary, pass, lists, c.caught_up, *s.identity().store);
    });
    std::string got = v.kind == CommitVerdict::Kind::kAccept ? "accept"
                      : v.kind == CommitVerdict::Kind::kRefuse ? "refuse"
                                                               : "hold";
    // Names are added when the verdict carries a list, so the text keeps "hold" and "hold 4 "
    // apart and the table can tell the two kinds of hold from each other.
    if (v.identities) got += " " + names(*v.identities);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orv::engine::testing
