#include "desktop/bridge/bridge.h"

#include <array>
#include <condition_variable>
#include <tuple>
#include <utility>

#include "core/engine/avatars/avatars.h"
#include "core/engine/devices/device_ops.h"
#include "core/engine/identities/identities.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/engine/linking/linking_existing.h"
#include "core/engine/linking/linking_new.h"
#include "core/engine/probe.h"
#include "core/engine/http_relay.h"
#include "core/engine/profile/profile_ops.h"
#include "core/engine/rooms/rooms.h"
#include "desktop/bindings/catalogue.h"
#include "desktop/commands/admin/admin_commands.h"
#include "desktop/commands/app_state/app_state_commands.h"
#include "desktop/commands/args/args.h"
#include "desktop/commands/calls/calls.h"
#include "desktop/commands/config/config_commands.h"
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

using dto::WipedText;
using Str = std::string;
using Secret = dto::WipedText;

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

// Context is what a command's task has to work with.
struct Context {
  DesktopState& state;
  ArgReader& args;
  AppHandle& app;
  ChannelResolver& channels;
  BackgroundLoops& loops;
};

using Handler = Outcome (*)(Context&);

// read_all reads the keys in order into a tuple of the types; the first
// failure is the argument error text.
template <typename... A, size_t... I>
Result<std::tuple<A...>, std::string> read_all_impl(ArgReader& r, const std::array<std::string_view, sizeof...(A)>& keys,
                                                    std::index_sequence<I...>) {
  std::tuple<A...> out;
  std::string fault;
  bool ok = true;
  (([&] {
     if (!ok) return;
     auto v = r.get<A>(keys[I]);
     if (!v) {
       ok = false;
       fault = std::move(v).error();
       return;
     }
     std::get<I>(out) = std::move(v).value();
   }()),
   ...);
  if (!ok) return Err(std::move(fault));
  return out;
}

template <typename... A>
Result<std::tuple<A...>, std::string> read_all(ArgReader& r, const std::array<std::string_view, sizeof...(A)>& keys) {
  return read_all_impl<A...>(r, keys, std::index_sequence_for<A...>{});
}

#define ORV_ARGS(var, ctx, ...)                    \
  auto var##_read = read_all<__VA_ARGS__>(ctx.args, var##_keys); \
  if (!var##_read) return reject_text(var##_read.error()); \
  [[maybe_unused]] auto& var = *var##_read

#define ORV_ENGINE(var, ctx)                        \
  auto var##_got = current_engine(ctx.state);       \
  if (!var##_got) return reject(var##_got.error()); \
  engine::Engine& var = **var##_got

// page_error turns an engine failure into the page's error.
Outcome engine_fault(const records::EngineError& e) { return reject(app_error_from_engine(e)); }

ByteView bytes_of(const Secret& s) { return as_bytes(s.view()); }

// stop_loops stops the sync and the accept loop through their stop slots.
void stop_loops(DesktopState& state) {
  {
    conc::MutexLock l(state.sync_stop_mu);
    if (state.sync_stop) state.sync_stop->request_stop();
    state.sync_stop.reset();
  }
  {
    conc::MutexLock l(state.accept_stop_mu);
    if (state.accept_stop) state.accept_stop->request_stop();
    state.accept_stop.reset();
  }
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

// ---- the wired commands -------------------------------------------------

Outcome cmd_get_config(Context& ctx) { return resolve(get_config(ctx.state)); }

Outcome cmd_save_config(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"config"};
  ORV_ARGS(a, ctx, AppConfig);
  auto r = save_config(ctx.state, std::move(std::get<0>(a)));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_engine_state(Context& ctx) {
  ORV_ENGINE(e, ctx);
  const engine::EngineState st = e.state();
  return resolve(dto::engine_state_reply_json(dto::engine_state_dto_from_status(st.status, st.linked_device)));
}

Outcome cmd_sign_up(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"accountName", "username", "password"};
  ORV_ARGS(a, ctx, Str, Str, Secret);
  ORV_ENGINE(e, ctx);
  auto r = engine::sign_up(e, std::get<0>(a), std::get<1>(a), bytes_of(std::get<2>(a)));
  if (!r) return reject(vault_step_error(e, r.error()));
  ctx.loops.start(ctx.state);
  return resolve(dto::sign_up_reply_json(dto::sign_up_dto_from_engine(std::move(r).value())));
}

Outcome cmd_sign_in(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"accountName", "password"};
  ORV_ARGS(a, ctx, Str, Secret);
  ORV_ENGINE(e, ctx);
  return session_answer(ctx, e, engine::sign_in_account(e, std::get<0>(a), bytes_of(std::get<1>(a))));
}

Outcome cmd_unlock_vault(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"password"};
  ORV_ARGS(a, ctx, Secret);
  ORV_ENGINE(e, ctx);
  return session_answer(ctx, e, engine::unlock_engine(e, bytes_of(std::get<0>(a))));
}

