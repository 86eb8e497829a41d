// Known-answer bytes of the account, call, device, group, profile, room and
// stamp records, each with every field set away from its default: present
// optionals, non-empty sequences, a later variant or enum index and varints
// of several bytes. The bytes are pinned, decoded back to the value and
// re-encoded to themselves, so a change of field order, field form or
// variant index in any of these records shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/account.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/group.h"
#include "core/records/profile.h"
#include "core/records/room_op.h"
#include "core/records/stamp.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}
Key32 key(uint8_t b) { return filled<32>(b); }
Id16 id(uint8_t b) { return filled<16>(b); }
// rep is a hex byte repeated n times.
std::string rep(const char* hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_byte;
  return s;
}

// Known is one pinned encoding: what the value encodes to today, the bytes
// it must encode to, and whether those bytes read back (whole) as the value
// and encode again to themselves.
struct Known {
  std::string why;
  std::string got;
  std::string want;
  bool decodes_to_value = false;
  bool re_encodes = false;
};

template <typename T>
Known known(std::string why, const T& value, std::string want) {
  Known k{std::move(why), hex_encode(encode_compact(value)), std::move(want)};
  const Bytes in = unhex(k.want);
  CompactReader r(in);
  auto back = T::decode(r);
  if (back.has_value() && r.at_end()) {
    k.decodes_to_value = back.value() == value;
    k.re_encodes = encode_compact(back.value()) == in;
  }
  return k;
}

void expect_known(const std::vector<Known>& rows) {
  for (const Known& k : rows) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(k.got, k.want);
    EXPECT_TRUE(k.decodes_to_value) << "the pinned bytes do not read back as the value";
    EXPECT_TRUE(k.re_encodes) << "the value read back does not encode to the pinned bytes";
  }
}

// Refusal is one input the decoder refuses: the CompactError name it gave
// ("ok" when it read the whole input, "trailing" when bytes were left).
struct Refusal {
  std::string why;
  std::string got;
  std::string want;
};

template <typename T>
Refusal refused(std::string why, const std::string& hex, std::string want) {
  const Bytes in = unhex(hex);
  CompactReader r(in);
  auto v = T::decode(r);
  std::string got = !v.has_value() ? compact_error_name(v.error()) : r.at_end() ? "ok" : "trailing";
  return {std::move(why), std::move(got), std::move(want)};
}

void expect_refusals(const std::vector<Refusal>& rows) {
  for (const Refusal& c : rows) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.got, c.want);
  }
}

DeviceCert sample_cert() {
  return DeviceCert{key(0x21), id(0x22), key(0x23), key(0x24), 1'700'000'000'123};
}

Registration sample_registration() {
  return Registration{key(0x41),
                      key(0x42),
                      key(0x43),
                      SignedDeviceCert{sample_cert(), key(0x44), filled<64>(0x45)},
                      Username::parse("Alice_2").value(),
                      300};
}

ProfileCard sample_card() {
  ProfileCard c;
  c.identity_key = key(0x81);
  c.username = Username::parse("Alice").value();
  c.x25519_key = key(0x82);
  c.display_name =
      "Al\xc3\xaf"
      "ce";
  c.avatar_hash = key(0x83);
  c.banner_hash = key(0x84);
  c.theme = std::vector<HexColour>{HexColour::parse("#a1b2c3").value(),
                                   HexColour::parse("#00FF7F").value()};
  c.font = FontId::check("mono-2").value();
  c.issued_at_ms = 1'700'000'000'456;
  return c;
}

