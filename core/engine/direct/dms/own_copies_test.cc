// The own-copy queue: a direct message whose copy for the account's other
// devices failed is sent to them again by later passes, with the queue's
// back-off, and never to the friend. Real engines on the test relay: an
// account of two devices and a friend, with the relay's fault modes failing
// the copy's way into the own mailbox.
#include "core/base/bytes.h"
#include "core/engine/direct/dms/own_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/direct/befriending/own_friend_notes.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/damaged_rows.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;

TEST(OwnCopyRecord, LayoutIsKnown) {
  const OwnCopy copy{258, Bytes{0xaa, 0xbb}};
  // Version 1, queued_at 258 as a varint, the operation with its length.
  EXPECT_EQ(hex_encode(copy.to_versioned()), "01820202aabb");
  auto back = OwnCopy::from_versioned(copy.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, copy);
}

TEST(OwnCopyRecord, QueueRowLayoutsAreKnown) {
  // Version 1, then the fields as varints, the operation with its length.
  const SealedOwnCopy sealed{3, 258, Bytes{0xaa, 0xbb}};
  EXPECT_EQ(hex_encode(sealed.to_versioned()), "0103820202aabb");
  auto sealed_back = SealedOwnCopy::from_versioned(sealed.to_versioned());
  ASSERT_TRUE(sealed_back.has_value());
  EXPECT_EQ(*sealed_back, sealed);

  const OwnFriendNoteRow note{258};
  EXPECT_EQ(hex_encode(note.to_versioned()), "018202");
  auto note_back = OwnFriendNoteRow::from_versioned(note.to_versioned());
  ASSERT_TRUE(note_back.has_value());
  EXPECT_EQ(*note_back, note);
}

// shown lists what m shows in room, each with its author's first byte.
std::vector<std::string> own_copy_shown(GroupMember& m, const Id16& room) {
  auto list = load_room_messages(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (const RoomMessage& msg : *list) {
    out.push_back(std::to_string(msg.author[0]) + ":" + (msg.content ? msg.content->text : "<deleted>"));
  }
  return out;
}

size_t own_copies_queued(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) {
    auto listed = s.identity().store->kv_list(kOwnCopiesNs);
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : 0;
  });
}

// kept_posts is how many of m's posts wait to be settled.
size_t kept_posts(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) {
    auto kept = list_kept_posts(*s.identity().store);
    EXPECT_TRUE(kept.has_value());
    return kept ? kept->size() : 0;
  });
}

// Person A on two devices, A1 and A2, befriended with B, and the DM room
// of A and B.
struct OwnDevicesWorld : ConversationWorld {
  OwnDevicesWorld() : ConversationWorld(2), a1((*this)[0]), b((*this)[1]), a2(add_device("person_a", &a1)) {
    publish_all();
    befriend_all();
  }
  GroupMember& a1;
  GroupMember& b;
  GroupMember& a2;
  const Id16 dm = rooms::dm_room_id(a1.identity, b.identity);
};

FaultMode own_copy_refusal() {
  return FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x"));
}

