// The Trusted Friend handshake between real engines through the test relay
// on 127.0.0.1, with in-memory peer transports. Each side reads its mailbox
// with the engine's own mailbox pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/state/trust/trust_commands.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/records/signing.h"
#include "core/relay/records_error.h"
#include "core/trust/trust_seen.h"

namespace orv::engine {
namespace {

using test_relay::RouteId;
using testing::AccountsWorld;
using testing::FakeBinder;
using testing::FakePeerLink;
using testing::Installation;
using trust::TrustState;

// The tests run two or three of these in one AccountsWorld, so they share its relay and its clock.
// Moving the clock moves it for all of them.
struct Person {
  std::unique_ptr<Installation> inst;
  // Kept here as well as given to the engine, so that a test can count binds, look at the last
  // transport, and hand the same binder to the engine that comes up after a restart.
  std::shared_ptr<FakeBinder> binder = std::make_shared<FakeBinder>();
  Key32 identity{};
  Engine& engine() { return *inst->engine; }
};

// Binder and session work go in before the sign-up, because the sign-up already opens a session.
// For "bob" the sign-up gets "bob_acct" and "bob"; make_friends later finds him by the plain name.
Person join(AccountsWorld& w, const std::string& username) {
  Person p;
  p.inst = w.install();
  p.inst->engine->set_transport_binder(p.binder);
  // The real transport and trust halves, with the counting rest.
  p.inst->engine->set_session_work(std::make_shared<TrustSessionWork>(p.inst->work));
  testing::Account a = testing::sign_up_ok(*p.inst, username + "_acct", username);
  p.identity = a.session.identity;
  return p;
}

// Runs f with the session lock held until f has returned. The engine has to be unlocked, since the
// session is dereferenced without a check. The plain auto return type hands results back by value,
// so nothing f returns by reference outlives the lock as a reference.
template <typename F>
auto with_session(Person& p, F&& f) {
  SessionGuard guard = p.engine().lock_session();
  return f(**p.engine().unlocked_session(guard));
}

// Turns an event into a short string, so that a whole pass can be compared as one list. An event
// about anybody but the expected peer reads "someone" and fails that comparison instead of passing
// unnoticed.
std::string render(const EngineEvent& e, const Person& peer) {
  const auto* t = std::get_if<event::Trust>(&e);
  if (!t) return "other";
  const TrustEvent& ev = t->event;
  auto who = [&](const Key32& k) { return k == peer.identity ? std::string("peer") : std::string("someone"); };
  if (const auto* r = std::get_if<TrustEvent::IncomingRequest>(&ev.value)) {
    return "IncomingRequest " + who(r->warning.peer) + " " + std::string(r->warning.text_key);
  }
  if (const auto* m = std::get_if<TrustEvent::Mutual>(&ev.value)) return "Mutual " + who(m->peer);
  if (const auto* r = std::get_if<TrustEvent::Revoked>(&ev.value)) return "Revoked " + who(r->peer);
  if (const auto* o = std::get_if<TrustEvent::OwnStep>(&ev.value)) return "OwnStep " + who(o->peer);
  // The last kind is taken without a test. If TrustEvent gains another alternative, std::get
  // throws here until a branch for it is added above.
  return "AddressUpdated " + who(std::get<TrustEvent::AddressUpdated>(ev.value).peer);
}

// drain runs one real mailbox pass over p's mailbox and answers its events.
std::vector<std::string> drain(Person& p, const Person& peer) {
  auto events = process_inbox(p.engine(), {});
  EXPECT_TRUE(events.has_value()) << (events ? std::string() : std::string(events.error().code()));
  std::vector<std::string> out;
  // The failure is already recorded by the EXPECT, so the empty list cannot turn a failed pass
  // into a passing test, even where the caller expects no events.
  if (!events) return out;
  for (const EngineEvent& ev : *events) out.push_back(render(ev, peer));
  return out;
}

// Loads the ledger anew on each call, so a test compares what was saved and not a copy it still
// holds. Changes made to the returned ledger reach the engine only through save_trust_book.
trust::TrustLedger ledger_of(Person& p) {
  return with_session(p, [](UnlockedSession& s) { return *load_trust_book(s); });
}
TrustState state_of(Person& p, const Person& peer) {
  return trust::peer_trust_state(ledger_of(p).book, peer.identity);
}
// Not a pure read: ensure_transport starts the transport where none runs yet. A test that counts
// binds or expects no transport must not call this first.
Key32 endpoint_of(Person& p) {
  return with_session(p, [&](UnlockedSession& s) { return ensure_transport(p.engine(), s)->endpoint_key; });
}
// A session without a transport hub allows nobody, so false can mean either that the endpoint is
// refused or that no transport was started.
bool allows(Person& p, const Key32& endpoint) {
  return with_session(p, [&](UnlockedSession& s) {
    return s.transport_hub() && s.transport_hub()->is_allowed(endpoint);
  });
}
// Sends the bare message and leaves the sender's own ledger as it was. After a Revoke sent this
// way the peer ends the trust while the sender's book still holds it as mutual.
EngineResult<void> send(Person& p, const Person& to, records::TrustMessage m) {
  return with_session(p, [&](UnlockedSession& s) { return send_trust_envelope(p.engine(), s, to.identity, std::move(m)); });
}
// accept is what accepting after the warning does: AwaitingReciprocation,
// Accept with this side's token, save.
void accept(Person& p, const Person& from) {
  // A failed ASSERT in here leaves only this lambda. The calling test goes on, and shows the
  // failure again at its next check.
  with_session(p, [&](UnlockedSession& s) {
    auto ledger = *load_trust_book(s);
    // The ledger must hold an incoming request from this peer, otherwise there is no key. The key
    // is the one the token is then made for.
    auto key = trust::accept_incoming_request(ledger.book, from.identity);
    ASSERT_TRUE(key.has_value());
    auto token = make_trust_token(p.engine(), s, ledger.book, from.identity, *key);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(send_trust_envelope(p.engine(), s, from.identity, records::trust_message::Accept{*token}).has_value());
    // The save comes last because make_trust_token also changes the book: it moves last_issued_ms.
    // Saving earlier would lose that step, and a later token could get the same issue time.
    ASSERT_TRUE(save_trust_book(s, ledger).has_value());
  });
}
// The ask is recorded in the loaded copy, sent, and only then saved, so a send that fails leaves
// the stored ledger without it. record_outgoing_request must agree first, which is why
// request_afresh removes the old entry before it comes here.
void request(Person& p, const Person& to) {
  with_session(p, [&](UnlockedSession& s) {
    auto ledger = *load_trust_book(s);
    ASSERT_TRUE(trust::record_outgoing_request(ledger.book, to.identity));
    ASSERT_TRUE(send_trust_envelope(p.engine(), s, to.identity, records::trust_message::Request{}).has_value());
    ASSERT_TRUE(save_trust_book(s, ledger).has_value());
  });
}
// Counts from the start of the world, sign-ups and earlier steps included. Tests that want one
// step's share take a count before it and compare the difference.
size_t count(AccountsWorld& w, RouteId route) {
  size_t n = 0;
  for (const auto& r : w.server->recorded_requests()) n += r.route == route ? 1 : 0;
  return n;
}

// The second person has to be the one joined as "bob", because the request goes out by that name.
// Both mailboxes are read on the way, so that the friend events, rendered as "other", do not turn
// up in the exact lists a later drain is compared with.
void make_friends(AccountsWorld& w, Person& a, Person& b) {
  ASSERT_TRUE(send_friend_request(a.engine(), "bob").has_value());
  w.clock->advance(1);
  EXPECT_EQ(drain(b, a), (std::vector<std::string>{"other"}));
  ASSERT_TRUE(accept_friend_request(b.engine(), records::hex32_string(a.identity)).has_value());
  EXPECT_EQ(drain(a, b), (std::vector<std::string>{"other"}));
}

// told_mutual_in_turn: after an Accept, `first` is told the peer is mutual
// with the next delivery, then `second` with the one after.
void told_mutual_in_turn(AccountsWorld& w, Person& first, Person& second) {
  w.clock->advance(1);
  EXPECT_EQ(drain(first, second), (std::vector<std::string>{"Mutual peer"}));
  // The pass that told `first` also ran its token step, which sent the token it owed. That token
  // is what makes `second` mutual here, so the two drains cannot be swapped.
  w.clock->advance(1);
  EXPECT_EQ(drain(second, first), (std::vector<std::string>{"Mutual peer"}));
}

// Takes two people from no trust to mutual with three messages. The Request makes bob
// IncomingPending; his Accept carries his token and makes alice mutual; the token step of that
// same pass sends alice's Token, which makes bob mutual. Both mailboxes are read to the end, so
// the next drain starts empty.
void handshake(AccountsWorld& w, Person& alice, Person& bob) {
  request(alice, bob);
  EXPECT_EQ(state_of(alice, bob), TrustState::kOutgoingPending);
  w.clock->advance(1);
  EXPECT_EQ(drain(bob, alice),
            (std::vector<std::string>{"IncomingRequest peer trust.consent.exposes_ip_permanently"}));
  EXPECT_EQ(state_of(bob, alice), TrustState::kIncomingPending);
  accept(bob, alice);
  w.clock->advance(1);
  EXPECT_EQ(drain(alice, bob), (std::vector<std::string>{"Mutual peer"}));
  EXPECT_EQ(state_of(alice, bob), TrustState::kMutual);
  EXPECT_FALSE(ledger_of(alice).book.peers.at(bob.identity).token_owed) << "the token step sent it";
  w.clock->advance(1);
  EXPECT_EQ(drain(bob, alice), (std::vector<std::string>{"Mutual peer"}));
  EXPECT_EQ(state_of(bob, alice), TrustState::kMutual);
  // Mutual trust has to reach the transport too: each hub now lets in the other's endpoint key.
  EXPECT_TRUE(allows(alice, endpoint_of(bob)));
  EXPECT_TRUE(allows(bob, endpoint_of(alice)));
}

// Alice and Bob become mutual peers and Alice then revokes it; `door`
// gets the four bodies posted into request doors on the way: Request,
// Accept, Token, Revoke.
void trust_then_revoke(AccountsWorld& w, Person& alice, Person& bob, std::vector<Bytes>& door) {
  // The two must not be friends. Between friends the messages travel inside friend envelopes, and
  // no body would be found at the request door.
  handshake(w, alice, bob);
  w.clock->advance(1);
  // Only the message is sent, so alice's own book still has bob as mutual afterwards. A test that
  // lets her ask again goes through request_afresh for that reason.
  ASSERT_TRUE(send(alice, bob, records::trust_message::Revoke{}).has_value());
  ASSERT_EQ(drain(bob, alice), (std::vector<std::string>{"Revoked peer"}));
  for (const auto& r : w.server->recorded_requests()) {
    if (r.route == RouteId::kPostMailboxRequest) door.push_back(r.body);
  }
  // The tests pick bodies by position, door[0] for the Request, door[1] for the Accept and door[3]
  // for the Revoke, so one post more or less would make them replay the wrong message.
  ASSERT_EQ(door.size(), 4u);
}

// Anyone may post into the request door; the relay hands the bytes back.
void post_into_door(Person& from, Person& into, const Bytes& body) {
  // `from` only supplies the session that may post; the body goes in unchanged, still sealed by
  // whoever made it. So alice can put bob's old Accept back into her own mailbox.
  with_session(from, [&](UnlockedSession& s) {
    const identity::IdentityContext& id = s.identity();
    auto posted = with_token_retry(from.engine().session_cache(), {}, id.keys, id.device_id, [&](relay::KeyRef t) {
      return from.engine().relay().post_mailbox_request({}, t, into.identity, body);
    });
    ASSERT_TRUE(posted.has_value());
  });
}

// `from` forgets `to` and asks again: a newer Request.
void request_afresh(Person& from, Person& to) {
  // The removal is saved before request() loads the ledger again, so the new ask starts without an
  // entry for the peer. The peer is not told of the removal.
  with_session(from, [&](UnlockedSession& s) {
    auto ledger = *load_trust_book(s);
    trust::remove_trust_peer(ledger.book, to.identity);
    ASSERT_TRUE(save_trust_book(s, ledger).has_value());
  });
  request(from, to);
}

TEST(TrustOverRelay, HandshakeAsStrangersGoesThroughTheRequestDoor) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // Taken after both sign-ups, so that the comparison below covers the handshake alone.
  const size_t deliveries = count(w, RouteId::kPostMailboxDelivery);
  handshake(w, alice, bob);
  EXPECT_EQ(count(w, RouteId::kPostMailboxRequest), 3u);  // Request, Accept, Token
  EXPECT_EQ(count(w, RouteId::kPostMailboxDelivery), deliveries);
}

TEST(TrustOverRelay, HandshakeAsFriendsGoesInsideFriendEnvelopes) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  make_friends(w, alice, bob);
  // Both counts are taken after make_friends, which posts through the relay itself. What is left
  // is the handshake: nothing more at the request door and three deliveries, for Request, Accept
  // and Token.
  const size_t requests = count(w, RouteId::kPostMailboxRequest);
  const size_t deliveries = count(w, RouteId::kPostMailboxDelivery);
  handshake(w, alice, bob);
  EXPECT_EQ(count(w, RouteId::kPostMailboxRequest), requests);
  EXPECT_EQ(count(w, RouteId::kPostMailboxDelivery), deliveries + 3);
}

