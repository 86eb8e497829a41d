/*
 * Answers relay calls from in-memory maps guarded by one mutex. Every served call first goes
 * through enter, which counts it and runs the fault hook, and only then locks mu_ to do its work.
 * A login takes two calls in order: post_auth_challenge files a pending challenge, and
 * post_auth_verify consumes it and issues a token. Calls that take a session turn that token back
 * into an identity through authorized, and use that identity as the key for what they read or
 * store. The put and take helpers write to the same maps without those checks.
 */
#include "core/engine/testing/fake_relay.h"

#include "core/crypto/random.h"
#include "core/records/signed.h"

namespace orv::engine::testing {
namespace {

using records::RelayErrorCode;

crypto::Ed25519KeyPair fresh_key() { return std::move(crypto::Ed25519KeyPair::generate()).value(); }

Key32 random32() { return std::move(crypto::random_array<32>()).value(); }

RelayFailure refused(RelayErrorCode c) { return RelayFailure::refused(c); }

}  // namespace

// Both configurable ids start as the relay's own public key, so with no knob touched a challenge
// passes the relay_id check in post_auth_verify.
FakeRelay::FakeRelay(const Clock& clock) : clock_(clock), key_(fresh_key()) {
  challenge_relay_id_ = key_.public_key();
  info_key_ = key_.public_key();
}

void FakeRelay::set_challenge_relay_id(const Key32& id) {
  std::lock_guard<std::mutex> lock(mu_);
  challenge_relay_id_ = id;
}
void FakeRelay::set_info_key(const Key32& key) {
  std::lock_guard<std::mutex> lock(mu_);
  info_key_ = key;
}
// Applies to sessions verified from now on; tokens already issued keep the expiry stored with
// them.
void FakeRelay::set_session_lifetime_ms(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  session_lifetime_ms_ = ms;
}
// An empty function switches the hook off. A call that has already copied the old hook in enter
// still runs that one.
void FakeRelay::set_fault(std::function<std::optional<RelayFailure>(std::string_view)> fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}
void FakeRelay::close_challenge_gate() {
  std::lock_guard<std::mutex> lock(mu_);
  gate_open_ = false;
}
void FakeRelay::open_challenge_gate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = true;
  }
  // Wakes all waiters, since several challenge requests may be held at the same gate.
  gate_cv_.notify_all();
}
// Sets the count and does not add to it, so 0 cancels refusals still outstanding.
void FakeRelay::refuse_next_authorized(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_authorized_ = n;
}
// Pending challenges survive, so a login that already has its challenge can still be completed.
void FakeRelay::revoke_tokens() {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.clear();
}

// An empty card removes the entry. No signature or owner is checked, so a test can plant a card
// that put_profile would refuse.
void FakeRelay::put_card_for(const Key32& identity, std::optional<SignedProfileCard> card) {
  std::lock_guard<std::mutex> lock(mu_);
  if (card) {
    cards_.insert_or_assign(identity, std::move(*card));
  } else {
    cards_.erase(identity);
  }
}
void FakeRelay::put_device_list_raw(const Key32& identity, std::optional<SignedDeviceList> list) {
  std::lock_guard<std::mutex> lock(mu_);
  if (list) {
    lists_.insert_or_assign(identity, std::move(*list));
  } else {
    lists_.erase(identity);
  }
}
std::optional<SignedDeviceList> FakeRelay::device_list_of(const Key32& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lists_.find(identity);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}
std::optional<SignedProfileCard> FakeRelay::card_of(const Key32& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cards_.find(identity);
  if (it == cards_.end()) return std::nullopt;
  return it->second;
}
std::optional<AccountStateBlob> FakeRelay::account_state_of(const Key32& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(identity);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}
// Stores the blob with the revision it carries; the next put_account_state must then name exactly
// that revision.
void FakeRelay::put_account_state_raw(const Key32& identity, AccountStateBlob blob) {
  std::lock_guard<std::mutex> lock(mu_);
  states_.insert_or_assign(identity, std::move(blob));
}
// Reserves the name without storing a card, so another identity asking for it gets kUsernameTaken.
void FakeRelay::take_username(std::string_view name, const Key32& holder) {
  std::lock_guard<std::mutex> lock(mu_);
  usernames_.insert_or_assign(std::string(name), holder);
}

