// Known-answer tests of the record layouts: each layout comment in the
// headers has its bytes pinned here.
#include <gtest/gtest.h>

#include "core/records/account.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/group.h"
#include "core/records/profile.h"
#include "core/records/relay_refusal.h"
#include "core/records/room_op.h"
#include "core/records/server_records.h"
#include "core/records/trust.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

// Gives the compact body without the version byte. Expected strings compared with to_versioned
// output therefore start with an extra 01, and those compared with hex_of do not.
template <typename T>
std::string hex_of(const T& record) {
  return hex_encode(encode_compact(record));
}

// decode_body renders the decode of a compact body: "ok" when it reads the
// whole input, the CompactError name, or "trailing".
template <typename T>
std::string decode_body(const Bytes& in) {
  CompactReader r(in);
  auto v = T::decode(r);
  if (!v.has_value()) return compact_error_name(v.error());
  // A type's decode stops after its last field and does not mind what follows, so the end of input
  // has to be checked here.
  return r.at_end() ? "ok" : "trailing";
}

// Takes bytes that start with the version byte. The reader's detailed errors are not visible at
// this level: a wrong value, a bad flag and a leftover byte each come back as "Malformed". Use
// decode_body where the exact cause matters.
template <typename T>
std::string decode_versioned_text(const Bytes& in) {
  auto v = T::from_versioned(in);
  return v.has_value() ? "ok" : to_string(v.error());
}

// round_trip checks decode(encode(x)) == x and that re-encoding is stable.
template <typename T>
void expect_round_trip(const T& x) {
  Bytes once = x.to_versioned();
  auto back = T::from_versioned(once);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next line.
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_TRUE(back.value() == x);
  EXPECT_EQ(back.value().to_versioned(), once);
}

// A key of one repeated byte makes each field easy to spot in the hex, and giving neighbouring
// fields different bytes shows up two that were swapped.
Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
Id16 id(uint8_t b) {
  Id16 k;
  k.fill(b);
  return k;
}
// n counts bytes, not characters: rep("01", 32) is 64 hex digits.
std::string rep(const char* hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_byte;
  return s;
}

TEST(AccountRecordsTest, AuthChallengeExpiryWidths) {
  AuthChallenge a{key(1), id(2), key(3), key(4), 0};
  // The four fixed fields take 32 + 16 + 32 + 32 = 112 bytes, with no length in front of them. The
  // expiry is a varint, so 0 takes a single byte.
  EXPECT_EQ(hex_of(a), rep("01", 32) + rep("02", 16) + rep("03", 32) + rep("04", 32) + "00");
  // A varint carries 7 bits a byte. Nine bytes hold bits 0 to 62, so bit 63 needs a tenth.
  a.expires_at_ms = uint64_t{1} << 63;
  EXPECT_EQ(encode_compact(a).size(), 112u + 10u);
  expect_round_trip(a);
}