TEST(TrustOverRelay, CrossingRequestsEndMutual) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  request(alice, bob);
  // Both asks are posted before either side reads its mailbox, so each Request arrives at a peer
  // who has an ask of his own under way.
  request(bob, alice);
  w.clock->advance(1);
  EXPECT_EQ(drain(alice, bob).size(), 1u);
  EXPECT_EQ(drain(bob, alice).size(), 1u);
  accept(alice, bob);
  // bob asked too, so he takes the Accept and owes his token.
  told_mutual_in_turn(w, bob, alice);
  EXPECT_EQ(state_of(alice, bob), TrustState::kMutual);
  EXPECT_EQ(state_of(bob, alice), TrustState::kMutual);
}

TEST(TrustOverRelay, RevokeIsHeardAndClosesLinks) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  handshake(w, alice, bob);
  // Stands for an open connection from alice. It carries her endpoint key, which is how bob's hub
  // can tell that the link belongs to the peer whose trust ends.
  auto link = std::make_shared<FakePeerLink>(endpoint_of(alice));
  with_session(bob, [&](UnlockedSession& s) { s.transport_hub()->register_link(link); });
  w.clock->advance(1);
  ASSERT_TRUE(send(alice, bob, records::trust_message::Revoke{}).has_value());
  EXPECT_EQ(drain(bob, alice), (std::vector<std::string>{"Revoked peer"}));
  EXPECT_EQ(state_of(bob, alice), TrustState::kNone);
  EXPECT_EQ(link->close_reason(), "trust revoked");
  EXPECT_FALSE(allows(bob, endpoint_of(alice)));
}

