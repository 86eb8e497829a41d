// Olm wire messages: the normal message and the pre-key message.
//
// Normal message:   0x03 | fields | MAC (8 bytes, HMAC-SHA-256 of all bytes before it)
// Pre-key message:  0x03 | fields
// Fields are (tag varint, value) pairs; the tag's low three bits give the
// value's type (0: varint, 2: varint length and that many bytes). Varints are
// little-endian groups of seven bits, high bit set on every byte but the last.
//
//   normal:  0x0A ratchet key (32 bytes) | 0x10 chain index | 0x22 ciphertext
//   pre-key: 0x0A Bob's one-time key (32) | 0x12 Alice's base key (32) |
//            0x1A Alice's identity key (32) | 0x22 the embedded normal message
//
// The parsers take fields in any order, skip fields with unknown tags of
// either type, and refuse a known field twice, a missing field, a key that is
// not 32 bytes, a chain index above 32 bits, any other value type and
// trailing bytes. They never reserve memory from a length read off the wire.
#pragma once

#include <array>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/messaging/olm/error.h"
#include "core/messaging/olm/keys.h"

namespace orv::olm {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kMacSize = 8;

// MessageType is how the transport tells the two kinds apart; the values are
// the ones Olm peers use.
enum class MessageType : uint8_t { kPreKey = 0, kNormal = 1 };

// Message is a parsed normal message. It keeps its own copy of the wire bytes
// because the MAC covers them exactly as they were sent.
class Message {
 public:
  // parse reads a whole normal message; kBadMessageVersion for a first byte
  // other than 3, kBadMessageFormat for anything else that is wrong.
  static Result<Message, Error> parse(ByteView wire);

  const Curve25519PublicKey& ratchet_key() const { return ratchet_key_; }
  uint32_t chain_index() const { return chain_index_; }
  ByteView ciphertext() const { return ByteView(wire_).subspan(ct_offset_, ct_size_); }
  // authenticated is every byte the MAC covers: all but the last eight.
  ByteView authenticated() const { return ByteView(wire_).first(wire_.size() - kMacSize); }
  ByteView mac() const { return ByteView(wire_).last(kMacSize); }
  ByteView wire() const { return wire_; }

 private:
  Message() = default;
  Bytes wire_;
  Curve25519PublicKey ratchet_key_{};
  uint32_t chain_index_ = 0;
  size_t ct_offset_ = 0;
  size_t ct_size_ = 0;
};

// PreKeyMessage is a parsed pre-key message with its embedded normal message.
class PreKeyMessage {
 public:
  static Result<PreKeyMessage, Error> parse(ByteView wire);

  const Curve25519PublicKey& one_time_key() const { return one_time_key_; }
  const Curve25519PublicKey& base_key() const { return base_key_; }
  const Curve25519PublicKey& identity_key() const { return identity_key_; }
  const Message& message() const { return message_; }
  // session_id is the id of the session that sent the message.
  SessionId session_id() const;

 private:
  PreKeyMessage(Message m) : message_(std::move(m)) {}
  Curve25519PublicKey one_time_key_{};
  Curve25519PublicKey base_key_{};
  Curve25519PublicKey identity_key_{};
  Message message_;
};

// encode_message_body writes a normal message without its MAC, in the field
// order above and with shortest varints; the caller appends the MAC.
Bytes encode_message_body(const Curve25519PublicKey& ratchet_key, uint32_t chain_index,
                          ByteView ciphertext);
// encode_pre_key_message wraps a complete normal message.
Bytes encode_pre_key_message(const Curve25519PublicKey& one_time_key,
                             const Curve25519PublicKey& base_key,
                             const Curve25519PublicKey& identity_key, ByteView message);

// session_id_of computes a session id from its three public inputs.
SessionId session_id_of(const Curve25519PublicKey& alice_identity_key,
                        const Curve25519PublicKey& alice_base_key,
                        const Curve25519PublicKey& bob_one_time_key);

}  // namespace orv::olm
