// Known-answer bytes of the account, call, device, group, profile, room and
// stamp records, each with every field set away from its default: present
// optionals, non-empty sequences, a later variant or enum index and varints
// of several bytes. The bytes are pinned and decoded back to the value (so
// they re-encode to themselves), so a change of field order, field form or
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
#include "testing/stored_layouts.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::all_of;
using orv::testing::check_refusals;
using orv::testing::check_rows;
using orv::testing::compact_layout;
using orv::testing::compact_refusal;
using orv::testing::hex_repeat;
using orv::testing::unhex;

// Fills the array with one value, so expected hex can use hex_repeat. Same-typed fields of a
// record take different values; with equal bytes, swapping them would go unseen.
Key32 key(uint8_t b) { return all_of<32>(b); }
Id16 id(uint8_t b) { return all_of<16>(b); }

// The time 1'700'000'000'123 takes six varint bytes, fbd095ffbc31: its low seven bits are 0x7b,
// which with the continuation bit give fb.
DeviceCert sample_cert() {
  return DeviceCert{key(0x21), id(0x22), key(0x23), key(0x24), 1'700'000'000'123};
}

// Nested records add no length or tag of their own in the pinned hex. The tail is 07, the seven
// bytes of Alice_2 with its capital kept, then 300 as ac02.
Registration sample_registration() {
  return Registration{key(0x41),
                      key(0x42),
                      key(0x43),
                      SignedDeviceCert{sample_cert(), key(0x44), all_of<64>(0x45)},
                      Username::parse("Alice_2").value(),
                      300};
}

ProfileCard sample_card() {
  ProfileCard c;
  c.identity_key = key(0x81);
  c.username = Username::parse("Alice").value();
  c.x25519_key = key(0x82);
  // The literal is split because a \x escape takes as many hex digits as follow, and \xaf would
  // swallow the c and e. The name is six bytes, so its length is written as 06.
  c.display_name =
      "Al\xc3\xaf"
      "ce";
  c.avatar_hash = key(0x83);
  c.banner_hash = key(0x84);
  // Pinned as 01 for present, 02 for the count, then 07 before each colour. The first colour
  // appears as #A1B2C3, since parse folds case before anything is written.
  c.theme = std::vector<HexColour>{HexColour::parse("#a1b2c3").value(),
                                   HexColour::parse("#00FF7F").value()};
  c.font = FontId::check("mono-2").value();
  c.issued_at_ms = 1'700'000'000'456;
  return c;
}

