/*
 * Compares what reaches the page event stream with the counts handed to a reporter. A table case
 * subscribes, reports its counts and drains the subscription into one string such as "up:4/9", so
 * order, clamping and skipped repeats all show in a single comparison. Subscribing has to come
 * before the reports to be seen, because a send with no subscriber is lost.
 */
#include "desktop/commands/events/transfer_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

// drain renders what the page events carry, without waiting.
std::string drain(conc::Subscription<PageEvent>& sub) {
  std::string out;
  for (auto r = sub.try_recv(); r.has_value(); r = sub.try_recv()) {
    const auto* e = std::get_if<PageEvent>(&*r);
    const auto* p = e != nullptr ? std::get_if<TransferProgress>(e) : nullptr;
    if (!out.empty()) out += " ";
    // Anything but a progress event, a lag notice included, becomes "?" and so fails the
    // comparison.
    out += p != nullptr ? p->transfer + ":" + std::to_string(p->done_bytes) + "/" + std::to_string(p->total_bytes)
                        : std::string("?");
  }
  return out;
}

TEST(TransferProgress, ReportsClampedAndWithoutRepeats) {
  struct Case {
    const char* why;
    uint64_t total;
    std::vector<uint64_t> reports;
    std::string want;
  };
  // With total 9, the reports 0, 0, 5, 5, 12, 9, 30 clamp to 0, 0, 5, 5, 9, 9, 9, which leaves
  // three sends.
  const std::vector<Case> cases = {
      {"more than the total reports the total", 9, {12}, "up:9/9"},
      {"the same value twice is sent once", 9, {4, 4}, "up:4/9"},
      {"a first 0 is sent", 9, {0}, "up:0/9"},
      {"values that clamp to the same total are one", 9, {0, 0, 5, 5, 12, 9, 30}, "up:0/9 up:5/9 up:9/9"},
      {"going back is sent: only a repeat is skipped", 9, {5, 3, 3, 5}, "up:5/9 up:3/9 up:5/9"},
      {"an empty transfer", 0, {0, 7}, "up:0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::StateWorld w;
    auto sub = w.state->page_events.subscribe();
    TransferProgressReporter reporter(w.state, "up", c.total);
    for (uint64_t done : c.reports) reporter.report_transfer_progress(done);
    EXPECT_EQ(drain(sub), c.want);
  }
}

TEST(TransferProgress, NobodyListeningIsNoError) {
  testing::StateWorld w;
  TransferProgressReporter reporter(w.state, "down", 10);
  reporter.report_transfer_progress(3);  // dropped; still the value sent last
  auto sub = w.state->page_events.subscribe();
  // Skipped as a repeat of the unheard 3.
  reporter.report_transfer_progress(3);
  reporter.report_transfer_progress(4);
  EXPECT_EQ(drain(sub), "down:4/10");
}

}  // namespace
}  // namespace orv::desktop
