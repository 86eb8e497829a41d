/*
 * Edits and signs the active identity's profile and looks up the cards of other identities. Both
 * edits work on the account state held in the unlocked session and end in update_account_state; a
 * username must first be accepted by the relay, a display name need not. A lookup runs from the
 * card cache to the relay, then through verification and the card floor back into the cache. It
 * gives up the session lock while it waits for the relay; the other commands keep the lock to
 * their end once they have it.
 */
#include "core/engine/direct/profile/profile_ops.h"

#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/state/sync/sync.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

// public_profile turns a verdict into the answer: a rejection is no profile.
std::optional<PublicProfile> public_profile(const Key32& asked, identity::ProfileVerdict verdict) {
  if (auto* v = std::get_if<identity::VerifiedProfile>(&verdict)) return PublicProfile{asked, std::move(*v)};
  return std::nullopt;
}

}  // namespace

EngineResult<void> set_display_name(Engine& engine, std::string_view name, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  // Stands before the assignment, so a refused name leaves the held one as it was.
  ORV_TRY(identity::checked_display_name(name));
  session->identity().account.state.display_name = std::string(name);
  return update_account_state(engine, *session, stop);
}

EngineResult<void> change_username(Engine& engine, std::string_view new_username, std::stop_token stop) {
  const records::Username username = ORV_TRY(identity::checked_username(new_username));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  identity::IdentityContext& id = session->identity();

  // The new name goes into a copy, since the card must carry it before the held state may.
  identity::AccountState next = id.account.state;
  next.username = username;
  const uint64_t issued = ORV_TRY(next_card_issued_at(engine, *session));
  const records::SignedProfileCard card = ORV_TRY(identity::sign_own_profile(next, id.keys, issued));
  auto put = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().put_username(stop, token, card);
  });
  if (!put) return Err(engine_error_from_relay(put.error()));

  id.account.state.username = username;
  return update_account_state(engine, *session, stop);
}

EngineResult<records::SignedProfileCard> signed_profile(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  return identity::sign_own_profile(session->identity().account.state, session->identity().keys,
                                   engine.now_ms());
}

EngineResult<std::optional<PublicProfile>> profile_of(Engine& engine, std::string_view identity_hex,
                                                      std::stop_token stop) {
  auto parsed = records::parse_hex32(identity_hex);
  if (!parsed) return Err(EngineError::invalid_input(kIdentityField));
  const Key32 asked = *parsed;

  std::optional<records::SignedProfileCard> cached;
  uint64_t token = 0;
  {
    SessionGuard guard = engine.lock_session();
    ORV_TRY(engine.unlocked_session(guard));
    cached = engine.cached_profile_card(asked);
    // Taken in the same hold of the lock as the cache read, so that the check after the fetch can
    // tell this unlock from a later one.
    token = engine.unlock_token();
  }
  if (cached) {
    identity::ProfileVerdict verdict = ORV_TRY(identity::verified_profile(asked, *cached));
    return public_profile(asked, std::move(verdict));
  }

  auto fetched = engine.relay().get_user_by_key(stop, asked);
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));

  SessionGuard guard = engine.lock_session();
  // Asked before the answer is looked at: even a plain "no card" is Locked when the session
  // changed during the fetch.
  UnlockedSession* session = ORV_TRY(engine.unlocked_session_for(guard, token));
  if (!*fetched) return std::optional<PublicProfile>();
  records::SignedProfileCard card = std::move(**fetched);
  identity::ProfileVerdict verdict = ORV_TRY(identity::verified_profile(asked, card));
  // Another verdict skips both the floor and the cache, so the next lookup of this key asks the
  // relay again.
  if (std::holds_alternative<identity::VerifiedProfile>(verdict)) {
    records::SignedProfileCard shown =
        ORV_TRY(card_at_floor(*session->identity().store, asked, card, engine.now_ms()));
    // An older card than one seen before is the relay's replay: the newer
    // one, verified when it was kept, is shown instead.
    if (!(shown == card)) verdict = ORV_TRY(identity::verified_profile(asked, shown));
    engine.put_cached_profile_card(asked, std::move(shown));
  }
  return public_profile(asked, std::move(verdict));
}

}  // namespace orv::engine
