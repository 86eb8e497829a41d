// Friendships between real engines through the test relay on 127.0.0.1:
// each engine signs up for real, the friend commands run as the page calls
// them, and each side's mailbox is read with the relay API and handed to
// receive_friend_payload as the mailbox pass does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/incoming.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/accounts_world.h"
#include "core/records/signing.h"
#include "core/relay/records_error.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::AccountsWorld;
using testing::Installation;

// One test user: an installation with its own engine, plus the identity and username the relay
// knows the user by. The struct owns the installation, so references taken from engine() are valid
// only while the Person lives.
struct Person {
  std::unique_ptr<Installation> inst;
  Key32 identity{};
  std::string username;
  Engine& engine() { return *inst->engine; }
  // Gives the identity in the text form that accept_friend_request and remove_friend take as their
  // argument, the way the page would pass it.
  std::string hex() const { return records::hex32_string(identity); }
};

// Creates a fresh installation and signs it up. The identity is copied from the session that
// sign-up returns, so tests can name the person to other engines without opening this one's
// session again.
Person join(AccountsWorld& w, const std::string& username) {
  Person p;
  p.inst = w.install();
  testing::Account a = testing::sign_up_ok(*p.inst, username + "_acct", username);
  p.identity = a.session.identity;
  p.username = username;
  return p;
}

// Turns an event into a short string so that a whole pass can be compared with a list of expected
// strings. Only a request carries its username along. An unexpected event becomes "other" with its
// variant index, so it fails the comparison instead of being dropped.
std::string render(const EngineEvent& e) {
  if (const auto* r = std::get_if<event::FriendRequest>(&e)) return "FriendRequest " + r->username;
  if (std::holds_alternative<event::FriendAccepted>(e)) return "FriendAccepted";
  if (std::holds_alternative<event::FriendRemoved>(e)) return "FriendRemoved";
  return "other " + std::to_string(e.index());
}

// Runs f on the engine's unlocked session and returns its result by value, since plain auto drops
// references. The engine must be unlocked, because the session is dereferenced without a check.
template <typename F>
auto with_session(Person& p, F&& f) {
  // The guard has to stay in scope until f has returned, because the session is reached through
  // it. Merging this into the next line would change how long the lock is held.
  SessionGuard guard = p.engine().lock_session();
  return f(**p.engine().unlocked_session(guard));
}

// drain reads the whole mailbox as the mailbox pass does: every item that
// opens goes to receive_friend_payload, what succeeded (or does not open)
// is acknowledged, the token list is published when it changed or is out
// of date, and the gathered events are emitted. It answers the events.
std::vector<std::string> drain(Person& p) {
  std::vector<std::string> out;
  // The lambda returns void because the ASSERT macros need that. A failed ASSERT therefore leaves
  // only the lambda: the test is marked failed, but drain still returns the events gathered so far
  // and the caller goes on.
  with_session(p, [&](UnlockedSession& s) {
    Engine& e = p.engine();
    const identity::IdentityContext& id = s.identity();
    auto token = e.session_cache().relay_session_token({}, id.keys, id.device_id, false);
    ASSERT_TRUE(token.has_value());
    auto items = e.relay().get_mailbox({}, relay::KeyRef(token->span()), 0);
    ASSERT_TRUE(items.has_value()) << relay::to_string(items.error());
    // One FriendPass spans all items of this read. receive_friend_payload collects events and the
    // tokens_changed flag in it, so tokens are published at most once, after the loop, however
    // many items changed them.
    FriendPass pass;
    std::vector<uint64_t> acks;
    for (relay::MailboxItem& item : items->items) {
      auto body = envelope::open_envelope(id.keys.identity_key(), id.keys.x25519_secret(),
                                          e.now_ms(), item.body);
      if (!body) {
        acks.push_back(item.sequence);
        continue;
      }
      // A false answer leaves the sequence out of acks, so the relay serves the item again at the
      // next drain. AnUnreachableNameCheckKeepsTheItemForLater depends on this.
      if (receive_friend_payload(e, s, pass, std::move(body).value()))
        acks.push_back(item.sequence);
    }
    if (!acks.empty()) {
      ASSERT_TRUE(e.relay().post_mailbox_ack({}, relay::KeyRef(token->span()), acks).has_value());
    }
    // Publishing is what makes the relay stop honouring a token this side has dropped while
    // reading. Without this step, the tests that expect kUnauthorized for an old token after the
    // holder's pass would still see the delivery accepted.
    if (pass.tokens_changed || mailbox_tokens_out_of_date(*id.store)) {
      ASSERT_TRUE(publish_mailbox_tokens(e, s).has_value());
    }
    for (EngineEvent& ev : pass.events) {
      // The event is rendered before it is emitted, because the next line moves it away.
      out.push_back(render(ev));
      emit_engine_event(e, std::move(ev));
    }
  });
  return out;
}

