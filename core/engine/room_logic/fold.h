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
// Operations come from other devices and are kept whatever they say; what
// they make of a message (whose edit is shown, which deletion hides it, how
// reactions and the pin are decided) is the room's rules, in
// message_rules.h, which the fold calls to build each view. This header and
// fold.cc are how the fold finds a message's operations fast.
//
// How it is kept: the fold holds the operations themselves, in one vector,
// and links each applied one to the message it names; a message's edits,
// deletions, reactions and pin are worked out from its linked operations
// when its view is built. A register's value is that of its operation with
// the greatest stamp, which is what setting it only on a greater stamp
// leaves behind in any order, so keeping every operation and choosing at
// the end shows the same. Applying an operation then allocates nothing
// beyond the amortised growth of a few vectors: a room read costs the store
// rows it hands over, not a heap node per reaction or edit.
//
// Costs: applying one operation is O(1) expected (two hash lookups), a
// message's view is linear in the operations naming it, a whole room's list
// O(n log n) for its sort; nothing scans the fold per operation.
//
// Plain values; a fold belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/room_logic/message_view.h"
#include "core/engine/room_logic/dense_table.h"
#include "core/records/room_op.h"
#include "core/records/stamp.h"

namespace orv::engine::rooms {

using records::Stamp;

// kNoOp is the position of no operation.
inline constexpr uint32_t kNoOp = UINT32_MAX;

// MessageEntry is what the fold knows of one message id: the position of
// its Message operation (kNoOp until it is applied; operations that name a
// message before it arrives wait for it) and of the last applied operation
// that names it, from which the others are reached through
// RoomFold::earlier.
struct MessageEntry {
  uint32_t posted = kNoOp;
  uint32_t last_mark = kNoOp;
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

// IdMemo is one message's id remembered beside the stamp it is derived
// from (rooms::message_id).
struct IdMemo {
  Stamp stamp;
  Id16 id{};
};

// RoomFold is one room's state while it is read. Membership and lookup are
// all the fold needs of its two sets (the list is ordered by stamp when it
// is built), so both are hash tables.
struct RoomFold {
  // ops: the operations the fold holds, by position. fold_ops keeps the
  // vector it is given whole, so it may also hold repeats and call signals
  // that were not applied; nothing links to those.
  std::vector<records::RoomOp> ops;
  // earlier[i]: for an applied operation other than a Message, the
  // position of the operation applied before it that names the same
  // message, or kNoOp.
  std::vector<uint32_t> earlier;
  // seen: the positions of every applied operation, found by stamp; no two
  // share one. After refold_stored_ops it is left empty (seen_pending) until
  // the first apply_room_op fills it: a room read that only lists its
  // messages never needs it.
  PositionSet<Stamp, StampHash> seen;
  bool seen_pending = false;
  // applied: how many operations were applied.
  size_t applied = 0;
  // messages: one entry per message id any applied operation names.
  DenseTable<Id16, MessageEntry, IdHash> messages;
  // ids: the id of each Message operation of the last refold_ops, in the
  // order it held them. A message's id is a hash of its stamp, one of the
  // larger costs of a fold; a store hands a room's rows back in the same
  // order read after read, so the next refold of the room finds each id
  // here instead of hashing again. An id is taken only where its stamp is
  // equal, so a different room, or rows in another order, only hash anew.
  // next_ids is the memory the next refold writes into. Neither is part of
  // what the fold knows; release_ops keeps both.
  std::vector<IdMemo> ids;
  std::vector<IdMemo> next_ids;
  // posts: every applied Message operation's position and its message
  // entry's, in the order applied, so in a refold by ascending position.
  // The list gathers its sort keys from it, reading the rows front to back
  // rather than in the table's order. An entry's Message is its last post
  // (only a second message whose stamp hashes to the same id would post to
  // an entry twice).
  struct Post {
    uint32_t at;
    uint32_t entry;
  };
  std::vector<Post> posts;
  // posted_in_order: every Message operation applied so far added its own
  // message entry, each with a greater stamp than the one before, so the
  // entries that have their Message are in stamp order already and
  // `posted_count` of them. False says nothing (the list then checks).
  bool posted_in_order = true;
  uint32_t last_posted = kNoOp;
  size_t posted_count = 0;
  // posted_bytes: the bodies of the Message operations applied, in bytes;
  // what a list's text buffer is sized by.
  size_t posted_bytes = 0;

