/*
 * Applies signed log entries to a ServerState one at a time. An entry passes the signature,
 * server, seq and head checks, then the author's ban check, and is dispatched by its kind to one
 * apply_kind overload, which tests its conditions and edits the state. Success also moves the
 * head, so the next entry has to be built on the new one. server_genesis comes first, because
 * later entries are compared with the id, owner and head it sets. The order of the checks decides
 * which refusal code comes out.
 */
#include "core/servers/state_machine.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/names.h"

namespace orv::servers {

namespace so = records::server_op;

namespace {

// These limits decide whether an entry is applied or refused, so members running with different
// values would reach different states from the same log.
constexpr size_t kMaxChannels = 500;
constexpr size_t kMaxRoles = 250;
constexpr size_t kMaxEmoji = 250;
constexpr size_t kMaxPinsPerChannel = 50;
constexpr uint64_t kMaxAdmissions = 100'000;
// Masks must lie below this, which leaves bits 0 to 7: 255 passes and 256 is refused with
// kBadBits.
constexpr uint32_t kBitsLimit = 256;

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Subset test: with e = 0x18, bits 0x08 pass, while 0x20 survives the mask and fails. Zero bits
// are within any e.
bool within(Permissions bits, Permissions e) { return (bits & ~e) == 0; }

Unexpected<ServerRefusal> refuse(uint32_t code, uint32_t detail = 0) {
  return Err(ServerRefusal{code, detail});
}

// Context of one entry's kind checks: the author, its server-wide bits E and
// whether it is the owner.
struct Actor {
  // Borrowed from the operation's signer, so an Actor must not outlive the operation.
  const Key32& author;
  Permissions e;
  bool owner;
};

// The role ids no assignment may name: the all-zero id and Member, which
// everyone holds implicitly. Owner may be assigned: it then gives its bits
// (all of them) to a co-owner, and only someone holding every bit can give
// it, since its bits must lie within the author's.
bool unassignable_role(const Id16& role) { return all_zero(role) || role == kMemberRole; }

// outranks: some held role of the target has every bit of e.
bool outranks(const ServerState& s, const Key32& target, Permissions e) {
  // One role has to cover e alone. For e = 0x18, a target holding one role of 0x08 and another of
  // 0x10 does not outrank the author. Equal bits do count as covering.
  auto covers = [&](const Id16& r) {
    auto p = role_permissions(s, r);
    return p.has_value() && (*p & e) == e;
  };
  // Member never appears in member_roles, so it is tested apart. An author whose bits are no more
  // than Member's is therefore outranked by everyone.
  if (covers(kMemberRole)) return true;
  if (target == s.owner && covers(kOwnerRole)) return true;
  auto it = s.member_roles.find(target);
  if (it == s.member_roles.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), covers);
}

// Passes when any bit of the mask is held, so callers ask for one bit at a time. The bit travels
// in the refusal's detail.
Verdict need(const Actor& a, Permissions bit) {
  if ((a.e & bit) == 0) return refuse(refusal::kMissingPermission, bit);
  return Ok();
}

// apply_rules refuses a Create before dispatching; this overload is there because std::visit must
// compile for each alternative.
Verdict apply_kind(ServerState&, const Actor&, const so::Create&) {
  return refuse(refusal::kSecondCreation);
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::CreateChannel& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  if (!valid_server_name(op.name)) return refuse(refusal::kBadName);
  // The id follows from the server id and the seed, so a seed already used by a live channel is
  // refused, and a deleted channel's seed gives the same id again.
  const Id16 id = channel_room_id(s.id, op.seed);
  if (s.channels.contains(id) || id == s.id) return refuse(refusal::kChannelExists);
  // The parent must exist already and no later kind changes it, so channels made through these
  // entries cannot form a loop.
  if (op.parent && !s.channels.contains(*op.parent)) return refuse(refusal::kUnknownParent);
  if (s.channels.size() >= kMaxChannels) return refuse(refusal::kLimitReached);
  s.channels.emplace(id, records::ServerChannel{op.name, op.kind, op.parent, op.is_private});
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::RenameChannel& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  if (!valid_server_name(op.name)) return refuse(refusal::kBadName);
  auto it = s.channels.find(op.channel);
  if (it == s.channels.end()) return refuse(refusal::kUnknownChannel);
  it->second.name = op.name;
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::DeleteChannel& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  auto it = s.channels.find(op.channel);
  if (it == s.channels.end()) return refuse(refusal::kUnknownChannel);
  // Scans every channel, since children are known only by their parent field. Refusing here keeps
  // a child from pointing at a channel that is gone.
  const bool has_children = std::any_of(s.channels.begin(), s.channels.end(), [&](const auto& c) {
    return c.second.parent.has_value() && *c.second.parent == op.channel;
  });
  if (has_children) return refuse(refusal::kChannelHasChildren);
  s.channels.erase(it);
  // Overrides and pins are keyed by channel id. Left behind, they would attach to a channel
  // created later from the same seed.
  s.overrides.erase_channel(op.channel);
  s.pins.erase(op.channel);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::CreateRole& op) {
  ORV_TRY(need(a, perm::kManageRoles));
  if (is_reserved_role_id(op.role)) return refuse(refusal::kReservedRole);
  if (s.roles.contains(op.role)) return refuse(refusal::kRoleExists);
  if (!valid_server_name(op.name)) return refuse(refusal::kBadName);
  // Tested before the author's own bits, so that 256 gives kBadBits and not kBitsBeyondOwn.
  if (op.permissions >= kBitsLimit) return refuse(refusal::kBadBits);
  if (!within(op.permissions, a.e)) return refuse(refusal::kBitsBeyondOwn);
  if (s.roles.size() >= kMaxRoles) return refuse(refusal::kLimitReached);
  s.roles.emplace(op.role, records::ServerRole{op.name, op.permissions});
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::SetRolePermissions& op) {
  ORV_TRY(need(a, perm::kManageRoles));
  if (is_reserved_role_id(op.role)) return refuse(refusal::kReservedRole);
  auto it = s.roles.find(op.role);
  if (it == s.roles.end()) return refuse(refusal::kUnknownRole);
  if (op.permissions >= kBitsLimit) return refuse(refusal::kBadBits);
  // The present bits are tested as well as the new ones, so an author lacking 0xC0 cannot cut a
  // 0xC0 role down to 0x01.
  if (!within(it->second.permissions, a.e)) return refuse(refusal::kRoleBeyondOwn);
  if (!within(op.permissions, a.e)) return refuse(refusal::kBitsBeyondOwn);
  // Members hold role ids, not copies of the bits, so this one write changes the role for all its
  // holders.
  it->second.permissions = op.permissions;
  return Ok();
}

// The checks Assign and Unassign share, in order.
Verdict check_assignment(const ServerState& s, const Actor& a, const Key32& member, const Id16& role,
                         bool assign) {
  ORV_TRY(need(a, perm::kManageRoles));
  if (member == s.owner) return refuse(refusal::kTargetIsOwner);
  if (unassignable_role(role)) return refuse(refusal::kReservedRole);
  if (assign && s.banned.contains(member)) return refuse(refusal::kTargetBanned);
  auto bits = role_permissions(s, role);
  if (!bits) return refuse(refusal::kUnknownRole);
  // Admin depends on being s.owner and not on bits: a co-owner holding every bit through the Owner
  // role is still refused.
  if (role == kAdminRole) {
    if (!a.owner) return refuse(refusal::kAdminOnlyByOwner);
  } else if (!within(*bits, a.e)) {
    return refuse(refusal::kRoleBeyondOwn);
  }
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::AssignRole& op) {
  ORV_TRY(check_assignment(s, a, op.member, op.role, true));
  auto it = s.member_roles.find(op.member);
  if (it != s.member_roles.end() && it->second.contains(op.role)) return refuse(refusal::kRoleAlreadyHeld);
  s.member_roles[op.member].insert(op.role);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::UnassignRole& op) {
  ORV_TRY(check_assignment(s, a, op.member, op.role, false));
  auto it = s.member_roles.find(op.member);
  if (it == s.member_roles.end() || !it->second.contains(op.role)) return refuse(refusal::kRoleNotHeld);
  it->second.erase(op.role);
  // Dropping the empty set makes a member who lost the last role look like one who never had any.
  if (it->second.empty()) s.member_roles.erase(it);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::SetOverride& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  if (!s.channels.contains(op.channel)) return refuse(refusal::kUnknownChannel);
  // Only the all-zero id is barred here; Member and Owner may have overrides although Member
  // cannot be assigned.
  if (all_zero(op.role)) return refuse(refusal::kReservedRole);
  auto bits = role_permissions(s, op.role);
  if (!bits) return refuse(refusal::kUnknownRole);
  if (op.allow >= kBitsLimit || op.deny >= kBitsLimit) return refuse(refusal::kBadBits);
  if (!within(*bits, a.e)) return refuse(refusal::kRoleBeyondOwn);
  // Allow is limited by the author's bits in this channel, not the server-wide ones. Deny is
  // limited only by kBitsLimit.
  const Permissions own = channel_permissions(s, a.author, op.channel).value_or(0);
  if (!within(op.allow, own)) return refuse(refusal::kBitsBeyondOwn);
  const std::pair<Id16, Id16> key{op.channel, op.role};
  // Two zero masks mean no override, so the entry is removed; this is accepted even if there was
  // none. Other values replace the old pair whole.
  if (op.allow == 0 && op.deny == 0) {
    s.overrides.erase(key);
  } else {
    s.overrides[key] = records::RoleOverride{op.allow, op.deny};
  }
  return Ok();
}

// The checks Kick and Ban share, in order.
Verdict check_removal(const ServerState& s, const Actor& a, const Key32& member, Permissions bit,
                      uint32_t banned_code) {
  ORV_TRY(need(a, bit));
  if (member == a.author) return refuse(refusal::kTargetIsSelf);
  if (member == s.owner) return refuse(refusal::kTargetIsOwner);
  if (s.banned.contains(member)) return refuse(banned_code);
  // The owner skips this test, otherwise a co-owner with every bit could not be removed by anyone.
  if (!a.owner && outranks(s, member, a.e)) return refuse(refusal::kOutranked);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Kick& op) {
  ORV_TRY(check_removal(s, a, op.member, perm::kKick, refusal::kTargetBanned));
  // A target without roles is accepted too, and admissions are kept.
  s.member_roles.erase(op.member);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Ban& op) {
  ORV_TRY(check_removal(s, a, op.member, perm::kBan, refusal::kAlreadyBanned));
  s.member_roles.erase(op.member);
  s.banned.insert(op.member);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Unban& op) {
  ORV_TRY(need(a, perm::kBan));
  if (s.banned.erase(op.member) == 0) return refuse(refusal::kNotBanned);
  return Ok();
}

Verdict check_pinning(const ServerState& s, const Actor& a, const Id16& channel) {
  // Uses the author's bits in the channel, so an unknown channel is reported before a missing
  // permission.
  auto bits = channel_permissions(s, a.author, channel);
  if (!bits) return refuse(refusal::kUnknownChannel);
  if ((*bits & perm::kManageChannels) == 0) return refuse(refusal::kMissingPermission, perm::kManageChannels);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Pin& op) {
  ORV_TRY(check_pinning(s, a, op.channel));
  auto it = s.pins.find(op.channel);
  // A message already pinned passes at the limit, because inserting it again does not grow the
  // set.
  if (it != s.pins.end() && !it->second.contains(op.message) && it->second.size() >= kMaxPinsPerChannel) {
    return refuse(refusal::kLimitReached);
  }
  s.pins[op.channel].insert(op.message);
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Unpin& op) {
  ORV_TRY(check_pinning(s, a, op.channel));
  auto it = s.pins.find(op.channel);
  // Unpinning something that is not pinned still succeeds, and the entry still moves the head.
  if (it != s.pins.end()) {
    it->second.erase(op.message);
    if (it->second.empty()) s.pins.erase(it);
  }
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::Admit& op) {
  ORV_TRY(need(a, perm::kInvite));
  if (s.banned.contains(op.member)) return refuse(refusal::kTargetBanned);
  // Comes before the repeat test, so at the limit even a re-admission gives kLimitReached.
  if (s.admission_total >= kMaxAdmissions) return refuse(refusal::kLimitReached);
  auto it = s.admissions.find(op.invite);
  const uint64_t n = it == s.admissions.end() ? 0 : it->second.size();
  const bool already = it != s.admissions.end() && it->second.contains(op.member);
  // The limit comes with the operation and is compared with those already admitted. With max_uses
  // 1 and one admitted, a second member is refused as 1 >= 1, while the first falls through to
  // kAlreadyAdmitted.
  if (op.max_uses && n >= *op.max_uses && !already) return refuse(refusal::kInviteUsedUp);
  if (already) return refuse(refusal::kAlreadyAdmitted);
  s.admissions[op.invite].insert(op.member);
  // The repeat test above guarantees the insert was new, so the running total stays equal to the
  // sum over the invites.
  ++s.admission_total;
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::AddEmoji& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  if (!valid_server_name(op.shortcode)) return refuse(refusal::kBadName);
  // Only the id must be unique; two emoji may share a shortcode.
  if (s.emoji.contains(op.emoji)) return refuse(refusal::kEmojiExists);
  if (s.emoji.size() >= kMaxEmoji) return refuse(refusal::kLimitReached);
  s.emoji.emplace(op.emoji, records::CustomEmojiEntry{op.shortcode, op.animated, op.sticker, op.blob});
  return Ok();
}

Verdict apply_kind(ServerState& s, const Actor& a, const so::RemoveEmoji& op) {
  ORV_TRY(need(a, perm::kManageChannels));
  if (s.emoji.erase(op.emoji) == 0) return refuse(refusal::kUnknownEmoji);
  return Ok();
}

void advance_with_payload(ServerState& s, ByteView payload, const SignedServerOp& op) {
  s.advance_head(next_server_log_head_from_payload(s.head, payload, op));
}

}  // namespace

