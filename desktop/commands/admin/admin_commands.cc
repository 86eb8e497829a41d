/*
 * Forwards admin commands to the engine and turns its answers into what the page reads. Each
 * command first takes the current engine, and without one returns that error before looking at its
 * input. Typed text is then trimmed and checked, so a rejected name or announcement never reaches
 * the engine function. One engine call follows, carrying the state's stop token, and its error
 * goes through app_error_from_engine.
 */
#include "desktop/commands/admin/admin_commands.h"

#include <string>
#include <utility>

#include "core/engine/state/admin/admin.h"
#include "core/records/names.h"

namespace orv::desktop {

namespace {

constexpr std::string_view kAnnouncementField = "announcement";

// Every level other than kWarning becomes kInfo, so a new DTO level would be posted as kInfo
// without a compile error.
relay::AnnouncementLevel relay_level(dto::AnnouncementLevelDto level) {
  return level == dto::AnnouncementLevelDto::kWarning ? relay::AnnouncementLevel::kWarning
                                                      : relay::AnnouncementLevel::kInfo;
}

// admin_username is the username to send for what was typed: white space
// and every leading "@" removed, then the username rule (which trims white
// space again), or invalid "username".
Result<records::Username, records::EngineError> admin_username(std::string_view typed) {
  // Trimming must come first, or a leading space would stop the loop at once: " @@ bob" becomes
  // "@@ bob", then " bob", which parse_username reduces to "bob". Input of only "@" reaches the
  // parser empty.
  std::string_view name = records::trim_white_space(typed);
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  return records::parse_username(name);
}

}  // namespace

Result<dto::AdminStatsDto, AppError> admin_stats(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto stats = engine::relay_stats(*engine, state.commands_stop.get_token());
  if (!stats) return Err(app_error_from_engine(stats.error()));
  return std::move(stats).value();
}

Result<std::vector<dto::SuspendedAccountDto>, AppError> admin_suspended(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto accounts = engine::suspended_accounts(*engine, state.commands_stop.get_token());
  if (!accounts) return Err(app_error_from_engine(accounts.error()));
  // One entry per account, in the engine's order; no accounts gives an empty list, not an error.
  std::vector<dto::SuspendedAccountDto> out;
  out.reserve(accounts->size());
  for (const relay::SuspendedAccount& a : *accounts) out.push_back(dto::suspended_account_dto_from_relay(a));
  return out;
}

Result<void, AppError> admin_set_suspended(DesktopState& state, std::string_view username, bool suspended) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto name = admin_username(username);
  if (!name) return Err(app_error_from_engine(name.error()));
  auto done = engine::set_account_suspended(*engine, *name, suspended, state.commands_stop.get_token());
  if (!done) return Err(app_error_from_engine(done.error()));
  return {};
}

Result<dto::AnnouncementDto, AppError> admin_set_announcement(DesktopState& state, std::string_view text,
                                                              dto::AnnouncementLevelDto level) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  // The rule is applied to the trimmed view, which is also what gets posted, so surrounding white
  // space does not count against the text.
  const std::string_view trimmed = records::trim_white_space(text);
  if (!records::valid_announcement_text(trimmed)) {
    return Err(app_error_from_engine(records::EngineError::invalid_input(kAnnouncementField)));
  }
  auto posted =
      engine::set_announcement(*engine, std::string(trimmed), relay_level(level), state.commands_stop.get_token());
  if (!posted) return Err(app_error_from_engine(posted.error()));
  // The page gets the announcement as the engine returned it, not an echo of its own input.
  return dto::announcement_dto_from_relay(std::move(posted).value());
}

Result<void, AppError> admin_clear_announcement(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto cleared = engine::clear_announcement(*engine, state.commands_stop.get_token());
  if (!cleared) return Err(app_error_from_engine(cleared.error()));
  return {};
}

}  // namespace orv::desktop
