/*
 * Runs the engine's friend operations for the page. In each command current_engine comes first and
 * ORV_TRY returns its error at once, so names and identities are not looked at without an engine;
 * reading them is then left to the engine call. The stop token of commands_stop goes along with
 * every engine call but friend_list. The commands keep nothing of their own between calls.
 */
#include "desktop/commands/friends/friends.h"

#include <utility>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"

namespace orv::desktop {

namespace {

dto::FriendDto dto_of(const engine::FriendEntry& entry) {
  return dto::friend_dto_from_engine(entry.identity, engine::to_stored_entry(entry));
}

}  // namespace

// The result nests two answers: the outer one may be an engine error, the inner one is empty when
// nobody has that name. Nobody found is a success without a value, which the page sees as null;
// hence the two checks before the double dereference.
Result<std::optional<dto::ProfileDto>, AppError> find_user(DesktopState& state,
                                                           std::string_view username) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto card = engine::lookup_user(*engine, username, state.commands_stop.get_token());
  if (!card) return Err(app_error_from_engine(card.error()));
  if (!card->has_value()) return std::optional<dto::ProfileDto>();
  return std::optional<dto::ProfileDto>(dto::profile_dto_from_card(**card));
}

Result<std::vector<dto::FriendDto>, AppError> list_friends(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto items = engine::friend_list(*engine);
  if (!items) return Err(app_error_from_engine(items.error()));
  std::vector<dto::FriendDto> out;
  out.reserve(items->size());
  for (engine::FriendListItem& item : *items) {
    // The list is local, so the name is moved out of it; the state read after that is another
    // member and still whole.
    out.push_back(dto::FriendDto{records::hex32_string(item.identity), std::move(item.username),
                                 dto::friend_state_dto_from_engine(item.state)});
  }
  return out;
}

Result<dto::FriendDto, AppError> send_friend_request(DesktopState& state,
                                                     std::string_view username) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto entry = engine::send_friend_request(*engine, username, state.commands_stop.get_token());
  if (!entry) return Err(app_error_from_engine(entry.error()));
  return dto_of(*entry);
}

Result<dto::FriendDto, AppError> accept_friend_request(DesktopState& state,
                                                       std::string_view identity) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto entry = engine::accept_friend_request(*engine, identity, state.commands_stop.get_token());
  if (!entry) return Err(app_error_from_engine(entry.error()));
  return dto_of(*entry);
}

Result<void, AppError> remove_friend(DesktopState& state, std::string_view identity) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto done = engine::remove_friend(*engine, identity, state.commands_stop.get_token());
  if (!done) return Err(app_error_from_engine(done.error()));
  return {};
}

}  // namespace orv::desktop