TEST(AccountRecordsTest, AccountNamesInRecords) {
  PasswordReset p{key(1), key(2), 5, AccountName::normalize("bob").value(), key(3)};
  EXPECT_EQ(hex_of(p), rep("01", 32) + rep("02", 32) + "05" + "03626f62" + rep("03", 32));
  expect_round_trip(p);
  struct Case {
    const char* why;
    const char* name_hex;
    const char* want;
  };
  // In each row the length prefix matches the bytes of the name, so the refusal comes from the
  // name's content and not from a broken frame. The ff byte gives BadUtf8 and not InvalidValue:
  // the text must be valid UTF-8 before the name rules matter.
  const Case cases[] = {
      {"valid", "03626f62", "ok"},
      {"two characters", "02626f", "InvalidValue"},
      {"upper case", "03426f62", "InvalidValue"},
      {"hyphen", "03622d62", "InvalidValue"},
      {"not UTF-8", "0362ff62", "BadUtf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes in = unhex(rep("01", 32) + rep("02", 32) + "05" + c.name_hex + rep("03", 32));
    EXPECT_EQ(decode_body<PasswordReset>(in), c.want);
  }
}

TEST(AccountRecordsTest, DeviceCertAndCreation) {
  DeviceCert c{key(1), id(2), key(3), key(4), 300};
  // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit set, 44 + 128 =
  // 0xac, then 02.
  EXPECT_EQ(hex_of(c), rep("01", 32) + rep("02", 16) + rep("03", 32) + rep("04", 32) + "ac02");
  DeviceCert later = c;
  later.issued_at_ms = 301;
  // The issue time is part of the encoded body, so two certificates that differ only in it have
  // different bytes.
  EXPECT_NE(encode_compact(c), encode_compact(later));
  // The buffer starts with a marker byte, which would be lost if the encoder cleared or overwrote
  // what it was given.
  Bytes out = {0xee};
  encode_device_cert_body(c, out);
  EXPECT_EQ(out.size(), 1 + encode_compact(c).size()) << "appends to the given buffer";
  EXPECT_EQ(out[0], 0xee);

  // The registration is field 5 and the profile card field 6.
  AccountCreation a;
  a.account_name = AccountName::normalize("alice").value();
  a.registration_upload = {0xaa};
  a.registration_id = id(9);
  a.key_backup.nonce.fill(0x24);
  a.key_backup.ciphertext = {0xcc, 0xdd};
  // The round trip below decodes both nested bodies, and decoding refuses a username that is too
  // short, so each needs a valid one.
  a.registration.body.username = Username::parse("Alice").value();
  a.profile.body.username = Username::parse("Alice").value();
  Bytes enc = encode_compact(a);
  // The head is 6 + 2 + 16 + 24 + 3 = 51 bytes. The variable parts, the name, the upload and the
  // ciphertext, carry a length; the id and the nonce do not.
  std::string head = "05616c696365" "01aa" + rep("09", 16) + rep("24", 24) + "02ccdd";
  EXPECT_EQ(hex_encode(enc).substr(0, head.size()), head);
  Bytes reg = encode_compact(a.registration);
  // head is hex text with two digits a byte, so its size is halved to find where the registration
  // starts in enc.
  EXPECT_EQ(Bytes(enc.begin() + static_cast<long>(head.size() / 2),
                  enc.begin() + static_cast<long>(head.size() / 2 + reg.size())),
            reg);
  expect_round_trip(a);
}

TEST(ProfileCardTest, OptionalFields) {
  ProfileCard card;
  card.identity_key = key(1);
  card.username = Username::parse("Alice").value();
  card.x25519_key = key(2);
  card.display_name = "A";
  std::string prefix = rep("01", 32) + "05416c696365" + "01" + rep("02", 32) + "0141";
  // The four zero bytes are the avatar, the banner, the theme and the tail byte, in that order.
  EXPECT_EQ(hex_of(card), prefix + "00000000") << "four absent tags after the display name";
  ProfileCard empty_theme = card;
  // A theme that is present but empty is not the same as no theme. It is written as tag 01 and
  // count 00, and equality keeps the two apart.
  empty_theme.theme = std::vector<HexColour>{};
  EXPECT_EQ(hex_of(empty_theme), prefix + "00000100" + "00");
  EXPECT_FALSE(empty_theme == card);
  ProfileCard full = card;
  full.avatar_hash = key(3);
  full.theme = std::vector<HexColour>{HexColour::parse("#a1b2c3").value()};
  full.font = FontId::check("mono-2").value();
  // After the avatar and the absent banner, 0101 means a theme is present with one colour. The
  // colour is 07 and the text #A1B2C3, in upper case although it was parsed from lower case. The
  // last part is tail 01, length 06 and mono-2.
  EXPECT_EQ(hex_of(full), prefix + "01" + rep("03", 32) + "00" + "0101" + "07234131423243" "33" +
                              "01066d6f6e6f2d32");
  expect_round_trip(full);

  // Colours and font ids are checked when read.
  std::string bad_font = prefix + "000000" + "0104" + "4d6f6e6f";
  EXPECT_EQ(decode_body<ProfileCard>(unhex(bad_font)), "InvalidValue");
  std::string bad_colour = prefix + "0000" + "0101" + "0661316232633" "3" + "00";
  EXPECT_EQ(decode_body<ProfileCard>(unhex(bad_colour)), "InvalidValue");

  // The issue time rides on the font's presence byte: bit 1 says it follows
  // the font (a u64); a card made before it ends as it always did.
  ProfileCard stamped = card;
  stamped.issued_at_ms = 1000;
  // 1000 is 7 * 128 + 104, written as e8 07.
  EXPECT_EQ(hex_of(stamped), prefix + "000000" + "02" + "e807");
  expect_round_trip(stamped);
  ProfileCard stamped_font = full;
  stamped_font.issued_at_ms = 1000;
  // The last 16 hex digits of the full card are 8 bytes: the tail byte, the length 06 and the six
  // letters of mono-2. They are replaced by the same font behind tail 03, with the time after it.
  EXPECT_EQ(hex_of(stamped_font), hex_of(full).substr(0, hex_of(full).size() - 16) + "03" + "066d6f6e6f2d32" + "e807");
  expect_round_trip(stamped_font);
  struct Tail {
    const char* why;
    std::string hex;
    std::string want;
  };
  const Tail tails[] = {
      {"no font, no time: a card made before", prefix + "00000000", "ok"},
      {"a time without its u64", prefix + "000000" + "02", "EndOfInput"},
      {"an unknown bit", prefix + "000000" + "04", "BadOptionTag"},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.why);
    EXPECT_EQ(decode_body<ProfileCard>(unhex(t.hex)), t.want);
  }
}

