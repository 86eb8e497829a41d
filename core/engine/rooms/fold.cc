#include "core/engine/rooms/fold.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <type_traits>
#include <variant>

#include "core/engine/rooms/body.h"
#include "core/engine/rooms/ids.h"

namespace orv::engine::rooms {

namespace ro = records::room_op;

namespace {

uint64_t mix(uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t salt() {
  static const uint64_t kSalt = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return kSalt;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// take moves from an operation folded as an rvalue and copies otherwise.
template <typename Op, typename T>
decltype(auto) take(T& v) {
  if constexpr (std::is_const_v<std::remove_reference_t<Op>>) {
    return static_cast<const T&>(v);
  } else {
    return std::move(v);
  }
}

void set_reaction(MessageMarks& m, ReactionKey key, ReactionRegister next) {
  auto it = m.reactions.find(key);
  if (it == m.reactions.end()) {
    m.reactions.emplace(std::move(key), std::move(next));
  } else if (next.stamp > it->second.stamp) {
    it->second = std::move(next);
  }
}

void set_pin(MessageMarks& m, const Stamp& stamp, bool pinned) {
  if (!m.pin || stamp > m.pin->stamp) m.pin = PinRegister{stamp, pinned};
}

template <typename Op>
bool apply(RoomFold& fold, Op&& op) {
  if (op.is_call_signal()) return false;
  if (!fold.seen.try_emplace(op.stamp).second) return false;
  const Stamp& stamp = op.stamp;
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ro::Message>) {
          MessageState& m = fold.messages[message_id(stamp)];
          m.posted = PostedMessage{take<Op>(kind.body), take<Op>(kind.emoji), stamp, op.author, kind.reply_to};
        } else if constexpr (std::is_same_v<K, ro::Edit>) {
          fold.messages[kind.target].mark().edits.emplace(stamp,
                                                   EditEntry{take<Op>(kind.body), take<Op>(kind.emoji), op.author});
        } else if constexpr (std::is_same_v<K, ro::Delete>) {
          fold.messages[kind.target].mark().deletes.emplace(stamp, op.author);
        } else if constexpr (std::is_same_v<K, ro::React>) {
          set_reaction(fold.messages[kind.target].mark(), ReactionKey{take<Op>(kind.emoji), op.author},
                       ReactionRegister{stamp, true, kind.custom});
        } else if constexpr (std::is_same_v<K, ro::Unreact>) {
          set_reaction(fold.messages[kind.target].mark(), ReactionKey{take<Op>(kind.emoji), op.author},
                       ReactionRegister{stamp, false, std::nullopt});
        } else if constexpr (std::is_same_v<K, ro::Pin>) {
          set_pin(fold.messages[kind.target].mark(), stamp, true);
        } else if constexpr (std::is_same_v<K, ro::Unpin>) {
          set_pin(fold.messages[kind.target].mark(), stamp, false);
        }
      },
      op.kind);
  return true;
}

engine::CustomEmojiRef emoji_view(const records::CustomEmojiRef& e) {
  return engine::CustomEmojiRef{e.server, e.emoji, e.animated, e.sticker};
}

std::vector<engine::EmojiUse> uses_view(const std::vector<records::EmojiUse>& uses) {
  std::vector<engine::EmojiUse> out;
  out.reserve(uses.size());
  for (const auto& u : uses) out.push_back(engine::EmojiUse{u.shortcode, emoji_view(u.emoji)});
  return out;
}

}  // namespace

size_t StampHash::operator()(const Stamp& s) const {
  uint64_t h = mix(salt() ^ s.wall_ms);
  h = mix(h ^ s.counter);
  h = mix(h ^ load64(s.device.data()));
  return static_cast<size_t>(mix(h ^ load64(s.device.data() + 8)));
}

size_t IdHash::operator()(const Id16& id) const {
  const uint64_t h = mix(salt() ^ load64(id.data()));
  return static_cast<size_t>(mix(h ^ load64(id.data() + 8)));
}

bool apply_room_op(RoomFold& fold, const records::RoomOp& op) { return apply(fold, op); }
bool apply_room_op(RoomFold& fold, records::RoomOp&& op) { return apply(fold, std::move(op)); }

std::optional<RoomMessage> build_message_view(const Id16& id, const MessageState& state) {
  if (!state.posted) return std::nullopt;
  const PostedMessage& posted = *state.posted;
  static const MessageMarks kNone;
  const MessageMarks& marks = state.marks ? *state.marks : kNone;
  const bool deleted = std::any_of(marks.deletes.begin(), marks.deletes.end(),
                                   [&](const auto& d) { return d.second == posted.author; });
  const EditEntry* latest = nullptr;
  for (auto it = marks.edits.rbegin(); it != marks.edits.rend(); ++it) {
    if (it->second.author == posted.author) {
      latest = &it->second;
      break;
    }
  }
  RoomMessage view;
  view.id = id;
  view.author = posted.author;
  view.stamp = MessageStamp{posted.stamp.wall_ms, posted.stamp.counter, posted.stamp.device};
  view.reply_to = posted.reply_to;
  view.edited = latest != nullptr;
  if (!deleted) {
    view.content = message_content_view(decode_message_body(latest != nullptr ? latest->body : posted.body));
  }
  view.emoji = uses_view(latest != nullptr ? latest->emoji : posted.emoji);
  for (const auto& [key, reg] : marks.reactions) {
    if (!reg.present) continue;
    view.reactions[key.first].insert(key.second);
    if (reg.custom) view.reaction_emoji.try_emplace(key.first, emoji_view(*reg.custom));
  }
  view.pinned = marks.pin.has_value() && marks.pin->pinned;
  return view;
}

bool stamp_less(const MessageStamp& a, const MessageStamp& b) {
  return std::tie(a.wall_ms, a.counter, a.device) < std::tie(b.wall_ms, b.counter, b.device);
}

RoomFold fold_ops(std::vector<records::RoomOp>&& ops) {
  RoomFold fold;
  // The count is of rows this device stored, not of anything a peer said.
  fold.seen.reserve(ops.size());
  fold.messages.reserve(ops.size() / 2);
  for (records::RoomOp& op : ops) apply_room_op(fold, std::move(op));
  return fold;
}

std::vector<RoomMessage> room_messages_by_stamp(const RoomFold& fold) {
  // Order the shown entries first and build each view in place once: the
  // views are large, and sorting them would move each one log n times.
  using Entry = decltype(fold.messages)::Entry;
  std::vector<const Entry*> shown;
  shown.reserve(fold.messages.size());
  for (const Entry& e : fold.messages) {
    if (e.second.posted) shown.push_back(&e);
  }
  std::sort(shown.begin(), shown.end(),
            [](const Entry* a, const Entry* b) { return a->second.posted->stamp < b->second.posted->stamp; });
  std::vector<RoomMessage> out;
  out.reserve(shown.size());
  for (const Entry* e : shown) out.push_back(*build_message_view(e->first, e->second));
  return out;
}

std::optional<RoomMessage> fold_message(const RoomFold& fold, const Id16& id) {
  const MessageState* state = fold.messages.find(id);
  if (state == nullptr) return std::nullopt;
  return build_message_view(id, *state);
}

}  // namespace orv::engine::rooms