Outcome cmd_lock_session(Context& ctx) {
  auto r = lock_app(ctx.state);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_sign_out(Context& ctx) {
  before_lock(ctx.state);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::sign_out(e));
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

Outcome cmd_change_password(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"oldPassword", "newPassword"};
  ORV_ARGS(a, ctx, Secret, Secret);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::change_password(e, bytes_of(std::get<0>(a)), bytes_of(std::get<1>(a))));
}

Outcome cmd_reset_password_with_phrase(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"accountName", "recoveryPhrase", "newPassword"};
  ORV_ARGS(a, ctx, Str, Secret, Secret);
  ORV_ENGINE(e, ctx);
  return session_answer(
      ctx, e, engine::reset_account_password(e, std::get<0>(a), std::get<1>(a).view(), bytes_of(std::get<2>(a))));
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

Outcome cmd_create_identity(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"username"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  auto r = engine::create_identity(e, std::get<0>(a));
  if (!r) return engine_fault(r.error());
  return resolve(dto::identity_reply_json(dto::identity_dto_from_engine(std::move(r).value())));
}

Outcome cmd_switch_identity(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"index"};
  ORV_ARGS(a, ctx, uint32_t);
  ORV_ENGINE(e, ctx);
  // The accept loop waits on the old identity's endpoint; the new one's
  // loop starts once the switch is done. A switch that failed leaves the
  // old identity in place, whose links are still to be taken, so the loop
  // starts again on that path too.
  stop_accept_loop(ctx.state);
  auto r = engine::switch_identity(e, std::get<0>(a));
  start_accept_loop(ctx.state);
  if (!r) return engine_fault(r.error());
  // Uploads and transfers belong to the identity that made them.
  cancel_engine_work(ctx.state);
  return resolve(dto::session_reply_json(dto::session_dto_from_engine(std::move(r).value())));
}

Outcome cmd_list_devices(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::list_devices(e);
  if (!r) return engine_fault(r.error());
  std::vector<dto::DeviceDto> list;
  for (const auto& d : *r) {
    list.push_back(dto::device_dto_from_id(d.id, d.this_device ? std::optional<records::Id16>(d.id) : std::nullopt));
    list.back().created_account = d.created_account;
  }
  return resolve(dto::device_list_reply_json(list));
}

Outcome cmd_revoke_device(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"device"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::revoke_device(e, std::get<0>(a)));
}

Outcome cmd_start_device_link(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"identities"};
  ORV_ARGS(a, ctx, std::vector<uint32_t>);
  ORV_ENGINE(e, ctx);
  auto r = engine::start_device_link(e, std::move(std::get<0>(a)));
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

Outcome cmd_link_device(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"code", "newPassword"};
  ORV_ARGS(a, ctx, Secret, Secret);
  ORV_ENGINE(e, ctx);
  return session_answer(ctx, e, engine::link_device(e, std::get<0>(a).view(), std::get<1>(a).view()));
}

