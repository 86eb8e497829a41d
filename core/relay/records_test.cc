// Known-answer tests pinning the relay records to their published bytes.
#include <gtest/gtest.h>

#include <string>

#include "core/base/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/relay/records_account.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"
#include "core/relay/records_keys.h"
#include "core/relay/reply_rules.h"

namespace orv::relay {
namespace {

using records::RecordError;

// hx reads hex with optional spaces.
Bytes hx(std::string_view text) {
  // Spaces are dropped before decoding, wherever they stand, so they may group fields or even fall
  // inside a byte: "0573667 53a31" reads as 05 73 66 75 3a 31.
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  auto v = hex_decode(clean);
  // A typing error in a test's hex is reported with the text itself, but does not stop the test.
  // The function then returns empty bytes, so a mismatch reported after this failure is usually
  // only its result.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes{});
}

// Joins the parts in the order given and puts nothing between them. Version bytes, tags and
// lengths have to be passed as parts of their own, which keeps them visible in each expected
// value.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// The parentheses matter: they select the constructor that takes a count and a value, where braces
// would be read as a list of elements.
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// N cannot be deduced from the argument, so callers name it, as in filled<32>(1). The array starts
// without defined contents; fill sets every element before it is returned.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// outcome renders a versioned decode for comparison: "ok" or the error.
template <typename T>
std::string outcome(ByteView bytes) {
  // The decoded value is thrown away, so "ok" says only that the bytes were accepted. Tests that
  // care about the contents decode again and compare. Each instance has the plain type std::string
  // (*)(ByteView), which is what lets later tables hold decoders of different records in one
  // column.
  auto v = records::decode_versioned<T>(bytes);
  return v ? "ok" : records::to_string(v.error());
}

// The text must be a valid username, since value() is taken without a check. Tests that need an
// invalid one write its bytes by hand.
Username uname(std::string_view s) { return Username::parse(s).value(); }

// Has to stay in step with sample_cert_bytes, which spells out the same certificate by hand. The
// time is 5 and so takes a single byte, giving 209 bytes.
SignedDeviceCert sample_cert() {
  SignedDeviceCert c;
  c.body.identity_key = filled<32>(0x11);
  c.body.device_id = filled<16>(0x22);
  c.body.olm_identity_key = filled<32>(0x33);
  c.body.olm_signing_key = filled<32>(0x44);
  c.body.issued_at_ms = 5;
  c.signer = filled<32>(0x11);
  c.signature = filled<64>(0x55);
  return c;
}

// Built without the encoder, so that comparing with it proves the layout. There is no version
// byte, because the certificate is used inside other records, where only the outermost one has a
// version.
Bytes sample_cert_bytes() {
  return cat({repeat(0x11, 32), repeat(0x22, 16), repeat(0x33, 32), repeat(0x44, 32), hx("05"),
              repeat(0x11, 32), repeat(0x55, 64)});
}

// Must match sample_olm_key_bytes below: the same text and the same fill byte.
OlmKey sample_olm_key() { return OlmKey{"AAAAAAAAAAE", filled<32>(0x66)}; }
Bytes sample_olm_key_bytes() {
  // 0B is the length of the 11-character text. The 32 key bytes have no length in front, which
  // makes 1 + 11 + 32 = 44 bytes, the size ClaimReplies checks.
  return cat({hx("0B"), to_bytes("AAAAAAAAAAE"), repeat(0x66, 32)});
}

// Checks which bytes are accepted, then the values they give, then the way back to bytes.
TEST(AccountRecords, MeReplyTable) {
  struct Case {
    const char* why;
    std::string hex;
    std::string want;
  };
  // The version is judged before the fields: 02 00 01 has a body that would be valid under version
  // 1, yet the answer is UnsupportedVersion(2), and no bytes at all give "Empty" and not
  // "Malformed". Tags and booleans accept 0 and 1 only. The long name has the length 0x19 = 25 and
  // that many characters, so it is refused for the name's own limit and not for missing bytes.
  const Case cases[] = {
      {"no username, password account", "01 00 01", "ok"},
      {"username abc, no password account", "01 01 03 616263 00", "ok"},
      {"option tag 2", "01 02 03 616263 00", "Malformed"},
      {"bool 2", "01 00 02", "Malformed"},
      {"byte left over", "01 00 01 00", "Malformed"},
      {"username of 2 characters", "01 01 02 6162 00", "Malformed"},
      {"username with a hyphen", "01 01 05 626f622d31 00", "Malformed"},
      {"username of 25 characters",
       "01 01 19" + hex_encode(repeat('a', 25)) + "00", "Malformed"},
      {"empty", "", "Empty"},
      {"version 2", "02 00 01", "UnsupportedVersion(2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome<MeReply>(hx(c.hex)), c.want);
  }
  // "ok" above would also be given if the fields were mixed up. Here 00 must mean no username and
  // the following 01 must set the flag.
  EXPECT_EQ(MeReply::from_versioned(hx("01 00 01")).value(), (MeReply{std::nullopt, true}));
  EXPECT_EQ(MeReply::from_versioned(hx("01 01 03 616263 00")).value(),
            (MeReply{uname("abc"), false}));
  EXPECT_EQ((MeReply{uname("abc"), false}).to_versioned(), hx("01 01 03 616263 00"));
}

TEST(AccountRecords, FixedLayouts) {
  AuthChallengeRequest req{filled<32>(0xA1), filled<16>(0xB2)};
  Bytes wire = req.to_versioned();
  // 1 + 32 + 16 = 49: arrays of fixed size are written without a length, so the size is the same
  // for any value.
  EXPECT_EQ(wire.size(), 49u);
  EXPECT_EQ(wire, cat({hx("01"), repeat(0xA1, 32), repeat(0xB2, 16)}));

  // The 00 at the end is the expiry time. Since nothing follows it, the password version must come
  // out as absent and not as 0.
  Bytes session = cat({hx("01"), repeat(0x07, 32), hx("00")});
  auto s = RelaySession::from_versioned(session);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->expires_at_ms, 0u);
  EXPECT_EQ(s->token, filled<32>(0x07));
  EXPECT_EQ(s->password_version, std::nullopt) << "a relay that keeps no version";
  {
    // The password version is the reply's last field, present or not.
    struct Case {
      const char* why;
      Bytes tail;
      std::string want;
      std::optional<uint64_t> version;
    };
    // A missing version and version 0 are different answers, so a decoder may not fall back to 0.
    // The byte 80 promises another one that does not come; it has to be an error and must not pass
    // for "no version". In 05 00 the 5 is a full version, and the 00 behind it is left over.
    const Case cases[] = {
        {"no version", hx(""), "ok", std::nullopt},
        {"version 0", hx("00"), "ok", 0},
        {"version 300 as a varint", hx("ac 02"), "ok", 300},
        {"a version cut short", hx("80"), "Malformed", std::nullopt},
        {"a byte after the version", hx("05 00"), "Malformed", std::nullopt},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.why);
      // e8 07 is the expiry time: 0x68 + 7 * 128 = 104 + 896 = 1000. It stays the same in each
      // case, so only the tail decides the outcome.
      Bytes reply = cat({hx("01"), repeat(0x07, 32), hx("e8 07"), tc.tail});
      EXPECT_EQ(outcome<RelaySession>(reply), tc.want);
      // A refused reply has no value to look at, and the calls below take value() without a check.
      if (tc.want != "ok") continue;
      RelaySession decoded = RelaySession::from_versioned(reply).value();
      EXPECT_EQ(decoded.expires_at_ms, 1000u);
      EXPECT_EQ(decoded.password_version, tc.version);
      // Encoding again must give the received bytes: an absent version adds nothing, version 0
      // adds 00, and 300 adds ac 02.
      EXPECT_EQ(decoded.to_versioned(), reply);
    }
  }

