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
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

std::string rep(const char* hex_byte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hex_byte;
  return s;
}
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
Signature sig(uint8_t b) {
  Signature s;
  s.fill(b);
  return s;
}

// join concatenates hex pieces, written one field to a piece.
std::string join(std::initializer_list<std::string> pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}
std::string cut_last(const std::string& hex) { return hex.substr(0, hex.size() - 2); }

// 1'700'000'000'000 is a six-byte varint, 70'000 three bytes, 300 two.
constexpr uint64_t kMs = 1'700'000'000'000;

// Known is one known-answer row: the value's encoding as hex, whether the
// known bytes decode (using every byte) to a value equal to it, and the
// known bytes.
struct Known {
  const char* why;
  std::string got;
  bool decodes_back;
  std::string want;
};

template <typename T>
Known known(const char* why, const T& value, std::string want) {
  const Bytes in = unhex(want);
  auto back = decode_whole<T>(in);
  const bool same = back.has_value() && back.value() == value;
  return {why, hex_encode(encode_compact(value)), same, std::move(want)};
}

void check(std::span<const Known> rows) {
  for (const Known& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.got, row.want);
    EXPECT_TRUE(row.decodes_back) << "the known bytes decode to the value";
  }
}

// Refused is one refusal row: what decoding the bytes as a compact body
// gives ("ok", "trailing", or the reader's error).
struct Refused {
  const char* why;
  std::string got;
  const char* want;
};

template <typename T>
Refused refused(const char* why, const std::string& hex, const char* want) {
  const Bytes in = unhex(hex);
  CompactReader r(in);
  auto v = T::decode(r);
  std::string got = !v.has_value() ? compact_error_name(v.error()) : r.at_end() ? "ok" : "trailing";
  return {why, std::move(got), want};
}

void check(std::span<const Refused> rows) {
  for (const Refused& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.got, row.want);
  }
}

