// Page records of servers: the server list, one server as this identity
// sees it, and its channels, roles, members and custom emoji.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/hub/room_records/server_views.h"
#include "core/records/server_op.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

// Shared by each declaration in this header, so they all carry the same module text.
inline constexpr std::string_view kServersModule = "orvane_desktop_lib::dto::servers";

// The values are given explicitly because channel_kind_from_name casts a name's index to this
// type. They must stay 0, 1, 2 without gaps, in the same order as the variants below.
enum class ChannelKindDto : uint8_t { kText = 0, kVoice = 1, kScreen = 2 };

// An enum cannot hold static members as the records below do, so its declaration data sits in this
// specialization.
template <>
struct EnumDecl<ChannelKindDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ChannelKindDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc = " What a channel is for.";
  // One entry per enumerator, in value order. Swapping Voice and Screen here alone would pair each
  // name with the other kind.
  static constexpr VariantDecl variants[] = {{"Text", ""}, {"Voice", ""}, {"Screen", ""}};
};

// Built field by field in channel_dto_from_engine, so a field added here keeps its default until
// that function sets it as well.
struct ChannelDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ChannelDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc = " A channel, as this identity may see it.";
  std::string id;
  std::string name;
  ChannelKindDto kind = ChannelKindDto::kText;
  // Hex id of the parent channel entry, or nullopt when the engine gives none.
  std::optional<std::string> parent;
  // The page sees this as "private", a C++ keyword that cannot name a field.
  bool is_private = false;
  // Applies to this channel alone; ServerViewDto::my_permissions holds the value for the whole
  // server.
  uint32_t permissions = 0;
  std::vector<std::string> pinned;
  // Pairs each page name with a pointer to its field. Renaming the C++ field leaves the page name
  // as it is; changing the string changes what the page reads.
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &ChannelDto::id, " The room its messages are in."),
                           member("name", &ChannelDto::name), member("kind", &ChannelDto::kind),
                           member("parent", &ChannelDto::parent), member("private", &ChannelDto::is_private),
                           member("permissions", &ChannelDto::permissions, " What this identity may do in it."),
                           member("pinned", &ChannelDto::pinned));
  }
};

// role_dto_from_engine fills this by position. Swapping id and name would still compile and put
// each text in the wrong field, so change the order in both places together.
struct RoleDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RoleDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc =
      " A role: one of the four built in (Owner, Admin, Moderator, Member) or\n"
      " the server's own.";
  std::string id;
  std::string name;
  uint32_t permissions = 0;
  // Copied from the engine as a flag of its own, so telling a built-in role from the server's own
  // needs no comparison of names.
  bool built_in = false;
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &RoleDto::id), member("name", &RoleDto::name),
                           member("permissions", &RoleDto::permissions), member("built_in", &RoleDto::built_in));
  }
};

// Also filled by position, from the identity, the role ids and the permissions, in that order.
struct MemberDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "MemberDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc = " A member of the server.";
  std::string identity;
  // Hex ids in the same form as RoleDto::id, so a role's name and details can be found in the same
  // view by comparing strings.
  std::vector<std::string> roles;
  uint32_t permissions = 0;
  static constexpr auto dto_members() {
    return std::make_tuple(member("identity", &MemberDto::identity),
                           member("roles", &MemberDto::roles, " The roles held, the implicit Member role included."),
                           member("permissions", &MemberDto::permissions));
  }
};

// Emoji and stickers share this record and are told apart by the sticker flag. The two flags are
// neighbours of the same type, so a swap in the positional initialiser would go unnoticed by the
// compiler.
struct EmojiDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "EmojiDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc = " A custom emoji or sticker in a server's registry.";
  std::string id;
  std::string name;
  bool animated = false;
  bool sticker = false;
  // Taken from the engine's image_hash, a 32-byte value, and so longer than the hex of id.
  std::string blob;
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &EmojiDto::id), member("name", &EmojiDto::name),
                           member("animated", &EmojiDto::animated), member("sticker", &EmojiDto::sticker),
                           member("blob", &EmojiDto::blob, " The hash of its image, hex."));
  }
};

