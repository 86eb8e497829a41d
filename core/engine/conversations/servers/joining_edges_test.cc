// Edges of joining a server between real engines over the test relay: an
// issuer banned after inviting, a channel's room named as the server, an
// add commit refused for a whole admission, a Welcome from somebody the
// joiner did not ask, relay URLs configured with and without a trailing
// "/", a newcomer who was admitted and removed since, and adding friends
// to a server whose log has not arrived.
#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/conversations/servers/add_to_server.h"
#include "core/engine/conversations/servers/admit.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/invites.h"
#include "core/engine/conversations/servers/server_removals.h"
#include "core/engine/testing/join_world.h"
#include "core/records/server_caps.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::EngineError;
using records::EngineErrorKind;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;

// leftovers renders what an admission keeps on the issuer's device.
std::string leftovers(GroupMember& m) {
  return "admitting=" + std::to_string(JoinWorld::entries(m, kAdmittingNamespace)) +
         " grants=" + std::to_string(JoinWorld::entries(m, kJoinGrantsNamespace));
}

TEST(ServerJoiningEdges, IssuerBannedAfterInvitingAdmitsNobodyAndInvitesNoMore) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  w.join_as_moderator(a, server, b);
  const std::string token = w.invite(b, server);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(join_server(*c.engine, token).has_value());
  ASSERT_EQ(w.waiting(b), 1u);

  // The ban reaches B with the catch-up of its own pass, before B looks at
  // C's request; B keeps its role, so only the ban stands in the way.
  ASSERT_TRUE(run_server_op(*a.engine, server, so::Ban{b.identity}).has_value());
  const size_t admitted = JoinWorld::admits(a, server);
  w.mailbox_pass(b);
  EXPECT_EQ(w.waiting(b), 0u) << "the request is acknowledged";
  EXPECT_EQ(JoinWorld::admits(b, server), admitted);
  EXPECT_FALSE(JoinWorld::in_room(b, server, c));
  EXPECT_EQ(leftovers(b), "admitting=0 grants=0");

  std::optional<records::ServerState> at_b = JoinWorld::state(b, server);
  ASSERT_TRUE(at_b.has_value());
  ASSERT_TRUE(servers::is_banned(*at_b, b.identity));
  EXPECT_EQ(create_invite(*b.engine, server, w.clock->now_unix_ms() + 60'000, 1).error(),
            EngineError::not_permitted());
  EXPECT_TRUE(w.invite(a, server).size() > 0) << "the owner still invites";
}

// A private channel's room has a group of its own, but it is no server: a
// request naming it and an add into it are both refused, and the request
// does not wait in the issuer's mailbox.
TEST(ServerJoiningEdges, ChannelRoomIsNoServerToJoinOrAddTo) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  auto channel =
      create_channel(*a.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
  ASSERT_TRUE(channel.has_value());
  ASSERT_TRUE(has_group_record(a, *channel));
  const std::string token = resigned_invite(a, decode_invite(w.invite(a, server)),
                                            [&](records::ServerInvite& i) { i.server = *channel; });

  EXPECT_EQ(handle_request(a, b.identity, request_with(decode_invite(token), x25519_of(b))).error(),
            EngineError::invalid_input("server"));
  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  w.mailbox_pass(a);
  EXPECT_EQ(w.waiting(a), 0u);
  EXPECT_EQ(JoinWorld::admits(a, server), 0u);
  EXPECT_EQ(leftovers(a), "admitting=0 grants=0");

  w.befriend(a, b);
  w.server->set_fault(RouteId::kGetGroupMessages, FaultMode::dropped_connection());
  EXPECT_EQ(add_to_server(*a.engine, *channel, {b.identity}).error().kind(),
            EngineErrorKind::kRelayUnreachable)
      << "the room is caught up before its kind is looked at";
  w.server->clear_faults();
  EXPECT_EQ(add_to_server(*a.engine, *channel, {b.identity}).error(),
            EngineError::invalid_input("server"));
  EXPECT_FALSE(JoinWorld::in_room(a, *channel, b));
  EXPECT_FALSE(JoinWorld::in_room(a, server, b));
}

// Four refused commits in one pass end that pass's attempt; the request
// stays in the mailbox with the Admit, the marker and the grant, and the
// next pass finishes the admission on the same Admit.
TEST(ServerJoiningEdges, PassKeepsARequestWhoseCommitMeetsConflictFourTimes) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  ASSERT_TRUE(join_server(*b.engine, w.invite(a, server, 1)).has_value());
  // Each pass's attempt claims one of B's key packages.
  JoinWorld::upload_packages(b, 2);

  w.server->set_fault(RouteId::kPostGroupCommit,
                      refusal(409, RelayErrorCode::kConflict).for_times(4));
  const uint64_t commits = w.server->requests(RouteId::kPostGroupCommit);
  w.mailbox_pass(a);
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits + 4)
      << "four attempts, all refused";
  EXPECT_EQ(w.waiting(a), 1u) << "kept for retry";
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_EQ(leftovers(a), "admitting=1 grants=1");
  EXPECT_FALSE(JoinWorld::in_room(a, server, b));

  w.server->clear_faults();
  w.run_passes();
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_TRUE(JoinWorld::in_room(a, server, b));
  EXPECT_TRUE(JoinWorld::state(b, server).has_value());
  EXPECT_EQ(w.waiting(a), 0u);
  EXPECT_EQ(leftovers(a), "admitting=0 grants=0");
}

