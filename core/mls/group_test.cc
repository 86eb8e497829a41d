#include "core/mls/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

constexpr uint64_t kNow = 1'700'000'000;
const Bytes kGroupId(16, 0x42);

// Member is one device with its own storage, signer and (once it joined)
// group.
struct Member {
  std::string name;
  Storage storage;
  crypto::Ed25519KeyPair signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());
  Credential credential;
  std::optional<Group> group;

  explicit Member(std::string n) : name(std::move(n)) {
    signer = *generate_signature_key(storage);
    credential = Credential::basic(as_bytes(name));
  }
  KeyPackage key_package(Lifetime lifetime = {kNow - 3600, kNow + 5'184'000}) {
    auto bytes = create_key_package(storage, signer, credential, lifetime);
    EXPECT_TRUE(bytes.has_value());
    auto kp = validate_key_package(*bytes, kNow);
    EXPECT_TRUE(kp.has_value());
    return *kp;
  }
};

using Members = std::vector<std::unique_ptr<Member>>;

GroupConfig config() { return GroupConfig{}; }

std::unique_ptr<Member> founder(const std::string& name) {
  auto m = std::make_unique<Member>(name);
  auto g = Group::create(kGroupId, m->signer, m->credential, {kNow - 3600, kNow + 7'257'600}, config());
  EXPECT_TRUE(g.has_value());
  m->group = std::move(*g);
  return m;
}

// expect_kept_hashes_right holds the hashes a tree kept through commits to a
// whole-tree recomputation.
void expect_kept_hashes_right(const RatchetTree& tree) {
  EXPECT_EQ(tree.tree_hash(), tree.full_tree_hash());
  EXPECT_TRUE(tree.check_kept_hashes().has_value());
}

// deliver hands a commit to every member but its sender and merges it.
void deliver(const Bytes& commit, const std::vector<Member*>& to) {
  for (Member* m : to) {
    SCOPED_TRACE("deliver to " + m->name);
    auto r = m->group->process(commit);
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    ASSERT_EQ(r->kind, Received::Kind::kCommit);
    ASSERT_TRUE(m->group->merge(std::move(*r->commit)).has_value());
    expect_kept_hashes_right(m->group->tree());
  }
}

void join(Member& m, const Bytes& welcome) {
  auto j = Group::join(m.storage, welcome, config(), kNow);
  ASSERT_TRUE(j.has_value()) << error_name(j.error());
  m.group = std::move(j->group);
}

// add_and_join has founder add m in a commit of its own and merge it, and
// m join from its Welcome.
void add_and_join(Member& founder, Member& m) {
  CommitOptions add;
  add.adds = {m.key_package()};
  auto c = founder.group->commit(founder.signer, add);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(founder.group->merge_pending_commit().has_value());
  join(m, *c->welcome);
}

// check is the convergence check: one epoch, one exporter value, and every
// member opens every other member's message.
void check(const std::vector<Member*>& members) {
  ASSERT_FALSE(members.empty());
  const auto want = members[0]->group->export_secret("test", as_bytes("ctx"), 32);
  ASSERT_TRUE(want.has_value());
  for (Member* m : members) {
    SCOPED_TRACE(m->name);
    EXPECT_EQ(m->group->epoch(), members[0]->group->epoch());
    EXPECT_EQ(m->group->tree().tree_hash(), members[0]->group->tree().tree_hash());
    EXPECT_EQ(m->group->tree().tree_hash(), m->group->context().tree_hash);
    expect_kept_hashes_right(m->group->tree());
    auto got = m->group->export_secret("test", as_bytes("ctx"), 32);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
  }
  for (Member* from : members) {
    const std::string text = "hello from " + from->name;
    auto msg = from->group->encrypt_application(from->signer, as_bytes(text));
    ASSERT_TRUE(msg.has_value());
    for (Member* to : members) {
      if (to == from) continue;
      SCOPED_TRACE(from->name + " -> " + to->name);
      auto r = to->group->process(*msg);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      ASSERT_EQ(r->kind, Received::Kind::kApplication);
      EXPECT_EQ(std::string(r->application_data.begin(), r->application_data.end()), text);
      EXPECT_EQ(r->sender, from->group->own_leaf());
    }
  }
}

