/*
 * Holds the membership changes of MLS commits in a server's groups against the server state kept
 * in the local store. For additions, two small checks sort the newcomers into lists. A commit read
 * from the stream reaches them through check_merged_server_commit, which fills the running pass,
 * while check_own_server_commit turns the same findings into entries of a write batch. Those
 * stored owed entries come back in vet_commit_removals, where they help explain why another
 * member's commit takes somebody out. Separately, group_leaves and server_group_members_check work
 * out whom this identity should remove itself.
 */
#include "core/engine/conversations/servers/membership.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"

namespace orv::engine {

namespace {

using records::Key32;

bool contains(std::span<const Key32> list, const Key32& who) {
  return std::find(list.begin(), list.end(), who) != list.end();
}

void append_once(std::vector<Key32>& list, const Key32& who) {
  if (!contains(list, who)) list.push_back(who);
}

// newcomers: the added identities that were not members before, each once.
std::vector<Key32> newcomers(std::span<const Key32> members_before, std::span<const storage::LeafBinding> added) {
  std::vector<Key32> out;
  for (const storage::LeafBinding& b : added) {
    // A further device of an existing member is no newcomer. With A a member before and leaves
    // A/2, B/1 and B/2 added, the result is B alone, listed once.
    if (!contains(members_before, b.identity)) append_once(out, b.identity);
  }
  return out;
}

// A failed read, a missing entry and an empty value all answer false, so a store failure makes a
// removal harder to explain, never easier.
bool owed_stored(storage::Store& store, const records::Id16& room, const Key32& who) {
  auto read = store.kv_get(kServerOwedNamespace, servers::server_member_key(room, who));
  return read && *read && !(*read)->empty();
}

}  // namespace

// Both failures, an unreadable log and a head the log does not reach, end in an empty set instead
// of an error. In vet_commit_removals a kicked member then counts like any other, so a channel
// member without rights can no longer take that member out.
std::set<Key32> kicked_members(storage::Store& store, const records::ServerState& state) {
  auto log = load_server_log(store, state.id);
  if (!log) return {};
  return servers::kicked_identities(*log, state.head).value_or(std::set<Key32>{});
}

void check_server_group_commit(const records::ServerRecord& record, std::span<const Key32> members_before,
                               const std::optional<Key32>& committer, std::span<const storage::LeafBinding> added,
                               ServerEffects& effects) {
  if (!record.state || added.empty()) return;
  // Standing belongs to the committer and is settled once; the ban is tested per newcomer. If a
  // committer in standing adds B and the banned C, B goes to release and C to owed. Without
  // standing both are owed.
  const bool standing = servers::in_standing(*record.state, committer, false);
  for (const Key32& who : newcomers(members_before, added)) {
    if (standing && !servers::is_banned(*record.state, who)) {
      append_once(effects.release, who);
    } else {
      append_once(effects.owed, who);
    }
  }
}

void check_channel_group_commit(const records::ServerRecord& record, std::span<const Key32> members_before,
                                const std::optional<Key32>& committer, std::span<const storage::LeafBinding> added,
                                std::vector<Key32>& channel_owed) {
  if (!record.state || added.empty()) return;
  // A channel has no release list: a proper addition leaves channel_owed untouched, where the
  // server check would record a release.
  if (servers::in_standing(*record.state, committer, true)) return;
  for (const Key32& who : newcomers(members_before, added)) append_once(channel_owed, who);
}

void check_merged_server_commit(UnlockedSession& session, const GroupRecord& record, const CommitSummary& summary,
                                ServerPass* server, std::vector<Key32>& channel_owed) {
  if (summary.added.empty()) return;
  if (record.kind_index() == GroupKindIndex::kServer) {
    if (server != nullptr) {
      check_server_group_commit(server->loaded.record, summary.members_before, summary.committer, summary.added,
                                server->effects);
    }
    // A server room ends here even without a pass, since its findings have nowhere to go.
    return;
  }
  const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind);
  if (channel == nullptr) return;
  auto loaded = get_server_record(*session.identity().store, channel->server);
  if (!loaded) return;
  check_channel_group_commit(*loaded, summary.members_before, summary.committer, summary.added, channel_owed);
}