// C is neither B's friend nor the issuer B asked; given B's reply secret it
// can still reach B's mailbox with a Welcome for the very server id B waits
// for. B does not take it, and A's own admission still gets B in.
TEST(ServerJoiningEdges, WelcomeForThePendingServerFromAStrangerIsNotTaken) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
  ASSERT_EQ(pending_join(b, server)->identity, a.identity);
  JoinWorld::upload_packages(b, 2);

  const SecretArray<32> secret = pending_join(b, server)->reply_secret.clone();
  JoinWorld::craft_server_welcome(c, server, b, x25519_of(b), secret);
  ASSERT_TRUE(locked(c, [](Engine& e, UnlockedSession& s) {
                return flush_group_outbox(e, s);
              }).has_value());
  ASSERT_EQ(JoinWorld::entries(c, kOutboxNs), 0u) << "the Welcome reached B's mailbox";
  ASSERT_EQ(w.waiting(b), 1u);

  w.mailbox_pass(b);
  EXPECT_FALSE(has_group_record(b, server));
  EXPECT_EQ(w.waiting(b), 0u);
  ASSERT_TRUE(pending_join(b, server).has_value()) << "the pending join still waits for A";
  EXPECT_EQ(pending_join(b, server)->identity, a.identity);

  w.run_passes();
  std::optional<records::ServerState> at_b = JoinWorld::state(b, server);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->to_versioned(), JoinWorld::state(a, server)->to_versioned());
  EXPECT_TRUE(JoinWorld::in_room(b, server, a));
  EXPECT_FALSE(JoinWorld::in_room(b, server, c));
}

TEST(ServerJoiningEdges, TrailingSlashOnEitherSideStillJoins) {
  struct Case {
    const char* what;
    bool issuer_slash;
  };
  for (const Case& k : {Case{"issuer configured with a trailing slash", true},
                        Case{"joiner configured with a trailing slash", false}}) {
    SCOPED_TRACE(k.what);
    JoinWorld w(0);
    const std::string bare = w.server->base_url();
    const std::string issuer_url = k.issuer_slash ? bare + "/" : bare;
    GroupMember& issuer = w.add_device_at("person_i", issuer_url);
    GroupMember& joiner = w.add_device_at("person_j", k.issuer_slash ? bare : bare + "/");
    const Id16 server = JoinWorld::create_server(issuer);
    const std::string token = w.invite(issuer, server, 1);
    EXPECT_EQ(decode_invite(token).body.relay_url, issuer_url) << "as configured";

    ASSERT_TRUE(join_server(*joiner.engine, token).has_value());
    w.run_passes();
    EXPECT_EQ(JoinWorld::admits(issuer, server), 1u);
    EXPECT_TRUE(JoinWorld::in_room(issuer, server, joiner));
    EXPECT_TRUE(JoinWorld::state(joiner, server).has_value());
    EXPECT_EQ(w.waiting(issuer), 0u);
  }
}

// The log counts B as admitted with the invite; once B is kicked out of
// the server room and no admission is in progress, the same invite does
// not let it back in, a new one does. (A removal that no Kick, Ban or
// leave backs is refused by the other devices, so the kick is the way out.)
TEST(ServerJoiningEdges, AdmittedWithAnInviteAndRemovedSinceNeedsANewOne) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  const std::string token = w.invite(a, server);
  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  w.run_passes();
  ASSERT_TRUE(JoinWorld::in_room(a, server, b));

  ASSERT_TRUE(remove_server_member(*a.engine, server, so::Kick{b.identity}).has_value());
  w.run_passes();
  ASSERT_FALSE(JoinWorld::in_room(a, server, b));
  JoinWorld::upload_packages(b, 2);

  EXPECT_EQ(handle_request(a, b.identity, request_with(decode_invite(token), x25519_of(b))).error(),
            EngineError::not_permitted());
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_EQ(leftovers(a), "admitting=0 grants=0");
  EXPECT_FALSE(JoinWorld::in_room(a, server, b));

  auto rejoin = join_server(*b.engine, w.invite(a, server));
  ASSERT_TRUE(rejoin.has_value()) << "B has left the room: " << ::testing::PrintToString(rejoin.error());
  w.run_passes();
  EXPECT_EQ(JoinWorld::admits(a, server), 2u);
  EXPECT_TRUE(JoinWorld::in_room(a, server, b));
  EXPECT_EQ(leftovers(a), "admitting=0 grants=0");
}

