// Known-answer tables for the records kept or sent whole: each row is a
// fixed value, the exact bytes it is kept as, and a check that those bytes
// read back to the same value; and tables of inputs a compact decoder
// refuses, each with the refusal it must give.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/versioned.h"

namespace orv::testing {

// row_unhex reads a table's hex; bad hex fails the test.
inline Bytes row_unhex(std::string_view text) {
  auto v = hex_decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes{});
}

// StoredLayout is one row: the value's bytes as stored or sent, and whether
// given bytes decode back to exactly the value.
struct StoredLayout {
  std::string why;
  Bytes encoded;
  std::function<bool(ByteView)> decodes_back;
  std::string hex;
};

// versioned_layout is the row of a record kept in its versioned form.
template <typename T>
StoredLayout versioned_layout(std::string why, const T& value, std::string hex) {
  return StoredLayout{std::move(why), value.to_versioned(),
                      [value](ByteView b) {
                        auto d = T::from_versioned(b);
                        return d.has_value() && *d == value;
                      },
                      std::move(hex)};
}

// compact_layout is the row of a record sent or kept as its compact body,
// with no version byte. The row keeps the value, moved in: some records
// hold secrets and cannot be copied.
template <typename T>
StoredLayout compact_layout(std::string why, T value, std::string hex) {
  Bytes encoded = records::encode_compact(value);
  auto kept = std::make_shared<const T>(std::move(value));
  return StoredLayout{std::move(why), std::move(encoded),
                      [kept](ByteView b) {
                        auto d = records::decode_whole<T>(b);
                        return d.has_value() && *d == *kept;
                      },
                      std::move(hex)};
}

// check_rows expects each row's bytes to be its hex, and the hex to read back.
inline void check_rows(const std::vector<StoredLayout>& rows) {
  for (const StoredLayout& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(hex_encode(row.encoded), row.hex);
    EXPECT_TRUE(row.decodes_back(row_unhex(row.hex)));
  }
}

// CompactRefusal is one input read as a compact body with the record's own
// decoder: what it gave ("ok" when it read the whole input, "trailing" when
// bytes were left, else the reader's error name) and what it must give.
struct CompactRefusal {
  std::string why;
  std::string got;
  std::string want;
};

template <typename T>
CompactRefusal compact_refusal(std::string why, std::string_view hex, std::string want) {
  const Bytes in = row_unhex(hex);
  records::CompactReader r(in);
  auto v = T::decode(r);
  std::string got = !v.has_value() ? records::compact_error_name(v.error())
                    : r.at_end()   ? "ok"
                                   : "trailing";
  return CompactRefusal{std::move(why), std::move(got), std::move(want)};
}

inline void check_refusals(const std::vector<CompactRefusal>& rows) {
  for (const CompactRefusal& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(row.got, row.want);
  }
}

// hex_repeat is the hex of one byte, given as hex, repeated n times.
inline std::string hex_repeat(std::string_view byte_hex, size_t n) {
  std::string out;
  out.reserve(byte_hex.size() * n);
  for (size_t i = 0; i < n; ++i) out += byte_hex;
  return out;
}

// all_of is an array of N copies of one byte: a recognisable fixed field.
template <size_t N>
std::array<uint8_t, N> all_of(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

}  // namespace orv::testing
