#include "desktop/commands/servers/moderation.h"

#include "core/engine/servers/server_ops.h"
#include "core/engine/servers/server_removals.h"

namespace orv::desktop {

namespace {

using records::EngineError;
namespace so = records::server_op;

struct Target {
  records::Id16 server{};
  records::Key32 member{};
};

Result<Target, AppError> read_target(const std::string& server, const std::string& member) {
  Target t;
  auto server_id = records::parse_hex16(server);
  if (!server_id) return Err(app_error_from_engine(EngineError::invalid_input("server")));
  t.server = *server_id;
  auto member_key = records::parse_hex32(member);
  if (!member_key) return Err(app_error_from_engine(EngineError::invalid_input("member")));
  t.member = *member_key;
  return t;
}

Result<void, AppError> answer(const Result<void, EngineError>& done) {
  if (!done) return Err(app_error_from_engine(done.error()));
  return Ok();
}

}  // namespace

Result<void, AppError> kick(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::remove_server_member(*engine, t.server, so::Kick{t.member}));
}

Result<void, AppError> ban(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::remove_server_member(*engine, t.server, so::Ban{t.member}));
}

Result<void, AppError> unban(DesktopState& state, const std::string& server, const std::string& member) {
  const Target t = ORV_TRY(read_target(server, member));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return answer(engine::run_server_op(*engine, t.server, so::Unban{t.member}));
}

}  // namespace orv::desktop
