/*
 * Pins the exact bytes of the server records and the refusals of their decoders. Expected
 * encodings are spelt as hex, mostly from repeated fill bytes so that a field can be found by its
 * value, and then compared with what the encoder writes. A change to a field's order, width or tag
 * therefore breaks a literal here even where a round trip would still pass. Signed invites come
 * from fixed seeds, and many refusals are compared by error name, which also holds the order in
 * which a decoder makes its checks.
 */
#include <gtest/gtest.h>

#include "core/records/base64.h"
#include "core/records/server_records.h"
#include "core/records/signing.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

// Uses the compact form, so no version byte leads the hex; literals compared with to_versioned()
// start with an extra 01.
template <typename T>
std::string hex_of(const T& record) {
  return hex_encode(encode_compact(record));
}
// The count is of bytes, not hex digits: rep("07", 16) is 32 characters long.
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
// The seed is 32 copies of `fill`, so a fill gives the same key pair on each run.
crypto::Ed25519KeyPair signer(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}

TEST(ServerOpTest, Layouts) {
  struct Case {
    const char* why;
    ServerOpKind kind;
    std::string hex;  // after server and prev_head
  };
  // A row starts with the kind's one-byte index. An optional is 00 when absent and 01 plus its
  // value when present, so a limit of 0 ("0100") stays distinct from no limit ("00"). Integers go
  // out in groups of seven bits, low group first, with the high bit set while more follow: 255 is
  // ff 01 and 256 is 80 02.
  const Case cases[] = {
      {"create", server_op::Create{"hi", id(7)}, "00" "026869" + rep("07", 16)},
      {"channel without parent", server_op::CreateChannel{id(1), std::nullopt, "c", ChannelKind::kVoice, true},
       "01" + rep("01", 16) + "00" "0163" "01" "01"},
      {"channel with parent", server_op::CreateChannel{id(1), id(2), "c", ChannelKind::kScreen, false},
       "01" + rep("01", 16) + "01" + rep("02", 16) + "0163" "02" "00"},
      {"admit without limit", server_op::Admit{key(3), key(4), std::nullopt},
       "0e" + rep("03", 32) + rep("04", 32) + "00"},
      {"admit with limit 0", server_op::Admit{key(3), key(4), 0u},
       "0e" + rep("03", 32) + rep("04", 32) + "0100"},
      {"override", server_op::SetOverride{id(1), id(2), 255, 256},
       "08" + rep("01", 16) + rep("02", 16) + "ff01" "8002"},
      {"add emoji", server_op::AddEmoji{id(5), "e", true, false, key(6)},
       "0f" + rep("05", 16) + "0165" "01" "00" + rep("06", 32)},
      {"remove emoji", server_op::RemoveEmoji{id(5)}, "10" + rep("05", 16)},
      {"ban", server_op::Ban{key(8)}, "0a" + rep("08", 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The zero id and key give the 16 + 32 = 48 zero bytes that stand before the kind in each
    // expected string.
    ServerOp op{id(0), key(0), c.kind};
    EXPECT_EQ(hex_of(op), rep("00", 48) + c.hex);
    auto back = ServerOp::from_versioned(op.to_versioned());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back.value() == op);
  }
  // Hex 11 is 17, one past RemoveEmoji's index of 0x10.
  EXPECT_FALSE(ServerOp::from_versioned(unhex("01" + rep("00", 48) + "11")).has_value())
      << "kind index 17";
  // Here 01 is CreateChannel, followed by its id, no parent, the name "c", kind 03 and private 00.
  // Only the kind byte is out of range, since kScreen is 02.
  EXPECT_FALSE(
      ServerOp::from_versioned(unhex("01" + rep("00", 48) + "01" + rep("01", 16) + "00" "0163" "03" "00"))
          .has_value())
      << "channel kind 3";
}

TEST(ServerOpTest, InvitesAndLogEntries) {
  ServerInvite inv{id(1), key(2), "https://r", 9, std::nullopt, id(3), key(4)};
  std::string no_limit = hex_of(inv);
  EXPECT_EQ(no_limit, rep("01", 16) + rep("02", 32) + "0968747470733a2f2f72" "09" "00" +
                          rep("03", 16) + rep("04", 32));
  // A limit of 0 must stay a limit. The 9 before it is followed by 01 for "present" and 00 for the
  // value, giving 090100, while the unlimited invite has 0900 and then the 03 bytes of the next
  // id.
  inv.max_uses = 0;
  EXPECT_NE(hex_of(inv), no_limit);
  EXPECT_NE(hex_of(inv).find("090100"), std::string::npos);

  auto author = signer(1);
  ServerLogEntry e{5, sign_server_op(ServerOp{id(1), key(2), server_op::Kick{key(3)}}, author)};
  e.seq = 6;  // the entry seq is not signed
  EXPECT_TRUE(verify_server_op(e.op, author.public_key()).has_value());
  CompactWriter w;
  // The same entry goes in twice to show that the list keeps duplicates and that the reader
  // returns both.
  write_log_entries(w, {e, e});
  CompactReader r(w.data());
  auto back = read_log_entries(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value().size(), 2u);
  EXPECT_TRUE(back.value()[1] == e);
}

TEST(InviteTokenTest, RoundTripAndRefusals) {
  auto issuer = signer(2);
  auto signed_invite =
      sign_server_invite(ServerInvite{id(1), key(2), "https://relay.example", 100, 3u, id(4), key(5)},
                         issuer);
  std::string token = encode_invite_token(signed_invite);
  auto back = decode_invite_token(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == signed_invite);
  EXPECT_TRUE(verify_server_invite(back.value(), issuer.public_key()).has_value());

  // Flattens the two error levels into one string. The "Record:" prefix separates a fault found in
  // the decoded bytes from one found in the token text or its size.
  auto failure = [](std::string_view t) {
    auto r = decode_invite_token(t);
    if (r.has_value()) return std::string("ok");
    switch (r.error().kind) {
      case InviteTokenError::kEmpty:
        return std::string("Empty");
      case InviteTokenError::kTooLong:
        return std::string("TooLong");
      case InviteTokenError::kBadBase64:
        return std::string("BadBase64");
      case InviteTokenError::kRecord:
        return "Record:" + to_string(r.error().record);
    }
    return std::string("?");
  };
  // The altered bytes are encoded to base64 again below, so the text is well formed and the
  // refusal has to come from the record decoder.
  Bytes v2 = signed_invite.to_versioned();
  v2[0] = 2;
  Bytes extra = signed_invite.to_versioned();
  extra.push_back(0);
  std::string unpadded = token;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    const char* why;
    std::string token;
    std::string want;
  };
  // The limit is 1024 bytes, which take 342 groups of four, or 1368 characters. 1025 bytes also
  // take 1368, so text length alone cannot refuse them and the byte count must be checked too;
  // 1372 is the next possible length. Bytes(1025, 1) is no valid invite either, so TooLong also
  // shows that size is judged before the record.
  const Case cases[] = {
      {"empty", "", "Empty"},
      {"too long", std::string(1372, 'A'), "TooLong"},
      {"1025 bytes", base64_encode(Bytes(1025, 1)), "TooLong"},
      {"another version", base64_encode(v2), "Record:UnsupportedVersion(2)"},
      {"bytes after the record", base64_encode(extra), "Record:Malformed"},
      {"URL-safe alphabet", std::string("-_") + token.substr(2), "BadBase64"},
      {"white space", " " + token, "BadBase64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failure(c.token), c.want);
  }
  // This invite is 218 bytes when versioned, which leaves 2 over after division by 3, so the token
  // ends in one '='. An invite whose size divides by 3 would have no padding to strip, and the row
  // would then be meaningless.
  if (unpadded != token) {
    EXPECT_EQ(failure(unpadded), "BadBase64") << "padding is required";
  }
}

TEST(Base64Test, StrictPaddedStandard) {
  struct Case {
    const char* bytes_hex;
    const char* text;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, so the last row covers both '+'
  // and '/'.
  const Case cases[] = {{"", ""}, {"66", "Zg=="}, {"666f", "Zm8="}, {"666f6f", "Zm9v"},
                        {"fbff", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(unhex(c.bytes_hex)), c.text);
    auto d = base64_decode(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(hex_encode(*d), c.bytes_hex);
  }
  // "Zh==" and "Zm9=" have good length and padding but set bits that no output byte uses: 'h' is
  // 33 where 'g' is 32, and '9' is 61 where '8' is 60. Taking them would give one byte string
  // several texts.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

// Fills the same entries in the order 1, 2, 3 or 3, 2, 1, so two states differ only in insertion
// history. For i = 2 both role inserts are id(2), and the set keeps one.
ServerState build_state(bool reverse) {
  ServerState s;
  s.id = id(1);
  s.owner = key(2);
  s.name = "srv";
  std::vector<int> order{1, 2, 3};
  if (reverse) std::reverse(order.begin(), order.end());
  for (int i : order) {
    auto b = static_cast<uint8_t>(i);
    s.channels[id(b)] = ServerChannel{"c", ChannelKind::kText, std::nullopt, false};
    s.roles[id(b)] = ServerRole{"r", b};
    s.member_roles[key(b)].insert(id(static_cast<uint8_t>(4 - i)));
    s.member_roles[key(b)].insert(id(b));
    s.overrides[{id(b), id(static_cast<uint8_t>(4 - i))}] = RoleOverride{b, 0};
    s.banned.insert(key(b));
    s.pins[id(b)].insert(id(b));
    s.admissions[key(b)].insert(key(b));
    s.emoji[id(b)] = CustomEmojiEntry{"e", false, true, key(b)};
  }
  s.last_seq = 9;
  s.head = key(7);
  s.recent_heads = {key(7)};
  // Each of the three keys has one admission, so the total is 3.
  s.admission_total = order.size();  // what a decode counts
  return s;
}

TEST(ServerStateTest, CanonicalBytes) {
  ServerState empty;
  // An empty collection encodes as a single 00 count. After the name come eight of these, then
  // last_seq as 00, the 32-byte head and the 00 count of recent_heads.
  empty.name = "n";
  EXPECT_EQ(hex_of(empty), rep("00", 16) + rep("00", 32) + "016e" + rep("00", 8) + "00" +
                               rep("00", 32) + "00");
  ServerState a = build_state(false);
  ServerState b = build_state(true);
  EXPECT_EQ(a.to_versioned(), b.to_versioned()) << "insertion order does not matter";
  auto back = ServerState::from_versioned(a.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == a);
  // A channel's fields are name, kind, parent, private.
  ServerChannel ch{"c", ChannelKind::kVoice, id(3), true};
  // The parent follows the kind here, whereas the CreateChannel op writes it before the name.
  EXPECT_EQ(hex_of(ch), "0163" "01" "01" + rep("03", 16) + "01");
}

// Role and override keys that differ only past their first eight bytes, or
// only in a byte's high bit, still encode in ascending byte order.
TEST(ServerStateTest, RolesAndOverridesInByteOrder) {
  // Sixteen zero bytes apart from the value `v` at position `i`.
  auto at = [](size_t i, uint8_t v) {
    Id16 x{};
    x[i] = v;
    return x;
  };
  // In unsigned byte order the roles are rb, rd, ra, rc, and c2 sorts before c1. Comparing only
  // eight bytes would make ra, rb and rd equal, and comparing signed bytes would put the 0x80 of
  // ra before the 0x01 of rd.
  const Id16 ra = at(8, 0x80), rb = at(15, 0x01), rc = at(0, 0x01), rd = at(8, 0x01);
  const Id16 c1 = at(0, 0x02), c2 = at(7, 0xFF);
  ServerState s;
  s.name = "n";
  s.roles[ra] = ServerRole{"r", 1};
  s.roles[rb] = ServerRole{"r", 2};
  s.roles[rc] = ServerRole{"r", 3};
  s.roles[rd] = ServerRole{"r", 4};
  s.overrides[{c1, ra}] = RoleOverride{1, 0};
  s.overrides[{c2, rc}] = RoleOverride{0, 2};
  s.overrides[{c1, rb}] = RoleOverride{3, 4};
  // The closing numbers read 2, 4, 1, 3, which is the sorted order of roles that were inserted as
  // 1, 2, 3, 4.
  const std::string roles = "04" + rep("00", 15) + "01" "0172" "02" +   //
                            rep("00", 8) + "01" + rep("00", 7) + "0172" "04" +  //
                            rep("00", 8) + "80" + rep("00", 7) + "0172" "01" +  //
                            "01" + rep("00", 15) + "0172" "03";
  // Sorted by the first id and then by the second: (c2, rc), (c1, rb), (c1, ra).
  const std::string overrides = "03" + rep("00", 7) + "ff" + rep("00", 8) + "01" + rep("00", 15) + "00" "02" +  //
                                "02" + rep("00", 15) + rep("00", 15) + "01" "03" "04" +                      //
                                "02" + rep("00", 15) + rep("00", 8) + "80" + rep("00", 7) + "01" "00";
  EXPECT_EQ(hex_of(s), rep("00", 48) + "016e" "00" + roles + "00" + overrides + rep("00", 4) + "00" +
                           rep("00", 32) + "00");
  auto back = ServerState::from_versioned(s.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == s);
}

TEST(ServerStateTest, RecentHeadsKeep256) {
  ServerState s;
  // 257 heads overfill the list by one, so head 0 drops out. The counter is spread over two bytes
  // because 256 would otherwise repeat the bytes of head 0.
  for (int i = 0; i < 257; ++i) {
    Key32 h{};
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    s.advance_head(h);
  }
  ASSERT_EQ(s.recent_heads.size(), 256u);
  EXPECT_EQ(s.recent_heads.front()[0], 1) << "the second-oldest head";
  EXPECT_EQ(s.recent_heads.back(), s.head);
}

TEST(ServerMessageTest, LogPiecesAndVariants) {
  // 85 entries split as 40 + 40 + 5. first_index counts positions from 0, while seq starts at 1
  // here.
  std::vector<ServerLogEntry> log(85);
  for (size_t i = 0; i < log.size(); ++i) log[i].seq = i + 1;
  auto pieces = split_log_into_pieces(key(9), log);
  ASSERT_EQ(pieces.size(), 3u);
  const uint32_t first[] = {0, 40, 80};
  const size_t sizes[] = {40, 40, 5};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].first_index, first[i]);
    EXPECT_EQ(pieces[i].entries.size(), sizes[i]);
    EXPECT_EQ(pieces[i].last, i == 2);
    EXPECT_EQ(pieces[i].recipient, key(9));
  }
  EXPECT_TRUE(split_log_into_pieces(key(9), {}).empty()) << "an empty log has nothing to send";

  ServerMessage piece{server_message::LogPiece{pieces[2]}};
  auto back = ServerMessage::from_versioned(piece.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == piece);
  // pieces[2] is the last piece, so its final byte is 01; a flag byte of 2 must be refused and not
  // read as true.
  Bytes bad_last = piece.to_versioned();
  bad_last.back() = 2;
  EXPECT_EQ(to_string(ServerMessage::from_versioned(bad_last).error()), "Malformed");
  EXPECT_FALSE(ServerMessage::from_versioned(unhex("0105")).has_value()) << "index 5";

  ServerMessage req{server_message::LogRequest{key(3)}};
  EXPECT_EQ(hex_encode(req.to_versioned()), "0104" + rep("03", 32));
  ServerMessage delivery{server_message::Delivery{
      id(1), key(2), OutboxItem{id(3), id(4), group_kind::Kind1{}, "g", 0, 0, {}}}};
  // After version 01 and variant 02 come the id and key, then the item: two ids, group kind 01,
  // the name "g" and three 00 bytes for both zeros and the empty list.
  EXPECT_EQ(hex_encode(delivery.to_versioned()),
            "0102" + rep("01", 16) + rep("02", 32) + rep("03", 16) + rep("04", 16) + "01" "0167" "00" "00" "00");
  ServerMessage room{server_message::Room{
      RoomOp{Stamp{1, 2, id(5)}, id(6), key(7), room_op::Delete{id(8)}}}};
  EXPECT_EQ(hex_encode(room.to_versioned()),
            "0101" "01" "02" + rep("05", 16) + rep("06", 16) + rep("07", 32) + "02" + rep("08", 16));
  auto r = ServerMessage::from_versioned(room.to_versioned());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r.value() == room);
}

