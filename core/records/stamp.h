// Small records shared by room operations, server operations and server
// state: the hybrid-clock stamp and the custom-emoji records.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records/names.h"

namespace orv::records {

// Stamp: wall_ms u64 | counter u32 | device [16]. Ordered by wall_ms, then
// counter, then the device bytes (the member order makes the defaulted
// comparison exactly that).
struct Stamp {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  Id16 device{};
  ORV_FIELDS(wall_ms, counter, device);
  ORV_CODEC(Stamp);
  auto operator<=>(const Stamp&) const = default;
};

// CustomEmojiEntry, a server's custom emoji by id in the server state:
//   shortcode text | animated bool | sticker bool | blob [32]
struct CustomEmojiEntry {
  std::string shortcode;
  bool animated = false;
  bool sticker = false;
  Key32 blob{};
  ORV_FIELDS(shortcode, animated, sticker, blob);
  ORV_CODEC(CustomEmojiEntry);
};

// CustomEmojiRef, how an operation points at a server's custom emoji:
//   server [16] | emoji [16] | animated bool | sticker bool
struct CustomEmojiRef {
  Id16 server{};
  Id16 emoji{};
  bool animated = false;
  bool sticker = false;
  ORV_FIELDS(server, emoji, animated, sticker);
  ORV_CODEC(CustomEmojiRef);
};

// EmojiUse, one custom emoji a message uses:
//   shortcode text | server [16] | emoji [16] | animated bool | sticker bool
struct EmojiUse {
  std::string shortcode;
  CustomEmojiRef emoji;
  ORV_FIELDS(shortcode, emoji);
  ORV_CODEC(EmojiUse);
};

}  // namespace orv::records
