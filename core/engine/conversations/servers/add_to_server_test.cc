// Adding friends to a server between real engines over the test relay when
// some of them cannot be reached: a friend whose packages a stranger
// drained is still added (with the last-resort package), a friend who
// never published a package is left out and named, and the others are in
// the server all the same.
#include "core/engine/conversations/servers/add_to_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/server_world.h"

namespace orv::engine::testing {
namespace {

using records::EngineError;

// drain has `stranger` claim of's packages until of's device has no
// ordinary one left; each claim still answers (the last-resort one).
void drain(GroupMember& stranger, GroupMember& of) {
  for (int i = 0; i < 64; ++i) {
    auto stock = locked(of, [](Engine& e, UnlockedSession& s) { return count_relay_keys(e, s, {}); });
    ASSERT_TRUE(stock.has_value());
    if (stock->key_packages == 0) return;
    auto claimed = locked(stranger, [&](Engine& e, UnlockedSession& s) {
      return claim_member_key_packages(e, s, of.identity);
    });
    ASSERT_TRUE(claimed.has_value()) << claimed.error().code();
  }
  FAIL() << "the packages never ran out";
}

// same_room checks that every member holds the server room's group at one
// epoch with equal exporters and the same members (the server room carries
// server messages, so the plain-message part of check_converged does not
// apply to it).
void same_room(const Id16& server, const std::vector<GroupMember*>& members) {
  std::optional<uint64_t> epoch;
  std::optional<Bytes> exported;
  for (GroupMember* m : members) {
    ASSERT_TRUE(GroupWorld::catch_up(*m, server).has_value());
    auto g = GroupWorld::group(*m, server);
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->active());
    if (!epoch) epoch = g->epoch();
    EXPECT_EQ(g->epoch(), *epoch);
    auto e = g->export_secret("test", Bytes{1}, 32);
    ASSERT_TRUE(e.has_value());
    const Bytes value(e->span().begin(), e->span().end());
    if (!exported) exported = value;
    EXPECT_EQ(value, *exported);
    EXPECT_EQ(group_member_identities(*g), GroupWorld::identities(members));
  }
}

bool in_room(GroupMember& by, const Id16& server, const GroupMember& who) {
  const std::vector<Key32> in = GroupWorld::members(by, server);
  return std::find(in.begin(), in.end(), who.identity) != in.end();
}

TEST(AddToServer, AFriendWithoutAnyPackageIsNamedAndTheOthersAreAdded) {
  // A owns the server; B's packages are drained by a stranger; C is
  // reachable; D has a device list but never published a key package, not
  // even a last-resort one.
  ServerWorld w(4);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& stranger = w[3];
  GroupMember& d = w.add_device("person_e");
  w.publish_list(d);
  w.befriend(a, d);
  const Id16 server = w.create_server(a);
  drain(stranger, b);
  if (HasFatalFailure()) return;

  std::vector<Key32> left_out{Key32{}};
  auto added = add_to_server(*a.engine, server, {d.identity, c.identity, b.identity}, {}, &left_out);
  ASSERT_TRUE(added.has_value()) << added.error().code();
  EXPECT_EQ(left_out, std::vector<Key32>{d.identity}) << "d is named as not added, and only d";
  {
    SCOPED_TRACE("adding d alone: nobody reachable is the error the page shows");
    std::vector<Key32> none{Key32{}};
    EXPECT_EQ(add_to_server(*a.engine, server, {d.identity}, {}, &none).error(), EngineError::no_device_to_reach());
  }
  // Only B and C run their passes: D's own pass would publish its packages.
  for (int round = 0; round < 3; ++round) {
    for (GroupMember* m : {&a, &b, &c}) w.mailbox_pass(*m);
  }
  for (GroupMember* m : {&b, &c}) {
    SCOPED_TRACE(w.usernames[m->identity]);
    EXPECT_TRUE(in_room(a, server, *m));
    auto theirs = ServerWorld::state(*m, server);
    ASSERT_TRUE(theirs.has_value()) << "the server's log reached the newcomer";
    EXPECT_TRUE(*theirs == *ServerWorld::state(a, server));
  }
  same_room(server, {&a, &b, &c});
  EXPECT_FALSE(in_room(a, server, d));

  {
    SCOPED_TRACE("once d has opened Orvane again (its pass publishes packages), d is added and nobody is named");
    w.mailbox_pass(d);
    std::vector<Key32> none{Key32{}};
    auto again = add_to_server(*a.engine, server, {d.identity}, {}, &none);
    ASSERT_TRUE(again.has_value()) << again.error().code();
    EXPECT_TRUE(none.empty());
    w.run_passes();
    same_room(server, {&a, &b, &c, &d});
    auto theirs = ServerWorld::state(d, server);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(*theirs == *ServerWorld::state(a, server));
  }
}

}  // namespace
}  // namespace orv::engine::testing