Outcome cmd_signed_profile(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::signed_profile(e);
  if (!r) return engine_fault(r.error());
  return resolve(dto::signed_profile_reply_json(dto::profile_dto_from_card(r->body)));
}

Outcome cmd_change_username(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"newUsername"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::change_username(e, std::get<0>(a)));
}

Outcome cmd_set_display_name(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"name"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  return void_answer(engine::set_display_name(e, std::get<0>(a)));
}

Outcome cmd_probe_relay(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"url"};
  ORV_ARGS(a, ctx, Str);
  engine::RelayClientFactory factory = ctx.state.deps.relay_client_factory;
  if (!factory) factory = engine::http_relay_client_factory();
  auto r = engine::probe_relay(std::get<0>(a), factory);
  if (!r) return engine_fault(r.error());
  return resolve(dto::relay_probe_reply_json(dto::relay_probe_dto_from_info(std::move(r).value())));
}

Outcome cmd_profile_of(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"identity"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  auto r = engine::profile_of(e, std::get<0>(a));
  if (!r) return engine_fault(r.error());
  std::optional<dto::PublicProfileDto> dto;
  if (r->has_value()) dto = dto::public_profile_dto_from_card((*r)->identity, (*r)->profile);
  return resolve(dto::public_profile_reply_json(dto));
}

Outcome cmd_avatar_of(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"identity"};
  ORV_ARGS(a, ctx, Str);
  ORV_ENGINE(e, ctx);
  auto r = engine::avatar_of_hex(e, std::get<0>(a));
  if (!r) return engine_fault(r.error());
  if (!r->has_value()) return resolve_null();
  return string_answer(**r);
}

Outcome cmd_set_avatar(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"path"};
  ORV_ARGS(a, ctx, Str);
  // The picture must be one the user chose in an open dialog.
  auto path = files::absolute_path_arg(std::get<0>(a));
  if (!path) return reject(path.error());
  if (!take_dialog_grant(ctx.state, PathGrant::kRead, *path)) {
    return engine_fault(records::EngineError::invalid_input("path"));
  }
  ORV_ENGINE(e, ctx);
  auto r = engine::set_avatar_from_file(e, *path);
  if (!r) {
    if (const auto* fe = std::get_if<engine::FileReadFailure>(&r.error())) return reject(app_error_from_io(fe->text()));
    return engine_fault(std::get<records::EngineError>(r.error()));
  }
  return string_answer(*r);
}

