#include "core/engine/rooms/fold.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <span>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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

// target_of is the message an operation other than a Message names, or
// nothing for a Message and a call signal.
const Id16* target_of(const records::RoomOpKind& kind) {
  return std::visit(
      [](const auto& k) -> const Id16* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ro::Message> || std::is_same_v<K, ro::Call>) {
          return nullptr;
        } else {
          return &k.target;
        }
      },
      kind);
}

// OpKeys is what applying an operation looks up: its stamp in `seen` and
// the message it names in `messages`, with both hashes.
struct OpKeys {
  Id16 message{};
  uint64_t message_hash = 0;
  uint64_t stamp_hash = 0;
  bool posts = false;
};

// IdRecall hands out the ids of a refold's Message operations, in the
// order they come, from the ids the last refold remembered where the stamps
// match, and remembers every id for the next. The last refold's ids are
// walked with one cursor: a match moves it on; a miss looks one further, for
// a row gone since, and otherwise hashes the stamp and leaves the cursor for
// the next row, as after a row added since.
class IdRecall {
 public:
  IdRecall(std::vector<IdMemo>& last, std::vector<IdMemo>& next) : last_(last), next_(next) { next_.clear(); }

  Id16 id_of(const Stamp& stamp) {
    Id16 id;
    if (at_ < last_.size() && last_[at_].stamp == stamp) {
      id = last_[at_++].id;
    } else if (at_ + 1 < last_.size() && last_[at_ + 1].stamp == stamp) {
      id = last_[at_ + 1].id;
      at_ += 2;
    } else {
      id = message_id(stamp);
    }
    next_.push_back(IdMemo{stamp, id});
    return id;
  }

 private:
  const std::vector<IdMemo>& last_;
  std::vector<IdMemo>& next_;
  size_t at_ = 0;
};

// keys_of works out an operation's keys; not for call signals. A Message's
// id comes from `ids` where given, else from its stamp.
OpKeys keys_of(const records::RoomOp& op, IdRecall* ids = nullptr) {
  OpKeys k;
  if (const Id16* target = target_of(op.kind)) {
    k.message = *target;
  } else {
    k.message = ids != nullptr ? ids->id_of(op.stamp) : message_id(op.stamp);
    k.posts = true;
  }
  k.message_hash = decltype(RoomFold::messages)::hash(k.message);
  k.stamp_hash = decltype(RoomFold::seen)::hash(op.stamp);
  return k;
}

// apply_at applies the operation held at `at`, which the fold holds but has
// not applied, under its keys.
bool apply_at(RoomFold& fold, uint32_t at, const OpKeys& keys) {
  const auto stamp_at = [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; };
  if (!fold.seen.insert_hashed(fold.ops[at].stamp, keys.stamp_hash, at, stamp_at)) return false;
  const auto [position, added] = fold.messages.emplace_position_hashed(keys.message, keys.message_hash);
  MessageEntry& entry = fold.messages.value_at(position);
  if (keys.posts) {
    if (!added || (fold.last_posted != kNoOp && !(fold.ops[fold.last_posted].stamp < fold.ops[at].stamp))) {
      fold.posted_in_order = false;
    }
    fold.last_posted = at;
    ++fold.posted_count;
    entry.posted = at;
    fold.posts.push_back(RoomFold::Post{at, static_cast<uint32_t>(position)});
  } else {
    fold.earlier[at] = entry.last_mark;
    entry.last_mark = at;
  }
  return true;
}

template <typename Op>
bool apply(RoomFold& fold, Op&& op) {
  // Refused before anything is held, so a repeat or a call signal is left
  // as it was and costs the fold nothing.
  if (op.is_call_signal()) return false;
  if (fold.seen.contains(op.stamp, [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; })) return false;
  const OpKeys keys = keys_of(op);
  const auto at = static_cast<uint32_t>(fold.ops.size());
  fold.ops.push_back(std::forward<Op>(op));
  fold.earlier.push_back(kNoOp);
  return apply_at(fold, at, keys);
}

