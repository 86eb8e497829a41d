// Permission rules and read-only queries over a server state. Rights are
// computed from the state whenever they are needed and never stored.
//
// All are pure functions of a state snapshot the caller holds; any thread
// may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_state.h"

namespace orv::servers {

using records::Id16;
using records::Key32;
using records::ServerChannel;
using records::ServerState;

// Permissions: an 8-bit set carried in a u32.
using Permissions = uint32_t;
namespace perm {
inline constexpr Permissions kRead = 0x01;
inline constexpr Permissions kPost = 0x02;
inline constexpr Permissions kCall = 0x04;
inline constexpr Permissions kManageChannels = 0x08;
inline constexpr Permissions kManageRoles = 0x10;
inline constexpr Permissions kInvite = 0x20;
inline constexpr Permissions kKick = 0x40;
inline constexpr Permissions kBan = 0x80;
inline constexpr Permissions kAll = 0xFF;
}  // namespace perm

// Built-in roles: fifteen zero bytes and the role's number. They are never
// entries of the state's role map; every member holds Member, the owner
// holds Owner too.
enum class BuiltInRole : uint8_t { kOwner = 1, kAdmin = 2, kModerator = 3, kMember = 4 };
inline constexpr Id16 builtin_role_id(BuiltInRole r) {
  Id16 id{};
  id[15] = static_cast<uint8_t>(r);
  return id;
}
inline constexpr Id16 kOwnerRole = builtin_role_id(BuiltInRole::kOwner);
inline constexpr Id16 kAdminRole = builtin_role_id(BuiltInRole::kAdmin);
inline constexpr Id16 kModeratorRole = builtin_role_id(BuiltInRole::kModerator);
inline constexpr Id16 kMemberRole = builtin_role_id(BuiltInRole::kMember);
inline constexpr Permissions kBuiltInRolePermissions[4] = {0xFF, 0xFF, 0x67, 0x07};

// ServerRefusal: a numbered refusal of a server rule; `detail` is the
// missing permission bit for code 7 and means nothing otherwise.
struct ServerRefusal {
  uint32_t code = 0;
  uint32_t detail = 0;
  bool operator==(const ServerRefusal&) const = default;
};

// Verdict: accepted, or the refusal.
using Verdict = Result<void, ServerRefusal>;

// Refusal codes of the permission queries.
inline constexpr uint32_t kRefusalMissingPermission = 7;
inline constexpr uint32_t kRefusalUnknownChannel = 19;
inline constexpr uint32_t kRefusalCallOutsideVoice = 33;

// is_reserved_role_id: the first fifteen bytes are zero, whatever the last.
bool is_reserved_role_id(const Id16& role);

// held_roles: the assigned roles, Member, and Owner for the owner.
std::set<Id16> held_roles(const ServerState& s, const Key32& identity);

// server_permissions: 0xFF for the owner, 0 when banned, else the union of
// the held roles' bits (a role id that names no role adds nothing).
// Membership is not checked.
Permissions server_permissions(const ServerState& s, const Key32& identity);

// role_permissions: a built-in role's table bits, a custom role's bits, or
// nullopt when the role does not exist.
std::optional<Permissions> role_permissions(const ServerState& s, const Id16& role);

// channel_permissions: the identity's bits in one channel, nullopt when the
// channel does not exist. A private channel keeps read, post and calls only
// for holders of 0x08 or where an override allows them; a deny on any held
// role wins over every allow; without read there is no post or call.
std::optional<Permissions> channel_permissions(const ServerState& s, const Key32& identity,
                                               const Id16& channel);

// can_read_channel: channel_permissions includes 0x01 (false for an unknown
// channel).
bool can_read_channel(const ServerState& s, const Key32& identity, const Id16& channel);

// check_channel_post: whether the identity may post a room operation of this
// kind into the channel: 19 for an unknown channel, 33 for a call signal
// outside a Voice channel (before any bit is looked at), 7 with the bit the
// kind needs when it is missing.
Verdict check_channel_post(const ServerState& s, const Key32& identity,
                                                const Id16& channel, const records::RoomOpKind& kind);

// invite_admission_count: identities admitted with the invite (0 for an
// unknown invite). admitted_with_invite: whether the identity is one of them.
uint64_t invite_admission_count(const ServerState& s, const Key32& invite);
bool admitted_with_invite(const ServerState& s, const Key32& invite, const Key32& identity);

// channel_pins: the channel's pinned message ids in ascending byte order.
std::vector<Id16> channel_pins(const ServerState& s, const Id16& channel);
// find_channel: the channel, or nullptr; the pointer is valid while `s` is
// unchanged.
const ServerChannel* find_channel(const ServerState& s, const Id16& channel);
bool is_banned(const ServerState& s, const Key32& identity);

// GroupChange: what adds_without_standing needs of a change to a server's
// group: who made it (none for an external join) and the devices it added.
struct GroupChange {
  std::optional<Key32> actor;
  std::vector<std::pair<Key32, Id16>> added;  // identity key, device id
};

// adds_without_standing: true when the change's actor lacks the right to add
// (0x08 for a channel's group, 0x20 for the server's own group, or is
// banned) and it added a device of another identity that is in `listed`.
bool adds_without_standing(const ServerState& s, bool channel_group, std::span<const Key32> listed,
                           const GroupChange& change);

// append_log_entries moves every entry of `more` to the end of `log`.
void append_log_entries(std::vector<records::ServerLogEntry>& log, std::vector<records::ServerLogEntry>&& more);

}  // namespace orv::servers