uint64_t FakeRelay::calls(std::string_view op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Must be called without mu_ held, because it locks mu_ itself. The call is counted before the
// hook runs, so faulted calls show up in calls() too.
std::optional<RelayFailure> FakeRelay::enter(std::string_view op) {
  std::function<std::optional<RelayFailure>(std::string_view)> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(op);
    if (it == calls_.end()) {
      calls_.emplace(std::string(op), 1);
    } else {
      ++it->second;
    }
    // The hook is copied out and run after the lock is released, so it may call this relay's own
    // methods without deadlocking on mu_.
    fault = fault_;
  }
  if (fault) return fault(op);
  return std::nullopt;
}

// The caller must hold mu_, as this reads tokens_ and changes refuse_authorized_ without locking.
RelayResult<Key32> FakeRelay::authorized(const SessionRef& session) {
  // Forced refusals come before the token is looked at, so even a call without a session uses one
  // up.
  if (refuse_authorized_ > 0) {
    --refuse_authorized_;
    return Err(refused(RelayErrorCode::kUnauthorized));
  }
  if (!session) return Err(refused(RelayErrorCode::kUnauthorized));
  Key32 token{};
  std::copy(session->begin(), session->end(), token.begin());
  auto it = tokens_.find(token);
  // The expiry moment itself is already too late: a token expiring at 601000 works at 600999 and
  // is refused at 601000.
  if (it == tokens_.end() || it->second.second <= clock_.now_unix_ms()) {
    return Err(refused(RelayErrorCode::kUnauthorized));
  }
  return it->second.first;
}

