// The profile commands and the account-state change step, against the real
// test relay through the real client.
#include <gtest/gtest.h>

#include "core/engine/state/account_state/account_state_ops.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/storage/state_files.h"

namespace orv::engine {
namespace {

using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::RelayWorld;

// The seed is 32 equal bytes, so the same fill gives the same identity wherever a test asks for
// it: 0x42 is bob in these tests, whether registered or just signing.
identity::IdentityKeys keys_for(uint8_t fill) {
  identity::IdentitySeed seed;
  std::fill(seed.data(), seed.data() + 32, fill);
  return *identity::derive_identity_keys(seed);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// register_peer registers another identity with the relay under username
// and publishes its card with display_name.
void register_peer(RelayWorld& w, const identity::IdentityKeys& keys, std::string_view username,
                   std::string_view display_name) {
  // publish_card names the same device id, so its later token requests come from the device
  // certified here.
  const Id16 device{0xbe, 0xef};
  auto account = identity::new_olm_account();
  records::Registration reg;
  reg.identity_key = keys.identity_key();
  reg.x25519_key = keys.x25519_public_key();
  reg.relay_id = w.server->relay_id();
  reg.device_cert = identity::issue_device_cert(*account, keys, device, w.clock->now_unix_ms());
  reg.username = *records::Username::parse(username);
  ASSERT_TRUE(w.client->post_account({}, records::sign_registration(reg, keys.signing())));
  // The peer gets a token cache of its own, apart from the engine's session_cache.
  RelaySessionCache cache(w.client, w.clock, w.server->relay_id());
  identity::AccountState state;
  state.username = reg.username;
  state.display_name = std::string(display_name);
  auto card = identity::sign_own_profile(state, keys);
  ASSERT_TRUE(card.has_value());
  auto put = with_token_retry(cache, {}, keys, device,
                              [&](relay::KeyRef t) { return w.client->put_profile({}, t, *card); });
  ASSERT_TRUE(put.has_value()) << relay::to_string(put.error());
}

// serve_card makes the relay answer the next card lookup with exactly this
// card, as a misbehaving relay would.
void serve_card(RelayWorld& w, const records::SignedProfileCard& card) {
  w.server->set_fault(RouteId::kGetUserByKey,
                      FaultMode::raw_body(card.to_versioned()));
}

// Answers a copy, so a test can keep the state from before a command and compare it with the one
// after.
identity::LocalAccountState held(RelayWorld& w) {
  return w.with_session([](UnlockedSession& s) { return s.identity().account; });
}

// Reads the state back from disk with the session's vault key, where held reads memory; a test
// that checks both sees that an edit reached the file too. The result is dereferenced unchecked,
// so a state file must already exist.
identity::LocalAccountState saved(RelayWorld& w) {
  return w.with_session([&](UnlockedSession& s) {
    return *storage::load_account_state_file<identity::LocalAccountState>(
        w.engine->file_system(), w.engine->config().data_dir, s.vault_key(), s.identity().index);
  });
}

TEST(SetDisplayNameTest, Limits) {
  RelayWorld w;
  w.unlock();
  struct Case {
    const char* why;
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"64 characters", std::string(64, 'n'), true},
      {"64 multi-byte characters (128 bytes)", repeat("\u00e9", 64), true},
      {"surrounding spaces are kept", "  Alice  ", true},
      {"65 characters", std::string(65, 'n'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one engine, so this is the name the last accepted case left: for the
    // 65-character and the empty name it is "  Alice  ", spaces included.
    const std::string before = held(w).state.display_name;
    auto r = set_display_name(*w.engine, c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(held(w).state.display_name, c.name);
      EXPECT_EQ(saved(w).state.display_name, c.name);
    } else {
      EXPECT_EQ(r.error(), EngineError::invalid_input("display name"));
      EXPECT_EQ(held(w).state.display_name, before);
    }
  }
}

TEST(SetDisplayNameTest, LockedAndNoVault) {
  RelayWorld w;
  // Comes before the first unlock, because NoVault can no longer be seen after it; dropping the
  // session later gives Locked instead. The name "x" is within the limits, so the session is the
  // sole reason for both refusals.
  EXPECT_EQ(set_display_name(*w.engine, "x").error(), EngineError::no_vault());
  w.unlock();
  {
    SessionGuard guard = w.engine->lock_session();
    w.engine->drop_unlocked_session(guard);
  }
  EXPECT_EQ(set_display_name(*w.engine, "x").error(), EngineError::locked());
}

// Offline, an edit runs the whole account sync: with the relay unreachable
// the edit waits saved and the step succeeds; the next edit's pass takes it
// up.
TEST(ChangeStepTest, OfflineEditWaitsForThePass) {
  RelayWorld w;
  w.unlock();
  // The session starts offline, so the edit begins with a sync pass, and the 503 on this route
  // ends that pass before any upload, as the count of 0 below shows.
  w.server->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(503));
  ASSERT_TRUE(set_display_name(*w.engine, "Alice").has_value());
  EXPECT_TRUE(held(w).changed);
  EXPECT_TRUE(saved(w).changed);
  EXPECT_FALSE(w.with_session([](UnlockedSession& s) { return s.online(); }));
  EXPECT_EQ(w.requests(RouteId::kPutAccountState), 0u);

  w.server->clear_faults();
  // One upload is enough for both edits: the state goes up whole, and "Alicia" has already
  // replaced "Alice" in it.
  ASSERT_TRUE(set_display_name(*w.engine, "Alicia").has_value());
  EXPECT_TRUE(w.with_session([](UnlockedSession& s) { return s.online(); }));
  EXPECT_FALSE(held(w).changed);
  EXPECT_FALSE(saved(w).changed);
  EXPECT_EQ(w.requests(RouteId::kPutAccountState), 1u);
}

TEST(ChangeStepTest, OnlineEditUploadsAndPublishes) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  // Marked online by hand, so the edit takes the direct upload and not the whole sync pass.
  w.with_session([](UnlockedSession& us) { us.set_online(true); });
  ASSERT_TRUE(set_display_name(*w.engine, "Alice A.").has_value());
  const identity::LocalAccountState now = held(w);
  EXPECT_FALSE(now.changed);
  // Nothing was stored for this account before, so the first accepted upload is revision 1.
  EXPECT_EQ(now.relay_version, 1u);
  EXPECT_FALSE(saved(w).changed);
  // Asked through the client and not through profile_of, so the answer is what the relay holds and
  // owes nothing to the engine's card cache.
  auto card = w.client->get_user_by_key({}, s->identity().keys.identity_key());
  ASSERT_TRUE(card.has_value() && card->has_value());
  EXPECT_EQ((*card)->body.display_name, "Alice A.");
}

TEST(ChangeStepTest, UnreachableRelayMarksOfflineAndSucceeds) {
  RelayWorld w;
  w.unlock();
  w.with_session([](UnlockedSession& us) { us.set_online(true); });
  // The connection drops at the upload itself, so the engine learns in the middle of the step that
  // it is offline. The edit still succeeds, because it is already saved and marked as changed.
  w.server->set_fault(RouteId::kPutAccountState, FaultMode::dropped_connection());
  ASSERT_TRUE(set_display_name(*w.engine, "Alice").has_value());
  EXPECT_TRUE(held(w).changed);
  EXPECT_TRUE(saved(w).changed);
  EXPECT_FALSE(w.with_session([](UnlockedSession& us) { return us.online(); }));

  // The next pull (as a later sync makes it) takes the saved edit up, even
  // when the relay had stored the upload whose reply was lost.
  w.server->clear_faults();
  // Pulls without a new edit, so the upload that clears the changed mark can come from nothing but
  // the saved one.
  auto pulled = w.with_session([&](UnlockedSession& us) { return pull_account_state(*w.engine, us, {}); });
  ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
  EXPECT_FALSE(held(w).changed);
  EXPECT_EQ(held(w).state.display_name, "Alice");
}

TEST(ChangeStepTest, ConflictPullsMergesAndUploads) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  // Another device of the account stored a state naming a burner first.
  identity::AccountState other;
  // Differs from the held state in two ways: the display name, where the held value has to win,
  // and entry 2, which the merge has to add.
  other.username = *records::Username::parse("alice");
  other.display_name = "From the other device";
  other.identities = {{0, *records::Username::parse("alice")}, {2, *records::Username::parse("carol")}};
  w.with_session([&](UnlockedSession& us) {
    // Sealed with the account's own keys, so the engine can open it. It goes up at revision 0 and
    // becomes 1, while the held state still knows of no revision; that gap is what gets the
    // engine's own upload refused.
    relay::AccountStateBlob blob{0, *identity::seal_account_state(other, us.identity().keys.account_state_key(),
                                                                  us.identity().keys.identity_key())};
    auto put = with_token_retry(w.engine->session_cache(), {}, us.identity().keys, us.identity().device_id,
                                [&](relay::KeyRef t) { return w.client->put_account_state({}, t, blob); });
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(*put, 1u);
    us.set_online(true);
    // The held state starts with entry 0 alone, so "carol" at entry 2 can have come only from the
    // pulled state.
    us.identity().account.state.identities = {{0, *records::Username::parse("alice")}};
  });

