/*
 * Joins the id parser, the engine handle and the engine's route lookup into one command that
 * leaves at the first step to fail.
 */
#include "desktop/commands/trust/room_transport.h"

#include "core/engine/conversations/peer_links/room_routes.h"
#include "core/records/names.h"

namespace orv::desktop {

Result<engine::RoomTransport, AppError> room_transport(DesktopState& state, std::string_view room) {
  auto id = records::parse_hex16(room);
  if (!id) return Err(app_error_from_engine(records::EngineError::invalid_input("room")));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto transport = engine::room_transport(*engine, *id);
  if (!transport) return Err(app_error_from_engine(transport.error()));
  // The two results differ in error type, so the value moves into a new one.
  return std::move(transport).value();
}

}  // namespace orv::desktop
