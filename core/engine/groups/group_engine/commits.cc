#include "core/engine/groups/group_engine/commits.h"

#include <algorithm>
#include <array>

#include "core/crypto/blake3.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/mls/key_package.h"
#include "core/records/group.h"
#include "core/relay/records_groups.h"

namespace orv::engine {

namespace {

Result<SecretArray<32>, CommitError> exported(Result<SecretBuffer, mls::Error> r) {
  if (!r || r->size() != 32) return Err(CommitError::kFailed);
  return SecretArray<32>::from(r->span());
}

bool operational(const mls::Group& group) { return group.active() && group.pending_commit() == nullptr; }

Result<CommitOutcome, CommitError> commit_with(mls::Group& group, const MlsDevice& device,
                                               const mls::CommitOptions& options) {
  if (!operational(group)) return Err(CommitError::kFailed);
  auto out = group.commit(device.signer, options);
  if (!out) return Err(CommitError::kFailed);
  return finish_commit(group, std::move(out).value());
}

Bytes outbox_key(const records::Id16& room, const records::Key32& recipient) {
  Bytes key(room.begin(), room.end());
  key.insert(key.end(), recipient.begin(), recipient.end());
  return key;
}

}  // namespace

records::EngineError commit_error_to_engine(CommitError e) {
  return e == CommitError::kNoLeafMatched ? EngineError::invalid_input(kNothingToDo) : EngineError::crypto();
}

Result<EpochSecrets, CommitError> group_epoch_keys(const mls::Group& group) {
  if (!group.active()) return Err(CommitError::kFailed);
  const Bytes& id = group.group_id();
  SecretArray<32> post = ORV_TRY(exported(group.export_secret(kGroupPostLabel, id, 32)));
  SecretArray<32> read = ORV_TRY(exported(group.export_secret(kGroupReadLabel, id, 32)));
  return EpochSecrets{std::move(post), std::move(read)};
}

Result<CommitOutcome, CommitError> finish_commit(const mls::Group& group, mls::CommitOutput output) {
  const mls::StagedCommit* staged = group.pending_commit();
  if (staged == nullptr || staged->removes_self()) return Err(CommitError::kFailed);
  // The relay must learn the next epoch's tokens, so the secrets come from
  // the staged epoch, under the group's id as context.
  const Bytes& id = group.group_id();
  SecretArray<32> post = ORV_TRY(exported(staged->export_secret(kGroupPostLabel, id, 32)));
  SecretArray<32> read = ORV_TRY(exported(staged->export_secret(kGroupReadLabel, id, 32)));
  return CommitOutcome{std::move(output.commit), std::move(output.welcome),
                       EpochSecrets{std::move(post), std::move(read)}};
}

namespace {

// commit_with_welcome commits options that add members: a commit that
// brings them no Welcome would leave them leaves and nothing to join by.
Result<CommitOutcome, CommitError> commit_with_welcome(mls::Group& group, const MlsDevice& device,
                                                       const mls::CommitOptions& options) {
  if (options.adds.empty()) return Err(CommitError::kFailed);
  auto outcome = ORV_TRY(commit_with(group, device, options));
  if (!outcome.welcome) {
    group.clear_pending_commit();
    return Err(CommitError::kFailed);
  }
  return outcome;
}

}  // namespace

Result<CommitOutcome, CommitError> commit_add_members(mls::Group& group, const MlsDevice& device,
                                                      const std::vector<ClaimedPackage>& packages,
                                                      uint64_t now_seconds) {
  mls::CommitOptions options;
  for (const ClaimedPackage& p : packages) {
    auto kp = mls::validate_key_package(p.key_package, now_seconds);
    if (!kp) return Err(CommitError::kFailed);
    // A relay could hand out another identity's package for the one asked
    // for; such a package would bring a stranger in under a friend's name.
    auto binding = check_leaf_credential(kp->leaf_node);
    if (!binding || binding->identity != p.identity) return Err(CommitError::kFailed);
    options.adds.push_back(std::move(kp).value());
  }
  return commit_with_welcome(group, device, options);
}

Result<CommitOutcome, CommitError> commit_remove_members(mls::Group& group, const MlsDevice& device,
                                                         const std::vector<records::Key32>& identities) {
  if (!operational(group)) return Err(CommitError::kFailed);
  mls::CommitOptions options;
  for (const MemberLeaf& m : member_leaves(group)) {
    if (m.leaf == group.own_leaf()) continue;
    if (std::find(identities.begin(), identities.end(), m.binding.identity) != identities.end()) {
      options.removes.push_back(m.leaf);
    }
  }
  if (options.removes.empty()) return Err(CommitError::kFailed);
  return commit_with(group, device, options);
}

Result<CommitOutcome, CommitError> commit_leaf_removal(mls::Group& group, const MlsDevice& device,
                                                       const std::vector<Bytes>& credentials) {
  if (!operational(group)) return Err(CommitError::kFailed);
  mls::CommitOptions options;
  const mls::RatchetTree& tree = group.tree();
  for (mls::LeafIndex l : tree.occupied_leaves()) {
    if (l == group.own_leaf()) continue;
    const mls::LeafNode* leaf = tree.leaf(l);
    if (leaf == nullptr) continue;
    if (std::find(credentials.begin(), credentials.end(), leaf->credential.identity) != credentials.end()) {
      options.removes.push_back(l);
    }
  }
  if (options.removes.empty()) return Err(CommitError::kNoLeafMatched);
  return commit_with(group, device, options);
}

Result<CommitOutcome, CommitError> commit_replace_device_leaves(mls::Group& group, const MlsDevice& device,
                                                                const records::Key32& identity,
                                                                const std::vector<records::Id16>& devices,
                                                                const std::vector<ClaimedPackage>& packages,
                                                                uint64_t now_seconds) {
  if (!operational(group)) return Err(CommitError::kFailed);
  auto named = [&devices](const records::Id16& d) {
    return std::find(devices.begin(), devices.end(), d) != devices.end();
  };
  mls::CommitOptions options;
  for (const MemberLeaf& m : member_leaves(group)) {
    if (m.leaf == group.own_leaf()) continue;
    if (m.binding.identity == identity && named(m.binding.device)) options.removes.push_back(m.leaf);
  }
  if (options.removes.empty()) return Err(CommitError::kNoLeafMatched);
  std::vector<records::Id16> taken;
  for (const ClaimedPackage& p : packages) {
    auto kp = mls::validate_key_package(p.key_package, now_seconds);
    if (!kp) continue;
    auto binding = check_leaf_credential(kp->leaf_node);
    if (!binding || binding->identity != identity || !named(binding->device)) continue;
    // One leaf per device.
    if (std::find(taken.begin(), taken.end(), binding->device) != taken.end()) continue;
    taken.push_back(binding->device);
    options.adds.push_back(std::move(kp).value());
  }
  return commit_with_welcome(group, device, options);
}

Result<CommitOutcome, CommitError> commit_pending_changes(mls::Group& group, const MlsDevice& device) {
  return commit_with(group, device, mls::CommitOptions{});
}

Bytes kept_welcome_key(const records::Id16& room, ByteView commit) {
  Bytes key(room.begin(), room.end());
  const std::array<uint8_t, 32> digest = crypto::blake3(commit);
  key.insert(key.end(), digest.begin(), digest.end());
  return key;
}

namespace {

bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// newest_own_commit is the message of group's newest own commit: the
// pending one, else the newest kept; empty when none is held.
ByteView newest_own_commit(const mls::Group& group) {
  if (group.pending_commit() != nullptr) return group.pending_commit()->message();
  if (group.kept_commit() != nullptr) return group.kept_commit()->message();
  return {};
}

}  // namespace

Bytes own_welcome_key(const records::Id16& room, const mls::Group& group, ByteView commit) {
  if (same_bytes(commit, newest_own_commit(group))) return Bytes(room.begin(), room.end());
  return kept_welcome_key(room, commit);
}

std::vector<Bytes> own_welcome_keys(const records::Id16& room, const mls::Group& group, ByteView except) {
  std::vector<Bytes> keys;
  auto add = [&](ByteView commit) {
    if (!except.empty() && same_bytes(commit, except)) return;
    keys.push_back(own_welcome_key(room, group, commit));
  };
  for (const mls::StagedCommit& k : group.kept_commits()) add(k.message());
  if (group.pending_commit() != nullptr) add(group.pending_commit()->message());
  return keys;
}

void drop_welcome_rows(const records::Id16& room, const std::vector<Bytes>& keys, storage::WriteBatch& batch) {
  for (const Bytes& key : keys) {
    if (same_bytes(key, room)) {
      batch.add_put(kPendingWelcomeNs, room, Bytes{});
    } else {
      batch.add_delete(kPendingWelcomeNs, key);
    }
  }
}

Result<void, records::EngineError> release_pending_to_outbox(UnlockedSession& session, const GroupRecord& record,
                                                             uint64_t cursor, storage::WriteBatch& batch,
                                                             std::span<const records::Key32> withheld,
                                                             ByteView row) {
  storage::Store& store = *session.identity().store;
  const Bytes key = row.empty() ? Bytes(record.room.begin(), record.room.end()) : Bytes(row.begin(), row.end());
  auto read = store.kv_get(kPendingWelcomeNs, key);
  if (!read && read.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(read.error()));
  if (read && (!*read || (*read)->empty())) {
    // A kept commit's row that holds nothing goes with the merge.
    if (!row.empty()) drop_welcome_rows(record.room, {key}, batch);
    return Ok();
  }
  std::optional<records::PendingWelcome> pending;
  if (read) {
    auto decoded = records::PendingWelcome::from_versioned((*read)->span());
    if (decoded) {
      pending = std::move(decoded).value();
    } else {
      store.note_damage();
    }
  }
  if (!pending) {
    // Damaged (counted by the store when it did not open): the Welcome and
    // whom it was for are lost, and nobody can make it again. The row goes
    // with the merged commit, which stands without it; the members it added
    // hold leaves they cannot join by, and the commit's members can take
    // them out and add them again.
    drop_welcome_rows(record.room, {key}, batch);
    return Ok();
  }
  for (const records::Key32& recipient : pending->recipients) {
    if (std::find(withheld.begin(), withheld.end(), recipient) != withheld.end()) continue;
    records::OutboxItem item;
    item.room_id = record.room;
    item.second_id = record.relay_group;
    item.kind = record.kind;
    item.name = record.name;
    item.counter_a = record.commit_count;
    item.counter_b = cursor;
    item.message = pending->message;
    batch.add_put(kOutboxNs, outbox_key(record.room, recipient), item.to_versioned());
  }
  drop_welcome_rows(record.room, {key}, batch);
  return Ok();
}

namespace {

// store_handle adds the group and the MLS state to the batch.
Result<void, records::EngineError> add_group_state(Engine& engine, GroupHandle& h, storage::WriteBatch& batch) {
  if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
  return save_mls_state(engine, h.context, batch);
}

Result<void, records::EngineError> commit(UnlockedSession& session, const storage::WriteBatch& batch) {
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

// undo_pending gives up the group's pending commit: it is never sent
// again, and the change is answered as not made. The relay's word that it
// took nothing is a hint only, so the commit is kept aside with its
// Welcome (mls-pending[room] stays, as it is still the newest): should its
// echo come back after all, as it would to every other member of a relay
// that stored it, the stream merges it as this device's own and releases
// the Welcome (take_own). A commit made here next at the same epoch is
// kept beside it, since a relay that lies twice may serve either: the
// first of them served lands, the rest go with their Welcomes, as they go
// when any other commit merges; nothing but its echo can land one. At
// most mls::kMaxKeptCommits are kept, the oldest going past it with its
// Welcome: served after that, it could no longer be merged here, and this
// device would stay in the epoch it left until it is added again. So with
// the bound reached no further commit is made at the epoch
// (run_group_commit): a relay that denies every commit of it only holds
// this device's changes back until it serves one of them or another
// member's commit moves the epoch on. The bound holds every attempt of two
// changes the relay refuses in a row.
static_assert(mls::kMaxKeptCommits >= 2 * kCommitAttempts);
Result<void, records::EngineError> undo_pending(Engine& engine, UnlockedSession& session, GroupHandle& h) {
  const std::optional<Bytes> dropped = h.group.keep_pending_commit();
  storage::WriteBatch batch;
  ORV_TRY(add_group_state(engine, h, batch));
  // Past the bound the oldest kept commit goes, with its Welcome: should
  // the relay serve it after all, this device cannot merge it.
  if (dropped) batch.add_delete(kPendingWelcomeNs, kept_welcome_key(h.record.room, *dropped));
  return commit(session, batch);
}

// stored_nothing tells whether a refusal of a commit post proves that the
// relay took nothing: Unauthorized, as it knows no such post key and so
// holds no group stream the commit could have gone into. Conflict proves
// nothing: a relay may store the commit and answer Conflict all the same,
// and serve it back later to a device that, had it dropped the commit,
// could no longer merge it and would sit in an epoch every other member
// has left.
bool stored_nothing(const relay::RelayFailure& f) {
  return f.kind == relay::RelayFailureKind::kRefused && f.code == records::RelayErrorCode::kUnauthorized;
}

bool is_conflict(const relay::RelayFailure& f) {
  return f.kind == relay::RelayFailureKind::kRefused && f.code == records::RelayErrorCode::kConflict;
}

// answered tells whether the relay replied with a status, so that its
// handling of the request is over: what it kept is in the stream by now.
// Without a reply the request may still be on its way.
bool answered(const relay::RelayFailure& f) {
  return f.kind == relay::RelayFailureKind::kRefused || f.kind == relay::RelayFailureKind::kUnexpectedStatus;
}

// settle_unclear_post reads the stream after a post of the pending commit
// that neither succeeded nor proved that nothing was stored: served back,
// the commit is merged and the change made (true). Otherwise it stays
// pending, never dropped for not being served: a relay that answered 503
// may have kept it and still leave it out of this device's reads while
// serving it to every other member, who then move on to its epoch. With
// `send_again`, after a reply from the relay and a read to the stream's
// end without it, it is sent again as it was (settle_pending_commit): a
// copy the relay holds already is refused as stale, and one it never
// stored is stored now (true once it came back). The error is the one the
// caller returns: the failure given, or the copy's refusal when that drops
// the commit (Unauthorized). `earlier_change` and `landed` as for
// settle_pending_commit.
Result<bool, records::EngineError> settle_unclear_post(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, const relay::RelayFailure& f,
                                                       bool send_again, std::vector<EngineEvent>& events,
                                                       std::stop_token stop, bool earlier_change, Bytes* landed) {
  auto read = read_for_own_commit(engine, session, room, events, stop, earlier_change);
  if (read && read->seen) {
    if (landed != nullptr) *landed = std::move(read->landed);
    return true;
  }
  if (!read || !read->at_end || !answered(f) || !send_again) return Err(engine_error_from_relay(f));
  auto again = settle_pending_commit(engine, session, room, events, stop, false, landed);
  if (again && *again) return true;
  if (!again && again.error() == EngineError::relay(records::RelayErrorCode::kUnauthorized)) {
    return Err(again.error());
  }
  return Err(engine_error_from_relay(f));
}

// relay_lacks_pending_epoch reads the stream once from the cursor under
// the read secret of the epoch the pending commit leads to. The relay
// learns that epoch's tokens from the commit alone (another member's
// commit of the same epoch brings its own), so a read it refuses as
// Unauthorized is its word that it took no such commit: another member's
// commit took the epoch, or none did and this one was never stored. Any
// other answer, a page included, proves nothing: the page is not worked.
Result<bool, records::EngineError> relay_lacks_pending_epoch(Engine& engine, GroupHandle& h, std::stop_token stop) {
  const mls::StagedCommit* pending = h.group.pending_commit();
  if (pending == nullptr) return false;
  auto next_read = exported(pending->export_secret(kGroupReadLabel, h.group.group_id(), 32));
  if (!next_read) return Err(EngineError::crypto());
  auto page = engine.relay().get_group_messages(stop, h.record.relay_group, next_read->span(), h.record.cursor);
  return !page && stored_nothing(page.error());
}

// drop_unlanded_commit gives up the pending commit of a post the relay
// answered once the relay says it holds no epoch made by it: this device
// never sends it again, and only its echo, should the relay serve it after
// all, can still land it (undo_pending). An earlier change's is told as not made, by the
// members it would have added and removed; the caller's own is its
// caller's to answer. True when dropped.
Result<bool, records::EngineError> drop_unlanded_commit(Engine& engine, UnlockedSession& session,
                                                        const records::Id16& room, std::vector<EngineEvent>& events,
                                                        std::stop_token stop, bool earlier_change) {
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  if (!ORV_TRY(relay_lacks_pending_epoch(engine, h, stop))) return false;
  std::vector<records::Key32> added = sorted_identities(h.group.pending_commit()->added_members());
  std::vector<records::Key32> removed = sorted_identities(h.group.pending_commit()->removed_leaves());
  ORV_TRY(undo_pending(engine, session, h));
  if (earlier_change && (!added.empty() || !removed.empty())) {
    events.push_back(event::GroupMembersChanged{room, std::move(added), std::move(removed), false});
  }
  return true;
}

}  // namespace

Result<bool, records::EngineError> settle_pending_commit(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, std::vector<EngineEvent>& events,
                                                         std::stop_token stop, bool earlier_change, Bytes* landed) {
  {
    GroupHandle h = ORV_TRY(open_group(engine, session, room));
    // The stream is read first with commits given up on kept: an echo
    // served by now lands one of them before another is made beside them.
    if (h.group.pending_commit() == nullptr && h.group.kept_commit() != nullptr) {
      return catch_up_to_own_commit(engine, session, room, events, stop, earlier_change, landed);
    }
    if (h.group.pending_commit() == nullptr) return false;
  }
  // Its echo, or another member's commit of its epoch (whose merge drops
  // it), may be in the stream by now.
  if (ORV_TRY(catch_up_to_own_commit(engine, session, room, events, stop, earlier_change, landed))) return true;
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  const mls::StagedCommit* pending = h.group.pending_commit();
  if (pending == nullptr) return false;
  // Sent again as it was, never made anew: the relay takes one commit per
  // epoch, so a copy it holds already is refused as stale, and one it never
  // stored is stored now. Dropped unseen, a commit the relay holds would
  // come back to a device that can no longer merge it, and leave it in an
  // epoch every other member has left.
  auto current = group_epoch_keys(h.group);
  if (!current) return Err(EngineError::crypto());
  const Bytes& id = h.group.group_id();
  auto next_post = exported(pending->export_secret(kGroupPostLabel, id, 32));
  auto next_read = exported(pending->export_secret(kGroupReadLabel, id, 32));
  if (!next_post || !next_read) return Err(EngineError::crypto());
  relay::GroupCommit post;
  post.epoch = h.record.commit_count;
  post.post_token = records::derive_bearer_token(next_post->span());
  post.read_token = records::derive_bearer_token(next_read->span());
  post.commit = pending->message();
  auto receipt = engine.relay().post_group_commit(stop, h.record.relay_group, current->post.span(), post);
  if (!receipt) {
    const relay::RelayFailure& f = receipt.error();
    if (stored_nothing(f)) ORV_TRY(undo_pending(engine, session, h));
    if (stored_nothing(f)) return Err(engine_error_from_relay(f));
    // Conflict: the relay's group is past this epoch, by this commit or by
    // one the stream is still to serve. Which one the relay says by the
    // epoch's read key: another's, and this commit is given up; this one,
    // and it comes back in a catch-up.
    if (is_conflict(f)) {
      if (ORV_TRY(drop_unlanded_commit(engine, session, room, events, stop, earlier_change))) return false;
      return Err(engine_error_from_relay(f));
    }
    return settle_unclear_post(engine, session, room, f, /*send_again=*/false, events, stop, earlier_change, landed);
  }
  if (ORV_TRY(catch_up_to_own_commit(engine, session, room, events, stop, earlier_change, landed))) return true;
  // Taken, by the relay's word, yet read to the stream's end without it:
  // the read key of its epoch says whether the relay holds it at all.
  if (ORV_TRY(drop_unlanded_commit(engine, session, room, events, stop, earlier_change))) return false;
  return Err(EngineError::relay(records::RelayErrorCode::kConflict));
}

Result<void, records::EngineError> run_group_commit(Engine& engine, UnlockedSession& session,
                                                    const records::Id16& room,
                                                    const std::vector<records::Key32>& recipients,
                                                    const MakeCommit& make, std::vector<EngineEvent>& events,
                                                    std::stop_token stop, Bytes* landed_instead) {
  const bool earlier = ORV_TRY(settle_pending_commit(engine, session, room, events, stop));
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  if (h.group.pending_commit() != nullptr) return Err(EngineError::relay(records::RelayErrorCode::kConflict));
  // Another commit given up on would push the oldest kept one out, which
  // the relay may still serve to everyone else (undo_pending).
  if (h.group.kept_commits().size() >= mls::kMaxKeptCommits) {
    return Err(EngineError::relay(records::RelayErrorCode::kConflict));
  }
  auto made = make(h);
  // An earlier attempt's commit that has just come back may have made this
  // very change: a retry then finds nothing left to do, and is done.
  if (!made && earlier && made.error() == CommitError::kNoLeafMatched) return Ok();
  if (!made) return Err(commit_error_to_engine(made.error()));
  CommitOutcome outcome = std::move(made).value();
  auto current = group_epoch_keys(h.group);
  if (!current) return Err(EngineError::crypto());

  {
    storage::WriteBatch batch;
    ORV_TRY(add_group_state(engine, h, batch));
    // The newest kept commit's Welcome leaves the room's row for one of its
    // own: the row is this commit's now.
    if (const mls::StagedCommit* kept = h.group.kept_commit()) {
      auto held = session.identity().store->kv_get(kPendingWelcomeNs, room);
      if (!held && held.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(held.error()));
      // A row that does not open (counted by the store) leaves the kept
      // commit without a Welcome, as it would have been at its merge.
      if (!held) {
        batch.add_put(kPendingWelcomeNs, kept_welcome_key(room, kept->message()), Bytes{});
      } else if (*held && !(*held)->empty()) {
        batch.add_put(kPendingWelcomeNs, kept_welcome_key(room, kept->message()), std::move(**held));
      }
    }
    if (outcome.welcome) {
      records::PendingWelcome pending{recipients, *outcome.welcome};
      batch.add_put(kPendingWelcomeNs, room, pending.to_versioned());
    } else {
      batch.add_put(kPendingWelcomeNs, room, Bytes{});
    }
    ORV_TRY(commit(session, batch));
  }

  relay::GroupCommit post;
  post.epoch = h.record.commit_count;
  post.post_token = records::derive_bearer_token(outcome.next.post.span());
  post.read_token = records::derive_bearer_token(outcome.next.read.span());
  post.commit = outcome.commit;
  auto receipt = engine.relay().post_group_commit(stop, h.record.relay_group, current->post.span(), post);
  if (!receipt) {
    // Only Unauthorized, or Conflict from a relay that says it holds no
    // epoch made by the commit, undoes it. Any other Conflict keeps it
    // pending, as an unclear answer does: the next catch-up settles it
    // either way, its echo merging it, or another member's commit of its
    // epoch (the honest reason for a Conflict) replacing it, after which
    // the next attempt commits anew on top.
    const relay::RelayFailure& f = receipt.error();
    if (stored_nothing(f)) {
      ORV_TRY(undo_pending(engine, session, h));
      return Err(engine_error_from_relay(f));
    }
    // A relay that holds no epoch made by it says it never took it: given
    // up, the next attempt commits anew, and this one lands only if its
    // echo is served after all, told then as made.
    if (is_conflict(f)) {
      ORV_TRY(drop_unlanded_commit(engine, session, room, events, stop, /*earlier_change=*/false));
      return Err(engine_error_from_relay(f));
    }
    // Any other answer says nothing of what the relay kept; the stream
    // does, so the caller is told what the change became whenever it can.
    // A kept commit of the epoch served instead drops this one: the change
    // is still to be made.
    Bytes landed;
    ORV_TRY(settle_unclear_post(engine, session, room, f, /*send_again=*/true, events, stop, false, &landed));
    if (landed == outcome.commit) return Ok();
    if (landed_instead != nullptr) *landed_instead = std::move(landed);
    return Err(EngineError::relay(records::RelayErrorCode::kConflict));
  }

  // "Accepted" is the relay's word only: merged on it, a commit the relay
  // then never stored would leave this device alone in an epoch nobody
  // else reaches. The commit stays pending until it comes back in the
  // stream, where the echo merges it and releases the Welcome at its
  // position (and a server's rules judge this device's additions as they
  // judge anyone's). Posts meanwhile are sealed in the epoch the others are
  // still in.
  // A kept commit of the epoch served first lands in its place (the relay
  // serves one commit per epoch to every member), and this one goes: the
  // change is still to be made.
  Bytes landed;
  const bool seen = ORV_TRY(catch_up_to_own_commit(engine, session, room, events, stop, false, &landed));
  if (seen && landed == outcome.commit) return Ok();
  if (seen && landed_instead != nullptr) *landed_instead = std::move(landed);
  return Err(EngineError::relay(records::RelayErrorCode::kConflict));
}

Result<void, records::EngineError> run_group_commit(Engine& engine, UnlockedSession& session,
                                                    const records::Id16& room,
                                                    const std::vector<records::Key32>& recipients,
                                                    const MakeCommit& make, std::stop_token stop) {
  std::vector<EngineEvent> events;
  return run_group_commit(engine, session, room, recipients, make, events, stop);
}

}  // namespace orv::engine
