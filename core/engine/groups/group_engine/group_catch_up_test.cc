// Catching up with a server's group or channel whose incoming commit the
// servers area holds: device lists fetched one by one and the same page
// read again, the server's own group caught up first for a channel, and a
// hold that nothing can settle written up to the commit and failed. Real
// engines over the test relay on 127.0.0.1; only the servers area's answers
// are scripted, since servers are not wired in yet.
#include <gtest/gtest.h>

#include <functional>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/testing/conversation_world.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;
using testing::locked;
using testing::refusal;

// ScriptedServers answers each vetting with `answer` and records what it
// was shown; every retry of held channel posts adds one RoomChanged, so the
// caller's event list shows what a failed catch-up kept.
class ScriptedServers final : public ServerSteps {
 public:
  // Copied out of each vet_group_commit call, so a test can look back at every vetting in order
  // after the catch-up has returned.
  struct Vetting {
    Id16 room{};
    // An identity that was asked for but gave no usable list is present with false; one never
    // asked for is absent.
    std::map<Key32, bool> lists;  // identity -> a list arrived
    bool server_caught_up = false;
    CommitSummary summary;
  };

  // Succeeds without doing or raising anything, so events seen by these tests never come from
  // upkeep.
  StepResult server_upkeep(Engine&, UnlockedSession&, const Id16&, std::vector<EngineEvent>&,
                           std::stop_token) override {
    return Ok();
  }
  // Pushes to `retried` and to the events in step, so the two can be checked against each other:
  // one retry means one RoomChanged in the caller's list.
  StepResult apply_channel_posts(Engine&, UnlockedSession&, const GroupRecord& record,
                                 std::vector<EngineEvent>& events, std::stop_token) override {
    retried.push_back(record.room);
    events.push_back(event::RoomChanged{record.room});
    return Ok();
  }
  CommitVerdict vet_group_commit(Engine&, UnlockedSession&, const GroupRecord& record, const CommitSummary& summary,
                                 const DeviceListMap& lists, bool server_caught_up) override {
    Vetting v{record.room, {}, server_caught_up, summary};
    for (const auto& [identity, list] : lists) v.lists[identity] = list.has_value();
    // Recorded before the verdict is computed, so held and refused commits count as vettings just
    // as accepted ones do.
    vettings.push_back(v);
    return answer(lists, server_caught_up);
  }

  std::function<CommitVerdict(const DeviceListMap&, bool)> answer = [](const DeviceListMap&, bool) {
    return CommitVerdict::accept();
  };
  std::vector<Id16> retried;
  std::vector<Vetting> vettings;
};

// The event list belongs to the caller and is only appended to, so what was raised before an error
// can still be read after the call fails.
Result<void, EngineError> catch_up(GroupMember& m, const Id16& room, std::vector<EngineEvent>& events) {
  return locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events); });
}

// set_kind rewrites m's record of room as another kind of group.
void set_kind(GroupMember& m, const Id16& room, records::GroupKind kind) {
  // The stored record is read and written back with only its kind changed, so the cursor and
  // commit count reached so far survive. Only m's own store is touched; the other members keep the
  // kind they had.
  std::optional<GroupRecord> record = GroupWorld::record(m, room);
  ASSERT_TRUE(record.has_value());
  record->kind = kind;
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
    storage::WriteBatch batch;
    put_group_record(*record, batch);
    return s.identity().store->commit_batch(batch).has_value();
  }));
}

// Commits with no membership change of its own: the receiver's summary shows the same members and
// nobody removed. Others still have to merge it to follow `by` into the next epoch, which is what
// makes it useful as an incoming commit here.
EngineResult<void> update_commit(GroupMember& by, const Id16& room) {
  return locked(by, [&](Engine& e, UnlockedSession& s) {
    return run_group_commit(e, s, room, {}, [](GroupHandle& h) { return commit_pending_changes(h.group, h.context.device); });
  });
}

