/*
 * Filters a room operation in place: every custom emoji use is checked against its server's emoji
 * map, and one that fails is erased from a message or edit, or reset in a reaction.
 */
#include "core/servers/emoji_prune.h"

#include <algorithm>
#include <variant>

namespace orv::servers {

namespace {

bool backed(const records::CustomEmojiRef& ref, const StateOf& state_of) {
  const records::ServerState* state = state_of(ref.server);
  // With no state to consult, nothing contradicts the use, so it passes.
  if (state == nullptr) return true;
  auto it = state->emoji.find(ref.emoji);
  return it != state->emoji.end() && it->second.animated == ref.animated && it->second.sticker == ref.sticker;
}

void prune_uses(std::vector<records::EmojiUse>& uses, const StateOf& state_of) {
  uses.erase(std::remove_if(uses.begin(), uses.end(),
                            [&](const records::EmojiUse& u) { return !backed(u.emoji, state_of); }),
             uses.end());
}

}  // namespace

void prune_custom_emoji(records::RoomOp& op, const StateOf& state_of) {
  namespace ro = records::room_op;
  if (auto* m = std::get_if<ro::Message>(&op.kind)) {
    prune_uses(m->emoji, state_of);
  } else if (auto* e = std::get_if<ro::Edit>(&op.kind)) {
    prune_uses(e->emoji, state_of);
  } else if (auto* r = std::get_if<ro::React>(&op.kind)) {
    // Only the custom reference is reset; the reaction's own `emoji` text stays.
    if (r->custom && !backed(*r->custom, state_of)) r->custom.reset();
  }
}

}  // namespace orv::servers