  // An empty message still takes its length byte, 00, and the 16-byte id starts right behind it.
  // In LoginStartReply below the order is reversed and the 00 comes last.
  auto reg = RegisterStartReply::from_versioned(cat({hx("01 00"), repeat(0x09, 16)}));
  ASSERT_TRUE(reg.has_value());
  EXPECT_TRUE(reg->message.empty());
  EXPECT_EQ(reg->registration_id, filled<16>(0x09));

  auto login = LoginStartReply::from_versioned(cat({hx("01"), repeat(0x0A, 16), hx("00")}));
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->login_id, filled<16>(0x0A));
  EXPECT_TRUE(login->message.empty());

  AuthChallengeReply challenge{filled<32>(1), filled<32>(2), 300};
  EXPECT_EQ(challenge.to_versioned(), cat({hx("01"), repeat(1, 32), repeat(2, 32), hx("AC02")}));

  // The id comes after the variable-length message, so its position depends on the message: 01 is
  // the time, 02AABB the message with its length, then 16 bytes of 04.
  ResetStartReply reset{filled<32>(3), 1, hx("AABB"), filled<16>(4)};
  EXPECT_EQ(reset.to_versioned(), cat({hx("01"), repeat(3, 32), hx("01 02AABB"), repeat(4, 16)}));
}

TEST(AccountRecords, KeyBackupCiphertextOfAnyLength) {
  // The lengths cover the edges: nothing, one byte, a usual size, and 300, whose length no longer
  // fits in one varint byte and is written as ac 02.
  for (size_t n : {0u, 1u, 48u, 300u}) {
    SCOPED_TRACE(n);
    PasswordChangeRequest req{hx("01"), filled<16>(5), KeyBackup{filled<24>(6), repeat(7, n)}};
    auto back = PasswordChangeRequest::from_versioned(req.to_versioned());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, req);
  }
  // The loop above only shows that encoder and decoder agree with each other. This value fixes the
  // actual bytes: the 24-byte field has no length, while BBCC has 02 in front.
  PasswordChangeRequest req{hx("AA"), filled<16>(5), KeyBackup{filled<24>(6), hx("BBCC")}};
  EXPECT_EQ(req.to_versioned(),
            cat({hx("01 01AA"), repeat(5, 16), repeat(6, 24), hx("02BBCC")}));
}

TEST(AccountRecords, PasswordStartAndLoginFinish) {
  // normalize drops the outer spaces and lowers the capital, so the wire holds 05 and "alice". It
  // works on what a user typed; decoding does not repeat it, as the next check shows.
  PasswordStartRequest start{AccountName::normalize(" Alice ").value(), hx("0102")};
  EXPECT_EQ(start.to_versioned(), hx("01 05 616c696365 02 0102"));
  // A decoded account name is checked as it stands: upper case is refused.
  EXPECT_EQ(outcome<PasswordStartRequest>(hx("01 05 416c696365 00")), "Malformed");

  // All three parts are followed in one buffer: 32 bytes of 08, the name with its length, then the
  // backup, whose one-byte ciphertext 00 is written as 01 00.
  LoginFinishReply reply{filled<32>(8), uname("bob_1"), KeyBackup{filled<24>(9), hx("00")}};
  Bytes wire = cat({hx("01"), repeat(8, 32), hx("05 626f625f31"), repeat(9, 24), hx("01 00")});
  EXPECT_EQ(reply.to_versioned(), wire);
  EXPECT_EQ(LoginFinishReply::from_versioned(wire).value(), reply);
  // Differs from the accepted buffer in one byte, 2d for 5f, which turns bob_1 into bob-1. The
  // lengths still add up, so the refusal can only come from the username rule.
  Bytes bad = cat({hx("01"), repeat(8, 32), hx("05 626f622d31"), repeat(9, 24), hx("01 00")});
  EXPECT_EQ(outcome<LoginFinishReply>(bad), "Malformed");
}

