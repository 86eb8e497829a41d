// EngineChannelPosting: the servers area behind the send path's channel
// seam: the server's rules on one post, public channel posts through the
// server's own group, and the members of a server group the server no
// longer admits.
//
// Same calling rules as ChannelPosting: the engine's session lock is held.
#pragma once

#include "core/engine/hub/seams/channel_posting.h"

namespace orv::engine {

class EngineChannelPosting final : public ChannelPosting {
 public:
  ChannelPostVerdict check_channel_post(const records::ServerState& state, const records::Key32& identity,
                                        const records::Id16& channel, const records::RoomOpKind& kind) override;
  // post_to_channel posts the operation as a public channel post into the
  // server room and reads it back; the private channels' own groups are not
  // posted into here.
  Result<void, records::EngineError> post_to_channel(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& server, const records::RoomOp& op,
                                                     const records::HlcState& clock,
                                                     const records::ServerState& state,
                                                     std::vector<EngineEvent>& events, std::stop_token stop) override;
  Result<std::vector<Bytes>, records::EngineError> server_group_members_check(Engine& engine,
                                                                              UnlockedSession& session,
                                                                              const records::Id16& room,
                                                                              const mls::Group& group) override;
};

}  // namespace orv::engine
