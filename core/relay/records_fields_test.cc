// What the relay records accept and refuse beyond the fixed layouts of
// records_layout_test.cc: inputs in a form other than the one the writer
// emits (an older layout, a padded varint, an explicit absent tag, an
// unchecked order or reserved byte), and for every record family the exact
// refusal kind of the compact reader for damaged input. A codec rewritten
// from its field list must accept and refuse exactly what it did before,
// with the same kind, not merely some failure.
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
#include "testing/testdata.h"

namespace orv::relay {
namespace {

using orv::testing::hex_repeat;
using orv::testing::unhex;

// Reading is one accepted input: the versioned bytes, whether they decode to
// the value, the value's own encoding, and the bytes expected of it (the
// input itself when the input is in the writer's own form).
struct Reading {
  std::string why;
  std::string hex;
  // The record type is hidden inside the closure, so rows for different records fit in one vector.
  std::function<std::string(ByteView)> decodes_to;
  Bytes encoded;
  std::string reencoded;
};

// reading makes one row. Its decode renders as "the value", as the other
// value's bytes, or as the error, so that a mismatch shows what was read.
template <typename T>
Reading reading(std::string why, std::string hex, const T& value, std::string reencoded = "") {
  // This copy has to be made before hex is moved into the row below. A row without a fourth
  // argument therefore expects the writer to give back exactly the input.
  if (reencoded.empty()) reencoded = hex;
  // The closure keeps its own copy of value, because the row outlives the argument. The encoded
  // bytes come from value and not from the decoded input, so a fault in reading and a fault in
  // writing show up as separate failures.
  return Reading{std::move(why), std::move(hex),
                 [value](ByteView b) -> std::string {
                   auto d = T::from_versioned(b);
                   if (!d.has_value()) return records::to_string(d.error());
                   // A value that differs is shown re-encoded, so the wrong field can be found by
                   // comparing hex with the row.
                   return *d == value ? "the value"
                                      : "another value: " + hex_encode(d->to_versioned());
                 },
                 value.to_versioned(), std::move(reencoded)};
}

// EXPECT_EQ does not stop the loop, so one run reports every failing row, each traced by its why.
void check_readings(const std::vector<Reading>& rows) {
  for (const Reading& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.decodes_to(unhex(row.hex)), "the value");
    EXPECT_EQ(hex_encode(row.encoded), row.reencoded);
  }
}

// compact_outcome reads a record body (no version byte) with the record's
// own decoder: "ok", "BytesLeft", or the reader's refusal kind.
template <typename T>
std::string compact_outcome(ByteView body) {
  records::CompactReader r(body);
  auto v = T::decode(r);
  if (!v.has_value()) return records::compact_error_name(v.error());
  // A decoder may succeed with input left over, so the end is checked here. MeReply 000100 reads
  // tag 0 and flag 1, and the last 00 makes it BytesLeft.
  return r.at_end() ? "ok" : "BytesLeft";
}

// One damaged body and the outcome it must give. The decoder is a plain function pointer, which
// any instantiation of compact_outcome fits, so a single table can mix record types.
struct Refusal {
  const char* why;
  std::string (*decode)(ByteView);
  std::string body_hex;
  // Compared as a whole string, so a refusal of the wrong kind fails just as an acceptance would.
  std::string want;
};

void check_refusals(const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.decode(unhex(row.body_hex)), row.want);
  }
}

// The signed device certificate of records_layout_test.cc, as bytes.
const std::string kCertHex = hex_repeat("11", 32) + hex_repeat("22", 16) + hex_repeat("33", 32) +
                             hex_repeat("44", 32) + "ac02" + hex_repeat("11", 32) +
                             hex_repeat("55", 64);