// listing renders the friend list as "username:state" in its order.
std::string listing(Person& p) {
  // On failure the error code becomes the text, so a locked engine gives "error locked" and cannot
  // be mistaken for an empty list, which gives "".
  auto items = friend_list(p.engine());
  if (!items) return "error " + std::string(items.error().code());
  std::string out;
  for (const FriendListItem& i : *items) {
    if (!out.empty()) out += " ";
    // The state is printed as its enum number, and the expectations in this file rely on these
    // values: 0 is a request sent, 1 a request received and waiting, 2 friends. Renumbering
    // FriendState would break them.
    out += i.username + ":" + std::to_string(static_cast<int>(i.state));
  }
  return out;
}

// Reads one stored entry, or nullopt when the store has none. It returns a copy, so a test can
// keep it as a snapshot and compare it with the entry after later steps.
std::optional<FriendEntry> entry_of(Person& p, const Key32& who) {
  return with_session(p,
                      [&](UnlockedSession& s) { return *load_friend(*s.identity().store, who); });
}

// deliver_with posts a FriendRemove from p into to's mailbox under the
// given token; the relay's verdict decides.
EngineResult<void> deliver_with(Person& p, Person& to, const Key32& token) {
  // The entry is built by hand and never saved, so neither side's friend list plays a part and the
  // outcome tells whether the token is honoured. A delivery that succeeds does leave a
  // FriendRemove in the receiver's mailbox, which a later drain would read.
  return with_session(p, [&](UnlockedSession& s) {
    FriendEntry e;
    e.identity = to.identity;
    e.x25519_key =
        with_session(to, [](UnlockedSession& t) { return t.identity().keys.x25519_public_key(); });
    e.send_token = token;
    return deliver_to_friend(p.engine(), s, e, envelope::payload::FriendRemove{});
  });
}

TEST(FriendsOverRelay, AWholeFriendshipAskAcceptRemove) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // The subscription is made before anything happens, so that the event drain emits on alice's
  // engine can be heard further down.
  auto sub = subscribe_engine_events(alice.engine());

  // The blanks and the capital letter are deliberate: "  Bob " has to be trimmed and matched
  // without regard to case, and the entry then carries the registered name "bob".
  auto sent = send_friend_request(alice.engine(), "  Bob ");
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->username, "bob");
  EXPECT_EQ(sent->state, FriendState::kOutgoing);
  EXPECT_EQ(listing(alice), "bob:0");

  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
  EXPECT_EQ(listing(bob), "alice:1");
  // The same request is not offered twice: the item was acknowledged.
  EXPECT_EQ(drain(bob), std::vector<std::string>{});

  auto accepted = accept_friend_request(bob.engine(), alice.hex());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->state, FriendState::kFriends);
  EXPECT_EQ(listing(bob), "alice:2");

  // Bob's accept changed only his own list; alice's entry stays outgoing until her pass reads the
  // acceptance from her mailbox.
  EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
  EXPECT_EQ(listing(alice), "bob:2");
  auto heard = sub.try_recv();
  ASSERT_TRUE(heard.has_value());
  ASSERT_EQ(heard->index(), 0u);
  EXPECT_TRUE(std::holds_alternative<event::FriendAccepted>(std::get<0>(*heard)));

  // Both sides hold each other's published token now.
  const Key32 alice_holds = *entry_of(alice, bob.identity)->send_token;
  // Both tokens are copied out now because the removal below deletes the entries that hold them,
  // and they are needed afterwards to show that the relay refuses them.
  const Key32 bob_holds = *entry_of(bob, alice.identity)->send_token;
  Key32 junk{};
  junk.fill(0x5a);
  // A token that was never published gives the answer to compare with: the same kUnauthorized is
  // expected for the real tokens once they are withdrawn.
  EXPECT_EQ(deliver_with(alice, bob, junk).error(),
            EngineError::relay(records::RelayErrorCode::kUnauthorized));

  ASSERT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());
  EXPECT_EQ(listing(alice), "");
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRemoved"}));
  EXPECT_EQ(listing(bob), "");
  // Alice's token was withdrawn from the relay; bob's withdrawal reached it
  // at his pass.
  EXPECT_EQ(deliver_with(bob, alice, bob_holds).error(),
            EngineError::relay(records::RelayErrorCode::kUnauthorized));
  // The token alice held was bob's. It dropped out of his published list when his drain above
  // handled the removal, so this check must come after that drain.
  EXPECT_EQ(deliver_with(alice, bob, alice_holds).error(),
            EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

TEST(FriendsOverRelay, CrossingRequestsEndFriendsWithNoAccept) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  // Bob asks before he has read his mailbox. Had he drained first, alice's request would be
  // waiting in his store and his own would be refused with "a request from them is waiting", as
  // RequestCommandRefusals shows.
  ASSERT_TRUE(send_friend_request(bob.engine(), "alice").has_value());
  // Alice finds a request from someone she has already asked, which counts as an acceptance: the
  // event is FriendAccepted, not FriendRequest. Bob's pass does the same with her request, so
  // neither side calls accept_friend_request.
  EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendAccepted"}));
  EXPECT_EQ(listing(alice), "bob:2");
  EXPECT_EQ(listing(bob), "alice:2");
  // Each side can now deliver with what the other handed over.
  EXPECT_TRUE(deliver_with(alice, bob, *entry_of(alice, bob.identity)->send_token).has_value());
}

