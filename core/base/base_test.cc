/*
 * Checks the base library's error propagation, hex codec, secret holders and test clock. Small
 * digit-parsing helpers feed one another through ORV_TRY, so a failure deep in the chain must
 * surface unchanged from the outermost call. The secret tests read moved-from objects on purpose,
 * because the wiped source is the behaviour under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/base/secret.h"

namespace orv {
namespace {

enum class TestError { kBad, kWorse };

Result<int, TestError> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(TestError::kBad);
  return c - '0';
}

Result<int, TestError> sum_two(char a, char b) {
  int x = ORV_TRY(parse_digit(a));
  int y = ORV_TRY(parse_digit(b));
  return x + y;
}

Result<void, TestError> check_even(int v) {
  if (v % 2 != 0) return Err(TestError::kWorse);
  return Ok();
}

// Two kinds of failure can leave here: kBad from parsing and kWorse from the parity check. '3' and
// '5' give 8, while '3' and '4' give 7, which is odd and ends as kWorse.
Result<int, TestError> even_sum(char a, char b) {
  int s = ORV_TRY(sum_two(a, b));
  ORV_TRY(check_even(s));
  return s;
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  EXPECT_EQ(sum_two('x', '4').error(), TestError::kBad);
  EXPECT_EQ(even_sum('3', '5').value(), 8);
  EXPECT_EQ(even_sum('3', '4').error(), TestError::kWorse);
  auto chained = parse_digit('2').and_then([](int v) -> Result<int, TestError> { return v * 10; });
  EXPECT_EQ(chained.value(), 20);
  auto mapped = parse_digit('z').transform_error([](TestError) { return std::string("nope"); });
  EXPECT_EQ(mapped.error(), "nope");
}

TEST(HexTest, RoundTripsAndRefusesBadText) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), (Bytes{0x00, 0xab, 0xff}));
  // One case has an odd length, one a bad second digit, one no valid digit; the leading space
  // makes three characters, so odd length alone rules it out.
  for (const char* bad : {"0", "0g", "zz", " 00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
}

TEST(SecretTest, MoveWipesTheSourceAndCompareIsExact) {
  SecretArray<4> a = SecretArray<4>::from(Bytes{1, 2, 3, 4});
  SecretArray<4> b = a.clone();
  EXPECT_TRUE(a == b);
  SecretArray<4> c = std::move(a);
  EXPECT_TRUE(c == b);
  // The array keeps its four bytes of storage after the move, so the wipe can be read directly;
  // the moved-from buffer below reports size 0 instead.
  EXPECT_EQ(Bytes(a.data(), a.data() + 4), (Bytes{0, 0, 0, 0}));  // NOLINT(bugprone-use-after-move)

  SecretBuffer buf(Bytes{9, 9, 9});
  SecretBuffer moved = std::move(buf);
  EXPECT_EQ(buf.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
}

TEST(SecretTest, TakeLeavesThePlaintextOnlyInTheBuffer) {
  Bytes encoded{7, 8, 9, 10};
  const SecretBuffer held = SecretBuffer::take(std::move(encoded));
  EXPECT_EQ(Bytes(held.span().begin(), held.span().end()), (Bytes{7, 8, 9, 10}));
  EXPECT_EQ(encoded, (Bytes{0, 0, 0, 0})) << "the encoder's copy is wiped";  // NOLINT(bugprone-use-after-move)
}

TEST(SecretTest, AWrongLengthNeverBecomesAKey) {
  // The non-zero fill tells a real copy from a zeroed key, and index 31 checks that the copy
  // reaches the last byte.
  const Bytes right(32, 0x5a);
  EXPECT_TRUE(SecretArray<32>::try_from(right).has_value());
  EXPECT_EQ(SecretArray<32>::from(right).data()[31], 0x5a);
  for (size_t len : {size_t{0}, size_t{31}, size_t{33}}) {
    SCOPED_TRACE(len);
    const Bytes wrong(len, 0x5a);
    EXPECT_FALSE(SecretArray<32>::try_from(wrong).has_value());
    // The death test runs the statement in a child process, so the loop goes on to the next
    // length.
    EXPECT_DEATH((void)SecretArray<32>::from(wrong), "") << "a wrong length is not turned into a key of zeros";
  }
}

TEST(ClockTest, TestClockSaturates) {
  TestClock clock(100);
  clock.advance(50);
  EXPECT_EQ(clock.now_unix_ms(), 150u);
  clock.advance(UINT64_MAX);
  EXPECT_EQ(clock.now_unix_ms(), UINT64_MAX);
  EXPECT_GT(SystemClock::instance().now_unix_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace orv