TEST(MemberLayoutTest, AccountRecords) {
  // Variable-length bytes carry a length, 04 before 01020304 and 02 before 5354, while the fixed
  // 16, 24, 32 and 64-byte fields carry none.
  AccountCreation creation{AccountName::normalize("alice").value(),
                           Bytes{0x01, 0x02, 0x03, 0x04},
                           id(0x51),
                           KeyBackup{all_of<24>(0x52), Bytes{0x53, 0x54}},
                           SignedRegistration{sample_registration(), key(0x55), all_of<64>(0x56)},
                           SignedProfileCard{sample_card(), key(0x57), all_of<64>(0x58)}};
  // The expected hex is spelled out in field order rather than produced by the encoder, so encoder
  // and decoder can't drift together unseen. For example, 0x123456789a becomes 9af1d9a2a302, seven
  // bits a byte with the lowest first.
  check_rows({
      compact_layout("auth challenge",
                     AuthChallenge{key(0x11), id(0x12), key(0x13), key(0x14), 0x123456789a},
                     hex_repeat("11", 32) + hex_repeat("12", 16) + hex_repeat("13", 32) +
                         hex_repeat("14", 32) + "9af1d9a2a302"),
      compact_layout("device cert", sample_cert(),
                     hex_repeat("21", 32) + hex_repeat("22", 16) + hex_repeat("23", 32) +
                         hex_repeat("24", 32) + "fbd095ffbc31"),
      compact_layout("key backup", KeyBackup{all_of<24>(0x31), Bytes{0x32, 0x33, 0x34}},
                     hex_repeat("31", 24) + "03323334"),
      compact_layout("registration", sample_registration(),
                     hex_repeat("41", 32) + hex_repeat("42", 32) + hex_repeat("43", 32) +
                         hex_repeat("21", 32) + hex_repeat("22", 16) + hex_repeat("23", 32) +
                         hex_repeat("24", 32) + "fbd095ffbc31" + hex_repeat("44", 32) +
                         hex_repeat("45", 64) + "07416c6963655f32ac02"),
      compact_layout("account creation", creation,
                     "05616c6963650401020304" + hex_repeat("51", 16) + hex_repeat("52", 24) +
                         "025354" + hex_repeat("41", 32) + hex_repeat("42", 32) +
                         hex_repeat("43", 32) + hex_repeat("21", 32) + hex_repeat("22", 16) +
                         hex_repeat("23", 32) + hex_repeat("24", 32) + "fbd095ffbc31" +
                         hex_repeat("44", 32) + hex_repeat("45", 64) + "07416c6963655f32ac02" +
                         hex_repeat("55", 32) + hex_repeat("56", 64) + hex_repeat("81", 32) +
                         "05416c69636501" + hex_repeat("82", 32) + "06416cc3af636501" +
                         hex_repeat("83", 32) + "01" + hex_repeat("84", 32) +
                         "01020723413142324333072330304646374603066d6f6e6f2d32c8d395ffbc31" +
                         hex_repeat("57", 32) + hex_repeat("58", 64)),
      compact_layout("password reset",
                     PasswordReset{key(0x61), key(0x62), 0x123456789a,
                                   AccountName::normalize("bob.b").value(), key(0x63)},
                     hex_repeat("61", 32) + hex_repeat("62", 32) + "9af1d9a2a30205626f622e62" +
                         hex_repeat("63", 32)),
      compact_layout("profile card with every field", sample_card(),
                     hex_repeat("81", 32) + "05416c69636501" + hex_repeat("82", 32) +
                         "06416cc3af636501" + hex_repeat("83", 32) + "01" + hex_repeat("84", 32) +
                         "01020723413142324333072330304646374603066d6f6e6f2d32c8d395ffbc31"),
  });
  // Two hex digits are one byte, so size() - 2 drops just the last byte, 31, of the timestamp.
  // What remains ends in bc, whose high bit promises another varint byte, so the input runs out
  // inside the number.
  const std::string cert = hex_encode(encode_compact(sample_cert()));
  // The backup row has its full 24 fixed bytes, then a length of 05 with only 32 33 behind it.
  // That must be an error, not a shorter ciphertext.
  check_refusals({
      compact_refusal<DeviceCert>("cert without its last byte", cert.substr(0, cert.size() - 2),
                                  "EndOfInput"),
      compact_refusal<KeyBackup>("ciphertext longer than the input",
                                 std::string(48, '3') + "05" + "3233", "EndOfInput"),
  });
}