TEST(GroupTest, MembersAddRemoveAndLeaveAndConverge) {
  auto alice = founder("alice");
  Member bob("bob"), carol("carol"), dave("dave");

  // Alice adds Bob and Carol in one commit.
  CommitOptions add_two;
  add_two.adds = {bob.key_package(), carol.key_package()};
  auto c1 = alice->group->commit(alice->signer, add_two);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(c1->welcome.has_value());
  // The staged epoch's exporter is the exporter after the merge.
  auto staged = alice->group->pending_commit()->export_secret("test", as_bytes("ctx"), 32);
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  EXPECT_EQ(*alice->group->export_secret("test", as_bytes("ctx"), 32), *staged);
  join(bob, *c1->welcome);
  join(carol, *c1->welcome);
  check({alice.get(), &bob, &carol});

  // Carol adds Dave; then Bob removes Alice.
  CommitOptions add_dave;
  add_dave.adds = {dave.key_package()};
  auto c2 = carol.group->commit(carol.signer, add_dave);
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE(carol.group->merge_pending_commit().has_value());
  deliver(c2->commit, {alice.get(), &bob});
  join(dave, *c2->welcome);
  check({alice.get(), &bob, &carol, &dave});

  CommitOptions remove_alice;
  remove_alice.removes = {alice->group->own_leaf()};
  auto c3 = bob.group->commit(bob.signer, remove_alice);
  ASSERT_TRUE(c3.has_value());
  EXPECT_FALSE(c3->welcome.has_value());
  ASSERT_TRUE(bob.group->merge_pending_commit().has_value());
  auto seen_by_alice = alice->group->process(c3->commit);
  ASSERT_TRUE(seen_by_alice.has_value());
  ASSERT_TRUE(seen_by_alice->commit->removes_self());
  ASSERT_TRUE(alice->group->merge(std::move(*seen_by_alice->commit)).has_value());
  EXPECT_FALSE(alice->group->active());
  deliver(c3->commit, {&carol, &dave});
  check({&bob, &carol, &dave});

  // Dave leaves: his self-removal stays pending until Carol commits it.
  auto leave = dave.group->propose_leave(dave.signer);
  ASSERT_TRUE(leave.has_value());
  for (Member* m : {&bob, &carol}) {
    auto r = m->group->process(*leave);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->kind, Received::Kind::kProposal);
    m->group->store_proposal(std::move(*r->proposal));
    EXPECT_EQ(m->group->pending_removed_leaves(), std::vector<LeafIndex>{dave.group->own_leaf()});
  }
  // Dave cannot commit his own removal; a commit of his leaves it pending.
  auto own = dave.group->commit(dave.signer, {});
  ASSERT_TRUE(own.has_value());
  dave.group->clear_pending_commit();
  auto c4 = carol.group->commit(carol.signer, {});
  ASSERT_TRUE(c4.has_value());
  ASSERT_TRUE(carol.group->merge_pending_commit().has_value());
  deliver(c4->commit, {&bob});
  auto seen_by_dave = dave.group->process(c4->commit);
  ASSERT_TRUE(seen_by_dave.has_value());
  EXPECT_TRUE(seen_by_dave->commit->removes_self());
  check({&bob, &carol});
  EXPECT_EQ(bob.group->tree().occupied_leaves().size(), 2u);
}

TEST(GroupTest, PastEpochAndRatchetWindow) {
  auto alice = founder("alice");
  Member bob("bob");
  ASSERT_NO_FATAL_FAILURE(add_and_join(*alice, bob));

  // Seven messages of one epoch; Bob receives the last first, which shows
  // that the six before it were sent.
  std::vector<Bytes> msgs;
  for (int i = 0; i < 7; ++i) msgs.push_back(*alice->group->encrypt_application(alice->signer, as_bytes("m")));
  auto last = bob.group->process(msgs[6]);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->generation, 6u);
  EXPECT_EQ(last->unseen_from, 0u);
  EXPECT_FALSE(bob.group->process(msgs[0]).has_value()) << "six generations behind";
  auto behind = bob.group->process(msgs[1]);
  ASSERT_TRUE(behind.has_value()) << "five generations behind";
  EXPECT_EQ(behind->generation, 1u) << "a late one, below what was expected next";
  EXPECT_EQ(behind->unseen_from, 7u);
  auto replay = bob.group->process(msgs[1]);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), Error::kGeneration);

  // A message of epoch n-1 still opens after one commit, not after two.
  Bytes late1 = *alice->group->encrypt_application(alice->signer, as_bytes("late"));
  Bytes late2 = *alice->group->encrypt_application(alice->signer, as_bytes("later"));
  for (int round = 0; round < 2; ++round) {
    auto c = bob.group->commit(bob.signer, {});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(bob.group->merge_pending_commit().has_value());
    deliver(c->commit, {alice.get()});
    if (round == 0) {
      auto r = bob.group->process(late1);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      EXPECT_EQ(r->epoch, bob.group->epoch() - 1);
      EXPECT_EQ(r->generation, r->unseen_from) << "the next one, in its own epoch";
    }
  }
  auto too_old = bob.group->process(late2);
  ASSERT_FALSE(too_old.has_value());
  EXPECT_EQ(too_old.error(), Error::kWrongEpoch);
}

TEST(GroupTest, SnapshotRebuildsAMemberThatDecryptsTheNextMessage) {
  auto alice = founder("alice");
  Member bob("bob");
  CommitOptions add;
  add.adds = {bob.key_package()};
  auto c1 = alice->group->commit(alice->signer, add);
  ASSERT_TRUE(c1.has_value());
  // Alice saves with the commit still pending; the rebuilt copy merges it.
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  Storage rebuilt;
  rebuilt.assign(alice->storage.entries());
  auto loaded = Group::load(rebuilt, kGroupId);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  Group alice2 = std::move(**loaded);
  ASSERT_NE(alice2.pending_commit(), nullptr);
  ASSERT_TRUE(alice2.merge_pending_commit().has_value());
  auto key = load_signature_key(rebuilt, alice->signer.public_key());
  ASSERT_TRUE(key.has_value());

  join(bob, *c1->welcome);
  ASSERT_TRUE(bob.group->save(bob.storage).has_value());
  Storage bob_rebuilt;
  bob_rebuilt.assign(bob.storage.entries());
  auto bob2 = Group::load(bob_rebuilt, kGroupId);
  ASSERT_TRUE(bob2.has_value() && bob2->has_value());

  auto msg = alice2.encrypt_application(*key, as_bytes("after reload"));
  ASSERT_TRUE(msg.has_value());
  auto r = (*bob2)->process(*msg);
  ASSERT_TRUE(r.has_value()) << error_name(r.error());
  EXPECT_EQ(std::string(r->application_data.begin(), r->application_data.end()), "after reload");
  EXPECT_FALSE(Group::load(bob_rebuilt, Bytes(16, 1))->has_value()) << "no such group";
}

// changes renders the storage's changed keys as "+kind" (written) or
// "-kind" (erased), one per key, in key order.
std::vector<std::string> changes(const Storage& storage) {
  std::vector<std::string> out;
  storage.visit_changes([&](ByteView key, const ByteView* value) {
    out.push_back(std::string(value ? "+" : "-") + std::to_string(key.empty() ? 0 : key[0]));
  });
  return out;
}

