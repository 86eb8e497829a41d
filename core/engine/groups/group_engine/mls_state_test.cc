// The device's MLS state in a real store: its entries and what a save
// writes, the earlier versions' provider snapshot, the device credential
// and its check, member identities, opened groups and key packages.
#include "core/engine/groups/group_engine/mls_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;

// Most significant byte first: i = 0 takes the shift of 56 bits and i = 7 none, so 5 becomes seven
// zero bytes and then 05. This is the u64be form in which a snapshot holds its count and both
// lengths of an entry.
Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return b;
}

// Joins the parts in the order given, so a test can spell out a snapshot field by field without
// going through write_provider_snapshot, the function under test.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A device outside any engine: its identity key, device id and context.
struct Member {
  // The identity key signs the leaf binding; the MLS signer inside the context is a separate key,
  // which create_mls_device makes.
  crypto::Ed25519KeyPair identity = *crypto::Ed25519KeyPair::generate();
  Id16 device{};
  MlsContext context;

  // device_byte becomes the first byte of the device id and the other fifteen stay zero. Passing
  // same_identity clones that key, which gives a second device of one identity; without it each
  // call makes a new random identity. The context has no store, so it can build groups and key
  // packages but save_mls_state would answer Storage for it.
  static Member make(uint8_t device_byte, const crypto::Ed25519KeyPair* same_identity = nullptr) {
    auto storage = std::make_unique<mls::Storage>();
    crypto::Ed25519KeyPair id = same_identity ? same_identity->clone() : *crypto::Ed25519KeyPair::generate();
    Id16 device{device_byte};
    // This has to come before the moves below: it signs with id and puts the new signer into
    // storage, and both are handed over to the Member in the return.
    MlsDevice d = *create_mls_device(*storage, id, device);
    return Member{std::move(id), device,
                  MlsContext{std::move(storage), std::move(d), nullptr, {}, false, nullptr}};
  }
  Key32 key() const { return identity.public_key(); }
};

TEST(ProviderSnapshot, RefusesEveryBadLayout) {
  // Each layout breaks one rule. In the value case the lengths are 1 and 3 but only 3 bytes
  // follow: the key takes one and leaves 2 for a value of 3. The lengths of 2^64-1 are there
  // because a sum such as 2^64-1 + 1 wraps to 0 and would seem to fit, whereas a comparison with
  // the bytes left refuses them.
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"seven bytes", Bytes(7, 0)},
      {"count past the entries", be64(1)},
      {"key length past the end", cat({be64(1), be64(5), be64(0), Bytes(4, 1)})},
      {"value length past the end", cat({be64(1), be64(1), be64(3), Bytes(3, 1)})},
      {"2^64-1 key length", cat({be64(1), be64(UINT64_MAX), be64(0), Bytes(1, 1)})},
      {"2^64-1 value length", cat({be64(1), be64(0), be64(UINT64_MAX), Bytes(1, 1)})},
      {"trailing byte", cat({be64(1), be64(1), be64(1), Bytes{7, 8}, Bytes{0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = read_provider_snapshot(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), EngineError::store_damaged());

    // A fresh world for each case, so that the damage count below starts at zero and must be
    // exactly the one this snapshot adds.
    EngineWorld w;
    w.unlock();
    ASSERT_TRUE(w.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_put(kMlsNs, as_bytes(kMlsProviderKey), c.bytes);
    }));
    // The stored snapshot has to make the load fail. Taking it for an empty state would lead to a
    // new device and, at the next save, to the loss of whatever the old state held.
    auto loaded = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), EngineError::store_damaged()) << "damage on this device, never the disk-space error";
    EXPECT_EQ(w.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 1u);
  }
}

TEST(ProviderSnapshot, BytesDependOnContentAloneAndRoundTrip) {
  // With no entries only the count remains, eight zero bytes, and those bytes parse back to a
  // storage of size 0 and not to an error.
  mls::Storage empty;
  const SecretBuffer none = write_provider_snapshot(empty);
  EXPECT_EQ(Bytes(none.span().begin(), none.span().end()), Bytes(8, 0));
  ASSERT_EQ((*read_provider_snapshot(Bytes(8, 0)))->size(), 0u);

  // Both storages get the same three entries in a different order. The keys 01 and 01 00 test the
  // ordering of a prefix, and the empty value under 01 00 tests that a value length of zero is
  // written and read as an entry of its own.
  mls::Storage a, b;
  a.put(Bytes{2}, Bytes{0xbb});
  a.put(Bytes{1, 0}, Bytes{});
  a.put(Bytes{1}, Bytes{0xaa, 0xab});
  b.put(Bytes{1}, Bytes{0xaa, 0xab});
  b.put(Bytes{2}, Bytes{0xbb});
  b.put(Bytes{1, 0}, Bytes{});
  // The expected bytes start with the count 3, then the lengths 1 and 2 for key 01 with its value
  // aa ab. Each entry carries both lengths ahead of its key and value.
  const SecretBuffer sa = write_provider_snapshot(a);
  EXPECT_TRUE(sa == write_provider_snapshot(b));
  // A proper prefix sorts first.
  EXPECT_EQ(Bytes(sa.span().begin(), sa.span().end()),
            cat({be64(3), be64(1), be64(2), Bytes{1, 0xaa, 0xab}, be64(2), be64(0), Bytes{1, 0}, be64(1), be64(1),
                 Bytes{2, 0xbb}}));
  // Writing the parsed storage again and comparing the bytes covers every key and value at once,
  // since the bytes follow from the content alone.
  auto back = read_provider_snapshot(sa.span());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(write_provider_snapshot(**back) == sa);

  // The same key twice: the later value wins.
  auto dup = read_provider_snapshot(cat({be64(2), be64(1), be64(1), Bytes{5, 1}, be64(1), be64(1), Bytes{5, 2}}));
  ASSERT_TRUE(dup.has_value());
  // Two entries with key 05 hold the values 01 and 02; the parser accepts the repeat and the
  // second one read replaces the first.
  const std::optional<SecretBuffer> later = (*dup)->get(Bytes{5});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(Bytes(later->span().begin(), later->span().end()), Bytes{2});
}

