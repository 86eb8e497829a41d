// The test controls the mailbox tests lean on: items put straight into a
// mailbox, and a fault that starts at a chosen request of a route.
#include "core/relay/records_keys.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

TEST(MailboxControls, InjectedItemsAreServedWithTheirTimeFlagAndBody) {
  // A clock close to the injected times, so the items are well inside the
  // mailbox retention time.
  TestClock clock(10'000);
  Options options;
  options.clock = &clock;
  auto relay = start_relay(std::move(options));
  ASSERT_TRUE(relay);
  Http http(*relay);
  Identity bob(7, "bob");
  const Key32 token = bob.sign_in(http, *relay);

  const uint64_t first = relay->inject_mailbox_item(bob.id(), 1234, true, Bytes{1, 2, 3});
  const uint64_t second = relay->inject_mailbox_item(bob.id(), 99, false, Bytes{});
  ASSERT_NE(first, 0u);
  EXPECT_GT(second, first);
  EXPECT_EQ(relay->mailbox_sequences(bob.id()), (std::vector<uint64_t>{first, second}));

  HttpReply r = http.send("GET", "/v1/mailbox?after=0", std::nullopt, bearer(token));
  ASSERT_EQ(r.status, 200);
  auto page = relay::MailboxPage::from_versioned(r.body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0], (relay::MailboxItem{first, 1234, true, Bytes{1, 2, 3}}));
  EXPECT_EQ(page->items[1], (relay::MailboxItem{second, 99, false, Bytes{}}));
  EXPECT_TRUE(relay->mailbox_sequences(Key32{}).empty());
}

TEST(MailboxControls, AFaultCanStartAtTheNthRequest) {
  struct Row {
    const char* why;
    uint32_t from;
    uint32_t times;
    std::vector<int> statuses;
  };
  const Row rows[] = {
      {"from the third, once", 3, 1, {200, 200, 503, 200, 200}},
      {"from the second, for good", 2, 0, {200, 503, 503, 503, 503}},
      {"from the first is the plain fault", 1, 2, {503, 503, 200, 200, 200}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    Http http(*relay);
    http.get("/v1/info");  // requests before the fault is set do not count
    relay->set_fault(RouteId::kGetInfoV1,
                     FaultMode::with_status(503).from_request(row.from).for_times(row.times));
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(http.get("/v1/info").status);
    EXPECT_EQ(statuses, row.statuses);
  }
}

}  // namespace
}  // namespace orv::test_relay