// prefetch_op asks for the cache lines of an operation that the fold and
// the views read: the stamp, the author and the start of the kind, and the
// kind's tag at its end. A hint only.
void prefetch_op(const records::RoomOp& op) {
  const char* p = reinterpret_cast<const char*>(&op);
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
  __builtin_prefetch(p + 128);
  __builtin_prefetch(p + sizeof(records::RoomOp) - 1);
}

// deletes_own reports whether an operation is a deletion by the author of
// the message it names: the only deletion that hides the message.
bool deletes_own(const records::RoomOp& op, const Key32& author) {
  return std::holds_alternative<ro::Delete>(op.kind) && op.author == author;
}

engine::CustomEmojiRef emoji_view(const records::CustomEmojiRef& e) {
  return engine::CustomEmojiRef{e.server, e.emoji, e.animated, e.sticker};
}

// ReactionSetting is one React or Unreact of a message: its register's key
// (the text, the reactor), its stamp, and the custom emoji a React carried.
struct ReactionSetting {
  const std::string* text;
  const Key32* reactor;
  const Stamp* stamp;
  bool present;
  const std::optional<records::CustomEmojiRef>* custom;
};

// Reactions gathers a message's reaction settings; most messages have few,
// so the first few stay on the stack.
class Reactions {
 public:
  void add(const ReactionSetting& s) {
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = s;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(s);
  }
  std::span<ReactionSetting> all() {
    return spill_.empty() ? std::span<ReactionSetting>(inline_.data(), inline_count_) : std::span(spill_);
  }

 private:
  // Left uninitialised: only the first inline_count_ are ever read, and
  // zeroing the array would write it for every view of a list.
  std::array<ReactionSetting, 8> inline_;
  size_t inline_count_ = 0;
  std::vector<ReactionSetting> spill_;
};

// add_text appends bytes to the list's text buffer and says where they are.
uint64_t add_text(MessageList& list, std::string_view text) {
  const uint64_t at = list.texts.size();
  list.texts.append(text);
  return at;
}