  ASSERT_TRUE(set_display_name(*w.engine, "Held name").has_value());
  EXPECT_EQ(w.requests(RouteId::kPutAccountState), 3u) << "ours, the refused upload, the upload after the merge";
  EXPECT_EQ(w.requests(RouteId::kGetAccountState), 1u);
  const identity::LocalAccountState now = held(w);
  EXPECT_FALSE(now.changed);
  // Revision 1 was the other device's state and 2 is the merged one; the refused upload in between
  // used up no number.
  EXPECT_EQ(now.relay_version, 2u);
  EXPECT_EQ(now.state.display_name, "Held name") << "the held fields stay";
  ASSERT_EQ(now.state.identities.size(), 2u);
  EXPECT_EQ(now.state.identities.at(2).str(), "carol");

  auto stored = w.with_session([&](UnlockedSession& us) {
    return with_token_retry(w.engine->session_cache(), {}, us.identity().keys, us.identity().device_id,
                            [&](relay::KeyRef t) { return w.client->get_account_state({}, t); });
  });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->revision, 2u);
  // Opens the blob the relay now stores and compares it with the held state, which shows that the
  // merged state was uploaded and not just kept locally.
  auto opened = identity::open_account_state(s->identity().keys.account_state_key(), s->identity().keys.identity_key(),
                                             (*stored)->sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, now.state);
}