using Entries = std::vector<std::pair<Bytes, Bytes>>;

// Copies the entries out of their secret buffers into plain bytes that gtest can compare and
// print. The order is that of Storage::entries, and the tests compare it directly with the sorted
// rows of stored_entries.
Entries entries_of(const mls::Storage& storage) {
  Entries out;
  for (auto& [k, v] : storage.entries()) out.emplace_back(k, Bytes(v.span().begin(), v.span().end()));
  return out;
}

// stored_entries is kv "mls-state" of the session's store, in key order.
Entries stored_entries(UnlockedSession& s) {
  Entries out;
  auto rows = s.identity().store->kv_list(kMlsStateNs);
  EXPECT_TRUE(rows.has_value());
  // A failed read has already failed the test through the EXPECT above; returning the empty list
  // only keeps the dereference below from running on an error.
  if (!rows) return out;
  for (auto& r : *rows) {
    out.emplace_back(Bytes(r.key.span().begin(), r.key.span().end()),
                     Bytes(r.value.span().begin(), r.value.span().end()));
  }
  // The comparison with entries_of needs ascending key order, so the rows are sorted here and
  // nothing depends on the order in which kv_list returns them.
  std::sort(out.begin(), out.end());
  return out;
}

bool has_provider_snapshot(UnlockedSession& s) {
  auto read = s.identity().store->kv_get(kMlsNs, as_bytes(kMlsProviderKey));
  EXPECT_TRUE(read.has_value());
  return read && read->has_value();
}

// The full serialized group, with a commit that is still pending included, so two groups with
// equal bytes are at the same epoch and hold the same unmerged change. A group that cannot be
// serialized has no bytes to dereference here.
Bytes whole(const mls::Group& g) { return *g.serialize(); }

// commit_state adds the context's save to a batch and commits it.
EngineResult<void> commit_state(EngineWorld& w, MlsContext& ctx) {
  // save_mls_state changes the context before the batch is committed: it takes the new tag and
  // forgets the storage's changes. When commit_batch then fails, the context's tag differs from
  // the stored one, which is how its next save knows to write everything.
  return w.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    storage::WriteBatch batch;
    ORV_TRY(save_mls_state(*w.engine, ctx, batch));
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  });
}

// Reopened is the MLS state read back after the store was closed and
// opened again from its file.
struct Reopened {
  MlsContext ctx;
  Entries stored;
  bool snapshot = false;
};
// Unlocking again replaces the session's store, so a context loaded before this call points at a
// store that is closed and must not be saved afterwards. Go on with the returned ctx instead.
Reopened reopen(EngineWorld& w) {
  w.unlock();
  return w.with_session([&](UnlockedSession& s) {
    auto ctx = load_mls_context(*w.engine, s);
    EXPECT_TRUE(ctx.has_value());
    return Reopened{std::move(ctx).value(), stored_entries(s), has_provider_snapshot(s)};
  });
}

