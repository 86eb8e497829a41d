/*
 * Turns the engine's view of servers into page records and the records into reply text. Each
 * conversion takes its engine value by value, so it owns the strings it moves out, and
 * server_view_dto_from_engine builds the whole tree by calling the channel, role and member
 * conversions. Id lists share two hex helpers, and the reply functions at the end only serialise
 * records that are already converted.
 */
#include "desktop/dto/servers.h"

#include <utility>

namespace orv::desktop::dto {

ChannelKindDto channel_kind_dto_from_engine(records::ChannelKind kind) {
  switch (kind) {
    case records::ChannelKind::kText:
      return ChannelKindDto::kText;
    case records::ChannelKind::kVoice:
      return ChannelKindDto::kVoice;
    case records::ChannelKind::kScreen:
      return ChannelKindDto::kScreen;
  }
  // Reached only by a value outside the three cases, which is then shown as a text channel.
  return ChannelKindDto::kText;
}

std::optional<ChannelKindDto> channel_kind_from_name(std::string_view name) {
  const auto& names = internal::enum_names<ChannelKindDto>();
  for (size_t i = 0; i < names.size(); ++i) {
    // The position in the name list is cast straight to the enum, so the list must follow the
    // enumerators' values: a match at index 1 gives kVoice.
    if (names[i] == name) return static_cast<ChannelKindDto>(i);
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> hex16_all(const std::vector<Id16>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Id16& id : ids) out.push_back(records::hex16_string(id));
  return out;
}

std::vector<std::string> hex32_all(const std::vector<Key32>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const Key32& k : keys) out.push_back(records::hex32_string(k));
  return out;
}

}  // namespace

ServerInfoDto server_info_dto_from_engine(engine::ServerListEntry server) {
  return ServerInfoDto{records::hex16_string(server.server), std::move(server.name), server.active, server.ready};
}

ChannelDto channel_dto_from_engine(engine::ServerChannelView channel) {
  ChannelDto dto;
  dto.id = records::hex16_string(channel.id);
  dto.name = std::move(channel.name);
  dto.kind = channel_kind_dto_from_engine(channel.kind);
  // With no parent the field stays nullopt, which keeps it distinct from an empty id.
  if (channel.parent) dto.parent = records::hex16_string(*channel.parent);
  dto.is_private = channel.is_private;
  dto.permissions = channel.permissions;
  dto.pinned = hex16_all(channel.pinned);
  return dto;
}

RoleDto role_dto_from_engine(engine::ServerRoleView role) {
  return RoleDto{records::hex16_string(role.id), std::move(role.name), role.permissions, role.built_in};
}

MemberDto member_dto_from_engine(engine::ServerMemberView member) {
  return MemberDto{records::hex32_string(member.identity), hex16_all(member.roles), member.permissions};
}

ServerViewDto server_view_dto_from_engine(engine::ServerView view) {
  ServerViewDto dto;
  dto.id = records::hex16_string(view.id);
  dto.name = std::move(view.name);
  dto.owner = records::hex32_string(view.owner);
  dto.channels.reserve(view.channels.size());
  // The loop variable is a non-const reference so that std::move really moves each element; a
  // const one would compile and silently copy the names. Elements of view are left moved-from, so
  // nothing below may read their names.
  for (auto& c : view.channels) dto.channels.push_back(channel_dto_from_engine(std::move(c)));
  dto.roles.reserve(view.roles.size());
  for (auto& r : view.roles) dto.roles.push_back(role_dto_from_engine(std::move(r)));
  dto.members.reserve(view.members.size());
  for (auto& m : view.members) dto.members.push_back(member_dto_from_engine(std::move(m)));
  dto.banned = hex32_all(view.banned);
  dto.my_permissions = view.my_permissions;
  dto.active = view.active;
  // Set apart from active: the two are copied independently and neither is derived from the other.
  if (view.removed_by) dto.removed_by = records::hex32_string(*view.removed_by);
  return dto;
}

EmojiDto emoji_dto_from_engine(engine::ServerEmoji emoji) {
  // Filled by position, so this order must follow the fields of EmojiDto.
  return EmojiDto{records::hex16_string(emoji.id), std::move(emoji.name), emoji.animated, emoji.sticker,
                  records::hex32_string(emoji.image_hash)};
}

std::string server_list_reply_json(const std::vector<ServerInfoDto>& list) { return to_page_json(list); }
std::string server_view_reply_json(const ServerViewDto& view) { return to_page_json(view); }
std::string emoji_list_reply_json(const std::vector<EmojiDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