ServerOp pin_op() { return ServerOp{id(0x21), key(0x22), server_op::Pin{id(0x23), id(0x24)}}; }
SignedServerOp signed_pin_op() { return SignedServerOp{pin_op(), key(0x25), sig(0x26)}; }
ServerLogEntry log_entry() { return ServerLogEntry{300, signed_pin_op()}; }
ServerInvite invite() {
  return ServerInvite{id(1), key(2), "https://relay.example", kMs, 70'000u, id(3), key(4)};
}

// The known bytes of pin_op (server, prev_head, kind 12 Pin, channel,
// message), signed_pin_op and log_entry.
std::string pin_hex() {
  return join({rep("21", 16), rep("22", 32), "0c", rep("23", 16), rep("24", 16)});
}
std::string signed_pin_hex() { return join({pin_hex(), rep("25", 32), rep("26", 64)}); }
std::string entry_hex() { return join({"ac02", signed_pin_hex()}); }

TEST(ServerLayoutTest, ServerOperations) {
  // "https://relay.example"
  const std::string url = join({"15", "68747470733a2f2f72656c61792e6578616d706c65"});
  const std::string inv = join({rep("01", 16), rep("02", 32), url, "80d095ffbc31", "01", "f0a204",
                                rep("03", 16), rep("04", 32)});
  const Known rows[] = {
      known("create channel",
            server_op::CreateChannel{id(1), id(2), "voz", ChannelKind::kScreen, true},
            join({rep("01", 16), "01", rep("02", 16), "03766f7a", "02", "01"})),
      known("rename channel", server_op::RenameChannel{id(3), "général"},
            join({rep("03", 16), "0967c3a96ec3a972616c"})),
      known("delete channel", server_op::DeleteChannel{id(4)}, rep("04", 16)),
      known("create role", server_op::CreateRole{id(5), "mod", 0x12345},
            join({rep("05", 16), "036d6f64", "c5c604"})),
      known("set role permissions", server_op::SetRolePermissions{id(6), 300},
            join({rep("06", 16), "ac02"})),
      known("assign role", server_op::AssignRole{key(7), id(8)},
            join({rep("07", 32), rep("08", 16)})),
      known("unassign role", server_op::UnassignRole{key(9), id(10)},
            join({rep("09", 32), rep("0a", 16)})),
      known("kick", server_op::Kick{key(11)}, rep("0b", 32)),
      known("unban", server_op::Unban{key(12)}, rep("0c", 32)),
      known("pin", server_op::Pin{id(13), id(14)}, join({rep("0d", 16), rep("0e", 16)})),
      known("unpin", server_op::Unpin{id(15), id(16)}, join({rep("0f", 16), rep("10", 16)})),
      known("admit", server_op::Admit{key(17), key(18), 70'000u},
            join({rep("11", 32), rep("12", 32), "01", "f0a204"})),
      known("add emoji", server_op::AddEmoji{id(19), "party", true, true, key(20)},
            join({rep("13", 16), "057061727479", "01", "01", rep("14", 32)})),
      known("operation", pin_op(), pin_hex()),
      known("signed operation: body, signer, signature", signed_pin_op(), signed_pin_hex()),
      known("log entry: seq, signed operation", log_entry(), entry_hex()),
      known("invite", invite(), inv),
      known("signed invite", SignedServerInvite{invite(), key(5), sig(6)},
            join({inv, rep("05", 32), rep("06", 64)})),
  };
  check(rows);
}

TEST(ServerLayoutTest, ServerOperationRefusals) {
  const std::string admit = join({rep("11", 32), rep("12", 32)});
  const Refused rows[] = {
      refused<server_op::Admit>("admit: option tag 2", join({admit, "02"}), "BadOptionTag"),
      refused<server_op::Admit>("admit: limit cut short", join({admit, "01", "f0a2"}),
                                "EndOfInput"),
      refused<server_op::CreateRole>("role: permissions past u32",
                                     join({rep("05", 16), "00", "ffffffff10"}), "VarintOverflow"),
      refused<ServerInvite>("invite: url not UTF-8", join({rep("01", 16), rep("02", 32), "01ff"}),
                            "BadUtf8"),
      refused<SignedServerOp>("signed operation: signature cut short",
                              cut_last(hex_encode(encode_compact(signed_pin_op()))), "EndOfInput"),
  };
  check(rows);
}

ServerState full_state() {
  ServerState s;
  s.id = id(1);
  s.owner = key(2);
  s.name = "srv";
  s.channels[id(3)] = ServerChannel{"c", ChannelKind::kVoice, id(4), true};
  s.roles[id(5)] = ServerRole{"r", 300};
  s.member_roles[key(6)] = {id(7), id(5)};
  s.overrides[{id(3), id(5)}] = RoleOverride{1, 300};
  s.banned = {key(8)};
  s.pins[id(3)] = {id(9)};
  s.admissions[key(10)] = {key(12), key(11)};
  s.emoji[id(13)] = CustomEmojiEntry{"e", true, false, key(14)};
  s.last_seq = 300;
  s.head = key(15);
  s.recent_heads = {key(16), key(15)};
  s.admission_total = 2;  // counted on decode
  return s;
}
ServerLogPiece full_piece() { return ServerLogPiece{key(1), 300, {log_entry()}, true}; }

TEST(ServerLayoutTest, ServerState) {
  const std::string piece = join({rep("01", 32), "ac02", "01", entry_hex(), "01"});
  const Known rows[] = {
      known("role", ServerRole{"mod", 70'000}, join({"036d6f64", "f0a204"})),
      known("role override", RoleOverride{300, 70'000}, join({"ac02", "f0a204"})),
      known("state", full_state(),
            join({rep("01", 16), rep("02", 32), "03737276",
                  // channels: name, kind 1, parent, private
                  "01", rep("03", 16), "0163", "01", "01", rep("04", 16), "01",
                  // roles, member_roles
                  "01", rep("05", 16), "0172", "ac02",  //
                  "01", rep("06", 32), "02", rep("05", 16), rep("07", 16),
                  // overrides: (channel, role) -> allow, deny
                  "01", rep("03", 16), rep("05", 16), "01", "ac02",
                  // banned, pins, admissions
                  "01", rep("08", 32),  //
                  "01", rep("03", 16), "01", rep("09", 16), "01", rep("0a", 32), "02",
                  rep("0b", 32), rep("0c", 32),
                  // emoji: shortcode, animated, sticker, blob
                  "01", rep("0d", 16), "0165", "01", "00", rep("0e", 32),
                  // last_seq, head, recent_heads
                  "ac02", rep("0f", 32), "02", rep("10", 32), rep("0f", 32)})),
      known("log piece", full_piece(), piece),
      known("message 0: operation", ServerMessage{server_message::Op{signed_pin_op()}},
            join({"00", signed_pin_hex()})),
      known("message 3: log piece", ServerMessage{server_message::LogPiece{full_piece()}},
            join({"03", piece})),
  };
  check(rows);
}

TEST(ServerLayoutTest, ServerStateRefusals) {
  const std::string state = hex_encode(encode_compact(full_state()));
  const std::string channel = join({rep("01", 16), rep("02", 32), "03737276", "01", rep("03", 16)});
  const Refused rows[] = {
      refused<ServerState>("the whole state", state, "ok"),
      refused<ServerState>("channel kind 3", join({channel, "0163", "03"}), "InvalidValue"),
      refused<ServerState>("private byte 2", join({channel, "0163", "01", "00", "02"}), "BadBool"),
      refused<ServerState>("cut short", cut_last(state), "EndOfInput"),
      refused<ServerLogPiece>("entry count past the input",
                              join({rep("01", 32), "00", "ffffffff0f"}), "EndOfInput"),
      refused<ServerMessage>("message index 5", "05", "InvalidValue"),
  };
  check(rows);
}

QueuedServerMessage queued() {
  return QueuedServerMessage{300, key(1), id(2), ServerMessage{server_message::LogRequest{key(3)}}};
}
ServerRecord full_record() {
  ServerRecord s;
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
  s.settled_through = 3;
  return s;
}
// A newcomer's record (no state, so settled through 0 when nothing
// follows) holding one message, with the held clock and settled_through as
// given.
ServerRecord newcomer(std::optional<uint64_t> held_since, uint64_t settled) {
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
  p.reply_secret = SecretArray<32>::from(Bytes(32, 4));
  p.created_at_ms = kMs;
  return p;
}

TEST(ServerLayoutTest, ServerRecords) {
  // seq, sender, sender_device, message 4 (LogRequest)
  const std::string q = join({"ac02", rep("01", 32), rep("02", 16), "04", rep("03", 32)});
  // no state, no collected entries, not collecting, one held message
  const std::string held = join({"00", "00", "00", "01", q});
  // not joined, no log source, log request 0, not requested
  const std::string rest = join({"00", "00", "00", "00"});
  const Known rows[] = {
      known("queued message", queued(), q),
      known("record with every field", full_record(),
            join({// a state of name "s", last_seq 5
                  "01", rep("00", 48), "0173", rep("00", 8), "05", rep("00", 32), "00", "01",
                  entry_hex(), "01", rep("41", 32), "01", q, "01", "01", rep("42", 32), "02", "01",
                  "80d095ffbc31",
                  // held_since_ms, settled_through
                  "ac02", "03"})),
      known("held with its clock, settled through the default", newcomer(300, 0),
            join({held, rest, "ac02"})),
      known("held, clock not started, settled written", newcomer(std::nullopt, 70'000),
            join({held, rest, rep("ff", 9), "01", "f0a204"})),
      known("held with its clock, settled written", newcomer(kMs, 300),
            join({held, rest, "80d095ffbc31", "ac02"})),
      known("pending join", pending_join(),
            join({rep("01", 16), rep("02", 32), rep("03", 16), rep("04", 32), "80d095ffbc31"})),
  };
  check(rows);
}

TEST(ServerLayoutTest, ServerRecordRefusals) {
  const std::string record = hex_encode(encode_compact(newcomer(300, 0)));
  const Refused rows[] = {
      refused<ServerRecord>("a newcomer's record", record, "ok"),
      refused<ServerRecord>("settled through written equal to its default", record + "00",
                            "InvalidValue"),
      refused<ServerRecord>("log request 3", "0000000000000300", "InvalidValue"),
      refused<QueuedServerMessage>(
          "message index 5", join({"ac02", rep("01", 32), rep("02", 16), "05"}), "InvalidValue"),
      refused<PendingJoin>("secret cut short",
                           join({rep("01", 16), rep("02", 32), rep("03", 16), rep("04", 31)}),
                           "EndOfInput"),
  };
  check(rows);
}

TrustEnvelope token_envelope() {
  return TrustEnvelope{key(1), key(2), key(3), kMs, trust_message::Token{Bytes{0xde, 0xad}}};
}
Capability capability() {
  EndpointAddr first{key(9),
                     {socket_address::V6{{0x20, 0x01, 0x0d, 0xb8}, 300},
                      socket_address::V4{{192, 0, 2, 1}, 65535}}};
  EndpointAddr second{key(10), {socket_address::V4{{10, 0, 0, 1}, 1}}};
  return Capability{key(1), key(2), CapabilityKind::kDirectLink, kMs, id(4), {first, second}};
}

TEST(ServerLayoutTest, TrustRecords) {
  // sender, sender_x25519_key, recipient, sent_at_ms, message 2 (Token)
  const std::string envelope =
      join({rep("01", 32), rep("02", 32), rep("03", 32), "80d095ffbc31", "02", "02dead"});
  const Known rows[] = {
      known("envelope with a token", token_envelope(), envelope),
      known("signed envelope", SignedTrustEnvelope{token_envelope(), key(5), sig(6)},
            join({envelope, rep("05", 32), rep("06", 64)})),
      known("signed capability", SignedCapability{capability(), key(7), sig(8)},
            join({rep("01", 32), rep("02", 32), "00", "80d095ffbc31", rep("04", 16), "02",
                  // an endpoint with an IPv6 and an IPv4 address
                  rep("09", 32), "02", "01", "20010db8", rep("00", 12), "ac02",  //
                  "00", "c0000201", "ffff03",
                  // an endpoint with one IPv4 address
                  rep("0a", 32), "01", "00", "0a000001", "01",
                  // signer, signature
                  rep("07", 32), rep("08", 64)})),
  };
  check(rows);
}

TEST(ServerLayoutTest, TrustRefusals) {
  const std::string head = join({rep("01", 32), rep("02", 32), rep("03", 32), "05"});
  const Refused rows[] = {
      refused<TrustEnvelope>("token longer than the input", join({head, "02", "03dead"}),
                             "EndOfInput"),
      refused<TrustEnvelope>("message index 4", join({head, "04"}), "InvalidValue"),
      refused<EndpointAddr>("port past u16",
                            join({rep("09", 32), "01", "00", "0a000001", "ffff04"}),
                            "VarintOverflow"),
      refused<Capability>("kind 1", join({rep("01", 32), rep("02", 32), "01"}), "InvalidValue"),
  };
  check(rows);
}

TEST(ServerLayoutTest, RelayRefusalRefusals) {
  const Refused rows[] = {
      refused<RelayErrorBody>("the largest code", join({"11", "026869"}), "ok"),
      refused<RelayErrorBody>("code 18", join({"12", "00"}), "InvalidValue"),
      refused<RelayErrorBody>("message not UTF-8", join({"0f", "01ff"}), "BadUtf8"),
  };
  check(rows);
}

}  // namespace
}  // namespace orv::records
