// Trusted Friends with two devices on each side: real engines over the
// test relay on 127.0.0.1, each reading its mailbox with the engine's own
// pass, with in-memory peer transports. The user's answer on one device
// holds on every device of the account, and a device's address goes to the
// friend only under a consent its user gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/testing/killing_relay.h"
#include "core/engine/state/trust/trust_commands.h"
#include "core/engine/state/trust/trust_ops.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::FakeBinder;
using testing::GroupMember;
using testing::KillingRelay;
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

// own_steps lists the peers of the OwnStep events among events.
std::vector<Key32> own_steps(const std::vector<EngineEvent>& events) {
  std::vector<Key32> out;
  for (const EngineEvent& e : events) {
    const auto* t = std::get_if<event::Trust>(&e);
    if (t == nullptr) continue;
    if (const auto* o = std::get_if<TrustEvent::OwnStep>(&t->event.value)) out.push_back(o->peer);
  }
  return out;
}

// What another device's screen shows comes from the trust state and the
// pending requests, which the page reads again when it hears of a step
// taken on another own device: the pass that brings the note says so, and
// the state read then is already the settled one.
TEST(TrustAcrossDevices, TheOtherDevicesHearOfAStepTheMomentItsNoteArrives) {
  TwoByTwo t;
  ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
  EXPECT_EQ(own_steps(t.w.mailbox_pass(t.a2)), std::vector<Key32>{t.b1.identity}) << "A2 was not told of the request";
  EXPECT_EQ(t.state(t.a2), TrustState::kOutgoingPending);
  for (GroupMember* d : t.bob()) {
    SCOPED_TRACE(d == &t.b1 ? "B1" : "B2");
    EXPECT_TRUE(own_steps(t.w.mailbox_pass(*d)).empty()) << "a peer's request is no step of bob's";
    EXPECT_EQ(pending_trust_warnings(*d->engine)->size(), 1u);
  }
  t.w.clock->advance(1);

  // bob answers on B1: B2's pass that brings the note tells its screen,
  // and B2 no longer asks.
  ASSERT_EQ(*accept_trust(*t.b1.engine, t.a1.identity), TrustState::kAwaitingReciprocation);
  EXPECT_EQ(own_steps(t.w.mailbox_pass(t.b2)), std::vector<Key32>{t.a1.identity}) << "B2 was not told of the answer";
  EXPECT_TRUE(pending_trust_warnings(*t.b2.engine)->empty());
  EXPECT_EQ(t.state(t.b2), TrustState::kAwaitingReciprocation);
  // Nothing more is told once it is told.
  EXPECT_TRUE(own_steps(t.w.mailbox_pass(t.b2)).empty());
}

// reopen drops d's engine and opens it again over d's folder (moved to dir
// first when given) with relay, as the program does when it starts again.
void reopen(TwoByTwo& t, GroupMember& d, std::shared_ptr<relay::RelayApi> relay,
            std::unique_ptr<testing::TempDir> dir = nullptr) {
  d.engine.reset();
  if (dir) d.dir = std::move(dir);
  EngineConfig config;
  config.data_dir = d.dir->path();
  config.relay_url = t.w.server->base_url();
  config.relay_id = t.w.server->relay_id();
  config.vault_kdf = testing::kTestKdf;
  d.engine = Engine::create(std::move(config), std::move(relay), t.w.clock);
  d.engine->set_transport_binder(std::make_shared<FakeBinder>());
  SessionGuard guard = d.engine->lock_session();
  d.engine->install_session(guard, testing::make_session(*d.engine, d.seed, 0, d.device));
}

// copy_as_left copies every file of a folder as it is now, which is what a
// process killed now leaves behind (SQLite rebuilds its shared-memory index).
void copy_as_left(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("-shm")) continue;
    std::filesystem::copy_file(e.path(), std::filesystem::path(to) / name);
  }
}

