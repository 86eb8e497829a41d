/*
 * Adapts the virtual ChannelPosting interface to the free functions of the servers area, holding
 * no state between calls. A post can be judged against a given server state without touching the
 * engine, while posting and the member check work through the engine and the unlocked session.
 * Each method only converts arguments or results; the rules themselves live in the functions it
 * calls.
 */
#include "core/engine/conversations/servers/engine_channel_posting.h"

#include "core/engine/conversations/servers/membership.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/servers/permissions.h"

namespace orv::engine {

ChannelPostVerdict EngineChannelPosting::check_channel_post(const records::ServerState& state,
                                                            const records::Key32& identity,
                                                            const records::Id16& channel,
                                                            const records::RoomOpKind& kind) {
  const servers::Verdict v = servers::check_channel_post(state, identity, channel, kind);
  if (v.has_value()) return ChannelPostVerdict::kAllowed;
  // Only a missing permission keeps its own verdict; every other refusal code becomes kRefused.
  // The error may be read here because the success case has already returned.
  if (v.error().code == servers::kRefusalMissingPermission) return ChannelPostVerdict::kMissingPermission;
  return ChannelPostVerdict::kRefused;
}

Result<void, records::EngineError> EngineChannelPosting::post_to_channel(Engine& engine, UnlockedSession& session,
                                                                         const records::Id16& server,
                                                                         const records::RoomOp& op,
                                                                         const records::HlcState& clock,
                                                                         const records::ServerState&,
                                                                         std::vector<EngineEvent>& events,
                                                                         std::stop_token stop) {
  // The engine:: qualifier is needed: unqualified, the name would find this member function
  // instead of the free one. A failure returns from here unchanged.
  ORV_TRY(engine::post_to_channel(engine, session, server, records::ServerMessage{records::server_message::Room{op}},
                                  clock, events, stop));
  return Ok();
}

Result<std::vector<Bytes>, records::EngineError> EngineChannelPosting::server_group_members_check(
    Engine& engine, UnlockedSession& session, const records::Id16& room, const mls::Group& group) {
  // The check takes a plain leaf list, with this device's own leaf passed separately.
  const std::vector<servers::GroupLeaf> leaves = group_leaves(group);
  return engine::server_group_members_check(engine, session, room, leaves, group.own_leaf());
}

}  // namespace orv::engine
