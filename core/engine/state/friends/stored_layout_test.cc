// Known-answer bytes for the friends area's withdrawn-token row as the
// reader finds it in a real store: the exact stored bytes, what the reader
// makes of them, and bytes it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/testing/engine_fixture.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::row_unhex;

records::Key32 key32(uint8_t b) { return orv::testing::all_of<32>(b); }

// Unlocks one engine session when built, so that a test writes raw rows and reads them back
// through the same open store.
struct StoreWorld : testing::EngineWorld {
  StoreWorld() { session = unlock(); }
  storage::Store& store() { return *session->identity().store; }
  // Writes the bytes as they are, past the encoder, which lets a test store rows the encoder would
  // not make. A failed assertion here ends only this helper; the test itself runs on.
  void put(ByteView value) {
    ASSERT_TRUE(
        store().kv_put(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey), value).has_value());
  }
  UnlockedSession* session = nullptr;
};

TEST(FriendStoredLayouts, WithdrawnTokens) {
  StoreWorld w;
  std::vector<records::Key32> many;
  // 130 is past 127, the largest count that fits one varint byte. Each token has its own fill
  // byte, so a swapped or lost one shows.
  for (int i = 0; i < 130; ++i) many.push_back(key32(static_cast<uint8_t>(i)));
  struct Row {
    const char* why;
    std::vector<records::Key32> tokens;
    std::string hex;
  };
  // Each row is the version byte, the count, then 32 bytes per token: 0102 is version 1 with two
  // tokens. b2 stands before a1 to show that the order is kept, not sorted.
  const std::vector<Row> rows = {
      {"none withdrawn", {}, "0100"},
      {"two tokens, in the order withdrawn",
       {key32(0xb2), key32(0xa1)},
       "0102b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"
       "b2b2a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"
       "a1a1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(hex_encode(encode_withdrawn_tokens(row.tokens)), row.hex);
    w.put(row_unhex(row.hex));
    auto read = withdrawn_mailbox_tokens(w.store());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, row.tokens);
  }

  // A count that takes two varint bytes.
  const Bytes long_list = encode_withdrawn_tokens(many);
  ASSERT_EQ(long_list.size(), 1u + 2u + 130u * 32u);
  // 130 is 2 + 1 * 128: the low seven bits go first with the continuation bit set (82), then 01.
  EXPECT_EQ(hex_encode(Bytes(long_list.begin(), long_list.begin() + 3)), "018201");
  w.put(long_list);
  auto read = withdrawn_mailbox_tokens(w.store());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, many);
}

TEST(FriendStoredLayouts, WithdrawnTokensRefused) {
  StoreWorld w;
  // Each case below changes this good row in one place, so the refusal can only come from that
  // change.
  const Bytes good = encode_withdrawn_tokens({key32(0xb2), key32(0xa1)});
  struct Case {
    const char* why;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"cut inside the last token", Bytes(good.begin(), good.end() - 1)},
      {"a byte left over",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"another version byte",
       [&] {
         Bytes b = good;
         b[0] = 2;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    w.put(c.bytes);
    auto read = withdrawn_mailbox_tokens(w.store());
    ASSERT_FALSE(read.has_value());
    // A row that does not decode is an error and not an empty list, which would read as no token
    // withdrawn.
    EXPECT_EQ(read.error(), records::EngineError::store_damaged());
  }
}

}  // namespace
}  // namespace orv::engine
