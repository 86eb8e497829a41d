// Trusted Friends with two devices on each side: real engines over the
// test relay on 127.0.0.1, each reading its mailbox with the engine's own
// pass, with in-memory peer transports. The user's answer on one device
// holds on every device of the account, and a device's address goes to the
// friend only under a consent its user gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/trust/trust_commands.h"
#include "core/engine/trust/trust_ops.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::FakeBinder;
using testing::GroupMember;
using trust::TrustState;

struct TwoByTwo {
  TwoByTwo() : a1(w[0]), b1(w[1]), a2(w.add_device("person_a", &w[0])), b2(w.add_device("person_b", &w[1])) {
    for (GroupMember* d : all()) d->engine->set_transport_binder(std::make_shared<FakeBinder>());
    w.publish_all();
    w.befriend_all();
  }
  std::vector<GroupMember*> all() { return {&a1, &a2, &b1, &b2}; }
  std::vector<GroupMember*> alice() { return {&a1, &a2}; }
  std::vector<GroupMember*> bob() { return {&b1, &b2}; }
  const Key32& peer_of(const GroupMember& d) const { return d.identity == a1.identity ? b1.identity : a1.identity; }

  trust::TrustLedger ledger(GroupMember& d) {
    return d.with_session([](UnlockedSession& s) { return *load_trust_book(s); });
  }
  TrustState state(GroupMember& d) { return *trust_state_of(*d.engine, peer_of(d)); }
  // endpoint is the key of d's own peer-to-peer endpoint.
  Key32 endpoint(GroupMember& d) {
    return d.with_session([&](UnlockedSession& s) { return ensure_transport(*d.engine, s)->endpoint_key; });
  }
  // allowed: the endpoints d lets link to it.
  std::set<Key32> allowed(GroupMember& d) {
    auto keys = trust::allowed_endpoint_keys(ledger(d).book, d.identity);
    return {keys.begin(), keys.end()};
  }
  void pass(GroupMember& d) {
    w.mailbox_pass(d);
    // The steps of a user come one after another, not in one millisecond.
    w.clock->advance(1);
  }
  void round() {
    for (GroupMember* d : all()) pass(*d);
  }

  ConversationWorld w{2};
  GroupMember& a1;
  GroupMember& b1;
  GroupMember& a2;
  GroupMember& b2;
};

TEST(TrustAcrossDevices, AgreedOnOneDeviceOnEachSideHoldsOnAllFourAndEachDeviceReachesEveryOther) {
  TwoByTwo t;
  const std::set<Key32> alice_ends{t.endpoint(t.a1), t.endpoint(t.a2)};
  const std::set<Key32> bob_ends{t.endpoint(t.b1), t.endpoint(t.b2)};
  ASSERT_EQ(alice_ends.size(), 2u);
  ASSERT_EQ(bob_ends.size(), 2u);

  // alice asks on A1: A2 shows the same request, and both of bob's devices
  // ask him.
  ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
  t.round();
  EXPECT_EQ(t.state(t.a2), TrustState::kOutgoingPending);
  for (GroupMember* d : t.bob()) {
    SCOPED_TRACE(d == &t.b1 ? "B1" : "B2");
    EXPECT_EQ(t.state(*d), TrustState::kIncomingPending);
    EXPECT_EQ(pending_trust_warnings(*d->engine)->size(), 1u);
  }
  // Nothing of bob's address has gone anywhere before he answered.
  for (GroupMember* d : t.alice()) EXPECT_TRUE(t.allowed(*d).empty());

  // bob accepts on B1. B2 stops asking at its next pass.
  ASSERT_EQ(*accept_trust(*t.b1.engine, t.a1.identity), TrustState::kAwaitingReciprocation);
  t.pass(t.b2);
  EXPECT_TRUE(pending_trust_warnings(*t.b2.engine)->empty());
  EXPECT_EQ(t.state(t.b2), TrustState::kAwaitingReciprocation);
  // Answering on B2 too (its screen may still have asked) sends nothing: the
  // answer bob gave stands.
  const uint64_t before = t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery);
  EXPECT_EQ(*accept_trust(*t.b2.engine, t.a1.identity), TrustState::kAwaitingReciprocation);
  EXPECT_EQ(t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery), before);

  // Within a bounded number of passes every device is Mutual and lets in
  // exactly the other side's two devices.
  auto agreed = [&] {
    for (GroupMember* d : t.all()) {
      if (t.state(*d) != TrustState::kMutual) return false;
      if (t.allowed(*d) != (d->identity == t.a1.identity ? bob_ends : alice_ends)) return false;
    }
    return true;
  };
  for (int i = 0; i < 8 && !agreed(); ++i) t.round();
  ASSERT_TRUE(agreed());
  for (GroupMember* d : t.all()) {
    SCOPED_TRACE(hex_encode(d->device));
    EXPECT_TRUE(pending_trust_warnings(*d->engine)->empty());
    EXPECT_TRUE(trust::owed_trust_tokens(t.ledger(*d).book).empty());
  }
  // Settled: another round sends no token, so nothing goes back and forth.
  const uint64_t posts = t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery);
  t.round();
  EXPECT_EQ(t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery), posts);

  // alice ends trust on A2: every device of both ends it.
  ASSERT_TRUE(revoke_trust(*t.a2.engine, t.b1.identity).has_value());
  t.round();
  for (GroupMember* d : t.all()) {
    SCOPED_TRACE(hex_encode(d->device));
    EXPECT_EQ(t.state(*d), TrustState::kNone);
    EXPECT_TRUE(t.allowed(*d).empty());
  }
}