TEST(TrustOverRelay, ReplayedMessagesChangeNothingAndNewerOnesApply) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  std::vector<Bytes> door;
  ASSERT_NO_FATAL_FAILURE(trust_then_revoke(w, alice, bob, door));
  const Bytes old_request = door[0], old_accept = door[1], old_revoke = door[3];
  auto replay = [&](Person& into, const Bytes& body) { post_into_door(alice, into, body); };

  // The Request is genuine and bob's book no longer trusts alice, so the state alone would let it
  // in as a new ask. What stops it is the replay record, which has to outlive the Revoke.
  replay(bob, old_request);
  EXPECT_EQ(drain(bob, alice), std::vector<std::string>{});
  EXPECT_EQ(state_of(bob, alice), TrustState::kNone);

  // A newer Request applies; the old Accept cannot complete it, nor the old
  // Revoke end it.
  w.clock->advance(1);
  // Sent one millisecond after the Revoke, and that makes it newer than everything bob has taken
  // from alice.
  request_afresh(alice, bob);
  EXPECT_EQ(drain(bob, alice).size(), 1u);
  EXPECT_EQ(state_of(bob, alice), TrustState::kIncomingPending);
  const auto alice_before = ledger_of(alice);
  // Alice is now waiting for an answer, the state in which an Accept would count. The whole ledger
  // is compared, so a refused message must leave the replay record unmoved as well as the state.
  replay(alice, old_accept);
  EXPECT_EQ(drain(alice, bob), std::vector<std::string>{});
  EXPECT_EQ(ledger_of(alice), alice_before);
  replay(bob, old_revoke);
  EXPECT_EQ(drain(bob, alice), std::vector<std::string>{});
  EXPECT_EQ(state_of(bob, alice), TrustState::kIncomingPending);
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// An issue time is the clock's time or one more than the last issued, whichever is greater. With
// the clock at now, the first token gets now and the second now + 1; with the clock set back
// 10,000 ms the third still gets now + 2. Without this a peer could not tell the newer of two
// tokens.
TEST(TrustUpkeep, IssuedMsClimbsOnAFrozenOrBackwardClock) {
  testing::AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  const Key32 bob_x = with_session(bob, [](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  with_session(alice, [&](UnlockedSession& s) {
    // A book of the test's own, not saved. Nothing was issued from it yet, so the first token
    // takes the clock's time.
    trust::TrustBook book;
    book.owner = alice.identity;
    const uint64_t now = alice.engine().now_ms();
    ASSERT_TRUE(make_trust_token(alice.engine(), s, book, bob.identity, bob_x).has_value());
    EXPECT_EQ(book.last_issued_ms, now);
    ASSERT_TRUE(make_trust_token(alice.engine(), s, book, bob.identity, bob_x).has_value());
    EXPECT_EQ(book.last_issued_ms, now + 1);
    w.clock->set(now - 10'000);
    ASSERT_TRUE(make_trust_token(alice.engine(), s, book, bob.identity, bob_x).has_value());
    EXPECT_EQ(book.last_issued_ms, now + 2);
  });
}

TEST(TrustUpkeep, ResumeWithNoMutualPeerStartsAndWritesNothing) {
  testing::AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // An unanswered ask leaves bob OutgoingPending, so alice has an entry in her book but no mutual
  // peer, and resume_trust has nobody to renew an address for.
  request(alice, bob);
  const auto before = ledger_of(alice);
  with_session(alice, [&](UnlockedSession& s) {
    resume_trust(alice.engine(), s);
    EXPECT_FALSE(transport_running(s));
  });
  EXPECT_EQ(alice.binder->binds(), 0);
  EXPECT_EQ(ledger_of(alice), before);
}

TEST(TrustUpkeep, ResumeSendsEachMutualPeerOneNewerToken) {
  testing::AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  Person carol = join(w, "carol");
  handshake(w, alice, bob);
  handshake(w, alice, carol);
  // Read after both handshakes, so that it covers the tokens they issued. The resume issues two
  // more, and each raises the value by at least one even on a frozen clock, hence before + 2.
  const auto before = ledger_of(alice).book.last_issued_ms;
  w.clock->advance(1);
  with_session(alice, [&](UnlockedSession& s) { resume_trust(alice.engine(), s); });
  EXPECT_GE(ledger_of(alice).book.last_issued_ms, before + 2);
  for (const auto& [peer, e] : ledger_of(alice).book.peers) EXPECT_FALSE(e.token_owed);
  w.clock->advance(1);
  EXPECT_EQ(drain(bob, alice), (std::vector<std::string>{"AddressUpdated peer"}));
  EXPECT_EQ(drain(carol, alice), (std::vector<std::string>{"AddressUpdated peer"}));
  // Each peer gets a token of its own with its own issue time. Equal times would mean that the
  // second token did not move last_issued_ms.
  const uint64_t b = ledger_of(bob).book.peers.at(alice.identity).peer_capability->body.issued_at;
  const uint64_t c = ledger_of(carol).book.peers.at(alice.identity).peer_capability->body.issued_at;
  EXPECT_NE(b, c);
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

TEST(TrustCommands, RefusalsAndRevokeWithTheRelayDown) {
  testing::AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // Both commands are refused for the state they meet: nobody can ask for their own trust, and bob
  // has sent no request that alice could accept.
  EXPECT_EQ(request_trust(alice.engine(), alice.identity).error(), EngineError::invalid_input("trust state"));
  EXPECT_EQ(accept_trust(alice.engine(), bob.identity).error(), EngineError::invalid_input("trust state"));
  ASSERT_EQ(*request_trust(alice.engine(), bob.identity), TrustState::kOutgoingPending);
  w.clock->advance(1);
  ASSERT_EQ(drain(bob, alice).size(), 1u);
  auto pending = pending_trust_warnings(bob.engine());
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].peer, alice.identity);
  // With alice's request pending, bob's way to trust her is to accept it; a request from his side
  // is refused.
  EXPECT_EQ(request_trust(bob.engine(), alice.identity).error(), EngineError::invalid_input("trust state"));
  // Bob is not mutual yet: his token has gone out with the Accept, but he still waits for alice's.
  EXPECT_EQ(*accept_trust(bob.engine(), alice.identity), TrustState::kAwaitingReciprocation);
  w.clock->advance(1);
  ASSERT_EQ(drain(alice, bob), (std::vector<std::string>{"Mutual peer"}));
  auto link = std::make_shared<FakePeerLink>(endpoint_of(bob));
  with_session(alice, [&](UnlockedSession& s) { s.transport_hub()->register_link(link); });
  // No for_times here, so posts to the request door go on failing. The revoke below must still
  // succeed, end the trust in alice's book and close the open link without the relay having taken
  // anything.
  w.server->set_fault(RouteId::kPostMailboxRequest, test_relay::FaultMode::dropped_connection());
  EXPECT_TRUE(revoke_trust(alice.engine(), bob.identity).has_value());
  EXPECT_EQ(*trust_state_of(alice.engine(), bob.identity), TrustState::kNone);
  EXPECT_EQ(link->close_reason(), "trust revoked");
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// owe_both makes alice owe her token to bob and carol, who are both Mutual.
void owe_both(Person& alice) {
  // Needs both handshakes done, since only mutual peers are marked. The next mailbox pass then has
  // two tokens to send.
  with_session(alice, [](UnlockedSession& s) {
    auto ledger = *load_trust_book(s);
    trust::owe_all_mutual_tokens(ledger.book);
    ASSERT_TRUE(save_trust_book(s, ledger).has_value());
  });
}

// at() throws for a peer without an entry, so this can be asked only of peers the book still
// holds.
bool owed(Person& p, const Person& peer) { return ledger_of(p).book.peers.at(peer.identity).token_owed; }

TEST(TrustTokenStep, AnUnreachableRelayStopsItARefusalDoesNot) {
  struct Case {
    const char* why;
    test_relay::FaultMode fault;
    // Whether the token step goes on to the second peer after the first one failed.
    bool second_tried;
  };
  const Case cases[] = {
      {"a dropped connection: the relay is found unreachable",
       test_relay::FaultMode::dropped_connection().for_times(1), false},
      {"a refusal: the relay answered",
       test_relay::FaultMode::with_status(400, relay::encode_refusal(records::RelayErrorCode::kInvalidRequest, "no"))
           .for_times(1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    Person carol = join(w, "carol");
    handshake(w, alice, bob);
    handshake(w, alice, carol);
    owe_both(alice);
    // The token step goes through the peers in the order of their identity keys, and those differ
    // from run to run. The test works out who comes first instead of assuming bob.
    const bool bob_first = bob.identity < carol.identity;
    Person& first = bob_first ? bob : carol;
    Person& second = bob_first ? carol : bob;
    // The handshakes posted to the same route, so only the difference counts: one post where the
    // dropped connection stops the step, two where the refusal lets it go on to the second peer.
    const uint64_t posts = w.requests(RouteId::kPostMailboxRequest);
    w.server->set_fault(RouteId::kPostMailboxRequest, c.fault);
    // Alice's mailbox is empty and the token step runs all the same. A token that could not be
    // sent is no event for the user.
    EXPECT_EQ(drain(alice, bob), std::vector<std::string>{});
    EXPECT_TRUE(owed(alice, first)) << "a failed peer stays owed";
    EXPECT_EQ(owed(alice, second), !c.second_tried);
    EXPECT_EQ(w.requests(RouteId::kPostMailboxRequest), posts + (c.second_tried ? 2u : 1u));
    // The next pass that reaches the relay sends what is still owed.
    EXPECT_EQ(drain(alice, bob), std::vector<std::string>{});
    // The fault was good for one post and is used up, so this pass gets through to whoever was
    // still owed.
    EXPECT_FALSE(owed(alice, first));
    EXPECT_FALSE(owed(alice, second));
    w.clock->advance(1);
    // Exactly one event: the failed post delivered nothing, and the retry did not send twice.
    EXPECT_EQ(drain(first, alice), (std::vector<std::string>{"AddressUpdated peer"}));
  }
}

TEST(TrustLifecycle, LockClosesTheTransportAndUnlockRenewsTheAddress) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  handshake(w, alice, bob);
  auto link = std::make_shared<FakePeerLink>(endpoint_of(bob));
  with_session(alice, [&](UnlockedSession& s) { s.transport_hub()->register_link(link); });
  // The test's own reference keeps the old transport readable after the lock has made the engine
  // let go of it.
  const std::shared_ptr<testing::FakePeerTransport> endpoint = alice.binder->last();
  ASSERT_NE(endpoint, nullptr);

  lock_engine(alice.engine());
  EXPECT_TRUE(link->is_closed());
  EXPECT_TRUE(endpoint->closed());
  // Read after the lock, so that the one bind added below is the unlock's.
  const int binds = alice.binder->binds();

  w.clock->advance(1);
  ASSERT_TRUE(unlock_engine(alice.engine(), testing::pw("correct horse")).has_value());
  EXPECT_EQ(alice.binder->binds(), binds + 1) << "a fresh endpoint for the new session";
  EXPECT_FALSE(alice.binder->last()->closed());
  EXPECT_EQ(alice.binder->last()->endpoint_address().endpoint_key, endpoint->endpoint_address().endpoint_key)
      << "the same seed and device give the same endpoint key";
  EXPECT_FALSE(owed(alice, bob)) << "the unlock sent the new token";
  w.clock->advance(1);
  EXPECT_EQ(drain(bob, alice), (std::vector<std::string>{"AddressUpdated peer"}));
  // Bob has sent nothing since the lock, so the new session's hub must have taken his endpoint
  // from the saved book.
  EXPECT_TRUE(allows(alice, endpoint_of(bob)));
}

TEST(TrustLifecycle, ASwitchedToIdentityStartsWithAHubOfItsOwn) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  handshake(w, alice, bob);
  const std::shared_ptr<testing::FakePeerTransport> endpoint = alice.binder->last();
  auto other = create_identity(alice.engine(), "alice_two");
  ASSERT_TRUE(other.has_value()) << other.error().code();
  ASSERT_TRUE(switch_identity(alice.engine(), other->index).has_value());
  // The old identity's endpoint must not stay open under the new one, or its peers could still
  // reach this device through it.
  EXPECT_TRUE(endpoint->closed());
  with_session(alice, [&](UnlockedSession& s) {
    EXPECT_FALSE(transport_running(s)) << "no Mutual peer: nothing started";
    auto address = ensure_transport(alice.engine(), s);
    ASSERT_TRUE(address.has_value());
    EXPECT_NE(address->endpoint_key, endpoint->endpoint_address().endpoint_key);
  });
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// The store counts the damaged rows it has met since it was opened. A restart begins at 0 again,
// so a count of 0 after one shows that the damaged row is no longer there.
uint64_t damage_met(Person& p) {
  return with_session(p, [](UnlockedSession& s) { return s.identity().store->damage_met(); });
}

// One damaged row of the ledger costs only what it held: the commands, the
// pass and a restart go on, the row is counted once, and a lost entry is
// had again by the user's steps.
TEST(DamagedTrustRows, OneCostsOnlyWhatItHeldAndIsCountedOnce) {
  struct Case {
    const char* name;
    std::string_view key;
    TrustState after;  // alice's state for bob once the row is damaged
    uint32_t lost;     // the kinds told with the damage
  };
  const Case cases[] = {
      {"book: the entries", trust::kTrustBookKey, TrustState::kNone,
       storage::lost_bit(storage::LostKind::kTrustedFriends)},
      {"replay record: nothing the book holds", trust::kTrustSeenKey, TrustState::kMutual, 0},
      {"other devices' capabilities: nothing the book holds", trust::kTrustDevicesKey, TrustState::kMutual, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    handshake(w, alice, bob);
    ASSERT_EQ(damage_met(alice), 0u);
    // The row's index has to be asked from the open store; the damage is then done to the database
    // file directly, while the engine is running.
    const storage::Index row = with_session(alice, [&](UnlockedSession& s) {
      return s.identity().store->kv_key_index(trust::kTrustNamespace, as_bytes(c.key));
    });
    testing::damage_kv_row(alice.inst->file(storage::Store::db_file_name(0)), row);

    // The first read after the damage. It meets the row, counts it and drops it, so the commands
    // that follow load a ledger without it and the count stays at 1.
    auto state = trust_state_of(alice.engine(), bob.identity);
    ASSERT_TRUE(state.has_value()) << "never the store-damage error for good";
    EXPECT_EQ(*state, c.after);
    EXPECT_EQ(damage_met(alice), 1u) << "counted";
    ASSERT_TRUE(pending_trust_warnings(alice.engine()).has_value());
    EXPECT_EQ(damage_met(alice), 1u) << "once: the row went when it was met";
    // Runs one mailbox pass and keeps only its account notices. Each call is a further pass, so a
    // second call shows whether the same damage is told again.
    auto told = [&] {
      auto pass = process_inbox(alice.engine(), {});
      EXPECT_TRUE(pass.has_value());
      std::vector<event::AccountNotice> out;
      for (const EngineEvent& e : pass ? *pass : std::vector<EngineEvent>{}) {
        if (const auto* n = std::get_if<event::AccountNotice>(&e)) out.push_back(*n);
      }
      return out;
    };
    const std::vector<event::AccountNotice> first = told();
    ASSERT_EQ(first.size(), 1u) << "told as damage";
    EXPECT_EQ(first[0].notice, AccountNotice::kStoreDamaged);
    EXPECT_EQ(first[0].lost, c.lost) << "what cannot be made again is told by kind, the rest not";
    EXPECT_TRUE(told().empty()) << "told once";
    // The notice is told once, but the session keeps the lost kinds until the restart further
    // down, where they read 0.
    EXPECT_EQ(with_session(alice, [](UnlockedSession& s) { return session_info(s).lost; }), c.lost)
        << "and carried by the session's answers";
    EXPECT_EQ(damage_met(alice), 1u);

    // Only the damaged book loses the entry for bob. The other two rows leave both sides mutual,
    // and the checks after this block hold for them as they are.
    if (c.after == TrustState::kNone) {
      // Bob still trusts alice, so ending trust first lets the new ask
      // through; then the handshake runs again by the user's commands.
      ASSERT_TRUE(revoke_trust(alice.engine(), bob.identity).has_value());
      w.clock->advance(1);
      EXPECT_EQ(drain(bob, alice), (std::vector<std::string>{"Revoked peer"}));
      auto asked = request_trust(alice.engine(), bob.identity);
      ASSERT_TRUE(asked.has_value());
      EXPECT_EQ(*asked, TrustState::kOutgoingPending);
      w.clock->advance(1);
      EXPECT_EQ(drain(bob, alice),
                (std::vector<std::string>{"IncomingRequest peer trust.consent.exposes_ip_permanently"}));
      ASSERT_TRUE(accept_trust(bob.engine(), alice.identity).has_value());
      told_mutual_in_turn(w, alice, bob);
    }
    EXPECT_EQ(state_of(alice, bob), TrustState::kMutual);
    EXPECT_EQ(state_of(bob, alice), TrustState::kMutual);
    EXPECT_TRUE(allows(alice, endpoint_of(bob)));

    // The restarted engine comes up without the binder and the session work, so both are set again
    // before the unlock, which already uses them.
    w.restart(*alice.inst);
    alice.engine().set_transport_binder(alice.binder);
    alice.engine().set_session_work(std::make_shared<TrustSessionWork>(alice.inst->work));
    ASSERT_TRUE(unlock_engine(alice.engine(), testing::pw("correct horse")).has_value());
    EXPECT_EQ(damage_met(alice), 0u) << "the damaged row is gone after a restart";
    EXPECT_EQ(with_session(alice, [](UnlockedSession& s) { return session_info(s); }).lost, 0u)
        << "the kinds go with the notice";
    EXPECT_EQ(state_of(alice, bob), TrustState::kMutual);
    w.clock->advance(1);
    ASSERT_TRUE(process_inbox(alice.engine(), {}).has_value());
    EXPECT_EQ(damage_met(alice), 0u);
  }
}

// A damaged kept step names nothing to send: it is counted at the unlock
// that meets it and dropped there, so no later pass or unlock counts it
// again, and the user can ask again.
TEST(DamagedTrustRows, AKeptStepIsCountedOnceAndAskingAgainWorks) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  auto restart = [&] {
    w.restart(*alice.inst);
    alice.engine().set_transport_binder(alice.binder);
    alice.engine().set_session_work(std::make_shared<TrustSessionWork>(alice.inst->work));
    ASSERT_TRUE(unlock_engine(alice.engine(), testing::pw("correct horse")).has_value());
  };
  // The relay refuses the post, yet request_trust succeeds: the ask is in the book, and the unsent
  // step is kept in the store to be tried later.
  w.server->set_fault(RouteId::kPostMailboxRequest, test_relay::FaultMode::with_status(503));
  ASSERT_TRUE(request_trust(alice.engine(), bob.identity).has_value());
  // Kept steps are stored under the peer's identity, so this is the row of the one step meant for
  // bob.
  const storage::Index row = with_session(alice, [&](UnlockedSession& s) {
    return s.identity().store->kv_key_index(kKeptTrustStepsNs, bob.identity);
  });
  testing::damage_kv_row(alice.inst->file(storage::Store::db_file_name(0)), row);
  // The relay works again from here on. That bob hears nothing later is therefore due to the
  // dropped step and not to the fault.
  w.server->clear_fault(RouteId::kPostMailboxRequest);
  // A kept step waits between its tries. Going past the longest wait makes it due, so that the
  // unlock surely reads the damaged row.
  w.clock->advance(kKeptTrustLongestWaitMs);
  restart();
  EXPECT_EQ(damage_met(alice), 1u) << "met and counted by the unlock's try";
  EXPECT_EQ(with_session(alice, [](UnlockedSession& s) { return session_info(s).lost; }),
            storage::lost_bit(storage::LostKind::kUnsentStep))
      << "told as a step not sent";
  ASSERT_TRUE(process_inbox(alice.engine(), {}).has_value());
  EXPECT_EQ(damage_met(alice), 1u);
  // Past the longest wait once more: a row that was still there would be due and counted again, so
  // the 0 below means that it is gone.
  w.clock->advance(kKeptTrustLongestWaitMs);
  restart();
  EXPECT_EQ(damage_met(alice), 0u) << "not met again: it was dropped";
  EXPECT_TRUE(drain(bob, alice).empty()) << "the damaged step was not sent";
  EXPECT_EQ(state_of(alice, bob), TrustState::kOutgoingPending) << "the book keeps the ask";
  // Asking while the earlier ask is still pending is allowed and sends a new Request, which is how
  // the user recovers from the lost step.
  ASSERT_EQ(*request_trust(alice.engine(), bob.identity), TrustState::kOutgoingPending);
  w.clock->advance(1);
  EXPECT_EQ(drain(bob, alice),
            (std::vector<std::string>{"IncomingRequest peer trust.consent.exposes_ip_permanently"}));
  EXPECT_EQ(damage_met(alice), 0u);
}

// A damaged replay record loses what it held of every peer; a step the
// relay hands back from before the damage must not read as fresh. The
// floor the damage leaves refuses it, after a restart as well, and a step
// sent after it applies.
TEST(DamagedTrustRows, ALostReplayRecordStillRefusesOldStepsAndTakesNewOnes) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  std::vector<Bytes> door;
  ASSERT_NO_FATAL_FAILURE(trust_then_revoke(w, alice, bob, door));
  const Bytes old_request = door[0];
  auto replay = [&](const Bytes& body) { post_into_door(alice, bob, body); };

  const storage::Index row = with_session(bob, [&](UnlockedSession& s) {
    return s.identity().store->kv_key_index(trust::kTrustNamespace, as_bytes(trust::kTrustSeenKey));
  });
  testing::damage_kv_row(bob.inst->file(storage::Store::db_file_name(0)), row);
  w.clock->advance(1);
  // The first read after the damage, and the one that counts it. Alice's Revoke was taken before,
  // so bob has no entry for her and only the replay protection can refuse her old Request.
  ASSERT_EQ(state_of(bob, alice), TrustState::kNone);
  EXPECT_EQ(damage_met(bob), 1u) << "met";
  // The restart comes before any old step reaches bob, so what refuses them must come from the
  // store and not from the memory of the session that met the damage.
  w.restart(*bob.inst);
  bob.engine().set_transport_binder(bob.binder);
  bob.engine().set_session_work(std::make_shared<TrustSessionWork>(bob.inst->work));
  ASSERT_TRUE(unlock_engine(bob.engine(), testing::pw("correct horse")).has_value());

  w.clock->advance(1);
  replay(old_request);
  EXPECT_EQ(drain(bob, alice), std::vector<std::string>{}) << "the old Request is refused";
  EXPECT_EQ(state_of(bob, alice), TrustState::kNone);
  w.clock->advance(1);
  replay(old_request);
  EXPECT_EQ(drain(bob, alice), std::vector<std::string>{}) << "again";

  // The floor stands the clock allowance past the first step after the
  // damage: a step the lost record took from a peer whose clock ran ahead
  // is refused too.
  w.clock->advance(trust::kTrustClockAllowanceMs - 2);
  // Call the clock at the first replay T and the allowance A. The second replay came at T + 1, and
  // A - 2 more gives T + A - 1, still below the floor. The advance by 2 that follows gives T + A +
  // 1, just above it.
  request_afresh(alice, bob);
  EXPECT_EQ(drain(bob, alice), std::vector<std::string>{}) << "a step sent up to the allowance after the floor is set";
  w.clock->advance(2);
  // The refused ask still stands in alice's own book, so she has to forget bob once more before a
  // newer Request can go out.
  request_afresh(alice, bob);
  EXPECT_EQ(drain(bob, alice).size(), 1u) << "a step sent after the floor applies";
  EXPECT_EQ(state_of(bob, alice), TrustState::kIncomingPending);
}

}  // namespace
}  // namespace orv::engine
