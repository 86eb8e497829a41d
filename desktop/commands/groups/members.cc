/*
 * Passes changes of a group's membership from the page to the engine. The room is parsed before
 * the members and both before current_engine, so the first bad argument decides the error and
 * nothing has been changed by then. The parsed ids go to one engine call, whose error is turned
 * into the page's.
 */
#include "desktop/commands/groups/members.h"

#include "core/engine/groups/group_engine/group_membership.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

Result<dto::GroupAdditionDto, AppError> add_to_group(DesktopState& state, const std::string& room,
                                                     const std::vector<std::string>& members) {
  const records::Id16 id = ORV_TRY(parse_hex_id16_arg(room, "room"));
  std::vector<records::Key32> ids = ORV_TRY(parse_identity_list_arg(members, "members"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Filled by the engine through the pointer; it becomes part of the answer only after success.
  std::vector<records::Key32> left_out;
  auto added = engine::add_to_group(*engine, id, std::move(ids), state.commands_stop.get_token(), &left_out);
  if (!added) return Err(app_error_from_engine(added.error()));
  return dto::group_addition_dto(id, left_out);
}

Result<void, AppError> remove_from_group(DesktopState& state, const std::string& room,
                                         const std::vector<std::string>& members) {
  const records::Id16 id = ORV_TRY(parse_hex_id16_arg(room, "room"));
  const std::vector<records::Key32> ids = ORV_TRY(parse_identity_list_arg(members, "members"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto removed = engine::remove_from_group(*engine, id, ids, state.commands_stop.get_token());
  if (!removed) return Err(app_error_from_engine(removed.error()));
  return Ok();
}

}  // namespace orv::desktop
