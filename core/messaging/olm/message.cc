/*
 * Parses and builds the two wire formats of Olm: a normal message, and a pre-key message that
 * wraps one together with three public keys. Both start with a version byte followed by tagged
 * fields, which FieldReader walks and put_varint and put_string write. A pre-key message is parsed
 * in two steps, its own fields first and then the inner message through Message::parse. The
 * session id is a hash over the three keys, so it can be computed from a pre-key message alone.
 */
#include "core/messaging/olm/message.h"

#include <optional>

#include "core/crypto/hash.h"

namespace orv::olm {
namespace {

// The low three bits of a tag give the value type and the rest the field number: 0x0A is field 1
// with a byte string, 0x10 is field 2 with an integer. 0x0A and 0x22 each serve two names because
// the inner and outer messages number their fields separately.
constexpr uint64_t kRatchetKeyTag = 0x0A;
constexpr uint64_t kChainIndexTag = 0x10;
constexpr uint64_t kCiphertextTag = 0x22;
constexpr uint64_t kOneTimeKeyTag = 0x0A;
constexpr uint64_t kBaseKeyTag = 0x12;
constexpr uint64_t kIdentityKeyTag = 0x1A;
constexpr uint64_t kMessageTag = 0x22;

// FieldReader walks the fields of a payload. It never owns or copies.
class FieldReader {
 public:
  explicit FieldReader(ByteView in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  // next reads one field: its tag and either an integer or a byte range.
  // False on a truncated field, an overlong varint or an unknown value type.
  bool next(uint64_t& tag, uint64_t& integer, ByteView& string) {
    // Just one of integer and string is set, depending on the type, so callers reset both before
    // each call. A known tag includes its type bits, so matching it also tells which of the two is
    // valid.
    if (!varint(tag)) return false;
    switch (tag & 7) {
      case 0:
        return varint(integer);
      case 2: {
        uint64_t len = 0;
        // Comparing with the bytes left, rather than adding len to pos_, avoids overflow when a
        // huge length is claimed.
        if (!varint(len) || len > in_.size() - pos_) return false;
        string = in_.subspan(pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return true;
      }
      default:
        return false;
    }
  }
  // Meaningful only for a view that next returned from this same reader, as it subtracts pointers
  // into one buffer.
  size_t offset_of(ByteView inner) const { return static_cast<size_t>(inner.data() - in_.data()); }

 private:
  // Seven bits per byte, lowest group first, with the top bit marking that more follow: 0xAC 0x02
  // gives 0x2C + (2 << 7) = 300.
  bool varint(uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) return false;
      const uint8_t b = in_[pos_++];
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (shift == 63 && (b & 0x7e) != 0) return false;
      out |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    // Reached when the tenth byte still says that more follow.
    return false;
  }

  ByteView in_;
  size_t pos_ = 0;
};

// The reverse of FieldReader::varint: 300 is written as 0xAC and then 0x02, and 0 still takes one
// byte.
void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_string(Bytes& out, uint64_t tag, ByteView s) {
  put_varint(out, tag);
  put_varint(out, s.size());
  append(out, s);
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Refuses a repeated field as well as a wrong length, so a later copy cannot replace a key already
// read.
bool take_key(ByteView s, bool& seen, Curve25519PublicKey& key) {
  if (seen || s.size() != key.size()) return false;
  std::copy(s.begin(), s.end(), key.begin());
  seen = true;
  return true;
}

}  // namespace

Result<Message, Error> Message::parse(ByteView wire) {
  if (wire.empty()) return Err(Error::kBadMessageFormat);
  if (wire[0] != kProtocolVersion) return Err(Error::kBadMessageVersion);
  if (wire.size() < 1 + kMacSize) return Err(Error::kBadMessageFormat);
  // The trailing kMacSize bytes are cut off before the fields are read and are not checked here. A
  // frame with nothing but version and MAC gives an empty payload and fails the required-field
  // test below.
  const ByteView payload = wire.subspan(1, wire.size() - 1 - kMacSize);
  Message m;
  bool have_key = false, have_index = false, have_ct = false;
  FieldReader r(payload);
  while (!r.done()) {
    uint64_t tag = 0, integer = 0;
    ByteView s;
    if (!r.next(tag, integer, s)) return Err(Error::kBadMessageFormat);
    if (tag == kRatchetKeyTag) {
      if (!take_key(s, have_key, m.ratchet_key_)) return Err(Error::kBadMessageFormat);
    } else if (tag == kChainIndexTag) {
      if (have_index || integer > UINT32_MAX) return Err(Error::kBadMessageFormat);
      m.chain_index_ = static_cast<uint32_t>(integer);
      have_index = true;
    } else if (tag == kCiphertextTag) {
      if (have_ct) return Err(Error::kBadMessageFormat);
      // The offset is relative to payload, which starts one byte into the frame, so 1 is added to
      // make it index wire_. Storing a position rather than the view keeps it usable after the
      // caller's buffer is gone.
      m.ct_offset_ = 1 + r.offset_of(s);
      m.ct_size_ = s.size();
      have_ct = true;
    }
  }
  // Fields with other tags were skipped in the loop, but these three must each have appeared once.
  if (!have_key || !have_index || !have_ct) return Err(Error::kBadMessageFormat);
  m.wire_.assign(wire.begin(), wire.end());
  return m;
}

Result<PreKeyMessage, Error> PreKeyMessage::parse(ByteView wire) {
  if (wire.empty()) return Err(Error::kBadMessageFormat);
  if (wire[0] != kProtocolVersion) return Err(Error::kBadMessageVersion);
  Curve25519PublicKey one_time{}, base{}, identity{};
  bool have_one_time = false, have_base = false, have_identity = false;
  std::optional<ByteView> inner;
  // No MAC is cut off at this level: the one at the end belongs to the inner message and is
  // handled by Message::parse.
  FieldReader r(wire.subspan(1));
  while (!r.done()) {
    uint64_t tag = 0, integer = 0;
    ByteView s;
    if (!r.next(tag, integer, s)) return Err(Error::kBadMessageFormat);
    bool ok = true;
    if (tag == kOneTimeKeyTag) {
      ok = take_key(s, have_one_time, one_time);
    } else if (tag == kBaseKeyTag) {
      ok = take_key(s, have_base, base);
    } else if (tag == kIdentityKeyTag) {
      ok = take_key(s, have_identity, identity);
    } else if (tag == kMessageTag) {
      ok = !inner.has_value();
      inner = s;
    }
    if (!ok) return Err(Error::kBadMessageFormat);
  }
  if (!have_one_time || !have_base || !have_identity || !inner) return Err(Error::kBadMessageFormat);
  auto m = Message::parse(*inner);
  // Whatever is wrong inside, even a bad inner version, is reported as a format error;
  // kBadMessageVersion refers to the outer byte.
  if (!m) return Err(Error::kBadMessageFormat);
  PreKeyMessage p(std::move(m).value());
  p.one_time_key_ = one_time;
  p.base_key_ = base;
  p.identity_key_ = identity;
  return p;
}

SessionId PreKeyMessage::session_id() const { return session_id_of(identity_key_, base_key_, one_time_key_); }

Bytes encode_message_body(const Curve25519PublicKey& ratchet_key, uint32_t chain_index,
                          ByteView ciphertext) {
  Bytes out;
  // Room for the MAC is reserved but not filled: the result ends with the ciphertext, so kMacSize
  // more bytes can be appended without reallocating.
  out.reserve(1 + 2 + 32 + 1 + varint_size(chain_index) + 1 + varint_size(ciphertext.size()) +
              ciphertext.size() + kMacSize);
  out.push_back(kProtocolVersion);
  put_string(out, kRatchetKeyTag, ratchet_key);
  put_varint(out, kChainIndexTag);
  put_varint(out, chain_index);
  put_string(out, kCiphertextTag, ciphertext);
  return out;
}

Bytes encode_pre_key_message(const Curve25519PublicKey& one_time_key,
                             const Curve25519PublicKey& base_key,
                             const Curve25519PublicKey& identity_key, ByteView message) {
  Bytes out;
  // Each key takes 34 bytes: one for the tag, one for the length and 32 for the key.
  out.reserve(1 + 3 * 34 + 1 + varint_size(message.size()) + message.size());
  out.push_back(kProtocolVersion);
  put_string(out, kOneTimeKeyTag, one_time_key);
  put_string(out, kBaseKeyTag, base_key);
  put_string(out, kIdentityKeyTag, identity_key);
  put_string(out, kMessageTag, message);
  return out;
}

SessionId session_id_of(const Curve25519PublicKey& alice_identity_key,
                        const Curve25519PublicKey& alice_base_key,
                        const Curve25519PublicKey& bob_one_time_key) {
  // Three 32-byte keys fill the 96 bytes exactly. Their order is part of the id, so both sides
  // must pass Alice's keys first, whichever role they play.
  std::array<uint8_t, 96> in{};
  std::copy(alice_identity_key.begin(), alice_identity_key.end(), in.begin());
  std::copy(alice_base_key.begin(), alice_base_key.end(), in.begin() + 32);
  std::copy(bob_one_time_key.begin(), bob_one_time_key.end(), in.begin() + 64);
  return crypto::sha256(in);
}

}  // namespace orv::olm
