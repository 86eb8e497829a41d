/*
 * Has eight threads send through one channel while the test thread drains the records, to show
 * that numbering and posting happen as one step. The poster puts records into a locked queue, the
 * reader expects indexes 0 to 9999 in turn, and a tally shows that no message was lost or doubled.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/channel.h"

namespace orv::desktop {
namespace {

// FakeMainLoop: a queue that other threads post into and one thread runs,
// in the order posted, as the main loop does.
class FakeMainLoop {
 public:
  void post(std::string record) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(record));
    cv_.notify_one();
  }
  std::string take() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping and after each wakeup, so a record queued earlier is
    // not missed and a spurious wakeup does no harm.
    cv_.wait(lock, [&] { return !queue_.empty(); });
    std::string r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

TEST(PageChannel, ManySendersKeepIndexOrder) {
  constexpr int kThreads = 8;
  constexpr int kTotal = 10000;
  FakeMainLoop loop;
  PageChannel channel(7, [&](uint64_t id, std::string record) {
    EXPECT_EQ(id, 7u);
    loop.post(std::move(record));
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Thread t sends t, t + 8, t + 16 and so on, so thread 3 sends 3, 11, 19; together the
      // threads cover 0 to 9999 once each.
      for (int i = t; i < kTotal; i += kThreads) {
        EXPECT_TRUE(channel.send(std::to_string(i)));
      }
    });
  }
  std::vector<int> seen(kTotal, 0);
  for (int n = 0; n < kTotal; ++n) {
    const nlohmann::json r = nlohmann::json::parse(loop.take());
    ASSERT_EQ(r["index"].get<int>(), n);
    seen[r["message"].get<int>()] += 1;
  }
  for (auto& s : senders) s.join();
  // Ended after the joins, so no send is refused and the closing record takes index 10000.
  channel.end();
  EXPECT_EQ(loop.take(), "{\"index\":10000,\"end\":true}");
  EXPECT_FALSE(channel.send("1"));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace orv::desktop
