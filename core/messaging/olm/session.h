// Session: one pairwise Olm double ratchet between two devices.
//
// Sessions come from Account::create_outbound_session and
// Account::create_inbound_session. Alice's session sends pre-key messages
// until it has decrypted a message from Bob, then normal messages; Bob's
// session, made from Alice's first message, sends normal messages at once.
//
// Every operation either succeeds or leaves the session exactly as it was:
// decrypt computes the next state aside and swaps it in only once the MAC has
// verified, so a forged, replayed or damaged message changes nothing.
//
// Bounds: a message may skip at most kMaxMessageGap indices ahead of its
// chain; the keys of skipped messages are kept for at most
// kMaxSkippedMessageKeys messages (the oldest go first); at most
// kMaxReceiverChains of the peer's chains are kept.
//
// Thread contract: not safe for concurrent use; callers serialise access to
// one session (distinct sessions are independent).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/x25519.h"
#include "core/messaging/olm/error.h"
#include "core/messaging/olm/internal/kdf.h"
#include "core/messaging/olm/keys.h"
#include "core/messaging/olm/message.h"

namespace orv::olm {

// EncryptedMessage is what encrypt produces: the type the transport must
// carry beside the bytes.
struct EncryptedMessage {
  MessageType type = MessageType::kNormal;
  Bytes bytes;
};

class Session {
 public:
  static constexpr uint32_t kMaxMessageGap = 2000;
  static constexpr size_t kMaxSkippedMessageKeys = 64;
  static constexpr size_t kMaxReceiverChains = 5;

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // clone is the one explicit way to copy a session and its secrets.
  Session clone() const;

  // id names the session identically on both sides.
  SessionId id() const;
  // has_received_message is true once the session has decrypted a message
  // (always true for an inbound session).
  bool has_received_message() const { return received_message_; }
  // next_message_type is the type encrypt will produce now.
  MessageType next_message_type() const {
    return received_message_ ? MessageType::kNormal : MessageType::kPreKey;
  }
  // matches_inbound reports whether a pre-key message was sent by the peer
  // side of this session (same identity key, base key and one-time key).
  bool matches_inbound(const PreKeyMessage& message) const;

  // encrypt encrypts one message and advances the sending chain, starting a
  // new one (a fresh ratchet key) after a message from the peer arrived.
  // Fails only with kRandomFailed, kBadKey, kTooFarAhead (chain used up) or
  // kInternal, and then changes nothing.
  Result<EncryptedMessage, Error> encrypt(ByteView plaintext);

  // decrypt parses and decrypts a message of the given type. A pre-key
  // message must match this session (kSessionMismatch otherwise).
  Result<SecretBuffer, Error> decrypt(MessageType type, ByteView bytes);
  Result<SecretBuffer, Error> decrypt(const Message& message);
  Result<SecretBuffer, Error> decrypt(const PreKeyMessage& message);

  // pickle is the session in its text form (unpadded base64 of a versioned
  // binary form); it holds the session's secrets unencrypted, so the caller
  // keeps it sealed. unpickle fails with kBadPickle on anything that does not
  // decode, never crashes and reads nothing past the end.
  SecretBuffer pickle() const;
  static Result<Session, Error> unpickle(std::string_view text);

 private:
  friend class Account;

  struct SenderChain {
    crypto::X25519SecretKey ratchet_secret;
    Curve25519PublicKey ratchet_key{};
    internal::ChainKey chain_key;
    uint32_t index = 0;
  };
  struct ReceiverChain {
    Curve25519PublicKey ratchet_key{};
    internal::ChainKey chain_key;
    uint32_t index = 0;  // the next index the chain key belongs to
  };
  struct SkippedKey {
    Curve25519PublicKey ratchet_key{};
    uint32_t index = 0;
    internal::MessageKey message_key;
  };

  Session() = default;

  // outbound and inbound set a session up from the triple Diffie-Hellman
  // secret; inbound leaves the first decrypt to its caller.
  static Result<Session, Error> outbound(const crypto::X25519SecretKey& our_identity_secret,
                                         const Curve25519PublicKey& our_identity_key,
                                         const Curve25519PublicKey& their_identity_key,
                                         const Curve25519PublicKey& their_one_time_key);
  static Result<Session, Error> inbound(const crypto::X25519SecretKey& our_identity_secret,
                                        const crypto::X25519SecretKey& our_one_time_secret,
                                        const PreKeyMessage& message);

  // advance_to derives the message key of index target on a chain whose
  // next index is from, collecting the skipped keys worth keeping; it does
  // not touch the session.
  static void advance_to(internal::ChainKey& ck, uint32_t from, uint32_t target,
                         const Curve25519PublicKey& ratchet_key, std::vector<SkippedKey>& skipped,
                         internal::MessageKey& mk);
  static Result<SecretBuffer, Error> open(const internal::MessageKey& mk, const Message& message);
  void keep_skipped(std::vector<SkippedKey>& fresh);

  bool received_message_ = false;
  Curve25519PublicKey alice_identity_key_{};
  Curve25519PublicKey alice_base_key_{};
  Curve25519PublicKey bob_one_time_key_{};
  internal::RootKey root_key_;
  std::optional<SenderChain> sender_;
  std::vector<ReceiverChain> receivers_;  // newest first
  std::vector<SkippedKey> skipped_;       // oldest first
};

}  // namespace orv::olm
