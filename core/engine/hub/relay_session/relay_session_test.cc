// The relay session token cache: reuse margin, forced and failed renewals,
// the relay id a challenge names, clearing, the sign-in answers, stale unlock
// generations and the Unauthorized retry rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using relay::RelayFailure;
using records::RelayErrorCode;
using testing::FakeRelay;

// The seed is 32 copies of fill, so a given fill yields the same identity on each run, and 7 and 8
// stand for two different ones. The result is dereferenced unchecked: a seed that fails to derive
// is not handled here.
identity::IdentityKeys keys_for(uint8_t fill) {
  identity::IdentitySeed seed;
  std::fill(seed.data(), seed.data() + 32, fill);
  return *identity::derive_identity_keys(seed);
}

// holds_fill tells a seeded token from one the relay issued: a fresh token
// is random, so any one of its bytes can equal the fill.
bool holds_fill(const SessionToken& t, uint8_t fill) {
  return std::all_of(t.data(), t.data() + 32, [fill](uint8_t b) { return b == fill; });
}

// Members initialise in declaration order: the relay needs the clock, and the cache needs both
// plus the relay's id, so they cannot be reordered. The id is copied out of the relay at the
// start, so a test that wants a mismatch changes what the relay names later, not what the cache
// expects.
struct CacheWorld {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(1'700'000'000'000);
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>(*clock);
  RelaySessionCache cache{relay, clock, relay->relay_id()};
  identity::IdentityKeys keys = keys_for(7);
  Id16 device{1, 2, 3};

  // Both counts are taken at the fake relay, and seeding the cache adds nothing to them. A count
  // of 0 therefore shows that a token came from the slot.
  uint64_t challenges() const { return relay->calls("post_auth_challenge"); }
  uint64_t verifies() const { return relay->calls("post_auth_verify"); }
  RelayResult<SessionToken> token(bool force = false) {
    return cache.relay_session_token({}, keys, device, force);
  }
  // expires_ms is an absolute time on the test clock, not a duration. The token is filed under the
  // same identity and device that token() asks with; under any other pair it would not be reused.
  void seed(uint8_t fill, uint64_t expires_ms) {
    SessionToken t;
    std::fill(t.data(), t.data() + 32, fill);
    cache.seed_for_test(keys.identity_key(), device, CachedRelaySession{std::move(t), expires_ms});
  }
};

TEST(RelaySessionCacheTest, FirstCallAuthenticatesThenReuses) {
  CacheWorld w;
  auto first = w.token();
  ASSERT_TRUE(first.has_value()) << relay::to_string(first.error());
  EXPECT_EQ(w.challenges(), 1u);
  EXPECT_EQ(w.verifies(), 1u);
  EXPECT_TRUE(w.cache.has_cached_session());
  auto second = w.token();
  ASSERT_TRUE(second.has_value());
  // Equal tokens alone could not rule out a second exchange, so the challenge count is checked
  // again as well.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(w.challenges(), 1u);
}