TEST(MemberLayoutTest, CallRecords) {
  // The numbers cover varints of several sizes: 1 is 01, 200 is c801, 300 is ac02, 70000 is
  // f0a204, and 0xffffffff is ffffffff0f, the largest value 32 bits can hold.
  const RoomToken token{key(0x61), id(0x62), 300, 1, 200, 70000, 0xffffffff, 0x123456789};
  const SignedRoomToken signed_token{token, key(0x63), all_of<64>(0x64)};
  // A variant writes its index first and then the fields of the chosen case, so leave, with no
  // fields, is the single byte 02. The last byte of subscribe, fe, is a plain byte; as a varint
  // 0xfe would be fe01. The key update writes 20, a length of 32, before its key, unlike the fixed
  // keys in the other rows.
  check_rows({
      compact_layout(
          "room token", token,
          hex_repeat("61", 32) + hex_repeat("62", 16) + "ac0201c801f0a204ffffffff0f89cf959a12"),
      compact_layout("sfu join", SfuFrame{sfu_frame::Join{signed_token}},
                     "00" + hex_repeat("61", 32) + hex_repeat("62", 16) +
                         "ac0201c801f0a204ffffffff0f89cf959a12" + hex_repeat("63", 32) +
                         hex_repeat("64", 64)),
      compact_layout("sfu subscribe", SfuFrame{sfu_frame::Subscribe{300, MediaKind::kKind2, 0xfe}},
                     "01ac0202fe"),
      compact_layout("sfu unsubscribe", SfuFrame{sfu_frame::Unsubscribe{70000, MediaKind::kKind1}},
                     "02f0a20401"),
      compact_layout("sfu reply id", SfuReply{sfu_reply::Id{0x1234567}}, "00e78a8d09"),
      compact_layout("sfu reply media", SfuReply{sfu_reply::Media{MediaKind::kKind2}}, "0102"),
      compact_layout(
          "signal invite",
          CallSignal{call_signal::Invite{"sfu.local:4433", Bytes{0x30, 0x82, 0x01}, id(0x65)}},
          "000e7366752e6c6f63616c3a3434333303308201" + hex_repeat("65", 16)),
      compact_layout("signal join", CallSignal{call_signal::Join{300, signed_token}},
                     "01ac02" + hex_repeat("61", 32) + hex_repeat("62", 16) +
                         "ac0201c801f0a204ffffffff0f89cf959a12" + hex_repeat("63", 32) +
                         hex_repeat("64", 64)),
      compact_layout("signal leave", CallSignal{call_signal::Leave{}}, "02"),
      compact_layout("signal voice", CallSignal{call_signal::Voice{true, true, true}}, "03010101"),
      compact_layout("signal key update", CallSignal{call_signal::KeyUpdate{70000, key(0x66)}},
                     "04f0a20420" + hex_repeat("66", 32)),
  });
  // Inputs are well formed up to the field under test, so the named error belongs to that field.
  // The invite has one text byte, ff, then an empty byte string and a full id. In the token, 48
  // bytes and 01 lead to 8080808010, whose fifth byte would set bit 32; a fifth byte of 0f still
  // fits.
  check_refusals({
      compact_refusal<SfuFrame>("media index 3", "01ac0203fe", "InvalidValue"),
      compact_refusal<SfuFrame>("subscribe without its flag", "01ac0202", "EndOfInput"),
      compact_refusal<SfuFrame>("frame index 3", "03", "InvalidValue"),
      compact_refusal<CallSignal>("invite address not UTF-8", "0001ff00" + std::string(32, '6'),
                                  "BadUtf8"),
      compact_refusal<RoomToken>("value_1 past 32 bits", std::string(96, '6') + "01" + "8080808010",
                                 "VarintOverflow"),
  });
}

