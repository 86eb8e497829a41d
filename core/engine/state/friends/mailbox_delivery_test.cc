// Token publication against the test relay: the exact bodies sent, the one
// retry after Unauthorized, and the out-of-date flag after a failure.
#include "core/engine/state/friends/mailbox_delivery.h"

#include <gtest/gtest.h>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/state/friends/own_device_token.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/relay/records_error.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// All 32 bytes are equal, so keys sort by their fill byte: key_of(0x10) comes before key_of(0xa0).
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Each case builds its own world, so stored rows, recorded requests and faults do not carry over
// from one case to the next.
struct PublishWorld : RelayWorld {
  PublishWorld() { session = unlock(); }
  storage::Store& store() { return *session->identity().store; }
  EngineResult<void> publish() { return publish_mailbox_tokens(*engine, *session); }
  // last_body is the body of the last token publication the relay saw.
  Bytes last_body() {
    // Later matches overwrite earlier ones, so the newest body remains. With no publication the
    // result is empty, which differs from the three-byte body of an empty list.
    Bytes out;
    for (const auto& r : server->recorded_requests()) {
      if (r.route == RouteId::kPutMailboxTokens) out = r.body;
    }
    return out;
  }
  void add_friend(uint8_t who, std::optional<Key32> receive) {
    FriendEntry e;
    e.identity = key_of(who);
    e.username = "f" + std::to_string(who);
    e.receive_token = receive;
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(put_friend(store(), e).has_value());
  }
  UnlockedSession* session = nullptr;
};

// Nothing is sorted or made unique here, so expectations must be passed in the order the
// publication should have.
Bytes body(std::vector<Key32> tokens, std::vector<Key32> withdrawn) {
  return relay::MailboxTokens{std::move(tokens), std::move(withdrawn)}.to_versioned();
}

TEST(PublishMailboxTokens, GoldenBodies) {
  {
    // The expected body is the version byte 1 followed by two empty lists.
    PublishWorld w;
    ASSERT_TRUE(w.publish().has_value());
    EXPECT_EQ(w.last_body(), (Bytes{1, 0, 0})) << "no token still sends the withdrawals";
  }
  {
    PublishWorld w;
    w.add_friend(1, key_of(0xc0));
    w.add_friend(2, key_of(0xa0));
    w.add_friend(3, key_of(0xc0));  // one token held twice is sent once
    w.add_friend(4, std::nullopt);
    ASSERT_TRUE(
        withdraw_mailbox_token(w.store(), key_of(0xa0)).has_value());  // in use again: published
    ASSERT_TRUE(withdraw_mailbox_token(w.store(), key_of(0xf0)).has_value());
    ASSERT_TRUE(withdraw_mailbox_token(w.store(), key_of(0x10)).has_value());
    // The flag is set by hand so that the check after publishing shows it was cleared, not merely
    // never set.
    ASSERT_TRUE(mark_mailbox_tokens_out_of_date(w.store()).has_value());
    ASSERT_TRUE(w.publish().has_value());
    EXPECT_EQ(w.last_body(), body({key_of(0xa0), key_of(0xc0)}, {key_of(0x10), key_of(0xf0)}));
    EXPECT_TRUE(withdrawn_mailbox_tokens(w.store())->empty());
    EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
  }
  {
    // Pending joins and the own-device token (once in use) join the set.
    PublishWorld w;
    // The row is keyed by the server id, and the expected token is the bearer derivation of the
    // reply secret 0x42, not the secret itself.
    records::PendingJoin j;
    j.server.fill(3);
    j.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(key_of(0x42)));
    ASSERT_TRUE(w.store().kv_put(kPendingJoinsNamespace, j.server, j.to_versioned()).has_value());
    ASSERT_TRUE(w.publish().has_value());
    const Key32 join_token = records::derive_bearer_token(key_of(0x42));
    EXPECT_EQ(w.last_body(), body({join_token}, {}));
    // The own-device token is gathered only while this marker row exists, so the earlier
    // publication held the join token alone.
    ASSERT_TRUE(w.store()
                    .kv_put(kOwnDeviceTokenNamespace, as_bytes(kOwnDeviceTokenInUseKey), Bytes{1})
                    .has_value());
    ASSERT_TRUE(w.publish().has_value());
    // Both tokens are derived and their order is not known beforehand, so the expectation is
    // sorted to match the request.
    std::vector<Key32> both = {join_token, *own_device_bearer_token(*w.session)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(w.last_body(), body(both, {}));
  }
}

Bytes unauthorized() {
  return relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "expired");
}

TEST(PublishMailboxTokens, OneForcedAuthenticationAfterUnauthorized) {
  PublishWorld w;
  // Without this first publication the later one would also have to authenticate for lack of a
  // session, and the challenge count would not isolate the forced one.
  ASSERT_TRUE(w.publish().has_value());  // a cached session from here on
  const uint64_t challenges = w.requests(RouteId::kPostAuthChallenge);
  const uint64_t puts = w.requests(RouteId::kPutMailboxTokens);
  // The fault answers one request: the first put is refused, one new challenge follows, and the
  // second put succeeds, giving one more challenge and two more puts.
  w.server->set_fault(RouteId::kPutMailboxTokens,
                      FaultMode::with_status(401, unauthorized()).for_times(1));
  ASSERT_TRUE(w.publish().has_value());
  EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge), challenges + 1);
  EXPECT_EQ(w.requests(RouteId::kPutMailboxTokens), puts + 2);
  EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
}

