/*
 * Brings a group's stored state up to its stream and works out and commits devices that lack a
 * leaf. Catching up runs in rounds: each loads record and MLS group from the store, fetches one
 * page, applies it and persists the result, so the store carries progress from round to round. The
 * device checks compare leaves by their checked credentials, and for a channel they consult the
 * server's group as well.
 */
#include "core/engine/groups/group_steps.h"

#include <algorithm>

#include "core/engine/engine.h"
#include "core/engine/groups/commits.h"
#include "core/engine/groups/group_stream.h"
#include "core/engine/rooms/rooms.h"
#include "core/mls/key_package.h"

namespace orv::engine {

std::vector<records::Id16> own_devices_not_in_group(const mls::Group& group, const records::Key32& identity,
                                                    const std::vector<records::Id16>& candidates) {
  std::vector<records::Id16> members;
  for (const MemberLeaf& m : member_leaves(group)) {
    if (m.binding.identity == identity) members.push_back(m.binding.device);
  }
  std::vector<records::Id16> out;
  for (const records::Id16& c : candidates) {
    if (std::find(members.begin(), members.end(), c) == members.end()) out.push_back(c);
  }
  return out;
}

void drop_listed_devices(std::vector<records::Id16>& list, const std::vector<records::Id16>& other) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const records::Id16& id) {
                              return std::find(other.begin(), other.end(), id) != other.end();
                            }),
             list.end());
}

Result<void, records::EngineError> catch_up_group_stream(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, std::vector<EngineEvent>& events,
                                                         std::stop_token stop) {
  std::optional<GroupRecord> first = ORV_TRY(get_group_record(engine, session, room));
  // Checked before the release below, so a room that was left shows none of its held ops.
  if (!first || first->state == GroupState::kLeft) return Ok();
  ORV_TRY(release_held_group_messages(engine, session, room, events));
  // A requested stop ends with Ok, not an error: every finished page is already stored, and a
  // later call goes on from the cursor.
  while (!stop.stop_requested()) {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
    if (!record || record->state == GroupState::kLeft) return Ok();
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    // The read key belongs to the group's current epoch. A page step ends once it merges a commit,
    // so the next round derives the key again from the reloaded group.
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    auto page = engine.relay().get_group_messages(stop, record->relay_group, keys->read.span(), record->cursor);
    if (!page) return Err(engine_error_from_relay(page.error()));
    if (page->empty()) return Ok();
    records::HlcState clock = ORV_TRY(load_hlc(session));
    const uint64_t before = record->cursor;
    auto [effects, stopped] = handle_group_commit(engine, session, group, *record, *page, clock);
    std::vector<EngineEvent> more =
        ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, effects));
    // Events are passed on only after persisting succeeded, so none tells of a change that was not
    // stored.
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (stopped) return Err(EngineError::crypto());
    // A commit that has to wait leaves the cursor where it was. Without this check the same page
    // would be fetched and held again without end.
    if (record->cursor == before) return Ok();
  }
  return Ok();
}

StepResult EngineGroupSteps::commit_group_change(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>&,
                                                 const records::Id16& room, const std::vector<records::Key32>& members,
                                                 std::vector<Bytes> key_packages, std::stop_token stop) {
  const uint64_t now_s = engine.now_ms() / 1000;
  return run_group_commit(
      engine, session, room, members,
      [&](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
        // Only devices without a leaf are added: one already in the group
        // would be there twice.
        std::vector<std::pair<records::Key32, records::Id16>> present;
        for (const MemberLeaf& m : member_leaves(h.group)) present.emplace_back(m.binding.identity, m.binding.device);
        std::vector<ClaimedPackage> packages;
        for (Bytes& bytes : key_packages) {
          // A package that fails validation, or is bound to an identity outside `members`, is
          // skipped so that it does not spoil the commit for the others.
          auto kp = mls::validate_key_package(bytes, now_s);
          if (!kp) continue;
          auto binding = engine::check_leaf_credential(kp->leaf_node);
          if (!binding || std::find(members.begin(), members.end(), binding->identity) == members.end()) continue;
          const std::pair<records::Key32, records::Id16> who{binding->identity, binding->device};
          if (std::find(present.begin(), present.end(), who) != present.end()) continue;
          // Recording the device at once also catches repeats within the input: of two packages
          // for one device, only the first is added.
          present.push_back(who);
          packages.push_back(ClaimedPackage{binding->identity, std::move(bytes)});
        }
        if (packages.empty()) return Err(CommitError::kNoLeafMatched);
        return commit_add_members(h.group, h.context.device, packages, now_s);
      },
      stop);
}

Result<std::vector<records::Id16>, records::EngineError> EngineGroupSteps::own_devices_missing_from_group(
    Engine& engine, UnlockedSession& session, const GroupRecord& record, const records::Key32& identity,
    const std::vector<records::Id16>& candidates) {
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, record.room));
  if (!group.active()) return std::vector<records::Id16>{};
  std::vector<records::Id16> missing = own_devices_not_in_group(group, identity, candidates);
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) {
    std::optional<GroupRecord> server = ORV_TRY(get_group_record(engine, session, channel->server));
    if (!server || server->state == GroupState::kLeft) return std::vector<records::Id16>{};
    mls::Group server_group = ORV_TRY(load_mls_group(context, channel->server));
    // With candidates 1, 2 and 3, a channel lacking 2 and 3 and a server group lacking 3, device 3
    // is dropped and only 2 is returned.
    drop_listed_devices(missing, own_devices_not_in_group(server_group, identity, candidates));
  }
  return missing;
}

std::optional<storage::LeafBinding> EngineGroupSteps::check_leaf_credential(const mls::Credential& credential,
                                                                            ByteView signature_key) {
  // The qualifier matters: the bare name would find this member and call itself without end.
  return engine::check_leaf_credential(credential, signature_key);
}

}  // namespace orv::engine
