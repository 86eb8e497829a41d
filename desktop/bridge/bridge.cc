#include "desktop/bridge/bridge.h"

#include <array>
#include <condition_variable>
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
#include "desktop/bridge/internal/binding.h"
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
#include "desktop/dto/event.h"
#include "desktop/dto/identity.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/relay.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/session.h"
#include "desktop/json/writer.h"

namespace orv::desktop::bridge {

namespace {

using dto::WipedText;
using internal::CommandSlot;
using internal::Context;
using internal::engine_fault;
using internal::engine_step;
using internal::on;
using internal::Outcome;
using internal::plain;
using internal::reject;
using internal::resolve;
using internal::resolve_null;
using internal::Secret;
using internal::Str;

#define ORV_ENGINE(var, ctx)                        \
  auto var##_got = current_engine(ctx.state);       \
  if (!var##_got) return reject(var##_got.error()); \
  engine::Engine& var = **var##_got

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

// A step on the open session: the loops it runs under are running already.
Outcome open_session_answer(engine::EngineResult<engine::SessionInfo> r) {
  if (!r) return engine_fault(r.error());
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

// ---- the hand-written commands -------------------------------------------
//
// Every command that only forwards is bound in the table below by `plain`
// or `engine_step` (desktop/bridge/internal/binding.h). These do more:
//
//   get_config               answers the JSON the configuration module wrote
//   app_version, set_tray_state
//                            ask the application, within the call
//   engine_state, list_identities, list_devices, signed_profile, profile_of
//                            build the page's records from the engine's
//   sign_up, sign_in, unlock_vault, reset_password_with_phrase, link_device
//                            open a session: a vault step's error, then the
//                            background loops started
//   adopt_account_password, choose_account_name
//                            answer the open session's new state
//   sign_out, panic_wipe     stop the loops and the engine's work first
//   pending_recovery_phrase, start_device_link
//                            answer secrets in wiped storage
//   switch_identity          moves the accept loop to the new identity
//   complete_device_link     waits with the engine's own link timing
//   subscribe_events         opens the page's channel
//   room_messages            reads the room before the engine is taken
//   probe_relay              needs no engine, only a relay client
//   set_avatar               takes the dialog's grant for the file first
//
// Each takes the command's published arguments, in the order and the types
// desktop/bindings/commands.h declares them; `run` has read them from the
// payload before the handler is called.

Outcome cmd_get_config(Context& ctx) { return resolve(get_config(ctx.state)); }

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

Outcome cmd_reset_password_with_phrase(Context& ctx, const Str& account_name,
                                       const Secret& recovery_phrase, const Secret& new_password) {
  ORV_ENGINE(e, ctx);
  return session_answer(
      ctx, e,
      engine::reset_account_password(e, account_name, recovery_phrase.view(), bytes_of(new_password),
                                     ctx.state.commands_stop.get_token()));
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

Outcome cmd_list_identities(Context& ctx) {
  ORV_ENGINE(e, ctx);
  auto r = engine::list_identities(e);
  if (!r) return engine_fault(r.error());
  std::vector<dto::IdentityDto> list;
  for (auto& id : *r) list.push_back(dto::identity_dto_from_engine(std::move(id)));
  return resolve(dto::identity_list_reply_json(list));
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

// The synchronous ones; the dispatcher runs them in place.
Outcome cmd_app_version(Context& ctx) { return string_answer(ctx.app.package_version()); }

Outcome cmd_set_tray_state(Context& ctx, bool unread, bool locked) {
  ctx.app.refresh_tray_icon(unread, locked);
  return resolve_null();
}

// The commands in catalogue order.
constexpr std::array<CommandSlot, bindings::kCommandCount> kCommands = {{
    on<"get_config", cmd_get_config>(),
    plain<"save_config", &save_config>(),
    on<"app_version", cmd_app_version>(),
    on<"engine_state", cmd_engine_state>(),
    on<"sign_up", cmd_sign_up>(),
    on<"sign_in", cmd_sign_in>(),
    on<"unlock_vault", cmd_unlock_vault>(),
    plain<"lock_session", &lock_app>(),
    on<"sign_out", cmd_sign_out>(),
    on<"panic_wipe", cmd_panic_wipe>(),
    engine_step<"change_password", &engine::change_password>(),
    on<"reset_password_with_phrase", cmd_reset_password_with_phrase>(),
    on<"adopt_account_password", cmd_adopt_account_password>(),
    on<"choose_account_name", cmd_choose_account_name>(),
    on<"pending_recovery_phrase", cmd_pending_recovery_phrase>(),
    engine_step<"confirm_recovery_phrase", &engine::confirm_recovery_phrase>(),
    on<"list_identities", cmd_list_identities>(),
    engine_step<"create_identity", &engine::create_identity, &dto::identity_dto_from_engine>(),
    on<"switch_identity", cmd_switch_identity>(),
    on<"list_devices", cmd_list_devices>(),
    engine_step<"revoke_device", &engine::revoke_device>(),
    on<"start_device_link", cmd_start_device_link>(),
    on<"complete_device_link", cmd_complete_device_link>(),
    engine_step<"cancel_device_link", &engine::cancel_device_link>(),
    on<"link_device", cmd_link_device>(),
    on<"signed_profile", cmd_signed_profile>(),
    engine_step<"change_username", &engine::change_username>(),
    engine_step<"set_display_name", &engine::set_display_name>(),
    on<"subscribe_events", cmd_subscribe_events>(),
    plain<"send_friend_request", &send_friend_request>(),
    plain<"accept_friend_request", &accept_friend_request>(),
    plain<"remove_friend", &remove_friend>(),
    plain<"list_friends", &list_friends>(),
    plain<"find_user", &find_user>(),
    plain<"dm_room", &dm_room>(),
    on<"room_messages", cmd_room_messages>(),
    plain<"send_message", &send_message>(),
    plain<"edit_message", &edit_message>(),
    plain<"delete_message", &delete_message>(),
    plain<"resend_message", &resend_message>(),
    plain<"discard_message", &discard_message>(),
    plain<"remove_message_here", &remove_message_here>(),
    plain<"react", &react>(),
    plain<"unreact", &unreact>(),
    plain<"pin", &pin>(),
    plain<"unpin", &unpin>(),
    plain<"create_group_dm", &create_group_dm>(),
    plain<"add_to_group", &add_to_group>(),
    plain<"remove_from_group", &remove_from_group>(),
    plain<"leave_group", &leave_group>(),
    plain<"group_members", &group_members>(),
    plain<"groups", &groups>(),
    plain<"create_server", &create_server>(),
    plain<"servers", &servers>(),
    plain<"server_state", &server_state>(),
    plain<"create_channel", &create_channel>(),
    plain<"rename_channel", &rename_channel>(),
    plain<"delete_channel", &delete_channel>(),
    plain<"create_role", &create_role>(),
    plain<"set_role_permissions", &set_role_permissions>(),
    plain<"assign_role", &assign_role>(),
    plain<"unassign_role", &unassign_role>(),
    plain<"set_override", &set_override>(),
    plain<"kick", &kick>(),
    plain<"ban", &ban>(),
    plain<"unban", &unban>(),
    plain<"add_to_server", &add_to_server>(),
    plain<"create_invite", &create_invite>(),
    plain<"join_server", &join_server>(),
    plain<"add_emoji", &add_emoji>(),
    plain<"remove_emoji", &remove_emoji>(),
    plain<"server_emoji", &server_emoji>(),
    plain<"request_trusted_friend", &request_trusted_friend>(),
    plain<"pending_trust_requests", &pending_trust_requests>(),
    plain<"accept_trusted_friend", &accept_trusted_friend>(),
    plain<"revoke_trusted_friend", &revoke_trusted_friend>(),
    plain<"trust_state", &trust_state>(),
    plain<"connect_trusted_friend", &connect_trusted_friend>(),
    plain<"start_call", &start_call>(),
    plain<"join_call", &join_call>(),
    plain<"leave_call", &leave_call>(),
    plain<"set_voice_state", &set_voice_state>(),
    plain<"call_participants", &call_participants>(),
    plain<"current_call", &current_call>(),
    on<"set_tray_state", cmd_set_tray_state>(),
    on<"probe_relay", cmd_probe_relay>(),
    plain<"admin_stats", &admin_stats>(),
    plain<"admin_set_suspended", &admin_set_suspended>(),
    plain<"admin_suspended", &admin_suspended>(),
    plain<"admin_set_announcement", &admin_set_announcement>(),
    plain<"admin_clear_announcement", &admin_clear_announcement>(),
    on<"profile_of", cmd_profile_of>(),
    engine_step<"avatar_of", &engine::avatar_of_hex>(),
    on<"set_avatar", cmd_set_avatar>(),
    plain<"gif_search", &files::gif_search>(),
    plain<"gif_media", &files::gif_media>(),
    plain<"send_content", &send_content>(),
    plain<"edit_message_with_emoji", &edit_message_with_emoji>(),
    plain<"react_with_emoji", &react_with_emoji>(),
    plain<"room_transport", &room_transport, &dto::room_transport_dto_from_engine>(),
    plain<"room_summaries", &room_summaries>(),
    plain<"upload_file", &files::upload_file>(),
    plain<"download_file", &files::download_file>(),
    plain<"attachment_preview", &files::attachment_preview>(),
    plain<"app_state_get", &app_state_get>(),
    plain<"app_state_put", &app_state_put>(),
    plain<"app_state_delete", &app_state_delete>(),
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
