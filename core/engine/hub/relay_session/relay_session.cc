/*
 * Signs a device in to the relay and keeps the resulting session in a single slot. Token requests
 * meet in cached_or_new_token, which either clones the slot's token or empties the slot, runs
 * authenticate_device and stores the result. Two locks divide the state: slot_mu_ guards the slot
 * and may be held through the whole exchange, while answer_mu_ guards the last sign-in answer and
 * its counter. Where both are held, slot_mu_ is taken first.
 */
#include "core/engine/hub/relay_session/relay_session.h"

#include "core/records/signing.h"

namespace orv::engine {

// Both the kind and the code must match, so a transport failure does not make with_token_retry
// force a new sign-in.
bool is_unauthorized(const RelayFailure& f) {
  return f.kind == relay::RelayFailureKind::kRefused && f.code == records::RelayErrorCode::kUnauthorized;
}

RelaySessionCache::RelaySessionCache(std::shared_ptr<relay::RelayApi> relay,
                                     std::shared_ptr<const Clock> clock, const Key32& relay_id)
    : relay_(std::move(relay)), clock_(std::move(clock)), relay_id_(relay_id) {}

RelayResult<SessionToken> RelaySessionCache::relay_session_token(std::stop_token stop,
                                                                 const identity::IdentityKeys& keys,
                                                                 const Id16& device, bool force) {
  conc::SessionLock lock(slot_mu_);
  return cached_or_new_token(stop, keys, device, force);
}

RelayResult<std::optional<SessionToken>> RelaySessionCache::session_token_if_current(
    std::stop_token stop, const std::atomic<uint64_t>& generation, uint64_t remembered,
    const identity::IdentityKeys& keys, const Id16& device, bool force) {
  conc::SessionLock lock(slot_mu_);
  // The generation is read after the wait for the slot, so a change made while this caller was
  // queued is noticed. The empty optional is a success, distinct from a relay failure.
  if (generation.load(std::memory_order_acquire) != remembered) return std::optional<SessionToken>();
  auto token = cached_or_new_token(stop, keys, device, force);
  if (!token) return Err(token.error());
  return std::optional<SessionToken>(std::move(token).value());
}

RelayResult<SessionToken> RelaySessionCache::cached_or_new_token(std::stop_token stop,
                                                                 const identity::IdentityKeys& keys,
                                                                 const Id16& device, bool force) {
  // The sum saturates because a wrapped one would be small and make an expired token look valid.
  // With now at 1,000,000 the threshold is 1,030,000: an expiry of 1,030,000 is renewed, one of
  // 1,030,001 is reused.
  const uint64_t threshold = saturating_add_ms(clock_->now_unix_ms(), kTokenMarginMs);
  const Key32 identity = keys.identity_key();
  if (slot_ && !force && slot_->identity == identity && slot_->device == device &&
      slot_->session.expires_ms > threshold) {
    return slot_->session.token.clone();
  }
  // Emptying the slot wipes the token (SecretArray's destructor).
  slot_.reset();
  // The slot is already empty here, so after a failure the next caller cannot be given the old
  // token, which the relay may just have refused.
  auto session = authenticate_device(stop, keys, device);
  if (!session) {
    note_refusal(session.error());
    return Err(session.error());
  }
  // The caller's copy is made first, because the next line moves the session into the slot.
  SessionToken copy = session->token.clone();
  store(identity, device, std::move(session).value());
  return copy;
}

void RelaySessionCache::store(const Key32& identity, const Id16& device, CachedRelaySession session) {
  slot_.reset();
  slot_.emplace(Slot{identity, device, std::move(session)});
}

RelayResult<CachedRelaySession> RelaySessionCache::authenticate_device(std::stop_token stop,
                                                                       const identity::IdentityKeys& keys,
                                                                       const Id16& device) {
  relay::AuthChallengeRequest request;
  request.identity_key = keys.identity_key();
  request.device_id = device;
  auto challenge = relay_->post_auth_challenge(stop, request);
  if (!challenge) return Err(challenge.error());
  // Never sign an answer for a relay that names another id: the signature
  // would let that relay log in to the configured one as this device.
  if (!constant_time_equal(challenge->relay_id, relay_id_)) {
    return Err(RelayFailure::from_record(records::RecordError::wrong_signer()));
  }
  records::AuthChallenge answer;
  answer.identity_key = keys.identity_key();
  answer.device_id = device;
  answer.relay_id = relay_id_;
  answer.challenge = challenge->challenge;
  answer.expires_at_ms = challenge->expires_at_ms;
  const auto signed_answer = records::sign_auth_challenge(answer, keys.signing());
  auto verified = relay_->post_auth_verify(stop, signed_answer);
  if (!verified) return Err(verified.error());
  CachedRelaySession out{SessionToken::from(verified->token), verified->expires_at_ms,
                         verified->password_version};
  // The token now lives in out, so the copy left in the relay's reply is wiped before the reply is
  // released.
  secure_wipe(verified->token.data(), verified->token.size());
  {
    conc::MutexLock lock(answer_mu_);
    // The counter goes up under the same lock that publishes the answer, so two overlapping
    // sign-ins cannot share a serial.
    last_answer_ = SignInAnswer{keys.identity_key(), verified->password_version, ++sign_ins_};
  }
  return out;
}

std::optional<SignInAnswer> RelaySessionCache::last_sign_in(const Key32& identity) {
  conc::MutexLock lock(answer_mu_);
  if (!last_answer_ || last_answer_->identity != identity) return std::nullopt;
  return last_answer_;
}

void RelaySessionCache::forget_sign_in() {
  conc::MutexLock lock(answer_mu_);
  // sign_ins_ is left alone: if the forgotten answer had serial 3, the next one has 4 and a reader
  // still sees it as new.
  last_answer_.reset();
}

RelayResult<void> RelaySessionCache::reauthenticate(std::stop_token stop, const identity::IdentityKeys& keys,
                                                    const Id16& device) {
  // The exchange runs before the slot is locked, so other callers can go on using the cached token
  // meanwhile.
  auto session = authenticate_device(stop, keys, device);
  if (!session) return Err(session.error());
  conc::SessionLock lock(slot_mu_);
  store(keys.identity_key(), device, std::move(session).value());
  return Ok();
}

void RelaySessionCache::clear_session() {
  {
    conc::SessionLock lock(slot_mu_);
    slot_.reset();
  }
  {
    conc::MutexLock lock(answer_mu_);
    last_answer_.reset();
  }
  // Both locks are released by now, so the relay client is not called with either held.
  relay_->reset_http_clients();
}

bool RelaySessionCache::has_cached_session() {
  conc::SessionLock lock(slot_mu_);
  // An expired session counts too, since only its presence is tested.
  return slot_.has_value();
}

void RelaySessionCache::seed_for_test(const Key32& identity, const Id16& device, CachedRelaySession session) {
  conc::SessionLock lock(slot_mu_);
  // No sign-in takes place, so last_sign_in and the serial counter do not change.
  store(identity, device, std::move(session));
}

}  // namespace orv::engine
