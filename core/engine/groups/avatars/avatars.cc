/*
 * Sets the unlocked identity's picture and looks up any identity's, accepting relay bytes only
 * when a signed card names their hash. Setting does the picture work first, then holds the session
 * lock while it uploads, updates the account state and refreshes both caches. A lookup goes from
 * card to verdict to cached bytes to relay bytes, locking only around cache access. It notes the
 * unlock generation at its start and hands it to each later cache write, so one that outlives its
 * session still answers but stores nothing. The file and hex entry points wrap these two paths.
 */
#include "core/engine/groups/avatars/avatars.h"

#include <cstring>
#include <filesystem>

#include "core/base/bytes.h"
#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/state/sync/sync.h"
#include "core/identity/profile_card.h"
#include "core/records/base64.h"
#include "core/records/names.h"

namespace orv::engine {

using images::AvatarHash;
using images::AvatarKey;

namespace {

// FetchedCard is an identity's card, or nullopt when the relay has none.
using FetchedCard = std::optional<records::SignedProfileCard>;

// The card comes back unverified, so callers run verified_profile on it before they use or cache
// it. An identity the relay does not know is an empty card, not an error.
EngineResult<FetchedCard> fetch_card(Engine& engine, const Key32& identity, std::stop_token stop) {
  auto fetched = engine.relay().get_user_by_key(stop, identity);
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  if (!*fetched) return FetchedCard();
  return FetchedCard(std::move(**fetched));
}

// cache_card_if_current stores the verified card under the session lock,
// only while the session that started the lookup is still unlocked, and
// answers the card to use: a newer one kept before wins over an older card
// the relay served again (card_at_floor).
EngineResult<records::SignedProfileCard> cache_card_if_current(Engine& engine, uint64_t generation,
                                                               const Key32& identity, records::SignedProfileCard card) {
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session_for(guard, generation);
  // With the session gone there is no store to compare against, so the caller gets its own card
  // back, uncached, and can still answer.
  if (!session) return card;
  records::SignedProfileCard shown =
      ORV_TRY(card_at_floor(*(*session)->identity().store, identity, std::move(card), engine.now_ms()));
  engine.put_cached_profile_card(identity, shown);
  return shown;
}

// forget_card_if_current removes the cached card under the session lock,
// only while the session that started the lookup is still unlocked.
void forget_card_if_current(Engine& engine, uint64_t generation, const Key32& identity) {
  SessionGuard guard = engine.lock_session();
  if (!engine.unlocked_session_for(guard, generation)) return;
  engine.put_cached_profile_card(identity, std::nullopt);
}

}  // namespace

EngineResult<AvatarHash> set_avatar(Engine& engine, ByteView picture, std::stop_token stop) {
  // Checked before the copy below, so an oversized picture is never duplicated or decoded.
  if (picture.size() > images::kMaxAvatarSourceBytes) return Err(EngineError::invalid_input(images::kAvatarField));
  // The job owns a copy of the bytes, so it does not depend on the caller's view. It runs before
  // the session lock is taken, so slow decoding holds up no other session work.
  const Bytes png = ORV_TRY(engine.run_blocking([source = Bytes(picture.begin(), picture.end())]() -> EngineResult<Bytes> {
    auto made = images::process_avatar(source);
    if (!made) return Err(images::avatar_engine_error(made.error()));
    return std::move(made).value();
  }));
  // The hash covers the encoded PNG, not the source picture, because avatar_of hashes the bytes
  // the relay serves.
  const AvatarHash hash = images::avatar_hash(png);

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  identity::IdentityContext& id = session->identity();
  // The upload may run again with another token; png is const, so each try sends the same bytes.
  auto put = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().put_avatar(stop, token, png);
  });
  if (!put) return Err(engine_error_from_relay(put.error()));

  // The hash enters the account state only after the relay took the bytes, so a refused upload
  // leaves the old avatar in place.
  id.account.state.avatar = hash;
  ORV_TRY(update_account_state(engine, *session, stop));

  const Key32 own = session->identity().keys.identity_key();
  auto card = identity::sign_own_profile(session->identity().account.state, session->identity().keys,
                                         engine.now_ms());
  // If signing fails, the cached card is emptied rather than kept, since the old one would still
  // name the previous hash; the next lookup then asks the relay.
  engine.put_cached_profile_card(own, card ? FetchedCard(std::move(card).value()) : FetchedCard());
  // This call names the identity without a hash, so it comes before the insert, which must survive
  // it.
  engine.avatar_cache().forget(own);
  engine.avatar_cache().insert(AvatarKey{own, hash}, png);
  return hash;
}

