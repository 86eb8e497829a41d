// The page commands, declared once: for each, in the one fixed order the
// page's bindings list them, its name, whether it answers within the call,
// its parameters with their host types (the host-side `state` and `app`
// too), its result and its doc text.
//
// Two readers take the same declarations. The catalogue describes them for
// the page (desktop/bindings/catalogue.h); the bridge reads each call's
// arguments by them, key by key in declared order, into the declared host
// types, and hands them to the command typed. An argument's key and type
// are written here and nowhere else.
//
// Host types: a published argument is read into its type and described as
// a record member of that type is, except that a Secret is described as
// text and a ChannelRef as the page's event channel.
//
// Thread contract: compile-time data only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/bindings/catalogue.h"
#include "desktop/commands/args/reader.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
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
#include "desktop/dto/wiped.h"

namespace orv::desktop::bindings {

namespace declared {

using namespace dto;  // the page records, by their own names
using bridge::ChannelRef;

using Str = std::string;
// Secret: text that spells a password, a phrase or a code; read into
// storage that is wiped when the command is done with it.
using Secret = dto::WipedText;
using Bool = bool;
using U32 = uint32_t;
using U64 = uint64_t;
// An optional is described as nullable both as an argument and as a result: the catalogue test
// expects that of `reply_to` in send_message and of the success type of get_config. It is not
// interchangeable with NoValue as a success type. Opt<Str> publishes a type whose value may be
// null, while NoValue leaves the entry's success empty, so swapping one for the other changes what
// the page is told.
template <typename T>
using Opt = std::optional<T>;
// The alias is transparent: Vec<Str> is the very type std::vector<std::string>, so a template
// specialised for std::vector matches it. Elements may be scalars, as in the Vec<U32> of
// start_device_link, or page records. A record named just as an element still has to reach the
// type collection; room_summaries names ReadMarkerDto that way, and the catalogue test looks it
// up.
template <typename T>
using Vec = std::vector<T>;

// Text is a string literal usable as a template argument.
template <size_t N>
struct Text {
  // The characters are held by value because a pointer to a string literal cannot be part of a
  // template argument. The member also has to stay public, since a class used as a template
  // parameter type may have no private data. Two literals with the same characters make equal
  // arguments, so Host<"state"> in one command is the same type as Host<"state"> in another.
  char chars[N] = {};
  // Left implicit on purpose of use: a row writes the bare literal, and the compiler deduces N
  // from the array and converts it. "pin" arrives as an array of four characters, so N is 4. With
  // consteval the conversion can happen at compile time alone, so no Text can be built from a
  // run-time buffer.
  consteval Text(const char (&s)[N]) {
    // Copies element by element because an array member cannot be initialised from another array.
    // The run covers all N characters, the closing NUL included, which view() then leaves out.
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  // N counts the closing NUL, so one is taken off: "pin" has N = 4 and a view of length 3. The
  // empty doc of rename_channel has N = 1 and gives length 0, which is how the catalogue test
  // finds commands without a doc. The view points into this object. Called on a template
  // parameter, as below, that object has static storage and the view stays valid for the whole
  // run; a view taken from a temporary Text would dangle.
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Arg<"name", T>: a published argument, read from the page's key (the name
// in camelCase) into T.
template <Text Name, typename T>
struct Arg {
  using Type = T;
  // PublishedOnly reads this flag to decide whether the parameter enters a command's Args.
  // Whatever is listed among a command's parameters needs both this flag and a name. Type exists
  // on Arg but not on Host, so code that walks ParamList has to test the flag before it names
  // Type, whereas code that walks Args can name it directly.
  static constexpr bool kPublished = true;
  // Holds the name as declared, in snake_case; the page's key is a separate, derived spelling.
  // `account_name` is published under the key accountName, while one-word names such as `room`
  // have a key equal to the name. Renaming an argument in the table therefore also changes the key
  // the page must send, and the key set in the catalogue test with it.
  static constexpr std::string_view name = Name.view();
};

// Host<"name">: a parameter the host supplies; the page never sends it.
template <Text Name>
struct Host {
  // Keeps the parameter out of Args but not out of ParamList. app_version declares one Host and
  // nothing else, so its ParamList has one element and its Args none. probe_relay is the one
  // command here without a Host, which makes its two lists equally long.
  static constexpr bool kPublished = false;
  // The name is all a Host declares; it carries no type, so the table does not say what the host
  // passes for it. The commands here use two names, `state` and `app`, and both app_version and
  // set_tray_state take `app`.
  static constexpr std::string_view name = Name.view();
};

// NoValue: the success type of a command that answers without a value.
struct NoValue {};

// Being unscoped, the two values can be written bare in each row. Being a type of its own, it
// refuses a plain true or false in that place, because neither bool nor int converts to an
// enumeration implicitly. The two rows marked kAtOnce, app_version and set_tray_state, are also
// the two whose result is not kPair, so neither publishes an error type.
enum Answer : bool { kAtOnce = false, kQueued = true };

namespace internal {
// Turns one parameter into a tuple of one or of none, so that joining them filters the list and
// keeps its order. For sign_in the pieces are an empty tuple for `state`, then one tuple each for
// `account_name` and `password`, and the joined Args holds those two. The join sits inside
// decltype with declval, so it is worked out on types and no tuple is built at run time.
template <typename P>
using PublishedOnly = std::conditional_t<P::kPublished, std::tuple<P>, std::tuple<>>;
}  // namespace internal

// One row of the table, used purely as a type: everything it offers is a static constant or an
// alias, so no object of it is needed. Params comes last because a parameter pack must end the
// list, which is why each row gives its doc before its parameters. Result and Success are separate
// choices and have to agree: save_config pairs kPair with NoValue, set_tray_state pairs kNone with
// NoValue, and app_version pairs kPlain with Str.
template <Text Name, Answer When, ResultKind Result, typename Success, Text Doc, typename... Params>
struct Command {
  // This is the string that command_index compares and that kCommandNames collects, so it has to
  // match what the page invokes character for character. It points at static storage and can be
  // copied freely without owning anything.
  static constexpr std::string_view name = Name.view();
  // Spelled as a comparison, so the constant follows the meaning of kQueued and not the number
  // behind it. It has the same sense as CommandEntry::asynchronous: true for get_config, false for
  // app_version.
  static constexpr bool asynchronous = When == kQueued;
  // A row never names AppError; choosing kPair is what implies it. The catalogue test expects
  // every kPair entry to have an error type, also where there is no success type.
  static constexpr ResultKind result = Result;
  // The text is kept exactly as written, with its leading space and its line breaks, and the
  // catalogue test compares it to the character. A doc of two lines starts the second with a space
  // as well, as in create_channel. An empty literal is allowed and means there is no doc, but the
  // test lists the commands that have none, so adding or dropping a doc changes that list.
  static constexpr std::string_view doc = Doc.view();
  using SuccessType = Success;
  using ParamList = std::tuple<Params...>;
  // Args are the published parameters, in declared order.
  using Args = decltype(std::tuple_cat(std::declval<internal::PublishedOnly<Params>>()...));
};

// clang-format off
using Commands = std::tuple<
    Command<"get_config", kQueued, ResultKind::kPair, Opt<AppConfig>,
            " The saved configuration, or `null` before first run.",
            Host<"state">>,
    Command<"save_config", kQueued, ResultKind::kPair, NoValue,
            " Validates and saves the configuration and builds the engine from it.",
            Host<"state">, Arg<"config", AppConfig>>,
    Command<"app_version", kAtOnce, ResultKind::kPlain, Str,
            " The running app's version, as the updater compares it with a release;\n it is set in the application's configuration file.",
            Host<"app">>,
    Command<"engine_state", kQueued, ResultKind::kPair, EngineStateDto,
            " What the engine can currently do: no account, locked, or unlocked.",
            Host<"state">>,
    Command<"sign_up", kQueued, ResultKind::kPair, SignUpDto,
            " Creates an account and signs this device in. The recovery phrase stays on this device until confirmed.",
            Host<"state">, Arg<"account_name", Str>, Arg<"username", Str>, Arg<"password", Secret>>,
    Command<"sign_in", kQueued, ResultKind::kPair, SessionDto,
            " Signs in with the account name and password.",
            Host<"state">, Arg<"account_name", Str>, Arg<"password", Secret>>,
    Command<"unlock_vault", kQueued, ResultKind::kPair, SessionDto,
            " Opens this device's vault with its password, offline.",
            Host<"state">, Arg<"password", Secret>>,
    Command<"lock_session", kQueued, ResultKind::kPair, NoValue,
            " Drops every key held in memory; the vault on disk stays.",
            Host<"state">>,
    Command<"sign_out", kQueued, ResultKind::kPair, NoValue,
            " Ends the relay session and locks.",
            Host<"state">>,
    Command<"panic_wipe", kQueued, ResultKind::kPair, NoValue,
            " Destroys this device's copy of the account at once.",
            Host<"state">>,
    Command<"change_password", kQueued, ResultKind::kPair, NoValue,
            " Changes the account password, here and on the relay.",
            Host<"state">, Arg<"old_password", Secret>, Arg<"new_password", Secret>>,
    Command<"reset_password_with_phrase", kQueued, ResultKind::kPair, SessionDto,
            " Sets a new password with the recovery phrase, and signs this device in.",
            Host<"state">, Arg<"account_name", Str>, Arg<"recovery_phrase", Secret>, Arg<"new_password", Secret>>,
    Command<"adopt_account_password", kQueued, ResultKind::kPair, SessionDto,
            " Takes the password set on another device as this device's too; a\n password the relay refuses changes nothing.",
            Host<"state">, Arg<"password", Secret>>,
    Command<"choose_account_name", kQueued, ResultKind::kPair, SessionDto,
            " Gives the account another name when the relay never held it and its\n name went to another account; `password` is the one that opens this device.",
            Host<"state">, Arg<"account_name", Str>, Arg<"password", Secret>>,
    Command<"pending_recovery_phrase", kQueued, ResultKind::kPair, PendingPhraseDto,
            " The recovery phrase of an account made on this device, until it is confirmed.",
            Host<"state">>,
    Command<"confirm_recovery_phrase", kQueued, ResultKind::kPair, NoValue,
            " The user has saved the recovery phrase: this device lets its copy go.",
            Host<"state">>,
    Command<"list_identities", kQueued, ResultKind::kPair, Vec<IdentityDto>,
            " The identities the account holds, main identity first.",
            Host<"state">>,
    Command<"create_identity", kQueued, ResultKind::kPair, IdentityDto,
            " Adds a burner identity with its own username.",
            Host<"state">, Arg<"username", Str>>,
    Command<"switch_identity", kQueued, ResultKind::kPair, SessionDto,
            " Acts as identity `index` from now on.",
            Host<"state">, Arg<"index", U32>>,
    Command<"list_devices", kQueued, ResultKind::kPair, Vec<DeviceDto>,
            " The active identity's devices.",
            Host<"state">>,
    Command<"revoke_device", kQueued, ResultKind::kPair, NoValue,
            " Cuts a device off from the account for good.",
            Host<"state">, Arg<"device", Str>>,
    Command<"start_device_link", kQueued, ResultKind::kPair, PairingDto,
            " Makes a pairing code for linking a new device to the given identities.",
            Host<"state">, Arg<"identities", Vec<U32>>>,
    Command<"complete_device_link", kQueued, ResultKind::kPair, NoValue,
            " Waits for the new device to use the code, then links it.",
            Host<"state">>,
    Command<"cancel_device_link", kQueued, ResultKind::kPair, NoValue,
            " Drops the pairing code, ending a wait on it.",
            Host<"state">>,
    Command<"link_device", kQueued, ResultKind::kPair, SessionDto,
            " Becomes a linked device with a code shown on another device.",
            Host<"state">, Arg<"code", Secret>, Arg<"new_password", Secret>>,
    Command<"signed_profile", kQueued, ResultKind::kPair, ProfileDto,
            " The active identity's profile, as peers judge it.",
            Host<"state">>,
    Command<"change_username", kQueued, ResultKind::kPair, NoValue,
            " Changes the public username.",
            Host<"state">, Arg<"new_username", Str>>,
    Command<"set_display_name", kQueued, ResultKind::kPair, NoValue,
            " Sets the display name.",
            Host<"state">, Arg<"name", Str>>,
    Command<"subscribe_events", kQueued, ResultKind::kPair, NoValue,
            " Sends every engine event to `channel` from now on; a later call replaces it.",
            Host<"state">, Arg<"channel", ChannelRef>>,
    Command<"send_friend_request", kQueued, ResultKind::kPair, FriendDto,
            " Asks the user called `username` to be a friend.",
            Host<"state">, Arg<"username", Str>>,
    Command<"accept_friend_request", kQueued, ResultKind::kPair, FriendDto,
            " Accepts the request from `identity`.",
            Host<"state">, Arg<"identity", Str>>,
    Command<"remove_friend", kQueued, ResultKind::kPair, NoValue,
            " Ends a friendship, or withdraws or declines a request.",
            Host<"state">, Arg<"identity", Str>>,
    Command<"list_friends", kQueued, ResultKind::kPair, Vec<FriendDto>,
            " Everyone on the friend list, requests either way included.",
            Host<"state">>,
    Command<"find_user", kQueued, ResultKind::kPair, Opt<ProfileDto>,
            " The user called `username`, with their verified profile, or `null`.",
            Host<"state">, Arg<"username", Str>>,
    Command<"dm_room", kQueued, ResultKind::kPair, Str,
            " The direct message room with `friend`.",
            Host<"state">, Arg<"friend", Str>>,
    Command<"room_messages", kQueued, ResultKind::kPair, RoomMessagesDto,
            " Every message in `room` that reads on this device, oldest first, and how many stored entries did not.",
            Host<"state">, Arg<"room", Str>>,
    Command<"send_message", kQueued, ResultKind::kPair, Str,
            " Sends `text` into `room`, optionally as a reply; returns its id.",
            Host<"state">, Arg<"room", Str>, Arg<"text", Str>, Arg<"reply_to", Opt<Str>>>,
    Command<"edit_message", kQueued, ResultKind::kPair, NoValue,
            " Replaces the text of a message of yours; attachments, GIF and emoji stay.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"text", Str>>,
    Command<"delete_message", kQueued, ResultKind::kPair, NoValue,
            " Deletes a message of yours.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"resend_message", kQueued, ResultKind::kPair, NoValue,
            " Sends a message of yours that failed again, under its own id.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"discard_message", kQueued, ResultKind::kPair, NoValue,
            " Removes a message of yours that failed: for everyone when others may have it, else from this device.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"remove_message_here", kQueued, ResultKind::kPair, NoValue,
            " Removes a message of yours that failed from this device only: one nobody else has, or one that could not be deleted for everyone.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"react", kQueued, ResultKind::kPair, NoValue,
            " Reacts to a message with `emoji`.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"emoji", Str>>,
    Command<"unreact", kQueued, ResultKind::kPair, NoValue,
            " Takes back a reaction of yours.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"emoji", Str>>,
    Command<"pin", kQueued, ResultKind::kPair, NoValue,
            " Pins a message.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"unpin", kQueued, ResultKind::kPair, NoValue,
            " Unpins a message.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>>,
    Command<"create_group_dm", kQueued, ResultKind::kPair, GroupAdditionDto,
            " Starts a group with `members`, all friends; returns its room and who could not be added yet.",
            Host<"state">, Arg<"members", Vec<Str>>, Arg<"name", Str>>,
    Command<"add_to_group", kQueued, ResultKind::kPair, GroupAdditionDto,
            " Adds friends of yours to a group; returns who could not be added yet.",
            Host<"state">, Arg<"room", Str>, Arg<"members", Vec<Str>>>,
    Command<"remove_from_group", kQueued, ResultKind::kPair, NoValue,
            " Removes members from a group.",
            Host<"state">, Arg<"room", Str>, Arg<"members", Vec<Str>>>,
    Command<"leave_group", kQueued, ResultKind::kPair, NoValue,
            " Leaves a group.",
            Host<"state">, Arg<"room", Str>>,
    Command<"group_members", kQueued, ResultKind::kPair, Vec<Str>,
            " Everyone in a group, this identity included.",
            Host<"state">, Arg<"room", Str>>,
    Command<"groups", kQueued, ResultKind::kPair, Vec<GroupDto>,
            " Every group this device knows, left ones included.",
            Host<"state">>,
    Command<"create_server", kQueued, ResultKind::kPair, Str,
            " Makes a server owned by this identity; returns its id.",
            Host<"state">, Arg<"name", Str>>,
    Command<"servers", kQueued, ResultKind::kPair, Vec<ServerInfoDto>,
            " Every server this device is, or has been, in.",
            Host<"state">>,
    Command<"server_state", kQueued, ResultKind::kPair, ServerViewDto,
            " The server as this identity sees it now.",
            Host<"state">, Arg<"server", Str>>,
    Command<"create_channel", kQueued, ResultKind::kPair, Str,
            " Makes a channel; returns its id, the room its messages are in.\n (`is_private`: `private` is reserved in TypeScript.)",
            Host<"state">, Arg<"server", Str>, Arg<"name", Str>, Arg<"kind", ChannelKindDto>, Arg<"is_private", Bool>, Arg<"parent", Opt<Str>>>,
    Command<"rename_channel", kQueued, ResultKind::kPair, NoValue,
            "",
            Host<"state">, Arg<"server", Str>, Arg<"channel", Str>, Arg<"name", Str>>,
    Command<"delete_channel", kQueued, ResultKind::kPair, NoValue,
            " Deletes a channel, which must have no channels under it.",
            Host<"state">, Arg<"server", Str>, Arg<"channel", Str>>,
    Command<"create_role", kQueued, ResultKind::kPair, Str,
            " Makes a role with a permission bit set; returns its id.",
            Host<"state">, Arg<"server", Str>, Arg<"name", Str>, Arg<"permissions", U32>>,
    Command<"set_role_permissions", kQueued, ResultKind::kPair, NoValue,
            "",
            Host<"state">, Arg<"server", Str>, Arg<"role", Str>, Arg<"permissions", U32>>,
    Command<"assign_role", kQueued, ResultKind::kPair, NoValue,
            "",
            Host<"state">, Arg<"server", Str>, Arg<"member", Str>, Arg<"role", Str>>,
    Command<"unassign_role", kQueued, ResultKind::kPair, NoValue,
            "",
            Host<"state">, Arg<"server", Str>, Arg<"member", Str>, Arg<"role", Str>>,
    Command<"set_override", kQueued, ResultKind::kPair, NoValue,
            " Sets what `role` is allowed and denied in `channel` (bit sets).",
            Host<"state">, Arg<"server", Str>, Arg<"channel", Str>, Arg<"role", Str>, Arg<"allow", U32>, Arg<"deny", U32>>,
    Command<"kick", kQueued, ResultKind::kPair, NoValue,
            " Puts a member out of the server.",
            Host<"state">, Arg<"server", Str>, Arg<"member", Str>>,
    Command<"ban", kQueued, ResultKind::kPair, NoValue,
            " Puts a member out until unbanned.",
            Host<"state">, Arg<"server", Str>, Arg<"member", Str>>,
    Command<"unban", kQueued, ResultKind::kPair, NoValue,
            " Lets a banned identity be added again.",
            Host<"state">, Arg<"server", Str>, Arg<"member", Str>>,
    Command<"add_to_server", kQueued, ResultKind::kPair, GroupAdditionDto,
            " Adds friends of yours to a server; returns who could not be added yet.",
            Host<"state">, Arg<"server", Str>, Arg<"members", Vec<Str>>>,
    Command<"create_invite", kQueued, ResultKind::kPair, Str,
            " Makes an invite to `server`; returns its token.",
            Host<"state">, Arg<"server", Str>, Arg<"expires_at_ms", U64>, Arg<"max_uses", Opt<U32>>>,
    Command<"join_server", kQueued, ResultKind::kPair, Str,
            " Asks to join the server an invite token is for; returns that server's id.",
            Host<"state">, Arg<"invite_token", Str>>,
    Command<"add_emoji", kQueued, ResultKind::kPair, Str,
            " Adds an emoji or sticker whose image hashes to `blob`; returns its id.",
            Host<"state">, Arg<"server", Str>, Arg<"name", Str>, Arg<"animated", Bool>, Arg<"sticker", Bool>, Arg<"blob", Str>>,
    Command<"remove_emoji", kQueued, ResultKind::kPair, NoValue,
            "",
            Host<"state">, Arg<"server", Str>, Arg<"emoji", Str>>,
    Command<"server_emoji", kQueued, ResultKind::kPair, Vec<EmojiDto>,
            " The server's custom emoji and stickers.",
            Host<"state">, Arg<"server", Str>>,
    Command<"request_trusted_friend", kQueued, ResultKind::kPair, TrustStateDto,
            " Asks `peer` to become a Trusted Friend.",
            Host<"state">, Arg<"peer", Str>>,
    Command<"pending_trust_requests", kQueued, ResultKind::kPair, Vec<ConsentWarningDto>,
            " The consent warnings of the requests waiting for an answer.",
            Host<"state">>,
    Command<"accept_trusted_friend", kQueued, ResultKind::kPair, TrustStateDto,
            " Accepts `peer`'s request; call only after showing the warning.",
            Host<"state">, Arg<"peer", Str>>,
    Command<"revoke_trusted_friend", kQueued, ResultKind::kPair, NoValue,
            " Ends trust with `peer` at once.",
            Host<"state">, Arg<"peer", Str>>,
    Command<"trust_state", kQueued, ResultKind::kPair, TrustStateDto,
            " Where the handshake with `peer` stands.",
            Host<"state">, Arg<"peer", Str>>,
    Command<"connect_trusted_friend", kQueued, ResultKind::kPair, PathKindDto,
            " Opens a link to a mutual Trusted Friend.",
            Host<"state">, Arg<"peer", Str>>,
    Command<"start_call", kQueued, ResultKind::kPair, NoValue,
            " Starts a call in `room` on the configured SFU and joins it.",
            Host<"state">, Arg<"room", Str>>,
    Command<"join_call", kQueued, ResultKind::kPair, NoValue,
            " Joins the call someone invited this device to in `room`.",
            Host<"state">, Arg<"room", Str>>,
    Command<"leave_call", kQueued, ResultKind::kPair, NoValue,
            " Leaves the call in `room`.",
            Host<"state">, Arg<"room", Str>>,
    Command<"set_voice_state", kQueued, ResultKind::kPair, NoValue,
            " Tells the others in the call how this device's voice is.",
            Host<"state">, Arg<"room", Str>, Arg<"muted", Bool>, Arg<"deafened", Bool>, Arg<"speaking", Bool>>,
    Command<"call_participants", kQueued, ResultKind::kPair, Vec<Str>,
            " Who is in this device's call, apart from this device.",
            Host<"state">>,
    Command<"current_call", kQueued, ResultKind::kPair, Opt<Str>,
            " The room of the call this device is in, or `null`.",
            Host<"state">>,
    Command<"set_tray_state", kAtOnce, ResultKind::kNone, NoValue,
            " Shows the tray icon for the app's state: a dot when there is `unread`,\n dimmed when `locked`. Does nothing where there is no tray.",
            Host<"app">, Arg<"unread", Bool>, Arg<"locked", Bool>>,
    Command<"probe_relay", kQueued, ResultKind::kPair, RelayProbeDto,
            " What the relay at `url` says about itself, for the first run.",
            Arg<"url", Str>>,
    Command<"admin_stats", kQueued, ResultKind::kPair, AdminStatsDto,
            " Counts across the relay. Owner only.",
            Host<"state">>,
    Command<"admin_set_suspended", kQueued, ResultKind::kPair, NoValue,
            " Suspends the account holding `username`, or lifts its suspension. Owner only.",
            Host<"state">, Arg<"username", Str>, Arg<"suspended", Bool>>,
    Command<"admin_suspended", kQueued, ResultKind::kPair, Vec<SuspendedAccountDto>,
            " The suspended accounts. Owner only.",
            Host<"state">>,
    Command<"admin_set_announcement", kQueued, ResultKind::kPair, AnnouncementDto,
            " Replaces the announcement every app shows. Owner only.",
            Host<"state">, Arg<"text", Str>, Arg<"level", AnnouncementLevelDto>>,
    Command<"admin_clear_announcement", kQueued, ResultKind::kPair, NoValue,
            " Clears the announcement. Owner only.",
            Host<"state">>,
    Command<"profile_of", kQueued, ResultKind::kPair, Opt<PublicProfileDto>,
            " What to show for `identity`; `null` if they have no profile.",
            Host<"state">, Arg<"identity", Str>>,
    Command<"avatar_of", kQueued, ResultKind::kPair, Opt<Str>,
            " `identity`'s profile picture in base64, or `null`.",
            Host<"state">, Arg<"identity", Str>>,
    Command<"set_avatar", kQueued, ResultKind::kPair, Str,
            " Sets this identity's picture from the file at `path`; returns its hash.",
            Host<"state">, Arg<"path", Str>>,
    Command<"gif_search", kQueued, ResultKind::kPair, Vec<GifDto>,
            " Searches GIFs through the relay.",
            Host<"state">, Arg<"query", Str>>,
    Command<"gif_media", kQueued, ResultKind::kPair, Str,
            " A GIF's media, or its preview, in base64.",
            Host<"state">, Arg<"gif", GifDto>, Arg<"preview", Bool>>,
    Command<"send_content", kQueued, ResultKind::kPair, Str,
            " Sends text, a GIF, uploaded files and custom emoji; returns the id.",
            Host<"state">, Arg<"room", Str>, Arg<"content", NewContentDto>, Arg<"reply_to", Opt<Str>>>,
    Command<"edit_message_with_emoji", kQueued, ResultKind::kPair, NoValue,
            " Replaces the text of a message of yours, adding custom emoji.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"text", Str>, Arg<"emoji", Vec<EmojiPickDto>>>,
    Command<"react_with_emoji", kQueued, ResultKind::kPair, NoValue,
            " Reacts to a message with a custom emoji.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"emoji", EmojiPickDto>>,
    Command<"room_transport", kQueued, ResultKind::kPair, RoomTransportDto,
            " How `room`'s traffic travels now.",
            Host<"state">, Arg<"room", Str>>,
    Command<"room_summaries", kQueued, ResultKind::kPair, Vec<RoomSummaryDto>,
            " Every room the user is in, with its unread count and newest message.",
            Host<"state">, Arg<"markers", Vec<ReadMarkerDto>>>,
    Command<"upload_file", kQueued, ResultKind::kPair, UploadDto,
            " Uploads the file at `path`; returns the id to attach it by.",
            Host<"state">, Arg<"path", Str>, Arg<"transfer_id", Str>>,
    Command<"download_file", kQueued, ResultKind::kPair, NoValue,
            " Saves an attachment of a message to `path`.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"attachment_index", U32>, Arg<"path", Str>, Arg<"transfer_id", Str>>,
    Command<"attachment_preview", kQueued, ResultKind::kPair, Str,
            " The bytes of a picture attachment of a message, base64, to show inline.",
            Host<"state">, Arg<"room", Str>, Arg<"message", Str>, Arg<"attachment_index", U32>>,
    Command<"app_state_get", kQueued, ResultKind::kPair, Opt<Str>,
            " The value stored under `key`, in base64, or `null`.",
            Host<"state">, Arg<"key", Str>>,
    Command<"app_state_put", kQueued, ResultKind::kPair, NoValue,
            " Stores `value` (base64) under `key`.",
            Host<"state">, Arg<"key", Str>, Arg<"value", Str>>,
    Command<"app_state_delete", kQueued, ResultKind::kPair, NoValue,
            " Removes `key`.",
            Host<"state">, Arg<"key", Str>>>;
// clang-format on

}  // namespace declared

using declared::Commands;

// Ties the table to the constant in catalogue.h, which has to change in the same edit as a row.
// Too few rows would already fail below, where an index would lie past the end of the tuple. One
// row too many would not: with 108 rows and a count of 107, the last name would simply be left out
// of kCommandNames, and this line is what stops that. A new row also needs its place in the test's
// name list, and one put in the middle shifts the positions the tests index by.
static_assert(std::tuple_size_v<Commands> == kCommandCount);

// kCommandNames are the names in catalogue order.
inline constexpr auto kCommandNames = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, kCommandCount>{std::tuple_element_t<I, Commands>::name...};
}(std::make_index_sequence<kCommandCount>{});

// command_index is the place of the command called `name`, or kCommandCount.
constexpr size_t command_index(std::string_view name) {
  // A plain scan over the names, with at most kCommandCount comparisons for a name that is not
  // there. Being constexpr, it also works on a literal at compile time, which gives an index fixed
  // by the table instead of a number written by hand.
  for (size_t i = 0; i < kCommandCount; ++i) {
    // The comparison is exact in length and case: "pin" passes over slots 0 to 43 and returns 44,
    // while "Pin" matches nothing. The first match wins, so the result identifies a command just
    // as long as names are unique; check_unique_names is what refuses a repeated one.
    if (kCommandNames[i] == name) return i;
  }
  // One past the last valid index, so a caller must compare the result with kCommandCount before
  // using it on kCommandNames or Commands. An empty name ends up here too, since no command is
  // declared with one. Compare with the constant and not with its present value, which moves
  // whenever a command is added.
  return kCommandCount;
}

}  // namespace orv::desktop::bindings
