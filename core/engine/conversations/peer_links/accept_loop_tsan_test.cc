// The accept loop of a real engine on real QUIC endpoints while two
// Trusted Friends dial it at once, then a lock and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/conversations/peer_links/accept_loop.h"
#include "core/engine/testing/quic_world.h"

namespace orv::engine {
namespace {

using testing::AccountsWorld;
using testing::Bound;
using testing::QuicPerson;
using testing::quic_person;

// wait_for waits until `counter` reaches n or the bound fires.
bool wait_for(conc::Watch<int>& counter, int n, const Bound& bound) {
  auto seen = counter.observe();
  while (seen.get() < n) {
    if (!seen.wait_changed(conc::kNoDeadline, bound.token())) return seen.get() >= n;
  }
  return true;
}

TEST(AcceptLoopConcurrency, TheLoopTakesLinksDialledAtOnceAndEndsOnStop) {
  AccountsWorld w;
  QuicPerson alice = quic_person(w, "alice");
  QuicPerson bob = quic_person(w, "bob");
  QuicPerson carol = quic_person(w, "carol");
  testing::make_trusted(w, bob, alice);
  testing::make_trusted(w, carol, alice);
  Bound bound;

  conc::Watch<bool> stop(false);
  conc::Watch<uint64_t> changed(0);
  conc::Watch<int> linked(0);
  std::atomic<int> failures{0};
  std::stop_callback<std::function<void()>> on_bound(bound.token(), [&] { stop.set(true); });
  AcceptLoopParts parts;
  std::shared_ptr<Engine> engine = alice.inst->engine;
  parts.current_engine = [engine] { return engine; };
  parts.accept = [&](Engine& e, conc::WatchObserver<bool>& s, conc::WatchObserver<uint64_t>& c) {
    auto got = accept_trusted_link(e, s, c);
    if (got && got->kind == AcceptOutcome::Kind::kLinked) linked.set(linked.get() + 1);
    if (!got) failures.fetch_add(1);
    return got;
  };
  // A failed accept (the lock below) waits for the stop, however long.
  parts.wait = [](uint32_t, conc::WatchObserver<bool>& s) { return wait_for_stop_or(3'600'000, s); };
  std::jthread loop([&, seen = stop.observe(), engine_seen = changed.observe()]() mutable {
    accept_loop(parts, std::move(seen), std::move(engine_seen));
  });

  {
    std::vector<std::jthread> dialers;
    for (QuicPerson* p : {&bob, &carol}) {
      for (int i = 0; i < 2; ++i) {
        dialers.emplace_back([p, &alice] { EXPECT_TRUE(connect_trust(p->engine(), alice.identity).has_value()); });
      }
    }
  }
  ASSERT_TRUE(wait_for(linked, 4, bound));
  EXPECT_EQ(alice.quic_links().size(), 4u);

  // A lock ends the endpoint under the waiting accept; the loop then waits
  // out its back-off until the stop.
  lock_engine(alice.engine());
  stop.set(true);
  loop.join();
  EXPECT_FALSE(bound.fired());
  EXPECT_LE(failures.load(), 1);
}

}  // namespace
}  // namespace orv::engine
