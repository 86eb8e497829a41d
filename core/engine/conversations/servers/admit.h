// Admitting a newcomer who asked to join a server with one of this
// identity's invites: the issuer's side of a join request (tag 6), run by
// the mailbox pass.
//
// An admission records the newcomer in the server's log (an Admit citing
// the invite), adds its devices to the server room and leaves the Welcome
// in the outbox beside a join grant, through which the flush reaches the
// newcomer's mailbox although the two are not friends. Per (server,
// newcomer) the device keeps, in kv:
//   "admitting"[server (16) | identity (32)] = 0x01 while an Admit is in the
//     log but its add commit not yet accepted;
//   "join-grants"[same key] (join_records.h) while the Welcome is owed.
// A request that fails on the way keeps both for its repeat, which finishes
// the commit without a second Admit; every ending the pass acknowledges
// drops the marker, and the grant unless a Welcome to the newcomer is still
// queued, so nothing is left behind for good.
//
// Runs under the session lock the mailbox pass holds, relay requests
// included; never takes it.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/seams/receivers.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kAdmittingNamespace = "admitting";

// handle_join_request admits `sender` (the envelope's sender, never a value
// of the request) under the invite the request presents. InvalidInput
// ("invite", "server", "request" or "nothing to do") and NotPermitted are
// final; any other error is worth a repeat. Events of the catch-ups, the
// operation and the commit are appended to `events`.
Result<void, records::EngineError> handle_join_request(Engine& engine, UnlockedSession& session,
                                                       std::vector<EngineEvent>& events, const records::Key32& sender,
                                                       const envelope::payload::JoinRequest& request,
                                                       std::stop_token stop = {});

// abandon_join_request: a request from `sender` will not be repeated. Its
// grant goes unless a Welcome to the sender is queued; "admitting" stays,
// so that a new request by the same newcomer can still finish.
void abandon_join_request(UnlockedSession& session, const records::Key32& sender,
                          const envelope::payload::JoinRequest& request);

// make_join_request_receiver is the servers area's receiver of the pass.
std::shared_ptr<JoinRequestReceiver> make_join_request_receiver();

}  // namespace orv::engine