TEST(DeviceRecordsTest, DeviceListAndCache) {
  DeviceList d{key(1), 7, {}, {}};
  EXPECT_EQ(hex_of(d), rep("01", 32) + "07" "00" "00");
  d.version = UINT64_MAX;
  // At the largest version the next one stays the same. Wrapping round to 0 would make a new list
  // look older than the one before it.
  EXPECT_EQ(d.next_version(), UINT64_MAX);
  d.active = {id(1), id(2)};
  d.revoked = {id(2)};
  EXPECT_TRUE(d.is_valid_device(id(1)));
  EXPECT_FALSE(d.is_valid_device(id(2))) << "active and revoked is not valid";
  EXPECT_FALSE(d.is_valid_device(id(3)));
  CachedDeviceList cached{1000, d};
  expect_round_trip(cached);
  Bytes extra = cached.to_versioned();
  // One byte too many must fail the read, since a versioned record has to use up its whole input.
  extra.push_back(0);
  EXPECT_EQ(decode_versioned_text<CachedDeviceList>(extra), "Malformed");
}

TEST(DeviceRecordsTest, OlmKeyIdIsNotUtf8Checked) {
  // The key id is two bytes, ff and 00, which is not valid UTF-8 and contains a zero. It is read
  // as plain bytes, followed by the 32-byte key.
  Bytes in = unhex("02ff00" + rep("05", 32));
  CompactReader r(in);
  auto k = OlmKey::decode(r);
  ASSERT_TRUE(k.has_value());
  // The length is given because a string built from the bare literal would stop at the zero byte.
  EXPECT_EQ(k.value().key_id, std::string("\xff\x00", 2));
  // An optional starts with tag 00 or 01. Any other tag is refused before the value is looked at.
  Bytes opt = unhex("02");
  CompactReader ro(opt);
  auto o = read_optional<OlmKey>(ro);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(), CompactError::kBadOptionTag);
}

// The LinkBundle test spells out the bytes of this sample by hand, so a changed value or a new
// field here needs the same change there.
DeviceLinkBundle sample_bundle() {
  DeviceLinkBundle b;
  b.account_name = AccountName::normalize("alice").value();
  b.relay_id = key(0x77);
  LinkedIdentity li;
  li.index = 1;
  li.seed = SecretArray<32>::from(Bytes(32, 0x51));
  li.username = Username::parse("Alice_2").value();
  FriendRecord f;
  f.identity_key = key(0x33);
  f.entry = FriendEntry{key(0x34), "bob", FriendshipState::kFriends, std::nullopt, key(0x35), 99};
  li.friends.push_back(f);
  li.trust_book = Bytes{1, 2, 3};
  b.identities.push_back(std::move(li));
  return b;
}

