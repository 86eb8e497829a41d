#include "desktop/bridge/bridge.h"

#include <array>
#include <condition_variable>
#include <tuple>
#include <utility>

#include "core/engine/groups/avatars/avatars.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/device_linking/linking_existing.h"
#include "core/engine/sessions/device_linking/linking_new.h"
#include "core/engine/hub/probe.h"
#include "core/engine/hub/http_relay.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/room_logic/limits.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/storage/store.h"
#include "desktop/bindings/commands.h"
#include "desktop/commands/admin/admin_commands.h"
#include "desktop/commands/app_state/app_state_commands.h"
#include "desktop/commands/calls/calls.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/config/config.h"
#include "desktop/commands/events/events.h"
#include "desktop/commands/files/download.h"
#include "desktop/commands/files/gifs.h"
#include "desktop/commands/files/paths.h"
#include "desktop/commands/files/upload.h"
#include "desktop/commands/friends/friends.h"
#include "desktop/commands/groups/groups.h"
#include "desktop/commands/servers/servers.h"
#include "desktop/commands/servers/joining.h"
#include "desktop/commands/servers/server_view.h"
#include "desktop/commands/servers/channels.h"
#include "desktop/commands/servers/moderation.h"
#include "desktop/commands/groups/members.h"
#include "desktop/commands/rooms/messages.h"
#include "desktop/commands/rooms/summaries.h"
#include "desktop/commands/trust/room_transport.h"
#include "desktop/commands/trust/trust.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/friends.h"
#include "desktop/dto/identity.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/relay.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"
#include "desktop/dto/session.h"
#include "desktop/json/writer.h"

namespace orv::desktop::bridge {

namespace {

using bindings::declared::Secret;
using bindings::declared::Str;
using dto::WipedText;

// Outcome is a command's answer to the page's call.
struct Outcome {
  bool resolved = false;
  WipedText json;
};

Outcome resolve(std::string_view json) { return {true, WipedText(json)}; }
Outcome resolve(WipedText json) { return {true, std::move(json)}; }
Outcome resolve_null() { return resolve("null"); }
Outcome reject(const AppError& e) { return {false, WipedText(e.to_json())}; }
// reject_text is a bridge refusal: the text as a JSON string.
Outcome reject_text(std::string_view text) {
  WipedText out;
  dto::append_json_string(out, text);
  return {false, std::move(out)};
}

// Context is what a command's task has to work with; `args` is read by
// `run` alone, before the handler is called.
struct Context {
  DesktopState& state;
  ArgReader& args;
  AppHandle& app;
  ChannelResolver& channels;
  BackgroundLoops& loops;
};

using Handler = Outcome (*)(Context&);

#define ORV_ENGINE(var, ctx)                        \
  auto var##_got = current_engine(ctx.state);       \
  if (!var##_got) return reject(var##_got.error()); \
  engine::Engine& var = **var##_got

// page_error turns an engine failure into the page's error.
Outcome engine_fault(const records::EngineError& e) { return reject(app_error_from_engine(e)); }

ByteView bytes_of(const Secret& s) { return as_bytes(s.view()); }

// stop_loops stops the sync and the accept loop through their stop slots.
void stop_loops(DesktopState& state) {
  state.sync_loop.stop();
  state.accept_loop.stop();
}

// before_lock: every lock, sign-out and wipe first tells observers, stops
// the background loops and ends the engine's uploads and transfers.
void before_lock(DesktopState& state) {
  state.bump(state.lock_count);
  stop_loops(state);
  cancel_engine_work(state);
}

// session_answer answers a step that opened a session on `e`.
Outcome session_answer(Context& ctx, engine::Engine& e, engine::EngineResult<engine::SessionInfo> r) {
  if (!r) return reject(vault_step_error(e, r.error()));
  ctx.loops.start(ctx.state);
  return resolve(dto::session_reply_json(dto::session_dto_from_engine(std::move(r).value())));
}

Outcome void_answer(const engine::EngineResult<void>& r) {
  if (!r) return engine_fault(r.error());
  return resolve_null();
}

Outcome string_answer(std::string_view text) {
  json::Writer w;
  w.string(text);
  return resolve(w.take());
}

// ---- the commands ---------------------------------------------------------
//
// Each handler takes the command's published arguments, in the order and
// the types desktop/bindings/commands.h declares them; `run` has read them
// from the payload before the handler is called.

Outcome cmd_get_config(Context& ctx) { return resolve(get_config(ctx.state)); }

Outcome cmd_save_config(Context& ctx, AppConfig& config) {
  auto r = save_config(ctx.state, std::move(config));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_engine_state(Context& ctx) {
  ORV_ENGINE(e, ctx);
  const engine::EngineState st = e.state();
  return resolve(dto::engine_state_reply_json(dto::engine_state_dto_from_status(st.status, st.linked_device, st.revoked)));
}

Outcome cmd_sign_up(Context& ctx, const Str& account_name, const Str& username, const Secret& password) {
  ORV_ENGINE(e, ctx);
  auto r = engine::sign_up(e, account_name, username, bytes_of(password), ctx.state.commands_stop.get_token());
  if (!r) return reject(vault_step_error(e, r.error()));
  ctx.loops.start(ctx.state);
  return resolve(dto::sign_up_reply_json(dto::sign_up_dto_from_engine(std::move(r).value())));
}

Outcome cmd_sign_in(Context& ctx, const Str& account_name, const Secret& password) {
  ORV_ENGINE(e, ctx);
  return session_answer(
      ctx, e, engine::sign_in_account(e, account_name, bytes_of(password), ctx.state.commands_stop.get_token()));
}

Outcome cmd_unlock_vault(Context& ctx, const Secret& password) {
  ORV_ENGINE(e, ctx);
  return session_answer(ctx, e, engine::unlock_engine(e, bytes_of(password), ctx.state.commands_stop.get_token()));
}

Outcome cmd_lock_session(Context& ctx) {
  auto r = lock_app(ctx.state);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_sign_out(Context& ctx) {
  before_lock(ctx.state);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::sign_out(e, ctx.state.commands_stop.get_token()));
}

Outcome cmd_panic_wipe(Context& ctx) {
  before_lock(ctx.state);
  ORV_ENGINE(e, ctx);
  // The saved configuration goes with the account: the wipe must not leave
  // a file that names the relay the account was on.
  auto forgot = forget_saved_config(ctx.state);
  auto wiped = engine::panic_wipe(e);
  if (!wiped) return engine_fault(wiped.error());
  auto gone = forget_engine(ctx.state);
  if (!forgot) return reject(forgot.error());
  if (!gone) return reject(gone.error());
  return resolve_null();
}

Outcome cmd_change_password(Context& ctx, const Secret& old_password, const Secret& new_password) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::change_password(e, bytes_of(old_password), bytes_of(new_password),
                                             ctx.state.commands_stop.get_token()));
}

Outcome cmd_reset_password_with_phrase(Context& ctx, const Str& account_name,
                                       const Secret& recovery_phrase, const Secret& new_password) {
  ORV_ENGINE(e, ctx);
  return session_answer(
      ctx, e,
      engine::reset_account_password(e, account_name, recovery_phrase.view(), bytes_of(new_password),
                                     ctx.state.commands_stop.get_token()));
}

// A step on the open session: the loops it runs under are running already.
Outcome open_session_answer(engine::EngineResult<engine::SessionInfo> r) {
  if (!r) return engine_fault(r.error());
  return resolve(dto::session_reply_json(dto::session_dto_from_engine(std::move(r).value())));
}

Outcome cmd_adopt_account_password(Context& ctx, const Secret& password) {
  ORV_ENGINE(e, ctx);
  return open_session_answer(
      engine::adopt_account_password(e, bytes_of(password), ctx.state.commands_stop.get_token()));
}

Outcome cmd_choose_account_name(Context& ctx, const Str& account_name, const Secret& password) {
  ORV_ENGINE(e, ctx);
  return open_session_answer(
      engine::choose_account_name(e, account_name, bytes_of(password), ctx.state.commands_stop.get_token()));
}

Outcome cmd_pending_recovery_phrase(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::pending_recovery_phrase(e);
  if (!r) return engine_fault(r.error());
  return resolve(dto::pending_phrase_reply_json(std::move(r).value()));
}

Outcome cmd_confirm_recovery_phrase(Context& ctx) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::confirm_recovery_phrase(e));
}