TEST(MemberLayoutTest, AccountRecords) {
  AccountCreation creation{AccountName::normalize("alice").value(),
                           Bytes{0x01, 0x02, 0x03, 0x04},
                           id(0x51),
                           KeyBackup{filled<24>(0x52), Bytes{0x53, 0x54}},
                           SignedRegistration{sample_registration(), key(0x55), filled<64>(0x56)},
                           SignedProfileCard{sample_card(), key(0x57), filled<64>(0x58)}};
  expect_known({
      known("auth challenge",
            AuthChallenge{key(0x11), id(0x12), key(0x13), key(0x14), 0x123456789a},
            rep("11", 32) + rep("12", 16) + rep("13", 32) + rep("14", 32) + "9af1d9a2a302"),
      known("device cert", sample_cert(),
            rep("21", 32) + rep("22", 16) + rep("23", 32) + rep("24", 32) + "fbd095ffbc31"),
      known("key backup", KeyBackup{filled<24>(0x31), Bytes{0x32, 0x33, 0x34}},
            rep("31", 24) + "03323334"),
      known("registration", sample_registration(),
            rep("41", 32) + rep("42", 32) + rep("43", 32) + rep("21", 32) + rep("22", 16) +
                rep("23", 32) + rep("24", 32) + "fbd095ffbc31" + rep("44", 32) + rep("45", 64) +
                "07416c6963655f32ac02"),
      known("account creation", creation,
            "05616c6963650401020304" + rep("51", 16) + rep("52", 24) + "025354" + rep("41", 32) +
                rep("42", 32) + rep("43", 32) + rep("21", 32) + rep("22", 16) + rep("23", 32) +
                rep("24", 32) + "fbd095ffbc31" + rep("44", 32) + rep("45", 64) +
                "07416c6963655f32ac02" + rep("55", 32) + rep("56", 64) + rep("81", 32) +
                "05416c69636501" + rep("82", 32) + "06416cc3af636501" + rep("83", 32) + "01" +
                rep("84", 32) + "01020723413142324333072330304646374603066d6f6e6f2d32c8d395ffbc31" +
                rep("57", 32) + rep("58", 64)),
      known("password reset",
            PasswordReset{key(0x61), key(0x62), 0x123456789a,
                          AccountName::normalize("bob.b").value(), key(0x63)},
            rep("61", 32) + rep("62", 32) + "9af1d9a2a30205626f622e62" + rep("63", 32)),
      known("profile card with every field", sample_card(),
            rep("81", 32) + "05416c69636501" + rep("82", 32) + "06416cc3af636501" + rep("83", 32) +
                "01" + rep("84", 32) +
                "01020723413142324333072330304646374603066d6f6e6f2d32c8d395ffbc31"),
  });
  const std::string cert = hex_encode(encode_compact(sample_cert()));
  expect_refusals({
      refused<DeviceCert>("cert without its last byte", cert.substr(0, cert.size() - 2),
                          "EndOfInput"),
      refused<KeyBackup>("ciphertext longer than the input", std::string(48, '3') + "05" + "3233",
                         "EndOfInput"),
  });
}

TEST(MemberLayoutTest, CallRecords) {
  const RoomToken token{key(0x61), id(0x62), 300, 1, 200, 70000, 0xffffffff, 0x123456789};
  const SignedRoomToken signed_token{token, key(0x63), filled<64>(0x64)};
  expect_known({
      known("room token", token,
            rep("61", 32) + rep("62", 16) + "ac0201c801f0a204ffffffff0f89cf959a12"),
      known("sfu join", SfuFrame{sfu_frame::Join{signed_token}},
            "00" + rep("61", 32) + rep("62", 16) + "ac0201c801f0a204ffffffff0f89cf959a12" +
                rep("63", 32) + rep("64", 64)),
      known("sfu subscribe", SfuFrame{sfu_frame::Subscribe{300, MediaKind::kKind2, 0xfe}},
            "01ac0202fe"),
      known("sfu unsubscribe", SfuFrame{sfu_frame::Unsubscribe{70000, MediaKind::kKind1}},
            "02f0a20401"),
      known("sfu reply id", SfuReply{sfu_reply::Id{0x1234567}}, "00e78a8d09"),
      known("sfu reply media", SfuReply{sfu_reply::Media{MediaKind::kKind2}}, "0102"),
      known("signal invite",
            CallSignal{call_signal::Invite{"sfu.local:4433", Bytes{0x30, 0x82, 0x01}, id(0x65)}},
            "000e7366752e6c6f63616c3a3434333303308201" + rep("65", 16)),
      known("signal join", CallSignal{call_signal::Join{300, signed_token}},
            "01ac02" + rep("61", 32) + rep("62", 16) + "ac0201c801f0a204ffffffff0f89cf959a12" +
                rep("63", 32) + rep("64", 64)),
      known("signal leave", CallSignal{call_signal::Leave{}}, "02"),
      known("signal voice", CallSignal{call_signal::Voice{true, true, true}}, "03010101"),
      known("signal key update", CallSignal{call_signal::KeyUpdate{70000, key(0x66)}},
            "04f0a20420" + rep("66", 32)),
  });
  expect_refusals({
      refused<SfuFrame>("media index 3", "01ac0203fe", "InvalidValue"),
      refused<SfuFrame>("subscribe without its flag", "01ac0202", "EndOfInput"),
      refused<SfuFrame>("frame index 3", "03", "InvalidValue"),
      refused<CallSignal>("invite address not UTF-8", "0001ff00" + std::string(32, '6'), "BadUtf8"),
      refused<RoomToken>("value_1 past 32 bits", std::string(96, '6') + "01" + "8080808010",
                         "VarintOverflow"),
  });
}

