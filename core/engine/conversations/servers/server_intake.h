// Taking in a server room's traffic: each decoded server message of the
// stream changes the pass's copy of the server record and fills the pass's
// effects; nothing here writes to the store. A message that fails a check
// is dropped without a trace. The server page (open_server_page) is how the
// group engine's pass over a server's room or a channel's room hands its
// traffic to the servers area, and writes what that traffic did.
//
// Runs inside the group engine's pass over one room, with the engine's
// session lock held by the caller; the pass and its record belong to that
// pass alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/records/group.h"
#include "core/records/server_state.h"
#include "core/servers/emoji_prune.h"

namespace orv::storage { class Store; }

namespace orv::engine {

class Engine;
class UnlockedSession;

// ServerIntake: what a call reads besides the message: this identity, the
// engine clock and the highest stamp taken in this pass (raised by posts).
struct ServerIntake {
  records::Key32 self{};
  uint64_t now_ms = 0;
  records::HlcState* clock = nullptr;
  // store holds the server's log, read once a post's author must be
  // checked against the kicks; none, no kick is known.
  storage::Store* store = nullptr;
  // other_servers gives the state of another server this device holds, for
  // the custom emoji a public post borrows from it; unset, such uses stay.
  servers::StateOf other_servers;
};

// receive_server_message takes one message of the server room at stream
// position `seq` from the sender named by its credential.
//
// Without a state: log pieces for this identity are gathered from any
// member, and a complete log is replayed into the state when the log lets
// its sender hand it over (a log whose seqs do not rise below `seq`, that
// does not replay as this server, or that the record's log source may not
// send, aborts the join; one another member may not send is dropped); a
// piece for another member is held as a piece for no one, whose entries
// are taken once there is a state, while such pieces fill at most half
// the held messages' bytes; log requests are dropped; everything else is
// held up to the record's caps.
//
// With a state: an operation by its own author, no larger than the op cap,
// is applied and stored, or stored as refused when the rules refuse it;
// one built on another head some stored entry made (a fork) is stored and
// the log resolved again, its result becoming the state, so that which of
// two concurrent operations takes effect does not depend on the order the
// relay served them in; held when its previous head is unknown (asking for
// the log once such gaps pile up from more than one sender), and taken but
// held besides as such a gap when it names as seen a head no entry here
// makes; the entries of every log piece, whomever it is for, are taken
// the same way (by the head each makes, held while the head it builds on
// is unknown), so that a log handed to one member leaves no other member
// short of its entries; a public
// channel post is checked (its author neither banned nor left kicked by
// the log), trimmed of custom emoji the registries do not back, and passed
// on; a log piece is taken only while this device's request is out, and a
// complete log whose sender may invite is joined with this device's own
// and the union resolved into the state, so a member left on a branch of
// its own converges; a log request by another member is noted. Held
// messages expire a day after the oldest was held. What takes effect only
// once the log is resolved again owes its removals and raises its channel
// deletions; a removal that no longer takes effect is let go while only
// owed.
void receive_server_message(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message,
                            uint64_t seq, const records::Key32& sender, const records::Id16& sender_device);

// join_log_piece gathers one piece; the complete log when `last` closed a
// transfer, else none. A piece at 0 starts over from its sender; a later one
// must continue the sender's transfer exactly; one that would pass the cap
// is dropped whole.
std::optional<std::vector<records::ServerLogEntry>> join_log_piece(LoadedServer& server, const records::Key32& sender,
                                                                    uint32_t first,
                                                                    std::vector<records::ServerLogEntry> entries,
                                                                    bool last);

// release_held_server_messages takes the held messages out of the record
// and runs those above `threshold` again in stream order; the others are
// covered by the log just taken.
void release_held_server_messages(ServerPass& pass, const ServerIntake& in, uint64_t threshold);

// take_server_plaintext decodes a server room message (a plaintext that is
// not one whole versioned message is dropped) and takes it in.
void take_server_plaintext(ServerPass& pass, const ServerIntake& in, ByteView plaintext, uint64_t seq,
                           const records::Key32& sender, const records::Id16& sender_device);

// take_own_server_message takes in a message this device posted, whose
// plaintext the device kept under "server-own" keyed by the room and the
// hash of the posted bytes; no entry (or an unreadable one) drops it. The
// entry's key is noted so it is deleted once the pass is written.
void take_own_server_message(UnlockedSession& session, ServerPass& pass, const ServerIntake& in,
                             ByteView posted, uint64_t seq);

// open_server_page opens the servers area's side of one page of the stream
// of a server's room or a channel's room (record); none for a group
// conversation, and for a server room whose record cannot be read (its
// messages are then dropped for the page).
//   - A server room: its record as stored, read now; messages go through
//     take_server_plaintext and own ones through take_own_server_message,
//     with the engine clock as the page opened; commits are held back once
//     the page changed the record or owes or releases a removal; merged
//     commits are checked for additions without standing
//     (check_merged_server_commit). The write is put_server_effects with
//     its channel Welcomes, the public posts stored and held like the
//     room's own; the settle is settle_server_effects, then, when the state
//     changed, the calls' prune of members who may no longer call.
//   - A channel room: its posts are judged by ChannelPagePosts over the
//     server's state, read now; own messages are dropped; merged commits
//     are checked as in a server room. The write adds the owed removals in
//     the channel's room, the held posts (stamped with the time of the
//     write) and the allowed posts, stored and held like the room's own.
std::unique_ptr<ServerPage> open_server_page(Engine& engine, UnlockedSession& session, const GroupRecord& record);

}  // namespace orv::engine
