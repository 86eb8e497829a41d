// The relay as a server: the route table, signed info, unknown routes, the
// data folder, counters and every fault mode, all over real HTTP.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/crypto/ed25519.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

TEST(Routes, MatchPicksTheRightRoute) {
  struct Case {
    std::string method;
    std::string path;
    std::string scheme;
    std::optional<RouteId> want;
    const char* why;
  };
  const std::string key(64, 'a');
  const std::string id(32, 'b');
  const Case cases[] = {
      {"POST", "/v1/mailbox/ack", "Bearer", RouteId::kPostMailboxAck, "literal beats {}"},
      {"POST", "/v1/mailbox/" + key, "Delivery", RouteId::kPostMailboxDelivery, "{}"},
      {"POST", "/v1/mailbox/" + key + "/request", "Bearer",
       RouteId::kPostMailboxRequest, "longer path"},
      {"DELETE", "/v1/blobs/" + id, "Bearer", RouteId::kDeleteBlob, "session delete"},
      {"DELETE", "/v1/blobs/" + id, "Blob", RouteId::kDeleteBlobByKey, "key delete"},
      {"DELETE", "/v1/blobs/" + id, "", RouteId::kDeleteBlob, "no scheme"},
      {"PUT", "/v1/devices/list", "Bearer", RouteId::kPutDeviceList, "put list"},
      {"GET", "/v1/devices/" + key, "", RouteId::kGetDeviceList, "get list"},
      {"GET", "/v1/users/by-key/" + key + "/avatar", "", RouteId::kGetAvatarByKey,
       "avatar"},
      {"GET", "/v1/mailbox", "Bearer", RouteId::kGetMailbox, "query is not part of the path"},
      {"GET", "/v1/mailbox/", "Bearer", std::nullopt, "empty segment matches nothing"},
      {"PATCH", "/v1/me", "Bearer", std::nullopt, "unknown method"},
      {"GET", "/v1/me/", "Bearer", std::nullopt, "trailing slash"},
      {"GET", "/v3/info", "", std::nullopt, "unknown path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = match_route(c.method, c.path, c.scheme);
    ASSERT_EQ(m.has_value(), c.want.has_value());
    if (m) {
      EXPECT_EQ(m->id, *c.want);
    }
  }
  for (size_t i = 0; i < kRouteCount; ++i) {
    EXPECT_EQ(static_cast<size_t>(routes()[i].id), i);
  }
}

// The info replies, pinned byte for byte: version, relay key, no call
// server, (no announcement,) then the signer and a signature over the label,
// a zero byte and the body, checked here with the bare Ed25519 primitive.
// A second relay on a port that one already holds must fail to start: if
// both listened, each would take a share of the connections, and a client
// pinned to the first relay's key would meet the second one's.
TEST(Server, APortInUseFailsToBind) {
  auto first = start_relay();
  ASSERT_TRUE(first);
  Options options;
  options.port = first->port();
  auto second = TestRelay::start(std::move(options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot bind 127.0.0.1:" + std::to_string(first->port()));
}

TEST(Info, SignedByTheRelayKeyInBothVersions) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  Http http(*relay);
  const Key32 key = relay->relay_id();
  struct Case {
    const char* path;
    const char* label;
    size_t body_len;
  };
  for (const Case& c : {Case{"/v2/info", "orvane/v2/relay-info", 34},
                        Case{"/v1/info", "orvane/v1/relay-info", 33}}) {
    SCOPED_TRACE(c.path);
    HttpReply r = http.get(c.path);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 1 + c.body_len + 32 + 64);
    EXPECT_EQ(r.body[0], 0x01);
    EXPECT_EQ(Bytes(r.body.begin() + 1, r.body.begin() + 33), Bytes(key.begin(), key.end()));
    EXPECT_EQ(r.body[33], 0x00);  // no call server
    if (c.body_len == 34) {
      EXPECT_EQ(r.body[34], 0x00);  // no announcement
    }
    Bytes signer(r.body.begin() + 1 + c.body_len, r.body.begin() + 33 + c.body_len);
    EXPECT_EQ(signer, Bytes(key.begin(), key.end()));
    Bytes msg = B(c.label);
    msg.push_back(0x00);
    msg.insert(msg.end(), r.body.begin() + 1, r.body.begin() + 1 + c.body_len);
    std::array<uint8_t, 64> sig;
    std::copy(r.body.end() - 64, r.body.end(), sig.begin());
    EXPECT_TRUE(crypto::ed25519_verify(key, msg, sig).has_value());
  }
}

TEST(Info, CallServerIsAnnounced) {
  Options o;
  o.sfu_addr = "127.0.0.1:4433";
  o.sfu_cert_der = Bytes{0x30, 0x01};
  auto relay = start_relay(o);
  ASSERT_TRUE(relay);
  Http http(*relay);
  HttpReply r = http.get("/v1/info");
  ASSERT_EQ(r.status, 200);
  // 01, key, then 01 and the entry: address text and certificate bytes.
  Bytes want = {0x01};
  const Key32 key = relay->relay_id();
  want.insert(want.end(), key.begin(), key.end());
  Bytes tail = {0x01, 0x0e};
  for (char ch : std::string("127.0.0.1:4433")) tail.push_back(static_cast<uint8_t>(ch));
  tail.insert(tail.end(), {0x02, 0x30, 0x01});
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_GE(r.body.size(), want.size());
  EXPECT_EQ(Bytes(r.body.begin(), r.body.begin() + static_cast<long>(want.size())), want);
}

TEST(Server, UnknownRouteIsANotFoundRefusal) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  Http http(*relay);
  HttpReply r = http.get("/v3/info");
  EXPECT_EQ(r.status, 404);
  // 01, code 2 (NotFound), then the message text.
  ASSERT_GE(r.body.size(), 3u);
  EXPECT_EQ(r.body[0], 0x01);
  EXPECT_EQ(r.body[1], 0x02);
  EXPECT_EQ(r.body[2], r.body.size() - 3);
  EXPECT_EQ(relay->unrouted_requests(), 1u);
}

