// The mailbox of an identity with several devices: each device is served
// what it has not acknowledged, an item goes once every listed device has
// acknowledged it or once it is older than the retention time, and each
// device keeps its own set of mailbox tokens.
#include <algorithm>

#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/relay/records_keys.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

class MailboxDevicesTest : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    relay_ = start_relay(std::move(options));
    ASSERT_TRUE(relay_);
    http_ = std::make_unique<Http>(*relay_);
    d1_.fill(0x41);
    d2_.fill(0x42);
    d3_.fill(0x43);
    t1_ = bob_.sign_in_device(*http_, *relay_, d1_, true);
    t2_ = bob_.sign_in_device(*http_, *relay_, d2_, true);
    t3_ = bob_.sign_in_device(*http_, *relay_, d3_, true);
    alice_token_ = alice_.sign_in(*http_, *relay_);
  }
  void put_list(uint64_t version, std::vector<Id16> active, std::vector<Id16> revoked = {}) {
    relay::DeviceList list{bob_.id(), version, std::move(active), std::move(revoked)};
    auto signed_list = records::sign_record(records::label::kDeviceList, list, bob_.key);
    ASSERT_EQ(as(t1_, "PUT", "/v1/devices/list", signed_list.to_versioned()).body, Bytes{0x01});
  }
  HttpReply as(const Key32& token, const std::string& method, const std::string& path,
               std::optional<Bytes> body = std::nullopt) {
    return http_->send(method, path, std::move(body), bearer(token));
  }
  std::vector<uint64_t> served(const Key32& token) {
    auto page = relay::MailboxPage::from_versioned(as(token, "GET", "/v1/mailbox?after=0").body);
    EXPECT_TRUE(page);
    std::vector<uint64_t> out;
    if (page) {
      for (const auto& item : page->items) out.push_back(item.sequence);
    }
    return out;
  }
  void ack(const Key32& token, uint64_t seq) {
    ASSERT_LT(seq, 0x80u);
    EXPECT_EQ(as(token, "POST", "/v1/mailbox/ack", Bytes{0x01, 0x01, static_cast<uint8_t>(seq)}).status, 200);
  }
  uint64_t post_item() {
    EXPECT_TRUE(as(alice_token_, "POST", "/v1/mailbox/" + bob_.hex() + "/request", Bytes{0x07}).body.empty());
    auto seqs = relay_->mailbox_sequences(bob_.id());
    return seqs.empty() ? 0 : seqs.back();
  }
  int deliver(const Key32& secret) {
    return http_->send("POST", "/v1/mailbox/" + bob_.hex(), Bytes{0x09}, "Delivery " + hex_encode(secret)).status;
  }
  void put_tokens(const Key32& session, std::vector<Key32> secrets) {
    relay::MailboxTokens tokens;
    for (const Key32& s : secrets) tokens.tokens.push_back(records::derive_bearer_token(s));
    std::sort(tokens.tokens.begin(), tokens.tokens.end());
    ASSERT_EQ(as(session, "PUT", "/v1/mailbox/tokens", tokens.to_versioned()).status, 200);
  }

  Identity alice_{1, "alice"};
  Identity bob_{2, "bob"};
  Id16 d1_{}, d2_{}, d3_{};
  Key32 t1_{}, t2_{}, t3_{}, alice_token_{};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<Http> http_;
};

TEST_F(MailboxDevicesTest, AnItemStaysUntilEveryListedDeviceAcknowledgedIt) {
  start();
  put_list(1, {d1_, d2_});
  const uint64_t a = post_item();
  const uint64_t b = post_item();
  ASSERT_NE(a, 0u);

  // d1 acknowledges both: they leave its view and only its view.
  ack(t1_, a);
  ack(t1_, b);
  ack(t1_, a);  // again: nothing more happens
  EXPECT_EQ(served(t1_), std::vector<uint64_t>{});
  EXPECT_EQ(served(t2_), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), (std::vector<uint64_t>{a, b}));

  // A device off the list (d3) is served and acknowledges for itself, but
  // it is not waited for.
  EXPECT_EQ(served(t3_), (std::vector<uint64_t>{a, b}));
  ack(t3_, a);
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), (std::vector<uint64_t>{a, b}));

  // d2's acknowledgement of a is the last one a waited for.
  ack(t2_, a);
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), std::vector<uint64_t>{b});
  EXPECT_EQ(served(t2_), std::vector<uint64_t>{b});

  // Another identity's acknowledgement touches nothing of bob's.
  ack(alice_token_, b);
  EXPECT_EQ(served(t2_), std::vector<uint64_t>{b});

  // Revoking d2 settles b, which every remaining device has acknowledged.
  put_list(2, {d1_, d2_}, {d2_});
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), std::vector<uint64_t>{});
}