TEST(MemberLayoutTest, DeviceRecords) {
  const DeviceList list{key(0x71), 300, {id(0x72), id(0x73)}, {id(0x74)}};
  // The three keys are present, so a 01 precedes each. In the hex, 03626f620101 is the length 03,
  // bob, the state 01 and then the tag of the next key.
  const FriendEntry entry{key(0x75), "bob",     FriendshipState::kIncoming,
                          key(0x76), key(0x77), 0x1234567};
  // Builds a fresh identity per call and captures entry by reference. Index, seed and name vary,
  // so swapping two identities in a bundle changes the bytes.
  auto linked = [&](uint32_t index, uint8_t seed, const char* name) {
    LinkedIdentity li;
    li.index = index;
    li.seed = SecretArray<32>::from(Bytes(32, seed));
    li.username = Username::parse(name).value();
    // One friend has its optionals present, the other lacks two of them. The second entry reads
    // 00, then 05 and carol, the state 02, 00, then 01 and the last key, and finally the number
    // 01.
    li.friends = {
        FriendRecord{key(0x78), entry},
        FriendRecord{key(0x79), FriendEntry{std::nullopt, "carol", FriendshipState::kFriends,
                                            std::nullopt, key(0x7a), 1}}};
    // Written as 01 02 7b 7c: an option tag, a length and the two bytes. In the hex 0101027b7c the
    // first 01 still belongs to the friend entry before it.
    li.trust_book = Bytes{0x7b, 0x7c};
    return li;
  };
  DeviceLinkBundle bundle;
  bundle.account_name = AccountName::normalize("alice").value();
  bundle.identities.push_back(linked(70000, 0x7d, "Alice_2"));
  bundle.identities.push_back(linked(1, 0x7e, "Bob"));
  bundle.relay_id = key(0x7f);
  // The olm key id ff fe is not UTF-8 yet has to come back unchanged, so it can't use a read that
  // refuses such text, as the invite address does. The bundle is moved into its row and is not to
  // be used afterwards.
  check_rows({
      compact_layout("device list", list,
                     hex_repeat("71", 32) + "ac0202" + hex_repeat("72", 16) + hex_repeat("73", 16) +
                         "01" + hex_repeat("74", 16)),
      compact_layout("cached device list", CachedDeviceList{0x123456789, list},
                     "89cf959a12" + hex_repeat("71", 32) + "ac0202" + hex_repeat("72", 16) +
                         hex_repeat("73", 16) + "01" + hex_repeat("74", 16)),
      compact_layout("mls leaf binding",
                     MlsLeafBinding{key(0x91), id(0x92), Bytes{0x93, 0x94, 0x95}},
                     hex_repeat("91", 32) + hex_repeat("92", 16) + "03939495"),
      compact_layout("olm key", OlmKey{"AAAAAQ", key(0x96)},
                     "06414141414151" + hex_repeat("96", 32)),
      compact_layout("olm key id kept as stored, not UTF-8", OlmKey{"\xff\xfe", key(0x97)},
                     "02fffe" + hex_repeat("97", 32)),
      compact_layout("friend entry", entry,
                     "01" + hex_repeat("75", 32) + "03626f620101" + hex_repeat("76", 32) + "01" +
                         hex_repeat("77", 32) + "e78a8d09"),
      compact_layout("friend record", FriendRecord{key(0x98), entry},
                     hex_repeat("98", 32) + "01" + hex_repeat("75", 32) + "03626f620101" +
                         hex_repeat("76", 32) + "01" + hex_repeat("77", 32) + "e78a8d09"),
      compact_layout("linked identity", linked(70000, 0x99, "Alice_2"),
                     "f0a204" + hex_repeat("99", 32) + "07416c6963655f3202" + hex_repeat("78", 32) +
                         "01" + hex_repeat("75", 32) + "03626f620101" + hex_repeat("76", 32) +
                         "01" + hex_repeat("77", 32) + "e78a8d09" + hex_repeat("79", 32) +
                         "00056361726f6c020001" + hex_repeat("7a", 32) + "0101027b7c"),
      compact_layout("device link bundle", std::move(bundle),
                     "05616c69636502f0a204" + hex_repeat("7d", 32) + "07416c6963655f3202" +
                         hex_repeat("78", 32) + "01" + hex_repeat("75", 32) + "03626f620101" +
                         hex_repeat("76", 32) + "01" + hex_repeat("77", 32) + "e78a8d09" +
                         hex_repeat("79", 32) + "00056361726f6c020001" + hex_repeat("7a", 32) +
                         "0101027b7c01" + hex_repeat("7e", 32) + "03426f6202" +
                         hex_repeat("78", 32) + "01" + hex_repeat("75", 32) + "03626f620101" +
                         hex_repeat("76", 32) + "01" + hex_repeat("77", 32) + "e78a8d09" +
                         hex_repeat("79", 32) + "00056361726f6c020001" + hex_repeat("7a", 32) +
                         "0101027b7c" + hex_repeat("7f", 32)),
  });
  const std::string friend_hex = hex_encode(encode_compact(entry));
  std::string state_3 = friend_hex;
  // Finds the state byte by counting hex digits: 2 for the option tag, 64 for the key, 8 for the
  // length and bob. Offset 74 holds 01, which becomes 03. Changing the sample's name or first key
  // field moves this offset.
  state_3.replace(2 + 64 + 8, 2, "03");
  // The device list claims five ids but holds 16 bytes, enough for one. The olm key has an empty
  // id, 00, then 62 hex digits, which are 31 bytes, one short.
  check_refusals({
      compact_refusal<FriendEntry>("friendship state 3", state_3, "InvalidValue"),
      compact_refusal<FriendEntry>("option tag 2", "02", "BadOptionTag"),
      compact_refusal<DeviceList>("more active ids than bytes",
                                  std::string(64, '7') + "01" + "05" + std::string(32, '2'),
                                  "EndOfInput"),
      compact_refusal<OlmKey>("key of 31 bytes", "00" + std::string(62, '9'), "EndOfInput"),
  });
}