TEST(Server, DataFolderKeepsTheKeyAndTemporaryFoldersGo) {
  std::string dir = std::filesystem::temp_directory_path() / "orvane-test-relay-keep";
  std::filesystem::remove_all(dir);
  Options o;
  o.data_dir = dir;
  Key32 first{};
  {
    auto relay = start_relay(o);
    ASSERT_TRUE(relay);
    first = relay->relay_id();
  }
  {
    auto relay = start_relay(o);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->relay_id(), first);
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/relay.key"));
  EXPECT_EQ(std::filesystem::status(dir + "/relay.key").permissions() &
                std::filesystem::perms::group_all,
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);

  std::string temp;
  {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    temp = relay->data_dir();
    EXPECT_TRUE(std::filesystem::exists(temp + "/relay.sqlite"));
    EXPECT_NE(relay->relay_id(), first);
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Server, RefusesAKeyFileOfTheWrongSize) {
  std::string dir = std::filesystem::temp_directory_path() / "orvane-test-relay-badkey";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/relay.key") << "short"; }
  Options o;
  o.data_dir = dir;
  auto r = TestRelay::start(o);
  EXPECT_FALSE(r.has_value());
  std::filesystem::remove_all(dir);
}

TEST(Server, CountsConnectionsAndRequests) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  {
    Http kept(*relay);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kept.get("/v1/info").status, 200);
  }
  EXPECT_EQ(relay->accepted_connections(), 1u);
  for (int i = 0; i < 2; ++i) {
    Http fresh(*relay);
    EXPECT_EQ(fresh.get("/v2/info").status, 200);
  }
  EXPECT_EQ(relay->accepted_connections(), 3u);
  EXPECT_EQ(relay->requests(RouteId::kGetInfoV1), 3u);
  EXPECT_EQ(relay->requests(RouteId::kGetInfoV2), 2u);
  EXPECT_EQ(relay->requests(RouteId::kGetMe), 0u);

  auto log = relay->recorded_requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/info");
  EXPECT_EQ(log[0].route, RouteId::kGetInfoV1);
  EXPECT_FALSE(log[0].authorization.has_value());
}

