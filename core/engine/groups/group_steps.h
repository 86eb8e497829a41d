// EngineGroupSteps: the group engine behind the dispatcher's GroupSteps
// seam. Catching up on a group's stream, finding the own devices a group
// lacks, checking leaf credentials and committing own devices into a group
// are the group engine's own; the areas not built yet (the group
// conversations' pending queue, the outbox flush, device-list refresh and
// key-package claims) stay do-nothing until they land.
//
// Same calling rules as GroupSteps: the engine's session lock is held.
#pragma once

#include <vector>

#include "core/engine/groups/group_handle.h"
#include "core/engine/seams.h"

namespace orv::engine {

// own_devices_not_in_group gives the candidates, in their order (a repeated
// candidate is answered twice), that have no leaf in the group whose
// checked credential names the identity and that device.
std::vector<records::Id16> own_devices_not_in_group(const mls::Group& group, const records::Key32& identity,
                                                    const std::vector<records::Id16>& candidates);

// drop_listed_devices removes from `list`, keeping its order, every id
// that `other` holds.
void drop_listed_devices(std::vector<records::Id16>& list, const std::vector<records::Id16>& other);

// catch_up_group_stream releases the room's held ops, then reads its stream
// after the record's cursor page by page, persisting each page, until a
// page moves nothing. A Left room is done at once; the stop flag of a page
// ends with Crypto after its effects are stored.
Result<void, records::EngineError> catch_up_group_stream(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, std::vector<EngineEvent>& events,
                                                         std::stop_token stop);

class EngineGroupSteps final : public GroupSteps {
 public:
  StepResult catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                            std::vector<EngineEvent>& events, std::stop_token stop) override {
    return catch_up_group_stream(engine, session, room, events, stop);
  }
  StepResult process_pending_groups(Engine&, UnlockedSession&, const records::Id16&, std::vector<EngineEvent>&,
                                    std::stop_token) override {
    return Ok();
  }
  std::optional<records::DeviceList> refresh_device_list(Engine&, UnlockedSession&, const records::Key32&,
                                                         std::stop_token) override {
    return std::nullopt;
  }
  Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(Engine&, UnlockedSession&,
                                                                             const records::Key32&,
                                                                             std::stop_token) override {
    return std::vector<Bytes>{};
  }
  // commit_group_change adds every package bound to one of `members` whose
  // device has no leaf yet, in one commit through the commit protocol;
  // InvalidInput "nothing to do" when none is left.
  StepResult commit_group_change(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                                 const records::Id16& room, const std::vector<records::Key32>& members,
                                 std::vector<Bytes> key_packages, std::stop_token stop) override;
  StepResult flush_group_outbox(Engine&, UnlockedSession&, std::stop_token) override { return Ok(); }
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
};

}  // namespace orv::engine
