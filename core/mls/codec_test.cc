/*
 * Checks Reader and Writer against each other and against fixed bytes: variable-length integers,
 * length-prefixed vectors, fixed-width integers and presence bytes. Either hex input goes through
 * a Reader and the result is compared with a known value, or values go through a Writer and its
 * bytes are compared with a known string or a second Writer's output. The refusals matter as much
 * as the successes, since a length that is cut short or wider than needed must not decode.
 */
#include "core/mls/codec.h"

#include <gtest/gtest.h>

#include "testing/testdata.h"

namespace orv::mls {
namespace {

using orv::testing::unhex;

// Every published length header decodes to its length and encodes back to the
// same bytes.
TEST(CodecTest, DeserializationVectors) {
  auto cases = orv::testing::read_json("mls/deserialization.json");
  // An empty list would let the loop below pass without checking a single header.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string header = c["vlbytes_header"];
    SCOPED_TRACE(header);
    Bytes bytes = unhex(header);
    Reader r(bytes);
    auto v = r.varint();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c["length"].get<uint64_t>());
    EXPECT_TRUE(r.empty());
    Writer w;
    w.varint(*v);
    EXPECT_EQ(hex_encode(w.bytes()), header);
  }
}

// The top two bits of the first byte pick the width and the remaining bits are the value. So 403f
// is a two-byte 63, which would fit one byte, and is refused.
TEST(CodecTest, RefusesBadVarints) {
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"", "no byte"},
      {"40", "two-byte form cut short"},
      {"800000", "four-byte form cut short"},
      {"c0", "prefix 11 is invalid"},
      {"ffffffffffffffff", "prefix 11 is invalid"},
      {"4000", "zero padded to two bytes"},
      {"403f", "63 padded to two bytes"},
      {"80000001", "one padded to four bytes"},
      {"80003fff", "16383 padded to four bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes b = unhex(c.hex);
    Reader r(b);
    EXPECT_FALSE(r.varint().has_value());
    EXPECT_EQ(r.remaining(), b.size()) << "a failed read must not advance";
  }
}

// The prefix has to be compared with what is left before the body is taken: 046162 promises four
// bytes and two follow.
TEST(CodecTest, OpaqueAndVectorBounds) {
  struct Case {
    const char* hex;
    bool ok;
    const char* why;
  } cases[] = {
      {"00", true, "empty vector"},
      {"03616263", true, "three bytes"},
      {"046162", false, "length beyond input"},
      {"bfffffff00", false, "huge length is refused without reserving anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes b = unhex(c.hex);
    Reader r(b);
    auto v = r.opaque();
    EXPECT_EQ(v.has_value(), c.ok);
  }
}

TEST(CodecTest, WriterRoundTripAndOverflow) {
  Writer w;
  w.u8(1);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.u64(0x08090a0b0c0d0e0fULL);
  w.opaque(as_bytes("xy"));
  w.vector([](Writer& in) { in.u16(7); });
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes.has_value());
  // Prefixes count bytes, not elements: the two characters become 02 7879, and the vector holding
  // one u16 becomes 02 0007.
  EXPECT_EQ(hex_encode(*bytes), "0102030405060708090a0b0c0d0e0f027879020007");
  Reader r(*bytes);
  EXPECT_EQ(*r.u8(), 1);
  EXPECT_EQ(*r.u16(), 0x0203);
  EXPECT_EQ(*r.u32(), 0x04050607u);
  EXPECT_EQ(*r.u64(), 0x08090a0b0c0d0e0fULL);
  EXPECT_EQ(hex_encode(*r.opaque()), "7879");
  Reader inner = *r.vector();
  EXPECT_EQ(*inner.u16(), 7);
  EXPECT_TRUE(inner.finish().has_value());
  EXPECT_TRUE(r.finish().has_value());

  // varint() gives nothing to check at the call; a value one past the limit surfaces as a failed
  // finish().
  Writer big;
  big.varint(kMaxVarint + 1);
  EXPECT_FALSE(std::move(big).finish().has_value());
}

// A vector's body is written in place and its prefix widened afterwards:
// every width boundary, with bytes before it and a vector nested inside,
// must come out as opaque() of the same body would.
TEST(CodecTest, VectorPrefixWidensInPlace) {
  struct Case {
    size_t len;
    const char* why;
  };
  const Case cases[] = {
      {0, "empty body keeps the one-byte slot"},
      {63, "largest one-byte length"},
      {64, "smallest two-byte length"},
      {16383, "largest two-byte length"},
      {16384, "smallest four-byte length"},
      {70000, "four-byte length past the writer's first growth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes body(c.len);
    for (size_t i = 0; i < c.len; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    // want encodes the nested body first, so its lengths are known before a prefix is written.
    // With 63 bytes the inner prefix takes one byte, but the outer body is 1 + 63 + 1 = 65 bytes
    // and needs two.
    Writer want;
    want.u8(0xaa);
    Writer nested;
    nested.opaque(body);
    nested.u8(0xbb);
    want.opaque(nested.bytes());
    want.u8(0xcc);

    Writer got;
    got.u8(0xaa);
    got.vector([&](Writer& in) {
      in.vector([&](Writer& inner) { inner.raw(body); });
      in.u8(0xbb);
    });
    got.u8(0xcc);
    EXPECT_EQ(hex_encode(got.bytes()), hex_encode(want.bytes()));
  }
}

// opaque() reads 00 as an empty body and leaves 01 unread, which finish() must refuse. The second
// input shows that a presence byte of 2 does not count as present.
TEST(CodecTest, FinishRefusesTrailingBytes) {
  Bytes b = {0x00, 0x01};
  Reader r(b);
  ASSERT_TRUE(r.opaque().has_value());
  EXPECT_FALSE(r.finish().has_value());
  Bytes bad_opt = {0x02};
  Reader r3(bad_opt);
  EXPECT_FALSE(r3.optional().has_value());
}

}  // namespace
}  // namespace orv::mls
