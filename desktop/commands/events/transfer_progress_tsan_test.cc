#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/commands/events/transfer_progress.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

// Two workers of one transfer report the same counts. The check against
// the value sent last and the send happen under one lock, so what reaches
// the page is exactly the sequence of values the reporter stored: never
// one value twice in a row. With the send outside the lock, a worker that
// stored 3 could send it after the other stored and sent 2 and then
// stored 3 again, and the page would see 3 twice.
TEST(TransferProgressRace, TwoReportersNeverSendOutOfOrder) {
  constexpr uint64_t kSteps = 120;  // at most 240 sends: no lag in 256
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::StateWorld w;
    auto sub = w.state->page_events.subscribe();
    TransferProgressReporter reporter(w.state, "t", kSteps);
    auto work = [&] {
      for (uint64_t i = 1; i <= kSteps; ++i) reporter.report_transfer_progress(i);
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    std::vector<uint64_t> seen;
    for (auto r = sub.try_recv(); r.has_value(); r = sub.try_recv()) {
      ASSERT_TRUE(std::holds_alternative<PageEvent>(*r)) << "lagged";
      seen.push_back(std::get<TransferProgress>(std::get<PageEvent>(*r)).done_bytes);
    }
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) {
      ASSERT_NE(seen[i], seen[i - 1]) << "at " << i;
    }
    EXPECT_EQ(seen.back(), kSteps);
  }
}

}  // namespace
}  // namespace orv::desktop
