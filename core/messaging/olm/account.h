// Account: a device's long-term Olm keys and its one-time and fallback keys.
//
// An account holds a Curve25519 identity key (for key agreement), an Ed25519
// key (to sign with), one-time keys that peers claim to open sessions to it,
// and a fallback key (with the one it replaced) for when the one-time keys run
// out. Key ids are 64-bit and never reused within an account; their text form
// is KeyId::text.
//
// Bounds: at most kMaxUnpublishedOneTimeKeys one-time keys wait unpublished
// (generate_one_time_keys refuses to pass it), and at most kMaxOneTimeKeys are
// kept in all; past that the oldest published keys are dropped.
//
// Every operation either succeeds or leaves the account exactly as it was.
//
// Thread contract: not safe for concurrent use; callers serialise access to
// one account.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/messaging/olm/error.h"
#include "core/messaging/olm/keys.h"
#include "core/messaging/olm/message.h"
#include "core/messaging/olm/session.h"

namespace orv::olm {

// InboundSession is a session made from a pre-key message, with the plaintext
// of that first message.
struct InboundSession {
  Session session;
  SecretBuffer plaintext;
};

class Account {
 public:
  static constexpr size_t kMaxUnpublishedOneTimeKeys = 100;
  static constexpr size_t kMaxOneTimeKeys = 500;

  // create makes an account with fresh identity keys and no one-time or
  // fallback key; kRandomFailed when the random source fails.
  static Result<Account, Error> create();

  Account(Account&&) noexcept = default;
  Account& operator=(Account&&) noexcept = default;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  // clone is the one explicit way to copy an account and its secrets, e.g. a
  // working copy that is kept only if what follows succeeds.
  Account clone() const;

  const Curve25519PublicKey& curve25519_key() const { return identity_key_; }
  const Ed25519PublicKey& ed25519_key() const { return signing_.public_key(); }
  // sign signs a message with the account's Ed25519 key.
  Ed25519Signature sign(ByteView message) const;

  // generate_one_time_keys adds count fresh unpublished one-time keys;
  // kTooManyKeys when that would leave more than kMaxUnpublishedOneTimeKeys
  // unpublished.
  Result<void, Error> generate_one_time_keys(size_t count);
  // unpublished_one_time_keys lists the keys not yet marked published, in the
  // order they were made.
  std::vector<OneTimeKey> unpublished_one_time_keys() const;
  // one_time_key_count is the number of one-time keys held, published or not.
  size_t one_time_key_count() const { return one_time_keys_.size(); }

  // generate_fallback_key makes a new unpublished fallback key; the current
  // one becomes the previous one (which still opens sessions) and the
  // previous one is dropped.
  Result<void, Error> generate_fallback_key();
  // unpublished_fallback_key is the current fallback key unless it was
  // marked published (or there is none).
  std::optional<OneTimeKey> unpublished_fallback_key() const;
  // forget_old_fallback_key drops the previous fallback key.
  void forget_old_fallback_key();

  // mark_keys_as_published marks every one-time key and the fallback key as
  // published and returns how many one-time keys it marked.
  size_t mark_keys_as_published();

  // create_outbound_session opens a session to a peer from its identity key
  // and one of its one-time (or fallback) keys. kBadKey for a key that gives
  // no usable Diffie-Hellman result, kRandomFailed.
  Result<Session, Error> create_outbound_session(const Curve25519PublicKey& their_identity_key,
                                                 const Curve25519PublicKey& their_one_time_key) const;

  // create_inbound_session makes a session from a pre-key message and
  // decrypts it. On success the one-time key the message used is removed
  // from the account (a fallback key stays); a second message for the same
  // key then needs the session, not the account. kUnknownOneTimeKey when the
  // account does not hold the key, the decrypt errors otherwise; on failure
  // the account is unchanged. The peer's identity key is the message's
  // identity_key(); the caller checks it against what it expects.
  Result<InboundSession, Error> create_inbound_session(const PreKeyMessage& message);

  // pickle is the account in its text form (unpadded base64 of a versioned
  // binary form), secrets unencrypted, for a caller that seals it itself.
  // unpickle fails with kBadPickle on anything that does not decode.
  SecretBuffer pickle() const;
  static Result<Account, Error> unpickle(std::string_view text);

  // export_encrypted is the account as text encrypted and authenticated
  // under a 32-byte key (AES-256-CBC and HMAC-SHA-256 under keys derived from
  // it, a fresh random IV). import_encrypted gives kBadPickle for another
  // key, altered or truncated text, and anything that does not decode.
  Result<std::string, Error> export_encrypted(const SecretArray<32>& key) const;
  static Result<Account, Error> import_encrypted(std::string_view text, const SecretArray<32>& key);

 private:
  struct StoredKey {
    KeyId id;
    crypto::X25519SecretKey secret;
    Curve25519PublicKey public_key{};
    bool published = false;

    StoredKey clone() const { return {id, secret.clone(), public_key, published}; }
    OneTimeKey entry() const { return {id, public_key}; }
  };

  Account(crypto::Ed25519KeyPair signing, crypto::X25519SecretKey identity_secret);
  Result<StoredKey, Error> new_key();
  SecretBuffer pickle_binary() const;
  static Result<Account, Error> from_binary(ByteView bin);

  crypto::Ed25519KeyPair signing_;
  crypto::X25519SecretKey identity_secret_;
  Curve25519PublicKey identity_key_{};
  uint64_t next_key_id_ = 1;
  std::vector<StoredKey> one_time_keys_;  // oldest first, ids ascending
  std::optional<StoredKey> fallback_;
  std::optional<StoredKey> previous_fallback_;
};

}  // namespace orv::olm