// fill_row makes `row` the message's row, its text, reactions and emoji
// uses appended to `list`'s buffers. The entry must have its Message
// operation.
void fill_row(const RoomFold& fold, const Id16& id, const MessageEntry& entry, MessageList& list,
              MessageList::Row& row) {
  const records::RoomOp& posted_op = fold.ops[entry.posted];
  const auto& posted = std::get<ro::Message>(posted_op.kind);
  const Key32& author = posted_op.author;

  bool deleted = false;
  const records::RoomOp* latest = nullptr;  // the author's edit with the greatest stamp
  const records::RoomOp* pin = nullptr;     // the Pin or Unpin with the greatest stamp
  Reactions reactions;
  for (uint32_t at = entry.last_mark; at != kNoOp; at = fold.earlier[at]) {
    const records::RoomOp& op = fold.ops[at];
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ro::Edit>) {
            if (op.author == author && (latest == nullptr || op.stamp > latest->stamp)) latest = &op;
          } else if constexpr (std::is_same_v<K, ro::Delete>) {
            if (deletes_own(op, author)) deleted = true;
          } else if constexpr (std::is_same_v<K, ro::React>) {
            reactions.add(ReactionSetting{&k.emoji, &op.author, &op.stamp, true, &k.custom});
          } else if constexpr (std::is_same_v<K, ro::Unreact>) {
            static const std::optional<records::CustomEmojiRef> kNone;
            reactions.add(ReactionSetting{&k.emoji, &op.author, &op.stamp, false, &kNone});
          } else if constexpr (std::is_same_v<K, ro::Pin> || std::is_same_v<K, ro::Unpin>) {
            if (pin == nullptr || op.stamp > pin->stamp) pin = &op;
          }
        },
        op.kind);
  }

  row = MessageList::Row{};
  row.id = id;
  row.author = author;
  row.stamp = MessageStamp{posted_op.stamp.wall_ms, posted_op.stamp.counter, posted_op.stamp.device};
  row.has_reply = posted.reply_to.has_value();
  if (row.has_reply) row.reply_to = *posted.reply_to;
  row.edited = latest != nullptr;
  row.deleted = deleted;
  row.pinned = pin != nullptr && std::holds_alternative<ro::Pin>(pin->kind);
  const ro::Edit* edit = latest != nullptr ? &std::get<ro::Edit>(latest->kind) : nullptr;
  if (!deleted) {
    const Bytes& body = edit != nullptr ? edit->body : posted.body;
    if (const std::optional<std::string_view> text = body_text(body)) {
      row.text_at = add_text(list, *text);
      row.text_size = static_cast<uint32_t>(text->size());
    } else {
      row.rich = static_cast<uint32_t>(list.rich.size());
      list.rich.push_back(message_content_view(decode_message_body(body)));
    }
  }
  const std::vector<records::EmojiUse>& uses = edit != nullptr ? edit->emoji : posted.emoji;
  row.emoji_at = static_cast<uint32_t>(list.emoji.size());
  row.emoji_count = static_cast<uint32_t>(uses.size());
  for (const auto& u : uses) list.emoji.push_back(engine::EmojiUse{u.shortcode, emoji_view(u.emoji)});

  // Each register (text, reactor) holds its setting with the greatest stamp.
  std::span<ReactionSetting> settings = reactions.all();
  std::sort(settings.begin(), settings.end(), [](const ReactionSetting& a, const ReactionSetting& b) {
    if (int c = a.text->compare(*b.text); c != 0) return c < 0;
    if (*a.reactor != *b.reactor) return *a.reactor < *b.reactor;
    return *a.stamp > *b.stamp;
  });
  row.reactions_at = static_cast<uint32_t>(list.reactions.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    const ReactionSetting& s = settings[i];
    if (i > 0 && *settings[i - 1].text == *s.text && *settings[i - 1].reactor == *s.reactor) continue;
    if (!s.present) continue;
    MessageList::Reaction& r = list.reactions.emplace_back();
    r.text_at = add_text(list, *s.text);
    r.text_size = static_cast<uint32_t>(s.text->size());
    r.reactor = *s.reactor;
    if (*s.custom) {
      r.custom = static_cast<uint32_t>(list.customs.size());
      list.customs.push_back(emoji_view(**s.custom));
    }
  }
  row.reaction_count = static_cast<uint32_t>(list.reactions.size() - row.reactions_at);
}

void add_row(const RoomFold& fold, const Id16& id, const MessageEntry& entry, MessageList& list) {
  fill_row(fold, id, entry, list, list.rows.emplace_back());
}

// Known is what one fold knows of a message: its Message operation and the
// operations naming it, ordered by stamp.
struct Known {
  const records::RoomOp* posted = nullptr;
  std::vector<const records::RoomOp*> marks;
};

Known known(const RoomFold& fold, const MessageEntry& entry) {
  Known k;
  if (entry.posted != kNoOp) k.posted = &fold.ops[entry.posted];
  for (uint32_t at = entry.last_mark; at != kNoOp; at = fold.earlier[at]) k.marks.push_back(&fold.ops[at]);
  std::sort(k.marks.begin(), k.marks.end(),
            [](const records::RoomOp* a, const records::RoomOp* b) { return a->stamp < b->stamp; });
  return k;
}