EngineResult<std::optional<Bytes>> avatar_of(Engine& engine, const Key32& identity, std::stop_token stop) {
  using Answer = std::optional<Bytes>;
  FetchedCard card;
  uint64_t generation = 0;
  {
    SessionGuard guard = engine.lock_session();
    ORV_TRY(engine.unlocked_session(guard));
    card = engine.cached_profile_card(identity);
    // Read under the same lock as the cached card, so later writes can tell whether this session
    // is still the one unlocked.
    generation = engine.unlock_token();
  }

  const bool from_relay = !card;
  if (from_relay) {
    card = ORV_TRY(fetch_card(engine, identity, stop));
    if (!card) return Answer();
  }
  // Cached cards are verified too, not just fetched ones.
  identity::ProfileVerdict verdict = ORV_TRY(identity::verified_profile(identity, *card));
  if (from_relay && std::holds_alternative<identity::VerifiedProfile>(verdict)) {
    records::SignedProfileCard shown = ORV_TRY(cache_card_if_current(engine, generation, identity, *card));
    // A newer card kept earlier may name another hash than the one just fetched, so the verdict is
    // worked out again from the card that won.
    if (!(shown == *card)) verdict = ORV_TRY(identity::verified_profile(identity, shown));
  }
  const auto* profile = std::get_if<identity::VerifiedProfile>(&verdict);
  if (profile == nullptr) return Answer();
  if (!profile->avatar) return Answer();
  const AvatarHash expected = *profile->avatar;

  // The hash is part of the key: once the card names a new hash, bytes kept under the old one no
  // longer match. While the old card stays cached, its old picture is answered without a relay
  // call.
  if (auto hit = engine.avatar_cache().get(AvatarKey{identity, expected})) return Answer(std::move(*hit));

  auto fetched = engine.relay().get_avatar_by_key(stop, identity);
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  if (!*fetched) return Answer();
  Bytes bytes = std::move(**fetched);
  // Exactly 262,144 bytes pass and 262,145 are refused, before any hashing.
  if (bytes.size() > images::kMaxAvatarBytes) return Err(EngineError::relay_untrusted());
  const AvatarHash got = images::avatar_hash(bytes);

  if (got != expected) {
    // The owner may have changed the avatar since the card in hand was
    // made: only a fresh card naming these bytes lets them through.
    FetchedCard fresh = ORV_TRY(fetch_card(engine, identity, stop));
    if (!fresh) {
      // The relay no longer has a card for this identity, so the cached one goes too; otherwise
      // later lookups would keep starting from it.
      forget_card_if_current(engine, generation, identity);
      return Answer();
    }
    identity::ProfileVerdict again = ORV_TRY(identity::verified_profile(identity, *fresh));
    if (std::holds_alternative<identity::VerifiedProfile>(again)) {
      records::SignedProfileCard shown = ORV_TRY(cache_card_if_current(engine, generation, identity, *fresh));
      if (!(shown == *fresh)) again = ORV_TRY(identity::verified_profile(identity, shown));
    }
    const auto* now = std::get_if<identity::VerifiedProfile>(&again);
    if (now == nullptr) {
      forget_card_if_current(engine, generation, identity);
      return Answer();
    }
    const std::optional<Key32> named = now->avatar;
    // The fresh card verifies but names no avatar, so the bytes are dropped and the answer is
    // none; this is not an error.
    if (!named) return Answer();
    // Say the first card named H1 and the bytes hash to H2: a fresh card naming H2 lets them
    // through, while one naming H1 or H3 ends in Crypto.
    if (*named != got) return Err(EngineError::crypto());
  }

  {
    SessionGuard guard = engine.lock_session();
    // Stored under the hash of the bytes themselves, which by now equals the one a verified card
    // names. The bytes are copied here because the answer still needs them.
    if (engine.unlocked_session_for(guard, generation)) engine.avatar_cache().insert(AvatarKey{identity, got}, bytes);
  }
  return Answer(std::move(bytes));
}

std::string FileReadFailure::text() const { return std::strerror(sys_errno); }

Result<std::string, AvatarCommandError> set_avatar_from_file(Engine& engine, std::string_view path,
                                                             std::stop_token stop) {
  if (!std::filesystem::path(std::string(path)).is_absolute()) return Err(AvatarCommandError(EngineError::invalid_input(kPathField)));
  using Read = Result<Bytes, AvatarCommandError>;
  // Two layers of result: the outer one is the pool's own failure, the inner one the file's
  // outcome, which may be a FileReadFailure that an EngineResult cannot carry.
  auto read = engine.run_blocking([p = std::string(path)]() -> EngineResult<Read> {
    auto bytes = images::read_avatar_file(p);
    if (bytes) return Read(std::move(bytes).value());
    // Only kIo failures keep the system's errno; the other kinds, such as a file over the size
    // limit, become engine errors.
    if (bytes.error().kind == images::ImageErrorKind::kIo) {
      return Read(Err(AvatarCommandError(FileReadFailure{bytes.error().sys_errno})));
    }
    return Read(Err(AvatarCommandError(images::avatar_engine_error(bytes.error()))));
  });
  if (!read) return Err(AvatarCommandError(read.error()));
  if (!*read) return Err(read->error());
  auto hash = set_avatar(engine, **read, stop);
  if (!hash) return Err(AvatarCommandError(hash.error()));
  return hex_encode(*hash);
}

EngineResult<std::optional<std::string>> avatar_of_hex(Engine& engine, std::string_view identity_hex,
                                                       std::stop_token stop) {
  auto key = records::parse_hex32(identity_hex);
  if (!key) return Err(EngineError::invalid_input(kIdentityField));
  std::optional<Bytes> bytes = ORV_TRY(avatar_of(engine, *key, stop));
  // No avatar stays nullopt, so the caller can tell it from an empty string.
  if (!bytes) return std::optional<std::string>();
  return std::optional<std::string>(records::base64_encode(*bytes));
}

}  // namespace orv::engine
