/*
 * Works out what an identity may do from a state snapshot. Server-wide bits come from the owner
 * and ban tests and then the union of role bits; channel bits start from the same union, are
 * narrowed for private channels and then adjusted by overrides. The post check and
 * can_read_channel rest on that channel result. The role walks step through sorted containers side
 * by side, so they depend on all of them sharing the BytewiseLess order.
 */
#include "core/servers/permissions.h"

#include <algorithm>
#include <iterator>

#include "core/servers/group_leaves.h"

namespace orv::servers {

namespace {

// assigned_roles is the identity's set in member_roles, or nullptr.
const std::set<Id16>* assigned_roles(const ServerState& s, const Key32& identity) {
  auto it = s.member_roles.find(identity);
  return it == s.member_roles.end() ? nullptr : &it->second;
}

// `found` tells a built-in role apart from an id that is none, as both could yield 0. A last byte
// of 3 reads table entry 2; a last byte of 5 is reserved but not built in, so the caller goes on
// to `s.roles`.
Permissions builtin_bits(const Id16& role, bool* found) {
  *found = false;
  if (!is_reserved_role_id(role) || role[15] < 1 || role[15] > 4) return 0;
  *found = true;
  return kBuiltInRolePermissions[role[15] - 1];
}

// bits_of_assigned is the union over an assigned set of the roles' bits,
// plus Member's; the caller has handled owner and banned. The set and the
// role table are both ascending, so each search starts where the last ended.
Permissions bits_of_assigned(const ServerState& s, const std::set<Id16>* assigned) {
  Permissions bits = kBuiltInRolePermissions[static_cast<size_t>(BuiltInRole::kMember) - 1];
  if (assigned == nullptr) return bits;
  const BytewiseLess less;
  auto from = s.roles.begin();
  for (const Id16& r : *assigned) {
    if (bits == perm::kAll) break;  // nothing left to add
    bool builtin = false;
    const Permissions b = builtin_bits(r, &builtin);
    if (builtin) {
      bits |= b;
      continue;
    }
    // The search stops at the first role not less than `r`. If `r` has no entry that is a later
    // role, so the second comparison confirms equality before its bits are added.
    from = s.roles.lower_bound_from(from, r);
    if (from != s.roles.end() && !less(r, from->first)) bits |= from->second.permissions;
  }
  return bits;
}

// override_sums ORs together the allow and deny words of the run's entries
// for the held roles: the assigned set plus Member (the owner never gets
// here). Run and set are both ascending, so one walk over the run serves
// every role; Member's place among the assigned ids is found on the way.
void override_sums(const records::ChannelOverrides& run, const std::set<Id16>* assigned, Permissions* allow,
                   Permissions* deny) {
  const BytewiseLess less;
  auto o = run.begin();
  // `o` only moves forward, so roles must be taken in ascending order; an earlier one would be
  // missed. A match does not advance `o`, which lets the same role be taken twice.
  auto take = [&](const Id16& role) {
    while (o != run.end() && less(o->first, role)) ++o;
    if (o != run.end() && !less(role, o->first)) {
      *allow |= o->second.allow;
      *deny |= o->second.deny;
    }
  };
  bool member_taken = false;
  if (assigned != nullptr) {
    for (const Id16& r : *assigned) {
      // Once the run is used up no later role can match. If Member is still untaken it sorts after
      // the roles already walked, so it has no entry either.
      if (o == run.end()) return;
      if (!member_taken && !less(r, kMemberRole)) {
        take(kMemberRole);
        member_taken = true;
      }
      take(r);  // taking Member twice, when it is assigned, adds nothing new
    }
  }
  if (!member_taken) take(kMemberRole);
}

}  // namespace

bool is_reserved_role_id(const Id16& role) {
  // Only the first fifteen bytes count; the last may have any value.
  return std::all_of(role.begin(), role.begin() + 15, [](uint8_t b) { return b == 0; });
}

// Bans are not looked at: a banned identity still gets its assigned roles and Member.
std::set<Id16> held_roles(const ServerState& s, const Key32& identity) {
  std::set<Id16> out;
  if (const auto* a = assigned_roles(s, identity)) out = *a;
  out.insert(kMemberRole);
  if (identity == s.owner) out.insert(kOwnerRole);
  return out;
}

Permissions server_permissions(const ServerState& s, const Key32& identity) {
  // The owner is tested before the banned set, so a ban entry could not take the owner's bits
  // away.
  if (identity == s.owner) return perm::kAll;
  if (s.banned.contains(identity)) return 0;
  return bits_of_assigned(s, assigned_roles(s, identity));
}

std::optional<Permissions> role_permissions(const ServerState& s, const Id16& role) {
  bool builtin = false;
  const Permissions b = builtin_bits(role, &builtin);
  if (builtin) return b;
  auto it = s.roles.find(role);
  if (it == s.roles.end()) return std::nullopt;
  return it->second.permissions;
}

std::optional<Permissions> channel_permissions(const ServerState& s, const Key32& identity,
                                               const Id16& channel) {
  // The channel is looked up first, so an unknown one gives nullopt even to the owner, while a
  // banned identity gets 0 in a known one.
  auto ch = s.channels.find(channel);
  if (ch == s.channels.end()) return std::nullopt;
  if (identity == s.owner) return perm::kAll;
  if (s.banned.contains(identity)) return 0;
  const std::set<Id16>* assigned = assigned_roles(s, identity);
  Permissions base = bits_of_assigned(s, assigned);
  // This happens before the overrides, so an allow for a held role can still open a private
  // channel to it.
  if (ch->second.is_private && (base & perm::kManageChannels) == 0) base &= ~Permissions{0x0F};

  Permissions allow = 0;
  Permissions deny = 0;
  if (const records::ChannelOverrides* run = s.overrides.channel(channel)) {
    override_sums(*run, assigned, &allow, &deny);
  }
  // Deny wins across roles: if one held role allows kPost and another denies it, the bit ends up
  // cleared.
  Permissions bits = (base | allow) & ~deny;
  // Whoever cannot read can neither post nor call, even if an override allows it. Manage-channels
  // is left as it is.
  if ((bits & perm::kRead) == 0) bits &= ~(perm::kPost | perm::kCall);
  return bits;
}

bool can_read_channel(const ServerState& s, const Key32& identity, const Id16& channel) {
  auto p = channel_permissions(s, identity, channel);
  return p.has_value() && (*p & perm::kRead) != 0;
}

Verdict check_channel_post(const ServerState& s, const Key32& identity, const Id16& channel,
                           const records::RoomOpKind& kind) {
  auto bits = channel_permissions(s, identity, channel);
  if (!bits) return Err(ServerRefusal{kRefusalUnknownChannel, 0});
  Permissions needed = perm::kPost;
  if (std::holds_alternative<records::room_op::Pin>(kind) ||
      std::holds_alternative<records::room_op::Unpin>(kind)) {
    needed = perm::kManageChannels;
  } else if (std::holds_alternative<records::room_op::Call>(kind)) {
    // at() cannot throw here, since channel_permissions has already found the channel. The kind is
    // judged before the permission, so a call in a text channel gets this refusal even from
    // someone without kCall.
    if (s.channels.at(channel).kind != records::ChannelKind::kVoice) {
      return Err(ServerRefusal{kRefusalCallOutsideVoice, 0});
    }
    needed = perm::kCall;
  }
  if ((*bits & needed) == 0) return Err(ServerRefusal{kRefusalMissingPermission, needed});
  return Ok();
}

uint64_t invite_admission_count(const ServerState& s, const Key32& invite) {
  auto it = s.admissions.find(invite);
  return it == s.admissions.end() ? 0 : it->second.size();
}

bool admitted_with_invite(const ServerState& s, const Key32& invite, const Key32& identity) {
  auto it = s.admissions.find(invite);
  return it != s.admissions.end() && it->second.contains(identity);
}

std::vector<Id16> channel_pins(const ServerState& s, const Id16& channel) {
  auto it = s.pins.find(channel);
  if (it == s.pins.end()) return {};
  return std::vector<Id16>(it->second.begin(), it->second.end());
}

// The pointer leads into `s` and must not outlive it.
const ServerChannel* find_channel(const ServerState& s, const Id16& channel) {
  auto it = s.channels.find(channel);
  return it == s.channels.end() ? nullptr : &it->second;
}

bool is_banned(const ServerState& s, const Key32& identity) { return s.banned.contains(identity); }

// True when a named actor without standing adds an identity from `listed` other than its own.
// Adding its own identity again, say with another device, is allowed.
bool adds_without_standing(const ServerState& s, bool channel_group, std::span<const Key32> listed,
                           const GroupChange& change) {
  if (!change.actor || in_standing(s, change.actor, channel_group)) return false;
  const Key32& actor = *change.actor;
  return std::any_of(change.added.begin(), change.added.end(), [&](const auto& added) {
    return added.first != actor && std::find(listed.begin(), listed.end(), added.first) != listed.end();
  });
}

void append_log_entries(std::vector<records::ServerLogEntry>& log, std::vector<records::ServerLogEntry>&& more) {
  log.insert(log.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // Moving the elements leaves emptied entries behind in `more`, so they are dropped here.
  more.clear();
}

}  // namespace orv::servers