namespace internal {

Result<Bytes, uint32_t> verified_payload(const SignedServerOp& op) {
  Bytes payload = records::server_op_payload(op.body);
  if (!records::verify_ed25519(op.signer, payload, op.signature).has_value()) {
    return Err(refusal::kBadSignature);
  }
  return payload;
}

Verdict apply_checked(ServerState& s, const SignedServerOp& op, ByteView payload, uint64_t seq) {
  if (op.body.server != s.id) return refuse(refusal::kWrongServer);
  if (seq <= s.last_seq) return refuse(refusal::kOutOfOrder);
  if (op.body.prev_head != s.head) {
    if (is_recent_head(s, op.body.prev_head)) {
      // An entry on a remembered head uses up its seq, one on an unknown head does not. With
      // last_seq 10 and seq 15, the first leaves 15 and the second 10.
      s.last_seq = seq;
      return refuse(refusal::kConcurrent);
    }
    return refuse(refusal::kUnknownHead);
  }
  // Set before the rules run, so an entry they refuse has used its seq as well.
  s.last_seq = seq;
  return apply_on_head(s, op, payload);
}

Verdict apply_rules(ServerState& s, const SignedServerOp& op) {
  // Tested again because apply_placed gets here without passing through apply_checked.
  if (op.body.server != s.id) return refuse(refusal::kWrongServer);
  if (std::holds_alternative<so::Create>(op.body.kind)) return refuse(refusal::kSecondCreation);
  if (s.banned.contains(op.signer)) return refuse(refusal::kAuthorBanned);
  const Actor actor{op.signer, server_permissions(s, op.signer), op.signer == s.owner};
  // Kind checks run against the live state; each kind mutates only after
  // its last check, so a refusal leaves the state as the seq step left it.
  return std::visit([&](const auto& k) { return apply_kind(s, actor, k); }, op.body.kind);
}

Verdict apply_on_head(ServerState& s, const SignedServerOp& op, ByteView payload) {
  // A refused entry returns before the head moves, so the next one still builds on the same head.
  ORV_TRY(apply_rules(s, op));
  advance_with_payload(s, payload, op);
  return Ok();
}

Verdict apply_placed(ServerState& s, const SignedServerOp& op, const Key32& made) {
  ORV_TRY(apply_rules(s, op));
  // The state's head may differ from the one the operation names, so the caller's value is taken
  // and not derived from s.head.
  s.advance_head(made);
  return Ok();
}

}  // namespace internal

