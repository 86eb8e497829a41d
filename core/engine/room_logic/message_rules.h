// The room's rules: what the operations of a room make of each message, one
// plain function per rule over the operations themselves. The fold
// (fold.cc) finds a message's operations through its tables and builds the
// list; what those operations mean is decided here and nowhere else.
//
// What a message shows:
//   - Nothing until its Message operation is known. An operation naming a
//     message that has not arrived waits for it; one naming a message that
//     never arrives shows nowhere.
//   - Its content: the body and emoji uses of its author's edit with the
//     greatest stamp, else those it was posted with (edit_wins). It says
//     "edited" once its author has edited it at all.
//   - No content once its author has deleted it, by a deletion at any
//     stamp, even one older than the message or than its edits: a deletion
//     is never undone (delete_wins). A deleted message still says whether
//     it was edited and keeps its emoji uses.
//   - An edit or a deletion by anyone but the author is kept with the room
//     but changes nothing: the one guard between a member of a room and
//     another member's words.
//   - Its reactions: each pair of a reaction text and a reactor is a
//     register that React sets and Unreact clears, and the setting with the
//     greatest stamp holds (shown_reactions). The present ones are listed
//     by text, then by reactor, both by bytes. The custom emoji drawn for a
//     text is the one carried by the smallest reactor whose present
//     reaction carried one.
//   - Pinned: Pin and Unpin, by any member, set one register per message;
//     the one with the greatest stamp holds (pin_wins).
// A room lists its shown messages by stamp, oldest first (stamp_before).
//
// Why every device agrees: each register is won by its greatest stamp, and
// a stamp names one operation (a repeat, or a second operation under a
// stamp already seen, is refused), so any set of operations gives every
// register one winner; the deletion and "edited" marks only ask whether
// some operation exists. Devices that hold the same operations show the
// same room, whatever order they received them in.
//
// Everything here is a pure function of its arguments; pointers point into
// the operations they were given and live as long as those.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/room_op.h"
#include "core/records/stamp.h"

namespace orv::engine::rooms {

// stamp_before is the order of two stamps, and so of everything decided by
// stamps: the wall time first, then the counter, then the device id's
// bytes. It is Stamp's own order.
inline bool stamp_before(const records::Stamp& a, const records::Stamp& b) {
  if (a.wall_ms != b.wall_ms) return a.wall_ms < b.wall_ms;
  if (a.counter != b.counter) return a.counter < b.counter;
  return a.device < b.device;
}

// target_of is the message an operation names: the target of an Edit,
// Delete, React, Unreact, Pin or Unpin. Nothing for a Message, which is the
// message itself (its id is message_id of its stamp), and for a call
// signal, which passes through a room and changes nothing in it.
inline const records::Id16* target_of(const records::RoomOpKind& kind) {
  return std::visit(
      [](const auto& k) -> const records::Id16* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, records::room_op::Message> ||
                      std::is_same_v<K, records::room_op::Call>) {
          return nullptr;
        } else {
          return &k.target;
        }
      },
      kind);
}

// edit_wins says whether `edit`, an Edit naming the message `author` wrote,
// is shown in place of `shown`, the edit shown so far (none: the message as
// posted). Only the author's edits count; of those, the greatest stamp.
inline bool edit_wins(const records::RoomOp& edit, const records::RoomOp* shown,
                      const records::Key32& author) {
  return edit.author == author && (shown == nullptr || stamp_before(shown->stamp, edit.stamp));
}

// delete_wins says whether `op` is a deletion that hides the message
// `author` wrote: a Delete by the author, at any stamp.
inline bool delete_wins(const records::RoomOp& op, const records::Key32& author) {
  return std::holds_alternative<records::room_op::Delete>(op.kind) && op.author == author;
}

// pin_wins says whether `setting`, a Pin or Unpin naming a message, holds
// in place of `held`, the one that held so far (or none): the greatest
// stamp holds, whoever set it.
inline bool pin_wins(const records::RoomOp& setting, const records::RoomOp* held) {
  return held == nullptr || stamp_before(held->stamp, setting.stamp);
}

// pinned says whether a message is pinned when its pin register is held by
// `held`: only by a Pin.
inline bool pinned(const records::RoomOp* held) {
  return held != nullptr && std::holds_alternative<records::room_op::Pin>(held->kind);
}