// same_op compares what the fold keeps of an operation; the room is the
// fold's own.
bool same_op(const records::RoomOp* a, const records::RoomOp* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->stamp == b->stamp && a->author == b->author && a->kind == b->kind;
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

bool RoomFold::operator==(const RoomFold& o) const {
  if (seen.size() != o.seen.size() || messages.size() != o.messages.size()) return false;
  for (const auto& [id, entry] : messages) {
    const MessageEntry* other = o.messages.find(id);
    if (other == nullptr) return false;
    const Known a = known(*this, entry), b = known(o, *other);
    if (!same_op(a.posted, b.posted) || a.marks.size() != b.marks.size()) return false;
    for (size_t i = 0; i < a.marks.size(); ++i) {
      if (!same_op(a.marks[i], b.marks[i])) return false;
    }
  }
  return true;
}

bool apply_room_op(RoomFold& fold, const records::RoomOp& op) { return apply(fold, op); }
bool apply_room_op(RoomFold& fold, records::RoomOp&& op) { return apply(fold, std::move(op)); }

bool stamp_less(const MessageStamp& a, const MessageStamp& b) {
  return std::tie(a.wall_ms, a.counter, a.device) < std::tie(b.wall_ms, b.counter, b.device);
}

RoomFold fold_ops(std::vector<records::RoomOp>&& ops) {
  RoomFold fold;
  refold_ops(fold, std::move(ops));
  return fold;
}

void refold_ops(RoomFold& fold, std::vector<records::RoomOp>&& ops) {
  // The operations of the last fold go; everything else keeps its memory.
  fold.ops = std::move(ops);
  fold.seen.clear();
  fold.messages.clear();
  fold.posts.clear();
  fold.posted_in_order = true;
  fold.last_posted = kNoOp;
  fold.posted_count = 0;
  const size_t n = fold.ops.size();
  fold.earlier.assign(n, kNoOp);
  // The count is of rows this device stored, not of anything a peer said.
  // Each operation names one message, so no room has more entries than
  // rows: reserving that many entries never copies them, and their unused
  // tail is never touched. The index is written whole, so it is sized for
  // the likely count instead: a busy room's rows are mostly messages and
  // reactions to them, and half as many entries as rows rarely grows it.
  fold.seen.reserve(n, [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; });
  fold.messages.reserve(n, n / 2);
  fold.posts.reserve(n);
  // Both tables are hashed, so in a large room each lookup is a cache miss.
  // Each row's keys are worked out kAhead rows early and their slots
  // prefetched, so the misses of neighbouring rows overlap instead of
  // waiting one after another; the rows themselves are asked for twice as
  // early.
  // Rows are prepared in order, so the ids come in the order the next
  // refold will meet them.
  constexpr size_t kAhead = 16;
  std::array<OpKeys, kAhead> ahead;
  IdRecall ids(fold.ids, fold.next_ids);
  const auto prepare = [&](size_t at) {
    const records::RoomOp& op = fold.ops[at];
    if (op.is_call_signal()) return;
    OpKeys& k = ahead[at % kAhead];
    k = keys_of(op, &ids);
    fold.seen.prefetch(k.stamp_hash);
    fold.messages.prefetch(k.message_hash);
  };
  for (size_t at = 0; at < std::min(n, 2 * kAhead); ++at) prefetch_op(fold.ops[at]);
  for (size_t at = 0; at < std::min(n, kAhead); ++at) prepare(at);
  for (size_t at = 0; at < n; ++at) {
    const bool applies = !fold.ops[at].is_call_signal();
    const OpKeys keys = ahead[at % kAhead];
    if (at + 2 * kAhead < n) prefetch_op(fold.ops[at + 2 * kAhead]);
    if (at + kAhead < n) prepare(at + kAhead);
    if (applies) apply_at(fold, static_cast<uint32_t>(at), keys);
  }
  fold.ids.swap(fold.next_ids);
}

std::vector<records::RoomOp> release_ops(RoomFold& fold) {
  std::vector<records::RoomOp> ops = std::move(fold.ops);
  fold.ops.clear();
  fold.earlier.clear();
  fold.seen.clear();
  fold.messages.clear();
  fold.posts.clear();
  fold.posted_in_order = true;
  fold.last_posted = kNoOp;
  fold.posted_count = 0;
  return ops;
}

std::vector<RoomMessage> room_messages_by_stamp(const RoomFold& fold) {
  std::vector<RoomMessage> out;
  room_messages_by_stamp(fold, out);
  return out;
}

void room_messages_by_stamp(const RoomFold& fold, std::vector<RoomMessage>& out) {
  MessageList list;
  room_message_list(fold, list);
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) list.view(i, out[i]);
}