// A secret record is encoded into one buffer reserved at its final size:
// the measuring pass must count exactly what the encoding writes, or the
// buffer grows and leaves a partial copy of the seeds in freed memory.
TEST(DeviceRecordsTest, LinkBundleEncodesInOneBufferOfItsFinalSize) {
  struct Case {
    const char* why;
    size_t friends;
    size_t trust_book;
  };
  // The sizes cross varint widths, where a measuring pass is easily wrong. A count of 300 needs
  // two bytes, and a trust book of 300 * 1024 = 307200 bytes needs three for its length.
  const Case cases[] = {
      {"the sample", 1, 3},
      {"no trust book, no friends", 0, 0},
      {"many friends (varint lengths of two bytes)", 300, 0},
      {"a trust book beyond any fixed reservation", 2, 300 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DeviceLinkBundle b = sample_bundle();
    LinkedIdentity& li = b.identities.front();
    li.friends.resize(c.friends, li.friends.empty() ? FriendRecord{} : li.friends.front());
    // A size of 0 stands for no trust book at all, not for an empty one.
    li.trust_book = c.trust_book == 0 ? std::nullopt : std::optional<Bytes>(Bytes(c.trust_book, 0x42));
    const Bytes plain = b.to_versioned();
    EXPECT_EQ(versioned_size(b), plain.size());
    const Bytes exact = encode_versioned_exact(b);
    EXPECT_EQ(exact, plain);
    // For the vector that is built, equal capacity and size mean the reservation was exact. A
    // reservation that was too large would fail here as well.
    EXPECT_EQ(exact.capacity(), exact.size()) << "the buffer never grew past its reservation";
    const SecretBuffer secret = encode_versioned_secret(b);
    EXPECT_EQ(Bytes(secret.span().begin(), secret.span().end()), plain);
  }
}

TEST(DeviceRecordsTest, LinkBundle) {
  DeviceLinkBundle b = sample_bundle();
  Bytes enc = b.to_versioned();
  auto back = DeviceLinkBundle::from_versioned(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == b);
  // In order: the friend's key, tag 01 for the entry, the entry's key, the name bob, state 02, an
  // absent optional, a present key, and 0x63 for 99.
  std::string friend_hex = rep("33", 32) + "01" + rep("34", 32) + "03626f62" + "02" + "00" +
                           "01" + rep("35", 32) + "63";
  // The first 01 is the version. After the account name come one identity, its index 1, the bare
  // seed, the username Alice_2, one friend, the trust book as tag, length and bytes, and last the
  // relay id.
  std::string want = "01" "05616c696365" "01" "01" + rep("51", 32) + "07416c6963655f32" +
                     "01" + friend_hex + "0103010203" + rep("77", 32);
  EXPECT_EQ(hex_encode(enc), want);

  struct Case {
    const char* why;
    std::string from, to;
  };
  const Case cases[] = {
      {"account name too short", "05616c696365", "02616c"},
      {"username with a hyphen", "07416c6963655f32", "07416c6963652d32"},
      {"friendship state 3", "03626f6202", "03626f6203"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string h = want;
    size_t at = h.find(c.from);
    // If the layout changes and the pattern is no longer found, the row stops here instead of
    // passing without an edit.
    ASSERT_NE(at, std::string::npos);
    h.replace(at, c.from.size(), c.to);
    EXPECT_EQ(decode_versioned_text<DeviceLinkBundle>(unhex(h)), "Malformed");
  }
}

TEST(TrustRecordsTest, EnvelopesAndCapabilities) {
  TrustEnvelope e{key(1), key(2), key(3), 5, trust_message::Request{}};
  std::string head = rep("01", 32) + rep("02", 32) + rep("03", 32) + "05";
  EXPECT_EQ(hex_of(e), head + "00");
  // The message is a variant: one index byte, then its fields. Request is 00, Accept 01 and Revoke
  // 03, and 04 lies past the last index.
  e.message = trust_message::Revoke{};
  EXPECT_EQ(hex_of(e), head + "03");
  e.message = trust_message::Accept{Bytes(100, 0xab)};
  EXPECT_EQ(hex_of(e), head + "01" "64" + rep("ab", 100));
  expect_round_trip(e);
  EXPECT_EQ(decode_body<TrustEnvelope>(unhex(head + "04")), "InvalidValue");

  EndpointAddr ep{key(9), {socket_address::V4{{192, 0, 2, 1}, 443}}};
  CompactWriter w;
  write_variant(w, ep.addresses[0]);
  // 00 marks V4, then come the four address bytes as they are and the port as a varint: 443 = 3 *
  // 128 + 59 gives bb 03.
  EXPECT_EQ(hex_encode(w.data()), "00c0000201bb03");
  ep.addresses.push_back(socket_address::V6{{0x20, 0x01, 0x0d, 0xb8}, 65535});
  Capability c{key(1), key(2), CapabilityKind::kDirectLink, 10, id(4), {ep}};
  std::string cap = hex_of(c);
  EXPECT_EQ(cap, rep("01", 32) + rep("02", 32) + "00" "0a" + rep("04", 16) + "01" + rep("09", 32) +
                     "02" "00c0000201bb03" "0120010db8" + rep("00", 12) + "ffff03");
  expect_round_trip(c);
  std::string kind1 = cap;
  // The kind follows two 32-byte keys, so it is byte 64, which is characters 128 and 129 of the
  // hex.
  kind1[128] = '0';
  kind1[129] = '1';
  EXPECT_EQ(decode_body<Capability>(unhex(kind1)), "InvalidValue");
  std::string v6_index2 = cap;
  // The search text includes the index byte 01 in front of the address, so replacing two digits
  // turns the V6 index into 2, which no address kind has.
  size_t at = v6_index2.find("0120010db8");
  v6_index2.replace(at, 2, "02");
  EXPECT_EQ(decode_body<Capability>(unhex(v6_index2)), "InvalidValue");

  // The result is the larger of the current time and the last issue time plus one, so a new
  // capability is later than the previous one even within a millisecond. At the largest value
  // there is no room for plus one, and it stays there.
  EXPECT_EQ(next_capability_issued_at(100, 100), 101u) << "same millisecond";
  EXPECT_EQ(next_capability_issued_at(500, 100), 500u);
  EXPECT_EQ(next_capability_issued_at(5, UINT64_MAX), UINT64_MAX);
}

TEST(CallRecordsTest, SignalsAndFrames) {
  struct Case {
    const char* why;
    CallSignal signal;
    std::string hex;
  };
  // The first byte is the signal's index. Voice has one byte for each of its three flags. The key
  // of a key update carries a length, 0x20, although it must be 32 bytes; in the invite, h:1 and
  // the byte 30 have lengths and the id has none.
  const Case cases[] = {
      {"leave", CallSignal{call_signal::Leave{}}, "02"},
      {"voice muted and speaking", CallSignal{call_signal::Voice{true, false, true}}, "03010001"},
      {"key update", CallSignal{call_signal::KeyUpdate{7, key(0xaa)}}, "0407" "20" + rep("aa", 32)},
      {"invite", CallSignal{call_signal::Invite{"h:1", {0x30}, id(5)}}, "0003683a310130" + rep("05", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hex_of(c.signal), c.hex);
    expect_round_trip(c.signal);
  }
  struct Bad {
    const char* why;
    std::string hex;
    const char* want;
  };
  // The key's length is tested apart from the bytes that follow. A prefix of 31 is wrong even with
  // all 31 bytes there, while a prefix of 32 is accepted and then runs out of input after 20.
  const Bad bad[] = {
      {"index 5", "05", "InvalidValue"},
      {"voice flag 2", "03020000", "BadBool"},
      {"key of 31 bytes", "04071f" + rep("aa", 31), "InvalidValue"},
      {"key prefix 32, 20 bytes left", "040720" + rep("aa", 20), "EndOfInput"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode_body<CallSignal>(unhex(c.hex)), c.want);
  }

  SignedRoomToken token;
  token.body = RoomToken{key(1), id(2), 3, 4, 5, 6, 7, 8};
  token.signer = key(9);
  token.signature.fill(0x5a);
  SfuFrame join{sfu_frame::Join{token}};
  // 01 is the version and 00 the index of Join. The six numbers 3 to 8 take one byte each, and the
  // signer and the signature follow the token's body.
  EXPECT_EQ(hex_encode(join.to_versioned()), "0100" + rep("01", 32) + rep("02", 16) +
                                                 "030405060708" + rep("09", 32) + rep("5a", 64));
  SfuFrame sub{sfu_frame::Subscribe{1, MediaKind::kKind2, 0}};
  EXPECT_EQ(hex_encode(sub.to_versioned()), "0101010200");
  // 300 takes two bytes, ac 02, and the media index follows.
  SfuFrame unsub{sfu_frame::Unsubscribe{.id = 300, .media = MediaKind::kKind1}};
  EXPECT_EQ(hex_encode(unsub.to_versioned()), "0102ac0201");
  EXPECT_EQ(hex_encode(SfuReply{sfu_reply::Id{.id = 42}}.to_versioned()), "01002a");
  EXPECT_EQ(hex_encode(SfuReply{sfu_reply::Media{.media = MediaKind::kKind2}}.to_versioned()),
            "010102");
  expect_round_trip(join);
  // The media index is checked when read: 5 and 3 are refused, and 2 is the highest that these
  // cases accept.
  EXPECT_EQ(decode_versioned_text<SfuReply>(unhex("010105")), "Malformed");
  EXPECT_EQ(decode_versioned_text<SfuReply>(unhex("010103")), "Malformed") << "media index 3";
  EXPECT_EQ(decode_versioned_text<SfuReply>(unhex("010102")), "ok");
  EXPECT_EQ(decode_versioned_text<SfuReply>(unhex("0102")), "Malformed") << "frame index 2";
  EXPECT_EQ(decode_versioned_text<SfuReply>(unhex("01002a00")), "Malformed") << "left over";
}

TEST(GroupRecordsTest, Layouts) {
  GroupTokens t{key(1), key(2)};
  Bytes tb = t.to_versioned();
  EXPECT_EQ(tb.size(), 65u);
  EXPECT_EQ(hex_encode(tb), "01" + rep("01", 32) + rep("02", 32));

  HlcState h{id(0xd0), 1'700'000'000'000, 5};
  // 1'700'000'000'000 is below 2^41, so six groups of seven bits hold it.
  EXPECT_EQ(hex_encode(h.to_versioned()), "01" + rep("d0", 16) + "80d095ffbc31" "05");

  OutboxItem o{id(1), id(2), group_kind::Kind0{}, "g", 1, 2, {0xee}};
  std::string kind0 = hex_of(o);
  o.kind = group_kind::Channel{id(3)};
  std::string kind2 = hex_of(o);
  // Both kinds have a one-byte index, so the channel's id makes the whole difference: 16 bytes, or
  // 32 hex digits.
  EXPECT_EQ(kind2.size(), kind0.size() + 32) << "16 more bytes";
  EXPECT_EQ(kind2, rep("01", 16) + rep("02", 16) + "02" + rep("03", 16) + "0167" "01" "02" "01ee");
  expect_round_trip(o);
  std::string bad_name = rep("01", 16) + rep("02", 16) + "00" "01ff" "01" "02" "01ee";
  EXPECT_EQ(decode_body<OutboxItem>(unhex(bad_name)), "BadUtf8");
  // The 32 bytes of 01 fill the two 16-byte ids, which leaves 03 as the kind's index.
  EXPECT_EQ(decode_body<OutboxItem>(unhex(rep("01", 32) + "03")), "InvalidValue");

  PendingWelcome p{{key(1)}, {0x10, 0x11}};
  EXPECT_EQ(hex_encode(p.to_versioned()), "0101" + rep("01", 32) + "021011");

  std::vector<EmojiUse> uses{EmojiUse{"ok", CustomEmojiRef{id(1), id(2), false, true}}};
  CompactWriter w;
  write_sequence(w, uses);
  EXPECT_EQ(hex_encode(w.data()), "01" "026f6b" + rep("01", 16) + rep("02", 16) + "0001");
  Bytes bad = w.data();
  // The last byte is a flag of the last element. One bad element fails the whole sequence; no
  // shortened list is returned.
  bad.back() = 0x02;
  CompactReader r(bad);
  auto read = read_sequence<EmojiUse>(r);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), CompactError::kBadBool);
}

TEST(ServerRecordsTest, NewServerRecordIsNineBytes) {
  ServerRecord s;
  // A new record is the version byte and eight zeros. The hex below shows where they belong: four
  // bytes before joined, joined itself, the tag of the log source, and two after it.
  EXPECT_EQ(hex_encode(s.to_versioned()), "010000000000000000");
  s.joined = true;
  s.log_source = key(4);
  EXPECT_EQ(hex_encode(s.to_versioned()), "0100000000" "01" "01" + rep("04", 32) + "0000");
  expect_round_trip(s);
  // The 03 stands in the first of the two bytes after the log source's tag.
  Bytes log_request_3 = unhex("010000000000000300");
  EXPECT_EQ(decode_versioned_text<ServerRecord>(log_request_3), "Malformed");
}

TEST(ServerRecordsTest, HeldMessagesStopAtTheCapOfTheRecordsCase) {
  QueuedServerMessage q{1, key(2), id(3), ServerMessage{server_message::LogRequest{key(4)}}};
  struct Case {
    const char* why;
    bool has_state;
    size_t cap;
  };
  // A record that still waits for the log may hold far more messages than one with a state. At the
  // cap, hold returns false and leaves the list as it was.
  const Case cases[] = {
      {"waiting for the log", false, 2000},
      {"with a state", true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ServerRecord s;
    if (c.has_state) s.state = ServerState{};
    for (size_t i = 0; i < c.cap; ++i) {
      ASSERT_TRUE(s.hold(q, 7));
    }
    EXPECT_FALSE(s.hold(q, 7));
    EXPECT_EQ(s.held.size(), c.cap);
  }
}

TEST(ServerRecordsTest, HeldMessagesStopAtTheByteCapAndExpire) {
  // Operations whose role name fills most of a message: few of them reach
  // the byte cap long before the count cap.
  auto big = [](size_t name_bytes) {
    SignedServerOp op;
    op.body.kind = server_op::CreateRole{id(1), std::string(name_bytes, 'j'), 0};
    return QueuedServerMessage{1, key(2), id(3), ServerMessage{server_message::Op{op}}};
  };
  ServerRecord s;
  s.state = ServerState{};
  const QueuedServerMessage q = big(60'000);
  size_t held = 0;
  while (s.hold(q, 1'000)) ++held;
  // Messages count with their versioned size, and one that would pass the byte cap is refused, so
  // the number held is the cap divided by that size, rounded down.
  EXPECT_EQ(held, server_caps::kHeldBytesWithState / versioned_size(q));
  EXPECT_LT(held, server_caps::kHeldWithState);
  // Refusing a large message does not close the list: the remaining room can still be used.
  EXPECT_TRUE(s.hold(big(10), 1'000)) << "a small message still fits";

  // The held list and its clock survive a round trip; records written
  // before the clock existed read as holding nothing since no time.
  ASSERT_EQ(s.held_since_ms, std::optional<uint64_t>(1'000));
  auto back = ServerRecord::from_versioned(s.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->held_since_ms, s.held_since_ms);
  EXPECT_EQ(back->held.size(), s.held.size());
  ServerRecord old = std::move(back).value();
  // Clearing the clock gives the bytes of a record written before it existed, with messages held
  // and no time for them.
  old.held_since_ms.reset();
  auto old_read = ServerRecord::from_versioned(old.to_versioned());
  ASSERT_TRUE(old_read.has_value());
  EXPECT_FALSE(old_read->held_since_ms.has_value());

  struct Case {
    const char* why;
    uint64_t now;
    bool expired;
  };
  // The limit itself is not yet expired; one millisecond more is. With the clock gone back, 10 -
  // 1'000 in unsigned arithmetic would be a huge age and drop the messages, so this case has to be
  // told apart.
  const Case cases[] = {
      {"a day after", 1'000 + server_caps::kHeldServerMessageMs, false},
      {"past a day", 1'001 + server_caps::kHeldServerMessageMs, true},
      {"a clock gone back", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case works on a copy, because expiring empties the held list.
    ServerRecord r = s;
    EXPECT_EQ(r.expire_held(c.now), c.expired);
    EXPECT_EQ(r.held.empty(), c.expired);
  }
  // A list from before the clock starts its clock on the first look.
  EXPECT_TRUE(old_read->expire_held(5));
  EXPECT_EQ(old_read->held_since_ms, std::optional<uint64_t>(5));
}

TEST(ServerRecordsTest, SettledThroughSurvivesAndOlderRecordsReadAsSettledThroughTheirLastSeq) {
  QueuedServerMessage q{1, key(2), id(3), ServerMessage{server_message::LogRequest{key(4)}}};
  struct Case {
    const char* why;
    bool has_state;
    uint64_t last_seq;
    uint64_t settled;
    bool held;
    std::optional<uint64_t> held_since;
  };
  // settled_through is written only when it differs from the last seq, and a reader without it
  // takes the last seq instead: 40 and 40 is left out, 40 and 7 is written. The row with no clock
  // checks that the written 7 is not taken for the clock.
  const Case cases[] = {
      {"a server made here: nothing written", true, 0, 0, false, std::nullopt},
      {"settled behind the last seq", true, 40, 7, false, std::nullopt},
      {"settled and held, clock running", true, 40, 7, true, 1'000},
      {"settled and held, clock not started", true, 40, 7, true, std::nullopt},
      {"equal to the last seq: left out", true, 40, 40, true, 5},
      {"a newcomer waiting for the log", false, 0, 0, true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ServerRecord r;
    if (c.has_state) {
      r.state = ServerState{};
      r.state->last_seq = c.last_seq;
    }
    // The message is added directly, not through hold, so that the clock can stay unset.
    if (c.held) r.held.push_back(q);
    r.held_since_ms = c.held_since;
    r.settled_through = c.settled;
    auto back = ServerRecord::from_versioned(r.to_versioned());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->settled_through, c.settled);
    EXPECT_EQ(back->held_since_ms, c.held_since);
    EXPECT_EQ(back->held.size(), r.held.size());
  }
  // Neither the held clock nor the settled seq takes a byte in a new record.
  EXPECT_EQ(ServerRecord{}.to_versioned().size(), 9u);

  // A record written before the field: its bytes end after the held clock
  // (or before it when nothing is held), and it reads as settled through
  // its state's last seq.
  ServerRecord old;
  old.state = ServerState{};
  old.state->last_seq = 33;
  // With both at 33 the encoder leaves the field out, which gives the same bytes as a record from
  // before it.
  old.settled_through = 33;
  old.held.push_back(q);
  old.held_since_ms = 12;
  const Bytes bytes = old.to_versioned();
  auto read = ServerRecord::from_versioned(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->settled_through, 33u);
  EXPECT_EQ(read->held_since_ms, std::optional<uint64_t>(12));
  // The added byte is read as the missing field, which shows that the bytes ended exactly where it
  // would begin. Anywhere else it would be left over and refused.
  Bytes one_more = bytes;
  one_more.push_back(0x05);
  auto moved = ServerRecord::from_versioned(one_more);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->settled_through, 5u);
}

TEST(ServerRecordsTest, StampsEmojiAndPendingJoins) {
  Stamp st{0, 0, id(0xde)};
  EXPECT_EQ(hex_of(st), "0000" + rep("de", 16));
  // Stamps compare by the first number, then the second, then the id. In each pair the earlier
  // part decides although a later one may point the other way, as with 9 against 0.
  EXPECT_LT((Stamp{1, 9, id(9)}), (Stamp{2, 0, id(0)}));
  EXPECT_LT((Stamp{1, 1, id(9)}), (Stamp{1, 2, id(0)}));
  EXPECT_LT((Stamp{1, 1, id(1)}), (Stamp{1, 1, id(2)}));

  // 32 bytes of 01 are the two ids; the two flags follow, and the first one is 2.
  EXPECT_EQ(decode_body<CustomEmojiRef>(unhex(rep("01", 32) + "0200")), "BadBool");
  EXPECT_EQ(decode_body<CustomEmojiRef>(unhex(rep("01", 32) + "0001")), "ok");

  PendingJoin p;
  p.server = id(1);
  p.identity = key(2);
  p.request_id = id(3);
  p.reply_secret = SecretArray<32>::from(Bytes(32, 4));
  p.created_at_ms = 5;
  Bytes enc = p.to_versioned();
  // The reply secret has a fixed size and is written as it is, without a length.
  EXPECT_EQ(hex_encode(enc), "01" + rep("01", 16) + rep("02", 32) + rep("03", 16) + rep("04", 32) + "05");
  enc.push_back(0);
  EXPECT_EQ(decode_versioned_text<PendingJoin>(enc), "Malformed");
}

TEST(RoomOpTest, UnpinExampleAndRefusals) {
  RoomOp op{Stamp{1'700'000'000'000, 0, id(0xd1)}, id(0x52), key(0xa1), room_op::Unpin{id(0x7e)}};
  // After the version come the stamp (time, counter, id), a 16-byte id and a 32-byte key. 06 is
  // the index of Unpin, followed by its one id.
  std::string want = "01" "80d095ffbc31" "00" + rep("d1", 16) + rep("52", 16) + rep("a1", 32) +
                     "06" + rep("7e", 16);
  EXPECT_EQ(hex_encode(encode_room_op(op)), want);
  auto back = decode_room_op(unhex(want));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == op);
  EXPECT_FALSE(op.is_call_signal());

  std::string head = "01" "00" "00" + rep("d1", 16) + rep("52", 16) + rep("a1", 32);
  struct Case {
    const char* why;
    std::string hex;
    const char* want;
  };
  // Messages have index 0, reactions 3 and call signals 7, so 8 is the first index refused. The
  // truncated row drops two hex digits, one byte. The reply row reads as the text hi (02 68 69),
  // tag 01 with an id, and an absent optional. The call signal 02 is Leave.
  const Case cases[] = {
      {"kind 8", head + "08", "Malformed"},
      {"option tag 2", head + "00" "00" "02", "Malformed"},
      {"bool 2 in a reaction's emoji", head + "03" + rep("7e", 16) + "0178" "01" + rep("01", 32) + "0200",
       "Malformed"},
      {"truncated", want.substr(0, want.size() - 2), "Malformed"},
      {"one extra byte", want + "00", "Malformed"},
      {"message with reply", head + "00" "0268" "69" "01" + rep("7e", 16) + "00", "ok"},
      {"call signal", head + "07" "02", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode_versioned_text<RoomOp>(unhex(c.hex)), c.want);
  }
}

TEST(RelayErrorBodyTest, CodesAndLayout) {
  struct Case {
    const char* why;
    const char* hex;
    const char* want;
  };
  // The code is a varint between the version and the message. 12 is 18 and is refused, while 7
  // decodes although it has no name. In ffffffff10 the fifth byte adds 16 * 2^28 = 2^32, so the
  // code no longer fits 32 bits.
  const Case cases[] = {
      {"named code", "010f026869", "ok"},
      {"unnamed code decodes", "010700", "ok"},
      {"code 18", "011200", "Malformed"},
      {"code past u32", "01ffffffff1000", "Malformed"},
      {"trailing byte", "01000000", "Malformed"},
      {"no message", "0100", "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(decode_versioned_text<RelayErrorBody>(unhex(c.hex)), c.want);
  }
  auto r = decode_relay_error_body(unhex("010e00"));
  ASSERT_TRUE(r.has_value());
  // 0e is 14, and the display text shows the code as a decimal number.
  EXPECT_EQ(EngineError::relay(r.value().code).display(), "the relay refused the request: 14");
}

}  // namespace
}  // namespace orv::records