size_t count_of(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

Bytes saved_whole(const Group& g) { return *g.serialize(); }

TEST(StorageTest, ChangesAreTheKeysWhoseValuesMovedSinceTheLoad) {
  const struct {
    const char* why;
    std::function<void(Storage&)> step;
    std::vector<std::string> want;  // "key=value" or "key gone"
  } cases[] = {
      {"a put of the value held changes nothing", [](Storage& s) { s.put(Bytes{1}, Bytes{0xa}); }, {}},
      {"a put of another value", [](Storage& s) { s.put(Bytes{1}, Bytes{0xb}); }, {"1=b"}},
      {"a new key", [](Storage& s) { s.put(Bytes{3}, Bytes{}); }, {"3="}},
      {"an erase of a held key", [](Storage& s) { s.erase(Bytes{2}); }, {"2 gone"}},
      {"an erase of a missing key changes nothing", [](Storage& s) { s.erase(Bytes{9}); }, {}},
      {"put then erased is gone", [](Storage& s) { s.put(Bytes{4}, Bytes{1}); s.erase(Bytes{4}); }, {"4 gone"}},
      {"erased then put back as it was still counts",
       [](Storage& s) { s.erase(Bytes{1}); s.put(Bytes{1}, Bytes{0xa}); }, {"1=a"}},
      {"assign forgets the changes",
       [](Storage& s) {
         s.put(Bytes{5}, Bytes{5});
         std::vector<std::pair<Bytes, SecretBuffer>> e;
         e.emplace_back(Bytes{6}, SecretBuffer(Bytes{6}));
         s.assign(std::move(e));
       },
       {}},
      {"replace counts what differs and what is gone",
       [](Storage& s) {
         std::vector<std::pair<Bytes, SecretBuffer>> e;
         e.emplace_back(Bytes{1}, SecretBuffer(Bytes{0xa}));
         e.emplace_back(Bytes{7}, SecretBuffer(Bytes{7}));
         s.replace(std::move(e));
       },
       {"2 gone", "7=7"}},
      {"clear_changes forgets them", [](Storage& s) { s.put(Bytes{8}, Bytes{8}); s.clear_changes(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Storage s;
    std::vector<std::pair<Bytes, SecretBuffer>> loaded;
    loaded.emplace_back(Bytes{1}, SecretBuffer(Bytes{0xa}));
    loaded.emplace_back(Bytes{2}, SecretBuffer(Bytes{0xb}));
    s.assign(std::move(loaded));
    c.step(s);
    std::vector<std::string> got;
    s.visit_changes([&](ByteView key, const ByteView* value) {
      std::string line = std::to_string(key[0]);
      if (value == nullptr) {
        line += " gone";
      } else {
        line += "=";
        for (uint8_t b : *value) line += "0123456789abcdef"[b & 15];
      }
      got.push_back(line);
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(StorageTest, ACopyAndItsOriginalChangeApart) {
  auto load = [](Storage& s) {
    std::vector<std::pair<Bytes, SecretBuffer>> e;
    e.emplace_back(Bytes{1}, SecretBuffer(Bytes{0xa}));
    e.emplace_back(Bytes{2}, SecretBuffer(Bytes{0xb}));
    s.assign(std::move(e));
  };
  auto content = [](const Storage& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s.entries())
      out.push_back(std::to_string(k[0]) + "=" + std::to_string(v.span()[0]));
    return out;
  };
  auto changes = [](const Storage& s) {
    std::vector<int> out;
    s.visit_changes([&](ByteView key, const ByteView*) { out.push_back(key[0]); });
    return out;
  };
  const std::vector<std::string> loaded = {"1=10", "2=11"};
  const struct {
    const char* why;
    std::function<void(Storage&)> step;
  } cases[] = {
      {"a put", [](Storage& s) { s.put(Bytes{1}, Bytes{0xc}); }},
      {"a new key", [](Storage& s) { s.put(Bytes{3}, Bytes{0xd}); }},
      {"an erase", [](Storage& s) { s.erase(Bytes{2}); }},
      {"a replace",
       [](Storage& s) {
         std::vector<std::pair<Bytes, SecretBuffer>> e;
         e.emplace_back(Bytes{4}, SecretBuffer(Bytes{0xe}));
         s.replace(std::move(e));
       }},
      {"an assign",
       [](Storage& s) {
         std::vector<std::pair<Bytes, SecretBuffer>> e;
         e.emplace_back(Bytes{5}, SecretBuffer(Bytes{0xf}));
         s.assign(std::move(e));
       }},
  };
  for (const auto& c : cases) {
    for (bool write_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (write_copy ? " to the copy" : " to the original"));
      Storage original;
      load(original);
      original.put(Bytes{9}, Bytes{9});  // a change made before the copy goes with it
      std::unique_ptr<Storage> copy = original.copy();
      EXPECT_EQ(content(*copy), content(original));
      EXPECT_EQ(changes(*copy), std::vector<int>{9});
      Storage& written = write_copy ? *copy : original;
      Storage& other = write_copy ? original : *copy;
      const std::vector<std::string> before = content(other);
      c.step(written);
      EXPECT_EQ(content(other), before);
      EXPECT_EQ(changes(other), std::vector<int>{9});
      EXPECT_NE(content(written), before);
    }
  }
}

TEST(GroupTest, SavedInPiecesAGroupLoadsWholeAndACommitWritesOnlyThePiecesItTouches) {
  auto alice = founder("alice");
  std::vector<std::unique_ptr<Member>> others;
  CommitOptions add;
  for (int i = 0; i < 80; ++i) {
    others.push_back(std::make_unique<Member>("m" + std::to_string(i)));
    add.adds.push_back(others.back()->key_package());
  }
  ASSERT_TRUE(alice->group->commit(alice->signer, add).has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  const size_t tree_pieces = (alice->group->tree().encoded_nodes() + kTreePieceNodes - 1) / kTreePieceNodes;
  ASSERT_GE(tree_pieces, 5u);
  const std::string piece = std::to_string(static_cast<int>(StorageKind::kTreeChunk));
  const std::string head = std::to_string(static_cast<int>(StorageKind::kGroup));

  // reload rebuilds a storage from the entries alone and loads the group.
  auto reload = [&](const Storage& from) {
    Storage rebuilt;
    rebuilt.assign(from.entries());
    auto loaded = Group::load(rebuilt, kGroupId);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    return loaded && *loaded ? saved_whole(**loaded) : Bytes{};
  };
  EXPECT_EQ(reload(alice->storage), saved_whole(*alice->group));

  // A commit adding one member, saved pending: the head and the pieces of
  // the new epoch's tree that its path and its add changed, nothing erased.
  alice->storage.clear_changes();
  Member late("late");
  CommitOptions one;
  one.adds = {late.key_package()};
  ASSERT_TRUE(alice->group->commit(alice->signer, one).has_value());
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  std::vector<std::string> pending = changes(alice->storage);
  EXPECT_EQ(count_of(pending, "+" + head), 1u);
  EXPECT_GE(count_of(pending, "+" + piece), 1u);
  EXPECT_LT(count_of(pending, "+" + piece), tree_pieces) << "a whole tree written again";
  EXPECT_EQ(pending.size(), 1 + count_of(pending, "+" + piece));
  EXPECT_EQ(reload(alice->storage), saved_whole(*alice->group)) << "pending commit included";

  // Merged: no piece is new; the pieces only the dropped epoch held go.
  alice->storage.clear_changes();
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  std::vector<std::string> merged = changes(alice->storage);
  EXPECT_EQ(count_of(merged, "+" + piece), 0u);
  EXPECT_EQ(count_of(merged, "+" + head), 1u);
  EXPECT_GE(count_of(merged, "-" + piece), 1u);
  EXPECT_EQ(reload(alice->storage), saved_whole(*alice->group));

  // Saved again unchanged: nothing moves.
  alice->storage.clear_changes();
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  EXPECT_TRUE(changes(alice->storage).empty());

  // The merged group still converges with a member that joins from it.
  auto c = alice->group->commit(alice->signer, CommitOptions{});
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  Storage rebuilt;
  rebuilt.assign(alice->storage.entries());
  EXPECT_EQ(saved_whole(**Group::load(rebuilt, kGroupId)), saved_whole(*alice->group));

  // Erased, no piece of the group is left.
  Group::erase(alice->storage, kGroupId);
  EXPECT_TRUE(alice->storage.keys_with_prefix(storage_key(StorageKind::kTreeChunk, kGroupId)).empty());
  EXPECT_FALSE(Group::load(alice->storage, kGroupId)->has_value());
}

TEST(GroupTest, AGroupSavedWholeLoadsAndAMissingPieceFailsTheLoad) {
  auto alice = founder("alice");
  Member bob("bob");
  CommitOptions add;
  add.adds = {bob.key_package()};
  ASSERT_TRUE(alice->group->commit(alice->signer, add).has_value());

  // As earlier versions saved it: the whole state under the group's key.
  Storage old;
  old.put(storage_key(StorageKind::kGroup, kGroupId), saved_whole(*alice->group));
  auto loaded = Group::load(old, kGroupId);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << error_name(loaded.error());
  EXPECT_EQ(saved_whole(**loaded), saved_whole(*alice->group));
  ASSERT_NE((*loaded)->pending_commit(), nullptr);
  // Saved again, it is in pieces and loads the same.
  ASSERT_TRUE((*loaded)->save(old).has_value());
  EXPECT_FALSE(old.keys_with_prefix(storage_key(StorageKind::kTreeChunk, kGroupId)).empty());
  EXPECT_EQ(saved_whole(**Group::load(old, kGroupId)), saved_whole(*alice->group));

  // One piece gone: the load fails rather than give another tree.
  Storage broken;
  broken.assign(old.entries());
  broken.erase(broken.keys_with_prefix(storage_key(StorageKind::kTreeChunk, kGroupId)).front());
  auto failed = Group::load(broken, kGroupId);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::kMalformed);
}

TEST(GroupTest, AOneMemberTreeIsOnePieceUnderItsHash) {
  auto alice = founder("alice");
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  // The piece is the body of the tree's list: 1 | the leaf node.
  Writer w;
  alice->group->tree().encode(w);
  Bytes list = std::move(w).release();
  Reader r(list);
  ASSERT_TRUE(r.varint().has_value());
  const Bytes piece(r.rest().begin(), r.rest().end());
  ASSERT_EQ(piece[0], 1);
  Bytes key = storage_key(StorageKind::kTreeChunk, kGroupId);
  append(key, hash(piece));
  EXPECT_EQ(alice->storage.keys_with_prefix(storage_key(StorageKind::kTreeChunk, kGroupId)), std::vector<Bytes>{key});
  auto stored = alice->storage.get(key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Bytes(stored->span().begin(), stored->span().end()), piece);
}

TEST(GroupTest, AGroupWhoseIdStartsWithAnothersKeepsItsOwnPieces) {
  Member alice("alice");
  const Bytes short_id(16, 0x42);
  Bytes long_id = short_id;
  long_id.push_back(0x01);
  std::optional<Group> a, b;
  const std::pair<const Bytes*, std::optional<Group>*> both[] = {{&short_id, &a}, {&long_id, &b}};
  for (auto [id, g] : both) {
    auto made = Group::create(*id, alice.signer, alice.credential, {kNow - 3600, kNow + 7'257'600}, config());
    ASSERT_TRUE(made.has_value());
    g->emplace(std::move(*made));
    Member other("other");
    CommitOptions add;
    add.adds = {other.key_package()};
    ASSERT_TRUE((*g)->commit(alice.signer, add).has_value());
    ASSERT_TRUE((*g)->merge_pending_commit().has_value());
    ASSERT_TRUE((*g)->save(alice.storage).has_value());
  }
  // The short id's save and erase leave the long id's pieces alone.
  ASSERT_TRUE(a->commit(alice.signer, CommitOptions{}).has_value());
  ASSERT_TRUE(a->merge_pending_commit().has_value());
  ASSERT_TRUE(a->save(alice.storage).has_value());
  Group::erase(alice.storage, short_id);
  auto loaded = Group::load(alice.storage, long_id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(saved_whole(**loaded), saved_whole(*b));
}

TEST(GroupTest, OwnCommitAndCompetingCommits) {
  auto alice = founder("alice");
  Member bob("bob"), carol("carol");
  CommitOptions add;
  add.adds = {bob.key_package(), carol.key_package()};
  auto c1 = alice->group->commit(alice->signer, add);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  join(bob, *c1->welcome);
  join(carol, *c1->welcome);

  // Bob and Carol both commit for the same epoch; Carol's wins.
  auto from_bob = bob.group->commit(bob.signer, {});
  auto from_carol = carol.group->commit(carol.signer, {});
  ASSERT_TRUE(from_bob.has_value() && from_carol.has_value());
  EXPECT_FALSE(bob.group->commit(bob.signer, {}).has_value()) << "one pending commit at a time";
  auto own = carol.group->process(from_carol->commit);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->kind, Received::Kind::kOwn);
  EXPECT_TRUE(own->own_pending_commit);
  ASSERT_TRUE(carol.group->merge_pending_commit().has_value());
  bob.group->clear_pending_commit();
  deliver(from_carol->commit, {alice.get(), &bob});
  auto late = alice->group->process(from_bob->commit);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), Error::kWrongEpoch);
  check({alice.get(), &bob, &carol});
}

TEST(GroupTest, KeyPackageValidation) {
  Member bob("bob");
  auto good = create_key_package(bob.storage, bob.signer, bob.credential, {kNow - 10, kNow + 10});
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(validate_key_package(*good, kNow).has_value());
  Bytes trailing = *good;
  trailing.push_back(0);
  EXPECT_EQ(validate_key_package(trailing, kNow).error(), Error::kMalformed);
  EXPECT_EQ(validate_key_package(*good, kNow + 11).error(), Error::kInvalid) << "expired";
  EXPECT_EQ(validate_key_package(*good, kNow - 11).error(), Error::kInvalid) << "not yet valid";
  Bytes bad_sig = *good;
  bad_sig[bad_sig.size() - 3] ^= 1;
  EXPECT_EQ(validate_key_package(bad_sig, kNow).error(), Error::kBadSignature);
  // A key package signed over a changed lifetime fails its signatures.
  KeyPackage kp = *validate_key_package(*good, kNow);
  kp.leaf_node.lifetime.not_after += 1;
  EXPECT_FALSE(validate_key_package(kp, kNow).has_value());
}

TEST(GroupTest, ALastResortPackageOpensAWelcomeOfEveryGroupItIsAddedToAndAnOrdinaryOneOnlyOne) {
  Member bob("bob");
  auto bytes = create_key_package(bob.storage, bob.signer, bob.credential, {kNow - 3600, kNow + 5'184'000},
                                  KeyPackageUse::kLastResort);
  ASSERT_TRUE(bytes.has_value());
  auto last = validate_key_package(*bytes, kNow);
  ASSERT_TRUE(last.has_value()) << "a peer takes it as it takes any package";
  EXPECT_TRUE(is_last_resort(*last));
  EXPECT_FALSE(is_last_resort(bob.key_package()));
  // The extension is in the package (type 0x000a, no data) and named in its
  // leaf's capabilities.
  ASSERT_EQ(last->extensions.size(), 1u);
  EXPECT_EQ(last->extensions[0], (Extension{0x000a, {}}));
  EXPECT_NE(std::find(last->leaf_node.capabilities.extensions.begin(), last->leaf_node.capabilities.extensions.end(),
                      uint16_t{0x000a}),
            last->leaf_node.capabilities.extensions.end());
  {
    SCOPED_TRACE("a last_resort extension that carries data is refused");
    KeyPackage odd = *last;
    odd.extensions[0].data = {0x01};
    odd.sign(bob.signer);
    EXPECT_EQ(validate_key_package(odd, kNow).error(), Error::kInvalid);
  }

  const KeyPackage once = bob.key_package();
  struct Case {
    const char* why;
    KeyPackage package;
    bool second_opens;
  };
  const Case cases[] = {
      {"last resort: both groups' Welcomes open", *last, true},
      {"ordinary: the second Welcome finds no key", once, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Bytes> welcomes;
    for (const char* name : {"alice", "carol"}) {
      auto founder_m = founder(name);
      CommitOptions add;
      add.adds = {c.package};
      auto commit = founder_m->group->commit(founder_m->signer, add);
      ASSERT_TRUE(commit.has_value());
      ASSERT_TRUE(founder_m->group->merge_pending_commit().has_value());
      welcomes.push_back(*commit->welcome);
    }
    auto first = Group::join(bob.storage, welcomes[0], config(), kNow);
    ASSERT_TRUE(first.has_value()) << error_name(first.error());
    auto second = Group::join(bob.storage, welcomes[1], config(), kNow);
    EXPECT_EQ(second.has_value(), c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(second.error(), Error::kNotFound);
    }
  }
}

TEST(GroupTest, MalformedAndForeignInputIsAnError) {
  auto alice = founder("alice");
  Member bob("bob");
  CommitOptions add;
  add.adds = {bob.key_package()};
  auto c1 = alice->group->commit(alice->signer, add);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  join(bob, *c1->welcome);
  Bytes msg = *alice->group->encrypt_application(alice->signer, as_bytes("x"));

  // Another group with the same id but other keys.
  auto stranger = founder("mallory");
  Bytes foreign = *stranger->group->encrypt_application(stranger->signer, as_bytes("x"));

  struct Case {
    const char* why;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(msg.begin(), msg.end() - 1)},
      {"trailing byte", [&] { Bytes b = msg; b.push_back(0); return b; }()},
      {"header only", Bytes(msg.begin(), msg.begin() + 4)},
      {"wrong group keys", foreign},
      {"a welcome is not a group message", *c1->welcome},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_FALSE(bob.group->process(k.input).has_value());
  }
  // A wrong epoch and a wrong group id in the framing.
  auto m = decode_all<MlsMessage>(msg);
  ASSERT_TRUE(m.has_value());
  auto& pm = std::get<PrivateMessage>(m->body);
  pm.epoch += 5;
  EXPECT_EQ(bob.group->process(*encode_one(*m)).error(), Error::kWrongEpoch);
  pm.epoch -= 5;
  pm.group_id[0] ^= 1;
  EXPECT_EQ(bob.group->process(*encode_one(*m)).error(), Error::kWrongEpoch);
  // The real message still opens: none of the above consumed its key.
  EXPECT_TRUE(bob.group->process(msg).has_value());
  // A welcome for a key package this device never made.
  Storage empty;
  EXPECT_EQ(Group::join(empty, *c1->welcome, config(), kNow).error(), Error::kNotFound);
  // Public handshake messages are refused when the group takes only private
  // ones.
  auto vectors = orv::testing::read_json("mls/messages.json");
  EXPECT_EQ(bob.group->process(testing::hx(vectors[0]["public_message_commit"])).error(), Error::kInvalid);
}

// A step of a membership history: `by` adds or removes `who`, or `who` asks
// to leave and `by` commits that request.
struct Step {
  enum class Op { kAdd, kRemove, kLeave } op;
  int by;
  int who;
};

void run_step(const Step& st, std::vector<Member*>& all, std::vector<Member*>& in_group) {
  Member& by = *all[st.by];
  Member& who = *all[st.who];
  SCOPED_TRACE(by.name + (st.op == Step::Op::kAdd ? " adds " : st.op == Step::Op::kRemove ? " removes " : " commits leave of ") +
               who.name);
  auto others = [&](std::initializer_list<Member*> skip) {
    std::vector<Member*> out;
    for (Member* m : in_group) {
      if (std::find(skip.begin(), skip.end(), m) == skip.end()) out.push_back(m);
    }
    return out;
  };
  CommitOptions opts;
  if (st.op == Step::Op::kAdd) {
    opts.adds = {who.key_package()};
  } else if (st.op == Step::Op::kRemove) {
    opts.removes = {who.group->own_leaf()};
  } else {
    auto leave = who.group->propose_leave(who.signer);
    ASSERT_TRUE(leave.has_value());
    for (Member* m : others({&who})) {
      auto r = m->group->process(*leave);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      ASSERT_EQ(r->kind, Received::Kind::kProposal);
      m->group->store_proposal(std::move(*r->proposal));
    }
  }
  auto c = by.group->commit(by.signer, opts);
  ASSERT_TRUE(c.has_value()) << error_name(c.error());
  ASSERT_TRUE(by.group->merge_pending_commit().has_value());
  if (st.op == Step::Op::kAdd) {
    ASSERT_NO_FATAL_FAILURE(deliver(c->commit, others({&by})));
    ASSERT_TRUE(c->welcome.has_value());
    ASSERT_NO_FATAL_FAILURE(join(who, *c->welcome));
    in_group.push_back(&who);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(deliver(c->commit, others({&by, &who})));
  auto seen = who.group->process(c->commit);
  ASSERT_TRUE(seen.has_value()) << error_name(seen.error());
  ASSERT_TRUE(seen->commit.has_value());
  EXPECT_TRUE(seen->commit->removes_self());
  ASSERT_TRUE(who.group->merge(std::move(*seen->commit)).has_value());
  EXPECT_FALSE(who.group->active());
  in_group.erase(std::find(in_group.begin(), in_group.end(), &who));
}

TEST(GroupTest, MembershipHistoriesInVariedOrdersConverge) {
  using Op = Step::Op;
  constexpr int A = 0, B = 1, C = 2;
  struct Case {
    const char* why;
    std::vector<Step> steps;
  } cases[] = {
      {"the founder is removed by a newcomer", {{Op::kAdd, A, B}, {Op::kAdd, A, C}, {Op::kRemove, B, A}}},
      {"a member added by a newcomer leaves", {{Op::kAdd, A, B}, {Op::kAdd, B, C}, {Op::kLeave, A, C}}},
      {"the founder leaves and is added back",
       {{Op::kAdd, A, B}, {Op::kAdd, A, C}, {Op::kLeave, C, A}, {Op::kAdd, B, A}}},
      {"a removed member rejoins into its old leaf",
       {{Op::kAdd, A, B}, {Op::kAdd, A, C}, {Op::kRemove, C, B}, {Op::kAdd, A, B}, {Op::kLeave, B, C}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    auto a = founder("alice");
    Member b("bob"), c("carol");
    std::vector<Member*> all = {a.get(), &b, &c};
    std::vector<Member*> in_group = {a.get()};
    for (const Step& st : k.steps) {
      ASSERT_NO_FATAL_FAILURE(run_step(st, all, in_group));
    }
    ASSERT_NO_FATAL_FAILURE(check(in_group));
  }
}

TEST(GroupTest, StagedCommitNamesAddedAndRemovedMembersAndPastSenders) {
  auto alice = founder("alice");
  Member bob("bob"), carol("carol"), dave("dave");
  CommitOptions add;
  add.adds = {bob.key_package(), carol.key_package()};
  auto c1 = alice->group->commit(alice->signer, add);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  join(bob, *c1->welcome);
  join(carol, *c1->welcome);
  const LeafIndex carol_leaf = carol.group->own_leaf();

  // Carol speaks, then Alice removes her and adds Dave, who takes her leaf.
  Bytes from_carol = *carol.group->encrypt_application(carol.signer, as_bytes("bye"));
  CommitOptions swap;
  swap.removes = {carol_leaf};
  swap.adds = {dave.key_package()};
  auto c2 = alice->group->commit(alice->signer, swap);
  ASSERT_TRUE(c2.has_value());
  // The pending commit keeps what it adds across a save and a reload.
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  auto reloaded = Group::load(alice->storage, kGroupId);
  ASSERT_TRUE(reloaded.has_value() && reloaded->has_value());
  const StagedCommit* own = (*reloaded)->pending_commit();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->added_members().size(), 1u);
  EXPECT_EQ(own->added_members()[0].second.credential, dave.credential);

  auto r = bob.group->process(c2->commit);
  ASSERT_TRUE(r.has_value()) << error_name(r.error());
  ASSERT_EQ(r->kind, Received::Kind::kCommit);
  ASSERT_TRUE(r->sender_leaf.has_value());
  EXPECT_EQ(r->sender_leaf->credential, alice->credential);
  const StagedCommit& staged = *r->commit;
  ASSERT_EQ(staged.added_members().size(), 1u);
  EXPECT_EQ(staged.added_members()[0].first, carol_leaf);
  EXPECT_EQ(staged.added_members()[0].second.credential, dave.credential);
  ASSERT_EQ(staged.removed_leaves().size(), 1u);
  EXPECT_EQ(staged.removed_leaves()[0].second.credential, carol.credential);
  EXPECT_FALSE(staged.removes_self());
  ASSERT_TRUE(bob.group->merge(std::move(*r->commit)).has_value());

  // Carol's message of the past epoch names Carol, although her leaf now
  // holds Dave.
  EXPECT_EQ(bob.group->tree().leaf(carol_leaf)->credential, dave.credential);
  auto late = bob.group->process(from_carol);
  ASSERT_TRUE(late.has_value()) << error_name(late.error());
  EXPECT_EQ(late->sender, carol_leaf);
  ASSERT_TRUE(late->sender_leaf.has_value());
  EXPECT_EQ(late->sender_leaf->credential, carol.credential);
}

TEST(GroupTest, ApplicationMessagesArePaddedToBlocks) {
  auto alice = founder("alice");
  auto size_of = [&](size_t n) {
    auto m = alice->group->encrypt_application(alice->signer, Bytes(n, 'x'));
    EXPECT_TRUE(m.has_value());
    return m.has_value() ? m->size() : 0;
  };
  // Lengths within one 128-byte block look alike; a longer one does not.
  EXPECT_EQ(size_of(1), size_of(40));
  EXPECT_LT(size_of(40), size_of(40 + 128));
}

TEST(GroupTest, WelcomeJoinChecksLeafLifetimesAtTheGivenTime) {
  auto alice = founder("alice");
  Member bob("bob"), carol("carol");
  CommitOptions add;
  add.adds = {bob.key_package({kNow - 3600, kNow + 100}), carol.key_package({kNow - 7200, kNow + 10'000})};
  auto c1 = alice->group->commit(alice->signer, add);
  ASSERT_TRUE(c1.has_value());
  ASSERT_TRUE(alice->group->merge_pending_commit().has_value());
  // Carol's join checks every key-package leaf of the tree at the time given.
  EXPECT_FALSE(Group::join(carol.storage, *c1->welcome, config(), kNow + 101).has_value()) << "Bob's leaf expired";
  EXPECT_FALSE(Group::join(carol.storage, *c1->welcome, config(), kNow - 3601).has_value()) << "Bob's leaf not yet valid";
  // A refused join keeps the key package, so the right time still works.
  auto j = Group::join(carol.storage, *c1->welcome, config(), kNow + 100);
  ASSERT_TRUE(j.has_value()) << error_name(j.error());
  EXPECT_EQ(j->signer, alice->group->own_leaf());
}

// A pending commit set aside is no longer pending, yet its echo is still
// told apart and merges it; it survives a save, a new commit of its epoch
// is kept beside it (at most kMaxKeptCommits, the oldest going), whichever
// is served first merges and drops the rest, and another member's commit
// of its epoch drops them all.
TEST(GroupTest, AKeptCommitMergesOnItsEchoUntilAnotherTakesItsPlace) {
  auto alice = founder("alice");
  Member bob("bob"), carol("carol");
  ASSERT_NO_FATAL_FAILURE(add_and_join(*alice, bob));

  CommitOptions add_carol;
  add_carol.adds = {carol.key_package()};
  auto kept = alice->group->commit(alice->signer, add_carol);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(alice->group->keep_pending_commit().has_value());
  EXPECT_EQ(alice->group->pending_commit(), nullptr) << "kept, not pending";
  ASSERT_NE(alice->group->kept_commit(), nullptr);
  EXPECT_FALSE(alice->group->merge_pending_commit().has_value());

  // Saved and read back, it is still the kept one.
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  auto loaded = Group::load(alice->storage, alice->group->group_id());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(saved_whole(**loaded), saved_whole(*alice->group));
  Group& again = **loaded;
  EXPECT_EQ(again.pending_commit(), nullptr);
  ASSERT_NE(again.kept_commit(), nullptr);

  auto echo = again.process(kept->commit);
  ASSERT_TRUE(echo.has_value()) << error_name(echo.error());
  EXPECT_EQ(echo->kind, Received::Kind::kOwn);
  EXPECT_FALSE(echo->own_pending_commit);
  EXPECT_TRUE(echo->own_kept_commit);
  const uint64_t epoch = again.epoch();
  ASSERT_TRUE(again.merge_kept_commit(kept->commit).has_value());
  EXPECT_EQ(again.epoch(), epoch + 1);
  EXPECT_EQ(again.kept_commit(), nullptr);
  *alice->group = std::move(again);
  deliver(kept->commit, {&bob});
  join(carol, *kept->welcome);
  check({alice.get(), &bob, &carol});

  // Commits given up on one after another at one epoch are all kept, past
  // the bound the oldest going; the pending one beside them too. Saved and
  // read back, they are the same.
  std::vector<Bytes> given_up;
  for (size_t i = 0; i < kMaxKeptCommits + 1; ++i) {
    auto made = alice->group->commit(alice->signer, {});
    ASSERT_TRUE(made.has_value()) << "kept commits do not block a new one";
    given_up.push_back(made->commit);
    const std::optional<Bytes> dropped = alice->group->keep_pending_commit();
    EXPECT_EQ(dropped.has_value(), i == kMaxKeptCommits);
    if (dropped) {
      EXPECT_EQ(*dropped, given_up.front());
    }
  }
  auto pending = alice->group->commit(alice->signer, {});
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(alice->group->kept_commits().size(), kMaxKeptCommits);
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  auto reloaded = Group::load(alice->storage, alice->group->group_id());
  ASSERT_TRUE(reloaded.has_value() && reloaded->has_value());
  EXPECT_EQ(saved_whole(**reloaded), saved_whole(*alice->group));
  EXPECT_EQ((*reloaded)->kept_commits().size(), kMaxKeptCommits);
  EXPECT_NE((*reloaded)->pending_commit(), nullptr);
  auto oldest = alice->group->process(given_up.front());
  ASSERT_TRUE(oldest.has_value());
  EXPECT_FALSE(oldest->own_pending_commit || oldest->own_kept_commit) << "past the bound";
  auto pending_echo = alice->group->process(pending->commit);
  ASSERT_TRUE(pending_echo.has_value());
  EXPECT_TRUE(pending_echo->own_pending_commit);
  EXPECT_FALSE(pending_echo->own_kept_commit);
  // The second kept is served first: it merges, and the rest go.
  const Bytes& served = given_up[2];
  auto middle = alice->group->process(served);
  ASSERT_TRUE(middle.has_value());
  EXPECT_TRUE(middle->own_kept_commit);
  ASSERT_TRUE(alice->group->merge_kept_commit(served).has_value());
  EXPECT_TRUE(alice->group->kept_commits().empty());
  EXPECT_EQ(alice->group->pending_commit(), nullptr);
  deliver(served, {&bob, &carol});
  check({alice.get(), &bob, &carol});

  // Kept again, it goes when another member's commit of its epoch merges.
  ASSERT_TRUE(alice->group->commit(alice->signer, {}).has_value());
  alice->group->keep_pending_commit();
  auto from_bob = bob.group->commit(bob.signer, {});
  ASSERT_TRUE(from_bob.has_value());
  ASSERT_TRUE(bob.group->merge_pending_commit().has_value());
  deliver(from_bob->commit, {alice.get(), &carol});
  EXPECT_EQ(alice->group->kept_commit(), nullptr);
  check({alice.get(), &bob, &carol});
}

TEST(GroupTest, OwnMessagesComeBackAsOwnAndErasedGroupsAreGone) {
  auto alice = founder("alice");
  Member bob("bob");
  ASSERT_NO_FATAL_FAILURE(add_and_join(*alice, bob));

  // Alice's own message comes back from the stream after Bob's commit moved
  // the group on: it is hers, in this epoch and in the one before.
  Bytes mine = *alice->group->encrypt_application(alice->signer, as_bytes("mine"));
  auto now = alice->group->process(mine);
  ASSERT_TRUE(now.has_value()) << error_name(now.error());
  EXPECT_EQ(now->kind, Received::Kind::kOwn);
  EXPECT_FALSE(now->own_pending_commit);
  auto c2 = bob.group->commit(bob.signer, {});
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE(bob.group->merge_pending_commit().has_value());
  deliver(c2->commit, {alice.get()});
  auto past = alice->group->process(mine);
  ASSERT_TRUE(past.has_value()) << error_name(past.error());
  EXPECT_EQ(past->kind, Received::Kind::kOwn);
  EXPECT_EQ(past->epoch, alice->group->epoch() - 1);

  // Erasing a saved group leaves nothing of it behind.
  const size_t before = alice->storage.size();
  ASSERT_TRUE(alice->group->save(alice->storage).has_value());
  ASSERT_TRUE(Group::load(alice->storage, kGroupId)->has_value());
  Group::erase(alice->storage, kGroupId);
  EXPECT_FALSE(Group::load(alice->storage, kGroupId)->has_value());
  EXPECT_EQ(alice->storage.size(), before);
}

}  // namespace
}  // namespace orv::mls
