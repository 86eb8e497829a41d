// Channels of a server: creating one (a public one is one operation; a
// private one also gets an MLS group of its own, made before its operation
// is posted) and keeping a private channel's group filled with the server
// members who may read it.
//
// create_channel takes the engine's session lock itself and holds it across
// every relay exchange; add_channel_readers runs under the lock its caller
// holds.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/hub/events.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/server_op.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// ReadersOutcome: whether add_channel_readers went as far as its commit.
struct ReadersOutcome {
  bool reached_commit = false;
};

// add_channel_readers adds to the private channel `room` every member of
// the server's group who may read it and is not in the channel's group yet,
// in one commit (this identity, and members without key packages, left
// out), with the packages of this account's other devices in
// `own_devices` (own_device_packages; their adding is noted as the
// own-device upkeep notes it). Nothing is done for a room that is no
// server's channel, a server without state, a channel that is public or
// gone, while this identity lacks the manage-channels bit, or when the
// server's group is left. InvalidInput "nothing to do" when the commit
// found nobody left to add.
Result<void, records::EngineError> add_channel_readers(Engine& engine, UnlockedSession& session,
                                                       std::vector<EngineEvent>& events, const records::Id16& room,
                                                       std::stop_token stop = {}, ReadersOutcome* outcome = nullptr,
                                                       const std::vector<ClaimedPackage>& own_devices = {});

// fill_channel_group runs add_channel_readers and, when it reached its
// commit and that was accepted or had nothing to do, flushes the outbox so
// the newcomers get their Welcomes (the flush's result is not looked at).
// "nothing to do" is success.
Result<void, records::EngineError> fill_channel_group(Engine& engine, UnlockedSession& session,
                                                      std::vector<EngineEvent>& events, const records::Id16& room,
                                                      std::stop_token stop = {},
                                                      const std::vector<ClaimedPackage>& own_devices = {});

// create_channel makes a channel of `server` and answers its room id.
//
// Public: the CreateChannel operation through sign_and_post_server_op.
// Private: the operation is first tried on the caught-up state (a refusal
// ends it with nothing made), the channel's group is registered under the
// room id (a failure ends it with nothing posted), and only then the
// operation is posted. When it is refused, or every accepted post was seen
// not to take effect, the new group record and MLS group are dropped in one
// batch; when its fate is unknown they are kept. Once the channel is in
// the state, its readers are added, and with them this account's other
// active devices (own_device_packages: one that cannot be had is left to
// the own-device upkeep and fails nothing). The events gathered are emitted in
// order, also on failure.
Result<records::Id16, records::EngineError> create_channel(Engine& engine, const records::Id16& server,
                                                           const std::string& name,
                                                           const std::optional<records::Id16>& parent,
                                                           records::ChannelKind kind, bool is_private,
                                                           std::stop_token stop = {});

}  // namespace orv::engine
