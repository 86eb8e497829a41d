#include "core/servers/group_leaves.h"

#include <algorithm>

#include "core/servers/permissions.h"

namespace orv::servers {

std::vector<Key32> collect_listed_leaf_identities(std::span<const GroupLeaf> leaves,
                                                  std::span<const uint32_t> indices) {
  std::vector<Key32> out;
  for (const GroupLeaf& leaf : leaves) {
    if (!leaf.bound) continue;
    if (std::find(indices.begin(), indices.end(), leaf.index) != indices.end()) out.push_back(leaf.bound->identity);
  }
  return out;
}

namespace {

// unbanned_holding: `who` is not banned and holds `bit` server-wide.
bool unbanned_holding(const ServerState& s, const Key32& who, Permissions bit) {
  return !is_banned(s, who) && (server_permissions(s, who) & bit) != 0;
}

}  // namespace

bool in_standing(const ServerState& s, const std::optional<Key32>& actor, bool channel_group) {
  if (!actor) return false;
  return channel_group ? unbanned_holding(s, *actor, perm::kManageChannels) : may_invite(s, *actor);
}

bool may_invite(const ServerState& s, const Key32& who) { return unbanned_holding(s, who, perm::kInvite); }

bool committer_may_remove(const ServerState& s, bool channel_group, const std::optional<Key32>& committer,
                          std::span<const Key32> members_before, std::span<const Key32> removed) {
  if (!committer) return false;
  // Whoever may carry out owed removals may commit them: the holders of
  // kick or ban in every group of the server, besides the standing bit.
  // Which leaves it removes is judged leaf by leaf afterwards.
  const Permissions removal_bits = perm::kKick | perm::kBan;
  if (in_standing(s, committer, channel_group) ||
      (!is_banned(s, *committer) && (server_permissions(s, *committer) & removal_bits) != 0)) {
    return false;
  }
  return std::any_of(removed.begin(), removed.end(), [&](const Key32& who) {
    return who != *committer && std::find(members_before.begin(), members_before.end(), who) != members_before.end();
  });
}

std::vector<Bytes> leaves_to_remove(std::span<const GroupLeaf> leaves, uint32_t own_leaf,
                                    const std::optional<Id16>& channel, const ServerState& s) {
  std::vector<Bytes> out;
  for (const GroupLeaf& leaf : leaves) {
    if (leaf.index == own_leaf || !leaf.bound) continue;
    const Key32& who = leaf.bound->identity;
    const bool refused = channel ? !can_read_channel(s, who, *channel) : is_banned(s, who);
    if (refused) out.push_back(leaf.key);
  }
  return out;
}

}  // namespace orv::servers