// Every relay request of alice's request, in turn, is the last one A1's
// process makes; A1 starts again over the files it left and resumes as an
// unlock does. Whatever A1 kept, A2 ends in the same state: a step saved is
// a step told, even when the process ended before the note went.
TEST(TrustAcrossDevices, KilledAfterEachRequestTheOtherDeviceEndsWhereThisOneDid) {
  bool covered_all = false;
  bool saved_before_told = false;
  for (uint64_t n = 1; n < 24 && !covered_all; ++n) {
    TwoByTwo t;
    auto copy = std::make_unique<testing::TempDir>();
    const std::string from = t.a1.dir->path();
    const std::string to = copy->path();
    auto killer = std::make_shared<KillingRelay>(t.w.ack_switches[&t.a1], [&] { copy_as_left(from, to); });
    reopen(t, t.a1, killer);
    killer->arm(n);
    auto asked = request_trust(*t.a1.engine, t.b1.identity);
    if (!killer->died()) {
      ASSERT_TRUE(asked.has_value()) << asked.error().code();
      EXPECT_GT(n, 2u) << "at least the request and the note";
      covered_all = true;
      break;
    }
    SCOPED_TRACE("killed after request " + std::to_string(n) + ", " + killer->killed_at());
    reopen(t, t.a1, t.w.ack_switches[&t.a1], std::move(copy));
    const TrustState kept = t.state(t.a1);
    // Was the note still on its way when the process ended?
    const bool waiting = t.a1.with_session([](UnlockedSession& s) {
      auto rows = s.identity().store->kv_list(kOwnTrustOutNamespace);
      return rows.has_value() && !rows->empty();
    });
    saved_before_told = saved_before_told || (kept == TrustState::kOutgoingPending && waiting);
    t.a1.with_session([&](UnlockedSession& s) { resume_trust(*t.a1.engine, s); });
    t.pass(t.a2);
    EXPECT_EQ(t.state(t.a2), kept) << "A1 and A2 disagree";
    EXPECT_TRUE(t.a1.with_session([](UnlockedSession& s) {
      auto rows = s.identity().store->kv_list(kOwnTrustOutNamespace);
      return rows.has_value() && rows->empty();
    })) << "a note is still waiting after the restart's try";
  }
  EXPECT_TRUE(covered_all);
  EXPECT_TRUE(saved_before_told) << "no kill fell between the save and the note";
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


// ---- A step is written here before it is sent ----

// kept_rows: the steps d still keeps for the peer.
size_t kept_rows(GroupMember& d) {
  return d.with_session([](UnlockedSession& s) {
    auto rows = s.identity().store->kv_list(kKeptTrustStepsNs);
    return rows.has_value() ? rows->size() : size_t{99};
  });
}

// one_state: "alice A/A, bob B/B" as each person's devices stand.
std::string one_state(TwoByTwo& t) {
  auto n = [&](GroupMember& d) { return std::to_string(static_cast<int>(t.state(d))); };
  return "alice " + n(t.a1) + "/" + n(t.a2) + ", bob " + n(t.b1) + "/" + n(t.b2);
}
std::string both(TrustState a, TrustState b) {
  auto n = [](TrustState s) { return std::to_string(static_cast<int>(s)); };
  return "alice " + n(a) + "/" + n(a) + ", bob " + n(b) + "/" + n(b);
}

// settle runs rounds, with the clock past every back-off, until no device
// keeps a step; a bounded number.
void settle(TwoByTwo& t) {
  for (int i = 0; i < 8; ++i) {
    t.w.clock->advance(kKeptTrustLongestWaitMs);
    t.round();
  }
  for (GroupMember* d : t.all()) EXPECT_EQ(kept_rows(*d), 0u) << "a step is still kept";
}

// The relay takes the request, then the acceptance, and each reply is lost:
// each step stands where it was taken and is sent again until an answer
// comes, and both people end Mutual on every device.
TEST(KeptTrustSteps, ALostReplyToTheRequestAndToTheAcceptanceEndsMutualEverywhere) {
  TwoByTwo t;
  t.w.server->set_fault(test_relay::RouteId::kPostMailboxDelivery,
                        test_relay::FaultMode::dropped_connection().for_times(1));
  auto asked = request_trust(*t.a1.engine, t.b1.identity);
  t.w.server->clear_fault(test_relay::RouteId::kPostMailboxDelivery);
  ASSERT_TRUE(asked.has_value()) << "a lost reply leaves the request standing";
  EXPECT_EQ(*asked, TrustState::kOutgoingPending);
  EXPECT_EQ(kept_rows(t.a1), 1u) << "the request is kept for another try";
  t.round();
  EXPECT_EQ(one_state(t), both(TrustState::kOutgoingPending, TrustState::kIncomingPending));

  t.w.server->set_fault(test_relay::RouteId::kPostMailboxDelivery,
                        test_relay::FaultMode::dropped_connection().for_times(1));
  auto accepted = accept_trust(*t.b1.engine, t.a1.identity);
  t.w.server->clear_fault(test_relay::RouteId::kPostMailboxDelivery);
  ASSERT_TRUE(accepted.has_value()) << "a lost reply leaves the acceptance standing";
  EXPECT_EQ(*accepted, TrustState::kAwaitingReciprocation);
  EXPECT_EQ(kept_rows(t.b1), 1u) << "the acceptance is kept for another try";
  settle(t);
  EXPECT_EQ(one_state(t), both(TrustState::kMutual, TrustState::kMutual));
}

// A refusal for good of the first send: the step is taken back, no note
// goes, and nothing is left on either side.
TEST(KeptTrustSteps, ARefusalForGoodLeavesNothingOnEitherSide) {
  TwoByTwo t;
  t.w.server->set_fault(test_relay::RouteId::kPostMailboxDelivery,
                        testing::refusal(400, records::RelayErrorCode::kInvalidRequest).for_times(1));
  EXPECT_FALSE(request_trust(*t.a1.engine, t.b1.identity).has_value());
  t.w.server->clear_fault(test_relay::RouteId::kPostMailboxDelivery);
  EXPECT_EQ(kept_rows(t.a1), 0u);
  settle(t);
  EXPECT_EQ(one_state(t), both(TrustState::kNone, TrustState::kNone));

  // The acceptance refused for good: bob is asked again, alice still waits.
  ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
  settle(t);
  t.w.server->set_fault(test_relay::RouteId::kPostMailboxDelivery,
                        testing::refusal(400, records::RelayErrorCode::kInvalidRequest).for_times(1));
  EXPECT_FALSE(accept_trust(*t.b1.engine, t.a1.identity).has_value());
  t.w.server->clear_fault(test_relay::RouteId::kPostMailboxDelivery);
  EXPECT_EQ(t.state(t.b1), TrustState::kIncomingPending);
  EXPECT_EQ(pending_trust_warnings(*t.b1.engine)->size(), 1u);
  settle(t);
  EXPECT_EQ(one_state(t), both(TrustState::kOutgoingPending, TrustState::kIncomingPending));
}

// Every relay request of the request (on A1) and of the acceptance (on B1),
// in turn, is the last one that device's process makes; it starts again
// over the files it left and resumes as an unlock does. Both people end in
// one state on all four devices: the step was taken everywhere or nowhere.
TEST(KeptTrustSteps, KilledAfterEachRequestOfTheRequestAndTheAcceptanceBothPeopleAgree) {
  for (const bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "the acceptance" : "the request");
    bool covered_all = false;
    for (uint64_t n = 1; n < 24 && !covered_all; ++n) {
      TwoByTwo t;
      if (accepting) {
        ASSERT_EQ(*request_trust(*t.a1.engine, t.b1.identity), TrustState::kOutgoingPending);
        settle(t);
      }
      GroupMember& d = accepting ? t.b1 : t.a1;
      auto copy = std::make_unique<testing::TempDir>();
      const std::string from = d.dir->path();
      const std::string to = copy->path();
      auto killer = std::make_shared<KillingRelay>(t.w.ack_switches[&d], [&] { copy_as_left(from, to); });
      reopen(t, d, killer);
      killer->arm(n);
      auto done = accepting ? accept_trust(*t.b1.engine, t.a1.identity) : request_trust(*t.a1.engine, t.b1.identity);
      if (!killer->died()) {
        ASSERT_TRUE(done.has_value()) << done.error().code();
        covered_all = true;
        break;
      }
      SCOPED_TRACE("killed after request " + std::to_string(n) + ", " + killer->killed_at());
      reopen(t, d, t.w.ack_switches[&d], std::move(copy));
      d.with_session([&](UnlockedSession& s) { resume_trust(*d.engine, s); });
      settle(t);
      const std::string now = one_state(t);
      if (accepting) {
        EXPECT_TRUE(now == both(TrustState::kMutual, TrustState::kMutual) ||
                    now == both(TrustState::kOutgoingPending, TrustState::kIncomingPending))
            << now;
      } else {
        EXPECT_TRUE(now == both(TrustState::kOutgoingPending, TrustState::kIncomingPending) ||
                    now == both(TrustState::kNone, TrustState::kNone))
            << now;
      }
    }
    EXPECT_TRUE(covered_all);
  }
}

}  // namespace
}  // namespace orv::engine
