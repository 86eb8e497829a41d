// Trimming custom emoji uses to what the servers' registries back.
#include "core/servers/emoji_prune.h"

#include <gtest/gtest.h>

#include <map>

namespace orv::servers {
namespace {

// Every byte of the id is the seed, so two ids are equal exactly when their seeds are.
records::Id16 id(uint8_t b) {
  records::Id16 v{};
  v.fill(b);
  return v;
}

records::CustomEmojiRef ref(uint8_t server, uint8_t emoji, bool animated, bool sticker) {
  return records::CustomEmojiRef{id(server), id(emoji), animated, sticker};
}

TEST(PruneCustomEmoji, KeepsOnlyWhatAHeldRegistryBacks) {
  records::ServerState held;
  held.id = id(1);
  held.emoji[id(10)] = records::CustomEmojiEntry{"pog", true, false, {}};
  held.emoji[id(11)] = records::CustomEmojiEntry{"sad", false, false, {}};
  // The map stores a pointer to `held`, not a copy, so the erase after the loop is visible through
  // the same `state_of`.
  const std::map<records::Id16, const records::ServerState*> states = {{id(1), &held}};
  const StateOf state_of = [&](const records::Id16& s) -> const records::ServerState* {
    auto it = states.find(s);
    return it == states.end() ? nullptr : it->second;
  };
  struct Case {
    const char* why;
    records::CustomEmojiRef use;
    bool kept;
  };
  // Each flag case differs from its registry entry in one flag only: 10 is animated and asked for
  // as still, 11 is no sticker and asked for as one. Either mismatch alone must drop the use.
  const Case cases[] = {
      {"backed, same flags", ref(1, 10, true, false), true},
      {"unknown id", ref(1, 12, false, false), false},
      {"other flags", ref(1, 10, false, false), false},
      {"other sticker flag", ref(1, 11, false, true), false},
      {"a server whose state is not held", ref(2, 99, true, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    records::RoomOp message;
    message.kind = records::room_op::Message{Bytes{'x'}, std::nullopt, {records::EmojiUse{"a", c.use}}};
    prune_custom_emoji(message, state_of);
    EXPECT_EQ(std::get<records::room_op::Message>(message.kind).emoji.size(), c.kept ? 1u : 0u);

    records::RoomOp edit;
    // The same use appears twice, so the count must go from 2 to 0 or stay at 2; a prune that
    // stopped at the first match would leave 1.
    edit.kind = records::room_op::Edit{id(3), Bytes{'x'}, {records::EmojiUse{"a", c.use}, records::EmojiUse{"b", c.use}}};
    prune_custom_emoji(edit, state_of);
    EXPECT_EQ(std::get<records::room_op::Edit>(edit.kind).emoji.size(), c.kept ? 2u : 0u);

    records::RoomOp react;
    react.kind = records::room_op::React{id(3), "a", c.use};
    prune_custom_emoji(react, state_of);
    EXPECT_EQ(std::get<records::room_op::React>(react.kind).custom.has_value(), c.kept);
    // The text must survive in both outcomes, also when `custom` was reset.
    EXPECT_EQ(std::get<records::room_op::React>(react.kind).emoji, "a");
  }
  // A removed emoji is no longer backed.
  held.emoji.erase(id(10));
  // This is the very reference the first case kept; only the registry has changed since.
  records::RoomOp message;
  message.kind = records::room_op::Message{Bytes{'x'}, std::nullopt, {records::EmojiUse{"a", ref(1, 10, true, false)}}};
  prune_custom_emoji(message, state_of);
  EXPECT_TRUE(std::get<records::room_op::Message>(message.kind).emoji.empty());
}

}  // namespace
}  // namespace orv::servers