TEST(FriendsOverRelay, AReplayedRequestIsAcknowledgedAndChangesNothing) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  Bytes sealed;
  // Picks the sealed bytes of alice's request out of the relay's record of calls; with several
  // matches the last would win. The replays below use exactly these bytes, so they are the same
  // request and not a new one with the same content.
  for (const auto& r : w.server->recorded_requests()) {
    if (r.route == RouteId::kPostMailboxRequest) sealed = r.body;
  }
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
  // The whole entry is kept for comparison, so a replay that altered only a token or the time
  // would be noticed even though the listing looked the same.
  const auto before = entry_of(bob, alice.identity);
  for (int replay = 0; replay < 2; ++replay) {
    SCOPED_TRACE(replay);
    // Puts the bytes straight into bob's mailbox without alice's engine taking part, as if the
    // relay served the old item once more.
    ASSERT_TRUE(w.server->put_mailbox_item(bob.identity, sealed, false).has_value());
    EXPECT_EQ(drain(bob), std::vector<std::string>{});
    EXPECT_EQ(entry_of(bob, alice.identity), before);
  }
  // Every replay was acknowledged: nothing is left to offer.
  const size_t left = with_session(bob, [&](UnlockedSession& s) {
    auto token = bob.engine().session_cache().relay_session_token({}, s.identity().keys,
                                                                  s.identity().device_id, false);
    return bob.engine().relay().get_mailbox({}, relay::KeyRef(token->span()), 0)->items.size();
  });
  EXPECT_EQ(left, 0u);
}

