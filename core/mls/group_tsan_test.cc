// Runs the paths that use threads under ThreadSanitizer: a commit whose
// UpdatePath seals to enough members to spread over worker threads, a join
// that checks leaf signatures on a task pool, and the storage map used from
// several threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "core/concurrency/task_pool.h"
#include "core/mls/group.h"

namespace orv::mls {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

TEST(GroupConcurrencyTest, LargeCommitSealsOnWorkerThreads) {
  Storage storage;
  auto signer = *generate_signature_key(storage);
  const Lifetime life{kNow - 10, kNow + 10};
  auto group = Group::create(Bytes(16, 1), signer, Credential::basic(as_bytes("founder")), life, GroupConfig{});
  ASSERT_TRUE(group.has_value());
  CommitOptions add;
  for (int i = 0; i < 40; ++i) {
    Storage own;
    auto s = *generate_signature_key(own);
    auto kp = create_key_package(own, s, Credential::basic(as_bytes("n" + std::to_string(i))), life);
    add.adds.push_back(*validate_key_package(*kp, kNow));
  }
  ASSERT_TRUE(group->commit(signer, add).has_value());
  ASSERT_TRUE(group->merge_pending_commit().has_value());
  // Every parent but the founder's path is blank: this path seals to all 40.
  auto second = group->commit(signer, {});
  ASSERT_TRUE(second.has_value());
}

// A Welcome into a group large enough that the joiner's leaf checks run on
// the pool; two joins at once share it.
TEST(GroupConcurrencyTest, JoinsCheckLeavesOnASharedPool) {
  Storage storage;
  auto signer = *generate_signature_key(storage);
  const Lifetime life{kNow - 10, kNow + 10};
  auto group = Group::create(Bytes(16, 2), signer, Credential::basic(as_bytes("founder")), life, GroupConfig{});
  ASSERT_TRUE(group.has_value());
  CommitOptions add;
  std::vector<Storage> joiners(2);
  for (int i = 0; i < 80; ++i) {
    Storage own;
    Storage& keep = i < 2 ? joiners[i] : own;
    auto s = *generate_signature_key(keep);
    auto kp = create_key_package(keep, s, Credential::basic(as_bytes("m" + std::to_string(i))), life);
    add.adds.push_back(*validate_key_package(*kp, kNow));
  }
  auto out = group->commit(signer, add);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(group->merge_pending_commit().has_value());
  conc::TaskPool pool(conc::TaskPool::Options{3, 6});
  std::vector<std::optional<Bytes>> hashes(2);
  std::vector<std::thread> threads;
  for (size_t j = 0; j < joiners.size(); ++j) {
    threads.emplace_back([&, j] {
      auto joined = Group::join(joiners[j], *out->welcome, GroupConfig{}, kNow, nullptr, &pool);
      if (joined) hashes[j] = joined->group.tree().tree_hash();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& h : hashes) {
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, group->tree().tree_hash());
  }
}

TEST(GroupConcurrencyTest, StorageIsSafeAcrossThreads) {
  Storage storage;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&storage, t] {
      for (int i = 0; i < 200; ++i) {
        Bytes key = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        storage.put(key, key);
        EXPECT_TRUE(storage.get(key).has_value());
        if (i % 10 == 0) (void)storage.entries();
        if (i % 25 == 0) {
          // A copy shares the entries until written; writing it leaves
          // the storage the other threads use alone.
          std::unique_ptr<Storage> copy = storage.copy();
          copy->put(key, Bytes{0xff});
          copy->erase(Bytes{static_cast<uint8_t>((t + 1) % 4), 0});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(storage.size(), 800u);
}

}  // namespace
}  // namespace orv::mls