Outcome cmd_upload_file(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"path", "transferId"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = files::upload_file(ctx.state.shared_from_this(), std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  json::Writer w;
  dto::write_upload_dto(w, *r);
  return resolve(w.take());
}

Outcome cmd_download_file(Context& ctx) {
  static constexpr std::array<std::string_view, 5> a_keys = {"room", "message", "attachmentIndex", "path",
                                                              "transferId"};
  ORV_ARGS(a, ctx, Str, Str, uint32_t, Str, Str);
  auto r = files::download_file(ctx.state.shared_from_this(), std::get<0>(a), std::get<1>(a), std::get<2>(a),
                                std::get<3>(a), std::get<4>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_attachment_preview(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"room", "message", "attachmentIndex"};
  ORV_ARGS(a, ctx, Str, Str, uint32_t);
  auto r = files::attachment_preview(ctx.state.shared_from_this(), std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_gif_search(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"query"};
  ORV_ARGS(a, ctx, Str);
  auto r = files::gif_search(ctx.state.shared_from_this(), std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::gif_list_reply_json(*r));
}

Outcome cmd_app_state_get(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"key"};
  ORV_ARGS(a, ctx, Str);
  auto r = app_state_get(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  if (!r->has_value()) return resolve_null();
  return string_answer(**r);
}

Outcome cmd_app_state_put(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"key", "value"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = app_state_put(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_app_state_delete(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"key"};
  ORV_ARGS(a, ctx, Str);
  auto r = app_state_delete(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_subscribe_events(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"channel"};
  ORV_ARGS(a, ctx, ChannelRef);
  std::unique_ptr<PageChannel> channel = ctx.channels.resolve(std::get<0>(a));
  if (!channel) return reject(app_error_from_engine(records::EngineError::invalid_input("channel")));
  auto r = subscribe_events(ctx.state.shared_from_this(), std::move(channel));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_room_messages(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  // The room is read before the engine is taken, so a bad id is refused
  // the same whether or not an account is open.
  auto room = records::parse_hex16(std::get<0>(a));
  if (!room) return engine_fault(records::EngineError::invalid_input("room"));
  ORV_ENGINE(e, ctx);
  auto r = engine::load_room_messages(e, *room);
  if (!r) return engine_fault(r.error());
  return resolve(dto::message_list_reply_json(std::move(r).value()));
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

Outcome cmd_admin_set_suspended(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"username", "suspended"};
  ORV_ARGS(a, ctx, Str, bool);
  auto r = admin_set_suspended(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_admin_set_announcement(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"text"};
  ORV_ARGS(a, ctx, Str);
  auto level = parse_announcement_level_arg(ctx.args);
  if (!level) return reject_text(level.error());
  auto r = admin_set_announcement(ctx.state, std::get<0>(a), *level);
  if (!r) return reject(r.error());
  return resolve(dto::announcement_reply_json(*r));
}

Outcome cmd_admin_clear_announcement(Context& ctx) {
  auto r = admin_clear_announcement(ctx.state);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_send_friend_request(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"username"};
  ORV_ARGS(a, ctx, Str);
  auto r = send_friend_request(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::friend_reply_json(*r));
}

Outcome cmd_accept_friend_request(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"identity"};
  ORV_ARGS(a, ctx, Str);
  auto r = accept_friend_request(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::friend_reply_json(*r));
}

Outcome cmd_remove_friend(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"identity"};
  ORV_ARGS(a, ctx, Str);
  auto r = remove_friend(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_list_friends(Context& ctx) {
  auto r = list_friends(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::friend_list_reply_json(*r));
}

Outcome cmd_find_user(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"username"};
  ORV_ARGS(a, ctx, Str);
  auto r = find_user(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::find_user_reply_json(*r));
}

// The Trusted Friend commands; `peer` is read before the engine is asked.
Outcome cmd_request_trusted_friend(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"peer"};
  ORV_ARGS(a, ctx, Str);
  auto r = request_trusted_friend(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

Outcome cmd_pending_trust_requests(Context& ctx) {
  auto r = pending_trust_requests(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::consent_warning_list_reply_json(*r));
}

Outcome cmd_accept_trusted_friend(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"peer"};
  ORV_ARGS(a, ctx, Str);
  auto r = accept_trusted_friend(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

Outcome cmd_revoke_trusted_friend(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"peer"};
  ORV_ARGS(a, ctx, Str);
  auto r = revoke_trusted_friend(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_trust_state(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"peer"};
  ORV_ARGS(a, ctx, Str);
  auto r = trust_state(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::trust_state_reply_json(*r));
}

// How one room's traffic travels; `room` is read before the engine is
// asked.
Outcome cmd_room_transport(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  auto r = room_transport(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::room_transport_to_json(*r));
}

Outcome cmd_connect_trusted_friend(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"peer"};
  ORV_ARGS(a, ctx, Str);
  auto r = connect_trusted_friend(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::path_kind_reply_json(*r));
}

// The room list.
Outcome cmd_dm_room(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"friend"};
  ORV_ARGS(a, ctx, Str);
  auto r = dm_room(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_room_summaries(Context& ctx) {
  auto markers = parse_markers_arg(ctx.args);
  if (!markers) return reject_text(markers.error());
  auto r = room_summaries(ctx.state, *markers);
  if (!r) return reject(r.error());
  return resolve(dto::room_summary_list_reply_json(*r));
}

// The message and content commands.
Outcome cmd_send_message(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"room", "text", "replyTo"};
  ORV_ARGS(a, ctx, Str, Str, std::optional<Str>);
  auto r = send_message(ctx.state, std::get<0>(a), std::move(std::get<1>(a)), std::get<2>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_edit_message(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"room", "message", "text"};
  ORV_ARGS(a, ctx, Str, Str, Str);
  auto r = edit_message(ctx.state, std::get<0>(a), std::get<1>(a), std::move(std::get<2>(a)));
  if (!r) return reject(r.error());
  return resolve_null();
}

// on_message runs one of the commands that take a room and a message.
template <Result<void, AppError> (*F)(DesktopState&, std::string_view, std::string_view)>
Outcome on_message(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"room", "message"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = F(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

// with_emoji runs one of the commands that take a room, a message and an
// emoji text.
template <Result<void, AppError> (*F)(DesktopState&, std::string_view, std::string_view, std::string)>
Outcome with_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"room", "message", "emoji"};
  ORV_ARGS(a, ctx, Str, Str, Str);
  auto r = F(ctx.state, std::get<0>(a), std::get<1>(a), std::move(std::get<2>(a)));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_delete_message(Context& ctx) { return on_message<&delete_message>(ctx); }
Outcome cmd_pin(Context& ctx) { return on_message<&pin>(ctx); }
Outcome cmd_unpin(Context& ctx) { return on_message<&unpin>(ctx); }
Outcome cmd_react(Context& ctx) { return with_emoji<&react>(ctx); }
Outcome cmd_unreact(Context& ctx) { return with_emoji<&unreact>(ctx); }

Outcome cmd_send_content(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  auto content = parse_new_content_arg(ctx.args);
  if (!content) return reject_text(content.error());
  static constexpr std::array<std::string_view, 1> b_keys = {"replyTo"};
  ORV_ARGS(b, ctx, std::optional<Str>);
  auto r = send_content(ctx.state, std::get<0>(a), *content, std::get<0>(b));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_edit_message_with_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 4> a_keys = {"room", "message", "text", "emoji"};
  ORV_ARGS(a, ctx, Str, Str, Str, std::vector<dto::EmojiPickDto>);
  auto r = edit_message_with_emoji(ctx.state, std::get<0>(a), std::get<1>(a), std::move(std::get<2>(a)),
                                   std::get<3>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_react_with_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"room", "message"};
  ORV_ARGS(a, ctx, Str, Str);
  auto emoji = parse_emoji_pick_arg(ctx.args);
  if (!emoji) return reject_text(emoji.error());
  auto r = react_with_emoji(ctx.state, std::get<0>(a), std::get<1>(a), *emoji);
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_group_dm(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"members", "name"};
  ORV_ARGS(a, ctx, std::vector<std::string>, Str);
  auto r = create_group_dm(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_groups(Context& ctx) {
  auto r = groups(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::group_list_reply_json(*r));
}

Outcome cmd_group_members(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  auto r = group_members(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::to_page_json(*r));
}

Outcome cmd_leave_group(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  auto r = leave_group(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_add_to_group(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"room", "members"};
  ORV_ARGS(a, ctx, Str, std::vector<std::string>);
  auto r = add_to_group(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_server(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"name"};
  ORV_ARGS(a, ctx, Str);
  auto r = create_server(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_servers(Context& ctx) {
  auto r = servers(ctx.state);
  if (!r) return reject(r.error());
  return resolve(dto::server_list_reply_json(*r));
}

Outcome cmd_server_state(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"server"};
  ORV_ARGS(a, ctx, Str);
  auto r = server_state(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::server_view_reply_json(*r));
}

Outcome cmd_server_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"server"};
  ORV_ARGS(a, ctx, Str);
  auto r = server_emoji(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve(dto::emoji_list_reply_json(*r));
}

Outcome cmd_rename_channel(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "channel", "name"};
  ORV_ARGS(a, ctx, Str, Str, Str);
  auto r = rename_channel(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_delete_channel(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "channel"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = delete_channel(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_role(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "name", "permissions"};
  ORV_ARGS(a, ctx, Str, Str, uint32_t);
  auto r = create_role(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_set_role_permissions(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "role", "permissions"};
  ORV_ARGS(a, ctx, Str, Str, uint32_t);
  auto r = set_role_permissions(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_assign_role(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "member", "role"};
  ORV_ARGS(a, ctx, Str, Str, Str);
  auto r = assign_role(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_unassign_role(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "member", "role"};
  ORV_ARGS(a, ctx, Str, Str, Str);
  auto r = unassign_role(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_set_override(Context& ctx) {
  static constexpr std::array<std::string_view, 5> a_keys = {"server", "channel", "role", "allow", "deny"};
  ORV_ARGS(a, ctx, Str, Str, Str, uint32_t, uint32_t);
  auto r = set_override(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_add_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 5> a_keys = {"server", "name", "animated", "sticker", "blob"};
  ORV_ARGS(a, ctx, Str, Str, bool, bool, Str);
  auto r = add_emoji(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_remove_emoji(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "emoji"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = remove_emoji(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_remove_from_group(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"room", "members"};
  ORV_ARGS(a, ctx, Str, std::vector<std::string>);
  auto r = remove_from_group(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_create_invite(Context& ctx) {
  static constexpr std::array<std::string_view, 3> a_keys = {"server", "expiresAtMs", "maxUses"};
  ORV_ARGS(a, ctx, Str, uint64_t, std::optional<uint32_t>);
  auto r = create_invite(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_join_server(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"inviteToken"};
  ORV_ARGS(a, ctx, Str);
  auto r = join_server(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_add_to_server(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "members"};
  ORV_ARGS(a, ctx, Str, std::vector<std::string>);
  auto r = add_to_server(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

// The call commands.
template <Result<void, AppError> (*F)(DesktopState&, const std::string&)>
Outcome in_room(Context& ctx) {
  static constexpr std::array<std::string_view, 1> a_keys = {"room"};
  ORV_ARGS(a, ctx, Str);
  auto r = F(ctx.state, std::get<0>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_start_call(Context& ctx) { return in_room<&start_call>(ctx); }
Outcome cmd_join_call(Context& ctx) { return in_room<&join_call>(ctx); }
Outcome cmd_leave_call(Context& ctx) { return in_room<&leave_call>(ctx); }

Outcome cmd_set_voice_state(Context& ctx) {
  static constexpr std::array<std::string_view, 4> a_keys = {"room", "muted", "deafened", "speaking"};
  ORV_ARGS(a, ctx, Str, bool, bool, bool);
  auto r = set_voice_state(ctx.state, std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a));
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
Outcome cmd_kick(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "member"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = kick(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_ban(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "member"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = ban(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

Outcome cmd_unban(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "member"};
  ORV_ARGS(a, ctx, Str, Str);
  auto r = unban(ctx.state, std::get<0>(a), std::get<1>(a));
  if (!r) return reject(r.error());
  return resolve_null();
}

// The synchronous ones; the dispatcher runs them in place.
Outcome cmd_app_version(Context& ctx) { return string_answer(ctx.app.package_version()); }

Outcome cmd_set_tray_state(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"unread", "locked"};
  ORV_ARGS(a, ctx, bool, bool);
  ctx.app.refresh_tray_icon(std::get<0>(a), std::get<1>(a));
  return resolve_null();
}

// ---- the commands that read a record or an enumeration ------------------

using Id = std::string;

// A command that takes a record or an enumeration reads it with its own
// reader, in the place the command takes it.
#define ORV_READ(var, reader, ctx)       \
  auto var = reader(ctx.args);           \
  if (!var) return reject_text(var.error())

Outcome cmd_create_channel(Context& ctx) {
  static constexpr std::array<std::string_view, 2> a_keys = {"server", "name"};
  ORV_ARGS(a, ctx, Id, Str);
  ORV_READ(kind, parse_channel_kind_arg, ctx);
  static constexpr std::array<std::string_view, 2> b_keys = {"isPrivate", "parent"};
  ORV_ARGS(b, ctx, bool, std::optional<Id>);
  auto r = create_channel(ctx.state, std::get<0>(a), std::get<1>(a), *kind, std::get<0>(b), std::get<1>(b));
  if (!r) return reject(r.error());
  return string_answer(*r);
}

Outcome cmd_gif_media(Context& ctx) {
  ORV_READ(gif, parse_gif_arg, ctx);
  static constexpr std::array<std::string_view, 1> a_keys = {"preview"};
  ORV_ARGS(a, ctx, bool);
  auto r = files::gif_media(ctx.state.shared_from_this(), *gif, std::get<0>(a));
  if (!r) return reject(r.error());
  return string_answer(*r);
}



struct CommandSlot {
  std::string_view name;
  Handler run;
  bool synchronous;
  bool built;
};

// The commands in catalogue order.
constexpr std::array<CommandSlot, bindings::kCommandCount> kCommands = {{
    {"get_config", &cmd_get_config, false, true},
    {"save_config", &cmd_save_config, false, true},
    {"app_version", &cmd_app_version, true, true},
    {"engine_state", &cmd_engine_state, false, true},
    {"sign_up", &cmd_sign_up, false, true},
    {"sign_in", &cmd_sign_in, false, true},
    {"unlock_vault", &cmd_unlock_vault, false, true},
    {"lock_session", &cmd_lock_session, false, true},
    {"sign_out", &cmd_sign_out, false, true},
    {"panic_wipe", &cmd_panic_wipe, false, true},
    {"change_password", &cmd_change_password, false, true},
    {"reset_password_with_phrase", &cmd_reset_password_with_phrase, false, true},
    {"pending_recovery_phrase", &cmd_pending_recovery_phrase, false, true},
    {"confirm_recovery_phrase", &cmd_confirm_recovery_phrase, false, true},
    {"list_identities", &cmd_list_identities, false, true},
    {"create_identity", &cmd_create_identity, false, true},
    {"switch_identity", &cmd_switch_identity, false, true},
    {"list_devices", &cmd_list_devices, false, true},
    {"revoke_device", &cmd_revoke_device, false, true},
    {"start_device_link", &cmd_start_device_link, false, true},
    {"complete_device_link", &cmd_complete_device_link, false, true},
    {"cancel_device_link", &cmd_cancel_device_link, false, true},
    {"link_device", &cmd_link_device, false, true},
    {"signed_profile", &cmd_signed_profile, false, true},
    {"change_username", &cmd_change_username, false, true},
    {"set_display_name", &cmd_set_display_name, false, true},
    {"subscribe_events", &cmd_subscribe_events, false, true},
    {"send_friend_request", &cmd_send_friend_request, false, true},
    {"accept_friend_request", &cmd_accept_friend_request, false, true},
    {"remove_friend", &cmd_remove_friend, false, true},
    {"list_friends", &cmd_list_friends, false, true},
    {"find_user", &cmd_find_user, false, true},
    {"dm_room", &cmd_dm_room, false, true},
    {"room_messages", &cmd_room_messages, false, true},
    {"send_message", &cmd_send_message, false, true},
    {"edit_message", &cmd_edit_message, false, true},
    {"delete_message", &cmd_delete_message, false, true},
    {"react", &cmd_react, false, true},
    {"unreact", &cmd_unreact, false, true},
    {"pin", &cmd_pin, false, true},
    {"unpin", &cmd_unpin, false, true},
    {"create_group_dm", &cmd_create_group_dm, false, true},
    {"add_to_group", &cmd_add_to_group, false, true},
    {"remove_from_group", &cmd_remove_from_group, false, true},
    {"leave_group", &cmd_leave_group, false, true},
    {"group_members", &cmd_group_members, false, true},
    {"groups", &cmd_groups, false, true},
    {"create_server", &cmd_create_server, false, true},
    {"servers", &cmd_servers, false, true},
    {"server_state", &cmd_server_state, false, true},
    {"create_channel", &cmd_create_channel, false, true},
    {"rename_channel", &cmd_rename_channel, false, true},
    {"delete_channel", &cmd_delete_channel, false, true},
    {"create_role", &cmd_create_role, false, true},
    {"set_role_permissions", &cmd_set_role_permissions, false, true},
    {"assign_role", &cmd_assign_role, false, true},
    {"unassign_role", &cmd_unassign_role, false, true},
    {"set_override", &cmd_set_override, false, true},
    {"kick", &cmd_kick, false, true},
    {"ban", &cmd_ban, false, true},
    {"unban", &cmd_unban, false, true},
    {"add_to_server", &cmd_add_to_server, false, true},
    {"create_invite", &cmd_create_invite, false, true},
    {"join_server", &cmd_join_server, false, true},
    {"add_emoji", &cmd_add_emoji, false, true},
    {"remove_emoji", &cmd_remove_emoji, false, true},
    {"server_emoji", &cmd_server_emoji, false, true},
    {"request_trusted_friend", &cmd_request_trusted_friend, false, true},
    {"pending_trust_requests", &cmd_pending_trust_requests, false, true},
    {"accept_trusted_friend", &cmd_accept_trusted_friend, false, true},
    {"revoke_trusted_friend", &cmd_revoke_trusted_friend, false, true},
    {"trust_state", &cmd_trust_state, false, true},
    {"connect_trusted_friend", &cmd_connect_trusted_friend, false, true},
    {"start_call", &cmd_start_call, false, true},
    {"join_call", &cmd_join_call, false, true},
    {"leave_call", &cmd_leave_call, false, true},
    {"set_voice_state", &cmd_set_voice_state, false, true},
    {"call_participants", &cmd_call_participants, false, true},
    {"current_call", &cmd_current_call, false, true},
    {"set_tray_state", &cmd_set_tray_state, true, true},
    {"probe_relay", &cmd_probe_relay, false, true},
    {"admin_stats", &cmd_admin_stats, false, true},
    {"admin_set_suspended", &cmd_admin_set_suspended, false, true},
    {"admin_suspended", &cmd_admin_suspended, false, true},
    {"admin_set_announcement", &cmd_admin_set_announcement, false, true},
    {"admin_clear_announcement", &cmd_admin_clear_announcement, false, true},
    {"profile_of", &cmd_profile_of, false, true},
    {"avatar_of", &cmd_avatar_of, false, true},
    {"set_avatar", &cmd_set_avatar, false, true},
    {"gif_search", &cmd_gif_search, false, true},
    {"gif_media", &cmd_gif_media, false, true},
    {"send_content", &cmd_send_content, false, true},
    {"edit_message_with_emoji", &cmd_edit_message_with_emoji, false, true},
    {"react_with_emoji", &cmd_react_with_emoji, false, true},
    {"room_transport", &cmd_room_transport, false, true},
    {"room_summaries", &cmd_room_summaries, false, true},
    {"upload_file", &cmd_upload_file, false, true},
    {"download_file", &cmd_download_file, false, true},
    {"attachment_preview", &cmd_attachment_preview, false, true},
    {"app_state_get", &cmd_app_state_get, false, true},
    {"app_state_put", &cmd_app_state_put, false, true},
    {"app_state_delete", &cmd_app_state_delete, false, true},
}};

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

const std::vector<std::string_view>& unbuilt_commands() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const CommandSlot& s : kCommands) {
      if (!s.built) out.push_back(s.name);
    }
    return out;
  }();
  return names;
}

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
