// RelaySessionCache: the engine's one cached relay session token, and the
// device authentication (challenge, signed answer) that fills it.
//
// The token is cached with the identity key and device id it was issued
// for, and handed out only to a request for that same pair: a request for
// another identity (the main identity's password steps while a burner is
// active, say) authenticates its own device and takes the slot over.
//
// A token is reused while its expiry is strictly more than 30,000 ms after
// the engine clock's now (the margin keeps it from expiring between the
// check and the request it authorises); otherwise, or when a caller forces
// it, the device authenticates again. The slot is a SessionMutex held across
// the whole challenge-and-verify exchange, so concurrent callers queue
// behind one authentication and then reuse its token.
//
// Lock order: the engine's session lock may be held when the slot is taken;
// nothing here takes the engine's session lock.
//
// Thread contract: safe for concurrent use from any thread. Tokens handed
// out are copies in wiped storage; the cached token is wiped whenever it is
// replaced or discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/base/clock.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/session_mutex.h"
#include "core/identity/key_chain.h"
#include "core/relay/relay_api.h"

namespace orv::engine {

using records::Id16;
using records::Key32;
using relay::RelayFailure;
using relay::RelayResult;

using SessionToken = SecretArray<32>;

// kTokenMarginMs: a cached token is reused only while more than this much of
// its validity remains.
inline constexpr uint64_t kTokenMarginMs = 30'000;

// CachedRelaySession is one session: its token and its expiry (Unix ms, as
// the relay stated it).
struct CachedRelaySession {
  SessionToken token;
  uint64_t expires_ms = 0;
  // password_version: the account's password record as the relay named it
  // in this answer (only for an account's main identity, and only from a
  // relay that keeps one).
  std::optional<uint64_t> password_version = std::nullopt;
};

// SignInAnswer is what the last authentication of one identity heard about
// the account's password record. serial counts the cache's authentications
// (the first is 1), so a reader that keeps the last serial it looked at
// tells a new sign-in from one it has already judged, at no cost.
struct SignInAnswer {
  Key32 identity{};
  std::optional<uint64_t> password_version = std::nullopt;
  uint64_t serial = 0;
};

class RelaySessionCache {
 public:
  RelaySessionCache(std::shared_ptr<relay::RelayApi> relay, std::shared_ptr<const Clock> clock,
                    const Key32& relay_id);
  RelaySessionCache(const RelaySessionCache&) = delete;
  RelaySessionCache& operator=(const RelaySessionCache&) = delete;

  // relay_session_token returns a token for the identity's device: the cached
  // one when force is false, it was issued for this identity key and device
  // id, and it has more than 30 s left, else a fresh one
  // from a new authentication, which is cached. A failed authentication
  // leaves the slot empty.
  RelayResult<SessionToken> relay_session_token(std::stop_token stop, const identity::IdentityKeys& keys,
                                                const Id16& device, bool force);

  // session_token_if_current is relay_session_token for work that outlived
  // the engine's session lock: nullopt, with no relay request and the slot
  // untouched, when generation no longer equals remembered.
  RelayResult<std::optional<SessionToken>> session_token_if_current(
      std::stop_token stop, const std::atomic<uint64_t>& generation, uint64_t remembered,
      const identity::IdentityKeys& keys, const Id16& device, bool force);

  // authenticate_device runs one challenge-and-verify exchange without
  // touching the slot. A challenge naming a relay id other than the
  // configured one fails as a wrong signer and nothing is signed or sent.
  RelayResult<CachedRelaySession> authenticate_device(std::stop_token stop,
                                                      const identity::IdentityKeys& keys,
                                                      const Id16& device);

  // reauthenticate authenticates without holding the slot, then stores the
  // new session (the one stored last wins). On failure the slot is left as
  // it was.
  RelayResult<void> reauthenticate(std::stop_token stop, const identity::IdentityKeys& keys,
                                   const Id16& device);

  // clear_session wipes and empties the slot, forgets the last sign-in
  // answer, then has the relay client drop its pooled connections. Never
  // fails.
  void clear_session();

