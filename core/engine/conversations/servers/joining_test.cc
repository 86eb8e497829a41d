// Invites, join requests and admissions between real engines over the test
// relay: the owner invites, a stranger joins with the token, the owner's
// mailbox pass admits, and the stranger's pass takes the Welcome and the
// log; repeats, refusals and relay faults on the way.
#include <gtest/gtest.h>

#include <variant>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/conversations/servers/add_to_server.h"
#include "core/engine/conversations/servers/admit.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/testing/join_world.h"
#include "core/records/base64.h"
#include "core/records/signing.h"
#include "core/relay/records_keys.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::EngineError;
using records::EngineErrorKind;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;

// The one error value expected for a refused invite, whether the fault lies in the arguments of
// create_invite, in the token given to join_server or in the invite inside a request. Comparing
// the whole error also pins its "invite" argument, so a refusal for another reason, such as
// "server" or not_permitted, fails the check.
const EngineError kBadInvite = EngineError::invalid_input("invite");

TEST(ServerJoining, InviteJoinAdmitWelcomeAndLogEndToEnd) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  // The channel is logged before B joins, so the equal states checked further down show that B
  // also took in entries older than its own admission.
  ASSERT_TRUE(run_server_op(*a.engine, server, so::CreateChannel{Id16{0x51}, std::nullopt, "general"}).has_value());
  const std::string token = w.invite(a, server, 1);

  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  ASSERT_TRUE(pending_join(b, server).has_value());
  // The pending join names the invite's signer, here A, and not the joiner.
  EXPECT_EQ(pending_join(b, server)->identity, a.identity);
  w.run_passes();

  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_TRUE(JoinWorld::in_room(a, server, b));
  std::optional<records::ServerState> at_b = JoinWorld::state(b, server);
  ASSERT_TRUE(at_b.has_value()) << "B is not ready";
  EXPECT_EQ(at_b->to_versioned(), JoinWorld::state(a, server)->to_versioned());
  EXPECT_FALSE(pending_join(b, server).has_value());
  // A finished admission leaves nothing behind at the issuer: the marker, the grant and the queued
  // Welcome must all be gone, since a leftover would be taken up again by a later pass or request.
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kOutboxNs), 0u);

  // The single use is spent: C's request is refused and acknowledged.
  ASSERT_TRUE(join_server(*c.engine, token).has_value());
  // join_server succeeds even though the use is spent, because the joiner cannot see the count.
  // The refusal comes in A's pass, which still acknowledges the request so that it does not come
  // back.
  EXPECT_EQ(w.waiting(a), 1u);
  w.mailbox_pass(a);
  EXPECT_EQ(w.waiting(a), 0u);
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_FALSE(JoinWorld::in_room(a, server, c));
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, RepeatedRequestMidAdmissionFinishesWithoutSecondAdmit) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  // A use limit of 1 makes this test strict: a repeat that needed a second Admit would have no use
  // left for it.
  const std::string token = w.invite(a, server, 1);
  ASSERT_TRUE(join_server(*b.engine, token).has_value());

  // The add commit does not get through: the Admit is in the log, the
  // marker and the grant stay, and the request waits for a repeat.
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503));
  w.mailbox_pass(a);
  w.server->clear_faults();
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 1u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 1u);
  EXPECT_EQ(w.waiting(a), 1u);
  EXPECT_FALSE(JoinWorld::in_room(a, server, b));

  // B asks again (a new reply secret); both requests are worked and B
  // gets in on the one invite use.
  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  w.run_passes();
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_TRUE(JoinWorld::in_room(a, server, b));
  EXPECT_TRUE(JoinWorld::state(b, server).has_value());
  EXPECT_EQ(w.waiting(a), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, CreateInviteChecksItsArgumentsAndTheIssuer) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  const uint64_t now = w.clock->now_unix_ms();
  {
    SCOPED_TRACE("expiry and use limit");
    // The expiry must lie strictly after the clock: now and now - 1 are refused, and now + 1 is
    // accepted below. Joining is looser by one millisecond and still takes an invite whose expiry
    // equals now.
    EXPECT_EQ(create_invite(*a.engine, server, now, std::nullopt).error(), kBadInvite);
    EXPECT_EQ(create_invite(*a.engine, server, now - 1, 3).error(), kBadInvite);
    // Zero uses is refused and does not mean "no limit"; leaving the limit out means that, and it
    // stays absent in the signed body.
    EXPECT_EQ(create_invite(*a.engine, server, now + 60'000, 0).error(), kBadInvite);
    auto soon = create_invite(*a.engine, server, now + 1, std::nullopt);
    ASSERT_TRUE(soon.has_value());
    const records::SignedServerInvite invite = decode_invite(*soon);
    EXPECT_FALSE(invite.body.max_uses.has_value());
    EXPECT_EQ(invite.body.expires_at_ms, now + 1);
    EXPECT_EQ(invite.body.server, server);
    EXPECT_EQ(invite.signer, a.identity);
    EXPECT_EQ(invite.body.issuer_x25519, x25519_of(a));
    EXPECT_EQ(invite.body.relay_url, w.server->base_url());
    EXPECT_TRUE(records::verify_server_invite(invite, a.identity).has_value());
    EXPECT_EQ(decode_invite(*create_invite(*a.engine, server, now + 1, 1)).body.max_uses, std::optional<uint32_t>(1));
  }
  {
    SCOPED_TRACE("equal arguments make distinct invites");
    // With the same server, expiry and limit, the tokens and the ids derived from them must still
    // differ, or two invites handed to different people could not be told apart.
    auto one = create_invite(*a.engine, server, now + 60'000, 5);
    auto two = create_invite(*a.engine, server, now + 60'000, 5);
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_NE(*one, *two);
    EXPECT_NE(servers::derive_invite_id(decode_invite(*one)), servers::derive_invite_id(decode_invite(*two)));
  }
  {
    SCOPED_TRACE("a relay URL too long for any reader");
    // The 1,100 added characters alone push the invite past the 1,024 bytes that join_server
    // accepts, so the issuer is told at once and no token goes out that every joiner would refuse.
    GroupMember& far = w.add_device_at("person_l", w.server->base_url() + "/" + std::string(1100, 'p'));
    const Id16 its = JoinWorld::create_server(far);
    EXPECT_EQ(create_invite(*far.engine, its, now + 60'000, 1).error(), kBadInvite);
  }
  {
    SCOPED_TRACE("no such server, and a plain member");
    // B moves through three standings in this block: a stranger has no such server, a plain member
    // lacks the right, and a moderator may invite. Each step needs the one before it, so the order
    // of the calls matters.
    EXPECT_EQ(create_invite(*b.engine, server, now + 60'000, 1).error(), EngineError::invalid_input("server"));
    ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
    w.run_passes();
    ASSERT_TRUE(JoinWorld::state(b, server).has_value());
    EXPECT_EQ(create_invite(*b.engine, server, now + 60'000, 1).error(), EngineError::not_permitted());
    ASSERT_TRUE(run_server_op(*a.engine, server, so::AssignRole{b.identity, servers::kModeratorRole}).has_value());
    w.run_passes();
    EXPECT_TRUE(create_invite(*b.engine, server, now + 60'000, 1).has_value());
  }
}

// last_tokens decodes the body of the newest token publication.
std::optional<relay::MailboxTokens> last_tokens(JoinWorld& w) {
  std::optional<relay::MailboxTokens> out;
  // The requests are walked in recorded order and each decoded body replaces the one before, so
  // the last one wins. Bodies that do not decode are skipped, and an empty result means that no
  // readable publication has been recorded since the last clear.
  for (const test_relay::RecordedRequest& r : w.server->recorded_requests()) {
    if (r.route != RouteId::kPutMailboxTokens) continue;
    auto t = relay::MailboxTokens::from_versioned(r.body);
    if (t) out = std::move(t).value();
  }
  return out;
}

TEST(ServerJoining, JoinServerRefusesEveryFaultOfTheInvite) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  const std::string token = w.invite(a, server);
  const uint64_t now = w.clock->now_unix_ms();

  // signed_variant is the token of a changed invite signed by `by`.
  auto signed_variant = [&](GroupMember& by, auto change) { return resigned_invite(by, decode_invite(token), change); };
  // The bit is flipped after signing, so the token still decodes and only the signature is wrong.
  // The changed invites below are signed again, so that each fails for its changed field and not
  // for a stale signature.
  records::SignedServerInvite forged_signature = decode_invite(token);
  forged_signature.signature[0] ^= 1;

  struct Case {
    const char* what;
    std::string token;
  };
  // The first four cases break the token text, the fifth breaks the signature, and the last four
  // are properly signed by A but carry a field that the joiner must refuse.
  const std::vector<Case> refused = {
      {"empty", ""},
      {"trailing newline", token + "\n"},
      {"leading space", " " + token},
      {"not Base64", "@@@@"},
      {"bad signature", records::encode_invite_token(forged_signature)},
      {"another relay id", signed_variant(a, [](records::ServerInvite& i) { i.relay_id[0] ^= 1; })},
      {"another relay URL", signed_variant(a, [](records::ServerInvite& i) { i.relay_url += "x"; })},
      {"expired a millisecond ago", signed_variant(a, [&](records::ServerInvite& i) { i.expires_at_ms = now - 1; })},
      {"over 1,024 bytes", signed_variant(a, [](records::ServerInvite& i) { i.relay_url += std::string(1100, '/'); })},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(join_server(*b.engine, c.token).error(), kBadInvite);
  }
  EXPECT_EQ(join_server(*a.engine, token).error(), kBadInvite) << "one's own invite";
  // Refusal has to come before any effect: no pending join is stored and no request reaches the
  // relay, for the faulty tokens and for A's own invite alike.
  EXPECT_EQ(JoinWorld::entries(b, kPendingJoinsNamespace), 0u);
  EXPECT_EQ(w.server->requests(RouteId::kPostMailboxRequest), 0u);

  {
    SCOPED_TRACE("good in the millisecond of its expiry; slashes either way");
    // The expiry is inclusive: expires_at_ms equal to now passes, while now - 1 was refused above.
    // Nothing between reading now and this call advances the clock, so the comparison is exact.
    EXPECT_TRUE(join_server(*b.engine, signed_variant(a, [&](records::ServerInvite& i) { i.expires_at_ms = now; }))
                    .has_value());
    // Trailing slashes do not count when relay URLs are compared. Here the invite has two more
    // than the joiner's URL, and below the joiner's URL has one more than the invite, whereas an
    // added "x" was refused.
    EXPECT_TRUE(join_server(*b.engine, signed_variant(a, [](records::ServerInvite& i) { i.relay_url += "//"; }))
                    .has_value());
    GroupMember& slashed = w.add_device_at("person_s", w.server->base_url() + "/");
    EXPECT_TRUE(join_server(*slashed.engine, token).has_value());
  }
  {
    SCOPED_TRACE("two joins keep the later");
    ASSERT_TRUE(join_server(*b.engine, token).has_value());
    const Id16 first = pending_join(b, server)->request_id;
    ASSERT_TRUE(join_server(*b.engine, token).has_value());
    // Pending joins are kept one per server. B has by now joined this server four times in this
    // test, and each call replaced the record before it, with a fresh request id.
    EXPECT_EQ(JoinWorld::entries(b, kPendingJoinsNamespace), 1u);
    EXPECT_NE(pending_join(b, server)->request_id, first);
  }
}

TEST(ServerJoining, RefusedDeliveryLeavesNoPendingJoinAndWithdrawsItsToken) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  const std::string token = w.invite(a, server);
  w.server->set_fault(RouteId::kPostMailboxRequest, refusal(404, RelayErrorCode::kNotFound));
  // Cleared after the setup, so that the publications counted below come from this one join.
  w.server->clear_recorded_requests();
  EXPECT_FALSE(join_server(*b.engine, token).has_value());
  w.server->clear_faults();
  EXPECT_EQ(JoinWorld::entries(b, kPendingJoinsNamespace), 0u);

  std::vector<relay::MailboxTokens> published;
  for (const test_relay::RecordedRequest& r : w.server->recorded_requests()) {
    if (r.route != RouteId::kPutMailboxTokens) continue;
    auto t = relay::MailboxTokens::from_versioned(r.body);
    ASSERT_TRUE(t.has_value());
    published.push_back(std::move(t).value());
  }
  ASSERT_EQ(published.size(), 2u) << "the join's publication, then the undo's";
  std::vector<Key32> reply;
  // The reply token is found as the difference between the two publications. If the join published
  // {t1, t2, r} and the undo published {t1, t2}, then r is the reply token, and exactly one such
  // token must remain.
  for (const Key32& t : published[0].tokens) {
    if (std::find(published[1].tokens.begin(), published[1].tokens.end(), t) == published[1].tokens.end()) {
      reply.push_back(t);
    }
  }
  ASSERT_EQ(reply.size(), 1u);
  // Leaving the token out of the new list is not enough; the undo must also name it among the
  // withdrawn ones.
  EXPECT_NE(std::find(published[1].withdrawn.begin(), published[1].withdrawn.end(), reply[0]),
            published[1].withdrawn.end());
}

TEST(ServerJoining, MemberRefusedLeaverAllowed) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
  w.run_passes();
  ASSERT_TRUE(JoinWorld::in_room(a, server, b));
  // The invite is new and good, so the refusal can only come from B already being a member.
  EXPECT_EQ(join_server(*b.engine, w.invite(a, server)).error(), kBadInvite);
  // Only the state in B's own group record is changed, without running a real leave. The join that
  // then succeeds shows that the check looks at the state of the record and not merely at whether
  // one exists.
  ASSERT_TRUE(b.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    std::optional<GroupRecord> r = ORV_TRY(get_group_record(*b.engine, s, server));
    r->state = GroupState::kLeft;
    storage::WriteBatch batch;
    put_group_record(*r, batch);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  }).has_value());
  EXPECT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
}

TEST(ServerJoining, WelcomeTakenUpToSevenDaysAfterTheRequest) {
  // The two rounds sit on either side of the limit: a Welcome arriving exactly
  // kPendingJoinLifetimeMs after the request is taken, and one arriving a millisecond later is
  // not.
  for (const uint64_t late : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(late);
    JoinWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const Id16 server = JoinWorld::create_server(a);
    ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
    // Admitted, but the Welcome waits in A's outbox.
    w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::with_status(503));
    w.mailbox_pass(a);
    w.server->clear_faults();
    ASSERT_TRUE(JoinWorld::in_room(a, server, b));
    ASSERT_EQ(JoinWorld::entries(a, kOutboxNs), 1u);
    w.clock->advance(kPendingJoinLifetimeMs + late);
    // Flushing the outbox directly sends the waiting Welcome without a further mailbox pass by A.
    // It has to follow the clock step, or the Welcome would reach B's mailbox before the limit is
    // tested.
    ASSERT_TRUE(locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
    w.mailbox_pass(b);
    // A group record at B is the sign that the Welcome was taken.
    EXPECT_EQ(has_group_record(b, server), late == 0);
  }
}

TEST(ServerJoining, AdmissionRefusesForeignOwnAndWrongKindRequests) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  const records::SignedServerInvite invite = decode_invite(w.invite(a, server));
  const Key32 bx = x25519_of(b);
  // resigned is the invite with another server id, signed by `by`.
  auto resigned = [&](GroupMember& by, const Id16& target) {
    return decode_invite(resigned_invite(by, invite, [&](records::ServerInvite& i) { i.server = target; }));
  };
  // C's signature is good, but A admits only on invites that A itself signed.
  EXPECT_EQ(handle_request(a, b.identity, request_with(resigned(c, server), bx)).error(), kBadInvite) << "another issuer";
  EXPECT_EQ(handle_request(a, a.identity, request_with(invite, bx)).error(), kBadInvite) << "sent by this identity";
  envelope::payload::JoinRequest garbled = request_with(invite, bx);
  garbled.invite.pop_back();
  EXPECT_EQ(handle_request(a, b.identity, garbled).error(), kBadInvite) << "not a token";

  w.befriend(a, c);
  auto room = create_group(*a.engine, {c.identity}, "talk");
  ASSERT_TRUE(room.has_value());
  // This invite is signed again by A, so it passes the issuer check and the refusal comes from the
  // room: it exists but is not a server. An unknown room id gives the same error.
  EXPECT_EQ(handle_request(a, b.identity, request_with(resigned(a, *room), bx)).error(), EngineError::invalid_input("server"))
      << "a group conversation";
  EXPECT_EQ(handle_request(a, b.identity, request_with(resigned(a, Id16{0x77}), bx)).error(),
            EngineError::invalid_input("server"))
      << "no such room";

  ASSERT_TRUE(run_server_op(*a.engine, server, so::Ban{b.identity}).has_value());
  EXPECT_EQ(handle_request(a, b.identity, request_with(invite, bx)).error(), EngineError::not_permitted()) << "banned";
  // Every refusal above must return before anything is written, so the log has no Admit and the
  // store has neither marker nor grant.
  EXPECT_EQ(JoinWorld::admits(a, server), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, RequestFromAMemberRefreshesAQueuedWelcomeOrChangesNothing) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  const std::string token = w.invite(a, server);
  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  // With only the delivery route failing, the commit goes through. B is in the room while its
  // Welcome is still queued, which is the state the next block needs.
  w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::with_status(503));
  w.mailbox_pass(a);
  ASSERT_TRUE(JoinWorld::in_room(a, server, b));
  ASSERT_EQ(JoinWorld::entries(a, kOutboxNs), 1u);
  {
    SCOPED_TRACE("queued Welcome: the newest request's secret");
    // B is already a member, so the request starts no second admission; it only replaces the reply
    // secret in the grant that the queued Welcome will be sent with.
    ASSERT_TRUE(handle_request(a, b.identity, request_with(decode_invite(token), x25519_of(b), 9)).has_value());
    auto grant = a.with_session([&](UnlockedSession& s) { return get_join_grant(s, server, b.identity); });
    ASSERT_TRUE(grant.has_value() && grant->has_value());
    // Key32{9} is a 9 followed by zero bytes, the secret expected from passing 9 as the last
    // argument of request_with.
    const Key32 newest{9};
    EXPECT_TRUE(std::equal(newest.begin(), newest.end(), (**grant).reply_secret.span().begin()));
  }
  w.server->clear_faults();
  // B's own repeat carries the secret it published; the Welcome goes out.
  ASSERT_TRUE(join_server(*b.engine, token).has_value());
  w.run_passes();
  EXPECT_TRUE(JoinWorld::state(b, server).has_value());
  EXPECT_EQ(JoinWorld::entries(a, kOutboxNs), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
  {
    SCOPED_TRACE("a member with nothing queued");
    // With no Welcome waiting there is nothing to refresh. The call still succeeds, but it must
    // not create a grant, which nothing would clear away later.
    ASSERT_TRUE(handle_request(a, b.identity, request_with(decode_invite(token), x25519_of(b), 11)).has_value());
    EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
    EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  }
}

TEST(ServerJoining, RefusedCommitsAreRetriedAndFinishedByALaterPass) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  // The invite runs out before the admission is finished.
  auto token = create_invite(*a.engine, server, w.clock->now_unix_ms() + 60'000, 1);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(join_server(*b.engine, *token).has_value());
  // Every attempt claims one of B's key packages.
  JoinWorld::upload_packages(b, 4);

  // Four conflicts in a row are enough to use up the tries of one handle_request call. The
  // conflict then comes out as its error, while the marker and the grant stay for a later attempt.
  w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(4));
  EXPECT_EQ(handle_request(a, b.identity, request_with(decode_invite(*token), x25519_of(b))).error(),
            EngineError::relay(RelayErrorCode::kConflict));
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 1u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 1u);

  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503));
  // handle_request was called directly above, so the request that join_server posted is still in
  // A's mailbox. This pass works it for the first time and meets a 503.
  w.mailbox_pass(a);
  EXPECT_EQ(w.waiting(a), 1u) << "kept for a later pass";
  w.server->clear_faults();

  // The invite was good for 60,000 ms, so after 120,000 ms it has long expired. The admission
  // still finishes because it began in time and its marker is stored; a new request on this invite
  // would be refused.
  w.clock->advance(120'000);
  w.run_passes();
  EXPECT_EQ(JoinWorld::admits(a, server), 1u);
  EXPECT_TRUE(JoinWorld::in_room(a, server, b));
  EXPECT_TRUE(JoinWorld::state(b, server).has_value());
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, RetryDayRunningOutDropsTheGrantAndKeepsTheMarker) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503));
  w.mailbox_pass(a);
  ASSERT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 1u);
  // One millisecond past the retry period, with the commit route still failing, A gives up: the
  // request is acknowledged and no longer kept for another pass.
  w.clock->advance(kRetryDayMs + 1);
  w.mailbox_pass(a);
  w.server->clear_faults();
  EXPECT_EQ(w.waiting(a), 0u);
  // The grant goes because nobody is waiting for its reply secret any more. The marker stays
  // because the Admit is already in the log, and a later request from B can then be finished
  // without a second one.
  EXPECT_EQ(JoinWorld::entries(a, kAdmittingNamespace), 1u);
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, IssuerLosingTheInviteRightMidAdmissionLeavesNothing) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  // B needs the moderator role, since a plain member may not create invites.
  w.join_as_moderator(a, server, b);
  const std::string token = w.invite(b, server);
  ASSERT_FALSE(token.empty());

  // Right before B posts the Admit, A takes the role away: the Admit is
  // refused by the log and the admission ends without leftovers.
  w.ack_switches[&b]->before_group_post = [&] {
    EXPECT_TRUE(run_server_op(*a.engine, server, so::UnassignRole{b.identity, servers::kModeratorRole}).has_value());
  };
  const size_t admitted = JoinWorld::admits(b, server);  // B's own admission
  const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
  ASSERT_TRUE(join_server(*c.engine, token).has_value());
  w.mailbox_pass(b);
  // The second post proves that B got past its own permission check and sent the Admit, so it was
  // the log's order that decided: A's Unassign came first and made the Admit void.
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts + 2) << "A's Unassign, then B's Admit";
  EXPECT_EQ(w.waiting(b), 0u);
  // Compared with the earlier count and not with zero, because the log already holds the Admit
  // that brought B in.
  EXPECT_EQ(JoinWorld::admits(b, server), admitted);
  EXPECT_EQ(JoinWorld::entries(b, kAdmittingNamespace), 0u);
  EXPECT_EQ(JoinWorld::entries(b, kJoinGrantsNamespace), 0u);

  // Asking again finds the issuer without the right.
  ASSERT_TRUE(join_server(*c.engine, token).has_value());
  w.run_passes();
  EXPECT_FALSE(JoinWorld::in_room(a, server, c));
  EXPECT_EQ(JoinWorld::entries(b, kJoinGrantsNamespace), 0u);
}