TEST(KeyRecords, ClaimReplies) {
  // A claim that finds no device is a valid reply with an empty sequence, not an error.
  EXPECT_EQ(ClaimedDevices::from_versioned(hx("01 00")).value().devices.size(), 0u);

  ClaimedDevice nothing{sample_cert(), std::nullopt, std::nullopt, std::nullopt};
  // 01 01 is the version and a count of one. The three 00 at the end are the missing one-time key,
  // fallback key and key package, in that order.
  Bytes nothing_wire = cat({hx("01 01"), sample_cert_bytes(), hx("00 00 00")});
  EXPECT_EQ((ClaimedDevices{{nothing}}).to_versioned(), nothing_wire);
  EXPECT_EQ(ClaimedDevices::from_versioned(nothing_wire).value().devices.at(0), nothing);

  // With only the middle optional set, the tags read 00, 01 and the key, 00. A decoder that took
  // the two keys in the other order would put this one into one_time_key.
  ClaimedDevice fallback_only{sample_cert(), std::nullopt, sample_olm_key(), std::nullopt};
  Bytes fallback_wire =
      cat({hx("01 01"), sample_cert_bytes(), hx("00 01"), sample_olm_key_bytes(), hx("00")});
  EXPECT_EQ((ClaimedDevices{{fallback_only}}).to_versioned(), fallback_wire);
  EXPECT_EQ(ClaimedDevices::from_versioned(fallback_wire).value().devices.at(0), fallback_only);

  // encode_compact writes no version, so this is the bare 44 bytes; to_versioned in the next line
  // adds one to the 32 of the identity.
  EXPECT_EQ(records::encode_compact(sample_olm_key()).size(), 44u);
  EXPECT_EQ(KeyClaimRequest{filled<32>(1)}.to_versioned().size(), 33u);
}

TEST(KeyRecords, UploadCountsStateTokensAck) {
  // The head 01 00 00 00 01 is the version, no one-time keys, no packages, replace false, and the
  // tag of the fallback key. The upload ends with that key, with no tag for the last-resort
  // package.
  KeyUpload upload{{}, {}, false, sample_olm_key(), std::nullopt};
  EXPECT_EQ(upload.to_versioned(), cat({hx("01 00 00 00 01"), sample_olm_key_bytes()}));
  {
    SCOPED_TRACE("the last-resort package follows the fallback key, and only when present");
    KeyUpload with_last = upload;
    with_last.last_resort_key_package = hx("aa bb");
    // 01 02 aa bb is the added field: its tag, a length of two, and the package. Everything in
    // front of it is the same as in the upload without it.
    const Bytes wire = cat({hx("01 00 00 00 01"), sample_olm_key_bytes(), hx("01 02 aa bb")});
    EXPECT_EQ(with_last.to_versioned(), wire);
    EXPECT_EQ(KeyUpload::from_versioned(wire).value(), with_last);
    EXPECT_EQ(KeyUpload::from_versioned(upload.to_versioned()).value(), upload) << "an upload made before it";
    // The encoder does not write a 00 tag for a missing last-resort package, but the decoder takes
    // one and gives the same value. Encoding that value again yields the shorter form, one byte
    // less than was read.
    const Bytes absent = cat({hx("01 00 00 00 01"), sample_olm_key_bytes(), hx("00")});
    EXPECT_EQ(KeyUpload::from_versioned(absent).value(), upload);
    EXPECT_FALSE(KeyUpload::from_versioned(cat({wire, hx("00")})).has_value()) << "nothing may follow it";
  }

  struct Case {
    const char* why;
    std::string hex;
    std::string want;
  };
  // A u32 takes at most five varint bytes, and the fifth supplies bits 28 to 31, so 0F is its
  // highest value: 808080800F is 15 * 2^28 = 4026531840. With 10 the value would be 2^32, which
  // must be refused and not wrapped to 0. The six-byte form is refused as well, though its value
  // would be small.
  const Case counts[] = {
      {"plain", "01 05 07", "ok"},
      {"u32 varint of six bytes", "01 8080808080 00 07", "Malformed"},
      {"fifth byte above 0x0F", "01 8080808010 07", "Malformed"},
      {"fifth byte 0x0F", "01 808080800F 07", "ok"},
      {"bytes after the second count", "01 05 07 00", "Malformed"},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome<KeyCounts>(hx(c.hex)), c.want);
  }

  // Empty values still write every field: a zero revision and an empty blob are 00 00, two empty
  // token lists are two zero counts, and an empty acknowledgement is one.
  EXPECT_EQ((AccountStateBlob{0, {}}).to_versioned(), hx("01 00 00"));
  EXPECT_EQ((MailboxTokens{}).to_versioned(), hx("01 00 00"));
  EXPECT_EQ((MailboxAck{}).to_versioned(), hx("01 00"));
  EXPECT_EQ((MailboxAck{{300}}).to_versioned(), hx("01 01 AC02"));
  EXPECT_EQ((AccountStateRevision{300}).to_versioned(), hx("01 AC02"));

  // 00 here is the tag of a missing state, which is a normal reply. It differs from a stored state
  // with revision 0, which would start with the tag 01.
  EXPECT_FALSE(AccountStateReply::from_versioned(hx("01 00")).value().state.has_value());
  // After the tag 01 come the revision 05 and the blob 02AABB. The nested record has no version
  // byte of its own.
  auto st = AccountStateReply::from_versioned(hx("01 01 05 02AABB"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, (AccountStateBlob{5, hx("AABB")}));
}

