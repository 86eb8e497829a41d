/*
 * Checks the encoders and parsers of both Olm message kinds against hand-written hex. The first
 * test encodes a normal message, parses it back, then wraps those bytes in a pre-key message and
 * does the same again. The other two are tables of payloads: each row is given its version byte,
 * parsed, and compared with the expected outcome. No row holds a real MAC, because parsing takes
 * no key and cannot verify one.
 */
#include "core/messaging/olm/message.h"

#include <gtest/gtest.h>

#include "core/messaging/olm/base64.h"
#include "testing/testdata.h"

namespace orv::olm {
namespace {

using orv::testing::unhex;

// Each field gets its own fill byte, so a mix-up between two keys shows up in a comparison.
Curve25519PublicKey key_filled(uint8_t b) {
  Curve25519PublicKey k;
  k.fill(b);
  return k;
}

const std::string k32a = std::string(64, 'a');  // 32 bytes of 0xaa in hex
const std::string k32b = std::string(64, 'b');
const std::string k32c = std::string(64, 'c');
// Eight arbitrary bytes, just the size the parser splits off the end as the MAC.
const std::string kMac = "0102030405060708";

TEST(MessageTest, BodyLayoutKnownAnswer) {
  const Bytes ct = unhex("00112233445566778899aabbccddeeff");
  // 300 needs two varint bytes: its low seven bits are 44, sent as AC with the high bit set, and
  // the rest is 2, sent as 02.
  const Bytes body = encode_message_body(key_filled(0xaa), 300, ct);
  // version, ratchet key (tag 0A, length 32), index (tag 10, 300 = AC 02),
  // ciphertext (tag 22, length 16).
  EXPECT_EQ(hex_encode(body), "030a20" + k32a + "10ac02" + "2210" + "00112233445566778899aabbccddeeff");

  Bytes wire = body;
  append(wire, unhex(kMac));
  auto m = Message::parse(wire);
  ASSERT_TRUE(m) << error_name(m.error());
  EXPECT_EQ(m->ratchet_key(), key_filled(0xaa));
  EXPECT_EQ(m->chain_index(), 300u);
  EXPECT_EQ(hex_encode(m->ciphertext()), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex_encode(m->mac()), kMac);
  EXPECT_EQ(m->authenticated().size(), body.size());

  // The wire is 1 + 34 + 3 + 18 = 56 body bytes plus 8 of MAC, 64 in all, hence the length byte 40
  // expected below.
  const Bytes pre = encode_pre_key_message(key_filled(0xaa), key_filled(0xbb), key_filled(0xcc), wire);
  EXPECT_EQ(hex_encode(pre), "030a20" + k32a + "1220" + k32b + "1a20" + k32c + "2240" + hex_encode(wire));
  auto p = PreKeyMessage::parse(pre);
  ASSERT_TRUE(p) << error_name(p.error());
  EXPECT_EQ(p->one_time_key(), key_filled(0xaa));
  EXPECT_EQ(p->base_key(), key_filled(0xbb));
  EXPECT_EQ(p->identity_key(), key_filled(0xcc));
  EXPECT_EQ(p->message().chain_index(), 300u);
  // session_id_of takes identity, base and one-time key, the reverse of the encoder's argument
  // order.
  EXPECT_EQ(p->session_id(), session_id_of(key_filled(0xcc), key_filled(0xbb), key_filled(0xaa)));
}

TEST(MessageTest, NormalMessageParsing) {
  const std::string key = "0a20" + k32a;
  const std::string index = "1005";
  const std::string ct = "2202abcd";
  struct Case {
    const char* why;
    std::string payload;  // between the version byte and the MAC
    bool ok;
    // Matches the index field 1005 that the rows share; a row with another index must set its own
    // value.
    uint32_t want_index = 5;
  };
  // The padded index 85 80 80 80 00 has 5 in its first group and zeros above. FF FF FF FF 0F gives
  // 28 + 4 one bits, which is UINT32_MAX, while 80 80 80 80 10 sets bit 32 and must be refused.
  const Case cases[] = {
      {"canonical", key + index + ct, true},
      {"fields in another order", ct + index + key, true},
      {"unknown integer field skipped", key + "1801" + index + ct, true},
      {"unknown string field skipped", "2a03010203" + key + index + ct, true},
      {"padded varint index", key + "108580808000" + ct, true},
      {"largest index", key + "10ffffffff0f" + ct, true, UINT32_MAX},
      {"index above 32 bits", key + "108080808010" + ct, false},
      {"eleven-byte varint", key + "10808080808080808080800" + std::string("0") + ct, false},
      {"missing ratchet key", index + ct, false},
      {"missing index", key + ct, false},
      {"missing ciphertext", key + index, false},
      {"ratchet key twice", key + key + index + ct, false},
      {"index twice", key + index + index + ct, false},
      {"ciphertext twice", key + index + ct + ct, false},
      {"ratchet key of 31 bytes", "0a1f" + k32a.substr(2) + index + ct, false},
      {"ratchet key of 33 bytes", "0a21" + k32a + "aa" + index + ct, false},
      {"string longer than the rest", key + index + "2205abcd", false},
      {"truncated varint", key + index + ct + "18", false},
      {"truncated tag", key + index + ct + "80", false},
      {"wire type 1", key + index + ct + "090000000000000000", false},
      {"wire type 5", key + index + ct + "0d00000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes wire = unhex("03" + c.payload + kMac);
    auto m = Message::parse(wire);
    // A mismatch ends the whole test, so later rows do not run. The conditional keeps error() from
    // being called on a successful result.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : error_name(m.error()));
    if (m) {
      EXPECT_EQ(m->chain_index(), c.want_index);
      EXPECT_EQ(hex_encode(m->ciphertext()), "abcd");
      EXPECT_EQ(hex_encode(m->mac()), kMac);
    } else {
      EXPECT_EQ(m.error(), Error::kBadMessageFormat);
    }
  }
  // With no first byte there is no version to judge, so empty input is a format error.
  EXPECT_EQ(Message::parse({}).error(), Error::kBadMessageFormat);
  EXPECT_EQ(Message::parse(unhex("02" + key + index + ct + kMac)).error(), Error::kBadMessageVersion);
  // Dropping one MAC byte leaves eight bytes in all, one too few for a version byte and a MAC.
  EXPECT_EQ(Message::parse(unhex("03" + kMac.substr(2))).error(), Error::kBadMessageFormat) << "shorter than a MAC";
}

TEST(MessageTest, PreKeyMessageParsing) {
  const Bytes inner_bytes = [] {
    // Index 0 must still be written as a field, since the parser refuses a message without one.
    Bytes b = encode_message_body(key_filled(1), 0, unhex("abcd"));
    append(b, unhex(kMac));
    return b;
  }();
  const std::string inner = hex_encode(inner_bytes);
  // The inner message is 1 + 34 + 2 + 4 + 8 = 49 bytes. That is below 128, so its length fits a
  // one-byte varint.
  const std::string inner_field = "22" + hex_encode(Bytes{static_cast<uint8_t>(inner_bytes.size())}) + inner;
  const std::string otk = "0a20" + k32a, base = "1220" + k32b, id = "1a20" + k32c;
  struct Case {
    const char* why;
    std::string payload;
    bool ok;
  };
  // Tag 20 in the skipped row differs from the message tag 22 only in its type bits, so the parser
  // has to match the whole tag. The malformed row embeds just 03 0A 20, which has no room for a
  // MAC.
  const Case cases[] = {
      {"canonical", otk + base + id + inner_field, true},
      {"reordered", inner_field + id + otk + base, true},
      {"unknown field skipped", otk + "2000" + base + id + inner_field, true},
      {"missing one-time key", base + id + inner_field, false},
      {"missing base key", otk + id + inner_field, false},
      {"missing identity key", otk + base + inner_field, false},
      {"missing message", otk + base + id, false},
      {"base key twice", otk + base + base + id + inner_field, false},
      {"message twice", otk + base + id + inner_field + inner_field, false},
      {"identity key of 2 bytes", otk + base + "1a02abcd" + inner_field, false},
      {"embedded message malformed", otk + base + id + "2203030a20", false},
      {"trailing partial field", otk + base + id + inner_field + "22", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto p = PreKeyMessage::parse(unhex("03" + c.payload));
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : error_name(p.error()));
    if (p) {
      EXPECT_EQ(p->base_key(), key_filled(0xbb));
      // The inner ratchet key can only be right if the embedded message was itself parsed.
      EXPECT_EQ(p->message().ratchet_key(), key_filled(1));
    }
  }
  EXPECT_EQ(PreKeyMessage::parse(unhex("04" + otk + base + id + inner_field)).error(), Error::kBadMessageVersion);
  EXPECT_EQ(PreKeyMessage::parse({}).error(), Error::kBadMessageFormat);
}

}  // namespace
}  // namespace orv::olm