Result<std::vector<Key32>, records::EngineError> check_own_server_commit(
    Engine& engine, UnlockedSession& session, const GroupRecord& record, std::span<const Key32> members_before,
    std::span<const storage::LeafBinding> added, storage::WriteBatch& batch) {
  static constexpr uint8_t kMark[] = {0x01};
  std::vector<Key32> released;
  if (record.kind_index() == GroupKindIndex::kConversation || added.empty()) return released;
  const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind);
  // The server's own room carries the server's id, so record.room serves as the key for both; a
  // channel has to name its server.
  const records::Id16 server = channel != nullptr ? channel->server : record.room;
  auto loaded = get_server_record(*session.identity().store, server);
  if (!loaded) return released;
  if (channel != nullptr) {
    std::vector<Key32> owed;
    check_channel_group_commit(*loaded, members_before, session.identity().keys.identity_key(), added, owed);
    for (const Key32& who : owed) batch.add_put(kServerOwedNamespace, servers::server_member_key(record.room, who), kMark);
    // Always empty for a channel: its owed entries are in the batch already, and only a server
    // room reports releases.
    return released;
  }
  ServerEffects fx;
  check_server_group_commit(*loaded, members_before, session.identity().keys.identity_key(), added, fx);
  if (!fx.owed.empty()) {
    // Listed before the first put, so a failure here returns with nothing of this commit added to
    // the batch. The list is read only when somebody is owed.
    const std::vector<GroupRecord> groups = ORV_TRY(list_group_records(engine, session));
    for (const Key32& who : fx.owed) {
      batch.add_put(kServerOwedNamespace, servers::server_member_key(server, who), kMark);
      for (const GroupRecord& g : groups) {
        const auto* c = std::get_if<records::group_kind::Channel>(&g.kind);
        if (c != nullptr && c->server == server && g.state == GroupState::kActive) {
          // Written for each active channel of the server without asking whether this identity is
          // in that channel's group.
          batch.add_put(kServerOwedNamespace, servers::server_member_key(g.room, who), kMark);
        }
      }
    }
  }
  for (const Key32& who : fx.release) {
    if (!contains(fx.owed, who)) released.push_back(who);
  }
  return released;
}

std::vector<storage::LeafBinding> added_since(const mls::Group& group, std::span<const Key32> members_before) {
  // Every leaf is looked up among the members before: a scan per leaf would
  // cost a million comparisons in a group of a thousand.
  std::vector<Key32> before(members_before.begin(), members_before.end());
  // The binary search below needs this order. For a thousand leaves and a thousand members it
  // takes about ten steps per leaf, some ten thousand instead of a million.
  std::sort(before.begin(), before.end());
  std::vector<storage::LeafBinding> out;
  for (const MemberLeaf& m : member_leaves(group)) {
    if (!std::binary_search(before.begin(), before.end(), m.binding.identity)) out.push_back(m.binding);
  }
  return out;
}

std::vector<servers::GroupLeaf> group_leaves(const mls::Group& group) {
  const mls::RatchetTree& tree = group.tree();
  // The index in this vector is the leaf index in the tree, so every position keeps its slot, and
  // own_leaf can later be compared with it.
  std::vector<const mls::LeafNode*> positions(tree.n_leaves(), nullptr);
  for (uint32_t l = 0; l < tree.n_leaves(); ++l) positions[l] = tree.leaf(l);
  return servers::collect_group_leaves<mls::LeafNode>(
      std::span<const mls::LeafNode* const>(positions),
      [](const mls::LeafNode& leaf) { return leaf.credential.identity; },
      [](const mls::LeafNode& leaf) -> std::optional<servers::LeafIdentity> {
        auto b = check_leaf_credential(leaf);
        // A credential that fails its check yields a leaf without identity, which the removal
        // rules then cannot name.
        if (!b) return std::nullopt;
        return servers::LeafIdentity{b->identity, b->device};
      });
}

Result<std::vector<Bytes>, records::EngineError> server_group_members_check(
    Engine& engine, UnlockedSession& session, const records::Id16& room, std::span<const servers::GroupLeaf> leaves,
    uint32_t own_leaf) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record) return std::vector<Bytes>{};
  std::optional<records::Id16> channel;
  records::Id16 server = room;
  switch (record->kind_index()) {
    case GroupKindIndex::kConversation:
      return std::vector<Bytes>{};
    case GroupKindIndex::kServer:
      break;
    case GroupKindIndex::kChannel:
      server = std::get<records::group_kind::Channel>(record->kind).server;
      channel = room;
      break;
  }
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return std::vector<Bytes>{};
  // The rights are those of this device's identity: the answer is what it may remove itself, not
  // everything that is out of place.
  const servers::Permissions own = servers::server_permissions(*state, session.identity().keys.identity_key());
  if (channel) {
    if ((own & servers::perm::kManageChannels) == 0 || servers::find_channel(*state, *channel) == nullptr) {
      return std::vector<Bytes>{};
    }
  } else if ((own & (servers::perm::kKick | servers::perm::kBan)) == 0) {
    // Either right is enough. The header gives the two bits as 0x40 and 0x80, so the mask is 0xC0,
    // and an identity holding just one of them still passes.
    return std::vector<Bytes>{};
  }
  return servers::leaves_to_remove(leaves, own_leaf, channel, *state);
}

