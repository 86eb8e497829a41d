/*
 * Reads, writes and deletes one page entry by key, turning base64 text into bytes on the way in
 * and back on the way out. The functions take the current engine, make one engine call on it and
 * convert its failure to an AppError; key, size and session checks surface from that call.
 */
#include "desktop/commands/app_state/app_state_commands.h"

#include "core/engine/state/app_state/app_state.h"
#include "core/records/base64.h"

namespace orv::desktop {

Result<std::optional<std::string>, AppError> app_state_get(DesktopState& state, std::string_view key) {
  auto engine = current_engine(state);
  if (!engine) return Err(std::move(engine).error());
  auto value = engine::get_app_state(**engine, key);
  if (!value) return Err(app_error_from_engine(value.error()));
  // A missing entry and an empty one stay distinct: no entry returns none here, while zero stored
  // bytes go on to be encoded as "".
  if (!value->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(records::base64_encode(**value));
}

Result<void, AppError> app_state_put(DesktopState& state, std::string_view key, std::string_view value_b64) {
  auto value = records::base64_decode(value_b64);
  if (!value) return Err(app_error_from_engine(records::EngineError::invalid_input("value")));
  auto engine = current_engine(state);
  if (!engine) return Err(std::move(engine).error());
  auto put = engine::put_app_state(**engine, key, *value);
  if (!put) return Err(app_error_from_engine(put.error()));
  return {};
}

Result<void, AppError> app_state_delete(DesktopState& state, std::string_view key) {
  auto engine = current_engine(state);
  if (!engine) return Err(std::move(engine).error());
  auto removed = engine::delete_app_state(**engine, key);
  if (!removed) return Err(app_error_from_engine(removed.error()));
  return {};
}

}  // namespace orv::desktop