TEST(Faults, EachModeShowsOnTheWire) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  const size_t v1_size = 130;

  {  // a given status and body, for two requests only
    relay->set_fault(RouteId::kGetInfoV1, FaultMode::with_status(503, Bytes{1, 13, 0}).for_times(2));
    Http http(*relay);
    for (int i = 0; i < 2; ++i) {
      HttpReply r = http.get("/v1/info");
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, (Bytes{1, 13, 0}));
    }
    EXPECT_EQ(http.get("/v1/info").status, 200);
  }
  {  // a raw success body
    relay->set_fault(RouteId::kGetInfoV1, FaultMode::raw_body(Bytes{0x02}));
    Http http(*relay);
    HttpReply r = http.get("/v1/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Bytes{0x02});
  }
  {  // one byte short and one byte long
    relay->set_fault(RouteId::kGetInfoV1, FaultMode::one_byte_short());
    Http http(*relay);
    EXPECT_EQ(http.get("/v1/info").body.size(), v1_size - 1);
    relay->set_fault(RouteId::kGetInfoV1, FaultMode::one_byte_long());
    HttpReply r = http.get("/v1/info");
    EXPECT_EQ(r.body.size(), v1_size + 1);
    EXPECT_EQ(r.body.back(), 0x00);
  }
  {  // a dropped connection and a false length both end the exchange
    for (FaultMode f : {FaultMode::dropped_connection(), FaultMode::false_content_length(7)}) {
      relay->set_fault(RouteId::kGetInfoV1, f);
      Http http(*relay);
      EXPECT_EQ(http.get("/v1/info").status, 0);
    }
  }
  {  // a delay past the client's time limit
    relay->set_fault(RouteId::kGetInfoV1, FaultMode::delayed(std::chrono::seconds(30)));
    Http http(*relay);
    http.client().set_read_timeout(0, 200'000);
    EXPECT_EQ(http.get("/v1/info").status, 0);
  }
  relay->clear_faults();
  EXPECT_EQ(Http(*relay).get("/v1/info").status, 200);
}

// An oversize reply is streamed: a client that stops after a cap makes the
// relay stop too, and neither side ever holds the whole body.
TEST(Faults, OversizeBodyIsStreamed) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce);
    relay->set_fault(RouteId::kGetInfoV2, FaultMode::oversize(100ull << 20, announce));
    httplib::Client cli("127.0.0.1", relay->port());
    size_t got = 0;
    std::string length;
    auto r = cli.Get(
        "/v2/info", httplib::Headers{},
        [&](const httplib::Response& res) {
          length = res.get_header_value("Content-Length");
          return true;
        },
        [&](const char*, size_t n) {
          got += n;
          return got < (1u << 20);
        });
    EXPECT_FALSE(r);
    EXPECT_GE(got, 1u << 20);
    EXPECT_LT(got, 8u << 20);
    EXPECT_EQ(length, announce ? std::to_string(100ull << 20) : std::string());
  }
}

// A held route answers only once the test releases it; the hold stays for
// the next request, and stopping the relay lets a held request go.
TEST(Faults, HeldUntilReleased) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  relay->set_fault(RouteId::kGetInfoV2, FaultMode::held());
  std::atomic<int> answered{0};
  std::thread first([&] {
    if (Http(*relay).get("/v2/info").status == 200) answered.fetch_add(1);
  });
  ASSERT_TRUE(relay->wait_until_held(RouteId::kGetInfoV2, 1));
  EXPECT_EQ(answered.load(), 0);
  relay->release_held(RouteId::kGetInfoV2);
  first.join();
  EXPECT_EQ(answered.load(), 1);

  std::thread second([&] { Http(*relay).get("/v2/info"); });
  ASSERT_TRUE(relay->wait_until_held(RouteId::kGetInfoV2, 2));
  relay->stop();
  second.join();
  EXPECT_FALSE(relay->wait_until_held(RouteId::kGetInfoV2, 3));
}

TEST(Faults, StopCutsADelayShort) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  relay->set_fault(RouteId::kGetInfoV2, FaultMode::delayed(std::chrono::hours(1)));
  std::thread t([&] { Http(*relay).get("/v2/info"); });
  // Wait until the request is in, then stop; stop must not wait an hour.
  while (relay->requests(RouteId::kGetInfoV2) == 0) std::this_thread::yield();
  auto before = std::chrono::steady_clock::now();
  relay->stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

}  // namespace
}  // namespace orv::test_relay