TEST(MemberLayoutTest, GroupRecords) {
  // For the channel the kind is 02 and 16 bytes of a3. For kind 1 it is a lone 01 with no payload,
  // and the 0178 after it is already the text x with its length.
  check_rows({
      compact_layout("outbox item for a channel",
                     OutboxItem{id(0xa1), id(0xa2), group_kind::Channel{id(0xa3)}, "general", 300,
                                0x123456789, Bytes{0xa4, 0xa5}},
                     hex_repeat("a1", 16) + hex_repeat("a2", 16) + "02" + hex_repeat("a3", 16) +
                         "0767656e6572616cac0289cf959a1202a4a5"),
      compact_layout(
          "outbox item of kind 1",
          OutboxItem{id(0xa6), id(0xa7), group_kind::Kind1{}, "x", 1, 70000, Bytes{0xa8}},
          hex_repeat("a6", 16) + hex_repeat("a7", 16) + "01017801f0a20401a8"),
      compact_layout("pending welcome",
                     PendingWelcome{{key(0xa9), key(0xaa)}, Bytes{0xab, 0xac, 0xad}},
                     "02" + hex_repeat("a9", 32) + hex_repeat("aa", 32) + "03abacad"),
      compact_layout("group tokens", GroupTokens{key(0xae), key(0xaf)},
                     hex_repeat("ae", 32) + hex_repeat("af", 32)),
      compact_layout("hlc state", HlcState{id(0xb1), 1'700'000'000'000, 70000},
                     hex_repeat("b1", 16) + "80d095ffbc31f0a204"),
  });
  // Sixty-four digits are the 32 bytes of the two ids, which puts 03 exactly at the kind. The
  // welcome claims one 32-byte recipient and supplies 31 bytes.
  check_refusals({
      compact_refusal<OutboxItem>("group kind 3", std::string(64, 'a') + "03", "InvalidValue"),
      compact_refusal<PendingWelcome>("recipient cut short", "01" + std::string(62, 'a'),
                                      "EndOfInput"),
  });
}

