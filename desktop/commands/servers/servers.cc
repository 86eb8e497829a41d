/*
 * Passes the page's name unaltered to the engine, together with the desktop state's stop token,
 * and turns the id it gives back into hex text.
 */
#include "desktop/commands/servers/servers.h"

#include "core/engine/conversations/servers/server_ops.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

Result<std::string, AppError> create_server(DesktopState& state, const std::string& name) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto server = engine::create_server(*engine, name, state.commands_stop.get_token());
  if (!server) return Err(app_error_from_engine(server.error()));
  return records::hex16_string(*server);
}

}  // namespace orv::desktop
