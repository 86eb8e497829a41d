// The room fold: a room's stored operations turned into one state per
// message, and each message's state into the view the page shows.
//
// Every change is either keyed by its operation's stamp (the message
// itself, edits, deletions) or decided by comparing stamps (reactions and
// the pin are last-writer-wins registers), so applying one set of
// operations in any order, with any repeats, gives the same fold. That is
// what lets devices apply operations as they arrive, out of order, from
// several peers, and still agree.
//
// Operations come from other devices and are kept whatever they say: an
// edit or a deletion by someone other than the message's author is stored
// in the fold but never shown, which is the one guard between a member of
// a room and another member's words.
//
// Costs: applying one operation is O(1) expected (two hash lookups and the
// message's own small ordered maps), a whole room's list O(n log n) for its
// sort; nothing scans the fold per operation.
//
// Plain values; a fold belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/rooms/dense_table.h"
#include "core/engine/message_view.h"
#include "core/records/room_op.h"
#include "core/records/stamp.h"

namespace orv::engine::rooms {

using records::Stamp;

// PostedMessage is the Message operation itself.
struct PostedMessage {
  Bytes body;
  std::vector<records::EmojiUse> emoji;
  Stamp stamp;
  Key32 author{};
  std::optional<Id16> reply_to;
  bool operator==(const PostedMessage&) const = default;
};

// PinRegister is the last-writer-wins register of Pin and Unpin.
struct PinRegister {
  Stamp stamp;
  bool pinned = false;
  bool operator==(const PinRegister&) const = default;
};

// EditEntry is one Edit, whoever made it.
struct EditEntry {
  Bytes body;
  std::vector<records::EmojiUse> emoji;
  Key32 author{};
  bool operator==(const EditEntry&) const = default;
};

// ReactionRegister is one reactor's register for one reaction text: set by
// React (with the custom emoji it carried), cleared by Unreact.
struct ReactionRegister {
  Stamp stamp;
  bool present = false;
  std::optional<records::CustomEmojiRef> custom;
  bool operator==(const ReactionRegister&) const = default;
};

// ReactionKey orders registers by the reaction text's bytes, then by the
// reactor's key bytes.
using ReactionKey = std::pair<std::string, Key32>;

// MessageMarks is what operations other than the Message itself say about
// a message: its pin register, every edit and deletion by anyone (by
// stamp), and one reaction register per (text, reactor).
struct MessageMarks {
  std::optional<PinRegister> pin;
  std::map<Stamp, EditEntry> edits;
  std::map<Stamp, Key32> deletes;
  std::map<ReactionKey, ReactionRegister> reactions;
  bool operator==(const MessageMarks&) const = default;
};

// MessageState is everything known about one message id; operations that
// name a message before its Message operation arrives wait here. Most
// messages are never edited, deleted, reacted to or pinned, so their marks
// are made on first use: a large room's fold is then less than half the
// memory, and reads faster for it.
struct MessageState {
  std::optional<PostedMessage> posted;
  std::unique_ptr<MessageMarks> marks;

  MessageState() = default;
  MessageState(MessageState&&) noexcept = default;
  MessageState& operator=(MessageState&&) noexcept = default;
  MessageState(const MessageState& o)
      : posted(o.posted), marks(o.marks ? std::make_unique<MessageMarks>(*o.marks) : nullptr) {}
  MessageState& operator=(const MessageState& o) {
    if (this != &o) *this = MessageState(o);
    return *this;
  }

  // mark is the message's marks, made empty when there are none yet.
  MessageMarks& mark() {
    if (!marks) marks = std::make_unique<MessageMarks>();
    return *marks;
  }
  // No marks and empty marks are the same state.
  bool operator==(const MessageState& o) const {
    static const MessageMarks kNone;
    return posted == o.posted && (marks ? *marks : kNone) == (o.marks ? *o.marks : kNone);
  }
};

// StampHash and IdHash spread stamps and ids over hash buckets. Both are
// chosen by other devices (an operation's stamp, the target it names), so
// the mix is salted with a per-process random value: a peer cannot aim many
// operations at one bucket and turn a room read quadratic.
struct StampHash {
  size_t operator()(const Stamp& s) const;
};
struct IdHash {
  size_t operator()(const Id16& id) const;
};

struct Seen {
  bool operator==(const Seen&) const = default;
};

// RoomFold is one room's state while it is read. Membership and lookup are
// all the fold needs of its two sets (the list is ordered by stamp when it
// is built), so both are hash tables.
struct RoomFold {
  // seen: the stamp of every operation applied so far.
  DenseTable<Stamp, Seen, StampHash> seen;
  // messages: one entry per message id any operation names.
  DenseTable<Id16, MessageState, IdHash> messages;
  bool operator==(const RoomFold&) const = default;
};

// fold_ops folds a room's operations, taking their bodies.
RoomFold fold_ops(std::vector<records::RoomOp>&& ops);

// apply_room_op folds one operation in. True when it changed what the fold
// knows: false for a stamp already seen and for call signals, which change
// nothing. The rvalue form moves the bodies out of the operation.
bool apply_room_op(RoomFold& fold, const records::RoomOp& op);
bool apply_room_op(RoomFold& fold, records::RoomOp&& op);

// build_message_view is the message as the page sees it, or nothing while
// its Message operation is unknown. A deletion by the author at any stamp
// hides the content; only the author's latest edit is shown; the custom
// emoji drawn for a reaction text is that of the smallest reactor key whose
// reaction carried one.
std::optional<RoomMessage> build_message_view(const Id16& id, const MessageState& state);

// room_messages_by_stamp is every shown message, oldest stamp first. No two
// shown messages share a stamp (the fold keeps one operation per stamp), so
// the order is total and independent of the table's order.
std::vector<RoomMessage> room_messages_by_stamp(const RoomFold& fold);

// fold_message is the one message with this id, or nothing: the entry the
// whole list would hold for it, built alone.
std::optional<RoomMessage> fold_message(const RoomFold& fold, const Id16& id);

// stamp_less orders message views by their stamps.
bool stamp_less(const MessageStamp& a, const MessageStamp& b);

}  // namespace orv::engine::rooms
