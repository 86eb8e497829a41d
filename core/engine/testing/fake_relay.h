// FakeRelay: an in-memory relay behind the RelayApi interface for engine
// tests, serving the endpoints the session, profile, account-state and
// device-list code uses with the relay's own checks: signed challenge
// answers, session tokens with expiries, revision numbers with Conflict,
// unique usernames, and signatures on stored cards and lists.
//
// Test controls: a fault hook run before every served call, a gate that
// holds challenge requests until opened, counters per endpoint, and knobs
// for the relay id a challenge names and the expiry a session gets.
//
// Thread contract: safe for concurrent calls from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/crypto/ed25519.h"
#include "core/engine/testing/unserved_relay.h"

namespace orv::engine::testing {

class FakeRelay final : public UnservedRelay {
 public:
  explicit FakeRelay(const Clock& clock);

  const Key32& relay_id() const { return key_.public_key(); }

  // Knobs (set before the calls they affect).
  // challenge_relay_id: the id challenges name (default: relay_id()).
  void set_challenge_relay_id(const Key32& id);
  // info_key: the key the relay description names (default: relay_id()).
  void set_info_key(const Key32& key);
  // session_lifetime_ms: a verified session expires this long after now.
  void set_session_lifetime_ms(uint64_t ms);
  // fault: asked before every served call with the endpoint's name
  // ("post_auth_challenge", ...); a failure it returns is the call's reply.
  void set_fault(std::function<std::optional<RelayFailure>(std::string_view op)> fault);
  // Challenge gate: while closed, challenge requests wait.
  void close_challenge_gate();
  void open_challenge_gate();
  // refuse_next_authorized makes the next n token-bearing calls fail with
  // Unauthorized, whatever their token.
  void refuse_next_authorized(int n);
  // revoke_tokens forgets every issued token (the relay restarted).
  void revoke_tokens();

  // Direct access to stored state.
  void put_card_for(const Key32& identity, std::optional<SignedProfileCard> card);
  void put_device_list_raw(const Key32& identity, std::optional<SignedDeviceList> list);
  std::optional<SignedDeviceList> device_list_of(const Key32& identity);
  std::optional<SignedProfileCard> card_of(const Key32& identity);
  std::optional<AccountStateBlob> account_state_of(const Key32& identity);
  void put_account_state_raw(const Key32& identity, AccountStateBlob blob);
  void take_username(std::string_view name, const Key32& holder);

  // calls is how many times the endpoint was called (served or faulted).
  uint64_t calls(std::string_view op) const;

  // ---- RelayApi -------------------------------------------------------------
  RelayResult<RelayInfo> get_relay_info(std::stop_token stop) override;
  RelayResult<AuthChallengeReply> post_auth_challenge(std::stop_token stop,
                                                      const AuthChallengeRequest& request) override;
  RelayResult<RelaySession> post_auth_verify(std::stop_token stop, const SignedAuthChallenge& answer) override;
  RelayResult<void> put_device_list(std::stop_token stop, SessionRef session,
                                    const SignedDeviceList& list) override;
  RelayResult<std::optional<SignedDeviceList>> get_device_list(std::stop_token stop,
                                                               const Key32& identity) override;
  RelayResult<uint64_t> put_account_state(std::stop_token stop, SessionRef session,
                                          const AccountStateBlob& blob) override;
  RelayResult<std::optional<AccountStateBlob>> get_account_state(std::stop_token stop,
                                                                 SessionRef session) override;
  RelayResult<void> put_username(std::stop_token stop, SessionRef session, const SignedProfileCard& card) override;
  RelayResult<void> put_profile(std::stop_token stop, SessionRef session, const SignedProfileCard& card) override;
  RelayResult<std::optional<SignedProfileCard>> get_user_by_key(std::stop_token stop,
                                                                const Key32& identity) override;

 private:
  struct Pending {
    Key32 identity{};
    Id16 device{};
    uint64_t number = 0;
  };
  std::optional<RelayFailure> enter(std::string_view op);
  // authorized is the identity a token belongs to, or a failure.
  RelayResult<Key32> authorized(const SessionRef& session);

  const Clock& clock_;
  const crypto::Ed25519KeyPair key_;
  mutable std::mutex mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  Key32 challenge_relay_id_{};
  Key32 info_key_{};
  uint64_t session_lifetime_ms_ = 600'000;
  std::function<std::optional<RelayFailure>(std::string_view)> fault_;
  int refuse_authorized_ = 0;
  uint64_t next_number_ = 1;
  std::map<Key32, Pending> pending_;         // by challenge
  std::map<Key32, std::pair<Key32, uint64_t>> tokens_;  // token -> identity, expiry
  std::map<Key32, SignedDeviceList> lists_;
  std::map<Key32, AccountStateBlob> states_;
  std::map<Key32, SignedProfileCard> cards_;
  std::map<std::string, Key32> usernames_;
  std::map<std::string, uint64_t, std::less<>> calls_;
};

}  // namespace orv::engine::testing
