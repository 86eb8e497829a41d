// Known-answer bytes for the mailbox place row: a fixed value, the exact
// versioned bytes it is stored as, and the check that those bytes read back
// to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/sessions/inbox/mailbox_place.h"

namespace orv::engine {
namespace {

Bytes row_unhex(std::string_view text) {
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

template <typename T>
StoredLayout versioned_layout(std::string why, const T& value, std::string hex) {
  return StoredLayout{std::move(why), value.to_versioned(),
                      [value](ByteView b) {
                        auto d = T::from_versioned(b);
                        return d.has_value() && *d == value;
                      },
                      std::move(hex)};
}

template <size_t N>
std::array<uint8_t, N> all_of(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

TEST(InboxRowLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      versioned_layout("StoredMailboxPlace", StoredMailboxPlace{300, 7}, "01ac0207"),
      versioned_layout("StoredMailboxPlace at the start", StoredMailboxPlace{0, 0}, "010000"),
  };
  for (const StoredLayout& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(hex_encode(row.encoded), row.hex);
    EXPECT_TRUE(row.decodes_back(row_unhex(row.hex)));
  }
}

}  // namespace
}  // namespace orv::engine
