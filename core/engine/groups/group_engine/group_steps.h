// EngineGroupSteps: the group engine and the group conversations behind
// the dispatcher's GroupSteps seam: catching up on a group's stream,
// refreshing device lists, claiming key packages, committing devices into
// a group, working a group's pending changes, flushing the group outbox,
// finding the own devices a group lacks and checking leaf credentials.
//
// Same calling rules as GroupSteps: the engine's session lock is held.
#pragma once

#include <vector>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/hub/seams/seams.h"

namespace orv::engine {

// own_devices_not_in_group gives the candidates, in their order (a repeated
// candidate is answered twice), that have no leaf in the group whose
// checked credential names the identity and that device.
std::vector<records::Id16> own_devices_not_in_group(const mls::Group& group, const records::Key32& identity,
                                                    const std::vector<records::Id16>& candidates);

// drop_listed_devices removes from `list`, keeping its order, every id
// that `other` holds.
void drop_listed_devices(std::vector<records::Id16>& list, const std::vector<records::Id16>& other);

class EngineGroupSteps final : public GroupSteps {
 public:
  StepResult catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                            std::vector<EngineEvent>& events, std::stop_token stop) override {
    return engine::catch_up_group(engine, session, room, events, stop);
  }
  // process_pending_groups: a change with nothing left to commit is the
  // goal reached, so success.
  StepResult process_pending_groups(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                    std::vector<EngineEvent>& events, std::stop_token stop) override;
  std::optional<records::DeviceList> refresh_device_list(Engine& engine, UnlockedSession& session,
                                                         const records::Key32& identity,
                                                         std::stop_token stop) override {
    return engine::refresh_device_list(engine, session, identity, stop);
  }
  Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(Engine& engine, UnlockedSession& session,
                                                                             const records::Key32& identity,
                                                                             std::stop_token stop) override {
    return engine::claim_member_key_packages(engine, session, identity, stop);
  }
  // commit_group_change adds every package bound to one of `members` whose
  // device has no leaf yet, in one commit through the commit routine (with
  // its catch-ups and retries); InvalidInput "nothing to do" when none is
  // left.
  StepResult commit_group_change(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                                 const records::Id16& room, const std::vector<records::Key32>& members,
                                 std::vector<Bytes> key_packages, std::stop_token stop) override;
  StepResult flush_group_outbox(Engine& engine, UnlockedSession& session, std::stop_token stop) override {
    return engine::flush_group_outbox(engine, session, stop);
  }
  // own_devices_missing_from_group: Storage when the MLS state or a record
  // cannot be read, InvalidInput "room" without an MLS group, nothing for a
  // group this device is no longer in; for a channel only devices already
  // in its server's own group count, and none while that group is absent
  // or left.
  Result<std::vector<records::Id16>, records::EngineError> own_devices_missing_from_group(
      Engine& engine, UnlockedSession& session, const GroupRecord& record, const records::Key32& identity,
      const std::vector<records::Id16>& candidates) override;
  std::optional<storage::LeafBinding> check_leaf_credential(const mls::Credential& credential,
                                                            ByteView signature_key) override;
  // own_devices_not_joined: as own_devices_missing_from_group for reading;
  // only conversations and servers' own groups are answered, as their
  // Welcomes travel through the identity's mailbox (a channel's travels in
  // its server's group, which every device of the identity reads).
  Result<std::vector<records::Id16>, records::EngineError> own_devices_not_joined(
      Engine& engine, UnlockedSession& session, const GroupRecord& record, const records::Key32& identity,
      const std::vector<records::Id16>& candidates) override;
  // replace_own_device_leaves goes through the commit routine (its
  // catch-ups and retries); each attempt removes the devices' leaves as the
  // group then holds them. InvalidInput "nothing to do" when none of them
  // holds a leaf any more or no package fits.
  Result<uint64_t, records::EngineError> replace_own_device_leaves(Engine& engine, UnlockedSession& session,
                                                                   std::vector<EngineEvent>& events,
                                                                   const records::Id16& room,
                                                                   const records::Key32& identity,
                                                                   const std::vector<records::Id16>& devices,
                                                                   std::vector<Bytes> key_packages,
                                                                   std::stop_token stop) override;
  std::optional<uint64_t> group_epoch(Engine& engine, UnlockedSession& session, const records::Id16& room) override;
};

}  // namespace orv::engine