TEST(FriendsOverRelay, AFriendStartingOverBecomesARequestAgain) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  ASSERT_EQ(drain(bob).size(), 1u);
  ASSERT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
  ASSERT_EQ(drain(alice).size(), 1u);
  // This is alice's token in bob's hands. It is saved while the friendship stands, to be tried
  // after she has read the new request.
  const Key32 bob_holds = *entry_of(bob, alice.identity)->send_token;
  w.clock->advance(1);
  // Bob's side lost its entry and asks again, with a new token.
  const Key32 alice_x =
      with_session(alice, [](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  // The request is built and delivered by hand because bob's store still says they are friends,
  // and send_friend_request would refuse with "already friends". Only alice's side of the exchange
  // matters here.
  with_session(bob, [&](UnlockedSession& s) {
    envelope::payload::FriendRequest req{"bob", Key32{4}};
    ASSERT_TRUE(deliver_to_mailbox(bob.engine(), s, alice.identity, alice_x, req).has_value());
  });
  EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendRequest bob"}));
  EXPECT_EQ(listing(alice), "bob:1");
  auto again = entry_of(alice, bob.identity);
  // The entry now holds the token from the new request, not the one from the old friendship, so an
  // accept would go out under the new one.
  EXPECT_EQ(again->send_token, Key32{4});
  // The key and the token alice had given out are cleared along with the friendship. A waiting
  // request carries neither, which is why AnOldAcceptanceServedAgainAnswersNoNewRequest fills in
  // the key by hand before it delivers.
  EXPECT_EQ(again->x25519_key, std::nullopt);
  EXPECT_EQ(again->receive_token, std::nullopt);
  // The token alice had handed bob was withdrawn at her pass.
  EXPECT_EQ(deliver_with(bob, alice, bob_holds).error(),
            EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

TEST(FriendsOverRelay, ADeclineRemovesTheRequestersEntry) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
  // Declining has no command of its own: remove_friend on a waiting request is the decline, and
  // the requester hears it as FriendRemoved.
  ASSERT_TRUE(remove_friend(bob.engine(), alice.hex()).has_value());
  EXPECT_EQ(listing(bob), "");
  EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendRemoved"}));
  EXPECT_EQ(listing(alice), "");
}

// A request that was declined, withdrawn, or began a friendship that ended
// stays answered when the relay serves it again; a newer request from the
// same person is a request again, and accepting it works.
TEST(FriendsOverRelay, AnAnsweredRequestServedAgainDoesNotComeBack) {
  // The three ways a request can be settled. Each one leaves bob without an entry for alice, so
  // the listing alone could not tell a replayed request from a first one.
  enum class End { kDeclined, kWithdrawn, kFriendshipEnded };
  struct Row {
    const char* why;
    End end;
  };
  const Row rows[] = {
      {"declined by the receiver", End::kDeclined},
      {"withdrawn by the requester", End::kWithdrawn},
      {"accepted, then the friendship ended", End::kFriendshipEnded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    // Clearing the record first, together with the sealed.empty() test in the loop below, makes
    // the kept body that of alice's first request after this point.
    w.server->clear_recorded_requests();
    ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
    Bytes sealed;
    for (const auto& r : w.server->recorded_requests()) {
      if (r.route == RouteId::kPostMailboxRequest && sealed.empty()) sealed = r.body;
    }
    ASSERT_FALSE(sealed.empty());
    ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
    w.clock->advance(1);
    switch (row.end) {
      case End::kDeclined:
        ASSERT_TRUE(remove_friend(bob.engine(), alice.hex()).has_value());
        break;
      case End::kWithdrawn:
        // Alice withdraws on her own engine, so bob still has her request until he drains. The
        // other two endings have bob remove the entry himself and need no pass on his side.
        ASSERT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());
        ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRemoved"}));
        break;
      case End::kFriendshipEnded:
        ASSERT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
        ASSERT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
        ASSERT_TRUE(remove_friend(bob.engine(), alice.hex()).has_value());
        break;
    }
    (void)drain(alice);
    // Bob must start the replays with an empty list; otherwise an entry left over from the ending
    // could be taken for one the replay brought back.
    ASSERT_EQ(listing(bob), "");

    // The relay serves the old request again, twice.
    for (int replay = 0; replay < 2; ++replay) {
      ASSERT_TRUE(w.server->put_mailbox_item(bob.identity, sealed, false).has_value());
      EXPECT_EQ(drain(bob), std::vector<std::string>{});
      EXPECT_EQ(listing(bob), "");
    }

    // Alice asks again, later: that request comes, and can be accepted.
    w.clock->advance(1);
    ASSERT_EQ(listing(alice), "");
    ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
    // Guards against the opposite mistake: turning away everything from a person once removed. The
    // new request is sent later than the settled one and has to come through as an ordinary
    // request.
    EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
    EXPECT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
    EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
  }
}

// An acceptance the relay kept and serves again once the friendship has
// ended and Alice asked Bob anew (within the clock allowance of the old
// acceptance) answers no new request: Alice waits until Bob answers the new
// one. An acceptance bound to nothing, as an older build makes, still
// answers a request made after the last removal.
TEST(FriendsOverRelay, AnOldAcceptanceServedAgainAnswersNoNewRequest) {
  // Who ends the friendship matters because alice learns of it in different ways: from her own
  // command, or from a FriendRemoved that she reads in her mailbox.
  enum class End { kBobRemoved, kAliceRemoved };
  enum class Answer { kBobAccepts, kOlderBuildAccepts };
  struct Row {
    const char* why;
    End end;
    Answer answer;
  };
  const Row rows[] = {
      {"Bob ended the friendship, then accepts the new request", End::kBobRemoved, Answer::kBobAccepts},
      {"Alice ended the friendship, then Bob accepts the new request", End::kAliceRemoved, Answer::kBobAccepts},
      {"Bob ended it, then an older build of Bob's accepts", End::kBobRemoved, Answer::kOlderBuildAccepts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
    ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
    // The record is cleared just before the accept, so that the body captured below comes from the
    // accept and not from earlier traffic.
    w.server->clear_recorded_requests();
    ASSERT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
    Bytes sealed;
    for (const auto& r : w.server->recorded_requests()) {
      // Route and target are both checked, because the route alone would also match a delivery to
      // someone else's mailbox; only the one addressed to alice is her acceptance.
      if (r.route == RouteId::kPostMailboxDelivery && r.target == relay::paths::mailbox_delivery(alice.identity)) {
        sealed = r.body;
      }
    }
    ASSERT_FALSE(sealed.empty());
    ASSERT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));

    // Counting from the acceptance in milliseconds: the friendship ends at 30,000, and the next
    // advance of 90,000 puts the new request at 120,000. The old acceptance thus predates both the
    // removal and the new request when it is served again.
    w.clock->advance(30'000);
    if (row.end == End::kBobRemoved) {
      ASSERT_TRUE(remove_friend(bob.engine(), alice.hex()).has_value());
      ASSERT_EQ(drain(alice), (std::vector<std::string>{"FriendRemoved"}));
    } else {
      ASSERT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());
      ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRemoved"}));
    }
    w.clock->advance(90'000);
    ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
    ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
    // Alice is waiting again, which is the state in which an acceptance has an effect. Without an
    // outgoing entry the replay below would prove nothing.
    ASSERT_EQ(listing(alice), "bob:0");

    ASSERT_TRUE(w.server->put_mailbox_item(alice.identity, sealed, false).has_value());
    EXPECT_EQ(drain(alice), std::vector<std::string>{}) << "the old acceptance made Bob Alice's friend again";
    EXPECT_EQ(listing(alice), "bob:0");
    EXPECT_EQ(listing(bob), "alice:1");

    // The answer to the new request makes them friends.
    w.clock->advance(1'000);
    if (row.answer == Answer::kBobAccepts) {
      ASSERT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
    } else {
      const std::optional<FriendEntry> waiting = entry_of(bob, alice.identity);
      ASSERT_TRUE(waiting.has_value());
      // Works on a copy of bob's waiting entry: it already has the token from alice's new request,
      // but not her X25519 key, which delivery needs.
      FriendEntry to = *waiting;
      to.x25519_key = with_session(alice, [](UnlockedSession& a) { return a.identity().keys.x25519_public_key(); });
      Key32 unbound{};
      unbound.fill(0x6b);
      // Sends an acceptance that carries only a token and nothing that ties it to a request. It
      // goes out at 121,000 ms, after the removal at 30,000, so alice takes it as an answer. Bob's
      // store is not touched, which is why only alice's listing is checked at the end.
      ASSERT_TRUE(with_session(bob, [&](UnlockedSession& s) {
                    return deliver_to_friend(bob.engine(), s, to, envelope::payload::FriendAccept{unbound});
                  }).has_value());
    }
    EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
    EXPECT_EQ(listing(alice), "bob:2");
  }
}

TEST(FriendsOverRelay, WithdrawingARequestReachesTheOtherSide) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
  // Here the requester calls remove_friend on an entry nobody has answered. Bob has already read
  // the request, so the withdrawal must take a stored entry away from him and not merely cancel an
  // unread item.
  ASSERT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRemoved"}));
  EXPECT_EQ(listing(bob), "");
}

TEST(FriendsOverRelay, AStrangerClaimingAnothersNameLeavesNothing) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  Person mallory = join(w, "mallory");
  const Key32 bob_x =
      with_session(bob, [](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  // Three kinds of false name: "alice" belongs to another identity, "nobody_here" to no one, and
  // "x" is no valid username at all. Each must end without an event or an entry.
  for (std::string claimed : {"alice", "nobody_here", "x"}) {
    SCOPED_TRACE(claimed);
    // Delivers the payload directly, because send_friend_request offers no way to claim a name
    // other than the sender's own.
    with_session(mallory, [&](UnlockedSession& s) {
      envelope::payload::FriendRequest req{claimed, Key32{7}};
      ASSERT_TRUE(deliver_to_mailbox(mallory.engine(), s, bob.identity, bob_x, req).has_value());
    });
    EXPECT_EQ(drain(bob), std::vector<std::string>{});
    EXPECT_EQ(listing(bob), "");
  }
  // The relay was asked and the items were acknowledged, not kept.
  EXPECT_EQ(drain(bob), std::vector<std::string>{});
  // Looks in the store itself, so an entry that the listing might leave out would still be found.
  EXPECT_FALSE(entry_of(bob, mallory.identity).has_value());
}

TEST(FriendsOverRelay, AnUnreachableNameCheckKeepsTheItemForLater) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  // The fault is set after alice's request because her command looks up a username too and would
  // use up the single failure. It hits bob's check of her name instead, and the second drain finds
  // the relay working again.
  w.server->set_fault(RouteId::kGetUserByUsername, FaultMode::dropped_connection().for_times(1));
  EXPECT_EQ(drain(bob), std::vector<std::string>{});
  EXPECT_EQ(listing(bob), "");
  EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
}

TEST(FriendsOverRelay, RequestCommandRefusals) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // Asking oneself is refused with the same error as a name that is too short.
  EXPECT_EQ(send_friend_request(alice.engine(), "alice").error(),
            EngineError::invalid_input("username"));
  EXPECT_EQ(send_friend_request(alice.engine(), "a").error(),
            EngineError::invalid_input("username"));
  EXPECT_EQ(send_friend_request(alice.engine(), "nobody_here").error(),
            EngineError::relay(records::RelayErrorCode::kNotFound));
  EXPECT_EQ(listing(alice), "");
  EXPECT_EQ(accept_friend_request(alice.engine(), "zz").error(),
            EngineError::invalid_input("identity"));
  // The identity is well formed here but alice has no entry for bob, so the error names the friend
  // request, whereas "zz" above fails already as an identity.
  EXPECT_EQ(accept_friend_request(alice.engine(), bob.hex()).error(),
            EngineError::invalid_input("friend request"));
  // Removing someone who is not on the list succeeds, so repeating a removal does no harm.
  EXPECT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());

  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  // Alice's entry for bob exists but is outgoing. Only the person asked can accept, so the
  // requester gets the same error as if there were no entry.
  EXPECT_EQ(accept_friend_request(alice.engine(), bob.hex()).error(),
            EngineError::invalid_input("friend request"));
  ASSERT_TRUE(drain(bob).size() == 1);
  EXPECT_EQ(send_friend_request(bob.engine(), "alice").error(),
            EngineError::invalid_input("a request from them is waiting"));
  ASSERT_TRUE(accept_friend_request(bob.engine(), alice.hex()).has_value());
  // Bob counts as a friend from the moment he accepts: alice has not drained yet, and his new
  // request is already refused.
  EXPECT_EQ(send_friend_request(bob.engine(), "alice").error(),
            EngineError::invalid_input("already friends"));
}