// Works in three stages, and the order matters: first the committer's rights, then a reason for
// each removed leaf, then the device lists for leaves without a reason. A removal the committer
// has no right to is refused even if a later stage could explain it.
CommitVerdict vet_commit_removals(const GroupRecord& record, const std::optional<records::ServerState>& state,
                                  const CommitSummary& summary, const PassSoFar& pass, const DeviceListMap& lists,
                                  bool server_caught_up, storage::Store& store) {
  if (record.kind_index() == GroupKindIndex::kConversation) return CommitVerdict::accept();
  const bool channel = record.kind_index() == GroupKindIndex::kChannel;

  std::vector<Key32> removed;
  std::vector<Key32> leaving;  // identities of the exempt leaves
  for (const RemovedLeaf& leaf : summary.removed) {
    if (!leaf.binding) continue;
    // A member that proposed its own removal leaves of its own accord;
    // whoever commits the proposal takes nobody out.
    if (std::find(summary.exempt.begin(), summary.exempt.end(), leaf.leaf) != summary.exempt.end()) {
      // Kept by identity, so a leave covers the member's other leaves in the second stage. If T
      // proposes leaf 3 and the commit also drops T's leaf 5, leaf 5 counts as explained there,
      // though it still goes through the rights check.
      leaving.push_back(leaf.binding->identity);
    } else {
      removed.push_back(leaf.binding->identity);
    }
  }
  // A banned or kicked identity may be taken out of a channel's group by
  // any member of it: otherwise it goes on reading the channel for as long
  // as nobody entitled to remove it is online.
  const std::set<Key32> kicked = state ? kicked_members(store, *state) : std::set<Key32>{};
  std::vector<Key32> beyond = removed;
  if (channel && state) {
    // Applies to channels alone; in the server's own room a kicked or banned member still needs a
    // committer with the right. If a channel commit removes the kicked T and also U, only U is
    // left for the rights check.
    std::erase_if(beyond, [&](const Key32& who) { return servers::is_banned(*state, who) || kicked.contains(who); });
  }
  // Without a known state the rights cannot be judged, so this stage is passed over and the
  // removals still need an explanation below.
  if (state && servers::committer_may_remove(*state, channel, summary.committer, summary.members_before, beyond)) {
    return CommitVerdict::refuse();
  }

  std::vector<std::pair<Key32, records::Id16>> unexplained;
  for (const RemovedLeaf& leaf : summary.removed) {
    if (leaf.leaf == summary.committer_leaf) continue;
    if (std::find(summary.exempt.begin(), summary.exempt.end(), leaf.leaf) != summary.exempt.end()) continue;
    if (!leaf.binding) continue;
    const Key32& who = leaf.binding->identity;
    if (contains(leaving, who)) continue;
    if (summary.committer && who == *summary.committer) continue;
    if (contains(pass.server_owed, who) || contains(pass.channel_owed, who)) continue;
    // An entry in the store may be outdated by a release gathered on this page and not written
    // yet, so a released identity is not excused by it. An identity owed in the pass itself was
    // already let through above, released or not.
    if (!contains(pass.release, who) && owed_stored(store, record.room, who)) continue;
    if (state && servers::is_banned(*state, who)) continue;
    if (kicked.contains(who)) continue;
    if (channel && state && !servers::can_read_channel(*state, who, record.room)) continue;
    unexplained.emplace_back(who, leaf.binding->device);
  }
  if (unexplained.empty()) return CommitVerdict::accept();
  // A channel's removals may be explained by server traffic not read yet.
  if (channel && !server_caught_up) return CommitVerdict::hold();

  bool list_missing = false;
  std::vector<Key32> unknown;
  for (const auto& [who, device] : unexplained) {
    auto entry = lists.find(who);
    if (entry == lists.end()) {
      // No entry at all means the identity has not been looked up in this map, so it is named in
      // the hold. An entry without a list, below, only sets a flag.
      unknown.push_back(who);
      continue;
    }
    if (!entry->second) {
      list_missing = true;
      continue;
    }
    // One device still on its list settles the matter at once, even when earlier identities were
    // unknown. With A missing from the map and B's device valid, the answer is refuse, not hold.
    if (entry->second->is_valid_device(device)) return CommitVerdict::refuse();
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    // Erasing repeats works only on sorted input. Two unexplained devices of A put A in twice, and
    // the hold names A once.
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    return CommitVerdict::hold(std::move(unknown));
  }
  if (list_missing) return CommitVerdict::hold();
  // Reached when every unexplained device was checked against a list that no longer carries it.
  return CommitVerdict::accept();
}

}  // namespace orv::engine
