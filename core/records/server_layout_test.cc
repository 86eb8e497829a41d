// Known-answer bytes of the server, trust and relay records: for each record
// one value with every field away from its default (present options,
// non-empty lists, a later enumeration index, varints of several bytes), its
// exact compact encoding, and the decode of those bytes back to the value;
// then, per family, inputs the decoders refuse. Records whose bytes are
// already pinned in full elsewhere (server_test.cc, records_test.cc) are not
// repeated here.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "core/records/relay_refusal.h"
#include "core/records/server_records.h"
#include "core/records/trust.h"
#include "testing/stored_layouts.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::all_of;
using orv::testing::check_refusals;
using orv::testing::check_rows;
using orv::testing::compact_layout;
using orv::testing::compact_refusal;
using orv::testing::CompactRefusal;
using orv::testing::hex_repeat;
using orv::testing::StoredLayout;
using orv::testing::unhex;

// Fills 32 bytes with one value, so key(0x22) must appear in the expected bytes as
// hex_repeat("22", 32). Giving neighbouring fields different values lets a swapped pair of equal
// width show up in the hex.
Key32 key(uint8_t b) { return all_of<32>(b); }
// The same at 16 bytes. Several rows give the value in decimal, so id(10) is matched by
// hex_repeat("0a", 16).
Id16 id(uint8_t b) { return all_of<16>(b); }
// Filler of the right width, not a real signature. The signed rows still have to decode, so the
// codec must not depend on the signature verifying.
Signature sig(uint8_t b) { return all_of<64>(b); }

// join concatenates hex pieces, written one field to a piece.
std::string join(std::initializer_list<std::string> pieces) {
  // Nothing is put between the pieces or checked, so each piece has to be whole bytes (an even
  // number of digits); an odd one would shift everything after it by half a byte.
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}
// Two hex digits are one byte, so the result ends one byte short inside its last field. It expects
// at least one byte of input.
std::string cut_last(const std::string& hex) { return hex.substr(0, hex.size() - 2); }

// 1'700'000'000'000 is a six-byte varint, 70'000 three bytes, 300 two.
constexpr uint64_t kMs = 1'700'000'000'000;