void room_message_list(const RoomFold& fold, MessageList& out) {
  // The views are built in list order, each where it is filled, while its
  // lines are cached: a list made whole first would write every view twice,
  // and a large room's list is far bigger than the caches. In a room read
  // by row key the list's order visits the rows out of order, so each
  // view's reads are asked for in stages, kAhead views apart: first its
  // Message row and its entry; then, with the entry there, the rows of
  // every operation naming it (their chain is in `earlier`, which is small
  // and cached) and the body; the view itself last. The misses of
  // neighbouring views then overlap instead of waiting one after another.
  constexpr size_t kAhead = 8;
  constexpr size_t kMarksAhead = 8;  // a longer chain's rest is read as it comes
  const auto build = [&](size_t total, size_t shown, const auto& entry_of, const auto& posted_of) {
    out.clear();
    out.rows.reserve(shown);
    for (size_t i = 0; i < total; ++i) {
      if (i + 3 * kAhead < total) {
        if (const uint32_t ahead = posted_of(i + 3 * kAhead); ahead != kNoOp) {
          prefetch_op(fold.ops[ahead]);
          __builtin_prefetch(&fold.messages.entry(entry_of(i + 3 * kAhead)));
        }
      }
      if (i + kAhead < total) {
        const MessageEntry& entry = fold.messages.entry(entry_of(i + kAhead)).second;
        if (entry.posted != kNoOp) {
          const Bytes& body = std::get<ro::Message>(fold.ops[entry.posted].kind).body;
          if (!body.empty()) __builtin_prefetch(body.data());
          size_t marks = 0;
          for (uint32_t at = entry.last_mark; at != kNoOp && marks < kMarksAhead; at = fold.earlier[at], ++marks) {
            prefetch_op(fold.ops[at]);
          }
        }
      }
      const auto& [id, entry] = fold.messages.entry(entry_of(i));
      if (entry.posted != kNoOp) add_row(fold, id, entry, out);
    }
  };

  // Entries are added as operations are applied, so a fold of operations
  // applied as they were written (not a store read, which hands rows back
  // by row key) has its shown entries in stamp order already. The fold notes
  // it as it applies the Message operations; then the views are built in
  // entry order, with no sort keys gathered.
  const size_t count = fold.messages.size();
  const auto in_entry_order = [](size_t e) { return e; };
  const auto posted_at = [&fold](size_t e) { return fold.messages.entry(e).second.posted; };
  if (fold.posted_in_order) {
    build(count, fold.posted_count, in_entry_order, posted_at);
    return;
  }

  // Otherwise the shown entries are ordered first, by sort keys copied out
  // of the Message rows in the order they were applied (RoomFold::posts),
  // which in a refold is the rows' own order, so they are read front to
  // back; the sort then reads one small array. Each row of the list is then
  // built in that same order of the operations, into its place: the
  // operations and their bodies are read front to back rather than all
  // over, and only the rows (small) and the operations naming a message
  // are written or read out of order, each asked for kAhead rows early.
  // A stamp orders by wall time, counter and then the device id's bytes;
  // the key holds the id as two big-endian words, so the sort compares
  // integers only.
  struct Shown {
    uint64_t wall_ms;
    uint32_t counter;
    uint32_t post;  // its place in RoomFold::posts
    uint64_t device_high;
    uint64_t device_low;
  };
  std::vector<Shown> order;
  order.reserve(fold.posts.size());
  // The messages' bodies, a little more than their texts as first sent, size
  // the text buffer once instead of by doubling.
  size_t text_bytes = 0;
  const auto& posts = fold.posts;
  for (size_t k = 0; k < posts.size(); ++k) {
    if (k + 2 * kAhead < posts.size()) {
      __builtin_prefetch(&fold.ops[posts[k + 2 * kAhead].at]);
      __builtin_prefetch(&fold.messages.entry(posts[k + 2 * kAhead].entry));
    }
    const RoomFold::Post& p = posts[k];
    // A second Message whose stamp hashes to the same id took the entry.
    if (fold.messages.entry(p.entry).second.posted != p.at) continue;
    text_bytes += std::get<ro::Message>(fold.ops[p.at].kind).body.size();
    const Stamp& stamp = fold.ops[p.at].stamp;
    order.push_back(Shown{stamp.wall_ms, stamp.counter, static_cast<uint32_t>(k),
                          __builtin_bswap64(load64(stamp.device.data())),
                          __builtin_bswap64(load64(stamp.device.data() + 8))});
  }
  const auto by_stamp = [](const Shown& a, const Shown& b) {
    return std::tie(a.wall_ms, a.counter, a.device_high, a.device_low) <
           std::tie(b.wall_ms, b.counter, b.device_high, b.device_low);
  };
  if (!std::is_sorted(order.begin(), order.end(), by_stamp)) std::sort(order.begin(), order.end(), by_stamp);

  // built[j]: the j-th shown post in the operations' order, and its row.
  struct Built {
    uint32_t post;
    uint32_t row;
  };
  std::vector<Built> built(order.size());
  {
    std::vector<uint32_t> row_of(posts.size(), kNoOp);
    for (size_t i = 0; i < order.size(); ++i) row_of[order[i].post] = static_cast<uint32_t>(i);
    size_t j = 0;
    for (size_t k = 0; k < posts.size(); ++k) {
      if (row_of[k] != kNoOp) built[j++] = Built{static_cast<uint32_t>(k), row_of[k]};
    }
  }
  out.clear();
  out.rows.resize(built.size());
  out.texts.reserve(text_bytes);
  for (size_t j = 0; j < built.size(); ++j) {
    if (j + 2 * kAhead < built.size()) {
      __builtin_prefetch(&fold.messages.entry(posts[built[j + 2 * kAhead].post].entry));
      __builtin_prefetch(&out.rows[built[j + 2 * kAhead].row], 1);
      __builtin_prefetch(reinterpret_cast<const char*>(&out.rows[built[j + 2 * kAhead].row]) + 64, 1);
    }
    if (j + kAhead < built.size()) {
      const MessageEntry& entry = fold.messages.entry(posts[built[j + kAhead].post].entry).second;
      size_t marks = 0;
      for (uint32_t at = entry.last_mark; at != kNoOp && marks < kMarksAhead; at = fold.earlier[at], ++marks) {
        prefetch_op(fold.ops[at]);
      }
    }
    const auto& [id, entry] = fold.messages.entry(posts[built[j].post].entry);
    fill_row(fold, id, entry, out, out.rows[built[j].row]);
  }
}

std::vector<MessageHead> message_heads_by_stamp(const RoomFold& fold) {
  std::vector<MessageHead> out;
  out.reserve(fold.messages.size());
  for (const auto& [id, entry] : fold.messages) {
    if (entry.posted == kNoOp) continue;
    const records::RoomOp& posted = fold.ops[entry.posted];
    bool deleted = false;
    for (uint32_t at = entry.last_mark; at != kNoOp && !deleted; at = fold.earlier[at]) {
      deleted = deletes_own(fold.ops[at], posted.author);
    }
    out.push_back(MessageHead{id, posted.author, posted.stamp, deleted});
  }
  const auto by_stamp = [](const MessageHead& a, const MessageHead& b) { return a.stamp < b.stamp; };
  if (!std::is_sorted(out.begin(), out.end(), by_stamp)) std::sort(out.begin(), out.end(), by_stamp);
  return out;
}

std::optional<RoomMessage> fold_message(const RoomFold& fold, const Id16& id) {
  const MessageEntry* entry = fold.messages.find(id);
  if (entry == nullptr || entry->posted == kNoOp) return std::nullopt;
  MessageList list;
  add_row(fold, id, *entry, list);
  return list.view(0);
}

}  // namespace orv::engine::rooms
