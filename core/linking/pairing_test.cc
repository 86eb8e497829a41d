/*
 * Tests the pairing code text, the split of the secret into mailbox id and key, and the
 * announcement record. Most tests start from one fixed secret whose bytes equal their indexes, so
 * expected texts and ids can be written down in advance. The round trip alone draws random
 * secrets, and therefore needs a working random source. Refusals are checked by their error kind,
 * and in two places also by the message the engine error displays.
 */
#include "core/linking/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/blake3.h"

namespace orv::linking {
namespace {

// Byte i holds i, so bytes 0-15 are the mailbox half and 16-31 the key half, and no two bytes are
// alike.
PairingSecret counting_secret() {
  PairingSecret s;
  for (size_t i = 0; i < 32; ++i) s.data()[i] = static_cast<uint8_t>(i);
  return s;
}

// Written out by hand from the alphabet: bytes 00 01 02 ... 1f, five bits
// at a time, most significant first, four zero bits after the last.
constexpr std::string_view kCountingCode =
    "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG";

TEST(PairingCode, KnownAnswers) {
  EXPECT_EQ(format_pairing_code(counting_secret()).text(), kCountingCode);
  PairingSecret zeros;
  EXPECT_EQ(format_pairing_code(zeros).text(),
            "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  PairingSecret ones;
  // With all 256 bits set, 51 symbols have value 31, "Z". The last holds one set bit and four
  // zeros, binary 10000 = 16, which is "G".
  for (size_t i = 0; i < 32; ++i) ones.data()[i] = 0xFF;
  EXPECT_EQ(format_pairing_code(ones).text(),
            "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG");
}

TEST(PairingCode, FormatAndParseRoundTrip) {
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    PairingSecret secret = new_pairing_secret().value();
    PairingCode code = format_pairing_code(secret);
    // This is a view into the buffer inside code, so code has to outlive every use of text in this
    // loop.
    std::string_view text = code.text();
    ASSERT_EQ(text.size(), 64u);
    // Dashes stand at 4, 9 and so on up to 59, one after each group of four except the last.
    for (size_t at = 4; at < 64; at += 5) EXPECT_EQ(text[at], '-') << at;
    // Only the top bit of the last symbol comes from the secret, so its value is 0 or 16.
    EXPECT_TRUE(text.back() == '0' || text.back() == 'G') << text;
    auto parsed = parse_pairing_code(text);
    // Stops the test before the dereferences below, which need a value.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(*parsed == secret);
    EXPECT_EQ(format_pairing_code(*parsed).text(), text);
  }
}

TEST(PairingCode, ParseTable) {
  const std::string canonical(kCountingCode);
  // Without dashes, an index into the text is also the symbol's number, which the cases below rely
  // on.
  std::string bare;
  for (char c : canonical) {
    if (c != '-') bare += c;
  }
  std::string lower;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char c : canonical) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Works on a copy, so bare stays intact for the next case, and swaps one character for another,
  // so the count stays at 52.
  auto replaced = [&](size_t at, char c) {
    std::string s = bare;
    s[at] = c;
    return s;
  };
  // In the counting code, symbol 0 is a '0', symbol 16 a '1' and the last
  // one a 'G' (value 16: the secret's last bit, then four zero bits).
  ASSERT_EQ(bare[16], '1');
  ASSERT_EQ(bare[0], '0');
  ASSERT_EQ(bare[51], 'G');
  struct Case {
    const char* why;
    std::string text;
    bool ok;
  };
  // In the refused rows that insert something, all 52 good symbols are still there, so the
  // inserted bytes alone cause the failure. The lone C3 is followed by the symbol "4", which is no
  // continuation byte. The last-symbol rows hit the padding rule: "H" is 17, binary 10001, and "1"
  // is 00001, so both have a low bit set.
  const std::vector<Case> cases = {
      {"canonical", canonical, true},
      {"lower case", lower, true},
      {"without dashes", bare, true},
      {"dashes anywhere, doubled", "-" + bare.substr(0, 7) + "--" + bare.substr(7) + "-", true},
      {"spaces, tabs and line breaks", " " + bare.substr(0, 10) + "\t\n" + bare.substr(10, 20) +
                                           "\r\n " + bare.substr(30) + "  ",
       true},
      {"no-break space U+00A0", bare.substr(0, 26) + "\xC2\xA0" + bare.substr(26), true},
      {"ideographic space U+3000", bare.substr(0, 26) + "\xE3\x80\x80" + bare.substr(26), true},
      {"narrow no-break space U+202F", bare.substr(0, 2) + "\xE2\x80\xAF" + bare.substr(2), true},
      {"I read as 1", replaced(16, 'I'), true},
      {"l read as 1", replaced(16, 'l'), true},
      {"L read as 1", replaced(16, 'L'), true},
      {"O read as 0", replaced(0, 'O'), true},
      {"o read as 0", replaced(0, 'o'), true},
      {"U is refused", replaced(0, 'U'), false},
      {"u is refused", replaced(0, 'u'), false},
      {"punctuation is refused", replaced(5, '.'), false},
      {"an underscore is not a dash", bare.substr(0, 4) + "_" + bare.substr(4), false},
      {"a non-ASCII letter is refused", bare.substr(0, 4) + "\xC3\xA9" + bare.substr(4), false},
      {"a zero-width space is no white space", bare.substr(0, 4) + "\xE2\x80\x8B" + bare.substr(4),
       false},
      {"bytes that are not UTF-8", bare.substr(0, 4) + "\xC3" + bare.substr(4), false},
      {"an overlong space", bare.substr(0, 4) + "\xC0\xA0" + bare.substr(4), false},
      {"51 symbols", bare.substr(0, 51), false},
      {"53 symbols", bare + "0", false},
      {"last symbol with a low bit set", replaced(51, 'H'), false},
      {"last symbol 1", replaced(51, '1'), false},
      {"empty", "", false},
      {"only white space and dashes", " - \n - ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = parse_pairing_code(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      // Comparing the reformatted text shows that each accepted spelling gives the same secret,
      // not merely that it parses.
      EXPECT_EQ(format_pairing_code(*r).text(), kCountingCode);
    } else {
      EXPECT_EQ(r.error(), LinkError::kBadCode);
      // The kind becomes an invalid input error on the field "pairing code", which is where the
      // end of this message comes from.
      EXPECT_EQ(link_engine_error(r.error()).display(), "invalid pairing code");
    }
  }
}

TEST(PairingSecret, HalvesGiveMailboxAndPsk) {
  PairingSecret a = counting_secret();
  PairingSecret b = counting_secret();
  // Byte 0 belongs to the first half, so the id must change while the key stays.
  b.data()[0] ^= 1;  // another mailbox, same key half
  PairingSecret c = counting_secret();
  // Byte 31 is the last byte of the second half, so the reverse must hold: same id, different key.
  c.data()[31] ^= 1;  // same mailbox, another key half
  MailboxId want_id;
  for (size_t i = 0; i < 16; ++i) want_id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(link_mailbox_id(a), want_id);
  EXPECT_EQ(link_mailbox_id(c), want_id);
  EXPECT_NE(link_mailbox_id(b), want_id);
  EXPECT_TRUE(link_psk(a) == link_psk(b));
  EXPECT_FALSE(link_psk(a) == link_psk(c));
  // Repeats the derivation with the context spelled out, so a changed constant fails here instead
  // of silently changing the keys on both sides.
  EXPECT_TRUE(link_psk(a) ==
              crypto::blake3_derive_key("orvane/v1/link-psk", ByteView(a.data() + 16, 16)));
}

TEST(Announcement, LayoutAndCheck) {
  const LinkPsk psk = link_psk(counting_secret());
  const MailboxId mailbox = link_mailbox_id(counting_secret());
  // Eight different bytes make any mistake in byte order visible; as a time it is never judged,
  // since the check only tests length and tag.
  const uint64_t created_at = 0x0102030405060708ull;
  auto record = link_announce_record(psk, mailbox, created_at);
  // created_at little-endian, then the keyed hash over the context, the
  // mailbox id and created_at.
  EXPECT_EQ(hex_encode(ByteView(record).first(8)), "0807060504030201");
  // The tag input is assembled a second time by other means, 23 + 16 + 8 = 47 bytes, so the
  // expected hash does not depend on link_announce_tag.
  Bytes input = to_bytes("orvane/v1/link-announce");
  append(input, mailbox);
  append(input, ByteView(record).first(8));
  EXPECT_EQ(hex_encode(ByteView(record).subspan(8)), hex_encode(crypto::blake3_keyed(psk.span(), input)));
  auto ok = check_link_announce(psk, mailbox, record);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, created_at);
}

