/*
 * Exercises the versioned wire form with two small local records and hand-written hex. It checks
 * which error each bad input gives, that encoding is stable across a round trip, and that a
 * failing random source is reported as an error.
 */
#include "core/records/versioned.h"

#include <gtest/gtest.h>

#include "core/crypto/random.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

// A two-field record and a field-less one, enough to exercise the reader's
// checks independently of any real record.
struct Pair {
  uint32_t a = 0;
  std::string b;
  ORV_RECORD(Pair);
};
void Pair::encode(CompactWriter& w) const {
  w.u32(a);
  w.text(b);
}
// Fields must be read in the order encode writes them; ORV_TRY returns early when a read fails.
CompactResult<Pair> Pair::decode(CompactReader& r) {
  Pair p;
  p.a = ORV_TRY(r.u32());
  p.b = ORV_TRY(r.text());
  return p;
}

// With no fields the version byte alone is a whole record, and one more byte is already a
// leftover.
struct Unit {
  ORV_RECORD(Unit);
};
void Unit::encode(CompactWriter&) const {}
CompactResult<Unit> Unit::decode(CompactReader&) { return Unit{}; }

template <typename T>
std::string render(const Result<T, RecordError>& r) {
  return r.has_value() ? "ok" : to_string(r.error());
}

TEST(VersionedTest, ReaderChecksInOrder) {
  struct Case {
    const char* why;
    const char* hex;
    const char* want;
  };
  // In the valid row, 01 is the version, ac 02 is 300 as a varint (44 + 2 * 128), 02 is the text
  // length and 68 69 is "hi". The last row has text bytes ff 00, which are not UTF-8.
  const Case cases[] = {
      {"no bytes", "", "Empty"},
      {"future version", "02", "UnsupportedVersion(2)"},
      {"version 0 before a valid body", "00ac02026869", "UnsupportedVersion(0)"},
      {"version byte alone for a record with fields", "01", "Malformed"},
      {"valid", "01ac02026869", "ok"},
      {"one trailing byte", "01ac0202686900", "Malformed"},
      {"body fails to decode", "01ac0202ff00", "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(Pair::from_versioned(unhex(c.hex))), c.want);
  }
  EXPECT_EQ(render(Unit::from_versioned(unhex("01"))), "ok");
  EXPECT_EQ(render(Unit::from_versioned(unhex("0100"))), "Malformed");
  EXPECT_EQ(hex_encode(Unit{}.to_versioned()), "01");
}

TEST(VersionedTest, RoundTripIsStable) {
  Pair p{300, "hi"};
  Bytes once = p.to_versioned();
  EXPECT_EQ(hex_encode(once), "01ac02026869");
  auto back = Pair::from_versioned(once);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), p);
  EXPECT_EQ(back.value().to_versioned(), once);
  // A padded varint decodes to the same value and re-encodes canonically.
  auto padded = Pair::from_versioned(unhex("01ac820000"));
  ASSERT_TRUE(padded.has_value());
  // The bytes ac 82 00 also add up to 300 (44 + 2 * 128 + 0); encoding again drops the padding,
  // and the final 00 is the empty text's length.
  EXPECT_EQ(hex_encode(padded.value().to_versioned()), "01ac0200");
}

TEST(VersionedTest, RandomBytesFailureIsCrypto) {
  auto a = random_bytes_32();
  auto b = random_bytes_32();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(a.value() == b.value());
  // The failure lasts while this object lives, so both good draws must come before it.
  crypto::ScopedRandomFailure fail;
  auto c = random_bytes_32();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), EngineError::crypto());
}

}  // namespace
}  // namespace orv::records
