// The engine's views of servers: the server list, one server as this
// identity sees it (channels, roles, members, bans and its own permissions)
// and a server's custom emoji registry. Plain values that own their
// members; permission sets are the bit sets the server rules keep, widened
// to 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/names.h"
#include "core/records/server_op.h"

namespace orv::engine {

// ServerListEntry is one server this device is or was in.
struct ServerListEntry {
  records::Id16 server{};
  std::string name;
  // Whether this device is still in the server.
  bool active = false;
  // Whether the server's log has arrived (a newcomer waits for it).
  bool ready = false;
  bool operator==(const ServerListEntry&) const = default;
};

// ServerChannelView is one channel as this identity may see it.
struct ServerChannelView {
  // Also the room its messages are in.
  records::Id16 id{};
  std::string name;
  records::ChannelKind kind = records::ChannelKind::kText;
  std::optional<records::Id16> parent;
  bool is_private = false;
  // What this identity may do in the channel.
  uint32_t permissions = 0;
  // The pinned message ids, in the channel's order.
  std::vector<records::Id16> pinned;
  bool operator==(const ServerChannelView&) const = default;
};

// ServerRoleView is one role: built in or the server's own.
struct ServerRoleView {
  records::Id16 id{};
  std::string name;
  uint32_t permissions = 0;
  bool built_in = false;
  bool operator==(const ServerRoleView&) const = default;
};

// ServerMemberView is one member with the roles held, in order, the
// implicit Member role included.
struct ServerMemberView {
  records::Key32 identity{};
  std::vector<records::Id16> roles;
  uint32_t permissions = 0;
  bool operator==(const ServerMemberView&) const = default;
};

// ServerView is a server as this identity sees it.
struct ServerView {
  records::Id16 id{};
  std::string name;
  records::Key32 owner{};
  std::vector<ServerChannelView> channels;
  std::vector<ServerRoleView> roles;
  std::vector<ServerMemberView> members;
  std::vector<records::Key32> banned;
  // What this identity may do in the server as a whole.
  uint32_t my_permissions = 0;
  // Whether this device is still in the server.
  bool active = false;
  // Who kicked or banned this identity, for a server it is no longer in
  // because of that.
  std::optional<records::Key32> removed_by;
  bool operator==(const ServerView&) const = default;
};

// ServerEmoji is one custom emoji or sticker of a server's registry.
struct ServerEmoji {
  records::Id16 id{};
  // Its shortcode in the server.
  std::string name;
  // The hash its image hashes to.
  records::Key32 image_hash{};
  bool animated = false;
  bool sticker = false;
  bool operator==(const ServerEmoji&) const = default;
};

}  // namespace orv::engine