Outcome cmd_list_identities(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::list_identities(e);
  if (!r) return engine_fault(r.error());
  std::vector<dto::IdentityDto> list;
  for (auto& id : *r) list.push_back(dto::identity_dto_from_engine(std::move(id)));
  return resolve(dto::identity_list_reply_json(list));
}

Outcome cmd_create_identity(Context& ctx, const Str& username) {
  ORV_ENGINE(e, ctx);
  auto r = engine::create_identity(e, username, ctx.state.commands_stop.get_token());
  if (!r) return engine_fault(r.error());
  return resolve(dto::identity_reply_json(dto::identity_dto_from_engine(std::move(r).value())));
}

Outcome cmd_switch_identity(Context& ctx, uint32_t index) {
  ORV_ENGINE(e, ctx);
  // The accept loop waits on the old identity's endpoint; the new one's
  // loop starts once the switch is done. A switch that failed leaves the
  // old identity in place, whose links are still to be taken, so the loop
  // starts again on that path too.
  stop_accept_loop(ctx.state);
  auto r = engine::switch_identity(e, index, ctx.state.commands_stop.get_token());
  start_accept_loop(ctx.state);
  if (!r) return engine_fault(r.error());
  // Uploads and transfers belong to the identity that made them.
  cancel_engine_work(ctx.state);
  return resolve(dto::session_reply_json(dto::session_dto_from_engine(std::move(r).value())));
}

Outcome cmd_list_devices(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::list_devices(e, ctx.state.commands_stop.get_token());
  if (!r) return engine_fault(r.error());
  std::vector<dto::DeviceDto> list;
  for (const auto& d : *r) {
    list.push_back(dto::device_dto_from_id(d.id, d.this_device ? std::optional<records::Id16>(d.id) : std::nullopt));
    list.back().created_account = d.created_account;
    list.back().added_at_ms = d.added_at_ms;
  }
  return resolve(dto::device_list_reply_json(list));
}

Outcome cmd_revoke_device(Context& ctx, const Str& device) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::revoke_device(e, device, ctx.state.commands_stop.get_token()));
}

Outcome cmd_start_device_link(Context& ctx, std::vector<uint32_t>& identities) {
  ORV_ENGINE(e, ctx);
  auto r = engine::start_device_link(e, std::move(identities));
  if (!r) return engine_fault(r.error());
  return resolve(dto::pairing_reply_json(dto::pairing_dto_from_offer(std::move(r).value())));
}

