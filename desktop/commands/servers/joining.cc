/*
 * Turns the page's text arguments into typed values, hands them to the engine and maps an engine
 * error to an AppError. Each function returns at its first failure, so a malformed id or token
 * never reaches an engine operation. Joining and adding also pass the stop token held in the
 * state, while making an invite takes none.
 */
#include "desktop/commands/servers/joining.h"

#include "core/engine/conversations/servers/add_to_server.h"
#include "core/engine/conversations/servers/invites.h"
#include "core/records/server_op.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

Result<std::string, AppError> create_invite(DesktopState& state, const std::string& server, uint64_t expires_at_ms,
                                            std::optional<uint32_t> max_uses) {
  const records::Id16 id = ORV_TRY(parse_hex_id16_arg(server, "server"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // The expiry and use limit go on unchecked; an expiry of 1 or a limit of 0 comes back as the
  // engine's invalid "invite".
  auto token = engine::create_invite(*engine, id, expires_at_ms, max_uses);
  if (!token) return Err(app_error_from_engine(token.error()));
  return std::move(token).value();
}

Result<std::string, AppError> join_server(DesktopState& state, const std::string& invite_token) {
  // A text that is no token is refused before the engine is looked at.
  if (!records::decode_invite_token(invite_token)) {
    return Err(app_error_from_engine(records::EngineError::invalid_input("invite")));
  }
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto joined = engine::join_server(*engine, invite_token, state.commands_stop.get_token());
  if (!joined) return Err(app_error_from_engine(joined.error()));
  return records::hex16_string(*joined);
}

Result<dto::GroupAdditionDto, AppError> add_to_server(DesktopState& state, const std::string& server,
                                                      const std::vector<std::string>& members) {
  const records::Id16 id = ORV_TRY(parse_hex_id16_arg(server, "server"));
  std::vector<records::Key32> ids = ORV_TRY(parse_identity_list_arg(members, "members"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  std::vector<records::Key32> left_out;
  // left_out is a second result beside success: with Bob reachable and Carol not, the call
  // succeeds and the list holds Carol's key. On an error the list is dropped.
  auto added = engine::add_to_server(*engine, id, std::move(ids), state.commands_stop.get_token(), &left_out);
  if (!added) return Err(app_error_from_engine(added.error()));
  return dto::group_addition_dto(id, left_out);
}

}  // namespace orv::desktop
