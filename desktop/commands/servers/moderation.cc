/*
 * Runs one moderation operation per command: read_target parses both ids, the engine handle is
 * taken, and answer converts the outcome. Kick and ban go through remove_server_member, unban
 * through run_server_op. All three pass the state's stop token to the engine.
 */
#include "desktop/commands/servers/moderation.h"

#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/conversations/servers/server_removals.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

namespace {

using records::EngineError;
namespace so = records::server_op;

struct Target {
  records::Id16 server{};
  records::Key32 member{};
};

// ORV_TRY returns at the first bad id, so the parse order picks the error: 31 digits for the
// server with "x" for the member names "server", and the member is not looked at.
Result<Target, AppError> read_target(const std::string& server, const std::string& member) {
  Target t;
  t.server = ORV_TRY(parse_hex_id16_arg(server, "server"));
  t.member = ORV_TRY(parse_hex_id32_arg(member, "member"));
  return t;
}

// Shared by the three commands, so the same engine error gives the page the same answer from each.
Result<void, AppError> answer(const Result<void, EngineError>& done) {
  if (!done) return Err(app_error_from_engine(done.error()));
  return Ok();
}

}  // namespace

Result<void, AppError> kick(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::remove_server_member(*engine, t.server, so::Kick{t.member}, state.commands_stop.get_token()));
}

Result<void, AppError> ban(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::remove_server_member(*engine, t.server, so::Ban{t.member}, state.commands_stop.get_token()));
}

Result<void, AppError> unban(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::run_server_op(*engine, t.server, so::Unban{t.member}, state.commands_stop.get_token()));
}

}  // namespace orv::desktop