TEST(OwnCopyQueue, AFailedCopyReachesTheOtherDeviceLaterAndTheFriendOnce) {
  struct Row {
    const char* why;
    RouteId route;
    FaultMode fault;
    // from: the request of the route, counted from the send, that fails
    // first (the friend's comes first on each of these routes).
    uint32_t from;
    uint32_t times;
    // arrived: the copy reached the own mailbox although the device heard
    // of no success.
    bool arrived;
    // failed_retries: how many retries fail as well, each waiting twice as
    // long as the one before.
    uint32_t failed_retries;
  };
  const Row rows[] = {
      {"the own mailbox refuses the copy, and again after the token is published", RouteId::kPostMailboxDelivery,
       own_copy_refusal(), 2, 2, false, 0},
      {"the key claim for the other device fails", RouteId::kClaimKeyPackages, own_copy_refusal(), 2, 1, false, 0},
      {"the own device list cannot be fetched", RouteId::kGetDeviceList, own_copy_refusal(), 2, 1, false, 0},
      {"the own mailbox takes the copy but the replies are lost", RouteId::kPostMailboxDelivery,
       FaultMode::dropped_connection(), 2, 2, true, 0},
      {"the first retry is refused too, so the next waits twice as long", RouteId::kPostMailboxDelivery,
       own_copy_refusal(), 2, 2, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    OwnDevicesWorld w;
    GroupMember &a1 = w.a1, &b = w.b, &a2 = w.a2;
    const Id16 dm = w.dm;
    const std::vector<std::string> nothing;
    const std::vector<std::string> hello{std::to_string(a1.identity[0]) + ":hello"};

    FaultMode fault = row.fault;
    w.server->set_fault(row.route, fault.from_request(row.from).for_times(row.times));
    auto sent = post_message(*a1.engine, dm, Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt, {});
    ASSERT_TRUE(sent.has_value()) << sent.error().code();
    w.server->clear_faults();
    EXPECT_EQ(own_copies_queued(a1), 1u);
    EXPECT_EQ(kept_posts(a1), 0u) << "the post the friend's relay took is settled with the queued copy";
    ASSERT_EQ(w.server->mailbox_sequences(b.identity).size(), 1u);
    w.mailbox_pass(b);
    EXPECT_EQ(own_copy_shown(b, dm), hello);
    w.mailbox_pass(a2);
    EXPECT_EQ(own_copy_shown(a2, dm), row.arrived ? hello : nothing);

    uint32_t failures = 1;  // the send's own try
    for (uint32_t retry = 0; retry < row.failed_retries; ++retry) {
      w.clock->advance(own_device_retry_wait_ms(failures));
      const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
      w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().for_times(2));
      w.mailbox_pass(a1);
      w.server->clear_faults();
      EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery) - posts, 2u) << "the retry was tried";
      ++failures;
      w.mailbox_pass(a2);
      EXPECT_EQ(own_copy_shown(a2, dm), nothing);
    }

    // One millisecond short of the wait, the queue stays put.
    w.clock->advance(own_device_retry_wait_ms(failures) - 1);
    w.mailbox_pass(a1);
    w.mailbox_pass(a2);
    EXPECT_EQ(own_copy_shown(a2, dm), row.arrived ? hello : nothing);
    EXPECT_EQ(own_copies_queued(a1), 1u);

    w.clock->advance(1);
    w.mailbox_pass(a1);
    EXPECT_EQ(own_copies_queued(a1), 0u);
    w.mailbox_pass(a2);
    EXPECT_EQ(own_copy_shown(a2, dm), hello);

    // The friend got its one copy with the send, and nothing since; the
    // empty queue sends nothing more.
    EXPECT_EQ(w.server->mailbox_sequences(b.identity), std::vector<uint64_t>{});
    const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
    w.clock->advance(kOwnDeviceRetryMaxWaitMs);
    w.mailbox_pass(a1);
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), posts);
    w.mailbox_pass(b);
    EXPECT_EQ(own_copy_shown(b, dm), hello);
    EXPECT_EQ(own_copy_shown(a1, dm), hello);
  }
}

// A queued copy whose row is damaged never reaches the other own device:
// the retry that meets it drops it and the pass tells it, once, as a copy
// not passed to the other devices; after a restart nothing is told.
TEST(OwnCopyQueue, ADamagedQueuedCopyIsToldAsNotReachingTheOtherDevices) {
  OwnDevicesWorld w;
  GroupMember &a1 = w.a1, &a2 = w.a2;
  const Id16 dm = w.dm;
  w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().from_request(2).for_times(2));
  ASSERT_TRUE(post_message(*a1.engine, dm, Bytes{'h', 'i'}, std::nullopt, {}).has_value());
  w.server->clear_faults();
  ASSERT_EQ(own_copies_queued(a1), 1u);
  const storage::Index row = a1.with_session([](UnlockedSession& s) {
    auto listed = s.identity().store->kv_list(kOwnCopiesNs);
    EXPECT_TRUE(listed.has_value() && listed->size() == 1);
    return s.identity().store->kv_key_index(kOwnCopiesNs, (*listed)[0].key.span());
  });
  testing::damage_kv_row(ConversationWorld::store_path(a1), row);

  const uint32_t own_lost = storage::lost_bit(storage::LostKind::kOwnDevices);
  std::vector<uint32_t> told;
  for (int pass = 0; pass < 2; ++pass) {
    w.clock->advance(kOwnDeviceRetryMaxWaitMs);
    for (const EngineEvent& e : w.mailbox_pass(a1)) {
      if (const auto* n = std::get_if<event::AccountNotice>(&e)) told.push_back(n->lost);
    }
  }
  EXPECT_EQ(told, std::vector<uint32_t>{own_lost}) << "told once, naming what did not reach the other devices";
  EXPECT_EQ(a1.with_session([](UnlockedSession& s) { return session_info(s).lost; }), own_lost);
  EXPECT_EQ(own_copies_queued(a1), 0u) << "dropped where it was met";
  w.mailbox_pass(a2);
  EXPECT_EQ(own_copy_shown(a2, dm), std::vector<std::string>{});

  w.restart(a1);
  w.clock->advance(kOwnDeviceRetryMaxWaitMs);
  for (const EngineEvent& e : w.mailbox_pass(a1)) {
    EXPECT_FALSE(std::holds_alternative<event::AccountNotice>(e)) << "nothing is met again after a restart";
  }
  EXPECT_EQ(a1.with_session([](UnlockedSession& s) { return session_info(s).lost; }), 0u);
}