  // last_sign_in is what the latest successful authentication since the
  // last clear_session heard, whichever path ran it; nullopt when none has
  // run or the last was for another identity than `identity`.
  std::optional<SignInAnswer> last_sign_in(const Key32& identity);

  // forget_sign_in drops the last sign-in answer and leaves the slot as it
  // is: for a step that knows the answer no longer tells the relay's record
  // (it changed that record itself and could not hear its new version), so
  // that the next reader waits for a fresh sign-in. Never fails.
  void forget_sign_in();

  // has_cached_session reports whether the slot holds a session (tests).
  bool has_cached_session();

  // waiting_callers is how many callers wait for the slot (tests).
  size_t waiting_callers() const { return slot_mu_.waiter_count(); }

  // seed_for_test puts a session in the slot as an authentication of the
  // given identity's device would.
  void seed_for_test(const Key32& identity, const Id16& device, CachedRelaySession session);

  const Key32& relay_id() const { return relay_id_; }

  // RefusalNote hears every refusal the relay gave an authentication of
  // this cache or a request made under with_token_retry, on the calling
  // thread, possibly with the slot held: it must not wait for the engine's
  // session lock. The engine keeps there what a refusal for good says
  // (lifecycle.h note_relay_refusal).
  using RefusalNote = std::function<void(const RelayFailure&)>;
  // set_refusal_note installs the note; only before the cache is first used.
  void set_refusal_note(RefusalNote note) { refusal_note_ = std::move(note); }
  // note_refusal hands a refusal (not a transport failure) to the note.
  void note_refusal(const RelayFailure& f) const {
    if (refusal_note_ && f.kind == relay::RelayFailureKind::kRefused) refusal_note_(f);
  }

 private:
  RelayResult<SessionToken> cached_or_new_token(std::stop_token stop, const identity::IdentityKeys& keys,
                                                const Id16& device, bool force) ORV_REQUIRES(slot_mu_);

  const std::shared_ptr<relay::RelayApi> relay_;
  const std::shared_ptr<const Clock> clock_;
  const Key32 relay_id_;
  // Slot is the cached session and whom it authenticates.
  struct Slot {
    Key32 identity{};
    Id16 device{};
    CachedRelaySession session;
  };
  void store(const Key32& identity, const Id16& device, CachedRelaySession session) ORV_REQUIRES(slot_mu_);

  conc::SessionMutex slot_mu_;
  std::optional<Slot> slot_ ORV_GUARDED_BY(slot_mu_);
  // A leaf: held only to copy the answer in or out.
  conc::Mutex answer_mu_;
  std::optional<SignInAnswer> last_answer_ ORV_GUARDED_BY(answer_mu_);
  uint64_t sign_ins_ ORV_GUARDED_BY(answer_mu_) = 0;
  // Set before first use and only read after.
  RefusalNote refusal_note_;
};

// is_unauthorized reports the refusal that the retry rule answers.
bool is_unauthorized(const RelayFailure& f);

// with_token_retry runs an account-scoped relay request under the retry
// rule: a token with force clear, the request, and when the relay refuses it
// as Unauthorized one forced renewal and one repeat, whose outcome is final.
// request is called as request(relay::KeyRef token) and returns a
// RelayResult; the token copies are wiped when they go out of scope. Every
// other refusal goes to the cache's refusal note before it is returned.
template <typename F>
auto with_token_retry(RelaySessionCache& cache, std::stop_token stop, const identity::IdentityKeys& keys,
                      const Id16& device, F&& request)
    -> std::invoke_result_t<F&, relay::KeyRef> {
  using R = std::invoke_result_t<F&, relay::KeyRef>;
  {
    auto token = cache.relay_session_token(stop, keys, device, false);
    if (!token) return R(Err(token.error()));
    R first = request(relay::KeyRef(token->span()));
    if (first.has_value()) return first;
    if (!is_unauthorized(first.error())) {
      cache.note_refusal(first.error());
      return first;
    }
  }
  auto fresh = cache.relay_session_token(stop, keys, device, true);
  if (!fresh) return R(Err(fresh.error()));
  R second = request(relay::KeyRef(fresh->span()));
  if (!second.has_value()) cache.note_refusal(second.error());
  return second;
}

}  // namespace orv::engine
