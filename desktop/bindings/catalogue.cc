#include "desktop/bindings/catalogue.h"

#include <optional>
#include <string>
#include <vector>

#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/event.h"
#include "desktop/dto/external.h"
#include "desktop/dto/friends.h"
#include "desktop/dto/identity.h"
#include "desktop/dto/profile.h"
#include "desktop/dto/relay.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"
#include "desktop/dto/session.h"
#include "desktop/dto/trust.h"

namespace orv::desktop::bindings {

namespace {

using td::DataType;
using td::DescribeResult;
using td::TypeCollection;
using namespace dto;  // the page records, by their own names

using Str = std::string;
using Bool = bool;
using U32 = uint32_t;
using U64 = uint64_t;
template <typename T>
using Opt = std::optional<T>;
template <typename T>
using Vec = std::vector<T>;

using Describer = DescribeResult<DataType> (*)(TypeCollection&);

// ty describes a host type the way a record member of that type is
// described: ids are text, optionals nullable, lists the list wrapper,
// records references registered on first use.
template <typename T>
DescribeResult<DataType> ty(TypeCollection& c) {
  return Codec<T>::describe(c);
}

// A list of numbers has no element reference in the collection's list
// wrapper (which binds a record or text); it is published as the plain list
// of the primitive.
template <>
DescribeResult<DataType> ty<Vec<U32>>(TypeCollection&) {
  return DataType::list(DataType::prim(td::Primitive::kU32));
}

DescribeResult<DataType> channel(TypeCollection& c) { return td::channel_of(c, record_ref<EventDto>()); }

// Param: a parameter by name; a null describer marks a host-side one.
struct Param {
  std::string_view name;
  Describer type;
};

struct Spec {
  std::string_view name;
  bool asynchronous;
  std::vector<Param> params;
  ResultKind result;
  Describer success;  // null: no value
  std::string_view doc;
};

const std::vector<Spec>& specs() {
  // One entry per command, in the order the page's bindings list them.
  static const std::vector<Spec> table = {
      {"get_config", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Opt<AppConfig>>, " The saved configuration, or `null` before first run."},
      {"save_config", true, {{"state", nullptr}, {"config", &ty<AppConfig>}}, ResultKind::kPair, nullptr, " Validates and saves the configuration and builds the engine from it."},
      {"app_version", false, {{"app", nullptr}}, ResultKind::kPlain, &ty<Str>, " The running app's version, as the updater compares it with a release;\n it is set in the application's configuration file."},
      {"engine_state", true, {{"state", nullptr}}, ResultKind::kPair, &ty<EngineStateDto>, " What the engine can currently do: no account, locked, or unlocked."},
      {"sign_up", true, {{"state", nullptr}, {"account_name", &ty<Str>}, {"username", &ty<Str>}, {"password", &ty<Str>}}, ResultKind::kPair, &ty<SignUpDto>, " Creates an account and signs this device in. The recovery phrase stays on this device until confirmed."},
      {"sign_in", true, {{"state", nullptr}, {"account_name", &ty<Str>}, {"password", &ty<Str>}}, ResultKind::kPair, &ty<SessionDto>, " Signs in with the account name and password."},
      {"unlock_vault", true, {{"state", nullptr}, {"password", &ty<Str>}}, ResultKind::kPair, &ty<SessionDto>, " Opens this device's vault with its password, offline."},
      {"lock_session", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Drops every key held in memory; the vault on disk stays."},
      {"sign_out", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Ends the relay session and locks."},
      {"panic_wipe", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Destroys this device's copy of the account at once."},
      {"change_password", true, {{"state", nullptr}, {"old_password", &ty<Str>}, {"new_password", &ty<Str>}}, ResultKind::kPair, nullptr, " Changes the account password, here and on the relay."},
      {"reset_password_with_phrase", true, {{"state", nullptr}, {"account_name", &ty<Str>}, {"recovery_phrase", &ty<Str>}, {"new_password", &ty<Str>}}, ResultKind::kPair, &ty<SessionDto>, " Sets a new password with the recovery phrase, and signs this device in."},
      {"pending_recovery_phrase", true, {{"state", nullptr}}, ResultKind::kPair, &ty<PendingPhraseDto>, " The recovery phrase of an account made on this device, until it is confirmed."},
      {"confirm_recovery_phrase", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " The user has saved the recovery phrase: this device lets its copy go."},
      {"list_identities", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<IdentityDto>>, " The identities the account holds, main identity first."},
      {"create_identity", true, {{"state", nullptr}, {"username", &ty<Str>}}, ResultKind::kPair, &ty<IdentityDto>, " Adds a burner identity with its own username."},
      {"switch_identity", true, {{"state", nullptr}, {"index", &ty<U32>}}, ResultKind::kPair, &ty<SessionDto>, " Acts as identity `index` from now on."},
      {"list_devices", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<DeviceDto>>, " The active identity's devices."},
      {"revoke_device", true, {{"state", nullptr}, {"device", &ty<Str>}}, ResultKind::kPair, nullptr, " Cuts a device off from the account for good."},
      {"start_device_link", true, {{"state", nullptr}, {"identities", &ty<Vec<U32>>}}, ResultKind::kPair, &ty<PairingDto>, " Makes a pairing code for linking a new device to the given identities."},
      {"complete_device_link", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Waits for the new device to use the code, then links it."},
      {"cancel_device_link", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Drops the pairing code, ending a wait on it."},
      {"link_device", true, {{"state", nullptr}, {"code", &ty<Str>}, {"new_password", &ty<Str>}}, ResultKind::kPair, &ty<SessionDto>, " Becomes a linked device with a code shown on another device."},
      {"signed_profile", true, {{"state", nullptr}}, ResultKind::kPair, &ty<ProfileDto>, " The active identity's profile, as peers judge it."},
      {"change_username", true, {{"state", nullptr}, {"new_username", &ty<Str>}}, ResultKind::kPair, nullptr, " Changes the public username."},
      {"set_display_name", true, {{"state", nullptr}, {"name", &ty<Str>}}, ResultKind::kPair, nullptr, " Sets the display name."},
      {"subscribe_events", true, {{"state", nullptr}, {"channel", &channel}}, ResultKind::kPair, nullptr, " Sends every engine event to `channel` from now on; a later call replaces it."},
      {"send_friend_request", true, {{"state", nullptr}, {"username", &ty<Str>}}, ResultKind::kPair, &ty<FriendDto>, " Asks the user called `username` to be a friend."},
      {"accept_friend_request", true, {{"state", nullptr}, {"identity", &ty<Str>}}, ResultKind::kPair, &ty<FriendDto>, " Accepts the request from `identity`."},
      {"remove_friend", true, {{"state", nullptr}, {"identity", &ty<Str>}}, ResultKind::kPair, nullptr, " Ends a friendship, or withdraws or declines a request."},
      {"list_friends", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<FriendDto>>, " Everyone on the friend list, requests either way included."},
      {"find_user", true, {{"state", nullptr}, {"username", &ty<Str>}}, ResultKind::kPair, &ty<Opt<ProfileDto>>, " The user called `username`, with their verified profile, or `null`."},
      {"dm_room", true, {{"state", nullptr}, {"friend", &ty<Str>}}, ResultKind::kPair, &ty<Str>, " The direct message room with `friend`."},
      {"room_messages", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, &ty<Vec<MessageDto>>, " Every message in `room`, oldest first."},
      {"send_message", true, {{"state", nullptr}, {"room", &ty<Str>}, {"text", &ty<Str>}, {"reply_to", &ty<Opt<Str>>}}, ResultKind::kPair, &ty<Str>, " Sends `text` into `room`, optionally as a reply; returns its id."},
      {"edit_message", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"text", &ty<Str>}}, ResultKind::kPair, nullptr, " Replaces the text of a message of yours; attachments, GIF and emoji stay."},
      {"delete_message", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}}, ResultKind::kPair, nullptr, " Deletes a message of yours."},
      {"react", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"emoji", &ty<Str>}}, ResultKind::kPair, nullptr, " Reacts to a message with `emoji`."},
      {"unreact", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"emoji", &ty<Str>}}, ResultKind::kPair, nullptr, " Takes back a reaction of yours."},
      {"pin", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}}, ResultKind::kPair, nullptr, " Pins a message."},
      {"unpin", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}}, ResultKind::kPair, nullptr, " Unpins a message."},
      {"create_group_dm", true, {{"state", nullptr}, {"members", &ty<Vec<Str>>}, {"name", &ty<Str>}}, ResultKind::kPair, &ty<Str>, " Starts a group with `members`, all friends; returns its room."},
      {"add_to_group", true, {{"state", nullptr}, {"room", &ty<Str>}, {"members", &ty<Vec<Str>>}}, ResultKind::kPair, nullptr, " Adds friends of yours to a group."},
      {"remove_from_group", true, {{"state", nullptr}, {"room", &ty<Str>}, {"members", &ty<Vec<Str>>}}, ResultKind::kPair, nullptr, " Removes members from a group."},
      {"leave_group", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, nullptr, " Leaves a group."},
      {"group_members", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, &ty<Vec<Str>>, " Everyone in a group, this identity included."},
      {"groups", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<GroupDto>>, " Every group this device knows, left ones included."},
      {"create_server", true, {{"state", nullptr}, {"name", &ty<Str>}}, ResultKind::kPair, &ty<Str>, " Makes a server owned by this identity; returns its id."},
      {"servers", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<ServerInfoDto>>, " Every server this device is, or has been, in."},
      {"server_state", true, {{"state", nullptr}, {"server", &ty<Str>}}, ResultKind::kPair, &ty<ServerViewDto>, " The server as this identity sees it now."},
      {"create_channel", true, {{"state", nullptr}, {"server", &ty<Str>}, {"name", &ty<Str>}, {"kind", &ty<ChannelKindDto>}, {"is_private", &ty<Bool>}, {"parent", &ty<Opt<Str>>}}, ResultKind::kPair, &ty<Str>, " Makes a channel; returns its id, the room its messages are in.\n (`is_private`: `private` is reserved in TypeScript.)"},
      {"rename_channel", true, {{"state", nullptr}, {"server", &ty<Str>}, {"channel", &ty<Str>}, {"name", &ty<Str>}}, ResultKind::kPair, nullptr, ""},
      {"delete_channel", true, {{"state", nullptr}, {"server", &ty<Str>}, {"channel", &ty<Str>}}, ResultKind::kPair, nullptr, " Deletes a channel, which must have no channels under it."},
      {"create_role", true, {{"state", nullptr}, {"server", &ty<Str>}, {"name", &ty<Str>}, {"permissions", &ty<U32>}}, ResultKind::kPair, &ty<Str>, " Makes a role with a permission bit set; returns its id."},
      {"set_role_permissions", true, {{"state", nullptr}, {"server", &ty<Str>}, {"role", &ty<Str>}, {"permissions", &ty<U32>}}, ResultKind::kPair, nullptr, ""},
      {"assign_role", true, {{"state", nullptr}, {"server", &ty<Str>}, {"member", &ty<Str>}, {"role", &ty<Str>}}, ResultKind::kPair, nullptr, ""},
      {"unassign_role", true, {{"state", nullptr}, {"server", &ty<Str>}, {"member", &ty<Str>}, {"role", &ty<Str>}}, ResultKind::kPair, nullptr, ""},
      {"set_override", true, {{"state", nullptr}, {"server", &ty<Str>}, {"channel", &ty<Str>}, {"role", &ty<Str>}, {"allow", &ty<U32>}, {"deny", &ty<U32>}}, ResultKind::kPair, nullptr, " Sets what `role` is allowed and denied in `channel` (bit sets)."},
      {"kick", true, {{"state", nullptr}, {"server", &ty<Str>}, {"member", &ty<Str>}}, ResultKind::kPair, nullptr, " Puts a member out of the server."},
      {"ban", true, {{"state", nullptr}, {"server", &ty<Str>}, {"member", &ty<Str>}}, ResultKind::kPair, nullptr, " Puts a member out until unbanned."},
      {"unban", true, {{"state", nullptr}, {"server", &ty<Str>}, {"member", &ty<Str>}}, ResultKind::kPair, nullptr, " Lets a banned identity be added again."},
      {"add_to_server", true, {{"state", nullptr}, {"server", &ty<Str>}, {"members", &ty<Vec<Str>>}}, ResultKind::kPair, nullptr, " Adds friends of yours to a server."},
      {"create_invite", true, {{"state", nullptr}, {"server", &ty<Str>}, {"expires_at_ms", &ty<U64>}, {"max_uses", &ty<Opt<U32>>}}, ResultKind::kPair, &ty<Str>, " Makes an invite to `server`; returns its token."},
      {"join_server", true, {{"state", nullptr}, {"invite_token", &ty<Str>}}, ResultKind::kPair, nullptr, " Asks to join the server an invite token is for."},
      {"add_emoji", true, {{"state", nullptr}, {"server", &ty<Str>}, {"name", &ty<Str>}, {"animated", &ty<Bool>}, {"sticker", &ty<Bool>}, {"blob", &ty<Str>}}, ResultKind::kPair, &ty<Str>, " Adds an emoji or sticker whose image hashes to `blob`; returns its id."},
      {"remove_emoji", true, {{"state", nullptr}, {"server", &ty<Str>}, {"emoji", &ty<Str>}}, ResultKind::kPair, nullptr, ""},
      {"server_emoji", true, {{"state", nullptr}, {"server", &ty<Str>}}, ResultKind::kPair, &ty<Vec<EmojiDto>>, " The server's custom emoji and stickers."},
      {"request_trusted_friend", true, {{"state", nullptr}, {"peer", &ty<Str>}}, ResultKind::kPair, &ty<TrustStateDto>, " Asks `peer` to become a Trusted Friend."},
      {"pending_trust_requests", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<ConsentWarningDto>>, " The consent warnings of the requests waiting for an answer."},
      {"accept_trusted_friend", true, {{"state", nullptr}, {"peer", &ty<Str>}}, ResultKind::kPair, &ty<TrustStateDto>, " Accepts `peer`'s request; call only after showing the warning."},
      {"revoke_trusted_friend", true, {{"state", nullptr}, {"peer", &ty<Str>}}, ResultKind::kPair, nullptr, " Ends trust with `peer` at once."},
      {"trust_state", true, {{"state", nullptr}, {"peer", &ty<Str>}}, ResultKind::kPair, &ty<TrustStateDto>, " Where the handshake with `peer` stands."},
      {"connect_trusted_friend", true, {{"state", nullptr}, {"peer", &ty<Str>}}, ResultKind::kPair, &ty<PathKindDto>, " Opens a link to a mutual Trusted Friend."},
      {"start_call", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, nullptr, " Starts a call in `room` on the configured SFU and joins it."},
      {"join_call", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, nullptr, " Joins the call someone invited this device to in `room`."},
      {"leave_call", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, nullptr, " Leaves the call in `room`."},
      {"set_voice_state", true, {{"state", nullptr}, {"room", &ty<Str>}, {"muted", &ty<Bool>}, {"deafened", &ty<Bool>}, {"speaking", &ty<Bool>}}, ResultKind::kPair, nullptr, " Tells the others in the call how this device's voice is."},
      {"call_participants", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<Str>>, " Who is in this device's call, apart from this device."},
      {"current_call", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Opt<Str>>, " The room of the call this device is in, or `null`."},
      {"set_tray_state", false, {{"app", nullptr}, {"unread", &ty<Bool>}, {"locked", &ty<Bool>}}, ResultKind::kNone, nullptr, " Shows the tray icon for the app's state: a dot when there is `unread`,\n dimmed when `locked`. Does nothing where there is no tray."},
      {"probe_relay", true, {{"url", &ty<Str>}}, ResultKind::kPair, &ty<RelayProbeDto>, " What the relay at `url` says about itself, for the first run."},
      {"admin_stats", true, {{"state", nullptr}}, ResultKind::kPair, &ty<AdminStatsDto>, " Counts across the relay. Owner only."},
      {"admin_set_suspended", true, {{"state", nullptr}, {"username", &ty<Str>}, {"suspended", &ty<Bool>}}, ResultKind::kPair, nullptr, " Suspends the account holding `username`, or lifts its suspension. Owner only."},
      {"admin_suspended", true, {{"state", nullptr}}, ResultKind::kPair, &ty<Vec<SuspendedAccountDto>>, " The suspended accounts. Owner only."},
      {"admin_set_announcement", true, {{"state", nullptr}, {"text", &ty<Str>}, {"level", &ty<AnnouncementLevelDto>}}, ResultKind::kPair, &ty<AnnouncementDto>, " Replaces the announcement every app shows. Owner only."},
      {"admin_clear_announcement", true, {{"state", nullptr}}, ResultKind::kPair, nullptr, " Clears the announcement. Owner only."},
      {"profile_of", true, {{"state", nullptr}, {"identity", &ty<Str>}}, ResultKind::kPair, &ty<Opt<PublicProfileDto>>, " What to show for `identity`; `null` if they have no profile."},
      {"avatar_of", true, {{"state", nullptr}, {"identity", &ty<Str>}}, ResultKind::kPair, &ty<Opt<Str>>, " `identity`'s profile picture in base64, or `null`."},
      {"set_avatar", true, {{"state", nullptr}, {"path", &ty<Str>}}, ResultKind::kPair, &ty<Str>, " Sets this identity's picture from the file at `path`; returns its hash."},
      {"gif_search", true, {{"state", nullptr}, {"query", &ty<Str>}}, ResultKind::kPair, &ty<Vec<GifDto>>, " Searches GIFs through the relay."},
      {"gif_media", true, {{"state", nullptr}, {"gif", &ty<GifDto>}, {"preview", &ty<Bool>}}, ResultKind::kPair, &ty<Str>, " A GIF's media, or its preview, in base64."},
      {"send_content", true, {{"state", nullptr}, {"room", &ty<Str>}, {"content", &ty<NewContentDto>}, {"reply_to", &ty<Opt<Str>>}}, ResultKind::kPair, &ty<Str>, " Sends text, a GIF, uploaded files and custom emoji; returns the id."},
      {"edit_message_with_emoji", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"text", &ty<Str>}, {"emoji", &ty<Vec<EmojiPickDto>>}}, ResultKind::kPair, nullptr, " Replaces the text of a message of yours, adding custom emoji."},
      {"react_with_emoji", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"emoji", &ty<EmojiPickDto>}}, ResultKind::kPair, nullptr, " Reacts to a message with a custom emoji."},
      {"room_transport", true, {{"state", nullptr}, {"room", &ty<Str>}}, ResultKind::kPair, &ty<RoomTransportDto>, " How `room`'s traffic travels now."},
      {"room_summaries", true, {{"state", nullptr}, {"markers", &ty<Vec<ReadMarkerDto>>}}, ResultKind::kPair, &ty<Vec<RoomSummaryDto>>, " Every room the user is in, with its unread count and newest message."},
      {"upload_file", true, {{"state", nullptr}, {"path", &ty<Str>}, {"transfer_id", &ty<Str>}}, ResultKind::kPair, &ty<UploadDto>, " Uploads the file at `path`; returns the id to attach it by."},
      {"download_file", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"attachment_index", &ty<U32>}, {"path", &ty<Str>}, {"transfer_id", &ty<Str>}}, ResultKind::kPair, nullptr, " Saves an attachment of a message to `path`."},
      {"attachment_preview", true, {{"state", nullptr}, {"room", &ty<Str>}, {"message", &ty<Str>}, {"attachment_index", &ty<U32>}}, ResultKind::kPair, &ty<Str>, " The bytes of a picture attachment of a message, base64, to show inline."},
      {"app_state_get", true, {{"state", nullptr}, {"key", &ty<Str>}}, ResultKind::kPair, &ty<Opt<Str>>, " The value stored under `key`, in base64, or `null`."},
      {"app_state_put", true, {{"state", nullptr}, {"key", &ty<Str>}, {"value", &ty<Str>}}, ResultKind::kPair, nullptr, " Stores `value` (base64) under `key`."},
      {"app_state_delete", true, {{"state", nullptr}, {"key", &ty<Str>}}, ResultKind::kPair, nullptr, " Removes `key`."},
  };
  return table;
}