// Each input must decode to the stated value, and that value must encode to the writer's form,
// which may differ from the input. For KeyCounts, 81 00 is the number 1 spread over two varint
// bytes; it is accepted, yet written back as 01. Inputs the codec leaves to its caller, such as
// token order or a username's form, come back unchanged.
TEST(RelayRecordFields, AcceptedInOtherForms) {
  Key32 first{};
  first.fill(0x01);
  Key32 third{};
  third.fill(0x03);
  Id16 room{};
  room.fill(0x3c);
  // The key id is the two bytes ff fe, which never occur in valid UTF-8. The lambda is called on
  // the spot, so the key can be filled inside a const initializer.
  const OlmKey odd_key{std::string("\xff\xfe", 2), [] {
                         Key32 k{};
                         k.fill(0x66);
                         return k;
                       }()};
  // Only the four rows with a fourth argument are rewritten on encoding. The first KeyUpload loses
  // its final 00, because encode leaves an absent last-resort package out altogether. The older
  // BlobCreate has exactly 32 bytes left after its size, which selects the old layout; its new
  // form gains the retention byte before the token and a closing 00.
  const std::vector<Reading> rows = {
      reading("KeyUpload with its last-resort package written as absent", "010000000000",
              KeyUpload{{}, {}, false, std::nullopt, std::nullopt}, "0100000000"),
      reading("KeyUpload whose key id is not UTF-8 (read as plain bytes)",
              "010102fffe" + hex_repeat("66", 32) + "000000",
              KeyUpload{{odd_key}, {}, false, std::nullopt, std::nullopt}),
      reading("MailboxTokens out of order and repeated (the order is the caller's)",
              "0103" + hex_repeat("03", 32) + hex_repeat("01", 32) + hex_repeat("01", 32) + "00",
              MailboxTokens{{third, first, first}, {}}),
      reading("RoomTokenRequest with a reserved byte other than 0 (read as it is)",
              "01" + hex_repeat("3c", 16) + "07", RoomTokenRequest{room, 7}),
      reading("KeyCounts with a padded varint", "01810007", KeyCounts{1, 7}, "010107"),
      reading("AnnouncementRequest with a padded level index", "010268698100",
              AnnouncementRequest{"hi", AnnouncementLevel::kWarning}, "0102686901"),
      reading("SuspendRequest of a text that is no username (checked by the caller)",
              "0103412d6200", SuspendRequest{"A-b", false}),
      reading("GroupStreamItem with every number of two bytes", "01ac02ad020102beef",
              GroupStreamItem{300, 301, true, unhex("beef")}),
      reading("BlobCreate in the older layout reads as kept", "0111" + hex_repeat("01", 32),
              BlobCreate{17, first, BlobRetention::kKeep}, "011100" + hex_repeat("01", 32) + "00"),
  };
  check_readings(rows);
}

// Damage to the sign-in and account records. A u64 fits in ten varint bytes, so an eleventh is
// VarintOverflow, while a varint whose last byte still has its high bit set, like the 80 after
// ac02, is EndOfInput. A length prefix of 05 with two bytes behind it is EndOfInput as well.
// Usernames are checked while decoding: the capital in "Alice" and the two-letter "ab" both give
// InvalidValue.
TEST(RelayRecordFields, AccountRefusals) {
  check_refusals({
      {"challenge request one byte short", compact_outcome<AuthChallengeRequest>,
       hex_repeat("a1", 32) + hex_repeat("b2", 15), "EndOfInput"},
      {"challenge expiry of eleven varint bytes", compact_outcome<AuthChallengeReply>,
       hex_repeat("01", 32) + hex_repeat("02", 32) + "8080808080808080808001", "VarintOverflow"},
      {"session version cut short", compact_outcome<RelaySession>, hex_repeat("07", 32) + "ac0280",
       "EndOfInput"},
      {"account name not in normal form", compact_outcome<PasswordStartRequest>, "05416c69636500",
       "InvalidValue"},
      {"registration message longer than the input", compact_outcome<RegisterStartReply>, "050102",
       "EndOfInput"},
      {"login id cut short", compact_outcome<LoginStartReply>, hex_repeat("0a", 15), "EndOfInput"},
      {"login reply username of two characters", compact_outcome<LoginFinishReply>,
       hex_repeat("08", 32) + "026162", "InvalidValue"},
      {"reset registration id cut short", compact_outcome<ResetStartReply>,
       hex_repeat("03", 32) + "ac0202aabb" + hex_repeat("04", 15), "EndOfInput"},
      {"me reply option tag 2", compact_outcome<MeReply>, "02", "BadOptionTag"},
      {"me reply flag 2", compact_outcome<MeReply>, "0002", "BadBool"},
      {"me reply with a byte after", compact_outcome<MeReply>, "000100", "BytesLeft"},
  });
}

// Damage to the key and mailbox records. In KeyCounts, 8080808010 is 16 shifted left by 28, or
// 2^32, one more than a u32 holds. The two MailboxPage rows fix both the bound and the order of
// the checks: 8120 is 1 + 32 * 128 = 4097 and is refused as InvalidValue before any item is read,
// while 8020 is 4096, passes the bound and then fails with EndOfInput at the first item. A huge
// ClaimedDevices count must likewise end in EndOfInput.
TEST(RelayRecordFields, KeyRefusals) {
  check_refusals({
      {"claim request of 31 bytes", compact_outcome<KeyClaimRequest>, hex_repeat("01", 31),
       "EndOfInput"},
      {"claimed device fallback tag 2", compact_outcome<ClaimedDevice>, kCertHex + "0002",
       "BadOptionTag"},
      {"upload replace flag 2", compact_outcome<KeyUpload>, "00000200", "BadBool"},
      {"upload last-resort tag 2", compact_outcome<KeyUpload>, "0000000002", "BadOptionTag"},
      {"key package count above u32", compact_outcome<KeyCounts>, "058080808010", "VarintOverflow"},
      {"withdrawn token cut short", compact_outcome<MailboxTokens>, "0001" + hex_repeat("03", 31),
       "EndOfInput"},
      {"mailbox item trust flag 2", compact_outcome<MailboxItem>, "01020200", "BadBool"},
      {"ack sequence of eleven varint bytes", compact_outcome<MailboxAck>,
       "018080808080808080808001", "VarintOverflow"},
      {"room token request without its reserved byte", compact_outcome<RoomTokenRequest>,
       hex_repeat("3c", 16), "EndOfInput"},
      {"public user card with a two-character username", compact_outcome<PublicUser>,
       hex_repeat("71", 32) + hex_repeat("72", 32) + hex_repeat("21", 32) + "026162",
       "InvalidValue"},
      {"claimed devices: huge count over short input", compact_outcome<ClaimedDevices>,
       "8080808080808080800100", "EndOfInput"},
      {"device list tag 2", compact_outcome<DeviceListReply>, "02", "BadOptionTag"},
      {"account state cut short", compact_outcome<AccountStateReply>, "010503aabb", "EndOfInput"},
      {"mailbox page count one past the bound, before any item", compact_outcome<MailboxPage>,
       "8120", "InvalidValue"},
      {"mailbox page count at the bound without items", compact_outcome<MailboxPage>, "8020",
       "EndOfInput"},
  });
}