TEST(OwnCopyQueue, ASendSealsUnderTheKeptOwnListAndADeviceLinkedSinceGetsItNextPass) {
  OwnDevicesWorld w;
  GroupMember &a1 = w.a1, &b = w.b, &a2 = w.a2;
  const Id16 dm = w.dm;
  auto say = [&](const std::string& text) {
    auto sent = post_message(*a1.engine, dm, Bytes(text.begin(), text.end()), std::nullopt, {});
    ASSERT_TRUE(sent.has_value()) << sent.error().code();
  };
  auto line = [&](const std::string& text) { return std::to_string(a1.identity[0]) + ":" + text; };
  auto list_fetches = [&] { return w.server->requests(RouteId::kGetDeviceList); };

  // Before any pass A1 keeps no own list: the send fetches the friend's
  // list and its own.
  uint64_t before = list_fetches();
  say("one");
  EXPECT_EQ(list_fetches() - before, 2u);
  EXPECT_EQ(kept_posts(a1), 0u) << "settled before the own list was fetched";

  // A pass keeps the own list; from then on a send fetches only the
  // friend's.
  w.mailbox_pass(a1);
  before = list_fetches();
  say("two");
  EXPECT_EQ(list_fetches() - before, 1u) << "the own list was fetched again";
  EXPECT_EQ(kept_posts(a1), 0u) << "settled with the copy's sessions and its note";
  w.mailbox_pass(a2);
  EXPECT_EQ(own_copy_shown(a2, dm), (std::vector<std::string>{line("one"), line("two")}));
  // A1's pass finds the relay's list as it was: nothing is sent again.
  before = w.server->requests(RouteId::kPostMailboxDelivery);
  w.mailbox_pass(a1);
  EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), before);

  // A3 is linked, and A1 sends before its next pass: the copies are sealed
  // under the list A1 keeps, which lacks A3. A1's next pass finds the
  // relay's newer list and sends A3 its copy.
  GroupMember& a3 = w.add_device("person_a", &w[0]);
  w.publish_list(a1);
  w.upload_packages(a3, 2);
  // Linking hands the new device the friend list.
  auto entry = a1.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b.identity); });
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  ASSERT_TRUE(a3.with_session([&](UnlockedSession& s) { return save_friend(*s.identity().store, **entry); }).has_value());
  before = list_fetches();
  say("three");
  EXPECT_EQ(list_fetches() - before, 1u);
  w.mailbox_pass(a3);
  EXPECT_EQ(own_copy_shown(a3, dm), std::vector<std::string>{});
  w.mailbox_pass(a1);
  w.mailbox_pass(a3);
  EXPECT_EQ(own_copy_shown(a3, dm), std::vector<std::string>{line("three")});

  // A2 had its copy already: the second one shows once. The next send
  // reaches A3 at once, still without an own list fetch.
  w.mailbox_pass(a2);
  before = list_fetches();
  say("four");
  EXPECT_EQ(list_fetches() - before, 1u);
  w.mailbox_pass(a2);
  w.mailbox_pass(a3);
  const std::vector<std::string> all{line("one"), line("two"), line("three"), line("four")};
  EXPECT_EQ(own_copy_shown(a2, dm), all);
  EXPECT_EQ(own_copy_shown(a3, dm), (std::vector<std::string>{line("three"), line("four")}));
  w.mailbox_pass(b);
  EXPECT_EQ(own_copy_shown(b, dm), all);
  EXPECT_EQ(own_copies_queued(a1), 0u);
}