// pin_hex spells these same four values by hand, so a change here has to be made there too.
// also_seen stays empty, which keeps the kind byte at its plain index.
ServerOp pin_op() { return ServerOp{id(0x21), key(0x22), server_op::Pin{id(0x23), id(0x24)}}; }
SignedServerOp signed_pin_op() { return SignedServerOp{pin_op(), key(0x25), sig(0x26)}; }
// The seq of 300 needs two varint bytes, so a seq written at one fixed width would not match
// entry_hex.
ServerLogEntry log_entry() { return ServerLogEntry{300, signed_pin_op()}; }
// The heads must stay distinct and in rising byte order: ServerOperationRefusals shows the decoder
// refusing 0x32 before 0x31, and 0x31 twice.
ServerOp seen_pin_op() {
  ServerOp op = pin_op();
  op.also_seen = {key(0x31), key(0x32)};
  return op;
}
// The 70'000u fills an optional field, so its bytes gain a presence tag in front. The url is
// spelled out again as hex in ServerOperations, and the two must agree.
ServerInvite invite() {
  return ServerInvite{id(1), key(2), "https://relay.example", kMs, 70'000u, id(3), key(4)};
}

// The known bytes of pin_op (server, prev_head, kind 12 Pin, channel,
// message), signed_pin_op and log_entry.
std::string pin_hex() {
  // The length is 16 + 32 + 1 + 16 + 16 = 81 bytes; signer and signature bring the signed form to
  // 177.
  return join({hex_repeat("21", 16), hex_repeat("22", 32), "0c", hex_repeat("23", 16),
               hex_repeat("24", 16)});
}
std::string signed_pin_hex() {
  return join({pin_hex(), hex_repeat("25", 32), hex_repeat("26", 64)});
}
// ac02 is 300 as a varint: the low seven bits, 44, with the continuation bit set give 0xac, and
// 300 >> 7 = 2 gives 02.
std::string entry_hex() { return join({"ac02", signed_pin_hex()}); }
// seen_pin_op: the kind's index 12 plus the mark 32, its fields, then the
// two other heads.
std::string seen_pin_hex() {
  // 0x2c is 44 = 12 + 32. The heads come after the kind's own fields, so a reader has to remember
  // the mark until the pin is read; the 02 before them is their count.
  return join({hex_repeat("21", 16), hex_repeat("22", 32), "2c", hex_repeat("23", 16), hex_repeat("24", 16), "02",
               hex_repeat("31", 32), hex_repeat("32", 32)});
}

TEST(ServerLayoutTest, ServerOperations) {
  // "https://relay.example"
  const std::string url = join({"15", "68747470733a2f2f72656c61792e6578616d706c65"});
  // 0x15 is the url's length, 21 bytes. The 01 is the option tag, and 70'000 splits into the
  // seven-bit groups 0x70, 0x22 and 0x04, lowest first, which gives f0 a2 04.
  const std::string inv = join({hex_repeat("01", 16), hex_repeat("02", 32), url, "80d095ffbc31",
                                "01", "f0a204", hex_repeat("03", 16), hex_repeat("04", 32)});
  // The rows up to "add emoji" encode an operation's fields alone; the kind index first appears in
  // the "operation" row, inside pin_hex. Text lengths count bytes, not characters: "général" has
  // seven letters but its prefix is 09, since each é takes two bytes.
  const std::vector<StoredLayout> rows = {
      compact_layout(
          "create channel",
          server_op::CreateChannel{id(1), id(2), "voz", ChannelKind::kScreen, true},
          join({hex_repeat("01", 16), "01", hex_repeat("02", 16), "03766f7a", "02", "01"})),
      compact_layout("rename channel", server_op::RenameChannel{id(3), "général"},
                     join({hex_repeat("03", 16), "0967c3a96ec3a972616c"})),
      compact_layout("delete channel", server_op::DeleteChannel{id(4)}, hex_repeat("04", 16)),
      compact_layout("create role", server_op::CreateRole{id(5), "mod", 0x12345},
                     join({hex_repeat("05", 16), "036d6f64", "c5c604"})),
      compact_layout("set role permissions", server_op::SetRolePermissions{id(6), 300},
                     join({hex_repeat("06", 16), "ac02"})),
      compact_layout("assign role", server_op::AssignRole{key(7), id(8)},
                     join({hex_repeat("07", 32), hex_repeat("08", 16)})),
      compact_layout("unassign role", server_op::UnassignRole{key(9), id(10)},
                     join({hex_repeat("09", 32), hex_repeat("0a", 16)})),
      compact_layout("kick", server_op::Kick{key(11)}, hex_repeat("0b", 32)),
      compact_layout("unban", server_op::Unban{key(12)}, hex_repeat("0c", 32)),
      compact_layout("pin", server_op::Pin{id(13), id(14)},
                     join({hex_repeat("0d", 16), hex_repeat("0e", 16)})),
      compact_layout("unpin", server_op::Unpin{id(15), id(16)},
                     join({hex_repeat("0f", 16), hex_repeat("10", 16)})),
      compact_layout("admit", server_op::Admit{key(17), key(18), 70'000u},
                     join({hex_repeat("11", 32), hex_repeat("12", 32), "01", "f0a204"})),
      compact_layout(
          "add emoji", server_op::AddEmoji{id(19), "party", true, true, key(20)},
          join({hex_repeat("13", 16), "057061727479", "01", "01", hex_repeat("14", 32)})),
      compact_layout("operation", pin_op(), pin_hex()),
      compact_layout("operation naming two other heads as seen", seen_pin_op(), seen_pin_hex()),
      compact_layout("signed operation naming other heads", SignedServerOp{seen_pin_op(), key(0x25), sig(0x26)},
                     join({seen_pin_hex(), hex_repeat("25", 32), hex_repeat("26", 64)})),
      compact_layout("signed operation: body, signer, signature", signed_pin_op(),
                     signed_pin_hex()),
      compact_layout("log entry: seq, signed operation", log_entry(), entry_hex()),
      compact_layout("invite", invite(), inv),
      compact_layout("signed invite", SignedServerInvite{invite(), key(5), sig(6)},
                     join({inv, hex_repeat("05", 32), hex_repeat("06", 64)})),
  };
  check_rows(rows);
}

// Each input is well formed up to the one fault its row names, so the expected error can come only
// from that fault. A new row should keep to this, or an earlier failure may hide the one it means
// to test.
TEST(ServerLayoutTest, ServerOperationRefusals) {
  // Stops just before the option tag of the limit. With tag 01 and f0a2 the last byte still has
  // its continuation bit set, so the reader wants a third byte and finds none.
  const std::string admit = join({hex_repeat("11", 32), hex_repeat("12", 32)});
  // A pin with the mark set, up to the count of the heads.
  const std::string pin_prefix =
      join({hex_repeat("21", 16), hex_repeat("22", 32), "2c", hex_repeat("23", 16), hex_repeat("24", 16)});
  std::string seventeen;
  // Builds keys 0x01 to 0x11, distinct and rising, so neither the order rule nor the duplicate
  // rule can refuse them. Only their number, 17 (0x11) against kMaxAlsoSeen = 16, is wrong.
  for (int i = 1; i <= 17; ++i) seventeen += hex_repeat(hex_encode(Bytes{static_cast<uint8_t>(i)}), 32);
  // The largest u32 is ffffffff0f; the fifth byte 0x10 adds 16 << 28 = 2^32, one bit too many. For
  // the marked kinds, 0x20 is 32 + 0, a Create, which may not name heads, and 0x31 is 32 + 17, an
  // index with no kind.
  const std::vector<CompactRefusal> rows = {
      compact_refusal<server_op::Admit>("admit: option tag 2", join({admit, "02"}), "BadOptionTag"),
      compact_refusal<server_op::Admit>("admit: limit cut short", join({admit, "01", "f0a2"}),
                                        "EndOfInput"),
      compact_refusal<server_op::CreateRole>("role: permissions past u32",
                                             join({hex_repeat("05", 16), "00", "ffffffff10"}),
                                             "VarintOverflow"),
      compact_refusal<ServerInvite>("invite: url not UTF-8",
                                    join({hex_repeat("01", 16), hex_repeat("02", 32), "01ff"}),
                                    "BadUtf8"),
      compact_refusal<ServerOp>("operation: the mark with no head after it", join({pin_prefix, "00"}),
                                "InvalidValue"),
      compact_refusal<ServerOp>("operation: one head more than the cap", join({pin_prefix, "11", seventeen}),
                                "InvalidValue"),
      compact_refusal<ServerOp>("operation: heads out of order",
                                join({pin_prefix, "02", hex_repeat("32", 32), hex_repeat("31", 32)}), "InvalidValue"),
      compact_refusal<ServerOp>("operation: one head twice",
                                join({pin_prefix, "02", hex_repeat("31", 32), hex_repeat("31", 32)}), "InvalidValue"),
      compact_refusal<ServerOp>("operation: a Create naming a head",
                                join({hex_repeat("00", 48), "20", "00", hex_repeat("07", 16), "01",
                                      hex_repeat("31", 32)}),
                                "InvalidValue"),
      compact_refusal<ServerOp>("operation: the mark on a kind past the last",
                                join({hex_repeat("21", 48), "31", hex_repeat("00", 16)}), "InvalidValue"),
      compact_refusal<ServerOp>("operation: the heads cut short", cut_last(seen_pin_hex()), "EndOfInput"),
      compact_refusal<SignedServerOp>("signed operation: signature cut short",
                                      cut_last(hex_encode(encode_compact(signed_pin_op()))),
                                      "EndOfInput"),
  };
  check_refusals(rows);
}

// member_roles is filled as 7, 5 and admissions as 12, 11, yet the expected bytes carry 05, 07 and
// 0b, 0c: those two are written in rising order. recent_heads keeps the order given here, 16 then
// 15.
ServerState full_state() {
  ServerState s;
  s.id = id(1);
  s.owner = key(2);
  s.name = "srv";
  s.channels[id(3)] = ServerChannel{"c", ChannelKind::kVoice, id(4), true};
  s.roles[id(5)] = ServerRole{"r", 300};
  s.member_roles[key(6)] = {id(7), id(5)};
  // The map key is the pair of channel and role, written as two ids with nothing between them.
  // Allow is 1 and deny 300, so the bytes 01 and ac02 tell the two apart.
  s.overrides[{id(3), id(5)}] = RoleOverride{1, 300};
  s.banned = {key(8)};
  s.pins[id(3)] = {id(9)};
  s.admissions[key(10)] = {key(12), key(11)};
  s.emoji[id(13)] = CustomEmojiEntry{"e", true, false, key(14)};
  s.last_seq = 300;
  s.head = key(15);
  s.recent_heads = {key(16), key(15)};
  // This count is not among the encoded bytes, so it has to equal what decoding works out: one
  // admissions entry with two keys gives 2. Adding a key above without raising it would make the
  // decoded state differ from this one.
  s.admission_total = 2;  // counted on decode
  return s;
}
// 300 occurs twice in the bytes, once as the piece's own second field and once as the seq inside
// its entry, with the entry count 01 between them.
ServerLogPiece full_piece() { return ServerLogPiece{key(1), 300, {log_entry()}, true}; }

TEST(ServerLayoutTest, ServerState) {
  const std::string piece = join({hex_repeat("01", 32), "ac02", "01", entry_hex(), "01"});
  // A ServerMessage puts one index byte before the payload, 00 or 03 here, so its rows reuse the
  // payload's hex unchanged.
  const std::vector<StoredLayout> rows = {
      compact_layout("role", ServerRole{"mod", 70'000}, join({"036d6f64", "f0a204"})),
      compact_layout("role override", RoleOverride{300, 70'000}, join({"ac02", "f0a204"})),
      compact_layout(
          "state", full_state(),
          join({hex_repeat("01", 16), hex_repeat("02", 32), "03737276",
                // channels: name, kind 1, parent, private
                "01", hex_repeat("03", 16), "0163", "01", "01", hex_repeat("04", 16), "01",
                // roles, member_roles
                "01", hex_repeat("05", 16), "0172", "ac02",  //
                "01", hex_repeat("06", 32), "02", hex_repeat("05", 16), hex_repeat("07", 16),
                // overrides: (channel, role) -> allow, deny
                "01", hex_repeat("03", 16), hex_repeat("05", 16), "01", "ac02",
                // banned, pins, admissions
                "01", hex_repeat("08", 32),  //
                "01", hex_repeat("03", 16), "01", hex_repeat("09", 16), "01", hex_repeat("0a", 32),
                "02", hex_repeat("0b", 32), hex_repeat("0c", 32),
                // emoji: shortcode, animated, sticker, blob
                "01", hex_repeat("0d", 16), "0165", "01", "00", hex_repeat("0e", 32),
                // last_seq, head, recent_heads
                "ac02", hex_repeat("0f", 32), "02", hex_repeat("10", 32), hex_repeat("0f", 32)})),
      compact_layout("log piece", full_piece(), piece),
      compact_layout("message 0: operation", ServerMessage{server_message::Op{signed_pin_op()}},
                     join({"00", signed_pin_hex()})),
      compact_layout("message 3: log piece", ServerMessage{server_message::LogPiece{full_piece()}},
                     join({"03", piece})),
  };
  check_rows(rows);
}

TEST(ServerLayoutTest, ServerStateRefusals) {
  const std::string state = hex_encode(encode_compact(full_state()));
  // Ends right after the id of the first channel, so each row below supplies the channel's name
  // and what follows. Kind 2 (kScreen) is valid, which makes 3 the first number refused.
  const std::string channel =
      join({hex_repeat("01", 16), hex_repeat("02", 32), "03737276", "01", hex_repeat("03", 16)});
  // The "ok" row shows that the full state decodes, so the "cut short" row fails only for its
  // missing byte. ffffffff0f claims 4,294,967,295 entries with no bytes behind them, and the
  // answer must be EndOfInput.
  const std::vector<CompactRefusal> rows = {
      compact_refusal<ServerState>("the whole state", state, "ok"),
      compact_refusal<ServerState>("channel kind 3", join({channel, "0163", "03"}), "InvalidValue"),
      compact_refusal<ServerState>("private byte 2", join({channel, "0163", "01", "00", "02"}),
                                   "BadBool"),
      compact_refusal<ServerState>("cut short", cut_last(state), "EndOfInput"),
      compact_refusal<ServerLogPiece>("entry count past the input",
                                      join({hex_repeat("01", 32), "00", "ffffffff0f"}),
                                      "EndOfInput"),
      compact_refusal<ServerMessage>("message index 5", "05", "InvalidValue"),
  };
  check_refusals(rows);
}

// LogRequest is message index 4, the last one, so the refusal tests use 5 as the first bad index.
QueuedServerMessage queued() {
  return QueuedServerMessage{300, key(1), id(2), ServerMessage{server_message::LogRequest{key(3)}}};
}
ServerRecord full_record() {
  ServerRecord s;
  // state must hold a value before the next two lines write through it. Its other fields stay at
  // their defaults and encode as zero bytes: 48 for id and owner, then eight empty containers.
  s.state = ServerState{};
  s.state->name = "s";
  s.state->last_seq = 5;
  s.collected_ops = {log_entry()};
  s.collecting_from = key(0x41);
  s.held = {queued()};
  s.joined = true;
  s.log_source = key(0x42);
  s.log_request = LogRequestState::kSent;
  s.log_requested_at_ms = kMs;
  s.held_since_ms = 300;
  // Differs from the state's last_seq of 5, and the expected bytes end with it written out as 03.
  s.settled_through = 3;
  return s;
}
// A newcomer's record (no state, so settled through 0 when nothing
// follows) holding one message, with the held clock and settled_through as
// given.
ServerRecord newcomer(std::optional<uint64_t> held_since, uint64_t settled) {
  // The two arguments select which trailing fields appear: (300, 0) ends after the clock, while
  // (nullopt, 70'000) must still write something for the clock, because settled_through comes
  // after it.
  ServerRecord s;
  s.held = {queued()};
  s.held_since_ms = held_since;
  s.settled_through = settled;
  return s;
}
PendingJoin pending_join() {
  PendingJoin p;
  p.server = id(1);
  p.identity = key(2);
  p.request_id = id(3);
  // The parentheses make 32 bytes of value 4; braces would make the two bytes 32 and 4.
  p.reply_secret = SecretArray<32>::from(Bytes(32, 4));
  p.created_at_ms = kMs;
  return p;
}

TEST(ServerLayoutTest, ServerRecords) {
  // seq, sender, sender_device, message 4 (LogRequest)
  const std::string q =
      join({"ac02", hex_repeat("01", 32), hex_repeat("02", 16), "04", hex_repeat("03", 32)});
  // no state, no collected entries, not collecting, one held message
  const std::string held = join({"00", "00", "00", "01", q});
  // not joined, no log source, log request 0, not requested
  const std::string rest = join({"00", "00", "00", "00"});
  // A clock that has not started is written as nine ff bytes and 01, the varint of 2^64 - 1 (9 x 7
  // + 1 = 64 one bits). It is needed only to hold the place before settled_through; when that is
  // at its default, nothing follows the clock.
  const std::vector<StoredLayout> rows = {
      compact_layout("queued message", queued(), q),
      compact_layout(
          "record with every field", full_record(),
          join({// a state of name "s", last_seq 5
                "01", hex_repeat("00", 48), "0173", hex_repeat("00", 8), "05", hex_repeat("00", 32),
                "00", "01", entry_hex(), "01", hex_repeat("41", 32), "01", q, "01", "01",
                hex_repeat("42", 32), "02", "01", "80d095ffbc31",
                // held_since_ms, settled_through
                "ac02", "03"})),
      compact_layout("held with its clock, settled through the default", newcomer(300, 0),
                     join({held, rest, "ac02"})),
      compact_layout("held, clock not started, settled written", newcomer(std::nullopt, 70'000),
                     join({held, rest, hex_repeat("ff", 9), "01", "f0a204"})),
      compact_layout("held with its clock, settled written", newcomer(kMs, 300),
                     join({held, rest, "80d095ffbc31", "ac02"})),
      compact_layout("pending join", pending_join(),
                     join({hex_repeat("01", 16), hex_repeat("02", 32), hex_repeat("03", 16),
                           hex_repeat("04", 32), "80d095ffbc31"})),
  };
  check_rows(rows);
}

TEST(ServerLayoutTest, ServerRecordRefusals) {
  const std::string record = hex_encode(encode_compact(newcomer(300, 0)));
  // A default that is written out is refused, so one record has only one encoding. In the "log
  // request 3" row the first six zero bytes are no state, no entries, not collecting, nothing
  // held, not joined and no log source; the seventh byte is the request state, whose valid value
  // kSent is 2.
  const std::vector<CompactRefusal> rows = {
      compact_refusal<ServerRecord>("a newcomer's record", record, "ok"),
      compact_refusal<ServerRecord>("settled through written equal to its default", record + "00",
                                    "InvalidValue"),
      compact_refusal<ServerRecord>("log request 3", "0000000000000300", "InvalidValue"),
      compact_refusal<QueuedServerMessage>(
          "message index 5", join({"ac02", hex_repeat("01", 32), hex_repeat("02", 16), "05"}),
          "InvalidValue"),
      compact_refusal<PendingJoin>("secret cut short",
                                   join({hex_repeat("01", 16), hex_repeat("02", 32),
                                         hex_repeat("03", 16), hex_repeat("04", 31)}),
                                   "EndOfInput"),
  };
  check_refusals(rows);
}

// The token's two bytes encode as 02dead: a length, then the bytes. The message index before it is
// also 02, so the envelope ends in 02 02 de ad.
TrustEnvelope token_envelope() {
  return TrustEnvelope{key(1), key(2), key(3), kMs, trust_message::Token{Bytes{0xde, 0xad}}};
}
Capability capability() {
  // The V6 address names only four bytes and the other twelve are zero. It comes first although
  // its index is 1 and V4's is 0, which shows that addresses keep their given order. Port 65535 is
  // the largest u16 and takes three varint bytes, ffff03.
  EndpointAddr first{key(9),
                     {socket_address::V6{{0x20, 0x01, 0x0d, 0xb8}, 300},
                      socket_address::V4{{192, 0, 2, 1}, 65535}}};
  EndpointAddr second{key(10), {socket_address::V4{{10, 0, 0, 1}, 1}}};
  return Capability{key(1), key(2), CapabilityKind::kDirectLink, kMs, id(4), {first, second}};
}

TEST(ServerLayoutTest, TrustRecords) {
  // sender, sender_x25519_key, recipient, sent_at_ms, message 2 (Token)
  const std::string envelope = join({hex_repeat("01", 32), hex_repeat("02", 32),
                                     hex_repeat("03", 32), "80d095ffbc31", "02", "02dead"});
  // The capability kind is written as 00 and cannot take a later index, since TrustRefusals shows
  // 1 being refused.
  const std::vector<StoredLayout> rows = {
      compact_layout("envelope with a token", token_envelope(), envelope),
      compact_layout("signed envelope", SignedTrustEnvelope{token_envelope(), key(5), sig(6)},
                     join({envelope, hex_repeat("05", 32), hex_repeat("06", 64)})),
      compact_layout(
          "signed capability", SignedCapability{capability(), key(7), sig(8)},
          join({hex_repeat("01", 32), hex_repeat("02", 32), "00", "80d095ffbc31",
                hex_repeat("04", 16), "02",
                // an endpoint with an IPv6 and an IPv4 address
                hex_repeat("09", 32), "02", "01", "20010db8", hex_repeat("00", 12), "ac02",  //
                "00", "c0000201", "ffff03",
                // an endpoint with one IPv4 address
                hex_repeat("0a", 32), "01", "00", "0a000001", "01",
                // signer, signature
                hex_repeat("07", 32), hex_repeat("08", 64)})),
  };
  check_rows(rows);
}

TEST(ServerLayoutTest, TrustRefusals) {
  // The sending time is the single byte 05 here, so the message index comes straight after this
  // prefix.
  const std::string head =
      join({hex_repeat("01", 32), hex_repeat("02", 32), hex_repeat("03", 32), "05"});
  // ffff04 is 127 + (127 << 7) + (4 << 14) = 81'919, above the u16 limit of 65'535. The token row
  // claims three bytes and supplies two.
  const std::vector<CompactRefusal> rows = {
      compact_refusal<TrustEnvelope>("token longer than the input", join({head, "02", "03dead"}),
                                     "EndOfInput"),
      compact_refusal<TrustEnvelope>("message index 4", join({head, "04"}), "InvalidValue"),
      compact_refusal<EndpointAddr>("port past u16",
                                    join({hex_repeat("09", 32), "01", "00", "0a000001", "ffff04"}),
                                    "VarintOverflow"),
      compact_refusal<Capability>(
          "kind 1", join({hex_repeat("01", 32), hex_repeat("02", 32), "01"}), "InvalidValue"),
  };
  check_refusals(rows);
}

TEST(ServerLayoutTest, RelayRefusalRefusals) {
  // 0x11 is 17, the highest code accepted, and 0x12 is the first one refused; together they pin
  // the bound from both sides. 0f is a valid code, so that row fails only on its text, as the byte
  // ff never occurs in UTF-8.
  const std::vector<CompactRefusal> rows = {
      compact_refusal<RelayErrorBody>("the largest code", join({"11", "026869"}), "ok"),
      compact_refusal<RelayErrorBody>("code 18", join({"12", "00"}), "InvalidValue"),
      compact_refusal<RelayErrorBody>("message not UTF-8", join({"0f", "01ff"}), "BadUtf8"),
  };
  check_refusals(rows);
}

}  // namespace
}  // namespace orv::records
