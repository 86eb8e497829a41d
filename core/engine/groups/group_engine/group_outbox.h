// The group outbox: the Welcomes that accepted commits queued in
// kv "mls-outbox" (key: room id | recipient identity, value: a versioned
// OutboxItem, which is also the Welcome payload of an envelope, unchanged),
// delivered to each recipient's mailbox and deleted once delivered or once
// nobody is left to take them.
//
// Runs with the engine's session lock held by its caller, relay requests
// included. Raises no events.
#pragma once

#include <stop_token>

#include "core/base/result.h"
#include "core/records/engine_error.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// flush_group_outbox takes every entry once, in the store's order. Keys not
// 48 bytes long are skipped and kept. An item whose group is gone or left,
// whose recipient is no member, or (outside channels) neither a friend nor
// a join-grant holder is deleted together with its join grant. The own
// identity is reached through the own-device token, marked in use and
// published after a first failed post, then posted once more; friends
// through their delivery token; a server newcomer through its join grant.
// A value that is not a whole item is deleted (it could never go out), its
// room gets one RoomChanged, and the pass goes on, answering Storage at the
// end; a failed read of one
// item's MLS state, friend or grant keeps that item and the pass goes on,
// answering that error at the end. A failed deletion or a failed read of
// the group record ends the pass with that error. A failed delivery keeps
// its item; the pass ends with RelayUnreachable once
// the relay failure count has moved since it began, and otherwise returns
// the first item error after taking every entry.
Result<void, records::EngineError> flush_group_outbox(Engine& engine, UnlockedSession& session,
                                                      std::stop_token stop = {});

}  // namespace orv::engine