// Damage to the group, blob, link and administration records. Both BlobCreate rows have 34 bytes
// left after the size, so they take the newer layout and reach its own checks: retention 2 is
// above kDeleteAfterRead, and the closing byte must be 0. The bytes c3 28 are bad UTF-8, because
// c3 needs a continuation byte after it. In the longer AdminStats rows, "1.0" and the eight
// numbers 01 to 08 are read first, so the refusal comes from the call server address or the pinned
// flag.
TEST(RelayRecordFields, GroupRefusals) {
  check_refusals({
      {"commit read token cut short", compact_outcome<GroupCommit>,
       "05" + hex_repeat("a0", 32) + hex_repeat("b0", 31), "EndOfInput"},
      {"receipt second number missing", compact_outcome<GroupPostReceipt>, "05", "EndOfInput"},
      {"stream item commit flag 2", compact_outcome<GroupStreamItem>, "01020200", "BadBool"},
      {"stream page count one past the bound", compact_outcome<GroupStreamPage>, "8120",
       "InvalidValue"},
      {"group id cut short", compact_outcome<GroupIdReply>, hex_repeat("01", 15), "EndOfInput"},
      {"blob retention 2", compact_outcome<BlobCreate>, "1102" + hex_repeat("01", 32) + "00",
       "InvalidValue"},
      {"blob creation not ending in 0", compact_outcome<BlobCreate>,
       "1100" + hex_repeat("01", 32) + "01", "InvalidValue"},
      {"blob number missing", compact_outcome<BlobCreated>, hex_repeat("02", 16), "EndOfInput"},
      {"link body cut short", compact_outcome<LinkMessage>, "0105aa", "EndOfInput"},
      {"link page count one past the bound", compact_outcome<LinkPage>, "8120", "InvalidValue"},
      {"stats version not UTF-8", compact_outcome<AdminStats>, "02c328", "BadUtf8"},
      {"stats call server not UTF-8", compact_outcome<AdminStats>,
       "03312e3001020304050607080102c32800", "BadUtf8"},
      {"stats pinned flag 2", compact_outcome<AdminStats>,
       "03312e30010203040506070800"
       "02",
       "BadBool"},
      {"suspend username not UTF-8", compact_outcome<SuspendRequest>, "02c32801", "BadUtf8"},
      {"suspended username of two characters", compact_outcome<SuspendedAccount>,
       hex_repeat("09", 32) + "01026162", "InvalidValue"},
      {"suspended page item cut short", compact_outcome<SuspendedPage>, "01" + hex_repeat("09", 31),
       "EndOfInput"},
      {"announcement request level 2", compact_outcome<AnnouncementRequest>, "02686902",
       "InvalidValue"},
  });
}

// Damage to the info bodies, decoded without signer or signature, so no valid signature is needed
// to reach these refusals. Announcement 070268690209 is id 7, text "hi", level 2 and time 9; only
// the level is wrong, as the enum has two values. In the v2 row the announcement is marked present
// but ends after its id.
TEST(RelayRecordFields, InfoRefusals) {
  check_refusals({
      {"call server address not UTF-8", compact_outcome<SfuEntry>, "02c32800", "BadUtf8"},
      {"announcement level 2", compact_outcome<Announcement>, "070268690209", "InvalidValue"},
      {"announcement without its time", compact_outcome<Announcement>, "0702686901", "EndOfInput"},
      {"info v1 call server tag 2", compact_outcome<RelayInfoV1>, hex_repeat("01", 32) + "02",
       "BadOptionTag"},
      {"info v2 announcement cut short", compact_outcome<RelayInfoV2>,
       hex_repeat("01", 32) + "000107", "EndOfInput"},
  });
}

}  // namespace
}  // namespace orv::relay
