// The room send path: every operation this device adds to a room, whatever
// the room's kind, enters through post_room_op, which builds the operation,
// finds the kind of the room, checks the operation (its sizes, the message
// it points at) once for every kind and hands it to that kind's branch,
// which stamps and sends it.
//
// Room kind, first that applies: a group record for the room (group room or
// channel with its own group), a channel of a server, the direct room of a
// friend; anything else is InvalidInput "room".
//
// A group or channel post is tried at most kPostAttempts times: a refusal
// of the relay as Unauthorized means this device is behind the group's
// epoch, so it catches the group up and tries again with the same stamp.
//
// Every operation but a call signal is kept on this device, unconfirmed,
// with the clock its stamp advanced, in a transaction of its own before any
// relay request (pending_posts.h); device lists, key claims, catch-ups and
// sealing all happen at send time, for the first send as for every resend,
// so a post is kept whatever state the relay is in. Its first send runs
// for at most kFirstSendBudget (or until the caller's stop); a send cut
// that way is an unclear answer, like a lost reply, and until a first
// send ends in time or a whole mailbox pass runs (Engine::relay_held_posts)
// later posts are kept without a first send of their own, for the passes to
// send once the relay answers. What follows a send that went out (the
// own-device copy, the key top-up) shares that budget but never marks the
// relay as holding posts (FirstSend, pending_posts.h). A public channel post
// is checked against the server as this device holds it, and its first
// attempt goes out under that state; only when that refuses is the server
// caught up first.
// From then on the post answers the operation even when the relay's answer
// left it open (the passes send it again, resend_kept_posts) or refused a
// message for good (shown failed until it is sent again or removed); only
// another kind refused for good is taken back and answers the refusal. The
// catch-ups' events (and a channel post's own) are emitted once the post is
// kept, whatever became of it; for a post that kept nothing, when it
// succeeded or the attempts ran out, and never when it failed otherwise.
//
// Thread contract: post_room_op runs under its caller's hold of the
// engine's session lock, relay requests included; post_op and post_message
// take that lock for the whole post, as a page command (a background pass
// holding it yields within about a second, conc::kYieldGrace), so a post
// made while the relay stalls answers within that wait and its budget. A
// kept post's first send runs a timer thread of its own for its budget.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/records/room_op.h"

namespace orv::engine {

inline constexpr int kPostAttempts = 4;

// kFirstSendBudget: how long a kept post's first send may run before the
// post answers anyway, kept and open ("Sending…"), for the passes to send.
// A relay that answers takes milliseconds a request, so a healthy post is
// never cut; one that holds its requests would otherwise hold the post for
// the relay client's whole time-out.
inline constexpr std::chrono::milliseconds kFirstSendBudget{4'000};

// post_room_op posts kind into room and returns the whole operation as
// posted (its author is the active identity). The caller holds the session
// lock for the whole call.
EngineResult<records::RoomOp> post_room_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                           records::RoomOpKind kind, std::stop_token stop = {});

// room_post_permission: whether the active identity may post op into a
// group room. No record or a group conversation passes; a server's own
// group is InvalidInput "room"; in a channel's own group the server's state
// must be held (else InvalidInput "room") and its rules decide
// (NotPermitted for a missing permission, InvalidInput "request" for any
// other refusal).
EngineResult<void> room_post_permission(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                        const records::RoomOp& op);

// post_op takes the session lock, needs an unlocked session (its error,
// such as Locked, and nothing else otherwise), runs post_room_op and
// releases the lock whatever the outcome.
EngineResult<records::RoomOp> post_op(Engine& engine, const records::Id16& room, records::RoomOpKind kind,
                                      std::stop_token stop = {});

// resend_kept_posts sends every kept operation the relay has not
// confirmed and that is due (failed ones, and open ones still waiting out
// their back-off, aside) again, oldest stamp first, each as a post of its
// room's kind sends it but under its own stamp and only to the audience it
// was kept for, and records how each ended (pending_posts.h, settle_post):
// a RoomChanged for the room of each one taken, failed, taken back or
// ended. The first request that does not reach
// the relay ends the step; what is left waits for the next pass. Never
// fails. Runs under its caller's hold of the session lock (the mailbox
// pass's dispatcher).
void resend_kept_posts(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                       std::stop_token stop = {});

// resend_message takes the session lock and sends this identity's message
// `message` of `room`, kept on this device and failed (or not confirmed
// yet), again at once, whatever its back-off, under its own stamp, so the
// other side keeps one copy whatever it had. A failed message is sent to
// the room as it is now (its group's members now may read it: the user
// asked for that), and its tries start over. InvalidInput "message" when
// no such message is kept (one whose kept row is damaged is sent again
// from its stored operation, its row written anew); the refusal when it
// failed again (it stays failed, with the new error); Ok otherwise, also
// when the answer left it open, for the passes to send again. Raises
// RoomChanged for the room.
EngineResult<void> resend_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                  std::stop_token stop = {});

// discard_message takes the session lock and removes this identity's
// failed message `message` of `room`. When no try of it may have reached
// the relay, nobody else holds it and it leaves this device's room. When
// one may have (others may have it), it is deleted for everyone instead:
// a Delete posted like any operation (post_room_op), so that both sides
// end without it; the room then shows it deleted, and the post's error
// is the answer when that Delete is refused (the message stays failed).
// Its row ends once the Delete is taken or ends as sent; a Delete refused
// for good, at once or by a later pass, leaves the message as it was,
// failed and marked, with its row saying the deletion was refused, so that
// it may also be removed from this device (remove_message_here). A message
// whose kept row is damaged may have
// gone out: its row is written anew and it is deleted for everyone.
// InvalidInput "message" unless it is a failed message (one still being
// sent may be held elsewhere already); Storage when the removal cannot be
// written. Raises RoomChanged for the room.
EngineResult<void> discard_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                   std::stop_token stop = {});

// remove_message_here takes the session lock and removes this identity's
// failed message `message` of `room` from this device only, sending
// nothing: one no try of which may have reached the relay, or one whose
// deletion for everyone was refused for good. Like a removed message it
// leaves the store and stays out of every later read of its room.
// InvalidInput "message" for any other (one others may have is deleted for
// everyone first, discard_message); Storage when the removal cannot be
// written. Raises RoomChanged for the room.
EngineResult<void> remove_message_here(Engine& engine, const records::Id16& room, const records::Id16& message);

// post_message posts a Message and gives its message id.
EngineResult<records::Id16> post_message(Engine& engine, const records::Id16& room, Bytes body,
                                         std::optional<records::Id16> reply_to,
                                         std::vector<records::EmojiUse> emoji, std::stop_token stop = {});

}  // namespace orv::engine
