// The call-action flush against a call state held behind its own mutex:
// what each action sends, failures that are dropped, and actions queued
// while a flush runs.
#include "core/engine/conversations/calls/call_flush.h"

#include <gtest/gtest.h>

#include "core/engine/testing/traffic_world.h"

namespace orv::engine {
namespace {

using testing::TrafficWorld;
using Lines = std::vector<std::string>;

records::CallSignal leave_signal() { return records::CallSignal{records::call_signal::Leave{}}; }

// Runs one flush through with_session, which lends the unlocked session that flush_call_actions
// needs for posting signals. No stop token is passed, so nothing can cut a flush short here.
void flush(TrafficWorld& w) {
  w.with_session([&](UnlockedSession& s) { flush_call_actions(*w.engine, s); });
}

TEST(CallFlushTest, ActionsAndTheFramesTheySend) {
  struct Case {
    const char* why;
    std::vector<CallAction> actions;
    std::vector<std::string> failing;
    Lines want;
  };
  const Case cases[] = {
      {"a sender added: subscribe to kinds 0, 1 and 2",
       {call_action::SubscribeSlot{7}},
       {},
       {"subscribe 7 0 0", "subscribe 7 1 0", "subscribe 7 2 0"}},
      {"a failed first frame does not stop the other kinds or the next action",
       {call_action::SubscribeSlot{7}, call_action::UnsubscribeSlot{9}},
       {"subscribe 7 0 0"},
       {"subscribe 7 0 0", "subscribe 7 1 0", "subscribe 7 2 0", "unsubscribe 9 0",
        "unsubscribe 9 1", "unsubscribe 9 2"}},
      {"a failed signal does not stop the next action",
       {call_action::Signal{leave_signal()}, call_action::UnsubscribeSlot{3}},
       {"signal 2 ca00"},
       {"signal 2 ca00", "unsubscribe 3 0", "unsubscribe 3 1", "unsubscribe 3 2"}},
      {"an active call with an empty queue sends nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrafficWorld w;
    // The call has to be started or the flush would take nothing, as NoCallNoWork shows.
    w.calls->start_call(Id16{0xca});
    for (const CallAction& a : c.actions) w.calls->queue(a);
    // A line set to fail is still logged when it is tried, so the wanted lines contain the failing
    // ones too.
    for (const std::string& line : c.failing) w.calls->fail_line(line);

    flush(w);
    EXPECT_EQ(w.log->lines(), c.want);
    EXPECT_EQ(w.calls->queued(), 0u);
    // One take brings out the whole queue, also when it holds two actions or none; taking them one
    // by one would raise this count.
    EXPECT_EQ(w.calls->take_count(), 1u);
    // Failed actions are not queued again: a second flush sends nothing.
    w.log->clear();
    flush(w);
    EXPECT_EQ(w.log->lines(), Lines{});
  }
}

// Without a call the take yields nothing and the flush returns early, so the action stays queued:
// the count is still 1 afterwards.
TEST(CallFlushTest, NoCallNoWork) {
  TrafficWorld w;
  w.calls->queue(call_action::SubscribeSlot{1});
  flush(w);
  EXPECT_EQ(w.log->lines(), Lines{});
  EXPECT_EQ(w.calls->queued(), 1u);
}

TEST(CallFlushTest, ActionQueuedMidFlushWaitsForTheNextFlush) {
  TrafficWorld w;
  w.calls->start_call(Id16{0xca});
  w.calls->queue(call_action::SubscribeSlot{1});
  bool queued = false;
  w.calls->set_on_send([&] {
    // Slot 1 causes three sends, one for each media kind, and the hook runs during sending. The
    // flag lets only the first run queue an action; otherwise the count below would exceed 1 and
    // the second flush would queue more.
    if (queued) return;
    queued = true;
    w.calls->queue(call_action::UnsubscribeSlot{2});
  });

  flush(w);
  EXPECT_EQ(w.log->lines(), (Lines{"subscribe 1 0 0", "subscribe 1 1 0", "subscribe 1 2 0"}));
  EXPECT_EQ(w.calls->queued(), 1u);

  w.log->clear();
  flush(w);
  EXPECT_EQ(w.log->lines(), (Lines{"unsubscribe 2 0", "unsubscribe 2 1", "unsubscribe 2 2"}));
}

}  // namespace
}  // namespace orv::engine
