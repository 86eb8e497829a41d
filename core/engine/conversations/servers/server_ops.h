// Changing a server: creating one, and the one path by which every later
// change reaches its log (build on the known head, sign, try on a copy of
// the state, post into the server room, confirm by reading it back).
//
// create_server and run_server_op take the engine's session lock
// themselves and hold it across every relay exchange; any thread may call
// them, never with that lock held. sign_and_post_server_op runs under the
// lock its caller holds.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/records/engine_error.h"
#include "core/records/server_op.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// kServerOpAttempts: how often an operation is built and posted at most.
inline constexpr int kServerOpAttempts = 4;

// create_server makes a server owned by this identity: the signed Create
// (with a fresh nonce, so equal names give distinct servers), its record
// with the state born from it and log entry 0, stored in one transaction
// with the server room's group registered under the server id. A name the
// rules refuse is InvalidInput "name"; nothing is stored on any failure.
// Then this account's other active devices are added to the server room in
// one commit (own_device_packages), their Welcome and the log flushed to
// them; one that cannot be had, or a commit that fails, is left to the
// own-device upkeep and never fails the creation. Answers the server id.
Result<records::Id16, records::EngineError> create_server(Engine& engine, const std::string& name,
                                                          std::stop_token stop = {});

// server_op_refusal is the error of a refusal code of the trial: refusals
// by rank, right or ban are NotPermitted, every other InvalidInput
// "request".
records::EngineError server_op_refusal(uint32_t code);

// sign_and_post_server_op posts one operation of `kind`: at most four
// attempts, each after a catch-up of the server room. Without a state
// (unknown server, log not arrived) InvalidInput "server"; a trial refusal
// ends it (server_op_refusal). A post refused as Unauthorized tries again.
// An accepted post is confirmed once its own head is among the state's
// heads; a post is only given up (and a new operation built) once a
// catch-up has read past its stream position, so one change never lands
// twice. A failing catch-up after an accepted post ends the call with its
// error; the operation stands and a later pass takes it in. After four
// unconfirmed attempts the last refusal (Unauthorized or Conflict).
Result<void, records::EngineError> sign_and_post_server_op(Engine& engine, UnlockedSession& session,
                                                           const records::Id16& server,
                                                           const records::ServerOpKind& kind,
                                                           std::vector<EngineEvent>& events,
                                                           std::stop_token stop = {});

// run_server_op takes the lock, runs sign_and_post_server_op and emits the
// events gathered, in order, whatever the result.
Result<void, records::EngineError> run_server_op(Engine& engine, const records::Id16& server,
                                                 const records::ServerOpKind& kind, std::stop_token stop = {});

}  // namespace orv::engine