// One change from a valid message per row; the decoder either takes the
// bytes whole or names why not.
TEST(ServerMessageTest, DecodingTakesExactlyOneVersionedMessage) {
  const std::string asker = rep("0a", 32);
  const std::string request = "0104" + asker;
  ASSERT_EQ(unhex(request).size(), 34u) << "version, index, the asker";
  EXPECT_EQ(hex_encode(ServerMessage{server_message::LogRequest{key(0x0a)}}.to_versioned()), request);
  // A piece for the asker, no entries: recipient, first_index, count, last.
  const std::string piece = "0103" + asker;
  struct Case {
    const char* why;
    std::string hex;
    const char* want;  // "ok" or the error
  };
  // A 32-bit index takes at most five bytes: four carry 28 bits, which leaves 4 for the fifth.
  // ffffffff0f is thus 4294967295, and a fifth byte of 10 would set bit 32. Taking away two hex
  // digits removes one byte.
  const Case cases[] = {
      {"a log request", request, "ok"},
      {"nothing", "", "Empty"},
      {"version byte 0", "0004" + asker, "UnsupportedVersion(0)"},
      {"version byte 2", "0204" + asker, "UnsupportedVersion(2)"},
      {"variant index 5", "0105" + asker, "Malformed"},
      {"one byte over", request + "00", "Malformed"},
      {"one byte short", request.substr(0, request.size() - 2), "Malformed"},
      {"a last piece", piece + "00" "00" "01", "ok"},
      {"a last byte of 2", piece + "00" "00" "02", "Malformed"},
      {"the largest first index", piece + "ffffffff0f" "00" "00", "ok"},
      {"a fifth index byte above 15", piece + "ffffffff10" "00" "00", "Malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = ServerMessage::from_versioned(unhex(c.hex));
    EXPECT_EQ(got.has_value() ? std::string("ok") : to_string(got.error()), c.want);
    if (got.has_value()) {
      EXPECT_EQ(hex_encode(got->to_versioned()), c.hex) << "encodes back to the same bytes";
    }
  }
}

TEST(InviteTokenTest, ByteFormRefusalsInOrder) {
  auto issuer = signer(2);
  auto sized = [&](size_t total) {
    // 1 version byte, 16 + 32 + url (length byte(s) and text) + 1 + 2
    // (max_uses 3) + 16 + 32, then 32 + 64.
    ServerInvite inv{id(1), key(2), "", 100, 3u, id(4), key(5)};
    // `fixed` is 197 and includes one length byte for the empty URL. For a total of 1024 the URL
    // gets 1024 - 197 - 1 = 826 characters, the extra 1 being its second length byte. That holds
    // for URLs of 128 to 16383 characters, so `total` must be at least 326.
    const size_t fixed = versioned_size(sign_server_invite(inv, issuer));
    inv.relay_url = std::string(total - fixed - 1, 'u');  // two length bytes from here on
    auto s = sign_server_invite(inv, issuer);
    EXPECT_EQ(s.to_versioned().size(), total);
    return s.to_versioned();
  };
  const Bytes exact = sized(1024);
  const Bytes over = sized(1025);
  Bytes v2 = exact;
  v2[0] = 2;
  // Carries two faults at once; Malformed instead of UnsupportedVersion(2) shows which check runs
  // first.
  Bytes over_v2 = over;
  over_v2[0] = 2;
  // 1023 bytes plus one make 1024, within the limit, so this refusal is due to the leftover byte
  // and not to size.
  Bytes trailing = sized(1023);
  trailing.push_back(0);
  struct Case {
    const char* why;
    Bytes bytes;
    std::string want;
  };
  const Case cases[] = {
      {"exactly 1024", exact, "ok"},
      {"1025 with a valid invite", over, "Malformed"},
      {"size is looked at before the version", over_v2, "Malformed"},
      {"empty", {}, "Empty"},
      {"version 2", v2, "UnsupportedVersion(2)"},
      {"cut short", Bytes(exact.begin(), exact.end() - 1), "Malformed"},
      {"a byte left over", trailing, "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = decode_invite_token_bytes(c.bytes);
    EXPECT_EQ(r.has_value() ? std::string("ok") : to_string(r.error()), c.want);
  }
}

TEST(HeldChannelPostTest, LayoutAndExactRead) {
  RoomOp post;
  post.stamp = Stamp{5, 6, id(7)};
  post.room = id(8);
  post.author = key(9);
  post.kind = room_op::Message{Bytes{0x61}, std::nullopt, {}};
  // 300 is 2 * 128 + 44, written ac 02, and 1000 is 7 * 128 + 104, written e8 07. The post follows
  // the last key directly, with no length or version byte of its own.
  HeldChannelPost h{300, 1000, key(1), id(2), key(3), post};
  EXPECT_EQ(hex_encode(h.to_versioned()),
            "01" "ac02" "e807" + rep("01", 32) + rep("02", 16) + rep("03", 32) + hex_encode(encode_compact(post)));
  auto back = HeldChannelPost::from_versioned(h.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back.value() == h);
  Bytes extra = h.to_versioned();
  extra.push_back(0);
  EXPECT_FALSE(HeldChannelPost::from_versioned(extra).has_value());
}

}  // namespace
}  // namespace orv::records
