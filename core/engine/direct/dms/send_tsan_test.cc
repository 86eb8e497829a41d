// Many threads posting into one direct room of real installations on the
// test relay: each post holds the session lock from the room-kind decision
// to the result, so the clock hands out one stamp per post, each greater
// than the one before in the order the posts finished, and the friend
// stores every operation.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/mailbox_world.h"
#include "core/records/names.h"

namespace orv::engine {
namespace {

using testing::MailPeer;

Key32 random_key() {
  auto r = crypto::random_secret<32>();
  if (!r) std::abort();
  Key32 k{};
  std::copy(r->span().begin(), r->span().end(), k.begin());
  return k;
}

void put_entry(MailPeer& in, const MailPeer& other, const Key32& send, const Key32& receive_secret) {
  in.with_session([&](UnlockedSession& s) {
    FriendEntry e;
    e.identity = other.identity();
    e.x25519_key = other.x25519();
    e.username = "friend";
    e.state = FriendState::kFriends;
    e.send_token = send;
    e.receive_token = records::derive_bearer_token(receive_secret);
    ASSERT_TRUE(put_friend(*s.identity().store, e));
  });
}

TEST(SendDmConcurrency, SixteenThreadsPostIntoOneRoom) {
  constexpr int kThreads = 16;
  auto clock = std::make_shared<TestClock>();
  clock->set(1'800'000'000'000);
  test_relay::Options options;
  options.clock = clock.get();
  auto started = test_relay::TestRelay::start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<test_relay::TestRelay> server = std::move(started).value();
  MailPeer alice(*server, clock, "alice");
  MailPeer bob(*server, clock, "bob");
  bob.with_session([&](UnlockedSession& s) {
    ASSERT_TRUE(publish_key_packages(bob.engine(), s, KeyPlan{3, 0, false}, {}));
  });
  const Key32 to_bob = random_key();
  put_entry(alice, bob, to_bob, random_key());
  put_entry(bob, alice, random_key(), to_bob);
  bob.with_session([&](UnlockedSession& s) { ASSERT_TRUE(publish_mailbox_tokens(bob.engine(), s)); });
  const Id16 room = rooms::dm_room_id(alice.identity(), bob.identity());

  // Each thread takes the session lock as post_op does, and notes its stamp
  // before letting go, so the list is in the order the posts finished.
  std::mutex mu;
  std::vector<records::Stamp> finished;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto guard = alice.engine().lock_session();
      auto session = alice.engine().unlocked_session(guard);
      if (!session) {
        std::lock_guard<std::mutex> l(mu);
        failures.push_back(session.error().display());
        return;
      }
      auto posted = post_room_op(alice.engine(), **session, room,
                                 records::room_op::Message{rooms::testing::text_body("m" + std::to_string(i)),
                                                           std::nullopt, {}});
      std::lock_guard<std::mutex> l(mu);
      if (posted) {
        finished.push_back(posted->stamp);
      } else {
        failures.push_back(posted.error().display());
      }
    });
  }
  // And the same through post_op, which takes the lock itself.
  std::vector<records::Stamp> through_post_op(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto posted = post_op(alice.engine(), room,
                            records::room_op::Message{rooms::testing::text_body("p" + std::to_string(i)),
                                                      std::nullopt, {}});
      std::lock_guard<std::mutex> l(mu);
      if (posted) {
        through_post_op[i] = posted->stamp;
      } else {
        failures.push_back(posted.error().display());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures, std::vector<std::string>{});
  ASSERT_EQ(finished.size(), static_cast<size_t>(kThreads));
  for (size_t i = 1; i < finished.size(); ++i) {
    EXPECT_LT(std::tie(finished[i - 1].wall_ms, finished[i - 1].counter),
              std::tie(finished[i].wall_ms, finished[i].counter))
        << i;
  }
  std::set<std::tuple<uint64_t, uint32_t>> distinct;
  for (const auto& s : finished) distinct.emplace(s.wall_ms, s.counter);
  for (const auto& s : through_post_op) distinct.emplace(s.wall_ms, s.counter);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(2 * kThreads));

  auto events = process_inbox(bob.engine());
  ASSERT_TRUE(events) << events.error().display();
  auto stored = load_room_messages(bob.engine(), room);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(2 * kThreads));
}

}  // namespace
}  // namespace orv::engine