// Pins room operation kinds 00 to 07 behind one common head, so a kind inserted before the last of
// them shifts a later index and fails a row.
TEST(MemberLayoutTest, RoomAndStampRecords) {
  const Stamp stamp{1'700'000'000'000, 70000, id(0xc1)};
  const CustomEmojiRef ref{id(0xc2), id(0xc3), true, true};
  // The second use has its flags as false and true, pinned as 0001, so swapping the two flags
  // shows; the first use, with both true, could not reveal that.
  const std::vector<EmojiUse> uses{
      EmojiUse{"party", ref}, EmojiUse{"wave", CustomEmojiRef{id(0xc4), id(0xc5), false, true}}};
  auto op = [&](RoomOpKind kind) { return RoomOp{stamp, id(0xc6), key(0xc7), std::move(kind)}; };
  // In the message, 0002686901 is the kind index 00, the bytes 68 69 behind their length, and the
  // tag of the id that follows. The call row nests two indexes: 07 for the call kind, 03 for
  // voice, then the flags 01 00 01.
  check_rows({
      compact_layout("stamp", stamp, "80d095ffbc31f0a204" + hex_repeat("c1", 16)),
      compact_layout("custom emoji entry", CustomEmojiEntry{"party", true, true, key(0xc8)},
                     "0570617274790101" + hex_repeat("c8", 32)),
      compact_layout("custom emoji ref", ref, hex_repeat("c2", 16) + hex_repeat("c3", 16) + "0101"),
      compact_layout("emoji use", uses.front(),
                     "057061727479" + hex_repeat("c2", 16) + hex_repeat("c3", 16) + "0101"),
      compact_layout("message", op(room_op::Message{Bytes{0x68, 0x69}, id(0xc9), uses}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "0002686901" + hex_repeat("c9", 16) +
                         "02057061727479" + hex_repeat("c2", 16) + hex_repeat("c3", 16) +
                         "01010477617665" + hex_repeat("c4", 16) + hex_repeat("c5", 16) + "0001"),
      compact_layout("edit", op(room_op::Edit{id(0xca), Bytes{0x68, 0x6f}, uses}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "01" + hex_repeat("ca", 16) +
                         "02686f02057061727479" + hex_repeat("c2", 16) + hex_repeat("c3", 16) +
                         "01010477617665" + hex_repeat("c4", 16) + hex_repeat("c5", 16) + "0001"),
      compact_layout("delete", op(room_op::Delete{id(0xcb)}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "02" + hex_repeat("cb", 16)),
      compact_layout("react with a custom emoji",
                     op(room_op::React{id(0xcc), "\xf0\x9f\x8e\x89", ref}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "03" + hex_repeat("cc", 16) + "04f09f8e8901" +
                         hex_repeat("c2", 16) + hex_repeat("c3", 16) + "0101"),
      compact_layout("unreact", op(room_op::Unreact{id(0xcd), ":+1:"}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "04" + hex_repeat("cd", 16) + "043a2b313a"),
      compact_layout("pin", op(room_op::Pin{id(0xce)}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "05" + hex_repeat("ce", 16)),
      compact_layout("unpin", op(room_op::Unpin{id(0xcf)}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "06" + hex_repeat("cf", 16)),
      compact_layout("call signal",
                     op(room_op::Call{CallSignal{call_signal::Voice{true, false, true}}}),
                     "80d095ffbc31f0a204" + hex_repeat("c1", 16) + hex_repeat("c6", 16) +
                         hex_repeat("c7", 32) + "0703010001"),
  });
  // A valid time and 70000, then 16, 16 and 32 bytes to fill the stamp's id, the operation's id
  // and its key. Whatever is appended to head therefore starts at the kind index.
  const std::string head =
      "80d095ffbc31"
      "f0a204" +
      std::string(32, 'c') + std::string(32, '6') + std::string(64, '7');
  // Kind 8 is one past the last, 07. The reaction has a full id, one text byte ff and 00 for no
  // custom emoji, so only the text is wrong. In the emoji reference the first flag is a valid 01
  // and the second is 02. The stamp ends with 15 of its 16 id bytes.
  check_refusals({
      compact_refusal<RoomOp>("kind 8", head + "08", "InvalidValue"),
      compact_refusal<RoomOp>("reaction emoji not UTF-8",
                              head + "03" + std::string(32, 'c') + "01ff00", "BadUtf8"),
      compact_refusal<CustomEmojiRef>("sticker byte 2", std::string(64, 'c') + "0102", "BadBool"),
      compact_refusal<Stamp>("device cut short", "0101" + std::string(30, 'c'), "EndOfInput"),
  });
}

}  // namespace
}  // namespace orv::records