// raw_sql runs statements on the identity's database file beside the store.
void raw_sql(EngineWorld& w, const std::string& sql) {
  // A second SQLite connection to the same file, so a test can change the database without the
  // store's own code taking part. It is closed before returning and leaves no lock behind for the
  // store to run into.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((w.dir.path() + "/" + storage::Store::db_file_name(0)).c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Builds an SQL blob literal, high half of each byte first: the bytes 0a ff become x'0aff'.
std::string hex_lit(ByteView b) {
  std::string out = "x'";
  for (uint8_t c : b) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out + "'";
}

// add_members commits fresh packages of n new devices into the group, left
// pending.
void add_members(mls::Group& group, const MlsContext& owner, int n) {
  // Each device is a new Member with its own random identity, so calling this again for the same
  // group adds other devices although the device bytes start at 0x30 once more. The Members are
  // dropped at the end of each round: only their public packages matter here, and none of them can
  // open the group later.
  mls::CommitOptions options;
  for (int i = 0; i < n; ++i) {
    Member m = Member::make(static_cast<uint8_t>(0x30 + i));
    options.adds.push_back(*mls::validate_key_package(*build_key_package(m.context, 1'700'000'000), std::nullopt));
  }
  // The commit must be signed by the signer the group was created with, hence the owner's context.
  // The group stays at its old epoch until the caller merges.
  ASSERT_TRUE(group.commit(owner.device.signer, options).has_value());
}

// The group id is the byte id repeated 16 times, which is why the tests look the group up with
// Bytes(16, id). The group exists only in memory until a caller saves it into a context's storage.
std::optional<mls::Group> new_group(const MlsContext& ctx, uint8_t id) {
  auto g = mls::Group::create(Bytes(16, id), ctx.device.signer, ctx.device.credential,
                              creator_leaf_lifetime(1'700'000'000), group_config());
  if (!g) return std::nullopt;
  return std::move(g).value();
}

TEST(MlsStateEntries, EverySaveReopensAsTheContextHeldIt) {
  EngineWorld w;
  w.unlock();
  MlsContext ctx = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  // These groups are the expected state. They live apart from any storage, so they outlast each
  // reopen and are saved into whichever context is current. The steps capture ctx by reference and
  // therefore work on the context read back after the step before.
  std::map<uint8_t, mls::Group> groups;  // by id byte, as the context holds them
  const struct {
    const char* why;
    std::function<void()> step;
  } steps[] = {
      {"a group of nine",
       [&] {
         // Eight added members and the creator make the nine.
         groups.emplace(1, *new_group(ctx, 1));
         add_members(groups.at(1), ctx, 8);
         ASSERT_TRUE(groups.at(1).merge_pending_commit().has_value());
       }},
      {"a commit adding one, saved pending", [&] { add_members(groups.at(1), ctx, 1); }},
      {"the commit merged", [&] { ASSERT_TRUE(groups.at(1).merge_pending_commit().has_value()); }},
      {"a second group", [&] { groups.emplace(2, *new_group(ctx, 2)); }},
      {"key packages", [&] { ASSERT_TRUE(make_key_packages(ctx, 3, 1'700'000'000).has_value()); }},
      {"the first group erased",
       [&] {
         // The group has to go from the map as well as from the storage, or the loop that saves
         // every held group would put its entries back.
         mls::Group::erase(*ctx.storage, Bytes(16, 1));
         groups.erase(1);
       }},
      {"the key packages dropped", [&] { drop_expired_key_packages(ctx, UINT64_MAX); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    step.step();
    // Groups that the step did not touch are saved too, so a later save also has to cope with a
    // group whose state is the same as before.
    for (const auto& [id, g] : groups) ASSERT_TRUE(g.save(*ctx.storage).has_value());
    ASSERT_TRUE(commit_state(w, ctx));

    Reopened back = reopen(w);
    EXPECT_FALSE(back.snapshot);
    // Exactly the context's entries are stored: nothing left behind.
    EXPECT_EQ(back.stored, entries_of(*ctx.storage));
    // stored shows which rows are there, while this shows that a load turns them back into the
    // same storage; either could be wrong without the other.
    EXPECT_EQ(entries_of(*back.ctx.storage), entries_of(*ctx.storage));
    for (const auto& [id, g] : groups) {
      // The result has two layers: the outer one is a failed load and the inner one is no group
      // under this id. Both must be checked before the double dereference.
      auto same = mls::Group::load(*back.ctx.storage, Bytes(16, id));
      ASSERT_TRUE(same.has_value() && same->has_value());
      EXPECT_EQ(whole(**same), whole(g));
    }
    EXPECT_EQ(back.ctx.device.public_key, ctx.device.public_key);
    // The store the context came from is closed now; go on with the one read back.
    ctx = std::move(back.ctx);
  }
}

// Within one session a load may come from the session's memory of the
// state instead of the store; every load must still hold exactly what is
// stored, never what another context changed and did not land.
TEST(MlsStateEntries, EachLoadOfASessionHoldsWhatIsStoredNotWhatAnotherContextChanged) {
  EngineWorld w;
  w.unlock();
  auto load = [&] {
    return *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  };
  auto stored = [&] {
    return w.with_session([&](UnlockedSession& s) { return stored_entries(s); });
  };
  {
    MlsContext first = load();
    // The group must be saved into the context's storage first, because save_mls_state takes its
    // entries from there and knows nothing of group objects.
    ASSERT_TRUE(new_group(first, 1)->save(*first.storage).has_value());
    ASSERT_TRUE(commit_state(w, first));
  }
  // The save above made the session forget its memory of the state, so this load has to read the
  // rows. Loads after it may get a copy that shares its entries with that memory, which is what
  // makes the changes to read.storage below a real test: they must split off and not show through.
  MlsContext read = load();
  ASSERT_EQ(entries_of(*read.storage), stored());
  const Entries at_first_save = stored();

  // Changes a context keeps to itself, and a save whose batch never lands,
  // reach no later load.
  read.storage->put(Bytes{0x77}, Bytes{1, 2, 3});
  mls::Group::erase(*read.storage, Bytes(16, 1));
  MlsContext unsaved = load();
  EXPECT_EQ(entries_of(*unsaved.storage), at_first_save);
  ASSERT_TRUE(new_group(unsaved, 2)->save(*unsaved.storage).has_value());
  {
    // The batch goes out of scope uncommitted. By then save_mls_state has given the context a tag
    // that the store does not hold and has dropped the session's memory, so the next load must go
    // back to the rows and find the first save unchanged.
    storage::WriteBatch dropped;
    ASSERT_TRUE(w.with_session(
        [&](UnlockedSession&) { return save_mls_state(*w.engine, unsaved, dropped); }));
  }
  EXPECT_EQ(entries_of(*load().storage), at_first_save);
  EXPECT_TRUE(read.storage->contains(Bytes{0x77})) << "each context keeps its own changes";

  // A save that lands is what the next load holds, signer and all.
  MlsContext saver = load();
  ASSERT_TRUE(new_group(saver, 3)->save(*saver.storage).has_value());
  ASSERT_TRUE(commit_state(w, saver));
  MlsContext after = load();
  EXPECT_EQ(entries_of(*after.storage), stored());
  // Guards the comparison above: had the save written nothing, the loaded and stored entries would
  // still be equal.
  EXPECT_NE(stored(), at_first_save);
  auto third = mls::Group::load(*after.storage, Bytes(16, 3));
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ(after.device.public_key, saver.device.public_key);
  // Equal public keys alone would not show that the private half came along, so the loaded signer
  // also has to produce a signature that verifies.
  const Bytes message{'m'};
  EXPECT_TRUE(crypto::ed25519_verify(after.device.signer.public_key(), message,
                                     after.device.signer.sign(message)));
  // With no save between them, two loads carry the same tag: loading does not write a new one.
  EXPECT_EQ(load().tag, after.tag);
}

TEST(MlsStateEntries, AStoreWithTheEarlierSnapshotOpensAndItsFirstSaveMovesIt) {
  EngineWorld w;
  w.unlock();
  // As an earlier version stored it: a group with its commit still pending
  // (accepted by the relay but not yet merged), saved whole inside the one
  // provider snapshot, beside the device.
  Member me = Member::make(0x01);
  mls::Group group = *new_group(me.context, 7);
  add_members(group, me.context, 3);
  ASSERT_TRUE(group.merge_pending_commit().has_value());
  add_members(group, me.context, 1);
  // The earlier layout is built by hand: the member's own entries, its signer among them, and the
  // group as one entry holding the entire serialized group. Calling group.save instead would write
  // today's layout and leave the old form untested.
  mls::Storage old;
  old.assign(me.context.storage->entries());
  old.put(mls::storage_key(mls::StorageKind::kGroup, Bytes(16, 7)), whole(group));
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) -> storage::StoreResult<void> {
    storage::Store& store = *s.identity().store;
    // Only the snapshot and the device record are stored, without a tag or any mls-state row, so
    // the load has nothing but the snapshot to take the state from.
    ORV_TRY(store.kv_put(kMlsNs, as_bytes(kMlsProviderKey), write_provider_snapshot(old).span()));
    return store.kv_put(kMlsNs, as_bytes(kMlsDeviceKey), encode_mls_device(me.context.device));
  }));

  MlsContext ctx = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  // Loading takes the entries over as they are, and the group is not rewritten until it is saved
  // further down.
  EXPECT_EQ(entries_of(*ctx.storage), entries_of(old));
  // The stored device wins over making a new one: its signer is found among the entries that came
  // from the snapshot.
  EXPECT_EQ(ctx.device.public_key, me.context.device.public_key);
  auto loaded = mls::Group::load(*ctx.storage, Bytes(16, 7));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  mls::Group opened = std::move(**loaded);
  EXPECT_EQ(whole(opened), whole(group));

  // The first save moves the state into entries and drops the snapshot;
  // the pending commit survives it and merges after a reopen.
  ASSERT_TRUE(opened.save(*ctx.storage).has_value());
  ASSERT_TRUE(commit_state(w, ctx));
  Reopened back = reopen(w);
  EXPECT_FALSE(back.snapshot);
  EXPECT_EQ(back.stored, entries_of(*ctx.storage));
  auto again = mls::Group::load(*back.ctx.storage, Bytes(16, 7));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(whole(**again), whole(group));
  // Checked before merging, so that a lost pending commit shows up here and not as a confusing
  // merge failure. Merging both copies afterwards must lead to the same next epoch.
  ASSERT_NE((*again)->pending_commit(), nullptr);
  ASSERT_TRUE((*again)->merge_pending_commit().has_value());
  ASSERT_TRUE(group.merge_pending_commit().has_value());
  EXPECT_EQ(whole(**again), whole(group));
}

TEST(MlsStateEntries, AFailedSaveLeavesThePreviousEpochAndTheNextSaveWritesItAll) {
  EngineWorld w;
  w.unlock();
  MlsContext ctx = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  mls::Group group = *new_group(ctx, 3);
  // Forty added members make a tree of 41 leaves, so the state saved here is much larger than the
  // one-member change that follows.
  add_members(group, ctx, 40);
  ASSERT_TRUE(group.merge_pending_commit().has_value());
  ASSERT_TRUE(group.save(*ctx.storage).has_value());
  ASSERT_TRUE(commit_state(w, ctx));
  const Bytes before = whole(group);
  const Entries stored_before = w.with_session([&](UnlockedSession& s) { return stored_entries(s); });

  // The next epoch's batch fails at its last put, the device record.
  const std::string index = hex_lit(w.with_session(
      [&](UnlockedSession& s) { return s.identity().store->kv_key_index(kMlsNs, as_bytes(kMlsDeviceKey)); }));
  // The trigger aborts the insert of the device row only. The puts ahead of it in the batch have
  // already run inside the transaction by then, so the test shows that they are rolled back and
  // not merely that nothing was tried.
  raw_sql(w, "CREATE TRIGGER fail_device BEFORE INSERT ON kv WHEN NEW.key_index = " + index +
                 " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  add_members(group, ctx, 1);
  ASSERT_TRUE(group.merge_pending_commit().has_value());
  ASSERT_TRUE(group.save(*ctx.storage).has_value());
  EXPECT_FALSE(commit_state(w, ctx));
  // Dropped before the next save, which also writes the device row and would fail in the same way.
  raw_sql(w, "DROP TRIGGER fail_device");

  EXPECT_EQ(w.with_session([&](UnlockedSession& s) { return stored_entries(s); }), stored_before)
      << "nothing of the failed batch landed";
  {
    // A context loaded now sees the epoch before the lost batch, while ctx still holds the newer
    // one in its memory. Both facts are needed for the save that follows to prove anything.
    MlsContext fresh = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
    auto loaded = mls::Group::load(*fresh.storage, Bytes(16, 3));
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(whole(**loaded), before);
  }
  // The context that saved into the lost batch no longer knows what is
  // stored (its changes were forgotten with that save), so its next save
  // writes the whole state and lands the new epoch.
  ASSERT_TRUE(commit_state(w, ctx));
  Reopened back = reopen(w);
  EXPECT_EQ(back.stored, entries_of(*ctx.storage));
  auto loaded = mls::Group::load(*back.ctx.storage, Bytes(16, 3));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(whole(**loaded), whole(group));
}

TEST(MlsStateEntries, AContextOvertakenByAnotherSaveWritesItsWholeState) {
  EngineWorld w;
  w.unlock();
  MlsContext first = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  mls::Group a = *new_group(first, 4);
  add_members(a, first, 5);
  ASSERT_TRUE(a.merge_pending_commit().has_value());
  ASSERT_TRUE(a.save(*first.storage).has_value());
  ASSERT_TRUE(commit_state(w, first));

  // Two contexts loaded at once; the second saves a commit first.
  MlsContext one = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  MlsContext two = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  mls::Group in_two = std::move(**mls::Group::load(*two.storage, Bytes(16, 4)));
  add_members(in_two, two, 1);
  ASSERT_TRUE(in_two.merge_pending_commit().has_value());
  ASSERT_TRUE(in_two.save(*two.storage).has_value());
  ASSERT_TRUE(commit_state(w, two));

  // The first then saves its own commit on the epoch it loaded: the stored
  // state is its state whole, as it was before saves were written in parts,
  // never a mix of the two.
  mls::Group in_one = std::move(**mls::Group::load(*one.storage, Bytes(16, 4)));
  // Two members here against one in the other context, so the two states differ in content and
  // size, and a leftover row of the other save would show in the comparison of all rows below.
  add_members(in_one, one, 2);
  ASSERT_TRUE(in_one.merge_pending_commit().has_value());
  ASSERT_TRUE(in_one.save(*one.storage).has_value());
  ASSERT_TRUE(commit_state(w, one));
  Reopened back = reopen(w);
  EXPECT_EQ(back.stored, entries_of(*one.storage));
  auto loaded = mls::Group::load(*back.ctx.storage, Bytes(16, 4));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(whole(**loaded), whole(in_one));
}

TEST(DeviceCredential, FirstLoadMakesA178ByteCredentialThatChecksOnlyWithItsOwnKey) {
  EngineWorld w;
  w.unlock();
  auto ctx = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(ctx.has_value());
  const Bytes& cred = ctx->device.credential.identity;
  // The size adds up as 1 + 32 + 16 + 33 + 32 + 64 = 178, where the signature key takes 33 bytes:
  // the 32 of an Ed25519 key and one for its length.
  ASSERT_EQ(cred.size(), kLeafCredentialSize);
  EXPECT_EQ(cred[0], 1);
  const auto [identity, device] = w.with_session([&](UnlockedSession& s) {
    return std::pair(s.identity().keys.identity_key(), s.identity().device_id);
  });
  // The version byte takes offset 0, so the identity fills offsets 1 to 32 and the device id
  // starts at 33.
  EXPECT_TRUE(std::equal(identity.begin(), identity.end(), cred.begin() + 1));
  EXPECT_TRUE(std::equal(device.begin(), device.end(), cred.begin() + 33));
  auto binding = check_leaf_credential(ctx->device.credential, ctx->device.public_key);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->identity, identity);
  EXPECT_EQ(binding->device, device);
  Bytes other = ctx->device.public_key;
  // A single changed bit is enough: the binding covers the exact key bytes, and a credential must
  // not pass for a leaf that signs with another key.
  other[0] ^= 1;
  EXPECT_FALSE(check_leaf_credential(ctx->device.credential, other));

  // Saved and loaded again, the device is the same one, never re-signed.
  storage::WriteBatch batch;
  ASSERT_TRUE(save_mls_state(*w.engine, *ctx, batch));
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }));
  auto again = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(again.has_value());
  // A signer is made at random, so an equal public key means that the stored one was found again
  // and no second one was made.
  EXPECT_EQ(again->device.public_key, ctx->device.public_key);
  EXPECT_EQ(again->device.credential, ctx->device.credential);
}

TEST(DeviceCredential, BrokenCredentialsGiveNothing) {
  Member m = Member::make(1);
  const Bytes good = m.context.device.credential.identity;
  const Bytes& key = m.context.device.public_key;
  const crypto::Ed25519KeyPair stranger = *crypto::Ed25519KeyPair::generate();
  records::MlsLeafBinding body;
  body.identity_key = m.key();
  body.device_id = m.device;
  body.mls_signature_key = key;
  records::SignedMlsLeafBinding by_other = records::sign_mls_leaf_binding(body, stranger);

  Bytes v2 = good;
  // The first byte is the version of the record, and 1 is the only one that check_leaf_credential
  // accepts.
  v2[0] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes bad_sig = good;
  // The signature is the last field, so its last byte can be changed without touching the
  // identity, device or key in front of it.
  bad_sig.back() ^= 1;
  // Encoded before signer is overwritten on the next line; the order gives two different
  // forgeries. This one openly names the stranger as its signer, and the other names the member
  // while carrying the stranger's signature.
  Bytes other_signer_named = encode_leaf_credential(by_other);
  by_other.signer = m.key();  // claims the identity, signature by another key
  Bytes other_signer_claimed = encode_leaf_credential(by_other);
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"version 2", v2},
      {"empty", {}},
      {"trailing byte", trailing},
      {"signed by another key", other_signer_named},
      {"names the identity, signed by another key", other_signer_claimed},
      {"bad signature", bad_sig},
  };
  // Shows first that the unchanged credential passes with this key, so each refusal below is due
  // to the one change made to it.
  ASSERT_TRUE(check_leaf_credential(mls::Credential::basic(good), key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(check_leaf_credential(mls::Credential::basic(c.bytes), key));
  }
}

// A binding that passed once is recognised again only by its exact bytes
// under the same key: a new binding of the same key (another device, or
// another identity's claim) is checked in full and answers for itself, a
// broken copy still fails after the good one passed, and the good one
// still passes afterwards.
TEST(DeviceCredential, ABindingThatChangesIsCheckedAgain) {
  Member m = Member::make(1);
  const Bytes good = m.context.device.credential.identity;
  const Bytes& key = m.context.device.public_key;
  ASSERT_EQ(check_leaf_credential(mls::Credential::basic(good), key), (storage::LeafBinding{m.key(), m.device}));

  // The same identity and MLS key but another device id, signed properly. It is a valid binding in
  // its own right, so the answer must be device 7 and not the device remembered from the first
  // check.
  records::MlsLeafBinding moved;
  moved.identity_key = m.key();
  moved.device_id = Id16{7};
  moved.mls_signature_key = key;
  const Bytes other_device = encode_leaf_credential(records::sign_mls_leaf_binding(moved, m.identity));
  EXPECT_EQ(check_leaf_credential(mls::Credential::basic(other_device), key),
            (storage::LeafBinding{m.key(), Id16{7}}));

  const crypto::Ed25519KeyPair stranger = *crypto::Ed25519KeyPair::generate();
  // Copied from moved, so it keeps device 7 and the same MLS key; only the identity changes, and
  // the matching key signs it. The answer must name the stranger.
  records::MlsLeafBinding claimed = moved;
  claimed.identity_key = stranger.public_key();
  const Bytes by_stranger = encode_leaf_credential(records::sign_mls_leaf_binding(claimed, stranger));
  EXPECT_EQ(check_leaf_credential(mls::Credential::basic(by_stranger), key),
            (storage::LeafBinding{stranger.public_key(), Id16{7}}));

  Bytes broken = good;
  broken.back() ^= 1;
  EXPECT_FALSE(check_leaf_credential(mls::Credential::basic(broken), key));
  Bytes other_key = key;
  other_key[0] ^= 1;
  // The bytes are ones that have passed, but the key is not the one they passed with, so an
  // earlier success must not answer for this pair.
  EXPECT_FALSE(check_leaf_credential(mls::Credential::basic(good), other_key));
  EXPECT_EQ(check_leaf_credential(mls::Credential::basic(good), key), (storage::LeafBinding{m.key(), m.device}));
}

// A stored device record that does not decode is counted as damage, and
// the device is had again: from the one signer the state holds, the same
// key and credential; with none held, a new signer, which is stored at
// once, so that every later load has that same one.
TEST(DeviceCredential, AStoredDeviceThatDoesNotDecodeIsHadAgain) {
  // In the second round nothing has been loaded or saved, so the store holds no signer entry and
  // the bad device row is all there is.
  for (const bool signer_held : {true, false}) {
    SCOPED_TRACE(signer_held ? "its signer held" : "no signer held");
    EngineWorld w;
    w.unlock();
    std::optional<MlsContext> first;
    if (signer_held) {
      first = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); }).value();
      ASSERT_TRUE(commit_state(w, *first));
    }
    // Written beside the saves, as damage is: a new session reads it.
    ASSERT_TRUE(w.with_session([&](UnlockedSession& s) {
      // The put below goes around save_mls_state and leaves the tag as it was. With the memory
      // kept, its matching tag would let the load use the device it remembers and not notice the
      // damaged row.
      s.set_mls_state_memory(nullptr);
      return s.identity().store->kv_put(kMlsNs, as_bytes(kMlsDeviceKey), Bytes{});
    }));
    auto loaded = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
    ASSERT_TRUE(loaded.has_value()) << loaded.error().code();
    EXPECT_EQ(w.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 1u);
    if (first) {
      EXPECT_EQ(loaded->device.public_key, first->device.public_key);
      EXPECT_EQ(loaded->device.credential, first->device.credential) << "byte for byte";
    }
    EXPECT_TRUE(check_leaf_credential(loaded->device.credential, loaded->device.public_key).has_value());
    auto again = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
    ASSERT_TRUE(again.has_value());
    // In the round without a signer this shows that the new device was committed by the load
    // itself, since the test has not saved anything since. A device made only in memory would
    // differ at each load.
    EXPECT_EQ(again->device.public_key, loaded->device.public_key);
    EXPECT_EQ(w.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 1u)
        << "the record was written again";
  }
}

// grow adds the members' fresh key packages to the group and merges.
void grow(mls::Group& group, Member& owner, std::vector<Member*> members) {
  // Unlike add_members, this takes Members the caller keeps, so a test can give them a chosen
  // identity or credential. The package is built from each member's own context and carries
  // whatever credential is set there.
  mls::CommitOptions options;
  for (Member* m : members) {
    auto kp = build_key_package(m->context, 1'700'000'000);
    ASSERT_TRUE(kp.has_value());
    options.adds.push_back(*mls::validate_key_package(*kp, std::nullopt));
  }
  ASSERT_TRUE(group.commit(owner.context.device.signer, options).has_value());
  ASSERT_TRUE(group.merge_pending_commit().has_value());
}

TEST(GroupMembers, OneIdentityWithTwoDevicesIsListedOnceAndABadBindingNotAtAll) {
  Member a = Member::make(1);
  // Another device with the same identity key: two leaves in the tree but one entry in the list of
  // identities.
  Member a2 = Member::make(2, &a.identity);
  Member b = Member::make(3);
  Member forged = Member::make(4);
  // The forged member's binding carries a broken signature; its key package
  // is still well signed by its leaf key.
  forged.context.device.credential.identity.back() ^= 1;
  auto group = mls::Group::create(Id16{9}, a.context.device.signer, a.context.device.credential,
                                  creator_leaf_lifetime(1'700'000'000), group_config());
  ASSERT_TRUE(group.has_value());
  grow(*group, a, {&b, &a2, &forged});
  // Identity keys are random, so the expected list has to be sorted to match the ascending order
  // the function promises.
  std::vector<Key32> expected = {a.key(), b.key()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(group_member_identities(*group), expected);
  // The tree has four leaves. Those of a, a2 and b check out and the forged one is skipped, while
  // both devices of the shared identity count, as leaves are not merged by identity.
  EXPECT_EQ(member_leaves(*group).size(), 3u);
}

// store_group saves the group and its record into the session's store.
void store_group(EngineWorld& w, MlsContext& ctx, const mls::Group& group, const GroupRecord& record) {
  // The order matters: the group goes into the context's storage, save_mls_state then moves the
  // storage's changes into the batch, and the record joins the same batch. One commit lands the
  // group and its record together, so a room is not left with only one of them.
  ASSERT_TRUE(group.save(*ctx.storage).has_value());
  storage::WriteBatch batch;
  ASSERT_TRUE(save_mls_state(*w.engine, ctx, batch));
  put_group_record(record, batch);
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }));
}

TEST(OpenGroup, RefusesALeavingRoomThatLoadMlsGroupReturns) {
  EngineWorld w;
  w.unlock();
  auto ctx = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(ctx.has_value());
  const Id16 room{0x42};
  auto group = mls::Group::create(room, ctx->device.signer, ctx->device.credential,
                                  creator_leaf_lifetime(1'700'000'000), group_config());
  ASSERT_TRUE(group.has_value());
  GroupRecord record;
  record.room = room;
  record.name = "g";
  record.state = GroupState::kLeaving;
  store_group(w, *ctx, *group, record);

  auto opened = w.with_session([&](UnlockedSession& s) { return open_group(*w.engine, s, room); });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), EngineError::invalid_input("room"));
  auto again = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(again.has_value());
  // load_mls_group looks at the MLS state alone and knows nothing of the record's state, so the
  // group of a room being left is still there for code that needs it. It is open_group that
  // refuses.
  auto loaded = load_mls_group(*again, room);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->group_id(), Bytes(room.begin(), room.end()));
  // A room with no group gives the same error as open_group gives for a room being left, so the
  // error alone does not tell the two apart.
  EXPECT_EQ(load_mls_group(*again, Id16{0x43}).error(), EngineError::invalid_input("room"));

  record.state = GroupState::kActive;
  // Saves through again, which was loaded after the first save and so holds the stored tag. Only
  // the record's state differs this time, and that alone makes open_group accept the room.
  store_group(w, *again, *loaded, record);
  auto active = w.with_session([&](UnlockedSession& s) { return open_group(*w.engine, s, room); });
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->record, record);
}

TEST(GroupRecordOne, AnEmptyValueExistsButDoesNotRead) {
  EngineWorld w;
  w.unlock();
  const Id16 room{0x51};
  EXPECT_FALSE(*w.with_session([&](UnlockedSession& s) { return group_record_exists(*w.engine, s, room); }));
  EXPECT_FALSE(w.with_session([&](UnlockedSession& s) { return get_group_record(*w.engine, s, room); })->has_value());
  // An empty value is a row that is present but does not decode. It separates the two questions:
  // whether a record exists, which needs only the row, and what it says, which needs its content.
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(kGroupRecordsNs, room, Bytes{}); }));
  EXPECT_TRUE(*w.with_session([&](UnlockedSession& s) { return group_record_exists(*w.engine, s, room); }));
  auto read = w.with_session([&](UnlockedSession& s) { return get_group_record(*w.engine, s, room); });
  ASSERT_FALSE(read.has_value());
  // Damage must not read as an absent record, which is a success holding nothing, as seen before
  // the row was written.
  EXPECT_EQ(read.error(), EngineError::store_damaged());
  auto opened = w.with_session([&](UnlockedSession& s) { return open_group(*w.engine, s, room); });
  EXPECT_EQ(opened.error(), EngineError::store_damaged());
}

