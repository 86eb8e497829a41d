/*
 * Carries out the group steps the hub asks for by wrapping the group engine's free functions. Two
 * of them change membership: they turn key packages into claimed packages and pass these to the
 * shared commit routine with the change to make. The device queries load the session's MLS context
 * and the stored group, then compare the leaves of one identity with a candidate list. An inactive
 * group gives these queries an empty list, while a failed load is an error.
 */
#include "core/engine/groups/group_engine/group_steps.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/pending_groups.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/mls/key_package.h"

namespace orv::engine {

// Gives the candidates that have no leaf under `identity`, in the order they came in. The identity
// is compared too, so the same device id under another identity does not count as present. With
// candidates A, B, C and leaves for A and C, the result is B.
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

// Removes from `list` in place each id that `other` holds, keeping the order of the rest.
void drop_listed_devices(std::vector<records::Id16>& list, const std::vector<records::Id16>& other) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const records::Id16& id) {
                              return std::find(other.begin(), other.end(), id) != other.end();
                            }),
             list.end());
}

StepResult EngineGroupSteps::commit_group_change(Engine& engine, UnlockedSession& session,
                                                 std::vector<EngineEvent>& events, const records::Id16& room,
                                                 const std::vector<records::Key32>& members,
                                                 std::vector<Bytes> key_packages, std::stop_token stop) {
  // Each package goes in under the identity its leaf names, which must be
  // one of `members`; the commit checks that binding again.
  std::vector<ClaimedPackage> packages;
  for (Bytes& bytes : key_packages) {
    auto kp = mls::validate_key_package(bytes, std::nullopt);
    // A package that does not validate, or whose leaf names an identity outside `members`, is
    // skipped alone; the others still go into the commit.
    if (!kp) continue;
    auto binding = engine::check_leaf_credential(kp->leaf_node);
    if (!binding || std::find(members.begin(), members.end(), binding->identity) == members.end()) continue;
    packages.push_back(ClaimedPackage{binding->identity, std::move(bytes)});
  }
  // Reached when no packages were given or all were skipped; it returns before any commit is
  // tried.
  if (packages.empty()) return Err(EngineError::invalid_input(kNothingToDo));
  // The qualifier is needed: a bare name would find this member function first. The `engine`
  // parameter does not get in the way, because lookup before `::` ignores variables.
  return engine::commit_group_change(engine, session, room, events, members, kCommitAttempts,
                                     add_packages_change(engine, packages), stop);
}

StepResult EngineGroupSteps::process_pending_groups(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                                    std::vector<EngineEvent>& events, std::stop_token stop) {
  auto worked = engine::process_pending_groups(engine, session, room, events, stop);
  // Having nothing to do is success here; any other error goes back to the caller unchanged.
  if (!worked && worked.error() == EngineError::invalid_input(kNothingToDo)) return Ok();
  return worked;
}

Result<std::vector<records::Id16>, records::EngineError> EngineGroupSteps::own_devices_missing_from_group(
    Engine& engine, UnlockedSession& session, const GroupRecord& record, const records::Key32& identity,
    const std::vector<records::Id16>& candidates) {
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, record.room));
  if (!group.active()) return std::vector<records::Id16>{};
  std::vector<records::Id16> missing = own_devices_not_in_group(group, identity, candidates);
  // For a channel, a device that is missing from the server as well is left out of the result. If
  // the candidates are A, B, C, the channel has A and the server has A and B, then B and C are
  // missing, C is taken off, and B is returned.
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) {
    std::optional<GroupRecord> server = ORV_TRY(get_group_record(engine, session, channel->server));
    // Checked before the server's group is loaded, so a server without a record, or one already
    // left, gives an empty list and not a load error.
    if (!server || server->state == GroupState::kLeft) return std::vector<records::Id16>{};
    mls::Group server_group = ORV_TRY(load_mls_group(context, channel->server));
    drop_listed_devices(missing, own_devices_not_in_group(server_group, identity, candidates));
  }
  return missing;
}

Result<std::vector<records::Id16>, records::EngineError> EngineGroupSteps::own_devices_not_joined(
    Engine& engine, UnlockedSession& session, const GroupRecord& record, const records::Key32& identity,
    const std::vector<records::Id16>& candidates) {
  if (record.kind_index() == GroupKindIndex::kChannel) return std::vector<records::Id16>{};
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, record.room));
  if (!group.active()) return std::vector<records::Id16>{};
  // Candidates without a leaf are skipped below, so outside channels a device is reported either
  // here or as missing from the group, not both.
  const std::vector<records::Id16> without = own_devices_not_in_group(group, identity, candidates);
  storage::Store& store = *session.identity().store;
  std::vector<records::Id16> out;
  for (const records::Id16& c : candidates) {
    if (std::find(without.begin(), without.end(), c) != without.end()) continue;
    // A device that never told of a join may be of an earlier version,
    // which never will: its leaf counts, as before join notes.
    if (own_device_tells_joins(store, c) && !own_device_has_joined(store, record.room, c, group)) out.push_back(c);
  }
  return out;
}

Result<uint64_t, records::EngineError> EngineGroupSteps::replace_own_device_leaves(
    Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events, const records::Id16& room,
    const records::Key32& identity, const std::vector<records::Id16>& devices, std::vector<Bytes> key_packages,
    std::stop_token stop) {
  std::vector<ClaimedPackage> packages;
  // Each package is claimed for `identity` without a check at this point, unlike in
  // commit_group_change above.
  for (Bytes& bytes : key_packages) packages.push_back(ClaimedPackage{identity, std::move(bytes)});
  // The lambda holds references to this function's locals and parameters, so it must not be kept
  // after the commit call returns. The clock is read when the lambda runs and cut to whole
  // seconds: 12999 ms becomes 12.
  const MakeCommit change = [&engine, &packages, &identity, &devices](GroupHandle& h) {
    return commit_replace_device_leaves(h.group, h.context.device, identity, devices, packages,
                                        engine.now_ms() / 1000);
  };
  ORV_TRY(engine::commit_group_change(engine, session, room, events, {identity}, kCommitAttempts, change, stop));
  // The epoch is read back from the stored group once the commit has succeeded. A storage error
  // from here on therefore does not mean that the leaves were left unreplaced.
  std::optional<uint64_t> epoch = group_epoch(engine, session, room);
  if (!epoch) return Err(EngineError::storage());
  return *epoch;
}

// A failed load of the context or the group becomes an empty result, so the caller cannot tell the
// cause. Whether the group is active is not checked.
std::optional<uint64_t> EngineGroupSteps::group_epoch(Engine& engine, UnlockedSession& session,
                                                      const records::Id16& room) {
  auto context = load_mls_context(engine, session);
  if (!context) return std::nullopt;
  auto group = load_mls_group(*context, room);
  if (!group) return std::nullopt;
  return group->epoch();
}

std::optional<storage::LeafBinding> EngineGroupSteps::check_leaf_credential(const mls::Credential& credential,
                                                                            ByteView signature_key) {
  return engine::check_leaf_credential(credential, signature_key);
}

}  // namespace orv::engine