TEST(ChangeUsernameTest, TakenNameChangesNothing) {
  RelayWorld w;
  w.unlock();
  register_peer(w, keys_for(0x42), "bob", "Bob");
  // Online, so a change step that ran by mistake would reach the relay and show in the profile
  // count.
  w.with_session([](UnlockedSession& us) { us.set_online(true); });
  const identity::LocalAccountState before = held(w);
  // Counted after register_peer, which publishes a profile of its own.
  const uint64_t profiles = w.requests(RouteId::kPutProfile);

  auto r = change_username(*w.engine, "bob");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(RelayErrorCode::kUsernameTaken));
  EXPECT_EQ(r.error().display(), "the relay refused the request: UsernameTaken");
  EXPECT_EQ(held(w), before) << "username and changed as they were";
  EXPECT_EQ(w.requests(RouteId::kPutProfile), profiles) << "no profile republished";

  // A one-character name fails the check before the lock is taken or the relay is asked, so it
  // gives InvalidInput and not a relay error.
  EXPECT_EQ(change_username(*w.engine, "b").error(), EngineError::invalid_input("username"));
}

TEST(ChangeUsernameTest, TrimmedNameIsSentAndStored) {
  RelayWorld w;
  UnlockedSession* s = w.unlock();
  w.with_session([](UnlockedSession& us) { us.set_online(true); });
  // The spaces around a username are dropped, "  alice_2 " becoming "alice_2", while a display
  // name keeps them.
  ASSERT_TRUE(change_username(*w.engine, "  alice_2 ").has_value());
  EXPECT_EQ(held(w).state.username->str(), "alice_2");
  EXPECT_FALSE(held(w).changed);
  auto card = w.client->get_user_by_key({}, s->identity().keys.identity_key());
  ASSERT_TRUE(card.has_value() && card->has_value());
  EXPECT_EQ((*card)->body.username.str(), "alice_2");
}