TEST(ServerJoining, LogLongerThanANewcomerTakesIsRefused) {
  JoinWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = JoinWorld::create_server(a);
  // With a cap of 0 even the log of a server just created is too long for a newcomer.
  a.engine->set_newcomer_log_cap(0);
  ASSERT_TRUE(join_server(*b.engine, w.invite(a, server)).has_value());
  w.mailbox_pass(a);
  EXPECT_EQ(w.waiting(a), 0u);
  // The length is checked before the Admit is posted, so nobody is admitted who could not take the
  // log afterwards.
  EXPECT_EQ(JoinWorld::admits(a, server), 0u);
  EXPECT_FALSE(JoinWorld::in_room(a, server, b));
  EXPECT_EQ(JoinWorld::entries(a, kJoinGrantsNamespace), 0u);
  // Made friends first, so that the refusal below comes from the log cap and not from a missing
  // friendship.
  w.befriend(a, b);
  EXPECT_EQ(add_to_server(*a.engine, server, {b.identity}).error(), EngineError::not_permitted());
}

TEST(ServerJoining, AddToServerTakesFriendsStraightIn) {
  JoinWorld w(5);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  GroupMember& e = w[4];
  w.befriend(a, b);
  w.befriend(b, c);
  w.befriend(a, e);
  // A has asked D but D has not accepted, so D does not yet count as a friend and is refused
  // below.
  w.befriend(a, d, FriendState::kOutgoing, FriendState::kIncoming);
  const Id16 server = JoinWorld::create_server(a);

  // Faults of the list as a whole, such as oneself, an empty list or a banned identity, are
  // reported as "members". A person who is not a friend is reported as "member", and an unknown id
  // as "room".
  EXPECT_EQ(add_to_server(*a.engine, server, {a.identity}).error(), EngineError::invalid_input("members"));
  EXPECT_EQ(add_to_server(*a.engine, server, {}).error(), EngineError::invalid_input("members"));
  EXPECT_EQ(add_to_server(*a.engine, server, {d.identity}).error(), EngineError::invalid_input("member"));
  EXPECT_EQ(add_to_server(*a.engine, Id16{0x42}, {b.identity}).error(), EngineError::invalid_input("room"));
  ASSERT_TRUE(run_server_op(*a.engine, server, so::Ban{e.identity}).has_value());
  // One banned identity refuses the whole call. B, who could have been added alone, stays out too.
  EXPECT_EQ(add_to_server(*a.engine, server, {b.identity, e.identity}).error(), EngineError::invalid_input("members"));
  EXPECT_FALSE(JoinWorld::in_room(a, server, b)) << "nobody added";

  // The same identity given twice counts as one and is no error.
  ASSERT_TRUE(add_to_server(*a.engine, server, {b.identity, b.identity}).has_value());
  w.run_passes();
  EXPECT_TRUE(JoinWorld::state(b, server).has_value());
  // Adding a friend directly changes the group without writing an Admit to the server log; only
  // joins by invite are counted there.
  EXPECT_EQ(JoinWorld::admits(a, server), 0u);

  {
    SCOPED_TRACE("the invite right");
    EXPECT_EQ(add_to_server(*b.engine, server, {c.identity}).error(), EngineError::not_permitted());
    // B still lacks the right here, yet the error is the relay's and not not_permitted. The right
    // is therefore judged on a log that has just been brought up to date.
    w.server->set_fault(RouteId::kGetGroupMessages, FaultMode::dropped_connection());
    EXPECT_EQ(add_to_server(*b.engine, server, {c.identity}).error().kind(), EngineErrorKind::kRelayUnreachable)
        << "the catch-up fails before any check";
    w.server->clear_faults();
    ASSERT_TRUE(run_server_op(*a.engine, server, so::AssignRole{b.identity, servers::kModeratorRole}).has_value());
    w.run_passes();
    w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::with_status(503));
    // The add counts as done once the commit is through. A Welcome that cannot be delivered stays
    // in the outbox for a later flush and does not fail the call.
    EXPECT_TRUE(add_to_server(*b.engine, server, {c.identity}).has_value()) << "the Welcome waits";
    EXPECT_EQ(JoinWorld::entries(b, kOutboxNs), 1u);
    w.server->clear_faults();
  }
  {
    SCOPED_TRACE("not a server room");
    auto room = create_group(*a.engine, {b.identity}, "talk");
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(add_to_server(*a.engine, *room, {e.identity}).error(), EngineError::invalid_input("server"));
  }
}

