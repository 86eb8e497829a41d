/*
 * Carries a private channel's Welcome from posting to joined group. Sending wraps the outbox item
 * in a Delivery and posts it to the server's room. On the receiving side, intake only filters: a
 * Delivery that passes is queued in the pass's effects, with no group touched. Joining later walks
 * that queue, opens each Welcome into MLS storage, checks the resulting group against what intake
 * recorded, and puts the group record in the caller's batch. Intake must therefore run before
 * joining, on the same effects.
 */
#include "core/engine/conversations/servers/channel_welcome.h"

#include <set>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/mls/group.h"
#include "core/servers/permissions.h"

namespace orv::engine {

namespace {
constexpr size_t kMaxChannelNameBytes = 100;
}  // namespace

Result<void, records::EngineError> send_outbox_server_message(Engine& engine, UnlockedSession& session,
                                                              const records::Key32& recipient,
                                                              const records::Id16& server,
                                                              const records::Id16& channel,
                                                              const records::OutboxItem& item, std::stop_token stop) {
  records::ServerMessage message{records::server_message::Delivery{channel, recipient, item}};
  return post_server_message(engine, session, server, message, stop);
}

void take_channel_welcome(ServerPass& pass, const records::Key32& self, const records::server_message::Delivery& d,
                          const records::Key32& sender) {
  const records::ServerState& state = *pass.loaded.record.state;
  if (d.recipient != self) return;
  const records::ServerChannel* channel = servers::find_channel(state, d.channel);
  if (channel == nullptr || !channel->is_private) return;
  if (!servers::can_read_channel(state, self, d.channel)) return;
  // A sender that is this identity needs no manage-channels bit, but the ban check below still
  // applies to it.
  if (sender != self && (servers::server_permissions(state, sender) & servers::perm::kManageChannels) == 0) return;
  if (servers::is_banned(state, sender)) return;
  const auto* kind = std::get_if<records::group_kind::Channel>(&d.item.kind);
  // Joining later copies the item's kind into the group record and files it under the channel's
  // id, so both must agree here.
  if (d.item.room_id != d.channel || kind == nullptr || kind->server != state.id) return;
  // Counted in bytes, not characters: 100 passes, 101 is dropped.
  if (d.item.name.size() > kMaxChannelNameBytes) return;
  pass.effects.channel_welcomes.push_back(ChannelWelcomeTaken{d.channel, sender, d.item});
}

void join_channel_welcomes(Engine& engine, UnlockedSession& session, mls::Storage& mls_storage,
                           const ServerEffects& effects, storage::WriteBatch& batch,
                           std::vector<EngineEvent>& events) {
  // A room joined earlier in this pass is only in the batch, not the store:
  // a second Welcome for it must not erase the group just saved.
  std::set<records::Id16> joined_here;
  for (const ChannelWelcomeTaken& w : effects.channel_welcomes) {
    if (joined_here.contains(w.room)) continue;
    auto existing = get_group_record(engine, session, w.room);
    if (!existing) continue;
    // A left room may be joined again; a record in any other state means the group is in use, and
    // the erase below would destroy it.
    if (*existing && (*existing)->state != GroupState::kLeft) continue;
    mls::Group::erase(mls_storage, w.room);
    auto joined = mls::Group::join(mls_storage, w.item.message, group_config(), engine.now_ms() / 1000);
    if (!joined) {
      events.push_back(event::WelcomeUnreadable{w.room});
      continue;
    }
    const mls::Group& group = joined->group;
    // The signer's leaf may be absent; `by` then stays empty and the group is discarded below.
    const mls::LeafNode* signer = group.tree().leaf(joined->signer);
    const std::optional<storage::LeafBinding> by = signer ? check_leaf_credential(*signer) : std::nullopt;
    // The save comes last, so a group is written only after its id, activity and signer have
    // passed. A failed save also ends in the erase.
    if (group.group_id() != Bytes(w.room.begin(), w.room.end()) || !group.active() || !by ||
        by->identity != w.sender || !group.save(mls_storage)) {
      mls::Group::erase(mls_storage, w.room);
      continue;
    }
    GroupRecord record;
    record.room = w.room;
    record.relay_group = w.item.second_id;
    record.kind = w.item.kind;
    record.name = w.item.name;
    // Commit count and cursor start from the values the item carries, not from zero.
    record.commit_count = w.item.counter_a;
    record.cursor = w.item.counter_b;
    record.state = GroupState::kActive;
    put_group_record(record, batch);
    // Marked only after success, so a later Welcome for the same room is still tried when an
    // earlier one failed.
    joined_here.insert(w.room);
    events.push_back(event::RoomChanged{w.room});
  }
}

}  // namespace orv::engine