// The short form used in the server list; channels, roles and members come only with
// ServerViewDto.
struct ServerInfoDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ServerInfoDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc = " A server this device is in or has been in.";
  std::string server;
  std::string name;
  bool active = false;
  // Separate from active: a newcomer can be in the server while this is still false.
  bool ready = false;
  static constexpr auto dto_members() {
    return std::make_tuple(member("server", &ServerInfoDto::server), member("name", &ServerInfoDto::name),
                           member("active", &ServerInfoDto::active, " Whether this device is still in the server."),
                           member("ready", &ServerInfoDto::ready,
                                  " Whether the server's log has arrived (a newcomer waits for it)."));
  }
};

// Owns all its nested records and strings, so it stays valid after the engine's view it was made
// from is gone.
struct ServerViewDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ServerViewDto";
  static constexpr std::string_view kModule = kServersModule;
  static constexpr std::string_view kDoc =
      " A server as this identity sees it. Private channels it cannot read are\n"
      " not in it.";
  std::string id;
  std::string name;
  // Written in the same hex form as MemberDto::identity, so the owner's entry can be found by
  // comparing the two strings.
  std::string owner;
  std::vector<ChannelDto> channels;
  std::vector<RoleDto> roles;
  std::vector<MemberDto> members;
  // Plain identities in hex rather than MemberDto entries, so no roles or permissions come with
  // them.
  std::vector<std::string> banned;
  uint32_t my_permissions = 0;
  bool active = false;
  // Stays nullopt when the engine names nobody, and holds the identity in hex otherwise.
  std::optional<std::string> removed_by;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("id", &ServerViewDto::id), member("name", &ServerViewDto::name),
        member("owner", &ServerViewDto::owner), member("channels", &ServerViewDto::channels),
        member("roles", &ServerViewDto::roles), member("members", &ServerViewDto::members),
        member("banned", &ServerViewDto::banned),
        member("my_permissions", &ServerViewDto::my_permissions,
               " What this identity may do in the server as a whole."),
        member("active", &ServerViewDto::active, " Whether this device is still in the server."),
        member("removed_by", &ServerViewDto::removed_by,
               " Who kicked or banned this identity, for a server it left because of\n"
               " that."));
  }
};

// channel_kind_dto_from_engine maps the servers area's decoded kind.
ChannelKindDto channel_kind_dto_from_engine(records::ChannelKind kind);
// channel_kind_from_name maps a variant's page name ("text", "voice",
// "screen", compared byte for byte) to the kind; none for any other text.
std::optional<ChannelKindDto> channel_kind_from_name(std::string_view name);

// The conversions write ids as lower-case hex, move the names and keep
// every list in the engine's order. They cannot fail.
ServerInfoDto server_info_dto_from_engine(engine::ServerListEntry server);
// The parameters here are taken by value: pass a temporary or std::move the argument, or the whole
// engine value is copied first.
ChannelDto channel_dto_from_engine(engine::ServerChannelView channel);
RoleDto role_dto_from_engine(engine::ServerRoleView role);
MemberDto member_dto_from_engine(engine::ServerMemberView member);
// Converts the nested channels, roles and members too, so callers need not run those conversions
// themselves. Empty lists in the engine's view give empty lists here.
ServerViewDto server_view_dto_from_engine(engine::ServerView view);
EmojiDto emoji_dto_from_engine(engine::ServerEmoji emoji);

// The reply functions take finished records by const reference and leave them unchanged. Convert
// first, then write: each ServerListEntry goes through server_info_dto_from_engine, and the
// collected vector is passed here.
std::string server_list_reply_json(const std::vector<ServerInfoDto>& list);
std::string server_view_reply_json(const ServerViewDto& view);
std::string emoji_list_reply_json(const std::vector<EmojiDto>& list);

}  // namespace orv::desktop::dto
