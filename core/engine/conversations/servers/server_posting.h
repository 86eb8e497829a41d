// Posting server messages into a server's own group room: one path that
// keeps a plain copy to recognise the echo and reads the stream back
// (operations and public channel posts), one that posts and forgets (log
// pieces, log requests), the log transfer built on the second, and the
// event a stored room operation of a server group raises.
//
// Every function runs with the engine's session lock held by its caller,
// across its relay exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/server_state.h"

namespace orv::storage { class Store; }

namespace orv::engine {

class Engine;
class UnlockedSession;

// post_to_channel encrypts `message` in the room's current epoch, stores
// the advanced group state together with the clock (when given) and the
// plain copy under "server-own"[room | hash of the posted bytes], posts it
// under the epoch's post secret, then catches the room up so the echo is
// taken in. Answers the stream position the relay gave the message.
// A relay refusal with a code deletes the copy; any other failure keeps it
// (the message may have been stored). After acceptance the catch-up's
// result is the call's. Events of the catch-up go to `events`.
Result<uint64_t, records::EngineError> post_to_channel(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room,
                                                       const records::ServerMessage& message,
                                                       const std::optional<records::HlcState>& clock,
                                                       std::vector<EngineEvent>& events, std::stop_token stop = {});

// post_server_message encrypts, stores the advanced group state and posts;
// no copy, no catch-up.
Result<void, records::EngineError> post_server_message(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room,
                                                       const records::ServerMessage& message,
                                                       std::stop_token stop = {});

// send_server_log hands the server's whole log to `recipient` in pieces of
// 40 from position 0, one post at a time; the first failure ends it (the
// pieces posted stay). An empty log posts nothing; a log over the gathering
// cap, which no receiver would take, is Internal and posts nothing.
Result<void, records::EngineError> send_server_log(Engine& engine, UnlockedSession& session,
                                                   const records::Id16& server, const records::Key32& recipient,
                                                   std::stop_token stop = {});

// find_stamped_message gives the event for a room operation just stored
// from a server group: Message with the stored message for a message
// (RoomChanged when it is not shown), none for a call signal, RoomChanged
// for any other operation. Storage on a failed read.
Result<std::optional<EngineEvent>, records::EngineError> find_stamped_message(UnlockedSession& session,
                                                                              const records::RoomOp& op);

}  // namespace orv::engine