// stored_list is m's kept device-list value for identity; empty when none.
Bytes stored_list(GroupMember& m, const Key32& identity) {
  // The raw stored value is returned, fetch time included, so comparing two results shows even a
  // rewrite of an unchanged list once the clock has moved.
  auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kDeviceListsNamespace); });
  EXPECT_TRUE(listed.has_value());
  if (!listed) return {};
  for (const storage::KvEntry& e : *listed) {
    if (Bytes(e.key.span().begin(), e.key.span().end()) == Bytes(identity.begin(), identity.end())) {
      return Bytes(e.value.span().begin(), e.value.span().end());
    }
  }
  return {};
}

// same_epoch: both hold room's group with equal exporters.
void expect_same_epoch(GroupMember& a, GroupMember& b, const Id16& room) {
  // Keys derived from the epoch are compared rather than epoch numbers, since two groups that
  // merged different commits could share a number but not a secret.
  auto ga = GroupWorld::group(a, room);
  auto gb = GroupWorld::group(b, room);
  ASSERT_TRUE(ga.has_value() && gb.has_value());
  auto ka = group_epoch_keys(*ga);
  auto kb = group_epoch_keys(*gb);
  ASSERT_TRUE(ka.has_value() && kb.has_value());
  EXPECT_EQ(Bytes(ka->read.span().begin(), ka->read.span().end()), Bytes(kb->read.span().begin(), kb->read.span().end()));
}

// World: a and b share two groups that b keeps as a server's own group and
// one of its channels, with the servers area scripted on b.
struct World {
  // Order matters: b joins and catches up on both groups while they are still ordinary ones, then
  // their kinds are rewritten, and the script is installed last. So `vettings` and `retried` start
  // empty and tests can check exact counts. The third member is a friend but belongs to neither
  // group. Failures are reported with EXPECT because ASSERT cannot be used in a constructor.
  World() : w(3) {
    w.publish_all();
    w.befriend_all();
    server = create_group(*w[0].engine, {w[1].identity}, "server").value_or(Id16{});
    channel = create_group(*w[0].engine, {w[1].identity}, "channel").value_or(Id16{});
    w.mailbox_pass(w[1]);
    std::vector<EngineEvent> events;
    EXPECT_TRUE(catch_up(w[1], server, events).has_value());
    EXPECT_TRUE(catch_up(w[1], channel, events).has_value());
    set_kind(w[1], server, records::group_kind::Kind1{});
    // The channel record carries the server group's id, which is how a catch-up of the channel can
    // find the group to read first.
    set_kind(w[1], channel, records::group_kind::Channel{server});
    w[1].engine->set_server_steps(servers);
  }
  ConversationWorld w;
  Id16 server{};
  Id16 channel{};
  std::shared_ptr<ScriptedServers> servers = std::make_shared<ScriptedServers>();
};