TEST(Announcement, Refusals) {
  const LinkPsk psk = link_psk(counting_secret());
  const MailboxId mailbox = link_mailbox_id(counting_secret());
  auto record = link_announce_record(psk, mailbox, 1'700'000'000'000);
  Bytes good(record.begin(), record.end());
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes long_one = good;
  // The extra byte follows a complete, valid record, so only the exact length test can refuse it.
  long_one.push_back(0);
  MailboxId other_mailbox = mailbox;
  // Changes the last byte of the id, which shows that the tag covers the id to its end.
  other_mailbox[15] ^= 0x80;
  PairingSecret other = counting_secret();
  // Byte 20 is in the key half: the mailbox stays the same and only the pre-shared key differs.
  other.data()[20] ^= 1;
  EXPECT_EQ(check_link_announce(psk, mailbox, short_one).error(), LinkError::kBadAnnouncement);
  EXPECT_EQ(check_link_announce(psk, mailbox, long_one).error(), LinkError::kBadAnnouncement);
  EXPECT_EQ(check_link_announce(psk, mailbox, {}).error(), LinkError::kBadAnnouncement);
  EXPECT_EQ(check_link_announce(psk, other_mailbox, good).error(), LinkError::kBadAnnouncement);
  EXPECT_EQ(check_link_announce(link_psk(other), mailbox, good).error(),
            LinkError::kBadAnnouncement);
  // Every single bit, of the time and of the tag, matters.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    // Runs 320 cases. Bits 0-63 change the time, so the recomputed tag no longer fits the stored
    // one; bits 64-319 change the stored tag itself.
    Bytes flipped = good;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = check_link_announce(psk, mailbox, flipped);
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    EXPECT_EQ(r.error(), LinkError::kBadAnnouncement);
  }
  // Handshake, transport, malformed and proof failures map to the same engine error, so this
  // wording has to suit them as well.
  EXPECT_EQ(link_engine_error(LinkError::kBadAnnouncement).display(),
            "device linking failed: the code is wrong or used, or the other end is not the device "
            "that made it");
}

}  // namespace
}  // namespace orv::linking