// ReactionSetting is one React or Unreact of a message: its register's key
// (the text and the reactor), its stamp, whether it sets the reaction (a
// React) or clears it, and the custom emoji a React carried (or none).
struct ReactionSetting {
  const std::string* text;
  const records::Key32* reactor;
  const records::Stamp* stamp;
  bool present;
  const records::CustomEmojiRef* custom;
};

// same_register says whether two settings are of one register.
inline bool same_register(const ReactionSetting& a, const ReactionSetting& b) {
  return *a.text == *b.text && *a.reactor == *b.reactor;
}

// reaction_order is the order reaction settings are weighed in: by text,
// then by reactor (both by bytes), and within one register the greatest
// stamp first, so that a register's first setting is the one that holds.
inline bool reaction_order(const ReactionSetting& a, const ReactionSetting& b) {
  if (int c = a.text->compare(*b.text); c != 0) return c < 0;
  if (*a.reactor != *b.reactor) return *a.reactor < *b.reactor;
  return stamp_before(*b.stamp, *a.stamp);
}

// shown_reactions calls show(setting) once for every register of a message
// whose setting with the greatest stamp is a React, in reaction_order:
// those are the message's present reactions, as listed. It reorders
// `settings`, every React and Unreact naming the message.
template <typename Show>
void shown_reactions(std::span<ReactionSetting> settings, Show&& show) {
  std::sort(
      settings.begin(), settings.end(),
      [](const ReactionSetting& a, const ReactionSetting& b) { return reaction_order(a, b); });
  for (size_t i = 0; i < settings.size(); ++i) {
    // An older setting of a register already decided.
    if (i > 0 && same_register(settings[i - 1], settings[i])) continue;
    if (settings[i].present) show(settings[i]);
  }
}

// MessageMarks is what the operations naming one message (all of them but
// its Message) make of it, apart from its reactions: the edit shown, the
// Pin or Unpin that holds, and whether it is deleted. note_mark adds one
// operation; the marks come out the same whatever order they are noted in.
struct MessageMarks {
  const records::RoomOp* edit = nullptr;  // the author's edit with the greatest stamp
  const records::RoomOp* pin = nullptr;   // the Pin or Unpin with the greatest stamp
  bool deleted = false;
};

// note_mark notes `op`, an operation naming the message `author` wrote. A
// React or Unreact changes no mark: it is handed to `reaction` as its
// setting, for shown_reactions to weigh against the others of its register
// once all are known.
template <typename OnReaction>
void note_mark(MessageMarks& marks, const records::RoomOp& op, const records::Key32& author,
               OnReaction&& reaction) {
  namespace ro = records::room_op;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ro::Edit>) {
          if (edit_wins(op, marks.edit, author)) marks.edit = &op;
        } else if constexpr (std::is_same_v<K, ro::Delete>) {
          if (delete_wins(op, author)) marks.deleted = true;
        } else if constexpr (std::is_same_v<K, ro::React>) {
          reaction(ReactionSetting{&k.emoji, &op.author, &op.stamp, true,
                                   k.custom ? &*k.custom : nullptr});
        } else if constexpr (std::is_same_v<K, ro::Unreact>) {
          reaction(ReactionSetting{&k.emoji, &op.author, &op.stamp, false, nullptr});
        } else if constexpr (std::is_same_v<K, ro::Pin> || std::is_same_v<K, ro::Unpin>) {
          if (pin_wins(op, marks.pin)) marks.pin = &op;
        }
      },
      op.kind);
}

// MessageShows is what a message shows beside its reactions and the fields
// its Message gives as they are (its id, author, stamp and reply target): its
// body (none when deleted), its emoji uses, and its three marks.
struct MessageShows {
  const Bytes* body;
  const std::vector<records::EmojiUse>* emoji;
  bool edited;
  bool deleted;
  bool pinned;
};

// shows is what the message `posted`, with these marks, shows: the body and
// emoji uses of the edit shown, else its own.
inline MessageShows shows(const records::room_op::Message& posted, const MessageMarks& marks) {
  const auto* edit =
      marks.edit != nullptr ? &std::get<records::room_op::Edit>(marks.edit->kind) : nullptr;
  const Bytes& body = edit != nullptr ? edit->body : posted.body;
  return MessageShows{marks.deleted ? nullptr : &body,
                      edit != nullptr ? &edit->emoji : &posted.emoji, edit != nullptr,
                      marks.deleted, pinned(marks.pin)};
}

}  // namespace orv::engine::rooms