TEST(RequireFriendMember, OnlyAnEstablishedFriendPasses) {
  EngineWorld w;
  w.unlock();
  const struct {
    const char* why;
    std::optional<records::FriendshipState> state;
    bool passes;
  } cases[] = {
      {"no entry", std::nullopt, false},
      {"outgoing request", records::FriendshipState::kOutgoing, false},
      {"incoming request", records::FriendshipState::kIncoming, false},
      {"friends", records::FriendshipState::kFriends, true},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases share one store, so each uses a key of its own, starting at 1; an entry written
    // for one case cannot answer for another.
    const Key32 who{++n};
    if (c.state) {
      records::FriendEntry e;
      e.username = "bob";
      e.state = *c.state;
      ASSERT_TRUE(w.with_session(
          [&](UnlockedSession& s) { return s.identity().store->kv_put("friends", who, e.to_versioned()); }));
    }
    auto r = w.with_session([&](UnlockedSession& s) { return require_friend_member(*w.engine, s, who); });
    EXPECT_EQ(r.has_value(), c.passes);
    if (!c.passes) {
      // A missing entry and an unfinished request give the same error, so a caller learns only
      // that this member cannot be used.
      EXPECT_EQ(r.error(), EngineError::invalid_input("member"));
    }
  }
}

TEST(KeyPackages, TwentyThatAnotherDeviceValidatesAndWhosePrivatePartsAreStored) {
  EngineWorld w;
  w.unlock();
  // Asking for none returns early with an empty list. That no device record is stored afterwards
  // shows that nothing was saved, as a save would have written one.
  auto none = w.with_session([&](UnlockedSession& s) { return new_key_packages(*w.engine, s, 0); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(*w.with_session(
      [&](UnlockedSession& s) { return s.identity().store->kv_get(kMlsNs, as_bytes(kMlsDeviceKey)); }));

  auto made = w.with_session([&](UnlockedSession& s) { return new_key_packages(*w.engine, s, 20); });
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->size(), 20u);
  const auto [identity, device] = w.with_session([&](UnlockedSession& s) {
    return std::pair(s.identity().keys.identity_key(), s.identity().device_id);
  });
  // Loaded after the packages were made, so the private parts looked up below come from the state
  // that was saved with them.
  auto stored = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(stored.has_value());
  std::set<Bytes> init_keys;
  // The engine's clock counts milliseconds and MLS lifetimes count seconds. Validating at the
  // current time also checks that the packages are usable right away.
  const uint64_t now_s = w.clock->now_unix_ms() / 1000;
  for (const Bytes& bytes : *made) {
    auto kp = mls::validate_key_package(bytes, now_s);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(kp->cipher_suite, 0x0001);
    // The span is 60 × 86'400 = 5'184'000 seconds plus the 3'600 of kLeafNotBeforeSlackS.
    EXPECT_EQ(kp->leaf_node.lifetime.not_after - kp->leaf_node.lifetime.not_before, 5'187'600u);
    auto binding = check_leaf_credential(kp->leaf_node);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->identity, identity);
    EXPECT_EQ(binding->device, device);
    init_keys.insert(kp->init_key);
    // The private part is filed under the package's reference. Without it this device could not
    // open a Welcome made for that package.
    EXPECT_TRUE(mls::load_key_package_private(*stored->storage, kp->ref()).has_value());
  }
  // A set drops duplicates, so 20 entries mean that no two packages share an init key.
  EXPECT_EQ(init_keys.size(), 20u);
}

TEST(KeyPackages, ExpiredPrivatePartsAreDroppedByTheNextBatch) {
  EngineWorld w;
  w.unlock();
  auto first = w.with_session([&](UnlockedSession& s) { return new_key_packages(*w.engine, s, 2); });
  ASSERT_TRUE(first.has_value());
  // One second past the lifetime, times 1000 because the clock moves in milliseconds.
  w.clock->advance((kKeyPackageLifetimeS + 1) * 1000);
  ASSERT_TRUE(w.with_session([&](UnlockedSession& s) { return new_key_packages(*w.engine, s, 1); }));
  auto stored = w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  ASSERT_TRUE(stored.has_value());
  for (const Bytes& bytes : *first) {
    // Validated without a time, since these packages have expired by now and a check against the
    // clock would refuse them. They are parsed here only to get the reference for the lookup.
    auto kp = mls::validate_key_package(bytes, std::nullopt);
    ASSERT_TRUE(kp.has_value());
    EXPECT_FALSE(mls::load_key_package_private(*stored->storage, kp->ref()).has_value());
  }
}

}  // namespace
}  // namespace orv::engine
