/*
 * Answers the page's reads about servers: the list, one server's state and its emoji. Each takes
 * the engine handle, makes one engine call and converts the result to DTOs, with an engine error
 * returned as an AppError. Where a server id is given, it is parsed before the handle is taken, so
 * a bad id is refused even with no engine.
 */
#include "desktop/commands/servers/server_view.h"

#include <utility>

#include "core/engine/conversations/servers/server_view.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

namespace {

// Text that does not parse is reported as invalid "server", the name of the argument.
Result<records::Id16, AppError> server_arg(const std::string& text) {
  auto id = records::parse_hex16(text);
  if (!id) return Err(app_error_from_engine(records::EngineError::invalid_input("server")));
  return *id;
}

}  // namespace

Result<std::vector<dto::ServerInfoDto>, AppError> servers(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto listed = engine::server_list(*engine);
  if (!listed) return Err(app_error_from_engine(listed.error()));
  std::vector<dto::ServerInfoDto> out;
  out.reserve(listed->size());
  // Each entry is moved from, so listed must not be read after this loop. An empty list skips it
  // and succeeds with an empty vector.
  for (engine::ServerListEntry& s : *listed) out.push_back(dto::server_info_dto_from_engine(std::move(s)));
  return out;
}

Result<dto::ServerViewDto, AppError> server_state(DesktopState& state, const std::string& server) {
  const records::Id16 id = ORV_TRY(server_arg(server));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto view = engine::server_view(*engine, id);
  if (!view) return Err(app_error_from_engine(view.error()));
  return dto::server_view_dto_from_engine(std::move(view).value());
}

Result<std::vector<dto::EmojiDto>, AppError> server_emoji(DesktopState& state, const std::string& server) {
  const records::Id16 id = ORV_TRY(server_arg(server));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto listed = engine::list_server_emoji(*engine, id);
  if (!listed) return Err(app_error_from_engine(listed.error()));
  std::vector<dto::EmojiDto> out;
  out.reserve(listed->size());
  for (engine::ServerEmoji& e : *listed) out.push_back(dto::emoji_dto_from_engine(std::move(e)));
  return out;
}

}  // namespace orv::desktop
