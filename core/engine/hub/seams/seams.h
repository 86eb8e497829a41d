// Interfaces through which the engine reaches areas that are built
// elsewhere, so that tests can put doubles in their place. Each has a
// do-nothing default that the engine holds until the area is wired in.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/seams/call_action.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/seams/commit_vetting.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/mls/messages.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/storage/upkeep.h"

namespace orv::mls {
class Group;
class Storage;
}  // namespace orv::mls
namespace orv::storage { class WriteBatch; }

namespace orv::engine {

class Engine;
class UnlockedSession;
struct MlsContext;

using StepResult = Result<void, records::EngineError>;

// AccountSync is the one-shot account sync of the active identity: it checks
// the relay, re-authenticates, registers the identity and device when the
// relay does not know them, and brings the account state, published keys,
// own device list and profile card up to date, setting the session's online
// flag when it succeeds.
//
// Called with the engine's session lock held; implementations must not take
// it. Thread contract: one call at a time per session (the lock sees to it).
class AccountSync {
 public:
  virtual ~AccountSync() = default;
  virtual Result<void, records::EngineError> sync_account(Engine& engine, UnlockedSession& session,
                                                          std::stop_token stop) = 0;
};

// kNothingToDo is the input name of the InvalidInput with which a commit
// reports that every device it was given is in the group already.
inline constexpr std::string_view kNothingToDo = "nothing to do";

// GroupSteps: the group engine and the group conversations as the
// incoming-traffic dispatcher and the own-device step use them. Every step
// appends the events it causes to `events` and removes none.
//
// Called with the engine's session lock held; implementations must not take
// it. One call at a time (the lock sees to it).
class GroupSteps {
 public:
  virtual ~GroupSteps() = default;
  // catch_up_group fetches the room's new group messages and applies them.
  virtual StepResult catch_up_group(Engine& engine, UnlockedSession& session,
                                    const records::Id16& room, std::vector<EngineEvent>& events,
                                    std::stop_token stop) = 0;
  // process_pending_groups works the room's queued group changes; "nothing
  // to do" is success here.
  virtual StepResult process_pending_groups(Engine& engine, UnlockedSession& session,
                                            const records::Id16& room,
                                            std::vector<EngineEvent>& events,
                                            std::stop_token stop) = 0;
  // refresh_device_list fetches, verifies and caches identity's device
  // list; none when the fetch, the signature or the identity check fails.
  virtual std::optional<records::DeviceList> refresh_device_list(Engine& engine,
                                                                 UnlockedSession& session,
                                                                 const records::Key32& identity,
                                                                 std::stop_token stop) = 0;
  // claim_member_key_packages claims one key package per listed device of
  // identity, in the relay's order.
  virtual Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(
      Engine& engine, UnlockedSession& session, const records::Key32& identity,
      std::stop_token stop) = 0;
  // commit_group_change adds the packages' devices to the room in one commit
  // the relay accepted; InvalidInput "nothing to do" when none is left to
  // add (kNothingToDo).
  virtual StepResult commit_group_change(Engine& engine, UnlockedSession& session,
                                         std::vector<EngineEvent>& events,
                                         const records::Id16& room,
                                         const std::vector<records::Key32>& members,
                                         std::vector<Bytes> key_packages, std::stop_token stop) = 0;
  // flush_group_outbox delivers the queued group deliveries.
  virtual StepResult flush_group_outbox(Engine& engine, UnlockedSession& session,
                                        std::stop_token stop) = 0;
  // own_devices_missing_from_group gives, in candidate order, the candidates
  // without a leaf for (identity, device) in the room's group; for a
  // channel only those already in the server's own group count.
  virtual Result<std::vector<records::Id16>, records::EngineError> own_devices_missing_from_group(
      Engine& engine, UnlockedSession& session, const GroupRecord& record,
      const records::Key32& identity, const std::vector<records::Id16>& candidates) = 0;
  // check_leaf_credential gives the identity and device a leaf's credential
  // binds signature_key to, or none for any problem.
  virtual std::optional<storage::LeafBinding> check_leaf_credential(
      const mls::Credential& credential, ByteView signature_key) = 0;
  // own_devices_not_joined gives, in candidate order, the candidates that
  // hold a leaf for (identity, device) in the room's group but have not told
  // this device that they joined it (inbox/own_joins.h). The default: none.
  virtual Result<std::vector<records::Id16>, records::EngineError> own_devices_not_joined(
      Engine&, UnlockedSession&, const GroupRecord&, const records::Key32&, const std::vector<records::Id16>&) {
    return std::vector<records::Id16>{};
  }
  // replace_own_device_leaves removes every leaf of identity's `devices`
  // and adds them again from the packages, in one commit the relay
  // accepted, and answers the epoch it led to. The default: InvalidInput
  // "nothing to do".
  virtual Result<uint64_t, records::EngineError> replace_own_device_leaves(
      Engine&, UnlockedSession&, std::vector<EngineEvent>&, const records::Id16&, const records::Key32&,
      const std::vector<records::Id16>&, std::vector<Bytes>, std::stop_token) {
    return Err(records::EngineError::invalid_input(kNothingToDo));
  }
  // group_epoch is the epoch of the room's group here, none when it cannot
  // be read. The default: none.
  virtual std::optional<uint64_t> group_epoch(Engine&, UnlockedSession&, const records::Id16&) {
    return std::nullopt;
  }
};

// NoGroupSteps: every step succeeds and adds nothing; no device list is
// found, so the own-device step ends before it claims anything.
class NoGroupSteps final : public GroupSteps {
 public:
  StepResult catch_up_group(Engine&, UnlockedSession&, const records::Id16&,
                            std::vector<EngineEvent>&, std::stop_token) override {
    return Ok();
  }
  StepResult process_pending_groups(Engine&, UnlockedSession&, const records::Id16&,
                                    std::vector<EngineEvent>&, std::stop_token) override {
    return Ok();
  }
  std::optional<records::DeviceList> refresh_device_list(Engine&, UnlockedSession&,
                                                         const records::Key32&,
                                                         std::stop_token) override {
    return std::nullopt;
  }
  Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(
      Engine&, UnlockedSession&, const records::Key32&, std::stop_token) override {
    return std::vector<Bytes>{};
  }
  StepResult commit_group_change(Engine&, UnlockedSession&, std::vector<EngineEvent>&,
                                 const records::Id16&, const std::vector<records::Key32>&,
                                 std::vector<Bytes>, std::stop_token) override {
    return Ok();
  }
  StepResult flush_group_outbox(Engine&, UnlockedSession&, std::stop_token) override {
    return Ok();
  }
  Result<std::vector<records::Id16>, records::EngineError> own_devices_missing_from_group(
      Engine&, UnlockedSession&, const GroupRecord&, const records::Key32&,
      const std::vector<records::Id16>&) override {
    return std::vector<records::Id16>{};
  }
  std::optional<storage::LeafBinding> check_leaf_credential(const mls::Credential&,
                                                            ByteView) override {
    return std::nullopt;
  }
};

// ServerPage: the servers area's side of one page of a server's own group
// or of a channel's group. The group engine opens it with the page
// (ServerSteps::open_server_page), hands it, in stream order, the
// application messages that are not the group's own and every commit it
// merges, then lets it add its writes to the page's batch and, once the
// batch is stored, settle what that write leaves to do.
//
// Lives for one page, used on the thread that works it with the engine's
// session lock held by the caller.
class ServerPage {
 public:
  virtual ~ServerPage() = default;
  // holds_back_commits: what the page did so far must be stored before a
  // commit may be opened, so the page ends before the next commit.
  virtual bool holds_back_commits() const = 0;
  // take_message takes another member's message at stream position `seq`
  // from the device its leaf binds; what it takes for the room raises
  // `clock`.
  virtual void take_message(ByteView plaintext, uint64_t seq, const storage::LeafBinding& sender,
                            records::HlcState& clock) = 0;
  // take_own_message takes back a message this device posted.
  virtual void take_own_message(ByteView posted, uint64_t seq, records::HlcState& clock) = 0;
  // commit_merged looks at another member's commit once it is merged, as
  // summarised for its vetting.
  virtual void commit_merged(const CommitSummary& summary) = 0;
  // own_commit_merged looks at this device's pending (or kept) commit once
  // it came back and merged into `group`; `members_before` are the group's
  // member identities before it, sorted, each once. The answer is the
  // identities it added that the server's state no longer lets into the
  // room (banned, or for a channel not allowed to read it): their Welcome
  // is held back and their removal is owed with the page.
  virtual std::vector<records::Key32> own_commit_merged(const mls::Group& group,
                                                        const std::vector<records::Key32>& members_before) = 0;
  // write adds the page's writes to the page's batch before the MLS state
  // goes into it (groups it joins or drops go into `mls_storage` first),
  // appends the operations it passes on to the page's `room_ops` (stored
  // now) and `held` (held with their stream position like the group's own),
  // and appends to `raised` the events to raise once the batch is stored,
  // before those of the operations. An error fails the page's write.
  virtual Result<void, records::EngineError> write(Engine& engine, UnlockedSession& session,
                                                   mls::Storage& mls_storage, storage::WriteBatch& batch,
                                                   std::vector<records::RoomOp>& room_ops,
                                                   std::vector<std::pair<uint64_t, records::RoomOp>>& held,
                                                   std::vector<EngineEvent>& raised) const = 0;
  // settle runs once the batch is stored and the events of its operations
  // are raised, and answers its own; it never fails.
  virtual std::vector<EngineEvent> settle(Engine& engine, UnlockedSession& session) const = 0;
};

// ServerSteps: the servers area as the dispatcher and the group engine use
// it. Same calling rules as GroupSteps. Until servers are wired in, the
// rooms of servers take nothing of their streams beyond the group itself.
class ServerSteps {
 public:
  virtual ~ServerSteps() = default;
  // server_upkeep re-reads the room's record (absent or not active: success
  // with nothing done) and carries out the upkeep its kind calls for.
  virtual StepResult server_upkeep(Engine& engine, UnlockedSession& session,
                                   const records::Id16& room, std::vector<EngineEvent>& events,
                                   std::stop_token stop) = 0;
  // apply_channel_posts retries the channel posts held for a later decision
  // in the room whose record is given and appends the events of those it
  // applies; it writes no group record. None are held until servers are
  // wired in.
  virtual StepResult apply_channel_posts(Engine&, UnlockedSession&, const GroupRecord&,
                                         std::vector<EngineEvent>&, std::stop_token) {
    return Ok();
  }
  // vet_group_commit judges another member's commit to a server's group or
  // channel (record) before it is merged. `lists` are the device lists the
  // catch-up fetched so far; `server_caught_up` is set once the catch-up has
  // brought the server's own group level. Accepts everything until servers
  // are wired in.
  virtual CommitVerdict vet_group_commit(Engine&, UnlockedSession&, const GroupRecord&,
                                         const CommitSummary&, const DeviceListMap&,
                                         bool /*server_caught_up*/) {
    return CommitVerdict::accept();
  }
  // open_server_page opens the servers area's side of one page of the
  // stream of a server's group or channel (record, as the page starts),
  // reading what it judges the page by; none for a room it takes nothing
  // from, and, until servers are wired in, for every room.
  virtual std::unique_ptr<ServerPage> open_server_page(Engine&, UnlockedSession&, const GroupRecord&) {
    return nullptr;
  }
  // check_own_commit judges this device's own commit to a server's group or
  // channel (record) once the relay accepted it and it is merged into
  // `group`, as another member's merged commit is judged: the removals owed
  // for what it added without standing go into `batch`, and the answer is
  // the identities whose owed removal from the room is to be released once
  // the batch is stored (release_owed_removals). Nothing until servers are
  // wired in.
  virtual Result<std::vector<records::Key32>, records::EngineError> check_own_commit(
      Engine&, UnlockedSession&, const GroupRecord&, const mls::Group& /*group*/,
      const std::vector<records::Key32>& /*members_before*/, storage::WriteBatch&) {
    return std::vector<records::Key32>{};
  }
  // release_owed_removals drops the room's owed removals of `who`; a failed
  // deletion is left for a later pass.
  virtual void release_owed_removals(Engine&, UnlockedSession&, const records::Id16& /*room*/,
                                     const std::vector<records::Key32>& /*who*/) {}
  // send_channel_welcome delivers a channel's Welcome (item) to recipient
  // through the room of the channel's server. Succeeds without sending
  // until servers are wired in.
  virtual StepResult send_channel_welcome(Engine&, UnlockedSession&, const records::Key32& /*recipient*/,
                                          const records::Id16& /*server*/, const records::Id16& /*channel*/,
                                          const records::OutboxItem&, std::stop_token) {
    return Ok();
  }
  // send_server_log hands the server's log to recipient, a newcomer to the
  // server's own group. Succeeds without sending until servers are wired in.
  virtual StepResult send_server_log(Engine&, UnlockedSession&, const records::Id16& /*server*/,
                                     const records::Key32& /*recipient*/, std::stop_token) {
    return Ok();
  }
};

class NoServerSteps final : public ServerSteps {
 public:
  StepResult server_upkeep(Engine&, UnlockedSession&, const records::Id16&,
                           std::vector<EngineEvent>&, std::stop_token) override {
    return Ok();
  }
};

// CallSteps: the active call as the call-action flush and the receiving
// paths use it.
//
// Thread contract: take_call_actions may be called from any thread at any
// time (the call's media session flushes too); the send steps are called
// by one flush at a time per action, never under the call-state mutex. The
// receiving steps (receive_call_signal, prune_call_members,
// keep_call_keys_with_group) are called with the engine's session lock
// held, never under the call-state mutex, which they take themselves.
class CallSteps {
 public:
  virtual ~CallSteps() = default;
  // take_call_actions, under the call-state mutex and for no longer than the
  // moves take: when a call is active, moves its whole action queue out
  // (the call keeps an empty one) and copies its room id and a new handle to
  // its connection; none when no call is active.
  virtual std::optional<TakenCallActions> take_call_actions(Engine& engine) = 0;
  // send_call_signal posts signal into room as a call-signal room op.
  virtual StepResult send_call_signal(Engine& engine, UnlockedSession& session,
                                      const records::Id16& room, const records::CallSignal& signal,
                                      std::stop_token stop) = 0;
  // receive_call_signal applies one received room operation of the
  // call-signal kind, which is never stored, and answers its events in the
  // order raised. None until calls are wired in.
  virtual std::vector<EngineEvent> receive_call_signal(Engine&, UnlockedSession&, const records::RoomOp&) {
    return {};
  }
  // prune_call_members drops, from the calls of the server's channels,
  // whoever its stored state no longer lets call there, and answers the
  // events. None until calls are wired in.
  virtual std::vector<EngineEvent> prune_call_members(Engine&, UnlockedSession&, const records::Id16& /*server*/) {
    return {};
  }
  // keep_call_keys_with_group runs once the group engine has put the MLS
  // state (context) into a write: the active call of a group gone or moved
  // on is ended or re-keyed. Nothing until calls are wired in.
  virtual void keep_call_keys_with_group(Engine&, const MlsContext&) {}
};

// NoCallSteps: no call is ever active.
class NoCallSteps final : public CallSteps {
 public:
  std::optional<TakenCallActions> take_call_actions(Engine&) override { return std::nullopt; }
  StepResult send_call_signal(Engine&, UnlockedSession&, const records::Id16&,
                              const records::CallSignal&, std::stop_token) override {
    return Ok();
  }
};

}  // namespace orv::engine