Outcome cmd_complete_device_link(Context& ctx) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::complete_device_link(e));
}

Outcome cmd_cancel_device_link(Context& ctx) {
  ORV_ENGINE(e, ctx);
  engine::cancel_device_link(e);
  return resolve_null();
}

Outcome cmd_link_device(Context& ctx, const Secret& code, const Secret& new_password) {
  ORV_ENGINE(e, ctx);
  return session_answer(
      ctx, e, engine::link_device(e, code.view(), new_password.view(), {}, ctx.state.commands_stop.get_token()));
}

Outcome cmd_signed_profile(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::signed_profile(e);
  if (!r) return engine_fault(r.error());
  return resolve(dto::signed_profile_reply_json(dto::profile_dto_from_card(r->body)));
}

Outcome cmd_change_username(Context& ctx, const Str& new_username) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::change_username(e, new_username, ctx.state.commands_stop.get_token()));
}

Outcome cmd_set_display_name(Context& ctx, const Str& name) {
  ORV_ENGINE(e, ctx);
  return void_answer(engine::set_display_name(e, name, ctx.state.commands_stop.get_token()));
}

Outcome cmd_probe_relay(Context& ctx, const Str& url) {
  engine::RelayClientFactory factory = ctx.state.deps.relay_client_factory;
  if (!factory) factory = engine::http_relay_client_factory();
  auto r = engine::probe_relay(url, factory, ctx.state.commands_stop.get_token());
  if (!r) return engine_fault(r.error());
  return resolve(dto::relay_probe_reply_json(dto::relay_probe_dto_from_info(std::move(r).value())));
}

Outcome cmd_profile_of(Context& ctx, const Str& identity) {
  ORV_ENGINE(e, ctx);
  auto r = engine::profile_of(e, identity, ctx.state.commands_stop.get_token());
  if (!r) return engine_fault(r.error());
  std::optional<dto::PublicProfileDto> dto;
  if (r->has_value()) dto = dto::public_profile_dto_from_card((*r)->identity, (*r)->profile);
  return resolve(dto::public_profile_reply_json(dto));
}

Outcome cmd_avatar_of(Context& ctx, const Str& identity) {
  ORV_ENGINE(e, ctx);
  auto r = engine::avatar_of_hex(e, identity, ctx.state.commands_stop.get_token());
  if (!r) return engine_fault(r.error());
  if (!r->has_value()) return resolve_null();
  return string_answer(**r);
}

Outcome cmd_set_avatar(Context& ctx, const Str& path_arg) {
  // The picture must be one the user chose in an open dialog.
  auto path = files::absolute_path_arg(path_arg);
  if (!path) return reject(path.error());
  if (!take_dialog_grant(ctx.state, PathGrant::kRead, *path)) {
    return engine_fault(records::EngineError::invalid_input("path"));
  }
  ORV_ENGINE(e, ctx);
  auto r = engine::set_avatar_from_file(e, *path, ctx.state.commands_stop.get_token());
  if (!r) {
    if (const auto* fe = std::get_if<engine::FileReadFailure>(&r.error())) return reject(app_error_from_io(fe->text()));
    return engine_fault(std::get<records::EngineError>(r.error()));
  }
  return string_answer(*r);
}

Outcome cmd_upload_file(Context& ctx, const Str& path, const Str& transfer_id) {
  auto r = files::upload_file(ctx.state.shared_from_this(), path, transfer_id);
  if (!r) return reject(r.error());
  json::Writer w;
  dto::write_upload_dto(w, *r);
  return resolve(w.take());
}

