// The servers' step of the incoming-traffic dispatcher, one room per call:
// in a server's own room and a channel's room, settle the removals the
// room owes; then in a server's own room, answer members who asked for the
// log and ask for it while this device needs it; in a private channel's
// room, bring in the server members who may read it.
//
// Runs under the engine's session lock held by the dispatcher.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "core/engine/hub/seams/seams.h"
#include "core/engine/conversations/servers/channel_posts.h"

namespace orv::engine {

// server_upkeep: a room without a record, not active or of a group
// conversation is left alone. A server's room and a channel's room first
// get remove_from_server_groups (its failure ends the call); a channel's
// room then gets fill_channel_group. Log requests noted for the server are answered with
// the whole log when this device may (not banned, holds the invite bit) and
// the asker is in the group and not banned (a failed answer waits for a
// later pass), and dismissed otherwise, as is a request from an asker this
// device already sent the log at its current head; none are touched while
// this device has no state. A wanted log is asked for once and the request's time
// noted. A joined server whose log never came notes its first pass and
// asks again each time the request interval passes with no transfer under
// way.
StepResult server_upkeep(Engine& engine, UnlockedSession& session, const records::Id16& room,
                         std::vector<EngineEvent>& events, std::stop_token stop = {});

class EngineServerSteps final : public ServerSteps {
 public:
  StepResult server_upkeep(Engine& engine, UnlockedSession& session, const records::Id16& room,
                           std::vector<EngineEvent>& events, std::stop_token stop) override {
    return engine::server_upkeep(engine, session, room, events, stop);
  }
  StepResult apply_channel_posts(Engine& engine, UnlockedSession& session,
                                 const GroupRecord& record, std::vector<EngineEvent>& events,
                                 std::stop_token) override {
    return engine::apply_channel_posts(engine, session, record, events);
  }
  // vet_group_commit is vet_commit_removals over the stored state and owed
  // removals (a state that cannot be read counts as unknown).
  CommitVerdict vet_group_commit(Engine& engine, UnlockedSession& session, const GroupRecord& record,
                                 const CommitSummary& summary, const DeviceListMap& lists,
                                 bool server_caught_up) override;
  // open_server_page is server_intake.h's.
  std::unique_ptr<ServerPage> open_server_page(Engine& engine, UnlockedSession& session,
                                               const GroupRecord& record) override;
  // check_own_commit is check_own_server_commit over what the commit added
  // (added_since the members before).
  Result<std::vector<records::Key32>, records::EngineError> check_own_commit(
      Engine& engine, UnlockedSession& session, const GroupRecord& record, const mls::Group& group,
      const std::vector<records::Key32>& members_before, storage::WriteBatch& batch) override;
  // release_owed_removals deletes the room's "server-owed" entries of `who`.
  void release_owed_removals(Engine& engine, UnlockedSession& session, const records::Id16& room,
                             const std::vector<records::Key32>& who) override;
  // send_channel_welcome is send_outbox_server_message.
  StepResult send_channel_welcome(Engine& engine, UnlockedSession& session, const records::Key32& recipient,
                                  const records::Id16& server, const records::Id16& channel,
                                  const records::OutboxItem& item, std::stop_token stop) override;
  StepResult send_server_log(Engine& engine, UnlockedSession& session, const records::Id16& server,
                             const records::Key32& recipient, std::stop_token stop) override;
};

}  // namespace orv::engine
