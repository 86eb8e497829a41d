/*
 * Runs one upkeep pass over a group room, built around process_pending_groups. It loads the room's
 * record and MLS state, then takes one of three paths: post this device's leave, commit the
 * removal of members that should go, or commit the pending proposals. doomed_members judges
 * members by their device lists, the linked server's check adds further keys, and both end in one
 * list without repeats. The commits go through commit_group_change, which is handed a change step
 * to run on a GroupHandle. State is loaded anew before the last path because the member checks can
 * write to the store.
 */
#include "core/engine/groups/group_engine/pending_groups.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/member_packages.h"

namespace orv::engine {

namespace {

bool holds(const std::vector<records::Id16>& ids, const records::Id16& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void add_once(std::vector<Bytes>& list, const Bytes& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

// commit_removals is the change step of a removal: the listed leaves that
// are still there, in one commit.
MakeCommit removal_change(const std::vector<Bytes>& removals) {
  // The lambda holds the vector by reference, so the vector must outlive the whole
  // commit_group_change call. It does in process_pending_groups, where removals is a local of the
  // block that returns the call's result.
  return [&removals](GroupHandle& h) { return commit_leaf_removal(h.group, h.context.device, removals); };
}

// pending_change commits the group's proposals; once another member's
// commit has covered them there is nothing left to do.
Result<CommitOutcome, CommitError> pending_change(GroupHandle& h) {
  if (h.group.pending_proposals().empty()) return Err(CommitError::kNoLeafMatched);
  return commit_pending_changes(h.group, h.context.device);
}

// doomed_members are the key bytes of the members whose device their
// identity's list no longer carries, and of the leaves without a verified
// identity, in leaf order.
std::vector<Bytes> doomed_members(Engine& engine, UnlockedSession& session, const mls::Group& group,
                                  std::stop_token stop) {
  std::vector<Bytes> removals;
  // Holds only lists refreshed in this call, so two devices of one identity cost one successful
  // fetch. A kept list that cleared a device is not entered here.
  std::map<records::Key32, records::DeviceList> fetched;
  for (const LeafMember& m : group_leaf_members(group)) {
    // This device never names its own leaf; its own departure goes through the leave proposal
    // instead.
    if (m.leaf == group.own_leaf()) continue;
    if (!m.binding) {
      add_once(removals, m.key);
      continue;
    }
    const records::Key32& identity = m.binding->identity;
    auto known = fetched.find(identity);
    if (known == fetched.end()) {
      std::optional<records::DeviceList> kept = fresh_kept_list(session, identity, engine.now_ms());
      // A fresh kept list can only clear a member, never condemn it. A device added after that
      // list was fetched would be missing from it, and removing on that evidence would drop a
      // valid member.
      if (kept && device_on_list(*kept, m.binding->device)) continue;
      // A stale list, or one that does not carry the device, is asked for
      // again before the member is judged.
      std::optional<records::DeviceList> list = refresh_device_list(engine, session, identity, stop);
      // The failure is not remembered, so the next device of the same identity tries the fetch
      // again.
      if (!list) continue;  // no list to judge by: the member stays
      known = fetched.emplace(identity, std::move(*list)).first;
    }
    if (!device_on_list(known->second, m.binding->device)) add_once(removals, m.key);
  }
  return removals;
}

}  // namespace

// The key is copied even when the credential check yields no binding, because a removal names a
// leaf by these bytes and an unbound leaf must be removable too.
std::vector<LeafMember> group_leaf_members(const mls::Group& group) {
  std::vector<LeafMember> out;
  const mls::RatchetTree& tree = group.tree();
  for (mls::LeafIndex l : tree.occupied_leaves()) {
    const mls::LeafNode* leaf = tree.leaf(l);
    if (leaf == nullptr) continue;
    out.push_back(LeafMember{l, leaf->credential.identity, check_leaf_credential(*leaf)});
  }
  return out;
}

std::optional<records::DeviceList> fresh_kept_list(UnlockedSession& session, const records::Key32& identity,
                                                   uint64_t now_ms) {
  auto read = session.identity().store->kv_get(kDeviceListsNamespace, identity);
  if (!read || !*read) return std::nullopt;
  auto kept = records::CachedDeviceList::from_versioned((*read)->span());
  if (!kept) return std::nullopt;
  // The subtraction is unsigned. With now 1,000 and a fetch time of 1,010 it would wrap to a huge
  // age and make the list look stale; the guard gives 0.
  const uint64_t age = now_ms > kept->fetched_at_ms ? now_ms - kept->fetched_at_ms : 0;
  if (age >= kDeviceListFreshMs) return std::nullopt;
  return std::move(kept->list);
}

bool device_on_list(const records::DeviceList& list, const records::Id16& device) {
  return holds(list.active, device) && !holds(list.revoked, device);
}

// Two passes are needed because a removed leaf may come after another leaf of the same identity.
// With leaves 0 (X), 1 (Y), 2 (X) and leaf 2 pending removal, X is leaving, so leaf 0 is passed
// over and the result is 1.
std::optional<uint32_t> lowest_remaining_leaf(const mls::Group& group) {
  const std::vector<mls::LeafIndex> removed = group.pending_removed_leaves();
  const std::vector<LeafMember> members = group_leaf_members(group);
  std::vector<records::Key32> leaving;
  for (const LeafMember& m : members) {
    if (m.binding && std::find(removed.begin(), removed.end(), m.leaf) != removed.end()) {
      leaving.push_back(m.binding->identity);
    }
  }
  for (const LeafMember& m : members) {  // in leaf order
    if (std::find(removed.begin(), removed.end(), m.leaf) != removed.end()) continue;
    // An unbound leaf has no identity to compare, so only its own removal passes it over.
    if (m.binding && std::find(leaving.begin(), leaving.end(), m.binding->identity) != leaving.end()) continue;
    return m.leaf;
  }
  return std::nullopt;
}

Result<void, records::EngineError> post_leave_proposal(Engine& engine, UnlockedSession& session,
                                                       const GroupRecord& record, MlsContext& context,
                                                       mls::Group& group, std::stop_token stop) {
  auto proposal = group.propose_leave(context.device.signer);
  if (!proposal) return Err(EngineError::crypto());
  auto keys = group_epoch_keys(group);
  if (!keys) return Err(EngineError::crypto());
  // The proposal and its awaited echo are stored before anything is sent. If the store fails,
  // nothing reaches the relay, and once the message is out the stored group already knows the
  // proposal.
  if (!group.save(*context.storage)) return Err(EngineError::crypto());
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, context, batch));
  ORV_TRY(await_own_echo(*session.identity().store, batch, record.room, *proposal, engine.now_ms()));
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  auto posted = engine.relay().post_group_message(stop, record.relay_group, keys->post.span(), *proposal);
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

Result<void, records::EngineError> process_pending_groups(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room,
                                                          std::vector<EngineEvent>& events, std::stop_token stop) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record || record->state == GroupState::kLeft) return Ok();
  {
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    if (!group.active()) return Ok();
    // A change whose process was killed on the way is told what it came to.
    ORV_TRY(settle_interrupted_change(engine, session, room, group));

    if (record->state == GroupState::kLeaving) {
      const std::vector<mls::LeafIndex> removed = group.pending_removed_leaves();
      // Compares against the pending removals rather than the record, so a leave whose proposal
      // was dropped by a new epoch is proposed again.
      if (std::find(removed.begin(), removed.end(), group.own_leaf()) != removed.end()) return Ok();
      return post_leave_proposal(engine, session, *record, context, group, stop);
    }

    std::vector<Bytes> removals = doomed_members(engine, session, group, stop);
    // A failed check returns here, even when doomed_members has already found someone; nothing is
    // committed in that pass.
    const std::vector<Bytes> refused =
        ORV_TRY(engine.channel_posting().server_group_members_check(engine, session, room, group));
    for (const Bytes& key : refused) add_once(removals, key);
    if (!removals.empty()) {
      return commit_group_change(engine, session, room, events, {}, kCommitAttempts, removal_change(removals), stop);
    }
  }

  // The member check may have written device lists; the group is read as
  // the store holds it now.
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, room));
  if (!group.active() || group.pending_proposals().empty()) return Ok();
  // An empty optional compares unequal to any leaf, so a group with no remaining member also stops
  // here. Letting one leaf commit keeps the members from racing to commit the same proposals.
  if (lowest_remaining_leaf(group) != group.own_leaf()) return Ok();
  return commit_group_change(engine, session, room, events, {}, kCommitAttempts, pending_change, stop);
}

}  // namespace orv::engine