TEST(FriendsOverRelay, ARepeatedRequestWithdrawsTheFirstToken) {
  // The lookup ignores case, so both spellings reach one person; the
  // accept comes at once, before the requester reads anything.
  struct Row {
    const char* why;
    const char* first;
    const char* second;
  };
  const Row rows[] = {
      {"the same name twice", "bob", "bob"},
      {"the name upper-cased, then as registered", "BOB", "bob"},
      {"as registered, then upper-cased", "bob", "BOB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    ASSERT_TRUE(send_friend_request(alice.engine(), row.first).has_value());
    // The receive token is what alice hands out with the request for bob to answer under. The
    // first one is kept to show that the repeat replaces it.
    const Key32 first = *entry_of(alice, bob.identity)->receive_token;
    w.clock->advance(1);
    ASSERT_TRUE(send_friend_request(alice.engine(), row.second).has_value());
    auto second = entry_of(alice, bob.identity);
    EXPECT_NE(*second->receive_token, first);
    // The clock was moved by one step, so an entry that kept its first time would fail here.
    EXPECT_EQ(second->updated_ms, w.clock->now_unix_ms());
    EXPECT_EQ(listing(alice), "bob:0");
    // Both requests arrive; the newer one is what bob keeps, and accepting
    // it presents the token that is still published.
    EXPECT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice", "FriendRequest alice"}));
    // This accept is the real proof. If bob had kept the token from the first request, the relay
    // would refuse it and the accept would fail, as in
    // AnAcceptTheRelayRefusesIsNotASessionProblem.
    auto accepted = accept_friend_request(bob.engine(), alice.hex());
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    EXPECT_EQ(drain(alice), (std::vector<std::string>{"FriendAccepted"}));
    EXPECT_EQ(listing(alice), "bob:2");
    EXPECT_EQ(listing(bob), "alice:2");
  }
}

TEST(FriendsOverRelay, AnAcceptTheRelayRefusesIsNotASessionProblem) {
  // The relay refuses the token the request gave; that says the requester
  // cannot be reached that way, not that this device must sign in again.
  enum class Stale { kWithdrawn, kNeverPublished };
  struct Row {
    const char* why;
    Stale stale;
    // The events bob's next pass must bring: the withdrawal when alice really withdrew, and
    // nothing when only the stored token was changed.
    std::vector<std::string> then_heard;
  };
  const Row rows[] = {
      {"the requester withdrew its request, and bob has not read that yet", Stale::kWithdrawn, {"FriendRemoved"}},
      {"the request carries a token the relay never had", Stale::kNeverPublished, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    AccountsWorld w;
    Person alice = join(w, "alice");
    Person bob = join(w, "bob");
    ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
    ASSERT_EQ(drain(bob), (std::vector<std::string>{"FriendRequest alice"}));
    if (row.stale == Stale::kWithdrawn) {
      // Bob does not drain after this, so his store still shows the request while the relay no
      // longer honours the token that came with it.
      ASSERT_TRUE(remove_friend(alice.engine(), bob.hex()).has_value());
    } else {
      // Swaps the token in bob's saved entry for one that was never published, while alice's
      // request itself stays valid. This separates a refused token from a withdrawn request.
      with_session(bob, [&](UnlockedSession& s) {
        FriendEntry e = **load_friend(*s.identity().store, alice.identity);
        Key32 unknown{};
        unknown.fill(0x5a);
        e.send_token = unknown;
        ASSERT_TRUE(save_friend(*s.identity().store, e).has_value());
      });
    }
    // Taken just before the accept. The count must then rise by exactly one, which shows that the
    // error came from a real attempt and that the refusal was not followed by a second try.
    const uint64_t deliveries = w.server->requests(RouteId::kPostMailboxDelivery);
    auto accepted = accept_friend_request(bob.engine(), alice.hex());
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries + 1) << "the relay was asked";
    // The relay's kUnauthorized is translated on this path. deliver_with, which calls
    // deliver_to_friend directly, gets the raw kUnauthorized for the same kind of token.
    EXPECT_EQ(accepted.error(), EngineError::no_device_to_reach());
    EXPECT_EQ(accepted.error().display(), "none of the recipient's devices can be sent to yet");
    // The request still waits, and bob's session is as good as before:
    // its mailbox reads (and brings the withdrawal, where there is one).
    EXPECT_EQ(listing(bob), "alice:1");
    EXPECT_EQ(drain(bob), row.then_heard);
  }
}

// A delivery the relay refuses for good leaves nothing of the request (one
// whose answer is lost is kept and sent again: kept_friend_steps_test.cc).
TEST(FriendsOverRelay, AFirstDeliveryRefusedLeavesNoEntry) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // A complete answer with status 400 and an encoded refusal, so the sender knows that the request
  // was not taken. A dropped connection would leave that open.
  const FaultMode refused =
      FaultMode::with_status(400, relay::encode_refusal(records::RelayErrorCode::kInvalidRequest, "refused"));
  const EngineError refusal = EngineError::relay(records::RelayErrorCode::kInvalidRequest);
  w.server->set_fault(RouteId::kPostMailboxRequest, refused);
  EXPECT_EQ(send_friend_request(alice.engine(), "bob").error(), refusal);
  EXPECT_EQ(listing(alice), "");
  w.server->clear_faults();
  ASSERT_TRUE(send_friend_request(alice.engine(), "bob").has_value());
  w.server->set_fault(RouteId::kPostMailboxRequest, refused);
  // The second half starts from a request that did go out. A refused repeat must put back the
  // earlier entry in full, including its receive token, since bob may still answer the first
  // request.
  const auto before = entry_of(alice, bob.identity);
  // Moves the time so that an entry rewritten by the failed repeat would differ from the snapshot
  // in updated_ms.
  w.clock->advance(5);
  EXPECT_EQ(send_friend_request(alice.engine(), "bob").error(), refusal);
  EXPECT_EQ(entry_of(alice, bob.identity), before);
}