TEST(MemberLayoutTest, DeviceRecords) {
  const DeviceList list{key(0x71), 300, {id(0x72), id(0x73)}, {id(0x74)}};
  const FriendEntry entry{key(0x75), "bob",     FriendshipState::kIncoming,
                          key(0x76), key(0x77), 0x1234567};
  auto linked = [&](uint32_t index, uint8_t seed, const char* name) {
    LinkedIdentity li;
    li.index = index;
    li.seed = SecretArray<32>::from(Bytes(32, seed));
    li.username = Username::parse(name).value();
    li.friends = {
        FriendRecord{key(0x78), entry},
        FriendRecord{key(0x79), FriendEntry{std::nullopt, "carol", FriendshipState::kFriends,
                                            std::nullopt, key(0x7a), 1}}};
    li.trust_book = Bytes{0x7b, 0x7c};
    return li;
  };
  DeviceLinkBundle bundle;
  bundle.account_name = AccountName::normalize("alice").value();
  bundle.identities.push_back(linked(70000, 0x7d, "Alice_2"));
  bundle.identities.push_back(linked(1, 0x7e, "Bob"));
  bundle.relay_id = key(0x7f);
  expect_known({
      known("device list", list,
            rep("71", 32) + "ac0202" + rep("72", 16) + rep("73", 16) + "01" + rep("74", 16)),
      known("cached device list", CachedDeviceList{0x123456789, list},
            "89cf959a12" + rep("71", 32) + "ac0202" + rep("72", 16) + rep("73", 16) + "01" +
                rep("74", 16)),
      known("mls leaf binding", MlsLeafBinding{key(0x91), id(0x92), Bytes{0x93, 0x94, 0x95}},
            rep("91", 32) + rep("92", 16) + "03939495"),
      known("olm key", OlmKey{"AAAAAQ", key(0x96)}, "06414141414151" + rep("96", 32)),
      known("olm key id kept as stored, not UTF-8", OlmKey{"\xff\xfe", key(0x97)},
            "02fffe" + rep("97", 32)),
      known("friend entry", entry,
            "01" + rep("75", 32) + "03626f620101" + rep("76", 32) + "01" + rep("77", 32) +
                "e78a8d09"),
      known("friend record", FriendRecord{key(0x98), entry},
            rep("98", 32) + "01" + rep("75", 32) + "03626f620101" + rep("76", 32) + "01" +
                rep("77", 32) + "e78a8d09"),
      known("linked identity", linked(70000, 0x99, "Alice_2"),
            "f0a204" + rep("99", 32) + "07416c6963655f3202" + rep("78", 32) + "01" + rep("75", 32) +
                "03626f620101" + rep("76", 32) + "01" + rep("77", 32) + "e78a8d09" + rep("79", 32) +
                "00056361726f6c020001" + rep("7a", 32) + "0101027b7c"),
      known("device link bundle", bundle,
            "05616c69636502f0a204" + rep("7d", 32) + "07416c6963655f3202" + rep("78", 32) + "01" +
                rep("75", 32) + "03626f620101" + rep("76", 32) + "01" + rep("77", 32) + "e78a8d09" +
                rep("79", 32) + "00056361726f6c020001" + rep("7a", 32) + "0101027b7c01" +
                rep("7e", 32) + "03426f6202" + rep("78", 32) + "01" + rep("75", 32) +
                "03626f620101" + rep("76", 32) + "01" + rep("77", 32) + "e78a8d09" + rep("79", 32) +
                "00056361726f6c020001" + rep("7a", 32) + "0101027b7c" + rep("7f", 32)),
  });
  const std::string friend_hex = hex_encode(encode_compact(entry));
  std::string state_3 = friend_hex;
  state_3.replace(2 + 64 + 8, 2, "03");
  expect_refusals({
      refused<FriendEntry>("friendship state 3", state_3, "InvalidValue"),
      refused<FriendEntry>("option tag 2", "02", "BadOptionTag"),
      refused<DeviceList>("more active ids than bytes",
                          std::string(64, '7') + "01" + "05" + std::string(32, '2'), "EndOfInput"),
      refused<OlmKey>("key of 31 bytes", "00" + std::string(62, '9'), "EndOfInput"),
  });
}