// A member banned and taken out of the server is told so when it asks to
// join again with a fresh invite, rather than waiting for an inviter who
// refuses it without a word; a kicked member may ask.
TEST(ServerJoiningEdges, ABannedMemberAskingAgainIsRefusedInWords) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  for (GroupMember* m : {&b, &c}) ASSERT_TRUE(join_server(*m->engine, w.invite(a, server)).has_value());
  w.run_passes();
  ASSERT_TRUE(remove_server_member(*a.engine, server, so::Ban{b.identity}).has_value());
  ASSERT_TRUE(remove_server_member(*a.engine, server, so::Kick{c.identity}).has_value());
  w.run_passes();
  ASSERT_FALSE(JoinWorld::in_room(a, server, b));
  EXPECT_EQ(join_server(*b.engine, w.invite(a, server)).error(), EngineError::not_permitted());
  EXPECT_TRUE(join_server(*c.engine, w.invite(a, server)).has_value());
}

// A kicked member asking again with an invite that can no longer let it in
// is told so at once, with nothing stored or sent, instead of waiting for
// an inviter who refuses it without a word; a fresh invite still works.
TEST(ServerJoiningEdges, AKickedMemberAskingWithASpentInviteIsToldAtOnce) {
  struct Row {
    const char* why;
    bool own_use;  // B's own admission spent it, else C took its one use
  };
  for (const Row& row : {Row{"the invite B itself joined with", true}, Row{"an invite whose one use C took", false}}) {
    SCOPED_TRACE(row.why);
    JoinWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& c = w[2];
    const Id16 server = JoinWorld::create_server(a);
    const std::string first = w.invite(a, server);
    ASSERT_TRUE(join_server(*b.engine, first).has_value());
    w.run_passes();
    const std::string spent = row.own_use ? first : w.invite(a, server, 1);
    if (!row.own_use) {
      ASSERT_TRUE(join_server(*c.engine, spent).has_value());
      w.run_passes();
      ASSERT_TRUE(JoinWorld::in_room(a, server, c));
    }
    ASSERT_TRUE(remove_server_member(*a.engine, server, so::Kick{b.identity}).has_value());
    w.run_passes();
    ASSERT_FALSE(JoinWorld::in_room(a, server, b));

    EXPECT_EQ(join_server(*b.engine, spent).error(), EngineError::invalid_input(kUsedInvite));
    EXPECT_FALSE(pending_join(b, server).has_value()) << "nothing waits to be let in";
    EXPECT_EQ(w.waiting(a), 0u) << "nothing was sent";

    JoinWorld::upload_packages(b, 2);
    ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
    w.run_passes();
    EXPECT_TRUE(JoinWorld::in_room(a, server, b));
    EXPECT_FALSE(pending_join(b, server).has_value());
  }
}

// A newcomer whose log has not arrived cannot add anybody yet, and an
// add naming only members already in the room has nobody to add.
TEST(ServerJoiningEdges, AddToServerNeedsTheLogAndSomebodyNew) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  w.befriend(a, b);
  w.befriend(b, c);
  const Id16 server = JoinWorld::create_server(a);

  // No group message gets through, so the log does not follow the Welcome.
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::with_status(503));
  ASSERT_TRUE(add_to_server(*a.engine, server, {b.identity}).has_value());
  // B's pass takes the Welcome; what its request for the log meets is the
  // upkeep's business, not this test's.
  (void)process_inbox(*b.engine);
  ASSERT_TRUE(has_group_record(b, server));
  ASSERT_FALSE(JoinWorld::state(b, server).has_value());
  EXPECT_EQ(add_to_server(*b.engine, server, {c.identity}).error(),
            EngineError::invalid_input("server"));
  EXPECT_FALSE(JoinWorld::in_room(a, server, c));

  EXPECT_EQ(add_to_server(*a.engine, server, {b.identity}).error(),
            EngineError::invalid_input("members"));
  EXPECT_EQ(add_to_server(*a.engine, server, {b.identity, a.identity, b.identity}).error(),
            EngineError::invalid_input("members"));
  w.server->clear_faults();
}

// The admission's cap on a newcomer's log is what every receiver gathers
// at most, so nobody is let in with a log that could not reach it; the
// log's sender checks against the receivers' cap itself.
TEST(ServerJoiningEdges, NewcomerLogCapIsTheReceiversGatheringCap) {
  JoinWorld w(1);
  EXPECT_EQ(w[0].engine->newcomer_log_cap(), records::server_caps::kGatheredLogEntries);
}

}  // namespace
}  // namespace orv::engine::testing