TEST(ChangeUsernameTest, UnreachableRelayChangesNothing) {
  RelayWorld w;
  w.unlock();
  // The same fault on the account-state upload lets an edit succeed, but here it is an error: a
  // username counts only once the relay has accepted it, so there is nothing to save for later.
  w.server->set_fault(RouteId::kPutUsername, FaultMode::dropped_connection());
  const identity::LocalAccountState before = held(w);
  EXPECT_EQ(change_username(*w.engine, "alice_3").error(), EngineError::relay_unreachable());
  // Compares the whole account state, so a changed mark left behind would fail the test as much as
  // a new name would.
  EXPECT_EQ(held(w), before);
}

TEST(SignedProfileTest, NeedsAUsername) {
  RelayWorld w;
  w.unlock(0, /*username=*/"");
  EXPECT_EQ(signed_profile(*w.engine).error(), EngineError::internal());
  // Writes the name straight into the session, without change_username, so nothing but the missing
  // username separates the failing call from the working one.
  w.with_session([](UnlockedSession& us) { us.identity().account.state.username = *records::Username::parse("al1"); });
  auto card = signed_profile(*w.engine);
  ASSERT_TRUE(card.has_value());
  EXPECT_TRUE(card->body.x25519_key.has_value());
  EXPECT_EQ(card->body.username.str(), "al1");
}

TEST(ProfileOfTest, FetchVerifyAndCache) {
  RelayWorld w;
  w.unlock();
  const identity::IdentityKeys bob = keys_for(0x42);
  register_peer(w, bob, "bob", "Bob");
  const std::string bob_hex = hex_encode(bob.identity_key());

  // "zz" is not 64 hex digits and is refused before the session is looked at.
  EXPECT_EQ(profile_of(*w.engine, "zz").error(), EngineError::invalid_input("identity"));
  // A well-formed key that nobody registered is a successful answer without a profile, not an
  // error.
  auto nobody = profile_of(*w.engine, hex_encode(keys_for(0x43).identity_key()));
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());

  auto first = profile_of(*w.engine, bob_hex);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->identity, bob.identity_key());
  EXPECT_EQ((*first)->profile.username.str(), "bob");
  EXPECT_EQ((*first)->profile.display_name, "Bob");
  // Counted after the first lookup, so a difference below could come only from the second one.
  const uint64_t lookups = w.requests(RouteId::kGetUserByKey);
  auto again = profile_of(*w.engine, bob_hex);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(w.requests(RouteId::kGetUserByKey), lookups) << "a cached card needs no relay request";

  {
    SessionGuard guard = w.engine->lock_session();
    w.engine->drop_unlocked_session(guard);
  }
  EXPECT_FALSE(w.engine->cached_profile_card(bob.identity_key()).has_value()) << "a lock empties the cache";
}

