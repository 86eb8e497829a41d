// Who belongs in a server's MLS groups, asked of the leaves of one group:
// the leaves as the server rules see them, who may take members out or
// bring them in, and which leaves the rules no longer admit.
//
// Pure functions of a state snapshot and their arguments; any thread may
// call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/records/names.h"
#include "core/records/server_state.h"

namespace orv::servers {

using records::Id16;
using records::Key32;
using records::ServerState;

// LeafIdentity: the identity and device a leaf's credential binds.
struct LeafIdentity {
  Key32 identity{};
  Id16 device{};
  bool operator==(const LeafIdentity&) const = default;
};

// GroupLeaf is one occupied leaf: the bytes its group names it by in a
// removal, its position (blank positions counted) and, when its credential
// verifies, what it binds. A leaf whose credential fails is still listed.
struct GroupLeaf {
  Bytes key;
  uint32_t index = 0;
  std::optional<LeafIdentity> bound;
  bool operator==(const GroupLeaf&) const = default;
};

// collect_group_leaves walks `positions` in order, skipping blank ones
// (nullptr), and lists each occupied leaf with `key_of(leaf)` as its key
// and `check(leaf)` (an optional LeafIdentity) as its binding. The group
// engine passes its own leaf type and its credential check.
template <typename Leaf, typename KeyOf, typename Check>
std::vector<GroupLeaf> collect_group_leaves(std::span<const Leaf* const> positions, KeyOf key_of, Check check) {
  std::vector<GroupLeaf> out;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] == nullptr) continue;
    out.push_back(GroupLeaf{key_of(*positions[i]), static_cast<uint32_t>(i), check(*positions[i])});
  }
  return out;
}

// collect_listed_leaf_identities: in leaf order, the identities of the
// verified leaves whose index is in `indices`.
std::vector<Key32> collect_listed_leaf_identities(std::span<const GroupLeaf> leaves,
                                                  std::span<const uint32_t> indices);

// in_standing: whether `actor` may change who is in a server group: it is
// named, not banned, and holds 0x08 server-wide for a channel's group or
// 0x20 for the server's own group (may_invite).
bool in_standing(const ServerState& s, const std::optional<Key32>& actor, bool channel_group);

// may_invite: whether `who` stands to bring members into the server's own
// group: not banned and holding Invite (0x20). The same standing lets a
// member issue an invite, carry on an admission past its invite's expiry,
// and hand its log to a newcomer or to a member who asks for it.
bool may_invite(const ServerState& s, const Key32& who);

// committer_may_remove answers true when the commit removes someone it may
// not: its committer is a member without standing (in_standing false) that
// holds neither kick nor ban (0x40, 0x80: the bits that entitle a device to
// carry out owed removals in any of the server's groups), or is banned, and
// one of `removed` other than itself was in `members_before`. A commit
// from outside the group (no committer) is false. The name reads as the
// question its callers ask ("may the committer remove?") with the answer
// turned round; true is the refusal.
bool committer_may_remove(const ServerState& s, bool channel_group, const std::optional<Key32>& committer,
                          std::span<const Key32> members_before, std::span<const Key32> removed);

// leaves_to_remove: the keys, in leaf order, of the verified leaves other
// than `own_leaf` that the rules no longer admit: banned identities for the
// server's own group (`channel` none), identities that cannot read the
// channel (an unknown channel included) for a channel's group.
std::vector<Bytes> leaves_to_remove(std::span<const GroupLeaf> leaves, uint32_t own_leaf,
                                    const std::optional<Id16>& channel, const ServerState& s);

}  // namespace orv::servers
