// What posting into a server's channels asks of the servers area: the
// server's rules on one post, the post through the server's own group, and
// the members of a server-linked group the server no longer admits (for the
// group upkeep). Which server a channel room belongs to and the server's
// state as this device holds it are read from the store directly
// (room_records/server_store.h). The servers area provides the real
// implementation; NoChannelPosting allows nothing until it is wired in, so
// every post into a server's channel is refused.
//
// Thread contract: every call is made with the engine's session lock held
// by the caller, relay requests included; implementations must not take it.
#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/mls/group.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_state.h"

namespace orv::engine {

class Engine;

// ChannelPostVerdict: what a server's rules say to one post into a channel.
//   kAllowed | kMissingPermission (the poster lacks the bit the kind needs)
//   | kRefused (any other refusal: a channel the rules do not know, a call
//   signal outside a voice channel)
enum class ChannelPostVerdict { kAllowed, kMissingPermission, kRefused };

// channel_post_error is the engine's error for a verdict: none when
// allowed, NotPermitted for a missing permission, InvalidInput "request"
// for any other refusal.
inline std::optional<records::EngineError> channel_post_error(ChannelPostVerdict verdict) {
  switch (verdict) {
    case ChannelPostVerdict::kAllowed:
      return std::nullopt;
    case ChannelPostVerdict::kMissingPermission:
      return records::EngineError::not_permitted();
    case ChannelPostVerdict::kRefused:
      break;
  }
  return records::EngineError::invalid_input("request");
}

// ChannelPosting reaches the servers area for the send path.
class ChannelPosting {
 public:
  virtual ~ChannelPosting() = default;

  // check_channel_post is the verdict of `state`'s rules on `identity`
  // posting an operation of `kind` into the channel whose room is
  // `channel`: ordinary operations need the post bit, pins and unpins the
  // manage bit, call signals a voice channel and the call bit.
  virtual ChannelPostVerdict check_channel_post(const records::ServerState& state, const records::Key32& identity,
                                                const records::Id16& channel, const records::RoomOpKind& kind) = 0;

  // post_to_channel posts `op` (stamped from `clock`, which is already
  // advanced) into the server's own group under `state`: the clock is
  // stored with the group state, the post's own copy is kept, and the
  // events the post raises are appended to `events`. A refusal of the relay
  // as Unauthorized comes back as that relay error, so the caller can catch
  // up and try again.
  virtual Result<void, records::EngineError> post_to_channel(Engine& engine, UnlockedSession& session,
                                                             const records::Id16& server, const records::RoomOp& op,
                                                             const records::HlcState& clock,
                                                             const records::ServerState& state,
                                                             std::vector<EngineEvent>& events,
                                                             std::stop_token stop) = 0;

  // server_group_members_check gives the members of a server-linked group
  // (the room's record of kind 1 or 2) whom the server no longer admits, by
  // their leaf credential bytes; empty for a group conversation and when
  // this identity may not remove members.
  virtual Result<std::vector<Bytes>, records::EngineError> server_group_members_check(
      Engine& engine, UnlockedSession& session, const records::Id16& room, const mls::Group& group) = 0;
};

// NoChannelPosting: the rules allow nothing, every channel post is refused
// as an unknown room, and no member is ever named for removal.
class NoChannelPosting final : public ChannelPosting {
 public:
  ChannelPostVerdict check_channel_post(const records::ServerState&, const records::Key32&, const records::Id16&,
                                        const records::RoomOpKind&) override {
    return ChannelPostVerdict::kRefused;
  }
  Result<void, records::EngineError> post_to_channel(Engine&, UnlockedSession&, const records::Id16&,
                                                     const records::RoomOp&, const records::HlcState&,
                                                     const records::ServerState&, std::vector<EngineEvent>&,
                                                     std::stop_token) override {
    return Err(records::EngineError::invalid_input("room"));
  }
  Result<std::vector<Bytes>, records::EngineError> server_group_members_check(Engine&, UnlockedSession&,
                                                                              const records::Id16&,
                                                                              const mls::Group&) override {
    return std::vector<Bytes>{};
  }
};

}  // namespace orv::engine