TEST(ProfileOfTest, BadCardsAreNotCached) {
  RelayWorld w;
  w.unlock();
  const identity::IdentityKeys bob = keys_for(0x42);
  const identity::IdentityKeys mallory = keys_for(0x66);
  identity::AccountState state;
  state.username = *records::Username::parse("bob");
  // The body of a properly signed card, so each case below departs from a good card in one
  // respect.
  records::ProfileCard body = identity::sign_own_profile(state, bob)->body;

  struct Case {
    const char* why;
    records::SignedProfileCard card;
    std::optional<EngineError> error;  // nullopt: answered null
  };
  identity::AccountState long_name = state;
  // One character over the limit of 64. The signature is good, so the card verifies and is
  // answered as no profile, not as RelayUntrusted.
  long_name.display_name = std::string(65, 'b');
  records::ProfileCard names_mallory = body;
  // Bob's signature over this body is valid, so it takes the comparison of the named identity with
  // the asked one to refuse it.
  names_mallory.identity_key = mallory.identity_key();
  const std::vector<Case> cases = {
      {"signed by another key", records::sign_profile(body, mallory.signing()), EngineError::relay_untrusted()},
      {"naming another identity", records::sign_profile(names_mallory, bob.signing()), EngineError::relay_untrusted()},
      {"a 65-character display name", *identity::sign_own_profile(long_name, bob), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    serve_card(w, c.card);
    auto r = profile_of(*w.engine, hex_encode(bob.identity_key()));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    }
    // Also keeps the cases apart: a cached card would answer the next lookup, and the card served
    // there would never be read.
    EXPECT_FALSE(w.engine->cached_profile_card(bob.identity_key()).has_value());
    w.server->clear_faults();
  }
}

// publish_card puts a card of keys with display_name, issued at the relay
// clock's now, as the identity's current card, and answers it.
records::SignedProfileCard publish_card(RelayWorld& w, const identity::IdentityKeys& keys, std::string_view username,
                                        std::string_view display_name) {
  identity::AccountState state;
  state.username = *records::Username::parse(username);
  state.display_name = std::string(display_name);
  auto card = identity::sign_own_profile(state, keys, w.clock->now_unix_ms());
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so does not
  // compile in a function that answers a card.
  EXPECT_TRUE(card.has_value());
  RelaySessionCache cache(w.client, w.clock, w.server->relay_id());
  // The token is asked for the device register_peer certified, so the identity must have been
  // registered before.
  auto put = with_token_retry(cache, {}, keys, Id16{0xbe, 0xef},
                              [&](relay::KeyRef t) { return w.client->put_profile({}, t, *card); });
  EXPECT_TRUE(put.has_value()) << relay::to_string(put.error());
  return *card;
}

// Folds the three outcomes into one string, so a test needs a single comparison: "error " and the
// code, "none" for no profile, else the display name.
std::string shown_name(RelayWorld& w, const identity::IdentityKeys& keys) {
  auto r = profile_of(*w.engine, hex_encode(keys.identity_key()));
  if (!r) return std::string("error ") + std::string(r.error().code());
  if (!r->has_value()) return "none";
  return (*r)->profile.display_name;
}

// restart ends the engine and starts a new one over the same folder and
// relay, unlocked again: nothing held in memory survives.
void restart(RelayWorld& w) {
  // Copied before the reset destroys the engine that holds it. The old engine is gone before the
  // new one opens the same folder.
  EngineConfig config = w.engine->config();
  w.engine.reset();
  w.engine = Engine::create(std::move(config), w.relay, w.clock);
  SessionGuard guard = w.engine->lock_session();
  // The same seed gives the same identity, so the new session finds the cards the old one had
  // seen, while the card cache starts empty.
  w.engine->install_session(guard, testing::make_session(*w.engine, w.seed));
}