RelayResult<RelayInfo> FakeRelay::get_relay_info(std::stop_token) {
  if (auto f = enter("get_relay_info")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  RelayInfo info;
  info.relay_key = info_key_;
  return info;
}

RelayResult<AuthChallengeReply> FakeRelay::post_auth_challenge(std::stop_token,
                                                               const AuthChallengeRequest& request) {
  if (auto f = enter("post_auth_challenge")) return Err(*f);
  std::unique_lock<std::mutex> lock(mu_);
  // The wait releases mu_, so other calls and open_challenge_gate can proceed meanwhile. A held
  // request has already been counted by enter, which lets a test see that it has arrived.
  gate_cv_.wait(lock, [&] { return gate_open_; });
  AuthChallengeReply reply;
  reply.challenge = random32();
  reply.relay_id = challenge_relay_id_;
  // A running number starting at 1, not a clock time. It is kept with the challenge, and the
  // signed answer must repeat it.
  reply.expires_at_ms = next_number_++;
  pending_[reply.challenge] = Pending{request.identity_key, request.device_id, reply.expires_at_ms};
  return reply;
}

RelayResult<RelaySession> FakeRelay::post_auth_verify(std::stop_token, const SignedAuthChallenge& answer) {
  if (auto f = enter("post_auth_verify")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const auto& body = answer.body;
  auto it = pending_.find(body.challenge);
  if (it == pending_.end()) return Err(refused(RelayErrorCode::kChallengeExpired));
  const Pending p = it->second;
  // Erased before the checks, so a challenge works once: after a wrong answer, a second try gets
  // kChallengeExpired.
  pending_.erase(it);
  // The relay id is compared with the real key, not challenge_relay_id_, so an answer that repeats
  // an altered id is refused.
  if (p.identity != body.identity_key || p.device != body.device_id || p.number != body.expires_at_ms ||
      body.relay_id != key_.public_key()) {
    return Err(refused(RelayErrorCode::kSignatureInvalid));
  }
  if (!records::verify_record(records::label::kAuthChallenge, answer, body.identity_key)) {
    return Err(refused(RelayErrorCode::kSignatureInvalid));
  }
  RelaySession session;
  session.token = random32();
  // With the clock at 1000 and the default lifetime of 600000, the session expires at 601000.
  session.expires_at_ms = saturating_add_ms(clock_.now_unix_ms(), session_lifetime_ms_);
  tokens_[session.token] = {body.identity_key, session.expires_at_ms};
  return session;
}

RelayResult<void> FakeRelay::put_device_list(std::stop_token, SessionRef session, const SignedDeviceList& list) {
  if (auto f = enter("put_device_list")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const Key32 who = ORV_TRY(authorized(session));
  // The list must name the session's identity and be signed by it, so one identity's session
  // cannot store another's list.
  if (list.body.identity_key != who || !records::verify_record(records::label::kDeviceList, list, who)) {
    return Err(refused(RelayErrorCode::kSignatureInvalid));
  }
  lists_.insert_or_assign(who, list);
  return Ok();
}

RelayResult<std::optional<SignedDeviceList>> FakeRelay::get_device_list(std::stop_token, const Key32& identity) {
  if (auto f = enter("get_device_list")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lists_.find(identity);
  // A missing list is a successful reply with an empty optional, not a failure.
  if (it == lists_.end()) return std::optional<SignedDeviceList>();
  return std::optional<SignedDeviceList>(it->second);
}

RelayResult<uint64_t> FakeRelay::put_account_state(std::stop_token, SessionRef session,
                                                   const AccountStateBlob& blob) {
  if (auto f = enter("put_account_state")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const Key32 who = ORV_TRY(authorized(session));
  auto it = states_.find(who);
  // The writer must name the revision it last saw, with 0 meaning nothing stored. A first write
  // with 0 is stored as 1; repeating 0 gives kConflict, while 1 is stored as 2.
  const uint64_t current = it == states_.end() ? 0 : it->second.revision;
  if (blob.revision != current) return Err(refused(RelayErrorCode::kConflict));
  AccountStateBlob stored{current + 1, blob.sealed};
  states_.insert_or_assign(who, stored);
  return stored.revision;
}

RelayResult<std::optional<AccountStateBlob>> FakeRelay::get_account_state(std::stop_token, SessionRef session) {
  if (auto f = enter("get_account_state")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const Key32 who = ORV_TRY(authorized(session));
  auto it = states_.find(who);
  if (it == states_.end()) return std::optional<AccountStateBlob>();
  return std::optional<AccountStateBlob>(it->second);
}

RelayResult<void> FakeRelay::put_username(std::stop_token, SessionRef session, const SignedProfileCard& card) {
  if (auto f = enter("put_username")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const Key32 who = ORV_TRY(authorized(session));
  if (card.body.identity_key != who || !records::verify_record(records::label::kProfile, card, who)) {
    return Err(refused(RelayErrorCode::kSignatureInvalid));
  }
  auto it = usernames_.find(card.body.username.str());
  // The holder may claim its own name again. The check precedes both writes, so a refused claim
  // leaves the stored card as it was.
  if (it != usernames_.end() && it->second != who) return Err(refused(RelayErrorCode::kUsernameTaken));
  usernames_.insert_or_assign(card.body.username.str(), who);
  cards_.insert_or_assign(who, card);
  return Ok();
}

// Replaces the card only; unlike put_username, it does not consult or change usernames_.
RelayResult<void> FakeRelay::put_profile(std::stop_token, SessionRef session, const SignedProfileCard& card) {
  if (auto f = enter("put_profile")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  const Key32 who = ORV_TRY(authorized(session));
  if (card.body.identity_key != who || !records::verify_record(records::label::kProfile, card, who)) {
    return Err(refused(RelayErrorCode::kSignatureInvalid));
  }
  cards_.insert_or_assign(who, card);
  return Ok();
}

// Needs no session, so it neither depends on tokens nor uses up a forced refusal.
RelayResult<std::optional<SignedProfileCard>> FakeRelay::get_user_by_key(std::stop_token, const Key32& identity) {
  if (auto f = enter("get_user_by_key")) return Err(*f);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cards_.find(identity);
  if (it == cards_.end()) return std::optional<SignedProfileCard>();
  return std::optional<SignedProfileCard>(it->second);
}

}  // namespace orv::engine::testing
