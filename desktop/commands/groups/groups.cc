#include "desktop/commands/groups/groups.h"

#include "core/engine/groups/group_conversations.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

Result<std::string, AppError> create_group_dm(DesktopState& state, const std::vector<std::string>& members,
                                              const std::string& name) {
  std::vector<records::Key32> ids = ORV_TRY(parse_identity_list_arg(members, "members"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto room = engine::create_group(*engine, std::move(ids), name);
  if (!room) return Err(app_error_from_engine(room.error()));
  return records::hex16_string(*room);
}

}  // namespace orv::desktop
