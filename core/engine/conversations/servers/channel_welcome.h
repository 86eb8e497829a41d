// A private channel's Welcome travels to its new member inside the server's
// own room: the sender posts it there (send_outbox_server_message), each
// member's pass over the server room keeps the one addressed to it when the
// server's rules back it (take_channel_welcome), and the pass's write joins
// the channel's group from it (join_channel_welcomes).
//
// All run with the engine's session lock held by their caller.
#pragma once

#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/server_state.h"

namespace orv::mls { class Storage; }
namespace orv::storage { class WriteBatch; }

namespace orv::engine {

class Engine;
class UnlockedSession;

// send_outbox_server_message posts the channel Welcome `item` for
// `recipient` into the server's room; no copy is kept and nothing is read
// back.
Result<void, records::EngineError> send_outbox_server_message(Engine& engine, UnlockedSession& session,
                                                              const records::Key32& recipient,
                                                              const records::Id16& server,
                                                              const records::Id16& channel,
                                                              const records::OutboxItem& item,
                                                              std::stop_token stop = {});

// take_channel_welcome keeps a channel Welcome of the server room for the
// pass's write when it is for this identity, names a private channel of the
// server that this identity may read, comes from this identity or a member
// holding the manage-channels bit who is not banned, and its item is this
// channel's (kind 2 naming the server, a name of at most 100 bytes).
// Anything else is dropped. The pass's state must be present.
void take_channel_welcome(ServerPass& pass, const records::Key32& self, const records::server_message::Delivery& d,
                          const records::Key32& sender);

// join_channel_welcomes joins, in `mls_storage`, the group of each kept
// Welcome whose channel has no group record or a left one (a stale MLS
// group of that id goes first), at the engine clock in whole seconds. A
// group that is the channel's, was made by the sender and is active gets
// its record added to `batch` and a RoomChanged; one that does not open
// raises WelcomeUnreadable; any other is discarded. A group record that
// cannot be read drops its Welcome.
void join_channel_welcomes(Engine& engine, UnlockedSession& session, mls::Storage& mls_storage,
                           const ServerEffects& effects, storage::WriteBatch& batch,
                           std::vector<EngineEvent>& events);

}  // namespace orv::engine
