// Custom emoji pruning, as every channel post and every public server post
// goes through it. The input is
//   n = first byte % 17 | n control bytes | a versioned RoomOp
// and the registries are built from the operation's own uses, so that its
// ids are the ones held: the servers named, in order of first use, are held
// unless bit 7 of their control byte is set; each distinct emoji of a held
// server is, by bits 0-1 of its control byte, absent from the registry (0),
// held with the flags of its first use (1), or held with animated (2) or
// sticker (3) flipped. With no control bytes every server is held and backs
// what is used.
//
// What comes out must keep exactly the uses that a held registry backs
// under the same flags or that name a server not held, in order; leave
// everything else of the operation alone; re-encode to what decodes to it,
// no longer than the operation it came from; and come through a second
// pruning unchanged.
#include <cstdlib>
#include <map>
#include <variant>
#include <vector>

#include "core/records/room_op.h"
#include "core/records/server_state.h"
#include "core/servers/emoji_prune.h"

using namespace orv;
namespace ro = orv::records::room_op;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The custom emoji refs of an operation, in order: a message's or an
// edit's uses, a reaction's custom emoji.
std::vector<records::CustomEmojiRef> refs_of(const records::RoomOp& op) {
  std::vector<records::CustomEmojiRef> out;
  if (const auto* m = std::get_if<ro::Message>(&op.kind)) {
    for (const auto& u : m->emoji) out.push_back(u.emoji);
  } else if (const auto* e = std::get_if<ro::Edit>(&op.kind)) {
    for (const auto& u : e->emoji) out.push_back(u.emoji);
  } else if (const auto* r = std::get_if<ro::React>(&op.kind)) {
    if (r->custom) out.push_back(*r->custom);
  }
  return out;
}

using Registries = std::map<records::Id16, records::ServerState>;

Registries registries_for(const records::RoomOp& op, ByteView control) {
  auto byte = [&](size_t i) -> uint8_t {
    return control.empty() ? 0x01 : control[i % control.size()];
  };
  Registries held;
  std::map<records::Id16, bool> servers_seen;
  size_t server_count = 0;
  size_t emoji_count = 0;
  for (const records::CustomEmojiRef& ref : refs_of(op)) {
    if (!servers_seen.contains(ref.server)) {
      const bool is_held = (byte(server_count++) & 0x80) == 0;
      servers_seen[ref.server] = is_held;
      if (is_held) held[ref.server].id = ref.server;
    }
    auto state = held.find(ref.server);
    if (state == held.end() || state->second.emoji.contains(ref.emoji)) continue;
    records::CustomEmojiEntry entry{"e", ref.animated, ref.sticker, {}};
    switch (byte(emoji_count++) & 3) {
      case 0:
        continue;
      case 1:
        break;
      case 2:
        entry.animated = !entry.animated;
        break;
      default:
        entry.sticker = !entry.sticker;
        break;
    }
    state->second.emoji.emplace(ref.emoji, entry);
  }
  return held;
}

bool backed(const records::CustomEmojiRef& ref, const Registries& held) {
  auto state = held.find(ref.server);
  if (state == held.end()) return true;
  auto it = state->second.emoji.find(ref.emoji);
  return it != state->second.emoji.end() && it->second.animated == ref.animated &&
         it->second.sticker == ref.sticker;
}

// expected_prune is the operation with the unbacked uses left out, written
// from the contract rather than from the pruning code.
records::RoomOp expected_prune(records::RoomOp op, const Registries& held) {
  auto keep = [&](std::vector<records::EmojiUse>& uses) {
    std::vector<records::EmojiUse> kept;
    for (auto& u : uses) {
      if (backed(u.emoji, held)) kept.push_back(u);
    }
    uses = std::move(kept);
  };
  if (auto* m = std::get_if<ro::Message>(&op.kind)) keep(m->emoji);
  if (auto* e = std::get_if<ro::Edit>(&op.kind)) keep(e->emoji);
  if (auto* r = std::get_if<ro::React>(&op.kind)) {
    if (r->custom && !backed(*r->custom, held)) r->custom.reset();
  }
  return op;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const size_t n = data[0] % 17;
  if (size < 1 + n) return 0;
  const ByteView control(data + 1, n);
  auto decoded = records::decode_room_op(ByteView(data + 1 + n, size - 1 - n));
  if (!decoded.has_value()) return 0;
  const records::RoomOp original = std::move(decoded).value();
  const Registries held = registries_for(original, control);

  const servers::StateOf state_of =
      [&](const records::Id16& server) -> const records::ServerState* {
    auto it = held.find(server);
    return it == held.end() ? nullptr : &it->second;
  };

  records::RoomOp pruned = original;
  servers::prune_custom_emoji(pruned, state_of);
  require(pruned == expected_prune(original, held));

  for (const records::CustomEmojiRef& ref : refs_of(pruned)) require(backed(ref, held));

  const Bytes before = records::encode_room_op(original);
  const Bytes after = records::encode_room_op(pruned);
  require(after.size() <= before.size());
  auto back = records::decode_room_op(after);
  require(back.has_value() && back.value() == pruned);

  records::RoomOp again = pruned;
  servers::prune_custom_emoji(again, state_of);
  require(again == pruned);
  return 0;
}