Result<ServerState, uint32_t> server_genesis(const SignedServerOp& create, uint64_t seq) {
  auto payload = internal::verified_payload(create);
  if (!payload.has_value()) return Err(refusal::kBadSignature);
  const auto* c = std::get_if<so::Create>(&create.body.kind);
  // The server id is derived from this entry itself, so the entry cannot name it yet.
  if (c == nullptr || !all_zero(create.body.server)) return Err(uint32_t{1});
  if (!valid_server_name(c->name)) return Err(refusal::kBadName);
  if (!all_zero(create.body.prev_head)) return Err(uint32_t{3});
  ServerState s;
  s.id = derive_server_id_from_payload(create.signer, *payload);
  s.owner = create.signer;
  s.name = c->name;
  s.head = next_server_log_head_from_payload(Key32{}, *payload, create);
  s.recent_heads = {s.head};
  s.last_seq = seq;
  return s;
}

Verdict apply_server_op(ServerState& state, const SignedServerOp& op, uint64_t seq) {
  auto payload = internal::verified_payload(op);
  if (!payload.has_value()) return refuse(refusal::kBadSignature);
  return internal::apply_checked(state, op, *payload, seq);
}

Verdict check_server_op(const ServerState& state, const SignedServerOp& op) {
  ServerState copy = state;
  // Adding one to the largest value would wrap to 0. Kept at the maximum, the seq is not above
  // last_seq and the result is kOutOfOrder.
  const uint64_t seq =
      state.last_seq == std::numeric_limits<uint64_t>::max() ? state.last_seq : state.last_seq + 1;
  return apply_server_op(copy, op, seq);
}

void advance_server_log_head(ServerState& state, const SignedServerOp& op) {
  state.advance_head(next_server_log_head(state.head, op));
}

bool is_recent_head(const ServerState& state, const Key32& head) {
  return std::find(state.recent_heads.begin(), state.recent_heads.end(), head) != state.recent_heads.end();
}

uint64_t admission_total(const ServerState& state) { return state.admission_total; }

}  // namespace orv::servers