// A stranger can sign an invite naming any server. What its crafter can do
// with the joiner's reply secret is pinned here: its direct message is not
// taken, its Welcome only for the server id the joiner asked for, and the
// log it hands over does not build that server, so the join is undone.
TEST(ServerJoining, ForgedInviteGivesItsCrafterNothingButAWelcomeThatFails) {
  JoinWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = JoinWorld::create_server(a);
  const Id16 own = JoinWorld::create_server(c, "Elsewhere");
  // C puts its own key in the invite and signs it, so the token is consistent in itself. B has no
  // copy of the server to compare it with, and the join therefore starts.
  const std::string forged = resigned_invite(c, decode_invite(w.invite(a, server)),
                                             [&](records::ServerInvite& i) { i.issuer_x25519 = x25519_of(c); });
  ASSERT_TRUE(join_server(*b.engine, forged).has_value());
  ASSERT_EQ(pending_join(b, server)->identity, c.identity);
  w.mailbox_pass(c);
  EXPECT_EQ(w.waiting(c), 0u) << "the crafter's own pass refuses the request";

  // Copied from B's record to stand for what C learns from the request. It has to be taken now,
  // because the aborted join below removes the pending join.
  const SecretArray<32> secret = pending_join(b, server)->reply_secret.clone();
  const Key32 bx = x25519_of(b);
  {
    SCOPED_TRACE("a direct message through the reply token");
    ASSERT_TRUE(locked(c, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
      Bytes sealed = ORV_TRY(envelope::seal_envelope(s.identity().keys.signing(), s.identity().device_id, b.identity,
                                                     bx, e.now_ms(), envelope::payload::DirectOp{}));
      // The reply secret is what lets C post to B's mailbox without being a friend, so the relay
      // accepts this delivery and the refusal is left to B's engine.
      auto posted = e.relay().post_mailbox_delivery({}, b.identity, relay::KeyRef(secret.span()), sealed);
      if (!posted) return Err(engine_error_from_relay(posted.error()));
      return Ok();
    }).has_value());
    // The message is dropped without an event, but it is still acknowledged, so it does not return
    // with each pass.
    for (const EngineEvent& e : w.mailbox_pass(b)) EXPECT_FALSE(std::holds_alternative<event::Message>(e));
    EXPECT_EQ(w.waiting(b), 0u);
  }

  // The crafter makes a room under A's server id, adds B to it and to its
  // own server, keeps grants for both, and hands over its own log as the
  // server's.
  JoinWorld::craft_server_welcome(c, server, b, bx, secret);
  JoinWorld::craft_server_welcome(c, own, b, bx, secret);
  ASSERT_TRUE(locked(c, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    storage::Store& store = *s.identity().store;
    const std::vector<records::ServerLogEntry> log = ORV_TRY(load_server_log(store, own));
    // Each entry keeps its bytes and its sequence number and is only stored under the other
    // server's id. Entry 2 of C's own server thus becomes entry 2 of the log that C hands over for
    // A's server.
    for (const records::ServerLogEntry& entry : log) {
      if (!store.kv_put(kServerLogNamespace, servers::id_seq_key(server, entry.seq), entry.to_versioned())) {
        return Err(EngineError::storage());
      }
    }
    return flush_group_outbox(e, s);
  }).has_value());
  EXPECT_EQ(JoinWorld::entries(c, kOutboxNs), 0u) << "both Welcomes delivered";

  // Cleared so that last_tokens below can only find a publication made during B's next pass.
  w.server->clear_recorded_requests();
  bool aborted = false;
  // The pass may return other events as well, so all are searched, and an abort counts only if it
  // names the server that B asked for.
  for (const EngineEvent& e : w.mailbox_pass(b)) {
    if (const auto* x = std::get_if<event::ServerJoinAborted>(&e)) aborted = aborted || x->server == server;
  }
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(has_group_record(b, server));
  EXPECT_FALSE(has_group_record(b, own)) << "no pending join for the crafter's own server";
  EXPECT_FALSE(JoinWorld::state(b, server).has_value());
  EXPECT_FALSE(pending_join(b, server).has_value());
  std::optional<relay::MailboxTokens> published = last_tokens(w);
  ASSERT_TRUE(published.has_value());
  // The published lists hold a token derived from the reply secret and not the secret itself, so
  // the token is derived the same way before the search.
  const Key32 reply = records::derive_bearer_token(secret.span());
  // As after a refused delivery, the token must be named as withdrawn and be gone from the valid
  // ones, which closes the way into B's mailbox that the invite had opened for C.
  EXPECT_NE(std::find(published->withdrawn.begin(), published->withdrawn.end(), reply), published->withdrawn.end());
  EXPECT_EQ(std::find(published->tokens.begin(), published->tokens.end(), reply), published->tokens.end());
}

}  // namespace
}  // namespace orv::engine::testing