TEST(KeyRecords, RoomTokenRequestIsEighteenBytes) {
  RoomTokenRequest req{filled<16>(0x3C), 0};
  EXPECT_EQ(req.to_versioned(), cat({hx("01"), repeat(0x3C, 16), hx("00")}));
  EXPECT_EQ(req.to_versioned().size(), 18u);
  EXPECT_EQ(RoomTokenRequest::from_versioned(req.to_versioned()).value(), req);
  // The byte behind the room id is required: 17 bytes, which hold the version and the full id, are
  // refused.
  EXPECT_EQ(outcome<RoomTokenRequest>(cat({hx("01"), repeat(0x3C, 16)})), "Malformed");
}

TEST(KeyRecords, DeviceListReplyTable) {
  // revoked is left empty, so the expected bytes have a 00 between the active device and the
  // signer. With this, the list takes 32+1+1+16+1+32+64 = 147 bytes.
  SignedDeviceList list;
  list.body.identity_key = filled<32>(1);
  list.body.version = 2;
  list.body.active = {filled<16>(3)};
  list.signer = filled<32>(1);
  list.signature = filled<64>(4);
  Bytes list_wire = cat({repeat(1, 32), hx("02 01"), repeat(3, 16), hx("00"), repeat(1, 32),
                         repeat(4, 64)});
  struct Case {
    const char* why;
    Bytes bytes;
    std::string want;
  };
  // A bare version byte is "Malformed" and not "Empty", because the version was read and the tag
  // is missing. To say that there is no list, a relay has to send 01 00.
  const Case cases[] = {
      {"no list", hx("01 00"), "ok"},
      {"version byte alone", hx("01"), "Malformed"},
      {"a byte after the absent tag", hx("01 00 00"), "Malformed"},
      {"version 2", hx("02 00"), "UnsupportedVersion(2)"},
      {"a list", cat({hx("01 01"), list_wire}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome<DeviceListReply>(c.bytes), c.want);
  }
  // The table shows only that the bytes are accepted; this compares each field with the list they
  // were written from.
  EXPECT_EQ(DeviceListReply::from_versioned(cat({hx("01 01"), list_wire})).value().list, list);
  // The unsigned body is a record too and can be encoded alone with a version. A default one has
  // 32 zero bytes, then 00 for the version number and 00 for each of the two counts.
  EXPECT_EQ((DeviceList{}).to_versioned(), cat({hx("01"), repeat(0, 32), hx("00 00 00")}));
}

// Puts together the unsigned body of a card. The username is passed as hex with its length byte,
// and the tail with its tags, so that callers can write values the encoder would not produce. The
// x25519 key is present in each card built here, and the display name is "hi".
Bytes card_wire(std::string_view username_hex, std::string_view tail_hex) {
  return cat({repeat(0x21, 32), hx(username_hex), hx("01"), repeat(0x22, 32), hx("02 6869"),
              hx(tail_hex)});
}

// Decoding checks the text of names, fonts and colours, but not the signature: the accepted cases
// carry 64 bytes of 23 as theirs.
TEST(KeyRecords, ProfileCardReading) {
  struct Case {
    const char* why;
    Bytes body;
    std::string want;
  };
  // Tail: avatar, banner, theme, font.
  const Case cases[] = {
      {"no avatar, banner, theme or font", card_wire("03 616263", "00 00 00 00"), "ok"},
      {"empty theme", card_wire("03 616263", "00 00 01 00 00"), "ok"},
      {"font mono-2", card_wire("03 616263", "00 00 00 01 06 6d6f6e6f2d32"), "ok"},
      {"font with upper case", card_wire("03 616263", "00 00 00 01 04 4d6f6e6f"), "Malformed"},
      {"colour missing a digit", card_wire("03 616263", "00 00 01 01 06 236131623263 00"),
       "Malformed"},
      {"colour of seven bytes", card_wire("03 616263", "00 00 01 01 07 23613162326333 00"), "ok"},
      {"username too short", card_wire("02 6162", "00 00 00 00"), "Malformed"},
      {"option tag 2", card_wire("03 616263", "02"), "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Adds what a signed, versioned card has around its body: the version in front, the signer and
    // the signature behind. These parts are valid in each case, so the body alone decides.
    Bytes wire = cat({hx("01"), c.body, repeat(0x21, 32), repeat(0x23, 64)});
    EXPECT_EQ(outcome<SignedProfileCard>(wire), c.want);
  }
  // A lower-case colour is kept upper case, so its card re-encodes to other
  // bytes than were sent (and a signature over the sent bytes fails).
  Bytes lower = card_wire("03 616263", "00 00 01 01 07 23613162326333 00");
  // decode_whole reads a record without a version, which is why the body can be passed as
  // card_wire returns it.
  auto card = records::decode_whole<ProfileCard>(lower);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->theme->at(0).str(), "#A1B2C3");
  // The sent text was #a1b2c3 and the kept one is #A1B2C3, so the new bytes differ in three
  // letters. Code that checks a signature therefore cannot accept such a card by encoding it
  // again.
  EXPECT_NE(records::encode_compact(*card), lower);
  Bytes plain = card_wire("03 616263", "00 00 00 00");
  // Shows that the difference above comes from the colour alone: a card without one comes back
  // byte for byte.
  EXPECT_EQ(records::encode_compact(records::decode_whole<ProfileCard>(plain).value()), plain);
}

TEST(KeyRecords, MailboxPageAndPublicUser) {
  MailboxPage page{{MailboxItem{1, 2, true, hx("AA")}}};
  // After the version and a count of one come sequence 01, time 02, flag 01 and the body 01AA. The
  // next line changes only the flag to 02, which makes the entire page malformed.
  EXPECT_EQ(page.to_versioned(), hx("01 01 01 02 01 01AA"));
  EXPECT_EQ(outcome<MailboxPage>(hx("01 01 01 02 02 01AA")), "Malformed");
  EXPECT_EQ(outcome<MailboxPage>(hx("01 00")), "ok");
  // A forged count over short input fails without reserving for it.
  EXPECT_EQ(outcome<MailboxPage>(hx("01 FFFFFFFFFFFFFFFF7F 01")), "Malformed");

  // The two keys come first, then the card's body, signer and signature. The card's identity key
  // and signer repeat the 21 of the user's identity key, and the second key is 24, unlike the 22
  // inside the card, so the two x25519 keys cannot be confused.
  Bytes user = cat({hx("01"), repeat(0x21, 32), repeat(0x24, 32),
                    card_wire("03 616263", "00 00 00 00"), repeat(0x21, 32), repeat(0x23, 64)});
  auto pu = PublicUser::from_versioned(user);
  ASSERT_TRUE(pu.has_value());
  EXPECT_EQ(pu->profile.body.username.str(), "abc");
  EXPECT_EQ(pu->to_versioned(), user);
}

// A mailbox page read item by item: the items before the first that does
// not decode are kept, with that item's sequence number when it reads;
// "whole" is exactly whether the reply decodes as a MailboxPage.
TEST(KeyRecords, MailboxPageReadItemByItem) {
  // With its small numbers this item is the five bytes 05 00 00 01AA, and the next one is 07 00 00
  // 01BB. The rows below are made from these two, each with one thing changed.
  const MailboxItem five{5, 0, false, hx("AA")};
  const MailboxItem seven{7, 0, false, hx("BB")};
  struct Row {
    const char* name;
    Bytes reply;
    std::vector<MailboxItem> items;
    bool whole;
    // 0 stands for "no number could be read". That is why the broken items in the rows use 7 and
    // 9.
    uint64_t unreadable;
  };
  // A broken item is reported by number once its first field reads: with the flag 02 or a body
  // length of 05 over one byte, 7 is known. If the cut comes earlier, as in FF with nothing after
  // it, or the count is 3 and only two items are there, the number stays 0. Reading stops at the
  // first bad item, so in "first item bad, second good" item 7 is not returned. The huge count is
  // 2^63 - 1 and gives no items at all.
  const std::vector<Row> rows = {
      {"two good items", hx("01 02 05 00 00 01AA 07 00 00 01BB"), {five, seven}, true, 0},
      {"empty page", hx("01 00"), {}, true, 0},
      {"second item's flag is not a boolean", hx("01 02 05 00 00 01AA 07 00 02 01BB"), {five}, false, 7},
      {"second item's body runs past the reply", hx("01 02 05 00 00 01AA 07 00 00 05BB"), {five}, false, 7},
      {"first item bad, second good", hx("01 02 09 00 03 01AA 07 00 00 01BB"), {}, false, 9},
      {"cut inside the second item's number", hx("01 02 05 00 00 01AA FF"), {five}, false, 0},
      {"count claims one more than it holds", hx("01 03 05 00 00 01AA 07 00 00 01BB"), {five, seven}, false, 0},
      {"a byte after the last item", hx("01 01 05 00 00 01AA 00"), {five}, false, 0},
      {"version byte not known", hx("02 01 05 00 00 01AA"), {}, false, 0},
      {"empty reply", {}, {}, false, 0},
      {"count above the page bound", hx("01 FFFFFFFFFFFFFFFF7F 01"), {}, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MailboxPageRead read = read_mailbox_page(row.reply);
    EXPECT_EQ(read.items, row.items);
    EXPECT_EQ(read.whole, row.whole);
    EXPECT_EQ(read.unreadable_sequence, row.unreadable);
    // Ties the two readers together: whole has to agree with the strict decoder on every row,
    // including the ones where all items were read but a byte is left over.
    EXPECT_EQ(read.whole, MailboxPage::from_versioned(row.reply).has_value());
  }
}

TEST(GroupRecords, Layouts) {
  GroupCommit commit{0, filled<32>(0xA0), filled<32>(0xB0), {}};
  Bytes wire = commit.to_versioned();
  EXPECT_EQ(wire, cat({hx("01 00"), repeat(0xA0, 32), repeat(0xB0, 32), hx("00")}));
  // 1 + 1 + 32 + 32 + 1 = 67: version, a one-byte number, two fixed arrays, and the length of the
  // empty last field.
  EXPECT_EQ(wire.size(), 67u);
  GroupCommit at300{300, {}, {}, {}};
  Bytes at300_wire = at300.to_versioned();
  // Skips the version and takes the two bytes of the first field, to show that 300 is written as a
  // varint there too.
  EXPECT_EQ(Bytes(at300_wire.begin() + 1, at300_wire.begin() + 3), hx("AC02"));

  EXPECT_EQ((SuspendRequest{"abc", true}).to_versioned(), hx("01 03616263 01"));
  EXPECT_EQ((AnnouncementRequest{"hi", AnnouncementLevel::kWarning}).to_versioned(),
            hx("01 026869 01"));
  EXPECT_EQ((LinkPage{{LinkMessage{1, hx("AA")}}}).to_versioned(), hx("01 01 01 01AA"));
  // The retention is left out here and the byte after 11 is 00, so a creation that names none is
  // written as kept. The next check names kDeleteAfterRead and changes only that byte to 01.
  EXPECT_EQ((BlobCreate{17, filled<32>(1)}).to_versioned(), cat({hx("01 11 00"), repeat(1, 32), hx("00")}));
  EXPECT_EQ((BlobCreate{17, filled<32>(1), BlobRetention::kDeleteAfterRead}).to_versioned(),
            cat({hx("01 11 01"), repeat(1, 32), hx("00")}));
  // Two 32-byte values and the version, with no lengths: 65 bytes whatever they hold.
  EXPECT_EQ((GroupTokens{filled<32>(1), filled<32>(2)}).to_versioned().size(), 65u);
}

TEST(GroupRecords, ReplyTable) {
  struct Case {
    const char* why;
    // Holds one instance of outcome, so a single table can cover several record types; the
    // function in each row decides what its bytes are read as.
    std::string (*decode)(ByteView);
    Bytes bytes;
    std::string want;
  };
  // BlobCreate has two accepted forms. The older one is the size and 32 bytes, 34 bytes with the
  // version. The newer one adds the retention byte and a closing 00, for 36. The 35 bytes in the
  // last row fit neither, and a closing 01 is refused too, so the end byte is really checked. The
  // group id is tried at 15 and 17 bytes because a fixed field must be neither short nor followed
  // by anything.
  const Case cases[] = {
      {"receipt (5, 7)", outcome<GroupPostReceipt>, hx("01 05 07"), "ok"},
      {"receipt missing its second number", outcome<GroupPostReceipt>, hx("01 05"), "Malformed"},
      {"receipt with a byte after", outcome<GroupPostReceipt>, hx("01 05 07 00"), "Malformed"},
      {"receipt empty", outcome<GroupPostReceipt>, hx(""), "Empty"},
      {"group id of 16 bytes", outcome<GroupIdReply>, cat({hx("01"), repeat(1, 16)}), "ok"},
      {"group id of 15 bytes", outcome<GroupIdReply>, cat({hx("01"), repeat(1, 15)}), "Malformed"},
      {"group id of 17 bytes", outcome<GroupIdReply>, cat({hx("01"), repeat(1, 17)}), "Malformed"},
      {"empty stream page", outcome<GroupStreamPage>, hx("01 00"), "ok"},
      {"commit flag 2", outcome<GroupStreamPage>, hx("01 01 01 00 02 00"), "Malformed"},
      {"suspended without username", outcome<SuspendedPage>,
       cat({hx("01 01"), repeat(9, 32), hx("00")}), "ok"},
      {"suspended with a two-character username", outcome<SuspendedPage>,
       cat({hx("01 01"), repeat(9, 32), hx("01 02 6162")}), "Malformed"},
      {"announcement level 1", outcome<Announcement>, hx("01 07 026869 01 09"), "ok"},
      {"announcement level 2", outcome<Announcement>, hx("01 07 026869 02 09"), "Malformed"},
      {"blob creation, kept", outcome<BlobCreate>, cat({hx("01 11 00"), repeat(1, 32), hx("00")}), "ok"},
      {"blob creation, deleted after read", outcome<BlobCreate>, cat({hx("01 11 01"), repeat(1, 32), hx("00")}),
       "ok"},
      {"blob creation in the older layout", outcome<BlobCreate>, cat({hx("01 11"), repeat(1, 32)}), "ok"},
      {"blob retention 2", outcome<BlobCreate>, cat({hx("01 11 02"), repeat(1, 32), hx("00")}), "Malformed"},
      {"blob creation not ending in 0", outcome<BlobCreate>, cat({hx("01 11 00"), repeat(1, 32), hx("01")}),
       "Malformed"},
      {"blob creation without its end byte", outcome<BlobCreate>, cat({hx("01 11 00"), repeat(1, 32)}),
       "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.decode(c.bytes), c.want);
  }
  EXPECT_EQ(GroupPostReceipt::from_versioned(hx("01 05 07")).value(), (GroupPostReceipt{5, 7}));

  // The eight numbers all differ, so the comparison after decoding would show two counters that
  // changed places.
  AdminStats stats{"1.0", 1, 2, 3, 4, 5, 6, 7, 8, std::string("sfu:1"), true};
  Bytes s = stats.to_versioned();
  EXPECT_EQ(s, hx("01 03312e30 01 02 03 04 05 06 07 08 01 0573667 53a31 01"));
  EXPECT_EQ(AdminStats::from_versioned(s).value(), stats);
  Bytes bad_bool = s;
  // The last byte of this record is its boolean, so changing it to 2 breaks nothing else. The copy
  // keeps s intact for the check of a left-over byte.
  bad_bool.back() = 2;
  EXPECT_EQ(outcome<AdminStats>(bad_bool), "Malformed");
  Bytes extra = s;
  extra.push_back(0);
  EXPECT_EQ(outcome<AdminStats>(extra), "Malformed");

  // These bytes are read as a MailboxPage next: number, time, flag and body stand in the same
  // order in both item types. A field added to only one of them would break that.
  GroupStreamPage page{{GroupStreamItem{4, 9, true, hx("BEEF")}}};
  EXPECT_EQ(page.to_versioned(), hx("01 01 04 09 01 02BEEF"));
  // One item codec serves both pages.
  EXPECT_EQ(MailboxPage::from_versioned(page.to_versioned()).value().items.at(0),
            (MailboxItem{4, 9, true, hx("BEEF")}));
}

TEST(RelayInfoRecords, SignAndVerify) {
  auto key = crypto::Ed25519KeyPair::generate().value();
  // relay_key in the body is the public half of the key that signs below. The verifying calls
  // compare the signer with the key they are given, so the two have to match for the good case.
  RelayInfoV2 body{key.public_key(), SfuEntry{"127.0.0.1:4433", hx("3082")},
                   Announcement{1, "hi", AnnouncementLevel::kInfo, 5}};
  auto signed_v2 = records::sign_record(records::label::kRelayInfoV2, body, key);
  Bytes wire = signed_v2.to_versioned();
  // Reading and verifying are separate steps: the first checks only the form, and the contents may
  // be used after the second has returned a value.
  auto decoded = decode_relay_info_v2(wire);
  ASSERT_TRUE(decoded.has_value());
  auto info = verify_relay_info_v2(*decoded, decoded->body.relay_key);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->announcement->text, "hi");

  // The same body signed under the v1 label does not verify as v2.
  auto wrong_label = records::sign_record(records::label::kRelayInfo, body, key);
  // The signer is the right one here, so the result is a bad signature and not a wrong signer. The
  // label is part of what is signed; without it a signature made for one kind of record could be
  // used for another.
  EXPECT_EQ(verify_relay_info_v2(wrong_label, body.relay_key).error(), RecordError::bad_signature());

  // Signed by another key: WrongSigner even though the signature is valid.
  auto other = crypto::Ed25519KeyPair::generate().value();
  auto by_other = records::sign_record(records::label::kRelayInfoV2, body, other);
  // The body still names the relay's key, but the record was signed with another one. A valid
  // signature is not enough; the signer has to be the key the caller expects.
  EXPECT_EQ(verify_relay_info_v2(by_other, body.relay_key).error(), RecordError::wrong_signer());

  Bytes extra = wire;
  extra.push_back(0);
  // A left-over byte is refused while decoding, before any signature is looked at.
  EXPECT_EQ(decode_relay_info_v2(extra).error(), RecordError::malformed());

  RelayInfoV1 v1{key.public_key(), std::nullopt};
  auto signed_v1 = records::sign_record(records::label::kRelayInfo, v1, key);
  // The public key appears twice, as the field in the body and as the signer. The 00 between them
  // is the missing call server. The signature is taken from the value itself, as its bytes depend
  // on the key generated for this run.
  EXPECT_EQ(signed_v1.to_versioned(),
            cat({hx("01"), Bytes(key.public_key().begin(), key.public_key().end()), hx("00"),
                 Bytes(key.public_key().begin(), key.public_key().end()),
                 Bytes(signed_v1.signature.begin(), signed_v1.signature.end())}));
  auto v1_info = verify_relay_info_v1(decode_relay_info_v1(signed_v1.to_versioned()).value(),
                                      key.public_key());
  ASSERT_TRUE(v1_info.has_value());
  // Verifying either version gives a result with an announcement field. A v1 record has no place
  // for one, so it must come out empty.
  EXPECT_FALSE(v1_info->announcement.has_value());
}

TEST(Refusals, BodyTable) {
  struct Case {
    const char* why;
    std::string hex;
    // No value means that the body is not a refusal parse_refusal can read, which is different
    // from a refusal with an unusual code.
    std::optional<RelayErrorCode> want;
  };
  // A body is the version, the code as a varint, and a text with its length. Code 17 is accepted
  // and 18 is not, while 7 is accepted although it has no name, so the check is on the range and
  // not on a list of names. The text must fit the body exactly and be UTF-8: a length of 05 over
  // one byte, a byte behind the text, and FF are each refused.
  const Case cases[] = {
      {"NotFound with a text", "01 02 01 78", RelayErrorCode::kNotFound},
      {"one extra byte", "01 02 01 78 00", std::nullopt},
      {"code 18", "01 12 00", std::nullopt},
      {"code 17", "01 11 00", RelayErrorCode::kAccountSuspended},
      {"unnamed code 7", "01 07 00", static_cast<RelayErrorCode>(7)},
      {"empty body", "", std::nullopt},
      {"first byte 0", "00 02 00", std::nullopt},
      {"text past the end", "01 02 05 78", std::nullopt},
      {"text not UTF-8", "01 02 01 FF", std::nullopt},
      {"code varint of six bytes", "01 8280808080 00 00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_refusal(hx(c.hex)), c.want);
  }
  // The way back: version 01, code 02, length 01 and "x", the same bytes as in the first row.
  EXPECT_EQ(encode_refusal(RelayErrorCode::kNotFound, "x"), hx("01 02 01 78"));
}

TEST(Refusals, EngineErrorMapping) {
  using records::EngineError;
  struct Case {
    RelayFailure failure;
    EngineError want;
  };
  // Several failures share one engine error. No connection and an unexpected status both count as
  // unreachable, even status 200. Of the record errors, a bad signature and a wrong signer mean
  // that the relay is not to be trusted; a bad key, an empty reply and an unknown version become
  // kInternal, as does a reply that is too large. Only a refusal keeps the relay's own code.
  const Case cases[] = {
      {RelayFailure::invalid_url(), EngineError::invalid_input("relay url")},
      {RelayFailure::transport(), EngineError::relay_unreachable()},
      {RelayFailure::unexpected_status(404), EngineError::relay_unreachable()},
      {RelayFailure::unexpected_status(200), EngineError::relay_unreachable()},
      {RelayFailure::refused(RelayErrorCode::kUsernameTaken),
       EngineError::relay(RelayErrorCode::kUsernameTaken)},
      {RelayFailure::from_record(RecordError::bad_signature()), EngineError::relay_untrusted()},
      {RelayFailure::from_record(RecordError::wrong_signer()), EngineError::relay_untrusted()},
      {RelayFailure::from_record(RecordError::bad_key()),
       EngineError::relay(RelayErrorCode::kInternal)},
      {RelayFailure::from_record(RecordError::empty()),
       EngineError::relay(RelayErrorCode::kInternal)},
      {RelayFailure::from_record(RecordError::unsupported_version(2)),
       EngineError::relay(RelayErrorCode::kInternal)},
      {RelayFailure::too_large("avatar size"), EngineError::relay(RelayErrorCode::kInternal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.failure));
    EXPECT_EQ(to_engine_error(c.failure), c.want);
  }
  // The text given to invalid_input names the thing that was wrong; display puts "invalid" in
  // front of it.
  EXPECT_EQ(to_engine_error(RelayFailure::invalid_url()).display(), "invalid relay url");
  // Failed comparisons print both sides readably.
  EXPECT_EQ(::testing::PrintToString(RelayFailure::refused(RelayErrorCode::kNotFound)),
            "Refused(NotFound)");
  EXPECT_EQ(::testing::PrintToString(RelayFailure::too_large(kAvatarSizeText)),
            "TooLarge(avatar size)");
  EXPECT_EQ(::testing::PrintToString(EngineError::invalid_input("relay url")),
            "invalid_input (\"invalid relay url\")");
}

TEST(ReplyRules, EmptyVersionedAndEmptyBodyRefuseEachOther) {
  // Both helpers turn a result into text, so that success and each kind of failure can be compared
  // as strings in one line.
  auto versioned = [](std::string_view h) {
    auto r = check_empty_versioned_reply(hx(h));
    return r ? std::string("ok") : to_string(r.error());
  };
  auto empty = [](std::string_view h) {
    auto r = check_empty_body_reply(hx(h));
    return r ? std::string("ok") : to_string(r.error());
  };
  EXPECT_EQ(versioned("01"), "ok");
  // One rule expects exactly the byte 01, the other no bytes at all, so the valid reply of each is
  // an error for the other. The record rule names what was wrong with the bytes.
  EXPECT_EQ(versioned(""), "Record(Empty)");
  EXPECT_EQ(versioned("02"), "Record(UnsupportedVersion(2))");
  EXPECT_EQ(versioned("01 00"), "Record(Malformed)");
  EXPECT_EQ(empty(""), "ok");
  // A body where none belongs is reported as an unexpected status and not as a record error.
  // Through to_engine_error that makes the relay unreachable, where a malformed record would be
  // kInternal.
  EXPECT_EQ(empty("01"), "UnexpectedStatus(200)");
  // Only the first of the two counts is there. The record error comes back wrapped in
  // "Record(...)", as in the checks above.
  auto rec = decode_record_reply<KeyCounts>(hx("01 05"));
  EXPECT_EQ(to_string(rec.error()), "Record(Malformed)");
}


// page_of_empty_items is a page of n items of the smallest form each page
// kind shares: a one-byte sequence and an empty body (link), or a one-byte
// sequence, stamp, flag and empty body (mailbox, stream).
Bytes page_of_empty_items(size_t n, bool link) {
  // The writer starts with the version byte already in its buffer, since the fields written
  // through it add none.
  records::CompactWriter w(Bytes{records::kRecordVersion});
  // The count is written as n and exactly n items follow, so a page is valid in all but its size
  // and a refusal can only come from the bound.
  w.length(n);
  for (size_t i = 0; i < n; ++i) {
    w.u64(1);
    // A link item is the two bytes 01 00; the other kinds have a time and a flag in between, 01 00
    // 00 00.
    if (!link) {
      w.u64(0);
      w.boolean(false);
    }
    w.bytes(ByteView{});
  }
  // take is called on the moved writer and hands over its buffer, so w must not be used after this
  // line.
  return std::move(w).take();
}

TEST(Pages, ItemCountIsBoundedBeforeDecoding) {
  // A page inside the reply cap could otherwise decode into millions of
  // entries: 8 MiB of two-byte link messages is four million vectors.
  struct Case {
    const char* why;
    std::string (*decode)(ByteView);
    Bytes bytes;
    std::string want;
  };
  // Each page kind is tried at the bound and one above it, which also fixes that the bound itself
  // is allowed. For the large page 16 bytes are set aside: the version and a count of at most ten
  // bytes fit in them, so the reply stays within kMaxReplyBytes and only its item count is too
  // high. The last count, nine bytes of 80 and then 01, is 2^63 over two bytes of data.
  const Case cases[] = {
      {"link page at the item bound", outcome<LinkPage>, page_of_empty_items(kMaxPageItems, true),
       "ok"},
      {"link page one past the bound", outcome<LinkPage>,
       page_of_empty_items(kMaxPageItems + 1, true), "Malformed"},
      {"mailbox page at the bound", outcome<MailboxPage>,
       page_of_empty_items(kMaxPageItems, false), "ok"},
      {"mailbox page one past", outcome<MailboxPage>,
       page_of_empty_items(kMaxPageItems + 1, false), "Malformed"},
      {"stream page at the bound", outcome<GroupStreamPage>,
       page_of_empty_items(kMaxPageItems, false), "ok"},
      {"stream page one past", outcome<GroupStreamPage>,
       page_of_empty_items(kMaxPageItems + 1, false), "Malformed"},
      {"link page of 8 MiB of two-byte items", outcome<LinkPage>,
       page_of_empty_items((kMaxReplyBytes - 16) / 2, true), "Malformed"},
      // What the linking code met before: the lane's reply rules.
      {"link reply empty", outcome<LinkPage>, {}, "Empty"},
      {"link reply of version 2", outcome<LinkPage>, hx("02 00"), "UnsupportedVersion(2)"},
      {"link reply with a byte left over", outcome<LinkPage>, hx("01 00 00"), "Malformed"},
      {"link body cut short", outcome<LinkPage>, hx("01 01 01 05 AA"), "Malformed"},
      {"huge count over short input", outcome<LinkPage>,
       hx("01 80808080808080808001 01 00"), "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.decode(c.bytes), c.want);
  }
  // Two messages, the second numbered 300 (ac 02) with an empty body.
  LinkPage two{{LinkMessage{1, hx("AA")}, LinkMessage{300, {}}}};
  // 01 02 is the version and the count, 01 01AA the first message, AC02 00 the second. Decoding
  // must then give back both, the empty body included.
  EXPECT_EQ(two.to_versioned(), hx("01 02 01 01AA AC02 00"));
  EXPECT_EQ(LinkPage::from_versioned(two.to_versioned()).value(), two);
}

}  // namespace
}  // namespace orv::relay