TEST_F(MailboxDevicesTest, AnItemOlderThanTheRetentionTimeGoesWhateverItsAcknowledgements) {
  constexpr uint64_t kRetention = 3 * kDayMs;
  TestClock clock;
  Options options;
  options.clock = &clock;
  options.mailbox_retention_ms = kRetention;
  options.session_lifetime_ms = 10 * kRetention;  // the sessions outlive the test's days
  start(std::move(options));
  put_list(1, {d1_, d2_});
  const uint64_t start_ms = clock.now_unix_ms();

  const uint64_t unread = post_item();
  const uint64_t half_read = post_item();
  ack(t1_, half_read);
  // Dated ahead of the clock, past what a signed integer holds: it is new.
  const uint64_t ahead = relay_->inject_mailbox_item(bob_.id(), UINT64_MAX, false, Bytes{0x05});
  clock.advance(kDayMs);
  const uint64_t later = post_item();

  // Exactly the retention time old: still kept, for every device.
  clock.set(start_ms + kRetention);
  EXPECT_EQ(served(t2_), (std::vector<uint64_t>{unread, half_read, ahead, later}));
  EXPECT_EQ(served(t1_), (std::vector<uint64_t>{unread, ahead, later}));

  // One millisecond more: reading drops both first items, the one no device
  // acknowledged and the one only d1 did.
  clock.advance(1);
  EXPECT_EQ(served(t1_), (std::vector<uint64_t>{ahead, later}));
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), (std::vector<uint64_t>{ahead, later}));
  EXPECT_EQ(served(t2_), (std::vector<uint64_t>{ahead, later}));

  // A delivery drops what has grown old too, before any device reads.
  clock.set(start_ms + kDayMs + kRetention + 1);
  const uint64_t fresh = post_item();
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), (std::vector<uint64_t>{ahead, fresh}));

  // Another identity's items wait for its own reads and deliveries.
  EXPECT_EQ(as(t1_, "POST", "/v1/mailbox/" + alice_.hex() + "/request", Bytes{0x07}).status, 200);
  clock.advance(kRetention + 1);
  EXPECT_EQ(served(t2_), std::vector<uint64_t>{ahead});
  EXPECT_EQ(relay_->mailbox_sequences(alice_.id()).size(), 1u);
}

TEST_F(MailboxDevicesTest, WithoutADeviceListTheFirstAcknowledgementSettlesAnItem) {
  start();
  const uint64_t a = post_item();
  ack(t2_, a);
  EXPECT_EQ(relay_->mailbox_sequences(bob_.id()), std::vector<uint64_t>{});
  EXPECT_EQ(served(t1_), std::vector<uint64_t>{});
}

TEST_F(MailboxDevicesTest, EachDevicePublishesItsOwnTokenSet) {
  start();
  put_list(1, {d1_, d2_});
  Key32 from_d1{}, from_d2{}, shared{};
  from_d1.fill(0x51);
  from_d2.fill(0x52);
  shared.fill(0x53);
  put_tokens(t1_, {from_d1, shared});
  put_tokens(t2_, {from_d2, shared});
  EXPECT_EQ(deliver(from_d1), 200);
  EXPECT_EQ(deliver(from_d2), 200);
  EXPECT_EQ(deliver(shared), 200);

  // d2 drops the shared token and republishes: d1 still holds it, and
  // d1's own friend is untouched by d2's set.
  put_tokens(t2_, {from_d2});
  EXPECT_EQ(deliver(shared), 200);
  EXPECT_EQ(deliver(from_d1), 200);

  // A token held only by a revoked device admits nothing.
  put_list(2, {d1_, d2_}, {d2_});
  EXPECT_EQ(deliver(from_d2), 401);
  EXPECT_EQ(deliver(from_d1), 200);
}

}  // namespace
}  // namespace orv::test_relay
