// How the fold is kept fast: its tables (dense_table.h), the links from a
// message to the operations naming it, the prefetching that overlaps a large
// room's cache misses, and the sort of its list. What the operations mean
// is not decided here: a message's view is built by handing its operations
// to the room's rules (message_rules.h), whatever order the fold found
// them in.
#include "core/engine/room_logic/fold.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/message_rules.h"
#include "core/engine/room_logic/time_sort.h"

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

// same_stamp is a stamp's ==, comparing the device ids as two words each
// rather than through a byte compare: a refold compares a stamp or two per
// message with the ids it remembers (IdRecall).
bool same_stamp(const Stamp& a, const Stamp& b) {
  return a.wall_ms == b.wall_ms && a.counter == b.counter && load64(a.device.data()) == load64(b.device.data()) &&
         load64(a.device.data() + 8) == load64(b.device.data() + 8);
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
    if (at_ < last_.size() && same_stamp(last_[at_].stamp, stamp)) {
      id = last_[at_++].id;
    } else if (at_ + 1 < last_.size() && same_stamp(last_[at_ + 1].stamp, stamp)) {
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
OpKeys keys_of(const records::RoomOp& op, IdRecall* ids = nullptr, bool stamp = true) {
  OpKeys k;
  if (const Id16* target = target_of(op.kind)) {
    k.message = *target;
  } else {
    k.message = ids != nullptr ? ids->id_of(op.stamp) : message_id(op.stamp);
    k.posts = true;
  }
  k.message_hash = decltype(RoomFold::messages)::hash(k.message);
  if (stamp) k.stamp_hash = decltype(RoomFold::seen)::hash(op.stamp);
  return k;
}

// apply_at applies the operation held at `at`, which the fold holds but has
// not applied, under its keys.
bool apply_at(RoomFold& fold, uint32_t at, const OpKeys& keys) {
  const auto stamp_at = [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; };
  if (!fold.seen_pending && !fold.seen.insert_hashed(fold.ops[at].stamp, keys.stamp_hash, at, stamp_at)) return false;
  ++fold.applied;
  const auto [position, added] = fold.messages.emplace_position_hashed(keys.message, keys.message_hash);
  MessageEntry& entry = fold.messages.value_at(position);
  if (keys.posts) {
    if (!added || (fold.last_posted != kNoOp && !stamp_before(fold.ops[fold.last_posted].stamp, fold.ops[at].stamp))) {
      fold.posted_in_order = false;
    }
    fold.last_posted = at;
    ++fold.posted_count;
    fold.posted_bytes += std::get<ro::Message>(fold.ops[at].kind).body.size();
    entry.posted = at;
    fold.posts.push_back(RoomFold::Post{at, static_cast<uint32_t>(position)});
  } else {
    fold.earlier[at] = entry.last_mark;
    entry.last_mark = at;
  }
  return true;
}

// fill_seen gives a fold refolded from stored rows its set of stamps: every
// operation it holds but the call signals was applied.
void fill_seen(RoomFold& fold) {
  const auto stamp_at = [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; };
  fold.seen.clear();
  fold.seen.reserve(fold.ops.size(), stamp_at);
  for (size_t at = 0; at < fold.ops.size(); ++at) {
    if (!fold.ops[at].is_call_signal()) fold.seen.insert(fold.ops[at].stamp, at, stamp_at);
  }
  fold.seen_pending = false;
}

template <typename Op>
bool apply(RoomFold& fold, Op&& op) {
  // Refused before anything is held, so a repeat or a call signal is left
  // as it was and costs the fold nothing.
  if (op.is_call_signal()) return false;
  if (fold.seen_pending) fill_seen(fold);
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

engine::CustomEmojiRef emoji_view(const records::CustomEmojiRef& e) {
  return engine::CustomEmojiRef{e.server, e.emoji, e.animated, e.sticker};
}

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

// add_row appends the message's row to `list`, and its text, reactions and
// emoji uses to the list's buffers. The entry must have its Message
// operation. Its other operations are handed to the rules in the order its
// chain links them (the last applied first), which the rules do not care
// about.
void add_row(const RoomFold& fold, const Id16& id, const MessageEntry& entry, MessageList& list) {
  const records::RoomOp& posted_op = fold.ops[entry.posted];
  const auto& posted = std::get<ro::Message>(posted_op.kind);
  const Key32& author = posted_op.author;

  MessageMarks marks;
  Reactions reactions;
  for (uint32_t at = entry.last_mark; at != kNoOp; at = fold.earlier[at]) {
    note_mark(marks, fold.ops[at], author, [&reactions](const ReactionSetting& s) { reactions.add(s); });
  }
  const MessageShows shown = shows(posted, marks);

  // Written in place, field by field. A row made whole elsewhere and then
  // copied in is read back with loads wider than the stores that made it,
  // which cannot take their bytes from those stores and wait until every
  // store before them is in the cache, the rows and texts written before
  // included: in a large room, a wait on memory per row.
  MessageList::Row& row = list.rows.emplace_back();
  row.id = id;
  row.author = author;
  row.stamp.wall_ms = posted_op.stamp.wall_ms;
  row.stamp.counter = posted_op.stamp.counter;
  row.stamp.device = posted_op.stamp.device;
  row.has_reply = posted.reply_to.has_value();
  if (row.has_reply) row.reply_to = *posted.reply_to;
  row.edited = shown.edited;
  row.deleted = shown.deleted;
  row.pinned = shown.pinned;
  if (shown.body != nullptr) {
    if (const std::optional<std::string_view> text = body_text(*shown.body)) {
      row.text_at = add_text(list, *text);
      row.text_size = static_cast<uint32_t>(text->size());
    } else {
      row.rich = static_cast<uint32_t>(list.rich.size());
      list.rich.push_back(message_content_view(decode_message_body(*shown.body)));
    }
  }
  const std::vector<records::EmojiUse>& uses = *shown.emoji;
  row.emoji_at = static_cast<uint32_t>(list.emoji.size());
  row.emoji_count = static_cast<uint32_t>(uses.size());
  for (const auto& u : uses) list.emoji.push_back(engine::EmojiUse{u.shortcode, emoji_view(u.emoji)});

  row.reactions_at = static_cast<uint32_t>(list.reactions.size());
  shown_reactions(reactions.all(), [&list](const ReactionSetting& s) {
    MessageList::Reaction& r = list.reactions.emplace_back();
    r.text_at = add_text(list, *s.text);
    r.text_size = static_cast<uint32_t>(s.text->size());
    r.reactor = *s.reactor;
    if (s.custom != nullptr) {
      r.custom = static_cast<uint32_t>(list.customs.size());
      list.customs.push_back(emoji_view(*s.custom));
    }
  });
  row.reaction_count = static_cast<uint32_t>(list.reactions.size() - row.reactions_at);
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
  if (applied != o.applied || messages.size() != o.messages.size()) return false;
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

namespace {
void refold(RoomFold& fold, std::vector<records::RoomOp>&& ops, bool distinct);
}  // namespace

RoomFold fold_ops(std::vector<records::RoomOp>&& ops) {
  RoomFold fold;
  refold_ops(fold, std::move(ops));
  return fold;
}

void refold_ops(RoomFold& fold, std::vector<records::RoomOp>&& ops) { refold(fold, std::move(ops), false); }

void refold_stored_ops(RoomFold& fold, std::vector<records::RoomOp>&& ops) { refold(fold, std::move(ops), true); }

namespace {

void refold(RoomFold& fold, std::vector<records::RoomOp>&& ops, bool distinct) {
  // The operations of the last fold go; everything else keeps its memory.
  fold.ops = std::move(ops);
  fold.seen.clear();
  fold.seen_pending = distinct;
  fold.applied = 0;
  fold.messages.clear();
  fold.posts.clear();
  fold.posted_in_order = true;
  fold.last_posted = kNoOp;
  fold.posted_count = 0;
  fold.posted_bytes = 0;
  const size_t n = fold.ops.size();
  fold.earlier.assign(n, kNoOp);
  // The count is of rows this device stored, not of anything a peer said.
  // Each operation names one message, so no room has more entries than
  // rows: reserving that many entries never copies them, and their unused
  // tail is never touched. The index is written whole, so it is sized for
  // the likely count instead: a busy room's rows are mostly messages and
  // reactions to them, and half as many entries as rows rarely grows it.
  if (!distinct) fold.seen.reserve(n, [&fold](size_t i) -> const Stamp& { return fold.ops[i].stamp; });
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
    k = keys_of(op, &ids, !distinct);
    if (!distinct) fold.seen.prefetch(k.stamp_hash);
    fold.messages.prefetch(k.message_hash);
  };
  for (size_t at = 0; at < std::min(n, 2 * kAhead); ++at) prefetch_op(fold.ops[at]);
  for (size_t at = 0; at < std::min(n, kAhead); ++at) prepare(at);
  // An operation naming a message already known compares that message's
  // entry as well: once its slot is likely there, half way, the entry is
  // asked for too.
  constexpr size_t kHalf = kAhead / 2;
  for (size_t at = 0; at < n; ++at) {
    const bool applies = !fold.ops[at].is_call_signal();
    const OpKeys keys = ahead[at % kAhead];
    if (at + 2 * kAhead < n) prefetch_op(fold.ops[at + 2 * kAhead]);
    if (at + kHalf < n && !fold.ops[at + kHalf].is_call_signal()) {
      fold.messages.prefetch_entry(ahead[(at + kHalf) % kAhead].message_hash);
    }
    if (at + kAhead < n) prepare(at + kAhead);
    if (applies) apply_at(fold, static_cast<uint32_t>(at), keys);
  }
  fold.ids.swap(fold.next_ids);
}

}  // namespace

std::vector<records::RoomOp> release_ops(RoomFold& fold) {
  std::vector<records::RoomOp> ops = std::move(fold.ops);
  fold.ops.clear();
  fold.earlier.clear();
  fold.seen.clear();
  fold.seen_pending = false;
  fold.applied = 0;
  fold.messages.clear();
  fold.posts.clear();
  fold.posted_in_order = true;
  fold.last_posted = kNoOp;
  fold.posted_count = 0;
  fold.posted_bytes = 0;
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
  // Entries are added as operations are applied, so a fold of operations
  // applied as they were written (not a store read, which hands rows back
  // by row key) has its shown entries in stamp order already; the fold notes
  // it as it applies the Message operations. Then the rows are built in
  // entry order and need no order of their own. Each row's reads are asked
  // for in stages, kAhead entries apart: first its Message row and its
  // entry; then, with the entry there, the body and the rows of every
  // operation naming it (their chain is in `earlier`, small and cached).
  constexpr size_t kAhead = 8;
  constexpr size_t kMarksAhead = 8;  // a longer chain's rest is read as it comes
  if (fold.posted_in_order) {
    const size_t count = fold.messages.size();
    out.clear();
    out.rows.reserve(fold.posted_count);
    out.texts.reserve(fold.posted_bytes);
    for (size_t i = 0; i < count; ++i) {
      if (i + 3 * kAhead < count) {
        if (const uint32_t ahead = fold.messages.entry(i + 3 * kAhead).second.posted; ahead != kNoOp) {
          prefetch_op(fold.ops[ahead]);
          __builtin_prefetch(&fold.messages.entry(i + 3 * kAhead));
        }
      }
      if (i + kAhead < count) {
        const MessageEntry& entry = fold.messages.entry(i + kAhead).second;
        if (entry.posted != kNoOp) {
          const Bytes& body = std::get<ro::Message>(fold.ops[entry.posted].kind).body;
          if (!body.empty()) __builtin_prefetch(body.data());
          size_t marks = 0;
          for (uint32_t at = entry.last_mark; at != kNoOp && marks < kMarksAhead; at = fold.earlier[at], ++marks) {
            prefetch_op(fold.ops[at]);
          }
        }
      }
      const auto& [id, entry] = fold.messages.entry(i);
      if (entry.posted != kNoOp) add_row(fold, id, entry, out);
    }
    return;
  }

  // Otherwise the rows are built in the order the operations were applied
  // (RoomFold::posts), which in a refold is the rows' own order: the
  // operations and their bodies are read front to back, the rows written
  // one after another, and only the operations naming a message are read
  // out of order, each asked for kAhead rows early. The list's order is
  // then an index over the rows (MessageList::order), sorted by sort keys
  // copied out as the rows are built; rows built in stamp order already
  // need none.
  //
  // The order is stamp_before's, in two steps: a key is the stamp's wall
  // time and counter and the row (sort_by_time), and stamps equal in both
  // (two devices in one millisecond at one counter) are put in order of
  // their devices' ids afterwards, each run alone.
  std::vector<TimeKey> keys;
  keys.reserve(fold.posts.size());
  // The messages' bodies, a little more than their texts as first sent, size
  // the text buffer once instead of by doubling.
  const size_t text_bytes = fold.posted_bytes;
  const auto& posts = fold.posts;
  out.clear();
  out.rows.reserve(posts.size());
  out.texts.reserve(text_bytes);
  for (size_t k = 0; k < posts.size(); ++k) {
    if (k + 2 * kAhead < posts.size()) __builtin_prefetch(&fold.messages.entry(posts[k + 2 * kAhead].entry));
    if (k + kAhead < posts.size()) {
      const MessageEntry& entry = fold.messages.entry(posts[k + kAhead].entry).second;
      size_t marks = 0;
      for (uint32_t at = entry.last_mark; at != kNoOp && marks < kMarksAhead; at = fold.earlier[at], ++marks) {
        prefetch_op(fold.ops[at]);
      }
    }
    const RoomFold::Post& p = posts[k];
    const auto& [id, entry] = fold.messages.entry(p.entry);
    // A second Message whose stamp hashes to the same id took the entry.
    if (entry.posted != p.at) continue;
    const Stamp& stamp = fold.ops[p.at].stamp;
    keys.push_back(TimeKey{stamp.wall_ms, stamp.counter, static_cast<uint32_t>(out.rows.size())});
    add_row(fold, id, entry, out);
  }
  const auto by_key = [](const TimeKey& a, const TimeKey& b) {
    return std::tie(a.wall_ms, a.counter, a.row) < std::tie(b.wall_ms, b.counter, b.row);
  };
  const auto same_time = [](const TimeKey& a, const TimeKey& b) {
    return a.wall_ms == b.wall_ms && a.counter == b.counter;
  };
  const auto device_of = [&out](const TimeKey& k) -> const Id16& { return out.rows[k.row].stamp.device; };
  bool in_order = true;
  for (size_t i = 1; i < keys.size() && in_order; ++i) {
    in_order = by_key(keys[i - 1], keys[i]) && (!same_time(keys[i - 1], keys[i]) || device_of(keys[i - 1]) < device_of(keys[i]));
  }
  if (in_order) return;
  sort_by_time(keys);
  for (size_t i = 0; i < keys.size();) {
    size_t end = i + 1;
    while (end < keys.size() && same_time(keys[i], keys[end])) ++end;
    if (end - i > 1) {
      std::sort(keys.begin() + static_cast<ptrdiff_t>(i), keys.begin() + static_cast<ptrdiff_t>(end),
                [&device_of](const TimeKey& a, const TimeKey& b) { return device_of(a) < device_of(b); });
    }
    i = end;
  }
  out.order.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.order[i] = keys[i].row;
}

std::vector<MessageHead> message_heads_by_stamp(const RoomFold& fold) {
  std::vector<MessageHead> out;
  out.reserve(fold.messages.size());
  for (const auto& [id, entry] : fold.messages) {
    if (entry.posted == kNoOp) continue;
    const records::RoomOp& posted = fold.ops[entry.posted];
    bool deleted = false;
    for (uint32_t at = entry.last_mark; at != kNoOp && !deleted; at = fold.earlier[at]) {
      deleted = delete_wins(fold.ops[at], posted.author);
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