TEST(ProfileOfTest, AnOlderCardServedAfterARestartIsRefusedForTheNewestSeen) {
  RelayWorld w;
  w.unlock();
  const identity::IdentityKeys bob = keys_for(0x42);
  register_peer(w, bob, "bob", "Bob");
  const records::SignedProfileCard made_before = publish_card(w, bob, "bob", "Bob, made before issue times");
  // The same card as one made before issue times existed.
  records::ProfileCard unstamped_body = made_before.body;
  // A changed body no longer matches its signature, so the card without the issue time is signed
  // anew below.
  unstamped_body.issued_at_ms.reset();
  const records::SignedProfileCard unstamped = records::sign_profile(unstamped_body, bob.signing());
  serve_card(w, unstamped);
  EXPECT_EQ(shown_name(w, bob), "Bob, made before issue times") << "a card without an issue time still reads";
  w.server->clear_faults();

  // Moves the clock so that no two issue times are equal. With t for the first card, "Bob" is
  // issued at t+1000, "Robert" at t+2000 and "Rob" at t+3000.
  w.clock->advance(1000);
  const records::SignedProfileCard old_card = publish_card(w, bob, "bob", "Bob");
  // Without the restart, the lookup would be answered from the card cache and never see the newly
  // published card.
  restart(w);
  EXPECT_EQ(shown_name(w, bob), "Bob");
  w.clock->advance(1000);
  publish_card(w, bob, "bob", "Robert");
  restart(w);
  EXPECT_EQ(shown_name(w, bob), "Robert") << "the newer card replaces the older";

  struct Case {
    const char* why;
    records::SignedProfileCard served;
  };
  const Case cases[] = {
      {"the older stamped card", old_card},
      {"a card without an issue time", unstamped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    restart(w);
    serve_card(w, c.served);
    // The served card was issued at t+1000 or has no issue time, and "Robert" from t+2000 was seen
    // before, so the kept card is shown in its place.
    EXPECT_EQ(shown_name(w, bob), "Robert");
    const auto cached = w.engine->cached_profile_card(bob.identity_key());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->body.display_name, "Robert") << "the older card is not what is kept";
    w.server->clear_faults();
  }

  // Shows that the floor holds back older cards alone: "Rob" at t+3000 is above "Robert" and
  // replaces it.
  w.clock->advance(1000);
  publish_card(w, bob, "bob", "Rob");
  restart(w);
  EXPECT_EQ(shown_name(w, bob), "Rob") << "a newer card still comes through";
}

// LockingRelay locks the engine while a card lookup is on its way.
class LockingRelay final : public testing::ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  RelayResult<std::optional<relay::SignedProfileCard>> get_user_by_key(std::stop_token stop,
                                                                       const Key32& identity) override {
    // The real lookup finishes first, so profile_of gets a good card and the dropped session is
    // all that can make it fail.
    auto r = inner_->get_user_by_key(stop, identity);
    if (engine != nullptr) {
      // Takes the session lock inside the relay call, which works because profile_of has let go of
      // it for the fetch.
      SessionGuard guard = engine->lock_session();
      engine->drop_unlocked_session(guard);
    }
    return r;
  }
  // Null until the test sets it, so lookups made before then pass through without locking
  // anything.
  Engine* engine = nullptr;
};

TEST(ProfileOfTest, LockDuringTheFetchIsRefused) {
  LockingRelay* locking = nullptr;
  RelayWorld w([&](std::shared_ptr<relay::RelayApi> inner) {
    auto l = std::make_shared<LockingRelay>(std::move(inner));
    // A plain observer: the shared pointer handed to the world is what keeps the relay alive.
    locking = l.get();
    return l;
  });
  w.unlock();
  const identity::IdentityKeys bob = keys_for(0x42);
  register_peer(w, bob, "bob", "Bob");
  // Set after the unlock and the registration, so the setup runs undisturbed and the next lookup
  // is the one that locks.
  locking->engine = w.engine.get();
  auto r = profile_of(*w.engine, hex_encode(bob.identity_key()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::locked());
  EXPECT_FALSE(w.engine->cached_profile_card(bob.identity_key()).has_value());
}

}  // namespace
}  // namespace orv::engine