TEST(PublishMailboxTokens, FailuresLeaveTheFlagSetAndTheWithdrawals) {
  struct Case {
    const char* why;
    FaultMode fault;
    EngineError want;
    uint64_t puts;
  };
  // Two refusals use up the single retry, so two puts are seen; a dropped connection is not
  // retried, so one is.
  const Case cases[] = {
      {"a second Unauthorized", FaultMode::with_status(401, unauthorized()).for_times(2),
       EngineError::relay(records::RelayErrorCode::kUnauthorized), 2},
      {"a dropped connection", FaultMode::dropped_connection(), EngineError::relay_unreachable(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PublishWorld w;
    ASSERT_TRUE(w.publish().has_value());
    // This gives the failing publication a withdrawal to lose; it must still be listed afterwards,
    // so that the next attempt can send it.
    ASSERT_TRUE(withdraw_mailbox_token(w.store(), key_of(9)).has_value());
    const uint64_t puts = w.requests(RouteId::kPutMailboxTokens);
    w.server->set_fault(RouteId::kPutMailboxTokens, c.fault);
    EXPECT_EQ(w.publish().error(), c.want);
    EXPECT_EQ(w.requests(RouteId::kPutMailboxTokens), puts + c.puts);
    EXPECT_TRUE(mailbox_tokens_out_of_date(w.store()));
    EXPECT_EQ(*withdrawn_mailbox_tokens(w.store()), (std::vector<Key32>{key_of(9)}));
    // The dropped-connection fault has no count of its own, so it is lifted before the recovery is
    // tried. The publication that follows must clear the flag.
    w.server->clear_faults();
    ASSERT_TRUE(w.publish().has_value());
    EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
  }
}

TEST(PublishMailboxTokens, AnUnreadableEntryCostsOnlyItsTokenAndAnUnreadableListSendsNothing) {
  // A friend entry or a pending join that does not read costs only its
  // own token (it cannot be read, so nobody can reach this identity through
  // it); the list that says which tokens were withdrawn is needed whole.
  struct Case {
    const char* why;
    std::string_view ns;
    Bytes key;
    bool sent;
  };
  const Key32 friend_key = key_of(1);
  // The keys follow each namespace's row layout: a 32-byte identity for a friend, a 16-byte server
  // id for a pending join, and the fixed key name for the withdrawn list.
  const Case cases[] = {
      {"a friend entry", kFriendsNamespace, Bytes(friend_key.begin(), friend_key.end()), true},
      {"a pending join", kPendingJoinsNamespace, Bytes(16, 3), true},
      {"the withdrawn list", kFriendsMetaNamespace,
       Bytes(kTokensWithdrawnKey.begin(), kTokensWithdrawnKey.end()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PublishWorld w;
    // The value begins with version byte 1, but the byte after it is not a readable body for any
    // of the three rows.
    ASSERT_TRUE(w.store().kv_put(c.ns, c.key, Bytes{1, 0xff}).has_value());
    const uint64_t puts = w.requests(RouteId::kPutMailboxTokens);
    auto published = w.publish();
    EXPECT_EQ(published.has_value(), c.sent);
    if (!c.sent) {
      EXPECT_EQ(published.error(), EngineError::store_damaged()) << "damage, never the disk-space error";
    }
    EXPECT_GE(w.store().damage_met(), 1u) << "the unreadable row is counted";
    EXPECT_EQ(w.requests(RouteId::kPutMailboxTokens), puts + (c.sent ? 1 : 0));
    // The flag is clear either way: an accepted publication deletes it, and a failed read returns
    // before the send whose failure would set it.
    EXPECT_FALSE(mailbox_tokens_out_of_date(w.store()));
  }
}

// Each half leaves out one of the two needed fields: first the send token, then the X25519 key.
// The unchanged request count shows that both refusals come before any post.
TEST(DeliverToFriend, RefusesAnEntryItCannotReachAndSendsNothing) {
  PublishWorld w;
  FriendEntry e;
  e.identity = key_of(1);
  e.x25519_key = key_of(2);
  e.state = FriendState::kOutgoing;
  const uint64_t before = w.requests(RouteId::kPostMailboxDelivery);
  EXPECT_EQ(deliver_to_friend(*w.engine, *w.session, e, envelope::payload::FriendRemove{}).error(),
            EngineError::invalid_input("friend"));
  e.x25519_key.reset();
  e.send_token = key_of(3);
  EXPECT_EQ(deliver_to_friend(*w.engine, *w.session, e, envelope::payload::FriendRemove{}).error(),
            EngineError::invalid_input("friend"));
  EXPECT_EQ(w.requests(RouteId::kPostMailboxDelivery), before);
}

}  // namespace
}  // namespace orv::engine