DescribeResult<DataType> described(TypeCollection& c, Describer d) {
  // Each type is described inside a fresh, empty type-argument context,
  // as a record member's would be.
  td::ContextScope scope(c, {});
  return d(c);
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    out.reserve(specs().size());
    for (const Spec& s : specs()) out.push_back(s.name);
    return out;
  }();
  return names;
}

DescribeResult<std::vector<CommandEntry>> collect_command_types(TypeCollection& c) {
  std::vector<CommandEntry> entries;
  entries.reserve(kCommandCount);
  for (const Spec& s : specs()) {
    CommandEntry e;
    e.asynchronous = s.asynchronous;
    e.name = std::string(s.name);
    for (const Param& p : s.params) {
      e.params.emplace_back(p.name);
      if (p.type == nullptr) continue;
      CommandArg arg;
      arg.name = std::string(p.name);
      arg.key = td::camel_case(p.name);
      arg.type = ORV_TRY(described(c, p.type));
      e.args.push_back(std::move(arg));
    }
    e.result = s.result;
    if (s.result != ResultKind::kNone && s.success != nullptr) e.success = ORV_TRY(described(c, s.success));
    if (s.result == ResultKind::kPair) e.error = ORV_TRY(described(c, &ty<AppError>));
    e.doc = std::string(s.doc);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void, std::string> check_unique_names(const std::vector<CommandEntry>& commands) {
  for (size_t i = 0; i < commands.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (commands[j].name == commands[i].name) {
        return Err("Command '" + commands[i].name + "' is registered multiple times. Remove the duplicate registration.");
      }
    }
  }
  return {};
}

Result<IpcBindings, std::string> build_ipc_bindings() {
  IpcBindings b;
  b.types = std::make_unique<TypeCollection>();
  auto commands = collect_command_types(*b.types);
  if (!commands) return Err(std::move(commands).error().message);
  b.commands = std::move(commands).value();
  ORV_TRY(check_unique_names(b.commands));
  auto event = plain_reference<EventDto>(*b.types);
  if (!event) return Err(std::move(event).error().message);
  b.event_type = std::move(event).value();
  return b;
}

}  // namespace orv::desktop::bindings