TEST(FriendsOverRelay, AnIdentityWithoutAUsernameStoresNothing) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // Clears the username only in the open session's state. The command has no name to put into the
  // request and has to stop before it stores an entry or posts anything, which the two checks at
  // the end confirm.
  with_session(alice, [](UnlockedSession& s) { s.identity().account.state.username.reset(); });
  EXPECT_EQ(send_friend_request(alice.engine(), "bob").error(), EngineError::internal());
  EXPECT_EQ(listing(alice), "");
  EXPECT_EQ(drain(bob), std::vector<std::string>{});
}

TEST(FriendsOverRelay, FindUserWorksLockedTrimsAndAnswersNull) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // Only the friend list needs the unlocked session. The lookups below go on working, while the
  // listing at the end answers "error locked".
  lock_engine(alice.engine());
  auto found = lookup_user(alice.engine(), "  BOB\t");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->identity_key, bob.identity);
  // An unknown name is a successful answer with nothing in it. send_friend_request treats the same
  // name as an error, kNotFound, because it cannot go on without a person.
  auto none = lookup_user(alice.engine(), "nobody_here");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(lookup_user(alice.engine(), "no way").error(), EngineError::invalid_input("username"));
  EXPECT_EQ(listing(alice), "error locked");
}

// A record as the relay would serve it, signed by `signer`, for the
// raw-body fault.
Bytes user_record(const Key32& identity, const Key32& x25519, records::ProfileCard card,
                  const crypto::Ed25519KeyPair& signer) {
  // The identity and X25519 key stand beside the card, and the signature is made over the card.
  // Passing them separately lets a test build a record whose outer key and signed card disagree.
  relay::PublicUser u{identity, x25519, records::sign_profile(std::move(card), signer)};
  return u.to_versioned();
}