  // Two folds are equal when they know the same: the same message ids, the
  // same Message operation for each, and the same set of operations naming
  // each, whatever order they were applied in and wherever they are held.
  bool operator==(const RoomFold& o) const;
};

// fold_ops folds a room's operations, keeping the vector.
RoomFold fold_ops(std::vector<records::RoomOp>&& ops);

// refold_ops makes `fold` the fold of ops, as fold_ops would, replacing
// whatever it held. Its index, its tables and its links keep the memory an
// earlier fold gave them, so refolding a room of the size folded before
// allocates nothing beyond the given vector and touches no fresh page:
// a room view kept open refolds in place on every change. A message whose
// stamp the last refold also met takes the id derived then (RoomFold::ids).
void refold_ops(RoomFold& fold, std::vector<records::RoomOp>&& ops);

// refold_stored_ops is refold_ops for operations no two of which share a
// stamp, as a store's rows of one room never do (each row is keyed by its
// stamp): it leaves the set of stamps for the first apply_room_op to fill.
// Given two operations with one stamp, both would be applied.
void refold_stored_ops(RoomFold& fold, std::vector<records::RoomOp>&& ops);

// release_ops empties the fold and hands back its operations, keeping the
// memory of its index, tables and links, and the ids of its messages, for
// the next refold_ops: a fold kept between reads holds capacity and ids,
// not the room's operations. The caller may free the
// operations where it likes (after a lock is let go, say).
std::vector<records::RoomOp> release_ops(RoomFold& fold);

// apply_room_op folds one operation in. True when it changed what the fold
// knows: false for a stamp already seen and for call signals, which change
// nothing. The rvalue form moves an applied operation into the fold and
// leaves a refused one as it was.
bool apply_room_op(RoomFold& fold, const records::RoomOp& op);
bool apply_room_op(RoomFold& fold, records::RoomOp&& op);

// room_messages_by_stamp is every shown message, oldest stamp first, each
// as the room's rules make it (message_rules.h). A message is shown once its
// Message operation is known. A deletion by the author at any stamp hides
// the content; only the author's latest edit is shown; the custom emoji
// drawn for a reaction text is that of the smallest reactor key whose
// reaction carried one. No two shown messages share a stamp (the fold keeps
// one operation per stamp), so the order is total and independent of the
// table's order.
std::vector<RoomMessage> room_messages_by_stamp(const RoomFold& fold);
// This form fills `out` with the same list, replacing what it held and
// keeping its buffer, so a kept list is rebuilt without fresh pages.
void room_messages_by_stamp(const RoomFold& fold, std::vector<RoomMessage>& out);

// room_message_list fills `out` with the same messages as
// room_messages_by_stamp, in the same order, as one flat list (MessageList),
// replacing what it held and keeping its buffers' memory.
void room_message_list(const RoomFold& fold, MessageList& out);

// MessageHead is what a room list reads of one shown message: the fields
// its view holds for them, with `deleted` set exactly where the view has no
// content.
struct MessageHead {
  Id16 id{};
  Key32 author{};
  Stamp stamp;
  bool deleted = false;
};

// message_heads_by_stamp is the head of every message room_messages_by_stamp
// lists, in the same order, without building a view: no body is decoded
// and nothing per message is allocated beyond the list.
std::vector<MessageHead> message_heads_by_stamp(const RoomFold& fold);

// fold_message is the one message with this id, or nothing: the entry the
// whole list would hold for it, built alone.
std::optional<RoomMessage> fold_message(const RoomFold& fold, const Id16& id);

// stamp_less orders message views by their stamps.
bool stamp_less(const MessageStamp& a, const MessageStamp& b);

}  // namespace orv::engine::rooms
