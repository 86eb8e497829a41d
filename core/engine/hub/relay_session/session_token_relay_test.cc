// The token cache against the real test relay through the real client: the
// reuse margin, a challenge naming another relay, and the Unauthorized
// retry, counted at the relay.
#include <gtest/gtest.h>

#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/relay/records_error.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// token runs relay_session_token for the active identity of w.
RelayResult<SessionToken> token(RelayWorld& w, bool force = false) {
  // The keys and device id are read from the unlocked session, so w.unlock() has to come before
  // this call.
  return w.with_session([&](UnlockedSession& s) {
    return w.engine->session_cache().relay_session_token({}, s.identity().keys, s.identity().device_id, force);
  });
}

TEST(SessionTokenRelayTest, ReuseMarginAtTheRelay) {
  struct Case {
    const char* why;
    uint64_t expires_after_now;
    bool reused;
  };
  const Case cases[] = {
      {"expiry at now + 30,001 is reused", 30'001, true},
      {"expiry at now + 30,000 is renewed", 30'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    w.unlock();
    SessionToken seeded;
    std::fill(seeded.data(), seeded.data() + 32, 0x5a);
    w.with_session([&](UnlockedSession& s) {
      // The session is seeded under the identity and device that token() will pass; otherwise the
      // 30,001 case would renew for the wrong reason. The clone leaves seeded intact for the
      // comparison below.
      w.engine->session_cache().seed_for_test(
          s.identity().keys.identity_key(), s.identity().device_id,
          CachedRelaySession{seeded.clone(), w.clock->now_unix_ms() + c.expires_after_now});
    });
    auto t = token(w);
    ASSERT_TRUE(t.has_value()) << relay::to_string(t.error());
    EXPECT_EQ(*t == seeded, c.reused);
    // Counted at the relay's routes, so a renewal that happened behind a matching token would
    // still be seen.
    EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge), c.reused ? 0u : 1u);
    EXPECT_EQ(w.requests(RouteId::kPostAuthVerify), c.reused ? 0u : 1u);
  }
}

TEST(SessionTokenRelayTest, FreshTokenWorksAndIsReused) {
  RelayWorld w;
  w.unlock();
  auto first = token(w);
  ASSERT_TRUE(first.has_value()) << relay::to_string(first.error());
  // The token goes straight to the client with no retry around it, so a token the relay does not
  // accept fails here instead of being quietly renewed.
  auto me = w.client->get_me({}, relay::KeyRef(first->span()));
  ASSERT_TRUE(me.has_value()) << relay::to_string(me.error());
  ASSERT_TRUE(me->username.has_value());
  EXPECT_EQ(me->username->str(), "alice");
  auto second = token(w);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge), 1u);
}

TEST(SessionTokenRelayTest, ChallengeNamingAnotherRelayGetsNoAnswer) {
  // The engine and the relay disagree about the relay's id from the start, so the very first
  // challenge is the one that must be turned down.
  RelayWorld off({}, /*foreign_relay_id=*/true);
  off.unlock();
  auto t = token(off);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(engine_error_from_relay(t.error()), EngineError::relay_untrusted());
  EXPECT_EQ(off.requests(RouteId::kPostAuthChallenge), 1u);
  // Together with the single challenge above, this places the refusal between the two steps: the
  // challenge was fetched, its id was compared, and the exchange stopped before verify.
  EXPECT_EQ(off.requests(RouteId::kPostAuthVerify), 0u) << "no answer is signed for another relay";
  EXPECT_FALSE(off.engine->session_cache().has_cached_session());
}

TEST(SessionTokenRelayTest, ForcedUnauthorizedIsRetriedExactlyOnce) {
  struct Case {
    const char* why;
    uint32_t refusals;
    bool ok;
  };
  const Case cases[] = {
      {"one Unauthorized, then the repeat succeeds", 1, true},
      {"Unauthorized twice: the second answer is final", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RelayWorld w;
    w.unlock();
    // The fault wears off after c.refusals answers. With 1 the repeat reaches the real handler and
    // succeeds; with 2 both requests are refused, and a third, if one were sent, would succeed and
    // break the expected failure.
    w.server->set_fault(RouteId::kGetMe,
                        FaultMode::with_status(401, relay::encode_refusal(records::RelayErrorCode::kUnauthorized,
                                                                          "token rejected"))
                            .for_times(c.refusals));
    auto r = w.with_session([&](UnlockedSession& s) {
      return with_token_retry(w.engine->session_cache(), {}, s.identity().keys, s.identity().device_id,
                              [&](relay::KeyRef t) { return w.relay->get_me({}, t); });
    });
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(engine_error_from_relay(r.error()), EngineError::relay(records::RelayErrorCode::kUnauthorized));
    }
    // Both cases expect the same counts, since the repeat happens either way; only the outcome of
    // that repeat differs. The two challenges are the first sign-in and the forced renewal.
    EXPECT_EQ(w.requests(RouteId::kGetMe), 2u) << "one request and exactly one repeat";
    EXPECT_EQ(w.requests(RouteId::kPostAuthChallenge), 2u) << "one forced renewal";
    EXPECT_EQ(w.requests(RouteId::kPostAuthVerify), 2u);
  }
}

}  // namespace
}  // namespace orv::engine