TEST(FriendsOverRelay, TamperedRecordsAreUntrusted) {
  AccountsWorld w;
  Person alice = join(w, "alice");
  Person bob = join(w, "bob");
  // The keys are cloned because they are used to sign cards long after the session lock has been
  // released.
  auto bob_keys = with_session(bob, [](UnlockedSession& s) { return s.identity().keys.clone(); });
  auto other = *crypto::Ed25519KeyPair::generate();
  const Key32 bob_x = bob_keys.x25519_public_key();
  // Builds a card that always carries bob's identity, so each case below differs from a good
  // record only in its name, its key or its signer.
  auto card = [&](std::string name, std::optional<Key32> x) {
    records::ProfileCard c;
    c.identity_key = bob.identity;
    c.username = *records::Username::parse(name);
    c.x25519_key = x;
    c.display_name = name;
    return c;
  };
  struct Case {
    const char* why;
    Bytes record;
    // False for the two cases where only the X25519 key is missing or different: lookup_user still
    // answers with the person, while resolve_username and send_friend_request refuse the record.
    bool lookup_untrusted;  // find_user does not compare X25519 keys
  };
  const Case cases[] = {
      {"signed by another key", user_record(bob.identity, bob_x, card("bob", bob_x), other), true},
      {"card without an X25519 key",
       user_record(bob.identity, bob_x, card("bob", std::nullopt), bob_keys.signing()), false},
      {"card with another X25519 key",
       user_record(bob.identity, Key32{9}, card("bob", bob_x), bob_keys.signing()), false},
      {"card of another name",
       user_record(bob.identity, bob_x, card("bobby", bob_x), bob_keys.signing()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The fault has no count, so it serves the same record to all three calls of this round. The
    // next round replaces it with its own.
    w.server->set_fault(RouteId::kGetUserByUsername, FaultMode::raw_body(c.record));
    EXPECT_EQ(resolve_username(alice.engine(), "Bob").error(), EngineError::relay_untrusted());
    EXPECT_EQ(send_friend_request(alice.engine(), "bob").error(), EngineError::relay_untrusted());
    auto looked = lookup_user(alice.engine(), "bob");
    if (c.lookup_untrusted) {
      EXPECT_EQ(looked.error(), EngineError::relay_untrusted());
    } else {
      EXPECT_TRUE(looked.has_value() && looked->has_value());
    }
    EXPECT_EQ(listing(alice), "");
  }
  w.server->clear_faults();
  // The check in the other direction: with the faults gone the same name resolves, so the refusals
  // above came from the altered records and not from the setup.
  auto fine = resolve_username(alice.engine(), "BOB");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->identity_key, bob.identity);
}

}  // namespace
}  // namespace orv::engine
