#include "core/noise/handshake_state.h"

#include <array>
#include <cstring>

namespace orv::noise {
namespace {

enum class Token : uint8_t { kE, kEe, kPsk };

struct MessagePattern {
  std::array<Token, 2> tokens;
};

// NNpsk0: message 0 from the initiator, message 1 from the responder.
constexpr std::array<MessagePattern, 2> kPattern = {{
    {{Token::kPsk, Token::kE}},
    {{Token::kE, Token::kEe}},
}};

Role sender_of(int message) { return message % 2 == 0 ? Role::kInitiator : Role::kResponder; }

// token_bytes is how many cleartext bytes a message's tokens put on the wire.
size_t token_bytes(const MessagePattern& p) {
  size_t n = 0;
  for (Token t : p.tokens) {
    if (t == Token::kE) n += kDhLen;
  }
  return n;
}

}  // namespace

HandshakeState::HandshakeState(Role role, const Psk& psk, ByteView prologue,
                               std::optional<crypto::X25519SecretKey> ephemeral)
    : role_(role), symmetric_(kProtocolName), psk_(psk.clone()), e_(std::move(ephemeral)) {
  symmetric_.mix_hash(prologue);
  // NN has no pre-messages.
}

HandshakeState HandshakeState::nnpsk0(Role role, const Psk& psk, ByteView prologue) {
  return HandshakeState(role, psk, prologue, std::nullopt);
}

HandshakeState HandshakeState::nnpsk0_with_ephemeral(Role role, const Psk& psk, ByteView prologue,
                                                     crypto::X25519SecretKey ephemeral) {
  return HandshakeState(role, psk, prologue, std::move(ephemeral));
}

bool HandshakeState::is_write_turn() const {
  return !is_finished() && sender_of(next_message_) == role_;
}

HandshakeState::HandshakeState(const HandshakeState& other, CloneTag)
    : role_(other.role_),
      symmetric_(other.symmetric_.clone()),
      psk_(other.psk_.clone()),
      re_(other.re_),
      next_message_(other.next_message_) {
  if (other.e_.has_value()) e_ = other.e_->clone();
}

HandshakeState HandshakeState::clone() const { return HandshakeState(*this, CloneTag{}); }

// Both steps work on a copy and swap it in only on success, so a failed step
// leaves no half-mixed hash or advanced cipher behind.
Result<Bytes, Error> HandshakeState::write_message(ByteView payload) {
  if (!is_write_turn()) return Err(Error::kOutOfTurn);
  HandshakeState next = clone();
  Bytes message = ORV_TRY(next.write_in_place(payload));
  *this = std::move(next);
  return message;
}

Result<SecretBuffer, Error> HandshakeState::read_message(ByteView message) {
  if (is_finished() || is_write_turn()) return Err(Error::kOutOfTurn);
  HandshakeState next = clone();
  SecretBuffer payload = ORV_TRY(next.read_in_place(message));
  *this = std::move(next);
  return payload;
}

Result<Bytes, Error> HandshakeState::write_in_place(ByteView payload) {
  const MessagePattern& pattern = kPattern[next_message_];
  // Every NNpsk0 message is encrypted (the psk keys the first), so the
  // payload always grows by a tag.
  if (token_bytes(pattern) + payload.size() + kTagLen > kMaxMessageLen) {
    return Err(Error::kTooLong);
  }
  Bytes message;
  message.reserve(token_bytes(pattern) + payload.size() + kTagLen);
  for (Token t : pattern.tokens) {
    switch (t) {
      case Token::kE: {
        if (!e_.has_value()) {
          auto drawn = crypto::x25519_generate();
          if (!drawn.has_value()) return Err(Error::kRandomFailed);
          e_ = std::move(drawn).value();
        }
        crypto::X25519PublicKey pub = crypto::x25519_public_key(*e_);
        append(message, pub);
        symmetric_.mix_hash(pub);
        // With a psk in the pattern the ephemeral is also a key input, so the
        // first payload's key depends on it and is never reused.
        symmetric_.mix_key(pub);
        break;
      }
      case Token::kEe: {
        auto shared = crypto::x25519(*e_, *re_);
        if (!shared.has_value()) return Err(Error::kBadKey);
        symmetric_.mix_key(*shared);
        break;
      }
      case Token::kPsk:
        symmetric_.mix_key_and_hash(psk_);
        psk_ = Psk();  // used once; nothing later needs it
        break;
    }
  }
  Bytes sealed = ORV_TRY(symmetric_.encrypt_and_hash(payload));
  append(message, sealed);
  ++next_message_;
  return message;
}

Result<SecretBuffer, Error> HandshakeState::read_in_place(ByteView message) {
  if (message.size() > kMaxMessageLen) return Err(Error::kTooLong);
  const MessagePattern& pattern = kPattern[next_message_];
  if (message.size() < token_bytes(pattern) + kTagLen) return Err(Error::kMalformed);
  ByteView rest = message;
  for (Token t : pattern.tokens) {
    switch (t) {
      case Token::kE: {
        crypto::X25519PublicKey pub{};
        std::memcpy(pub.data(), rest.data(), kDhLen);
        rest = rest.subspan(kDhLen);
        re_ = pub;
        symmetric_.mix_hash(pub);
        symmetric_.mix_key(pub);
        break;
      }
      case Token::kEe: {
        auto shared = crypto::x25519(*e_, *re_);
        if (!shared.has_value()) return Err(Error::kBadKey);
        symmetric_.mix_key(*shared);
        break;
      }
      case Token::kPsk:
        symmetric_.mix_key_and_hash(psk_);
        psk_ = Psk();  // used once; nothing later needs it
        break;
    }
  }
  SecretBuffer payload = ORV_TRY(symmetric_.decrypt_and_hash(rest));
  ++next_message_;
  return payload;
}

Result<TransportState, Error> HandshakeState::into_transport() && {
  if (!is_finished()) return Err(Error::kOutOfTurn);
  auto [from_initiator, from_responder] = symmetric_.split();
  const HandshakeHash& h = symmetric_.handshake_hash();
  if (role_ == Role::kInitiator) {
    return TransportState(std::move(from_initiator), std::move(from_responder), h);
  }
  return TransportState(std::move(from_responder), std::move(from_initiator), h);
}

Result<Bytes, Error> TransportState::write_message(ByteView payload) {
  if (payload.size() + kTagLen > kMaxMessageLen) return Err(Error::kTooLong);
  return send_.encrypt_with_ad(ByteView(), payload);
}

Result<SecretBuffer, Error> TransportState::read_message(ByteView message) {
  if (message.size() > kMaxMessageLen) return Err(Error::kTooLong);
  return receive_.decrypt_with_ad(ByteView(), message);
}

}  // namespace orv::noise