Outcome cmd_download_file(Context& ctx, const Str& room, const Str& message,
                          uint32_t attachment_index, const Str& path, const Str& transfer_id) {
  auto r = files::download_file(ctx.state.shared_from_this(), room, message, attachment_index,
                                path, transfer_id);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_attachment_preview(Context& ctx, const Str& room, const Str& message, uint32_t attachment_index) {
  auto r = files::attachment_preview(ctx.state.shared_from_this(), room, message, attachment_index);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_gif_search(Context& ctx, const Str& query) {
  auto r = files::gif_search(ctx.state.shared_from_this(), query);
  if (!r) return reject(r.error());
  return resolve(dto::gif_list_reply_json(*r));
}

Outcome cmd_app_state_get(Context& ctx, const Str& key) {
  auto r = app_state_get(ctx.state, key);
  if (!r) return reject(r.error());
  if (!r->has_value()) return resolve_null();
  return string_answer(**r);
}

Outcome cmd_app_state_put(Context& ctx, const Str& key, const Str& value) {
  auto r = app_state_put(ctx.state, key, value);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_app_state_delete(Context& ctx, const Str& key) {
  auto r = app_state_delete(ctx.state, key);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_subscribe_events(Context& ctx, const ChannelRef& ref) {
  std::unique_ptr<PageChannel> channel = ctx.channels.resolve(ref);
  if (!channel) return reject(app_error_from_engine(records::EngineError::invalid_input("channel")));
  auto r = subscribe_events(ctx.state.shared_from_this(), std::move(channel));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_room_messages(Context& ctx, const Str& room_hex) {
  // The room is read before the engine is taken, so a bad id is refused
  // the same whether or not an account is open.
  auto room = records::parse_hex16(room_hex);
  if (!room) return engine_fault(records::EngineError::invalid_input("room"));
  ORV_ENGINE(e, ctx);
  auto r = engine::load_room_message_list(e, *room);
  if (!r) return engine_fault(r.error());
  return resolve(dto::message_rows_reply_json(*r));
}

// The relay owner's commands.
Outcome cmd_admin_stats(Context& ctx) {
  auto r = admin_stats(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::admin_stats_reply_json(*r));
}

Outcome cmd_admin_suspended(Context& ctx) {
  auto r = admin_suspended(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::suspended_list_reply_json(*r));
}

Outcome cmd_admin_set_suspended(Context& ctx, const Str& username, bool suspended) {
  auto r = admin_set_suspended(ctx.state, username, suspended);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_admin_set_announcement(Context& ctx, const Str& text, dto::AnnouncementLevelDto level) {
  auto r = admin_set_announcement(ctx.state, text, level);
  if (!r) return reject(r.error());
  return resolve(dto::announcement_reply_json(*r));
}

Outcome cmd_admin_clear_announcement(Context& ctx) {
  auto r = admin_clear_announcement(ctx.state);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_send_friend_request(Context& ctx, const Str& username) {
  auto r = send_friend_request(ctx.state, username);
  if (!r) return reject(r.error());
  return resolve(dto::friend_reply_json(*r));
}

Outcome cmd_accept_friend_request(Context& ctx, const Str& identity) {
  auto r = accept_friend_request(ctx.state, identity);
  if (!r) return reject(r.error());
  return resolve(dto::friend_reply_json(*r));
}

Outcome cmd_remove_friend(Context& ctx, const Str& identity) {
  auto r = remove_friend(ctx.state, identity);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_list_friends(Context& ctx) {
  auto r = list_friends(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::friend_list_reply_json(*r));
}

Outcome cmd_find_user(Context& ctx, const Str& username) {
  auto r = find_user(ctx.state, username);
  if (!r) return reject(r.error());
  return resolve(dto::find_user_reply_json(*r));
}

// The Trusted Friend commands; `peer` is read before the engine is asked.
Outcome cmd_request_trusted_friend(Context& ctx, const Str& peer) {
  auto r = request_trusted_friend(ctx.state, peer);
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

Outcome cmd_pending_trust_requests(Context& ctx) {
  auto r = pending_trust_requests(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::consent_warning_list_reply_json(*r));
}

Outcome cmd_accept_trusted_friend(Context& ctx, const Str& peer) {
  auto r = accept_trusted_friend(ctx.state, peer);
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

Outcome cmd_revoke_trusted_friend(Context& ctx, const Str& peer) {
  auto r = revoke_trusted_friend(ctx.state, peer);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_trust_state(Context& ctx, const Str& peer) {
  auto r = trust_state(ctx.state, peer);
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

// How one room's traffic travels; `room` is read before the engine is
// asked.
Outcome cmd_room_transport(Context& ctx, const Str& room) {
  auto r = room_transport(ctx.state, room);
  if (!r) return reject(r.error());
  return resolve(dto::room_transport_to_json(*r));
}

Outcome cmd_connect_trusted_friend(Context& ctx, const Str& peer) {
  auto r = connect_trusted_friend(ctx.state, peer);
  if (!r) return reject(r.error());
  return resolve(dto::path_kind_reply_json(*r));
}

// The room list.
Outcome cmd_dm_room(Context& ctx, const Str& friend_id) {
  auto r = dm_room(ctx.state, friend_id);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_room_summaries(Context& ctx, const std::vector<dto::ReadMarkerDto>& markers) {
  auto r = room_summaries(ctx.state, markers);
  if (!r) return reject(r.error());
  return resolve(dto::room_summary_list_reply_json(*r));
}

// The message and content commands.
Outcome cmd_send_message(Context& ctx, const Str& room, Str& text, const std::optional<Str>& reply_to) {
  auto r = send_message(ctx.state, room, std::move(text), reply_to);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_edit_message(Context& ctx, const Str& room, const Str& message, Str& text) {
  auto r = edit_message(ctx.state, room, message, std::move(text));
  if (!r) return reject(r.error());
  return resolve_null();
}

// on_message runs one of the commands that take a room and a message.
template <Result<void, AppError> (*F)(DesktopState&, std::string_view, std::string_view)>
Outcome on_message(Context& ctx, const Str& room, const Str& message) {
  auto r = F(ctx.state, room, message);
  if (!r) return reject(r.error());
  return resolve_null();
}

// with_emoji runs one of the commands that take a room, a message and an
// emoji text.
template <Result<void, AppError> (*F)(DesktopState&, std::string_view, std::string_view, std::string)>
Outcome with_emoji(Context& ctx, const Str& room, const Str& message, Str& emoji) {
  auto r = F(ctx.state, room, message, std::move(emoji));
  if (!r) return reject(r.error());
  return resolve_null();
}

constexpr auto cmd_delete_message = &on_message<&delete_message>;
constexpr auto cmd_resend_message = &on_message<&resend_message>;
constexpr auto cmd_discard_message = &on_message<&discard_message>;
constexpr auto cmd_pin = &on_message<&pin>;
constexpr auto cmd_unpin = &on_message<&unpin>;
constexpr auto cmd_react = &with_emoji<&react>;
constexpr auto cmd_unreact = &with_emoji<&unreact>;

Outcome cmd_send_content(Context& ctx, const Str& room, const dto::NewContentDto& content,
                         const std::optional<Str>& reply_to) {
  auto r = send_content(ctx.state, room, content, reply_to);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_edit_message_with_emoji(Context& ctx, const Str& room, const Str& message, Str& text,
                                    const std::vector<dto::EmojiPickDto>& emoji) {
  auto r = edit_message_with_emoji(ctx.state, room, message, std::move(text),
                                   emoji);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_react_with_emoji(Context& ctx, const Str& room, const Str& message, const dto::EmojiPickDto& emoji) {
  auto r = react_with_emoji(ctx.state, room, message, emoji);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_group_dm(Context& ctx, const std::vector<std::string>& members, const Str& name) {
  auto r = create_group_dm(ctx.state, members, name);
  if (!r) return reject(r.error());
  return resolve(dto::to_page_json(*r));
}

Outcome cmd_groups(Context& ctx) {
  auto r = groups(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::group_list_reply_json(*r));
}

Outcome cmd_group_members(Context& ctx, const Str& room) {
  auto r = group_members(ctx.state, room);
  if (!r) return reject(r.error());
  return resolve(dto::to_page_json(*r));
}

Outcome cmd_leave_group(Context& ctx, const Str& room) {
  auto r = leave_group(ctx.state, room);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_add_to_group(Context& ctx, const Str& room, const std::vector<std::string>& members) {
  auto r = add_to_group(ctx.state, room, members);
  if (!r) return reject(r.error());
  return resolve(dto::to_page_json(*r));
}

Outcome cmd_create_server(Context& ctx, const Str& name) {
  auto r = create_server(ctx.state, name);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_servers(Context& ctx) {
  auto r = servers(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::server_list_reply_json(*r));
}

Outcome cmd_server_state(Context& ctx, const Str& server) {
  auto r = server_state(ctx.state, server);
  if (!r) return reject(r.error());
  return resolve(dto::server_view_reply_json(*r));
}

Outcome cmd_server_emoji(Context& ctx, const Str& server) {
  auto r = server_emoji(ctx.state, server);
  if (!r) return reject(r.error());
  return resolve(dto::emoji_list_reply_json(*r));
}

Outcome cmd_rename_channel(Context& ctx, const Str& server, const Str& channel, const Str& name) {
  auto r = rename_channel(ctx.state, server, channel, name);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_delete_channel(Context& ctx, const Str& server, const Str& channel) {
  auto r = delete_channel(ctx.state, server, channel);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_role(Context& ctx, const Str& server, const Str& name, uint32_t permissions) {
  auto r = create_role(ctx.state, server, name, permissions);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_set_role_permissions(Context& ctx, const Str& server, const Str& role, uint32_t permissions) {
  auto r = set_role_permissions(ctx.state, server, role, permissions);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_assign_role(Context& ctx, const Str& server, const Str& member, const Str& role) {
  auto r = assign_role(ctx.state, server, member, role);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_unassign_role(Context& ctx, const Str& server, const Str& member, const Str& role) {
  auto r = unassign_role(ctx.state, server, member, role);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_set_override(Context& ctx, const Str& server, const Str& channel, const Str& role,
                         uint32_t allow, uint32_t deny) {
  auto r = set_override(ctx.state, server, channel, role, allow, deny);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_add_emoji(Context& ctx, const Str& server, const Str& name, bool animated, bool sticker, const Str& blob) {
  auto r = add_emoji(ctx.state, server, name, animated, sticker, blob);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_remove_emoji(Context& ctx, const Str& server, const Str& emoji) {
  auto r = remove_emoji(ctx.state, server, emoji);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_remove_from_group(Context& ctx, const Str& room, const std::vector<std::string>& members) {
  auto r = remove_from_group(ctx.state, room, members);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_invite(Context& ctx, const Str& server, uint64_t expires_at_ms,
                          const std::optional<uint32_t>& max_uses) {
  auto r = create_invite(ctx.state, server, expires_at_ms, max_uses);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_join_server(Context& ctx, const Str& invite_token) {
  auto r = join_server(ctx.state, invite_token);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_add_to_server(Context& ctx, const Str& server, const std::vector<std::string>& members) {
  auto r = add_to_server(ctx.state, server, members);
  if (!r) return reject(r.error());
  return resolve(dto::to_page_json(*r));
}

// The call commands.
template <Result<void, AppError> (*F)(DesktopState&, const std::string&)>
Outcome in_room(Context& ctx, const Str& room) {
  auto r = F(ctx.state, room);
  if (!r) return reject(r.error());
  return resolve_null();
}

constexpr auto cmd_start_call = &in_room<&start_call>;
constexpr auto cmd_join_call = &in_room<&join_call>;
constexpr auto cmd_leave_call = &in_room<&leave_call>;

Outcome cmd_set_voice_state(Context& ctx, const Str& room, bool muted, bool deafened, bool speaking) {
  auto r = set_voice_state(ctx.state, room, muted, deafened, speaking);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_current_call(Context& ctx) {
  auto r = current_call(ctx.state);
  if (!r) return reject(r.error());
  if (!*r) return resolve_null();
  return string_answer(**r);
}

Outcome cmd_call_participants(Context& ctx) {
  auto r = call_participants(ctx.state);
  if (!r) return reject(r.error());
  json::Writer w;
  w.begin_array();
  for (const std::string& id : *r) w.string(id);
  w.end_array();
  return resolve(w.take());
}

// The moderation commands.
Outcome cmd_kick(Context& ctx, const Str& server, const Str& member) {
  auto r = kick(ctx.state, server, member);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_ban(Context& ctx, const Str& server, const Str& member) {
  auto r = ban(ctx.state, server, member);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_unban(Context& ctx, const Str& server, const Str& member) {
  auto r = unban(ctx.state, server, member);
  if (!r) return reject(r.error());
  return resolve_null();
}

// The synchronous ones; the dispatcher runs them in place.
Outcome cmd_app_version(Context& ctx) { return string_answer(ctx.app.package_version()); }

Outcome cmd_set_tray_state(Context& ctx, bool unread, bool locked) {
  ctx.app.refresh_tray_icon(unread, locked);
  return resolve_null();
}

Outcome cmd_create_channel(Context& ctx, const Str& server, const Str& name, dto::ChannelKindDto kind, bool is_private,
                           const std::optional<Str>& parent) {
  auto r = create_channel(ctx.state, server, name, kind, is_private, parent);
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_gif_media(Context& ctx, const dto::GifDto& gif, bool preview) {
  auto r = files::gif_media(ctx.state.shared_from_this(), gif, preview);
  if (!r) return reject(r.error());
  return string_answer(*r);
}



// read_args reads the command's published arguments, key by key in their
// declared order, into their declared types; the first one that cannot be
// read is the argument error text.
template <typename... A>
Result<std::tuple<typename A::Type...>, std::string> read_args(ArgReader& r, std::tuple<A...>*) {
  std::tuple<typename A::Type...> out;
  // A command without published arguments never looks at its payload.
  if constexpr (sizeof...(A) > 0) {
    static const std::array<std::string, sizeof...(A)> keys = {typedesc::camel_case(A::name)...};
    std::string fault;
    const bool read_all = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto v = r.get<typename A::Type>(keys[I]);
        if (!v) {
          fault = std::move(v).error();
          return false;
        }
        std::get<I>(out) = std::move(v).value();
        return true;
      }() && ...);
    }(std::index_sequence_for<A...>{});
    if (!read_all) return Err(std::move(fault));
  } else {
    (void)r;
  }
  return out;
}

// run reads command C's arguments and hands them, typed, to its handler.
template <typename C, auto F>
Outcome run(Context& ctx) {
  auto read = read_args(ctx.args, static_cast<typename C::Args*>(nullptr));
  if (!read) return reject_text(read.error());
  return std::apply([&ctx](auto&... a) { return F(ctx, a...); }, *read);
}

struct CommandSlot {
  std::string_view name;
  Handler run;
  bool synchronous;
};

// on binds the catalogue's command `Name` to its handler, which takes the
// command's arguments in their declared order and types.
template <bindings::declared::Text Name, auto F>
constexpr CommandSlot on() {
  constexpr size_t i = bindings::command_index(Name.view());
  static_assert(i < bindings::kCommandCount, "not a catalogue command");
  using C = std::tuple_element_t<i, bindings::Commands>;
  return CommandSlot{C::name, &run<C, F>, !C::asynchronous};
}

// The commands in catalogue order.
constexpr std::array<CommandSlot, bindings::kCommandCount> kCommands = {{
    on<"get_config", cmd_get_config>(),
    on<"save_config", cmd_save_config>(),
    on<"app_version", cmd_app_version>(),
    on<"engine_state", cmd_engine_state>(),
    on<"sign_up", cmd_sign_up>(),
    on<"sign_in", cmd_sign_in>(),
    on<"unlock_vault", cmd_unlock_vault>(),
    on<"lock_session", cmd_lock_session>(),
    on<"sign_out", cmd_sign_out>(),
    on<"panic_wipe", cmd_panic_wipe>(),
    on<"change_password", cmd_change_password>(),
    on<"reset_password_with_phrase", cmd_reset_password_with_phrase>(),
    on<"adopt_account_password", cmd_adopt_account_password>(),
    on<"choose_account_name", cmd_choose_account_name>(),
    on<"pending_recovery_phrase", cmd_pending_recovery_phrase>(),
    on<"confirm_recovery_phrase", cmd_confirm_recovery_phrase>(),
    on<"list_identities", cmd_list_identities>(),
    on<"create_identity", cmd_create_identity>(),
    on<"switch_identity", cmd_switch_identity>(),
    on<"list_devices", cmd_list_devices>(),
    on<"revoke_device", cmd_revoke_device>(),
    on<"start_device_link", cmd_start_device_link>(),
    on<"complete_device_link", cmd_complete_device_link>(),
    on<"cancel_device_link", cmd_cancel_device_link>(),
    on<"link_device", cmd_link_device>(),
    on<"signed_profile", cmd_signed_profile>(),
    on<"change_username", cmd_change_username>(),
    on<"set_display_name", cmd_set_display_name>(),
    on<"subscribe_events", cmd_subscribe_events>(),
    on<"send_friend_request", cmd_send_friend_request>(),
    on<"accept_friend_request", cmd_accept_friend_request>(),
    on<"remove_friend", cmd_remove_friend>(),
    on<"list_friends", cmd_list_friends>(),
    on<"find_user", cmd_find_user>(),
    on<"dm_room", cmd_dm_room>(),
    on<"room_messages", cmd_room_messages>(),
    on<"send_message", cmd_send_message>(),
    on<"edit_message", cmd_edit_message>(),
    on<"delete_message", cmd_delete_message>(),
    on<"resend_message", cmd_resend_message>(),
    on<"discard_message", cmd_discard_message>(),
    on<"react", cmd_react>(),
    on<"unreact", cmd_unreact>(),
    on<"pin", cmd_pin>(),
    on<"unpin", cmd_unpin>(),
    on<"create_group_dm", cmd_create_group_dm>(),
    on<"add_to_group", cmd_add_to_group>(),
    on<"remove_from_group", cmd_remove_from_group>(),
    on<"leave_group", cmd_leave_group>(),
    on<"group_members", cmd_group_members>(),
    on<"groups", cmd_groups>(),
    on<"create_server", cmd_create_server>(),
    on<"servers", cmd_servers>(),
    on<"server_state", cmd_server_state>(),
    on<"create_channel", cmd_create_channel>(),
    on<"rename_channel", cmd_rename_channel>(),
    on<"delete_channel", cmd_delete_channel>(),
    on<"create_role", cmd_create_role>(),
    on<"set_role_permissions", cmd_set_role_permissions>(),
    on<"assign_role", cmd_assign_role>(),
    on<"unassign_role", cmd_unassign_role>(),
    on<"set_override", cmd_set_override>(),
    on<"kick", cmd_kick>(),
    on<"ban", cmd_ban>(),
    on<"unban", cmd_unban>(),
    on<"add_to_server", cmd_add_to_server>(),
    on<"create_invite", cmd_create_invite>(),
    on<"join_server", cmd_join_server>(),
    on<"add_emoji", cmd_add_emoji>(),
    on<"remove_emoji", cmd_remove_emoji>(),
    on<"server_emoji", cmd_server_emoji>(),
    on<"request_trusted_friend", cmd_request_trusted_friend>(),
    on<"pending_trust_requests", cmd_pending_trust_requests>(),
    on<"accept_trusted_friend", cmd_accept_trusted_friend>(),
    on<"revoke_trusted_friend", cmd_revoke_trusted_friend>(),
    on<"trust_state", cmd_trust_state>(),
    on<"connect_trusted_friend", cmd_connect_trusted_friend>(),
    on<"start_call", cmd_start_call>(),
    on<"join_call", cmd_join_call>(),
    on<"leave_call", cmd_leave_call>(),
    on<"set_voice_state", cmd_set_voice_state>(),
    on<"call_participants", cmd_call_participants>(),
    on<"current_call", cmd_current_call>(),
    on<"set_tray_state", cmd_set_tray_state>(),
    on<"probe_relay", cmd_probe_relay>(),
    on<"admin_stats", cmd_admin_stats>(),
    on<"admin_set_suspended", cmd_admin_set_suspended>(),
    on<"admin_suspended", cmd_admin_suspended>(),
    on<"admin_set_announcement", cmd_admin_set_announcement>(),
    on<"admin_clear_announcement", cmd_admin_clear_announcement>(),
    on<"profile_of", cmd_profile_of>(),
    on<"avatar_of", cmd_avatar_of>(),
    on<"set_avatar", cmd_set_avatar>(),
    on<"gif_search", cmd_gif_search>(),
    on<"gif_media", cmd_gif_media>(),
    on<"send_content", cmd_send_content>(),
    on<"edit_message_with_emoji", cmd_edit_message_with_emoji>(),
    on<"react_with_emoji", cmd_react_with_emoji>(),
    on<"room_transport", cmd_room_transport>(),
    on<"room_summaries", cmd_room_summaries>(),
    on<"upload_file", cmd_upload_file>(),
    on<"download_file", cmd_download_file>(),
    on<"attachment_preview", cmd_attachment_preview>(),
    on<"app_state_get", cmd_app_state_get>(),
    on<"app_state_put", cmd_app_state_put>(),
    on<"app_state_delete", cmd_app_state_delete>(),
}};

static_assert([] {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name != bindings::kCommandNames[i]) return false;
  }
  return true;
}(), "every catalogue command has its handler, in catalogue order");

// run_command reads, runs and answers one invoke.
void run_command(const CommandSlot& slot, Invoke& inv, DesktopState& state, AppHandle& app, ChannelResolver& channels,
                 BackgroundLoops& loops) {
  Outcome out;
  {
    ArgReader reader(slot.name, inv.payload);
    Context ctx{state, reader, app, channels, loops};
    out = slot.run(ctx);
  }
  inv.reply(out.resolved, std::move(out.json));
}

}  // namespace

std::optional<size_t> find_command(std::string_view name) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return std::nullopt;
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

namespace {

// kContentPayloadMaxBytes: a message's body written as JSON text, every
// byte of it escaped ("\u0001" is six characters for one), with the
// custom emoji it may name (a shortcode and a server id of 32 hex digits
// each, with their keys), and room for the ids around them.
constexpr size_t kContentPayloadMaxBytes =
    6 * (engine::rooms::kMaxBodyBytes + engine::rooms::kMaxEmojiUses * (engine::rooms::kMaxShortcodeBytes + 64)) +
    4096;
// kAppStatePayloadMaxBytes: a value of the largest size as base64 text (no
// escapes needed) and the longest key, every byte escaped.
constexpr size_t kAppStatePayloadMaxBytes =
    (storage::kAppStateMaxValue + 2) / 3 * 4 + 6 * storage::kAppStateMaxKey + 1024;
// kMarkersPayloadMaxBytes: the page sends one read marker for every room it
// lists, however many the account has.
constexpr size_t kMarkersPayloadMaxBytes = 1024 * 1024;

struct PayloadBound {
  std::string_view name;
  size_t max_bytes;
};

constexpr std::array<PayloadBound, 7> kPayloadBounds = {{
    {"send_message", kContentPayloadMaxBytes},
    {"edit_message", kContentPayloadMaxBytes},
    {"send_content", kContentPayloadMaxBytes},
    {"edit_message_with_emoji", kContentPayloadMaxBytes},
    {"app_state_put", kAppStatePayloadMaxBytes},
    // The configuration is the record the configuration file holds.
    {"save_config", kConfigFileMaxBytes},
    {"room_summaries", kMarkersPayloadMaxBytes},
}};

static_assert([] {
  for (const PayloadBound& b : kPayloadBounds) {
    if (bindings::command_index(b.name) >= bindings::kCommandCount || b.max_bytes < kPayloadMaxBytes) return false;
  }
  return true;
}(), "every own payload bound is a command's, and above the common one");

}  // namespace

size_t payload_limit(std::string_view name) {
  for (const PayloadBound& b : kPayloadBounds) {
    if (b.name == name) return b.max_bytes;
  }
  return kPayloadMaxBytes;
}

AppError payload_refusal() { return app_error_from_engine(records::EngineError::invalid_input("payload")); }

Result<void, AppError> lock_app(DesktopState& state) {
  before_lock(state);
  auto handle = current_engine(state);
  if (!handle) return Err(handle.error());
  engine::lock_engine(**handle);
  return {};
}

namespace {

class RecordedChannel final : public PageChannel {
 public:
  RecordedChannel(std::shared_ptr<RecordingChannels::Sent> sent, uint32_t id) : sent_(std::move(sent)), id_(id) {}
  Result<void, std::string> send(std::string json) override {
    conc::MutexLock l(sent_->mu);
    sent_->messages.emplace_back(id_, std::move(json));
    return {};
  }

 private:
  const std::shared_ptr<RecordingChannels::Sent> sent_;
  const uint32_t id_;
};

}  // namespace

std::unique_ptr<PageChannel> RecordingChannels::resolve(ChannelRef ref) {
  return std::make_unique<RecordedChannel>(sent_, ref.id);
}

std::vector<std::string> RecordingChannels::messages(ChannelRef ref) {
  conc::MutexLock l(sent_->mu);
  std::vector<std::string> out;
  for (const auto& [id, json] : sent_->messages) {
    if (id == ref.id) out.push_back(json);
  }
  return out;
}

Bridge::Bridge(SharedState state, std::shared_ptr<conc::TaskPool> tasks, std::shared_ptr<AppHandle> app,
               std::shared_ptr<ChannelResolver> channels, std::shared_ptr<BackgroundLoops> loops)
    : state_(std::move(state)),
      tasks_(std::move(tasks)),
      app_(app ? std::move(app) : std::make_shared<HeadlessApp>()),
      channels_(channels ? std::move(channels) : std::make_shared<RecordingChannels>()),
      loops_(loops ? std::move(loops) : std::make_shared<BackgroundLoops>()) {}

bool Bridge::dispatch(Invoke invoke) {
  const std::optional<size_t> found = find_command(invoke.name);
  if (!found) return false;
  const CommandSlot& slot = kCommands[*found];
  if (invoke.payload.text().size() > payload_limit(slot.name)) {
    Outcome out = reject(payload_refusal());
    invoke.reply(out.resolved, std::move(out.json));
    return true;
  }
  std::shared_ptr<ChannelResolver> channels = invoke.channels ? invoke.channels : channels_;
  if (slot.synchronous) {
    run_command(slot, invoke, *state_, *app_, *channels, *loops_);
    return true;
  }
  // The reply handle must answer even when the pool refuses the task, so
  // it is kept aside from what the task owns.
  auto shared = std::make_shared<Invoke>(std::move(invoke));
  const bool queued = tasks_ && tasks_->submit(conc::Task([shared, &slot, state = state_, app = app_,
                                                           channels = std::move(channels), loops = loops_]() mutable {
    run_command(slot, *shared, *state, *app, *channels, *loops);
    // The payload (a password, a phrase) goes as soon as the call is
    // answered, not whenever the last handle to the task is dropped.
    shared->payload = Payload();
  }));
  if (!queued) {
    Outcome out = reject(app_error_from_io("no async runtime"));
    shared->reply(out.resolved, std::move(out.json));
  }
  return true;
}

Reply Bridge::invoke(std::string_view name, Payload payload) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Reply reply;
  };
  auto waiter = std::make_shared<Waiter>();
  Invoke inv{std::string(name), std::move(payload), [waiter](bool resolved, WipedText json) {
               std::lock_guard<std::mutex> l(waiter->mu);
               waiter->reply = Reply{resolved, std::string(json.view())};
               waiter->done = true;
               waiter->cv.notify_all();
             }};
  if (!dispatch(std::move(inv))) {
    WipedText text;
    dto::append_json_string(text, "Command " + std::string(name) + " not found");
    return Reply{false, std::string(text.view())};
  }
  conc::BlockingScope blocking;
  std::unique_lock<std::mutex> l(waiter->mu);
  waiter->cv.wait(l, [&] { return waiter->done; });
  return waiter->reply;
}

}  // namespace orv::desktop::bridge