TEST(GroupCatchUp, AHoldForDeviceListsFetchesThemOneByOneAndReadsTheSamePageAgain) {
  World t;
  ConversationWorld& w = t.w;
  const Key32 listed = w[2].identity;
  const Key32 misnamed = w[0].identity;
  // a's list signed by a but naming c: it arrives first and yields none.
  records::DeviceList other{listed, 1, {w[2].device}, {}};
  // The signature is genuine for a's key; what is wrong is the identity named inside, so a check
  // of the signature alone would not tell this list apart.
  const auto forged = w[0].with_session([&](UnlockedSession& s) {
    return records::sign_device_list(other, s.identity().keys.signing());
  });
  // Asks whether each identity has an entry, not whether its list is usable. After the fetches the
  // misnamed one is present without a list, which is enough to accept; testing for a value would
  // hold again.
  t.servers->answer = [&](const DeviceListMap& lists, bool) {
    if (lists.count(misnamed) == 0 || lists.count(listed) == 0) {
      // The misnamed identity comes first so that the single faulty reply lands on it, and is
      // repeated to show that a duplicate costs no further fetch: three names, two requests.
      return CommitVerdict::hold(std::vector<Key32>{misnamed, listed, misnamed});
    }
    return CommitVerdict::accept();
  };
  ASSERT_TRUE(GroupWorld::send(w[0], t.server, "before").has_value());
  ASSERT_TRUE(update_commit(w[0], t.server).has_value());

  // Baselines are taken after the setup, whose own requests and commits would otherwise be
  // counted.
  const uint64_t count = GroupWorld::record(w[1], t.server)->commit_count;
  const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
  const uint64_t fetches = w.server->requests(RouteId::kGetDeviceList);
  const Bytes misnamed_before = stored_list(w[1], misnamed);
  w.clock->advance(1);  // a list kept by this call carries a new fetch time
  w.server->set_fault(RouteId::kGetDeviceList,
                      FaultMode::raw_body(relay::DeviceListReply{forged}.to_versioned()).for_times(1));
  std::vector<EngineEvent> events;
  ASSERT_TRUE(catch_up(w[1], t.server, events).has_value());

  ASSERT_EQ(t.servers->vettings.size(), 2u);
  EXPECT_TRUE(t.servers->vettings[0].lists.empty());
  EXPECT_EQ(t.servers->vettings[1].lists, (std::map<Key32, bool>{{misnamed, false}, {listed, true}}))
      << "the misnamed list is none";
  EXPECT_EQ(w.server->requests(RouteId::kGetDeviceList), fetches + 2) << "each identity fetched once";
  EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages), reads + 3) << "held, read again, then nothing new";
  EXPECT_FALSE(stored_list(w[1], listed).empty());
  EXPECT_EQ(stored_list(w[1], misnamed), misnamed_before) << "the misnamed list is not kept";
  EXPECT_EQ(GroupWorld::record(w[1], t.server)->commit_count, count + 1) << "merged on the second reading";

  const CommitSummary& summary = t.servers->vettings[1].summary;
  EXPECT_EQ(summary.committer, std::optional<Key32>(w[0].identity));
  std::vector<Key32> both{w[0].identity, w[1].identity};
  // The summary gives members in sorted order and vector equality depends on order, while the
  // identities of a and b may sort either way.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(summary.members_before, both);
  EXPECT_TRUE(summary.removed.empty());
  expect_same_epoch(w[0], w[1], t.server);
}

TEST(GroupCatchUp, AChannelHeldForItsServerCatchesTheServerGroupUpFirst) {
  World t;
  ConversationWorld& w = t.w;
  // The hold names no identities, so fetching lists cannot settle it; only the flag turning true
  // does.
  t.servers->answer = [](const DeviceListMap&, bool caught_up) {
    return caught_up ? CommitVerdict::accept() : CommitVerdict::hold();
  };
  // The message gives the server group's cursor something to move past; the commit goes to the
  // channel alone, so both vettings below are the channel's.
  ASSERT_TRUE(GroupWorld::send(w[0], t.server, "in the server group").has_value());
  ASSERT_TRUE(update_commit(w[0], t.channel).has_value());
  const uint64_t server_cursor = GroupWorld::record(w[1], t.server)->cursor;
  const uint64_t count = GroupWorld::record(w[1], t.channel)->commit_count;

  std::vector<EngineEvent> events;
  ASSERT_TRUE(catch_up(w[1], t.channel, events).has_value());
  EXPECT_GT(GroupWorld::record(w[1], t.server)->cursor, server_cursor) << "the server group read first";
  EXPECT_EQ(GroupWorld::record(w[1], t.channel)->commit_count, count + 1);
  expect_same_epoch(w[0], w[1], t.channel);
  ASSERT_EQ(t.servers->vettings.size(), 2u);
  EXPECT_FALSE(t.servers->vettings[0].server_caught_up);
  EXPECT_TRUE(t.servers->vettings[1].server_caught_up);
  // The channel's retry comes before the nested catch-up, and reading the channel's page again
  // adds no second one.
  EXPECT_EQ(t.servers->retried, (std::vector<Id16>{t.channel, t.server})) << "the nested catch-up's own retry";
}