TEST(RelaySessionCacheTest, ReuseMargin) {
  struct Case {
    const char* why;
    uint64_t expires_after_now;
    bool reused;
  };
  // A token is reused only while its expiry lies more than 30,000 ms ahead. The first two cases
  // sit on either side of that edge: 30,001 passes, 30,000 renews.
  const Case cases[] = {
      {"30,001 ms left", 30'001, true},
      {"exactly 30,000 ms left: the comparison is strict", 30'000, false},
      {"already expired", 0, false},
      {"an hour left", 3'600'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CacheWorld w;
    w.seed(0xaa, w.clock->now_unix_ms() + c.expires_after_now);
    auto t = w.token();
    ASSERT_TRUE(t.has_value());
    const bool got_seeded = holds_fill(*t, 0xaa);
    EXPECT_EQ(got_seeded, c.reused);
    // The count backs up the token check: reuse must cost no challenge, and a renewal exactly one.
    EXPECT_EQ(w.challenges(), c.reused ? 0u : 1u);
  }
}

TEST(RelaySessionCacheTest, ClockNearTheEndNeverReuses) {
  CacheWorld w;
  // Adding the 30,000 ms margin to this time would wrap: UINT64_MAX - 10 + 30,000 comes out as
  // 29,989. That is far below the seeded expiry, so an unguarded sum would reuse a token with 10
  // ms left.
  w.clock->set(UINT64_MAX - 10);
  w.seed(0xaa, UINT64_MAX);
  auto t = w.token();
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(holds_fill(*t, 0xaa));
  EXPECT_EQ(w.challenges(), 1u);
}

TEST(RelaySessionCacheTest, ForcedAndFailedRenewals) {
  CacheWorld w;
  // With an hour left the token is well inside the margin, so only the force flag can explain the
  // new challenge below.
  w.seed(0xaa, w.clock->now_unix_ms() + 3'600'000);
  auto forced = w.token(/*force=*/true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_FALSE(holds_fill(*forced, 0xaa));
  EXPECT_EQ(w.challenges(), 1u);

  // A forced renewal whose authentication fails leaves the cache empty, and
  // the next call tries again.
  w.relay->set_fault([](std::string_view op) -> std::optional<RelayFailure> {
    // Only the verify step is refused, so the challenge before it still reaches the relay and is
    // counted.
    if (op == "post_auth_verify") return RelayFailure::refused(RelayErrorCode::kChallengeExpired);
    return std::nullopt;
  });
  auto failed = w.token(/*force=*/true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), RelayFailure::refused(RelayErrorCode::kChallengeExpired));
  EXPECT_FALSE(w.cache.has_cached_session());
  w.relay->set_fault(nullptr);
  EXPECT_TRUE(w.token().has_value());
  // One challenge for the forced renewal, one for the renewal that failed at verify, and one for
  // the call after the fault was lifted.
  EXPECT_EQ(w.challenges(), 3u);
}

TEST(RelaySessionCacheTest, AChallengeNamingAnotherRelayIsNotAnswered) {
  CacheWorld w;
  Key32 other = w.relay->relay_id();
  other[31] ^= 0x01;  // one byte different
  // The cache keeps the id it was built with, and the two differ in the last byte alone, so a
  // comparison that stopped short of byte 31 would let this challenge through.
  w.relay->set_challenge_relay_id(other);
  auto t = w.token();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(engine_error_from_relay(t.error()), EngineError::relay_untrusted());
  EXPECT_EQ(w.challenges(), 1u);
  EXPECT_EQ(w.verifies(), 0u) << "nothing is signed for a relay that names another id";
  EXPECT_FALSE(w.cache.has_cached_session());
}

// Each authentication's answer carries the next serial, whichever path ran
// it; forgetting the answer keeps the token, and the next sign-in is heard
// again with a serial never seen before.
TEST(RelaySessionCacheTest, SignInAnswersCountUpAndCanBeForgotten) {
  CacheWorld w;
  EXPECT_FALSE(w.cache.last_sign_in(w.keys.identity_key()).has_value()) << "no sign-in yet";
  ASSERT_TRUE(w.token().has_value());
  auto first = w.cache.last_sign_in(w.keys.identity_key());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->serial, 1u);
  ASSERT_TRUE(w.token().has_value());
  EXPECT_EQ(w.cache.last_sign_in(w.keys.identity_key())->serial, 1u) << "a reused token is no sign-in";
  // The slot still holds a usable token here, yet this call signs in anyway and raises the serial
  // from 1 to 2.
  ASSERT_TRUE(w.cache.authenticate_device({}, w.keys, w.device).has_value());
  EXPECT_EQ(w.cache.last_sign_in(w.keys.identity_key())->serial, 2u) << "apart from the slot too";

  w.cache.forget_sign_in();
  EXPECT_FALSE(w.cache.last_sign_in(w.keys.identity_key()).has_value());
  EXPECT_TRUE(w.cache.has_cached_session()) << "the token stays";
  // The renewal has to be forced: the token outlived forget_sign_in, so a plain call would reuse
  // it and leave no answer to read. The serial goes on to 3 rather than restarting at 1.
  ASSERT_TRUE(w.token(true).has_value());
  EXPECT_EQ(w.cache.last_sign_in(w.keys.identity_key())->serial, 3u);
}

TEST(RelaySessionCacheTest, ClearSessionDropsTheTokenAndTheConnections) {
  CacheWorld w;
  ASSERT_TRUE(w.token().has_value());
  // Read before the clear, so the check below measures only what clear_session adds, whatever
  // resets came earlier.
  const uint64_t resets = w.relay->resets.load();
  w.cache.clear_session();
  EXPECT_FALSE(w.cache.has_cached_session());
  EXPECT_EQ(w.relay->resets.load(), resets + 1);
  ASSERT_TRUE(w.token().has_value());
  EXPECT_EQ(w.challenges(), 2u) << "the relay would still take the old token, but it is gone";
}

TEST(RelaySessionCacheTest, ReauthenticateStoresOnlyOnSuccess) {
  CacheWorld w;
  w.seed(0xaa, w.clock->now_unix_ms() + 3'600'000);
  // The refusal comes at the first step of the exchange. Unlike a failed forced renewal through
  // relay_session_token, which empties the slot, a failed reauthenticate must leave the old
  // session in place.
  w.relay->set_fault([](std::string_view op) -> std::optional<RelayFailure> {
    if (op == "post_auth_challenge") return RelayFailure::refused(RelayErrorCode::kNotFound);
    return std::nullopt;
  });
  auto failed = w.cache.reauthenticate({}, w.keys, w.device);
  ASSERT_FALSE(failed.has_value());
  // The fault is still set, so this call can succeed only from the slot; a renewal would be
  // refused at its challenge.
  auto kept = w.token();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(holds_fill(*kept, 0xaa)) << "a failed reauthentication leaves the slot as it was";
  w.relay->set_fault(nullptr);
  ASSERT_TRUE(w.cache.reauthenticate({}, w.keys, w.device).has_value());
  auto fresh = w.token();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(holds_fill(*fresh, 0xaa));
}

TEST(RelaySessionCacheTest, ATokenServesOnlyTheIdentityAndDeviceItWasIssuedFor) {
  // Declared ahead of the cases because one of them points at it, and it must outlive the loop.
  const identity::IdentityKeys burner = keys_for(8);
  struct Case {
    const char* why;
    const identity::IdentityKeys* keys;  // null: the world's own identity
    Id16 device;
    bool reused;
  };
  const Case cases[] = {
      {"the same identity and device", nullptr, Id16{1, 2, 3}, true},
      {"another identity on the same device id", &burner, Id16{1, 2, 3}, false},
      {"the same identity from another device id", nullptr, Id16{9, 9, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CacheWorld w;
    w.seed(0xaa, w.clock->now_unix_ms() + 3'600'000);
    const identity::IdentityKeys& keys = c.keys != nullptr ? *c.keys : w.keys;
    auto t = w.cache.relay_session_token({}, keys, c.device, false);
    ASSERT_TRUE(t.has_value()) << relay::to_string(t.error());
    EXPECT_EQ(holds_fill(*t, 0xaa), c.reused);
    EXPECT_EQ(w.challenges(), c.reused ? 0u : 1u);
    // In the reused case the slot was never replaced, so there is no return of the first pair to
    // check.
    if (c.reused) continue;
    // The slot now holds the other pair's session; the first pair gets a
    // fresh one of its own, never the other's.
    auto back = w.token();
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(*back == *t);
    // One challenge for the other pair and one for the first pair coming back: the slot holds a
    // single session, so the seeded token was displaced although it had an hour left.
    EXPECT_EQ(w.challenges(), 2u);
  }
}

TEST(RelaySessionCacheTest, TokenIfCurrent) {
  CacheWorld w;
  std::atomic<uint64_t> generation{5};
  // The caller expects generation 4 while the counter stands at 5. The outer result still has a
  // value and the inner optional is empty: staleness is reported as no token, not as a relay
  // failure.
  auto stale = w.cache.session_token_if_current({}, generation, 4, w.keys, w.device, false);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());
  EXPECT_EQ(w.challenges(), 0u) << "no relay traffic for a stale generation";
  auto current = w.cache.session_token_if_current({}, generation, 5, w.keys, w.device, false);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->has_value());
  EXPECT_EQ(w.challenges(), 1u);
}

TEST(RelaySessionRetryTest, UnauthorizedIsRetriedExactlyOnce) {
  struct Case {
    const char* why;
    int refusals;
    bool ok;
    uint64_t requests;
    uint64_t authentications;
  };
  // The cache starts empty, so each case pays one authentication before its first request. With
  // one refusal the forced renewal makes that two, and the repeat makes two requests; a second
  // refusal adds neither.
  const Case cases[] = {
      {"accepted at once", 0, true, 1, 1},
      {"one Unauthorized: one forced renewal and one repeat", 1, true, 2, 2},
      {"two Unauthorized: the second answer is final", 2, false, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CacheWorld w;
    w.relay->refuse_next_authorized(c.refusals);
    auto r = with_token_retry(w.cache, {}, w.keys, w.device, [&](relay::KeyRef token) {
      return w.relay->get_account_state({}, token);
    });
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), RelayFailure::refused(RelayErrorCode::kUnauthorized));
      EXPECT_EQ(engine_error_from_relay(r.error()).display(), "the relay refused the request: Unauthorized");
    }
    EXPECT_EQ(w.relay->calls("get_account_state"), c.requests);
    EXPECT_EQ(w.challenges(), c.authentications);
  }

  // Other refusals are not retried.
  CacheWorld w;
  // This fault never runs out, so a retry of any kind would show up as a second get_account_state
  // call.
  w.relay->set_fault([](std::string_view op) -> std::optional<RelayFailure> {
    if (op == "get_account_state") return RelayFailure::refused(RelayErrorCode::kNotFound);
    return std::nullopt;
  });
  auto r = with_token_retry(w.cache, {}, w.keys, w.device,
                            [&](relay::KeyRef token) { return w.relay->get_account_state({}, token); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(w.relay->calls("get_account_state"), 1u);
}

}  // namespace
}  // namespace orv::engine
