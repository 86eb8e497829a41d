/*
 * Runs the engine's group operations for the page. Arguments given as hex are parsed before
 * current_engine is asked, so a malformed one is reported even when there is no engine; other
 * checks, such as the one on a group's name, are the engine's. Its answers are turned into page
 * records or hex text.
 */
#include "desktop/commands/groups/groups.h"

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

Result<dto::GroupAdditionDto, AppError> create_group_dm(DesktopState& state, const std::vector<std::string>& members,
                                                        const std::string& name) {
  std::vector<records::Key32> ids = ORV_TRY(parse_identity_list_arg(members, "members"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Filled by create_group through the pointer and used only when that succeeds; an error drops
  // it.
  std::vector<records::Key32> left_out;
  auto room = engine::create_group(*engine, std::move(ids), name, state.commands_stop.get_token(), &left_out);
  if (!room) return Err(app_error_from_engine(room.error()));
  return dto::group_addition_dto(*room, left_out);
}

Result<std::vector<dto::GroupDto>, AppError> groups(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto listed = engine::list_groups(*engine);
  if (!listed) return Err(app_error_from_engine(listed.error()));
  std::vector<dto::GroupDto> out;
  out.reserve(listed->size());
  // Each entry is moved, since the list is local and not read again.
  for (engine::GroupListEntry& g : *listed) out.push_back(dto::group_dto_from_engine(std::move(g)));
  return out;
}

Result<std::vector<std::string>, AppError> group_members(DesktopState& state, const std::string& room) {
  auto id = records::parse_hex16(room);
  // Built as an engine error so that a malformed room reaches the page in the same form as one the
  // engine refuses.
  if (!id) return Err(app_error_from_engine(records::EngineError::invalid_input("room")));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto members = engine::list_group_members(*engine, *id);
  if (!members) return Err(app_error_from_engine(members.error()));
  std::vector<std::string> out;
  out.reserve(members->size());
  for (const records::Key32& k : *members) out.push_back(records::hex32_string(k));
  return out;
}

Result<void, AppError> leave_group(DesktopState& state, const std::string& room) {
  auto id = records::parse_hex16(room);
  if (!id) return Err(app_error_from_engine(records::EngineError::invalid_input("room")));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto left = engine::leave_group_room(*engine, *id);
  if (!left) return Err(app_error_from_engine(left.error()));
  return Ok();
}

}  // namespace orv::desktop
