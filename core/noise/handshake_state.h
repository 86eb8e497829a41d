// The Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s handshake and the transport that
// follows it.
//
// The pattern has no static keys; a 32-byte pre-shared key is mixed in before
// the initiator's ephemeral:
//
//   -> psk, e        (initiator to responder: 32-byte ephemeral, payload + 16)
//   <- e, ee         (responder to initiator: 32-byte ephemeral, payload + 16)
//
// Both sides then hold a TransportState with one cipher per direction and the
// final 32-byte handshake hash, which callers bind to whatever they sign.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/x25519.h"
#include "core/noise/cipher_state.h"
#include "core/noise/error.h"
#include "core/noise/symmetric_state.h"

namespace orv::noise {

inline constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kDhLen = 32;
inline constexpr size_t kPskLen = 32;

using Psk = SecretArray<kPskLen>;

enum class Role : uint8_t { kInitiator, kResponder };

// TransportState holds the two ciphers of a finished handshake: messages are
// encrypted with empty associated data, each direction numbered from 0.
//
// Not thread-safe: one task sends and reads in message order. Move-only; keys
// are wiped on destruction.
class TransportState {
 public:
  TransportState(TransportState&&) noexcept = default;
  TransportState& operator=(TransportState&&) noexcept = default;

  // write_message encrypts one payload (at most 65,519 bytes, else kTooLong)
  // into a message 16 bytes longer.
  Result<Bytes, Error> write_message(ByteView payload);
  // read_message decrypts the peer's next message. On any failure (kTooLong,
  // kDecryptFailed, kNonceExhausted) nothing changes: the next genuine
  // message still reads.
  Result<SecretBuffer, Error> read_message(ByteView message);

  const HandshakeHash& handshake_hash() const { return handshake_hash_; }

 private:
  friend class HandshakeState;
  TransportState(CipherState send, CipherState receive, const HandshakeHash& h)
      : send_(std::move(send)), receive_(std::move(receive)), handshake_hash_(h) {}

  CipherState send_;
  CipherState receive_;
  HandshakeHash handshake_hash_;
};

// HandshakeState runs one side of the NNpsk0 handshake. The initiator writes
// the first message and reads the second; the responder reads the first and
// writes the second. Each read and write either succeeds and moves the
// handshake on, or fails and leaves the state exactly as it was: a responder
// can offer it one incoming message after another (junk, forgeries, messages
// under another key) until one reads, and the initiator can likewise drop a
// bad second message. A fresh state per attempt works just as well.
//
// Not thread-safe: one owner uses it at a time. Move-only; the psk, the
// ephemeral secret and the chaining key are wiped on destruction.
class HandshakeState {
 public:
  // nnpsk0 makes one side's state. The prologue is bound into the handshake
  // hash (both sides must pass the same bytes; empty is usual). This side's
  // ephemeral key is drawn from the system random source when it writes its
  // message.
  static HandshakeState nnpsk0(Role role, const Psk& psk, ByteView prologue);
  // nnpsk0_with_ephemeral uses the given ephemeral secret instead of drawing
  // one. For known-answer tests only: an ephemeral used twice gives two
  // sessions the same keys.
  static HandshakeState nnpsk0_with_ephemeral(Role role, const Psk& psk, ByteView prologue,
                                              crypto::X25519SecretKey ephemeral);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  Role role() const { return role_; }
  // is_write_turn is true when the next step is this side's write_message.
  bool is_write_turn() const;
  bool is_finished() const { return next_message_ >= kMessageCount; }

  // write_message writes this side's next handshake message carrying payload
  // (encrypted; the whole message at most 65,535 bytes, else kTooLong).
  // kOutOfTurn when it is not this side's turn.
  Result<Bytes, Error> write_message(ByteView payload);
  // read_message reads the peer's next handshake message and returns its
  // payload. kOutOfTurn when it is not the peer's turn; any other failure
  // leaves the state unchanged.
  Result<SecretBuffer, Error> read_message(ByteView message);

  // handshake_hash is h so far; after the last message it is the value both
  // sides share.
  const HandshakeHash& handshake_hash() const { return symmetric_.handshake_hash(); }

  // into_transport ends the handshake and gives the transport ciphers;
  // kOutOfTurn (and the state untouched) before the last message was written
  // or read. On success the handshake state is spent.
  Result<TransportState, Error> into_transport() &&;

 private:
  static constexpr int kMessageCount = 2;

  HandshakeState(Role role, const Psk& psk, ByteView prologue,
                 std::optional<crypto::X25519SecretKey> ephemeral);
  struct CloneTag {};
  HandshakeState(const HandshakeState& other, CloneTag);
  HandshakeState clone() const;
  Result<Bytes, Error> write_in_place(ByteView payload);
  Result<SecretBuffer, Error> read_in_place(ByteView message);

  Role role_;
  SymmetricState symmetric_;
  Psk psk_;
  std::optional<crypto::X25519SecretKey> e_;
  std::optional<crypto::X25519PublicKey> re_;
  int next_message_ = 0;
};

}  // namespace orv::noise