size_t friend_notes_queued(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) {
    auto listed = s.identity().store->kv_list(kOwnFriendNotesNs);
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : 0;
  });
}

// What waits for the other devices, then a week and a day with the program
// closed: a copy the own mailbox refused at the send, a copy sealed under a
// kept own list that lacks a device linked since, and a friend note the own
// mailbox refused. The first pass still delivers each, rather than giving
// it up for its age before a single try, and a refused try after the week
// keeps it for the next.
TEST(OwnCopyQueue, ACopyQueuedOverAWeekClosedStillReachesTheOtherDevice) {
  enum class What { kQueuedCopy, kSealedCopy, kFriendNote };
  struct Row {
    const char* why;
    What what;
    // still_failing: the relay refuses the first try after the week too.
    bool still_failing;
  };
  const Row rows[] = {
      {"a queued copy, the relay taking the first try after the week", What::kQueuedCopy, false},
      {"a queued copy, the relay refusing the first try after the week as well", What::kQueuedCopy, true},
      {"a copy sealed before a device was linked, taken after the week", What::kSealedCopy, false},
      {"a copy sealed before a device was linked, refused after the week as well", What::kSealedCopy, true},
      {"a friend's removal for the other device, taken after the week", What::kFriendNote, false},
      {"a friend's removal for the other device, refused after the week as well", What::kFriendNote, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    OwnDevicesWorld w;
    GroupMember &a1 = w.a1, &b = w.b, &a2 = w.a2;
    const Id16 dm = w.dm;
    const std::vector<std::string> nothing;
    const std::vector<std::string> hello{std::to_string(a1.identity[0]) + ":hello"};
    // waiting: the other device that has not had it yet.
    GroupMember* waiting = &a2;
    auto queued = [&] { return row.what == What::kFriendNote ? friend_notes_queued(a1) : own_copies_queued(a1); };

    switch (row.what) {
      case What::kQueuedCopy: {
        w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().from_request(2).for_times(2));
        auto sent = post_message(*a1.engine, dm, Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt, {});
        ASSERT_TRUE(sent.has_value()) << sent.error().code();
        w.server->clear_faults();
        ASSERT_EQ(own_copies_queued(a1), 1u);
        w.mailbox_pass(a2);
        ASSERT_EQ(own_copy_shown(a2, dm), nothing);
        break;
      }
      case What::kSealedCopy: {
        // A1 keeps its own list from a pass; A3 is linked after it, and A1
        // sends under the list it keeps, which lacks A3.
        w.mailbox_pass(a1);
        GroupMember& a3 = w.add_device("person_a", &w[0]);
        w.publish_list(a1);
        w.upload_packages(a3, 2);
        auto entry = a1.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b.identity); });
        ASSERT_TRUE(entry.has_value() && entry->has_value());
        ASSERT_TRUE(
            a3.with_session([&](UnlockedSession& s) { return save_friend(*s.identity().store, **entry); }).has_value());
        auto sent = post_message(*a1.engine, dm, Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt, {});
        ASSERT_TRUE(sent.has_value()) << sent.error().code();
        ASSERT_EQ(own_copies_queued(a1), 0u);
        waiting = &a3;
        w.mailbox_pass(a3);
        ASSERT_EQ(own_copy_shown(a3, dm), nothing);
        break;
      }
      case What::kFriendNote: {
        w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().for_times(2));
        ASSERT_TRUE(a1.with_session([&](UnlockedSession& s) -> EngineResult<void> {
          ORV_TRY(delete_friend(*s.identity().store, b.identity));
          share_friend_change(*a1.engine, s, b.identity, std::nullopt);
          return Ok();
        }).has_value());
        w.server->clear_faults();
        ASSERT_EQ(friend_notes_queued(a1), 1u);
        w.mailbox_pass(a2);
        auto still = a2.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b.identity); });
        ASSERT_TRUE(still.has_value() && still->has_value());
        break;
      }
    }

    w.clock->advance(8 * 86'400'000ull);
    if (row.still_failing) {
      const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
      w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().for_times(2));
      w.mailbox_pass(a1);
      w.server->clear_faults();
      EXPECT_GT(w.server->requests(RouteId::kPostMailboxDelivery), posts) << "it was tried";
      if (row.what != What::kSealedCopy) {
        EXPECT_EQ(queued(), 1u) << "given up by the calendar after one failed try";
      } else {
        EXPECT_EQ(own_copies_queued(a1), 1u) << "the refused copy did not go into the queue";
      }
      w.clock->advance(kOwnDeviceRetryMaxWaitMs);
    }
    w.mailbox_pass(a1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(own_copies_queued(a1), 0u);
    w.mailbox_pass(*waiting);
    if (row.what == What::kFriendNote) {
      auto gone = a2.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b.identity); });
      ASSERT_TRUE(gone.has_value());
      EXPECT_FALSE(gone->has_value()) << "the other device still holds the removed friend";
    } else {
      EXPECT_EQ(own_copy_shown(*waiting, dm), hello);
      w.mailbox_pass(b);
      EXPECT_EQ(own_copy_shown(b, dm), hello) << "the friend holds one copy";
    }
  }
}