TEST(MemberLayoutTest, GroupRecords) {
  expect_known({
      known("outbox item for a channel",
            OutboxItem{id(0xa1), id(0xa2), group_kind::Channel{id(0xa3)}, "general", 300,
                       0x123456789, Bytes{0xa4, 0xa5}},
            rep("a1", 16) + rep("a2", 16) + "02" + rep("a3", 16) +
                "0767656e6572616cac0289cf959a1202a4a5"),
      known("outbox item of kind 1",
            OutboxItem{id(0xa6), id(0xa7), group_kind::Kind1{}, "x", 1, 70000, Bytes{0xa8}},
            rep("a6", 16) + rep("a7", 16) + "01017801f0a20401a8"),
      known("pending welcome", PendingWelcome{{key(0xa9), key(0xaa)}, Bytes{0xab, 0xac, 0xad}},
            "02" + rep("a9", 32) + rep("aa", 32) + "03abacad"),
      known("group tokens", GroupTokens{key(0xae), key(0xaf)}, rep("ae", 32) + rep("af", 32)),
      known("hlc state", HlcState{id(0xb1), 1'700'000'000'000, 70000},
            rep("b1", 16) + "80d095ffbc31f0a204"),
  });
  expect_refusals({
      refused<OutboxItem>("group kind 3", std::string(64, 'a') + "03", "InvalidValue"),
      refused<PendingWelcome>("recipient cut short", "01" + std::string(62, 'a'), "EndOfInput"),
  });
}

TEST(MemberLayoutTest, RoomAndStampRecords) {
  const Stamp stamp{1'700'000'000'000, 70000, id(0xc1)};
  const CustomEmojiRef ref{id(0xc2), id(0xc3), true, true};
  const std::vector<EmojiUse> uses{
      EmojiUse{"party", ref}, EmojiUse{"wave", CustomEmojiRef{id(0xc4), id(0xc5), false, true}}};
  auto op = [&](RoomOpKind kind) { return RoomOp{stamp, id(0xc6), key(0xc7), std::move(kind)}; };
  expect_known({
      known("stamp", stamp, "80d095ffbc31f0a204" + rep("c1", 16)),
      known("custom emoji entry", CustomEmojiEntry{"party", true, true, key(0xc8)},
            "0570617274790101" + rep("c8", 32)),
      known("custom emoji ref", ref, rep("c2", 16) + rep("c3", 16) + "0101"),
      known("emoji use", uses.front(), "057061727479" + rep("c2", 16) + rep("c3", 16) + "0101"),
      known("message", op(room_op::Message{Bytes{0x68, 0x69}, id(0xc9), uses}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "0002686901" +
                rep("c9", 16) + "02057061727479" + rep("c2", 16) + rep("c3", 16) +
                "01010477617665" + rep("c4", 16) + rep("c5", 16) + "0001"),
      known("edit", op(room_op::Edit{id(0xca), Bytes{0x68, 0x6f}, uses}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "01" +
                rep("ca", 16) + "02686f02057061727479" + rep("c2", 16) + rep("c3", 16) +
                "01010477617665" + rep("c4", 16) + rep("c5", 16) + "0001"),
      known("delete", op(room_op::Delete{id(0xcb)}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "02" +
                rep("cb", 16)),
      known("react with a custom emoji", op(room_op::React{id(0xcc), "\xf0\x9f\x8e\x89", ref}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "03" +
                rep("cc", 16) + "04f09f8e8901" + rep("c2", 16) + rep("c3", 16) + "0101"),
      known("unreact", op(room_op::Unreact{id(0xcd), ":+1:"}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "04" +
                rep("cd", 16) + "043a2b313a"),
      known("pin", op(room_op::Pin{id(0xce)}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "05" +
                rep("ce", 16)),
      known("unpin", op(room_op::Unpin{id(0xcf)}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "06" +
                rep("cf", 16)),
      known("call signal", op(room_op::Call{CallSignal{call_signal::Voice{true, false, true}}}),
            "80d095ffbc31f0a204" + rep("c1", 16) + rep("c6", 16) + rep("c7", 32) + "0703010001"),
  });
  const std::string head =
      "80d095ffbc31"
      "f0a204" +
      std::string(32, 'c') + std::string(32, '6') + std::string(64, '7');
  expect_refusals({
      refused<RoomOp>("kind 8", head + "08", "InvalidValue"),
      refused<RoomOp>("reaction emoji not UTF-8", head + "03" + std::string(32, 'c') + "01ff00",
                      "BadUtf8"),
      refused<CustomEmojiRef>("sticker byte 2", std::string(64, 'c') + "0102", "BadBool"),
      refused<Stamp>("device cut short", "0101" + std::string(30, 'c'), "EndOfInput"),
  });
}

}  // namespace
}  // namespace orv::records