TEST(TrustAcrossDevices, ThePeersMessagesNeverStandForThisUsersConsent) {
  TwoByTwo t;
  // alice asks; before bob answers anywhere, a Token from alice (her
  // address, which she may send) and an Accept of a request bob never
  // made move none of bob's devices towards sharing his address.
  ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
  t.round();
  // bob's agreement key as alice would seal to it.
  const Key32 bob_x = t.b1.with_session([](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "Token" : "Accept");
    ASSERT_TRUE(t.a1.with_session([&](UnlockedSession& s) -> EngineResult<void> {
      trust::TrustLedger ledger = ORV_TRY(load_trust_book(s));
      Bytes token = ORV_TRY(make_trust_token(*t.a1.engine, s, ledger.book, t.b1.identity, bob_x));
      records::TrustMessage m = kind == 0 ? records::TrustMessage{records::trust_message::Token{std::move(token)}}
                                          : records::TrustMessage{records::trust_message::Accept{std::move(token)}};
      return send_trust_envelope(*t.a1.engine, s, t.b1.identity, std::move(m));
    }).has_value());
    t.round();
    for (GroupMember* d : t.bob()) {
      EXPECT_EQ(t.state(*d), TrustState::kIncomingPending);
      EXPECT_TRUE(trust::owed_trust_tokens(t.ledger(*d).book).empty());
    }
    for (GroupMember* d : t.alice()) EXPECT_TRUE(t.allowed(*d).empty());
  }
}

// A fault test: the note to alice's other device is lost on its way.
TEST(TrustAcrossDevices, AStepWhoseNoteWasLostReachesTheOtherDeviceAtTheNextTry) {
  TwoByTwo t;
  // The Request to bob goes; the note to A2 (and its one repeat) is refused.
  t.w.server->set_fault(test_relay::RouteId::kPostMailboxDelivery,
                        test_relay::FaultMode::with_status(500).from_request(2));
  ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
  t.w.server->clear_fault(test_relay::RouteId::kPostMailboxDelivery);
  t.pass(t.a2);
  EXPECT_EQ(t.state(t.a2), TrustState::kNone);

  // A1's next unlock sends it again.
  t.a1.with_session([&](UnlockedSession& s) { resume_trust(*t.a1.engine, s); });
  t.pass(t.a2);
  EXPECT_EQ(t.state(t.a2), TrustState::kOutgoingPending);
  // Sent once: a later try has nothing left to send.
  const uint64_t posts = t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery);
  t.a1.with_session([&](UnlockedSession& s) { retry_own_trust_notes(*t.a1.engine, s); });
  EXPECT_EQ(t.w.server->requests(test_relay::RouteId::kPostMailboxDelivery), posts);
}

}  // namespace
}  // namespace orv::engine
