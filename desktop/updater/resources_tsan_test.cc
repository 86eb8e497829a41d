#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "desktop/updater/resources.h"

namespace orv::desktop::updater {
namespace {

class Counted final : public Resource {
 public:
  explicit Counted(std::atomic<int>& closes) : closes_(closes) {}
  void on_close() override { closes_.fetch_add(1); }

 private:
  std::atomic<int>& closes_;
};

// Threads adding, reading and closing at once: every id is new, and each
// resource is closed exactly once however many threads try.
TEST(ResourceTableTest, ConcurrentAddsAndClosesNeverShareAnIdOrCloseTwice) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  ResourceTable table;
  std::atomic<int> closes{0};
  std::vector<std::vector<ResourceId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(table.add(std::make_shared<Counted>(closes)));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  std::set<ResourceId> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));

  // Two closers race over every id; only one may win each.
  std::atomic<int> won{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (ResourceId id : all) {
        (void)table.get<Counted>(id);
        if (table.close(id)) won.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), kThreads * kEach);
  EXPECT_EQ(closes.load(), kThreads * kEach);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orv::desktop::updater
