// Known-answer bytes for every request and reply record of the relay: each
// row is a fixed value, the exact versioned bytes it encodes to, and the
// check that those bytes decode back to the same value. The rows hold one
// value with every optional field present and one with none, and sequences
// that are not empty, so that a codec rewritten field by field cannot move
// a byte unseen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/relay/records_account.h"
#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"
#include "core/relay/records_keys.h"
#include "testing/stored_layouts.h"

namespace orv::relay {
namespace {

using orv::testing::all_of;
using orv::testing::check_rows;
using orv::testing::row_unhex;
using orv::testing::versioned_layout;

// Builds a Username from text that parse must accept, because value() is taken with no check. The
// rows use "abc" and "bob_1"; the decode tables in records_test.cc refuse names of 2 or 25
// characters and names with a hyphen, so a new sample name has to stay inside those rules.
Username uname(std::string_view s) { return Username::parse(s).value(); }

// The fields are set in the order they are written: the body first, then signer, then signature.
// Without a version byte the sample takes 32+16+32+32+2+32+64 = 210 bytes. The signature is
// filler, which is enough here because decoding a signed record does not verify it; a row that did
// verify would need a real key.
SignedDeviceCert sample_cert() {
  SignedDeviceCert c;
  c.body.identity_key = all_of<32>(0x11);
  c.body.device_id = all_of<16>(0x22);
  c.body.olm_identity_key = all_of<32>(0x33);
  c.body.olm_signing_key = all_of<32>(0x44);
  // 300 is the smallest round value that shows the varint form: the low seven bits 0x2c with the
  // continuation bit give ac, and 300 >> 7 = 2 gives 02. A time below 128 would take one byte and
  // leave the multi-byte path untested.
  c.body.issued_at_ms = 300;
  // signer repeats the identity key and stands after the whole body, so in the rows 32 bytes of 11
  // follow the ac02 of issued_at_ms.
  c.signer = all_of<32>(0x11);
  c.signature = all_of<64>(0x55);
  return c;
}

// The key text has 11 characters, so it is written as the length 0b, ten 41 and one 45, and then
// the 32 key bytes without a length: 44 bytes in all. Only b differs between samples, which lets a
// row show which key landed in which field.
OlmKey olm_key(uint8_t b) { return OlmKey{"AAAAAAAAAAE", all_of<32>(b)}; }

// Gives the two extremes of a profile card. With false, x25519_key, avatar, banner, theme and font
// each shrink to one 00 byte: the row reads 03 616263, 00, 02 6869, 00 00 00 00, and then the
// signer. With true, each of them is filled with its own value, so two neighbouring optionals
// cannot change places without changing the row.
SignedProfileCard card(bool every_optional) {
  SignedProfileCard c;
  c.body.identity_key = all_of<32>(0x21);
  c.body.username = uname("abc");
  c.body.display_name = "hi";
  if (every_optional) {
    // Although it is set after display_name here, this key is written before it: the full row has
    // 03 616263, 01, 32 bytes of 22, and only then 02 6869. The order of assignments in this
    // function does not decide the layout.
    c.body.x25519_key = all_of<32>(0x22);
    c.body.avatar_hash = all_of<32>(0x23);
    c.body.banner_hash = all_of<32>(0x24);
    // The theme is an optional sequence of texts, so one colour becomes 01 (present), 01 (one
    // entry), 07 (length) and the seven characters. The digits are upper case because a parsed
    // colour is kept that way; lower-case input would come back out as other bytes.
    c.body.theme = std::vector<HexColour>{HexColour::parse("#A1B2C3").value()};
    c.body.font = FontId::check("mono-2").value();
    // Setting the time changes two places in the row. The byte in front of the font is 03 here,
    // where a card with a font and no time has 01, and ac02 follows the font text. The bare card
    // leaves the time as constructed and spends no byte on it, so cards without a time keep their
    // layout.
    c.body.issued_at_ms = 300;
  }
  // The signer matches identity_key in the body, as on a card its owner signed. It is written
  // after the font and the time, followed by the 64 signature bytes without a length.
  c.signer = all_of<32>(0x21);
  c.signature = all_of<64>(0x25);
  return c;
}

// Used as the last field of ResetFinishRequest, where it appears without a version byte of its
// own: the row goes straight from the backup's 02aabb to the 31 bytes of relay_id. Every 32-byte
// field has its own fill value, 31 to 34, so an exchange of two of them moves bytes in the row. It
// takes 32+32+2+6+32+32+64 = 200 bytes.
SignedPasswordReset reset() {
  SignedPasswordReset r;
  r.body.relay_id = all_of<32>(0x31);
  r.body.challenge = all_of<32>(0x32);
  r.body.expires_at_ms = 300;
  // normalize is given a name that is already in its final form, so the row shows plain 05
  // 616c696365. What it does with spaces and capitals is checked in records_test.cc.
  r.body.account_name = AccountName::normalize("alice").value();
  r.body.record_digest = all_of<32>(0x33);
  r.signer = all_of<32>(0x34);
  r.signature = all_of<64>(0x35);
  return r;
}

// Two active devices and one revoked make both sequences non-empty and of different length. After
// the identity key the row reads 02 (version), 02 (active count), the ids of 03 and 04, 01
// (revoked count), the id of 05, then signer and signature. The version and the active count are
// both 02, so read those two bytes by position.
SignedDeviceList device_list() {
  SignedDeviceList l;
  l.body.identity_key = all_of<32>(1);
  l.body.version = 2;
  l.body.active = {all_of<16>(3), all_of<16>(4)};
  l.body.revoked = {all_of<16>(5)};
  l.signer = all_of<32>(1);
  l.signature = all_of<64>(6);
  return l;
}

// Rows for signing in, registering, changing and resetting a password, and the account's own
// record. When a layout is meant to change, both the value and its hex have to be changed here by
// hand; the hex is written out and not computed, or a wrong encoder would agree with itself.
TEST(RelayRecordLayouts, Account) {
  // Shared by the three records that carry a backup. It takes 27 bytes in each: 24 of 41 without a
  // length, because that field has a fixed size, then 02 aabb, where the length is needed.
  const KeyBackup backup{all_of<24>(0x41), row_unhex("aabb")};
  // Two forms of optional appear here. MeReply uses a tag: 01 03 616263 for a name, 00 for none.
  // RelaySession's password version has no tag and is simply the last field, so 300 and 301 give
  // ac02 ad02 and its absence ends the record after ac02; nothing could be added behind it without
  // making the two cases unclear. The start replies also differ in order: RegisterStartReply
  // writes 02 0102 and then its 16-byte id, LoginStartReply the id first.
  check_rows({
      versioned_layout("AuthChallengeRequest",
                       AuthChallengeRequest{all_of<32>(0xa1), all_of<16>(0xb2)},
                       "01a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"
                       "a1b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"),
      versioned_layout("AuthChallengeReply", AuthChallengeReply{all_of<32>(1), all_of<32>(2), 300},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "0102020202020202020202020202020202020202020202020202020202020202"
                       "02ac02"),
      versioned_layout("RelaySession with a password version",
                       RelaySession{all_of<32>(7), 300, 301},
                       "0107070707070707070707070707070707070707070707070707070707070707"
                       "07ac02ad02"),
      versioned_layout("RelaySession without one", RelaySession{all_of<32>(7), 300, std::nullopt},
                       "0107070707070707070707070707070707070707070707070707070707070707"
                       "07ac02"),
      versioned_layout(
          "PasswordStartRequest",
          PasswordStartRequest{AccountName::normalize("alice").value(), row_unhex("0102")},
          "0105616c696365020102"),
      versioned_layout("RegisterStartReply", RegisterStartReply{row_unhex("0102"), all_of<16>(9)},
                       "0102010209090909090909090909090909090909"),
      versioned_layout("LoginStartReply", LoginStartReply{all_of<16>(0x0a), row_unhex("0102")},
                       "010a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a020102"),
      versioned_layout("LoginFinishRequest",
                       LoginFinishRequest{all_of<16>(0x0b), row_unhex("0304")},
                       "010b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b020304"),
      versioned_layout("LoginFinishReply", LoginFinishReply{all_of<32>(8), uname("bob_1"), backup},
                       "0108080808080808080808080808080808080808080808080808080808080808"
                       "0805626f625f3141414141414141414141414141414141414141414141414102"
                       "aabb"),
      versioned_layout("PasswordChangeRequest",
                       PasswordChangeRequest{row_unhex("aa"), all_of<16>(5), backup},
                       "0101aa0505050505050505050505050505050541414141414141414141414141"
                       "414141414141414141414102aabb"),
      versioned_layout("ResetStartReply",
                       ResetStartReply{all_of<32>(3), 300, row_unhex("aabb"), all_of<16>(4)},
                       "0103030303030303030303030303030303030303030303030303030303030303"
                       "03ac0202aabb04040404040404040404040404040404"),
      versioned_layout("ResetFinishRequest",
                       ResetFinishRequest{row_unhex("aa"), all_of<16>(5), backup, reset()},
                       "0101aa0505050505050505050505050505050541414141414141414141414141"
                       "414141414141414141414102aabb313131313131313131313131313131313131"
                       "3131313131313131313131313131323232323232323232323232323232323232"
                       "3232323232323232323232323232ac0205616c69636533333333333333333333"
                       "3333333333333333333333333333333333333333333334343434343434343434"
                       "3434343434343434343434343434343434343434343435353535353535353535"
                       "3535353535353535353535353535353535353535353535353535353535353535"
                       "35353535353535353535353535353535353535353535"),
      versioned_layout("MeReply with a username", MeReply{uname("abc"), true}, "01010361626301"),
      versioned_layout("MeReply without one", MeReply{std::nullopt, false}, "010000"),
  });
}

// Rows for the records of records_keys.h. The same two devices serve as single records and as
// entries of ClaimedDevices, so a change to the device layout shows up in both places.
TEST(RelayRecordLayouts, Keys) {
  // The two Olm keys differ in their fill, 61 for the one-time key and 62 for the fallback, since
  // both have the same type and an exchange would otherwise go unseen. Behind the 210-byte
  // certificate come 45 bytes for each key with its tag and 01 03 c0ffee, so the versioned row has
  // 306 bytes.
  const ClaimedDevice every{sample_cert(), olm_key(0x61), olm_key(0x62), row_unhex("c0ffee")};
  // The three missing values become 00 00 00 behind the certificate, for 214 bytes with the
  // version. The certificate is not optional and is there in both samples.
  const ClaimedDevice none{sample_cert(), std::nullopt, std::nullopt, std::nullopt};
  // An empty KeyUpload is 01 00 00 00 00: the version, two zero counts, false, and the tag of the
  // missing fallback key. There is no sixth byte, because the last-resort package writes no tag
  // when absent. In the full upload the empty second package is a lone 00 after 01aa. Entries
  // inside a sequence carry no version: MailboxPage is 01 02, then 01 02 01 01aa, then ac02 00 00
  // 00. ClaimedDevices is likewise 2 + 305 + 213 = 520 bytes.
  check_rows({
      versioned_layout("KeyClaimRequest", KeyClaimRequest{all_of<32>(1)},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "01"),
      versioned_layout("ClaimedDevice with every key", every,
                       "0111111111111111111111111111111111111111111111111111111111111111"
                       "1122222222222222222222222222222222333333333333333333333333333333"
                       "3333333333333333333333333333333333444444444444444444444444444444"
                       "4444444444444444444444444444444444ac0211111111111111111111111111"
                       "1111111111111111111111111111111111111155555555555555555555555555"
                       "5555555555555555555555555555555555555555555555555555555555555555"
                       "55555555555555555555555555555555555555010b4141414141414141414145"
                       "6161616161616161616161616161616161616161616161616161616161616161"
                       "010b414141414141414141414562626262626262626262626262626262626262"
                       "626262626262626262626262620103c0ffee"),
      versioned_layout("ClaimedDevice with none", none,
                       "0111111111111111111111111111111111111111111111111111111111111111"
                       "1122222222222222222222222222222222333333333333333333333333333333"
                       "3333333333333333333333333333333333444444444444444444444444444444"
                       "4444444444444444444444444444444444ac0211111111111111111111111111"
                       "1111111111111111111111111111111111111155555555555555555555555555"
                       "5555555555555555555555555555555555555555555555555555555555555555"
                       "55555555555555555555555555555555555555000000"),
      versioned_layout("KeyUpload with every field",
                       KeyUpload{{olm_key(1), olm_key(2)},
                                 {row_unhex("aa"), row_unhex("")},
                                 true,
                                 olm_key(3),
                                 row_unhex("bbcc")},
                       "01020b4141414141414141414145010101010101010101010101010101010101"
                       "01010101010101010101010101010b4141414141414141414145020202020202"
                       "02020202020202020202020202020202020202020202020202020201aa000101"
                       "0b41414141414141414141450303030303030303030303030303030303030303"
                       "0303030303030303030303030102bbcc"),
      versioned_layout("KeyUpload with no optional field",
                       KeyUpload{{}, {}, false, std::nullopt, std::nullopt}, "0100000000"),
      versioned_layout("KeyCounts", KeyCounts{300, 7}, "01ac0207"),
      versioned_layout("AccountStateBlob", AccountStateBlob{300, row_unhex("aabb")},
                       "01ac0202aabb"),
      versioned_layout("MailboxTokens",
                       MailboxTokens{{all_of<32>(1), all_of<32>(2)}, {all_of<32>(3)}},
                       "0102010101010101010101010101010101010101010101010101010101010101"
                       "0101020202020202020202020202020202020202020202020202020202020202"
                       "0202010303030303030303030303030303030303030303030303030303030303"
                       "030303"),
      versioned_layout("MailboxItem", MailboxItem{300, 301, true, row_unhex("aabb")},
                       "01ac02ad020102aabb"),
      versioned_layout("MailboxAck", MailboxAck{{1, 300}}, "010201ac02"),
      versioned_layout("RoomTokenRequest", RoomTokenRequest{all_of<16>(0x3c), 0},
                       "013c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c00"),
      versioned_layout("PublicUser with every card field",
                       PublicUser{all_of<32>(0x71), all_of<32>(0x72), card(true)},
                       "0171717171717171717171717171717171717171717171717171717171717171"
                       "7172727272727272727272727272727272727272727272727272727272727272"
                       "7221212121212121212121212121212121212121212121212121212121212121"
                       "2103616263012222222222222222222222222222222222222222222222222222"
                       "2222222222220268690123232323232323232323232323232323232323232323"
                       "2323232323232323232301242424242424242424242424242424242424242424"
                       "24242424242424242424240101072341314232433303066d6f6e6f2d32ac0221"
                       "2121212121212121212121212121212121212121212121212121212121212125"
                       "2525252525252525252525252525252525252525252525252525252525252525"
                       "25252525252525252525252525252525252525252525252525252525252525"),
      versioned_layout("PublicUser with a bare card",
                       PublicUser{all_of<32>(0x71), all_of<32>(0x72), card(false)},
                       "0171717171717171717171717171717171717171717171717171717171717171"
                       "7172727272727272727272727272727272727272727272727272727272727272"
                       "7221212121212121212121212121212121212121212121212121212121212121"
                       "2103616263000268690000000021212121212121212121212121212121212121"
                       "2121212121212121212121212125252525252525252525252525252525252525"
                       "2525252525252525252525252525252525252525252525252525252525252525"
                       "25252525252525252525252525"),
      versioned_layout("ClaimedDevices", ClaimedDevices{{every, none}},
                       "0102111111111111111111111111111111111111111111111111111111111111"
                       "1111222222222222222222222222222222223333333333333333333333333333"
                       "3333333333333333333333333333333333334444444444444444444444444444"
                       "444444444444444444444444444444444444ac02111111111111111111111111"
                       "1111111111111111111111111111111111111111555555555555555555555555"
                       "5555555555555555555555555555555555555555555555555555555555555555"
                       "5555555555555555555555555555555555555555010b41414141414141414141"
                       "4561616161616161616161616161616161616161616161616161616161616161"
                       "61010b4141414141414141414145626262626262626262626262626262626262"
                       "62626262626262626262626262620103c0ffee11111111111111111111111111"
                       "1111111111111111111111111111111111111122222222222222222222222222"
                       "2222223333333333333333333333333333333333333333333333333333333333"
                       "3333334444444444444444444444444444444444444444444444444444444444"
                       "444444ac02111111111111111111111111111111111111111111111111111111"
                       "1111111111555555555555555555555555555555555555555555555555555555"
                       "5555555555555555555555555555555555555555555555555555555555555555"
                       "5555555555000000"),
      versioned_layout("DeviceListReply with a list", DeviceListReply{device_list()},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "0101020203030303030303030303030303030303040404040404040404040404"
                       "0404040401050505050505050505050505050505050101010101010101010101"
                       "0101010101010101010101010101010101010101010606060606060606060606"
                       "0606060606060606060606060606060606060606060606060606060606060606"
                       "060606060606060606060606060606060606060606"),
      versioned_layout("DeviceListReply without one", DeviceListReply{std::nullopt}, "0100"),
      versioned_layout("AccountStateRevision", AccountStateRevision{300}, "01ac02"),
      versioned_layout("AccountStateReply with a state",
                       AccountStateReply{AccountStateBlob{5, row_unhex("aabb")}}, "01010502aabb"),
      versioned_layout("AccountStateReply without one", AccountStateReply{std::nullopt}, "0100"),
      versioned_layout(
          "MailboxPage",
          MailboxPage{{MailboxItem{1, 2, true, row_unhex("aa")}, MailboxItem{300, 0, false, {}}}},
          "010201020101aaac02000000"),
  });
}

// Rows for group, blob, device-linking and administration records. Sample numbers within one
// record mostly differ from each other, so that two counters of the same type cannot be exchanged
// unnoticed.
TEST(RelayRecordLayouts, Groups) {
  // BlobCreate writes the size, the retention byte, the 32-byte hash and a closing 00, so the two
  // retentions differ in the byte after the size: ac02 00 against 11 01. AdminStats holds eight
  // numbers in a row; 1 to 7 take a byte each and 300 takes two, so the optional address starts
  // one byte later than in the second row, where the eighth number is 8. Its missing address and
  // false flag end that row with 00 00. In SuspendedPage the second account ends in 00, the tag of
  // a missing name.
  check_rows({
      versioned_layout("GroupCommit",
                       GroupCommit{300, all_of<32>(0xa0), all_of<32>(0xb0), row_unhex("c0ffee")},
                       "01ac02a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0"
                       "a0a0a0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0"
                       "b0b0b003c0ffee"),
      versioned_layout("GroupPostReceipt", GroupPostReceipt{5, 300}, "0105ac02"),
      versioned_layout("GroupStreamItem", GroupStreamItem{300, 9, true, row_unhex("beef")},
                       "01ac02090102beef"),
      versioned_layout("GroupStreamPage",
                       GroupStreamPage{{GroupStreamItem{4, 9, true, row_unhex("beef")},
                                        GroupStreamItem{5, 9, false, {}}}},
                       "010204090102beef05090000"),
      versioned_layout("GroupIdReply", GroupIdReply{all_of<16>(1)},
                       "0101010101010101010101010101010101"),
      versioned_layout("BlobCreate kept", BlobCreate{300, all_of<32>(1), BlobRetention::kKeep},
                       "01ac020001010101010101010101010101010101010101010101010101010101"
                       "0101010100"),
      versioned_layout("BlobCreate deleted after read",
                       BlobCreate{17, all_of<32>(1), BlobRetention::kDeleteAfterRead},
                       "0111010101010101010101010101010101010101010101010101010101010101"
                       "01010100"),
      versioned_layout("BlobCreated", BlobCreated{all_of<16>(2), 300},
                       "0102020202020202020202020202020202ac02"),
      versioned_layout("LinkMessage", LinkMessage{300, row_unhex("aa")}, "01ac0201aa"),
      versioned_layout("LinkPage",
                       LinkPage{{LinkMessage{1, row_unhex("aa")}, LinkMessage{300, {}}}},
                       "01020101aaac0200"),
      versioned_layout("AdminStats with a call server",
                       AdminStats{"1.0", 1, 2, 3, 4, 5, 6, 7, 300, "sfu:1", true},
                       "0103312e3001020304050607ac0201057366753a3101"),
      versioned_layout("AdminStats without one",
                       AdminStats{"1.0", 1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, false},
                       "0103312e3001020304050607080000"),
      versioned_layout("SuspendRequest", SuspendRequest{"abc", true}, "010361626301"),
      versioned_layout("SuspendedAccount with a username",
                       SuspendedAccount{all_of<32>(9), uname("abc")},
                       "0109090909090909090909090909090909090909090909090909090909090909"
                       "090103616263"),
      versioned_layout("SuspendedAccount without one",
                       SuspendedAccount{all_of<32>(9), std::nullopt},
                       "0109090909090909090909090909090909090909090909090909090909090909"
                       "0900"),
      versioned_layout("SuspendedPage",
                       SuspendedPage{{SuspendedAccount{all_of<32>(9), uname("abc")},
                                      SuspendedAccount{all_of<32>(8), std::nullopt}}},
                       "0102090909090909090909090909090909090909090909090909090909090909"
                       "0909010361626308080808080808080808080808080808080808080808080808"
                       "0808080808080800"),
      versioned_layout("AnnouncementRequest",
                       AnnouncementRequest{"hi", AnnouncementLevel::kWarning}, "0102686901"),
  });
}

// Rows for what a relay tells about itself. Only the unsigned bodies are covered here; signing and
// verifying them is tested in records_test.cc.
TEST(RelayRecordLayouts, Info) {
  // The address has 14 characters, so it is written as 0e and the text; the two bytes behind it
  // follow as 02 3082. The record takes 18 bytes, 19 with a version.
  const SfuEntry sfu{"127.0.0.1:4433", row_unhex("3082")};
  // 300 and 301 differ by one so that the two times can be told apart in the row: ac02 at the
  // start, ad02 at the end. Between them stand 02 6869 and 01 for the warning level.
  const Announcement note{300, "hi", AnnouncementLevel::kWarning, 301};
  // RelayInfoV2 is RelayInfoV1 with one more optional at the end. Without optional values the
  // first ends in one 00 and the second in two, so the bytes of one do not decode as the other
  // even though both start with version 01. With both present, V2 has the same bytes as V1 up to
  // 3082, then 01 and the eight bytes of the announcement.
  check_rows({
      versioned_layout("SfuEntry", sfu, "010e3132372e302e302e313a34343333023082"),
      versioned_layout("Announcement", note, "01ac0202686901ad02"),
      versioned_layout("RelayInfoV1 with a call server", RelayInfoV1{all_of<32>(1), sfu},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "01010e3132372e302e302e313a34343333023082"),
      versioned_layout("RelayInfoV1 without one", RelayInfoV1{all_of<32>(1), std::nullopt},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "0100"),
      versioned_layout("RelayInfoV2 with every field", RelayInfoV2{all_of<32>(1), sfu, note},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "01010e3132372e302e302e313a3434333302308201ac0202686901ad02"),
      versioned_layout("RelayInfoV2 with none",
                       RelayInfoV2{all_of<32>(1), std::nullopt, std::nullopt},
                       "0101010101010101010101010101010101010101010101010101010101010101"
                       "010000"),
  });
}

}  // namespace
}  // namespace orv::relay