// A copy the own mailbox keeps refusing, with the relay's own answers, a
// week on and through every try since: the pass that gives it up tells the
// page once, naming the room and its friend; the friend has the message.
TEST(OwnCopyQueue, ACopyGivenUpIsToldOnceInItsRoom) {
  OwnDevicesWorld w;
  GroupMember &a1 = w.a1, &b = w.b, &a2 = w.a2;
  const Id16 dm = w.dm;
  auto told = [](const std::vector<EngineEvent>& events) {
    std::vector<event::StepGivenUp> out;
    for (const EngineEvent& e : events) {
      if (const auto* g = std::get_if<event::StepGivenUp>(&e)) out.push_back(*g);
    }
    return out;
  };

  w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().from_request(2).for_times(2));
  auto sent = post_message(*a1.engine, dm, Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  w.server->clear_faults();
  ASSERT_EQ(own_copies_queued(a1), 1u);

  w.clock->advance(8 * 86'400'000ull);
  // The send's try was the first failure; each pass's try is refused too.
  uint32_t failures = 1;
  std::vector<event::StepGivenUp> given_up;
  while (own_copies_queued(a1) != 0 && failures <= kOwnCopyFewestTries) {
    SCOPED_TRACE("failure " + std::to_string(failures + 1));
    const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
    w.server->set_fault(RouteId::kPostMailboxDelivery, own_copy_refusal().for_times(2));
    given_up = told(w.mailbox_pass(a1));
    w.server->clear_faults();
    ASSERT_GT(w.server->requests(RouteId::kPostMailboxDelivery), posts) << "the copy was not tried";
    ++failures;
    if (own_copies_queued(a1) != 0) {
      EXPECT_TRUE(given_up.empty()) << "told while the copy is still queued";
    }
    w.clock->advance(kOwnDeviceRetryMaxWaitMs);
  }
  EXPECT_EQ(own_copies_queued(a1), 0u) << "never given up";
  EXPECT_EQ(failures, kOwnCopyFewestTries);
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].step, GivenUpStep::kOwnCopy);
  EXPECT_EQ(given_up[0].room, dm);
  EXPECT_EQ(given_up[0].identity, b.identity);
  EXPECT_FALSE(given_up[0].username.empty());
  EXPECT_EQ(given_up[0].username, w.usernames[b.identity]);
  EXPECT_TRUE(told(w.mailbox_pass(a1)).empty()) << "told twice";
  w.mailbox_pass(a2);
  EXPECT_EQ(own_copy_shown(a2, dm), std::vector<std::string>{});
  w.mailbox_pass(b);
  EXPECT_EQ(own_copy_shown(b, dm), std::vector<std::string>{std::to_string(a1.identity[0]) + ":hello"});
}

}  // namespace
}  // namespace orv::engine
