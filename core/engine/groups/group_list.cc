/*
 * Builds the conversation list under one session lock, loading the MLS state once and then opening
 * each group that was not left to read its members.
 */
#include "core/engine/groups/group_list.h"

#include <utility>

#include "core/engine/engine.h"
#include "core/engine/groups/group_handle.h"
#include "core/engine/groups/group_records.h"
#include "core/engine/groups/mls_state.h"

namespace orv::engine {

Result<std::vector<GroupListEntry>, records::EngineError> list_groups(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  std::vector<GroupRecord> records = ORV_TRY(list_group_records(engine, *session));
  // Loaded even when no conversation follows, so a failure here fails an otherwise empty list too.
  MlsContext context = ORV_TRY(load_mls_context(engine, *session));
  std::vector<GroupListEntry> out;
  for (GroupRecord& record : records) {
    if (record.kind_index() != GroupKindIndex::kConversation) continue;
    // Moving the name out is fine because only the room and state are read afterwards.
    GroupListEntry entry{record.room, std::move(record.name), {}, false};
    if (record.state != GroupState::kLeft) {
      mls::Group group = ORV_TRY(load_mls_group(context, record.room));
      entry.members = group_member_identities(group);
      entry.active = true;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orv::engine