TEST(GroupCatchUp, AHoldNothingSettlesWritesWhatCameBeforeFailsAndIsReadAgainNextTime) {
  World t;
  ConversationWorld& w = t.w;
  bool settle = false;
  // Captures `settle` by reference, so flipping it later changes the verdict without installing a
  // new script.
  t.servers->answer = [&](const DeviceListMap&, bool) { return settle ? CommitVerdict::accept() : CommitVerdict::hold(); };
  ASSERT_TRUE(GroupWorld::send(w[0], t.server, "before").has_value());
  ASSERT_TRUE(update_commit(w[0], t.server).has_value());
  const GroupRecord before = *GroupWorld::record(w[1], t.server);
  auto keys = group_epoch_keys(*GroupWorld::group(w[1], t.server));
  // Read straight from the relay with b's current key and cursor, to learn the sequence numbers
  // the catch-up will meet: entry 0 is the message, entry 1 the commit.
  auto page = w[1].engine->relay().get_group_messages({}, before.relay_group, keys->read.span(), before.cursor);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);

  std::vector<EngineEvent> events;
  auto failed = catch_up(w[1], t.server, events);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EngineError::crypto());
  // The one event is the scripted RoomChanged, matching the single entry in `retried`.
  EXPECT_EQ(events.size(), 1u) << "what the call raised before failing stays with the caller";
  ASSERT_EQ(t.servers->vettings.size(), 2u) << "a server group is not nested into";
  EXPECT_EQ(t.servers->retried, (std::vector<Id16>{t.server}));
  const GroupRecord after = *GroupWorld::record(w[1], t.server);
  // The cursor stops just short of the commit. Moving past it would lose the commit for good;
  // staying at the old position would read the message twice.
  EXPECT_EQ(after.cursor, (*page)[0].sequence) << "the message before the commit is written";
  EXPECT_EQ(after.commit_count, before.commit_count);

  settle = true;
  ASSERT_TRUE(catch_up(w[1], t.server, events).has_value());
  // Two vettings from the failed call plus one now, since this time the first verdict accepts.
  EXPECT_EQ(t.servers->vettings.size(), 3u) << "the same commit again";
  EXPECT_EQ(GroupWorld::record(w[1], t.server)->commit_count, before.commit_count + 1);
  EXPECT_EQ(GroupWorld::record(w[1], t.server)->cursor, (*page)[1].sequence);
  expect_same_epoch(w[0], w[1], t.server);
}

TEST(GroupCatchUp, AServerGroupCommitTheServersRefuseIsSkippedForGood) {
  World t;
  ConversationWorld& w = t.w;
  t.servers->answer = [](const DeviceListMap&, bool) { return CommitVerdict::refuse(); };
  ASSERT_TRUE(update_commit(w[0], t.server).has_value());
  const uint64_t count = GroupWorld::record(w[1], t.server)->commit_count;
  std::vector<EngineEvent> events;
  ASSERT_TRUE(catch_up(w[1], t.server, events).has_value());
  // The refused commit is not merged, so b stays in the epoch before it although a has moved on.
  EXPECT_EQ(GroupWorld::record(w[1], t.server)->commit_count, count);
  size_t refused = 0;
  // Counted by type because the scripted retry puts a RoomChanged in the same list.
  for (const EngineEvent& e : events) refused += std::holds_alternative<event::CommitRefused>(e) ? 1 : 0;
  EXPECT_EQ(refused, 1u);
  // A second call finds nothing to vet: the refusal moved b past the commit, unlike a hold, which
  // leaves it to be read again.
  ASSERT_TRUE(catch_up(w[1], t.server, events).has_value());
  EXPECT_EQ(t.servers->vettings.size(), 1u) << "not judged again";
}

}  // namespace
}  // namespace orv::engine
