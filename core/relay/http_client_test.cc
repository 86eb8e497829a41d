// The relay HTTP client against a canned in-process server: URL rules,
// reply rules, refusals, faults, the transport counter, connection reuse,
// relay-info fallback, avatar limits and the bytes each operation sends.
#include "core/relay/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/crypto/ed25519.h"
#include "core/relay/reply_rules.h"
#include "core/relay/testing/canned_server.h"

namespace orv::relay {
namespace {

using testing::Canned;
using testing::CannedServer;
using testing::Fault;

// Only the space character is dropped before decoding, so "01 00 01" and "010001" give the same
// three bytes. An empty text gives an empty body, which the rule tables use for a reply with
// nothing in it.
Bytes hx(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  return hex_decode(clean).value();
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// Flattens a result to one string so that a table can hold success and failure in the same column.
// The success value is dropped here, so a test that cares about it has to check it separately.
template <typename T>
std::string outcome(const RelayResult<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// The total limit is the one that ends a held-back reply. Each test that waits it out pays the
// whole 400 ms, so raising it slows the suite, and lowering it brings it closer to the time an
// ordinary exchange takes.
RelayClientOptions fast() {
  RelayClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.total_timeout = std::chrono::milliseconds(400);
  return o;
}

// A refused URL is recorded with its text before value() is called on a result that holds none.
// The servers here speak plain http, so their URLs must name a loopback host to be accepted.
std::shared_ptr<RelayHttpClient> client_for(const std::string& url,
                                            RelayClientOptions o = RelayClientOptions{}) {
  auto c = RelayHttpClient::create(url, o);
  EXPECT_TRUE(c.has_value()) << url;
  return c.value();
}

// closed_port is a loopback port with nothing listening.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, which asks the kernel for a free port; getsockname then reads back the
  // one it chose.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket never listened and is now closed, so a connect to this port is refused at once
  // instead of running into a time limit.
  close(fd);
  return ntohs(a.sin_port);
}

const Key32 kSession = filled<32>(0xC5);

TEST(RelayHttpClient, BaseUrlTable) {
  struct Case {
    const char* why;
    std::string url;
    std::optional<std::string> want;  // stored base URL, or refused
  };
  const Case cases[] = {
      {"white space and trailing slashes", " \t https://relay.example/// \n",
       "https://relay.example"},
      {"a path is kept", "https://relay.example/base/", "https://relay.example/base"},
      {"https alone", "https://", std::nullopt},
      {"http alone", "http://", std::nullopt},
      {"upper-case scheme", "HTTPS://relay.example", std::nullopt},
      {"another scheme", "ftp://relay.example", std::nullopt},
      {"no scheme", "relay.example", std::nullopt},
      {"only slashes", " /// ", std::nullopt},
      {"http to a remote host", "http://relay.example", std::nullopt},
      {"http to localhost", "http://localhost:8080/", "http://localhost:8080"},
      {"http to 127.0.0.0/8", "http://127.9.8.7", "http://127.9.8.7"},
      {"http to [::1]", "http://[::1]:9/", "http://[::1]:9"},
      {"user info hiding a remote host", "http://127.0.0.1@relay.example", std::nullopt},
      {"loopback-looking remote name", "http://127.0.0.1.relay.example", std::nullopt},
      {"https to any host", "https://10.0.0.1:8443", "https://10.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = RelayHttpClient::create(c.url);
    // Both branches assert which side the result holds before reading it. A failed ASSERT leaves
    // the whole test, so rows after a wrong one are not run.
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r.value()->base_url(), *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RelayFailure::invalid_url());
    }
  }
}

TEST(RelayHttpClient, BasePathPrefixesEveryRequest) {
  CannedServer server;
  server.set("GET", "/base/v1/me", Canned{200, hx("01 00 01")});
  // The white space and both trailing slashes must go before the request path is joined on:
  // "/base//  " becomes "/base", and with "/v1/me" the server sees "/base/v1/me". A slash left
  // behind would miss the canned target.
  auto client = client_for(" " + server.url() + "/base//  ");
  auto me = client->get_me({}, kSession);
  ASSERT_TRUE(me.has_value()) << outcome(me);
  EXPECT_TRUE(me->password_account);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/base/v1/me");
  EXPECT_EQ(req.authorization, "Bearer " + hex_encode(kSession));
  // A request without a body must not state a content type.
  EXPECT_FALSE(req.content_type.has_value());
}

TEST(RelayHttpClient, ReplyRuleTable) {
  CannedServer server;
  auto client = client_for(server.url());
  enum Rule { kRaw, kEmptyBodyRule, kEmptyVersionedRule };
  struct Case {
    const char* why;
    Rule rule;
    int status;
    std::string body;
    std::string want;
  };
  // In a refusal body the first byte is the version and the second the code: 00 is no version, 02
  // reads as NotFound, 0D as Internal, and 0x12 (18) is no known code. A body that does not decode
  // exactly counts as no refusal, and the bare status is reported. Under the empty body rule a
  // success with bytes in it is reported as status 200, even when the relay sent 201.
  const Case cases[] = {
      {"404 NotFound refusal", kRaw, 404, "01 02 01 78", "Refused(NotFound)"},
      {"refusal with an extra byte", kRaw, 404, "01 02 01 78 00", "UnexpectedStatus(404)"},
      {"refusal code 18", kRaw, 404, "01 12 01 78", "UnexpectedStatus(404)"},
      {"empty refusal body", kRaw, 404, "", "UnexpectedStatus(404)"},
      {"body starting with 0", kRaw, 404, "00 02 01 78", "UnexpectedStatus(404)"},
      {"403 Unauthorized", kRaw, 403, "01 01 00", "Refused(Unauthorized)"},
      {"500 Internal", kRaw, 500, "01 0D 00", "Refused(Internal)"},
      {"200 with a refusal-shaped body is success", kRaw, 200, "01 02 01 78", "ok"},
      {"empty body rule: 204 empty", kEmptyBodyRule, 204, "", "ok"},
      {"empty body rule: 200 empty", kEmptyBodyRule, 200, "", "ok"},
      {"empty body rule: 01", kEmptyBodyRule, 200, "01", "UnexpectedStatus(200)"},
      {"empty body rule: 201 with 01", kEmptyBodyRule, 201, "01", "UnexpectedStatus(200)"},
      {"empty body rule: refusal", kEmptyBodyRule, 409, "01 03 00", "Refused(Conflict)"},
      {"empty versioned rule: 01", kEmptyVersionedRule, 200, "01", "ok"},
      {"empty versioned rule: empty", kEmptyVersionedRule, 200, "", "Record(Empty)"},
      {"empty versioned rule: 02", kEmptyVersionedRule, 200, "02", "Record(UnsupportedVersion(2))"},
      {"empty versioned rule: 01 00", kEmptyVersionedRule, 200, "01 00", "Record(Malformed)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row gets its own path, so a reply canned for an earlier row cannot answer a later one.
    std::string path = "/case/" + std::to_string(i++);
    Canned canned{c.status, hx(c.body)};
    server.set("GET", path, canned);
    std::string got;
    switch (c.rule) {
      case kRaw:
        got = outcome(client->relay_request({}, HttpMethod::kGet, path, std::nullopt, kSession));
        break;
      case kEmptyBodyRule:
        got = outcome(
            client->relay_request_empty_body_reply({}, HttpMethod::kGet, path, std::nullopt, kSession));
        break;
      case kEmptyVersionedRule:
        got = outcome(client->relay_request_empty_versioned_reply({}, HttpMethod::kGet, path,
                                                              std::nullopt, kSession));
        break;
    }
    EXPECT_EQ(got, c.want);
  }
  // Refusals, odd statuses and undecodable records all came from a relay that answered, so none of
  // them may move the transport counter.
  EXPECT_EQ(client->transport_failure_count(), 0u);
}

TEST(RelayHttpClient, RedirectIsNotFollowed) {
  // Each redirect points at a second loopback server that counts its hits;
  // a client that followed one would reach it.
  CannedServer server;
  CannedServer elsewhere;
  // The landing path answers both methods because a client that followed a 303 would turn the POST
  // into a GET, while a followed 307 keeps the POST.
  elsewhere.set("GET", "/landed", Canned{200, hx("01 00 01")});
  elsewhere.set("POST", "/landed", Canned{200, hx("01")});
  auto client = client_for(server.url());
  struct Case {
    int status;
    bool post;
  };
  const Case cases[] = {{301, false}, {302, false}, {303, true}, {307, true}, {308, false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string path = "/moved/" + std::to_string(i++);
    server.set(c.post ? "POST" : "GET", path,
               Canned{c.status, {}, Fault::kNone, 0, elsewhere.url() + "/landed"});
    auto r = c.post ? client->relay_request({}, HttpMethod::kPost, path, hx("01"), kSession)
                    : client->relay_request({}, HttpMethod::kGet, path, std::nullopt, kSession);
    // The redirect status itself comes back as the failure, since a 3xx is neither a success nor a
    // body that decodes as a refusal.
    EXPECT_EQ(outcome(r), "UnexpectedStatus(" + std::to_string(c.status) + ")");
  }
  // One request for each row also shows that the client did not come back to the first server for
  // a second try.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RelayHttpClient, StatedOversizeLengthIsRefusedBeforeTheBody) {
  // The server states a length over the cap and holds every body byte back
  // until released; the client must refuse on the head alone, so it returns
  // while the server has sent no body at all.
  CannedServer server;
  auto client = client_for(server.url());
  struct Case {
    const char* why;
    int status;
    size_t length;
    bool avatar;
    std::string want;
  };
  // The 404 row shows the order of the checks: 300000 is over the avatar cap of 262144, and the
  // result is TooLarge rather than UnexpectedStatus(404), so the stated length is judged before
  // the status or any refusal body.
  const Case cases[] = {
      {"100 MiB on a record reply", 200, size_t{100} << 20, false, "TooLarge(reply size)"},
      {"one byte past the reply cap", 200, kMaxReplyBytes + 1, false, "TooLarge(reply size)"},
      {"one byte past the avatar cap", 200, kMaxAvatarBytes + 1, true, "TooLarge(avatar size)"},
      {"past the avatar cap on a 404", 404, 300000, true, "TooLarge(avatar size)"},
  };
  uint8_t k = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // get_avatar_by_key builds its path from the key, so a new key for each row is what gives the
    // avatar rows paths of their own. The other rows put the already raised k into the path,
    // starting at /held/2.
    Key32 key = filled<32>(k++);
    std::string path = c.avatar ? paths::avatar_by_key(key) : "/held/" + std::to_string(k);
    server.set("GET", path, Canned{c.status, {}, Fault::kOversizeHeld, c.length});
    std::string got =
        c.avatar ? outcome(client->get_avatar_by_key({}, key))
                 : outcome(client->relay_request({}, HttpMethod::kGet, path, std::nullopt,
                                                 kSession));
    EXPECT_EQ(got, c.want);
    // A client that waited for even the first body byte before checking would hang here, because
    // the server holds the body back.
    EXPECT_EQ(server.bytes_sent(), 0u);
  }
  EXPECT_EQ(client->transport_failure_count(), 0u);
}

// ScopedEnv sets environment variables for one test and puts back what was
// there before.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    // The old value is copied before setenv runs, as the pointer from getenv may no longer be good
    // afterwards. An empty optional means the variable was not set, which is kept apart from a
    // variable set to an empty text.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    unsetenv(name);
  }
  // Undoes the changes newest first. If one name was changed twice, from A to B to C, the saved
  // values are A then B; restoring B and then A ends at A, while the other order would leave B
  // behind.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RelayHttpClient, ProxyVariablesAreIgnored) {
  // A listening loopback socket stands in for a proxy; it never accepts, so
  // a connection made to it waits in its backlog where poll sees it.
  int proxy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(proxy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(proxy, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel completes connections to a listening socket without any accept call, so a client
  // that did use the proxy would connect and show up in the poll at the end.
  ASSERT_EQ(listen(proxy, 16), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Declared before the server and the client, so it is destroyed after them and the variables are
  // put back once both are gone.
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy"}) {
    env.set(name, proxy_url);
  }
  // A no_proxy entry covering loopback in the caller's environment would keep even a proxy-using
  // client away from the proxy, and the test would pass without showing anything.
  env.unset("no_proxy");
  env.unset("NO_PROXY");

  CannedServer server;
  server.set("GET", "/v1/me", Canned{200, hx("01 00 01")});
  Key32 key = filled<32>(0x44);
  // For a user lookup a NotFound refusal is an ordinary answer, meaning no such user, so the call
  // below is expected to give "ok".
  server.set("GET", paths::user_by_key(key), Canned{404, hx("01 02 00")});
  auto client = client_for(server.url());
  EXPECT_EQ(outcome(client->get_me({}, kSession)), "ok");          // pooled client
  EXPECT_EQ(outcome(client->get_user_by_key({}, key)), "ok");     // unpooled client
  EXPECT_EQ(server.requests().size(), 2u);

  pollfd p{proxy, POLLIN, 0};
  // A zero wait is enough, because both requests have finished by now and a connection made for
  // either would already be queued.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the proxy";
  close(proxy);
}

TEST(RelayHttpClient, TransportCounterCountsOnlyTransport) {
  auto dead = client_for("http://127.0.0.1:" + std::to_string(closed_port()));
  // Nothing listens on this port, so each call fails before any reply exists and raises the count
  // by one, on the pooled and the unpooled client alike.
  EXPECT_EQ(outcome(dead->get_me({}, kSession)), "Transport");
  EXPECT_EQ(dead->transport_failure_count(), 1u);
  EXPECT_EQ(outcome(dead->get_avatar_by_key({}, filled<32>(1))), "Transport");
  EXPECT_EQ(dead->transport_failure_count(), 2u);
  dead->reset_http_clients();
  // Resetting replaces the HTTP clients but must leave the count as it was, so a caller comparing
  // counts does not see it fall back.
  EXPECT_EQ(dead->transport_failure_count(), 2u);

  CannedServer server;
  // Each reply from here to the stats one fails at a different stage: a refusal, a bare status, a
  // record that does not decode, and a body that outgrows the cap. The relay was reached in all
  // four, so the count must stay at zero.
  server.set("GET", "/v1/me", Canned{404, hx("01 02 00")});
  server.set("GET", "/v1/keys/count", Canned{500, {}});
  server.set("GET", "/v1/account-state", Canned{200, hx("01 02")});
  server.set("GET", "/v1/admin/stats", Canned{200, {}, Fault::kOversizeStream});
  server.set("GET", "/v1/mailbox?after=0", Canned{200, {}, Fault::kDelay});
  // The size cap must not race a time limit: only the delayed reply runs
  // under a short one, and that reply waits for a release that comes after
  // the client has given up, however slow the machine.
  auto client = client_for(server.url());
  EXPECT_EQ(outcome(client->get_me({}, kSession)), "Refused(NotFound)");
  EXPECT_EQ(outcome(client->get_key_package_count({}, kSession)), "UnexpectedStatus(500)");
  EXPECT_EQ(outcome(client->get_account_state({}, kSession)), "Record(Malformed)");
  EXPECT_EQ(outcome(client->get_admin_stats({}, kSession)), "TooLarge(reply size)");
  EXPECT_EQ(client->transport_failure_count(), 0u);
  auto impatient = client_for(server.url(), fast());
  EXPECT_EQ(outcome(impatient->get_mailbox({}, kSession, 0)), "Transport");  // time limit
  // The time limit counts as transport, and only on the client that hit it, as the count belongs
  // to each client object.
  EXPECT_EQ(impatient->transport_failure_count(), 1u);
  server.release();
}

TEST(RelayHttpClient, PooledReusesUnpooledOpensEach) {
  CannedServer server;
  server.set("GET", "/v1/me", Canned{200, hx("01 00 00")});
  Key32 key = filled<32>(0xAB);
  server.set("GET", paths::user_by_key(key), Canned{404, hx("01 02 00")});
  auto client = client_for(server.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->get_me({}, kSession).has_value());
  // Three calls in a row share one connection, so the pooled client must hand its connection back
  // after each reply.
  EXPECT_EQ(server.connections(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto r = client->get_user_by_key({}, key);
    ASSERT_TRUE(r.has_value());
    // The outer result is the exchange and the inner optional is the user, so a NotFound refusal
    // is a success that holds nothing.
    EXPECT_FALSE(r->has_value());
  }
  // One pooled connection plus three from the lookups, which open a fresh one each time and leave
  // the idle pooled one alone.
  EXPECT_EQ(server.connections(), 4u);
  // The replaced pooled client's idle connection is not used again.
  client->reset_http_clients();
  ASSERT_TRUE(client->get_me({}, kSession).has_value());
  ASSERT_TRUE(client->get_me({}, kSession).has_value());
  // Four earlier connections plus one new one shared by both calls. Still using the old idle
  // connection would leave the count at 4, and a new client that did not pool would bring it to 6.
  EXPECT_EQ(server.connections(), 5u);
}

TEST(RelayHttpClient, FaultsMapToEngineErrors) {
  CannedServer server;
  // Only the delay case runs under the short time limit: a cap case under it
  // would race the clock on a loaded machine.
  auto client = client_for(server.url());
  auto impatient = client_for(server.url(), fast());
  using records::EngineError;
  struct Case {
    const char* why;
    Canned canned;
    std::string want;
    EngineError engine;
    // The default lets a row leave the field out, so just the delay row has to name it.
    bool short_limit = false;
  };
  // Two engine errors cover all rows. No usable answer from a relay, including a bare 503, maps to
  // relay_unreachable; a reply that arrived but is undecodable or too big maps to an Internal
  // relay error. In the garbage row the first byte, FF, is read as version 255.
  const Case cases[] = {
      {"status 503 without body", Canned{503, {}}, "UnexpectedStatus(503)",
       EngineError::relay_unreachable()},
      {"raw garbage body", Canned{200, hx("FFFF")}, "Record(UnsupportedVersion(255))",
       EngineError::relay(RelayErrorCode::kInternal)},
      {"one byte short", Canned{200, hx("01 00 01 00"), Fault::kShortBody}, "Transport",
       EngineError::relay_unreachable()},
      {"stated length, nothing sent", Canned{200, hx("01 00 01"), Fault::kNoBody}, "Transport",
       EngineError::relay_unreachable()},
      {"delay past the time limit", Canned{200, hx("01 00 01"), Fault::kDelay}, "Transport",
       EngineError::relay_unreachable(), true},
      {"100 MiB stated", Canned{200, {}, Fault::kOversizeLength, size_t{100} << 20},
       "TooLarge(reply size)", EngineError::relay(RelayErrorCode::kInternal)},
      {"endless chunked body", Canned{200, {}, Fault::kOversizeStream}, "TooLarge(reply size)",
       EngineError::relay(RelayErrorCode::kInternal)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string path = "/fault/" + std::to_string(i++);
    server.set("GET", path, c.canned);
    auto& c_client = c.short_limit ? impatient : client;
    auto r = c_client->relay_request({}, HttpMethod::kGet, path, std::nullopt, kSession);
    // Joins two stages into one result: a failed request passes its own error on, and a successful
    // one is decoded, which may fail in turn. Each row can then name an error from either stage.
    RelayResult<MeReply> me = r ? decode_record_reply<MeReply>(*r) : Err(r.error());
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(to_string(me.error()), c.want);
    EXPECT_EQ(to_engine_error(me.error()), c.engine);
  }
  // Neither oversize reply was read whole: the client stopped at its cap.
  EXPECT_LT(server.bytes_sent(), size_t{48} << 20);

  // A body one byte longer than stated: the stated bytes are the reply.
  server.set("GET", "/long", Canned{200, hx("01 00 01 00"), Fault::kLongBody});
  auto me = decode_record_reply<MeReply>(
      client->relay_request({}, HttpMethod::kGet, "/long", std::nullopt, kSession).value());
  ASSERT_TRUE(me.has_value());
  EXPECT_TRUE(me->password_account);
}

TEST(RelayHttpClient, DroppedConnectionIsTransport) {
  // A server that accepts and closes at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(listen(fd, 4), 0);
  // Accepts a single connection. Should the client connect again, that attempt would sit
  // unanswered in the backlog, and the short limit of fast() would end it with the same Transport
  // failure.
  std::thread acceptor([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  });
  auto client = client_for("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), fast());
  EXPECT_EQ(outcome(client->get_me({}, kSession)), "Transport");
  EXPECT_EQ(client->transport_failure_count(), 1u);
  // The join comes before the close so that the thread is done with fd first. It returns because
  // the client has connected by then, which lets accept finish.
  acceptor.join();
  close(fd);
}

// A server that answers the first request on its first connection, reads
// the second one there whole and hangs up without a byte of reply (as a
// relay that took the request and died, or a proxy that lost the answer),
// and answers every request on later connections.
class ForgetfulServer {
 public:
  ForgetfulServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening before the constructor returns means that a client can connect straight away, even
    // if the thread has not reached accept yet.
    listen(fd_, 8);
    // Started last, since run() uses fd_ and the request count from its first step.
    thread_ = std::thread([this] { run(); });
  }
  // On Linux, shutdown makes the waiting accept fail, which ends run(). A thread still reading
  // from an open connection is not woken by it and goes on until the peer closes, so the client
  // must be destroyed before this server. The test gets that order by declaring the client second.
  ~ForgetfulServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // requests: every request read whole, on any connection.
  int requests() const { return requests_.load(); }

 private:
  // read_request reads one request's head and body; false when the peer
  // closed first.
  static bool read_request(int c) {
    // The buffer lives for one request, so bytes read past its end are lost. That holds up because
    // the client waits for an answer before it sends the next request on the same connection.
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string head = in.substr(0, head_end);
    // Header names may come in any letter case, so the head is lowered before the search. The body
    // is not part of this copy.
    for (auto& ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // A request without this header, such as a plain GET, keeps length 0 and is complete at the
    // end of its head.
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:", and strtoul skips the space after it, so
      // "content-length: 3" gives 3.
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    // The 4 counts the blank line that ends the head. With head_end at 100 and a stated length of
    // 3, the request is whole once 107 bytes are in.
    while (in.size() < head_end + 4 + length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  static void answer(int c) {
    // The body holds zero bytes, so the size comes from the array and not from a string length;
    // the 1 taken off is the closing terminator. MSG_NOSIGNAL keeps a client that has already hung
    // up from ending the test process with SIGPIPE.
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\x01\x00\x00";
    (void)send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
  }
  void run() {
    // Connections are served one after another: the next is accepted only when the current one has
    // ended. That suits a client that makes one call at a time.
    for (int connection = 0;; ++connection) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (int on_it = 0; read_request(c); ++on_it) {
        // Counted before the break below, so the request that is never answered is in the total as
        // well.
        requests_.fetch_add(1);
        if (connection == 0 && on_it == 1) break;  // taken, never answered
        answer(c);
      }
      // On the first connection this is the hang-up itself: the client sees the end of the stream
      // where a status line should be.
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Raised on the server's thread and read on the test's thread, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(RelayHttpClient, OnlyARepeatableRequestGoesAgainAfterALostAnswer) {
  // libcurl sends a request again on a fresh connection by itself when a
  // reused one dies before any reply byte. The relay may have acted on the
  // first copy, so anything but a GET must come back to the caller as an
  // unknown outcome, sent once.
  struct Case {
    const char* why;
    HttpMethod method;
    std::string want;
    int requests;  // after the first, answered GET
  };
  // The GET row adds 2 to the first exchange, the lost copy and the repeat, for a total of 3 at
  // the server. The other rows add 1, for a total of 2.
  const Case cases[] = {
      {"GET is read again", HttpMethod::kGet, "ok", 2},
      {"POST is not sent twice", HttpMethod::kPost, "Transport", 1},
      {"PUT is not sent twice", HttpMethod::kPut, "Transport", 1},
      {"DELETE is not sent twice", HttpMethod::kDelete, "Transport", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row needs a new server, as only the first connection loses an answer.
    ForgetfulServer server;
    auto client = client_for(server.url());
    // The first exchange leaves an idle connection in the pool.
    ASSERT_EQ(outcome(client->get_me({}, kSession)), "ok");
    const Bytes body = hx("01 02 03");
    std::optional<ByteView> sent;
    // GET and DELETE go out without a body. For the others the view points into body, which stays
    // alive until the request has returned.
    if (c.method != HttpMethod::kGet && c.method != HttpMethod::kDelete) sent = ByteView(body);
    auto r = client->relay_request({}, c.method, "/v1/thing", sent, kSession);
    EXPECT_EQ(r ? std::string("ok") : to_string(r.error()), c.want);
    EXPECT_EQ(server.requests(), 1 + c.requests);
  }
}

// The v2 body carries an announcement but no sfu entry, and the v1 body below does the opposite.
// The fallback test can then tell from the decoded info which of the two replies it came from.
Bytes signed_info_v2(const crypto::Ed25519KeyPair& key, std::string_view label) {
  RelayInfoV2 body{key.public_key(), std::nullopt,
                   Announcement{7, "hello", AnnouncementLevel::kWarning, 9}};
  return records::sign_record(label, body, key).to_versioned();
}

Bytes signed_info_v1(const crypto::Ed25519KeyPair& key) {
  RelayInfoV1 body{key.public_key(), SfuEntry{"127.0.0.1:4433", hx("3082")}};
  return records::sign_record(records::label::kRelayInfo, body, key).to_versioned();
}

TEST(RelayHttpClient, RelayInfoFallback) {
  auto key = crypto::Ed25519KeyPair::generate().value();
  auto other = crypto::Ed25519KeyPair::generate().value();
  Bytes v1 = signed_info_v1(key);
  Bytes v2 = signed_info_v2(key, records::label::kRelayInfoV2);
  Bytes bad_sig = v2;
  // Flipping one bit in the last byte changes the signature and leaves the body decodable, so the
  // failure is BadSignature and not Malformed.
  bad_sig[bad_sig.size() - 1] ^= 1;
  RelayInfoV2 foreign{key.public_key(), std::nullopt, std::nullopt};
  // The body names the public key of one pair but is signed with the other, so the signer does not
  // match the key the record claims.
  Bytes wrong_signer =
      records::sign_record(records::label::kRelayInfoV2, foreign, other).to_versioned();
  struct Case {
    const char* why;
    Canned v2;
    Canned v1;
    std::string want;
    bool asks_v1;
    bool announcement;
  };
  // Just a 404 on v2, bare or as a NotFound refusal, leads on to v1. In each row where v2 fails in
  // another way a good v1 reply stands ready, and the v2 failure must still be what the caller
  // sees. When both give 404, the v1 failure is returned.
  const Case cases[] = {
      {"v2 answers", Canned{200, v2}, Canned{200, v1}, "ok", false, true},
      {"plain 404 falls back", Canned{404, {}}, Canned{200, v1}, "ok", true, false},
      {"NotFound refusal falls back", Canned{404, hx("01 02 00")}, Canned{200, v1}, "ok", true,
       false},
      {"500 does not fall back", Canned{500, {}}, Canned{200, v1}, "UnexpectedStatus(500)", false,
       false},
      {"other refusal does not fall back", Canned{403, hx("01 01 00")}, Canned{200, v1},
       "Refused(Unauthorized)", false, false},
      {"bad signature does not fall back", Canned{200, bad_sig}, Canned{200, v1},
       "Record(BadSignature)", false, false},
      {"undecodable v2 does not fall back", Canned{200, hx("01 00")}, Canned{200, v1},
       "Record(Malformed)", false, false},
      {"signed by another key", Canned{200, wrong_signer}, Canned{200, v1}, "Record(WrongSigner)",
       false, false},
      {"v1 404 too", Canned{404, {}}, Canned{404, {}}, "UnexpectedStatus(404)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CannedServer server;
    server.set("GET", "/v2/info", c.v2);
    server.set("GET", "/v1/info", c.v1);
    auto client = client_for(server.url());
    auto info = client->get_relay_info({});
    EXPECT_EQ(outcome(info), c.want);
    auto reqs = server.requests();
    // The request count shows whether v1 was asked at all, which the result alone would not: a
    // client that asked v1 and threw the answer away would give the same outcome.
    EXPECT_EQ(reqs.size(), c.asks_v1 ? 2u : 1u);
    EXPECT_EQ(reqs.at(0).target, "/v2/info");
    EXPECT_FALSE(reqs.at(0).authorization.has_value());
    if (info) {
      EXPECT_EQ(info->relay_key, key.public_key());
      EXPECT_EQ(info->announcement.has_value(), c.announcement);
      // Only the v1 reply has an sfu entry, so on success its presence must match whether v1 was
      // asked.
      EXPECT_EQ(info->sfu.has_value(), c.asks_v1);
    }
  }
}

TEST(RelayHttpClient, AvatarLimits) {
  CannedServer server;
  auto client = client_for(server.url());
  struct Case {
    const char* why;
    Canned canned;
    std::string want;  // "none", "present:<size>" or a failure
  };
  // The cap is inclusive: 262144 bytes pass and 262145 do not. A bare 404 is a failure, as only a
  // decodable NotFound refusal says that there is no avatar. An empty success is an avatar of zero
  // bytes, which is kept apart from none.
  const Case cases[] = {
      {"exactly 262144 bytes", Canned{200, Bytes(262144, 7)}, "present:262144"},
      {"one byte more", Canned{200, Bytes(262145, 7)}, "TooLarge(avatar size)"},
      {"stated 300000 on a success", Canned{200, {}, Fault::kOversizeLength, 300000},
       "TooLarge(avatar size)"},
      {"stated 300000 on a 404", Canned{404, {}, Fault::kOversizeLength, 300000},
       "TooLarge(avatar size)"},
      {"unstated length past the cap", Canned{200, {}, Fault::kOversizeStream},
       "TooLarge(avatar size)"},
      {"NotFound refusal", Canned{404, hx("01 02 01 78")}, "none"},
      {"plain 404", Canned{404, {}}, "UnexpectedStatus(404)"},
      {"other refusal", Canned{403, hx("01 01 00")}, "Refused(Unauthorized)"},
      {"empty success", Canned{200, {}}, "present:0"},
  };
  uint8_t k = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Key32 key = filled<32>(k++);
    server.set("GET", paths::avatar_by_key(key), c.canned);
    auto r = client->get_avatar_by_key({}, key);
    // The result has three levels, unfolded from the outside in: a failure, then a missing avatar,
    // then the bytes, of which only the size is kept.
    std::string got = !r ? to_string(r.error())
                         : (!r->has_value() ? "none" : "present:" + std::to_string((*r)->size()));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(client->transport_failure_count(), 0u);
  // Fetching an avatar by key must not send a credential, whatever the reply turns out to be.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.authorization.has_value());
}

TEST(RelayHttpClient, OperationsSendTheirBytes) {
  CannedServer server;
  auto client = client_for(server.url());
  Key32 key = filled<32>(0xAB);
  Key32 token = filled<32>(0x5A);
  Id16 group;
  for (uint8_t i = 0; i < 16; ++i) group[i] = i;
  Id16 link = filled<16>(0xFF);
  // Written out by hand rather than through hex_encode, so the test pins the byte order and
  // lower-case digits of ids in paths: 16 bytes counting from 0 give 000102 up to 0e0f.
  std::string group_hex = "000102030405060708090a0b0c0d0e0f";
  std::string ff32(32, 'f');

  // The replies are keyed by method and full target, query included. Most calls below thus succeed
  // only if they build exactly these targets.
  server.set("POST", "/v1/mailbox/" + hex_encode(key), Canned{200, {}});
  server.set("POST", "/v1/mailbox/" + hex_encode(key) + "/request", Canned{204, {}});
  server.set("POST", "/v1/groups/" + group_hex + "/messages", Canned{200, hx("01 05 07")});
  server.set("PUT", "/v1/blobs/" + ff32 + "/chunks/12", Canned{204, {}});
  server.set("POST", "/v1/blobs/" + ff32 + "/finish", Canned{200, {}});
  server.set("GET", "/v1/link/" + ff32 + "/a?after=3", Canned{200, hx("01 01 01 01 AA")});
  server.set("PUT", "/v1/link/" + ff32 + "/b", Canned{200, {}});
  server.set("GET", "/v1/mailbox?after=18446744073709551615", Canned{200, hx("01 00")});
  server.set("POST", "/v1/mailbox/ack", Canned{200, {}});
  server.set("PUT", "/v1/avatar", Canned{200, {}});
  server.set("POST", "/v1/rooms/token", Canned{400, hx("01 00 00")});
  server.set("GET", "/v1/users/by-username/Alice.Smith", Canned{404, hx("01 02 00")});
  server.set("GET", "/api/gifs/search?q=happy+cat&limit=20",
             Canned{200, to_bytes(R"({"results":[]})")});
  server.set("GET", "/api/gifs/media/09af", Canned{200, hx("4749")});
  server.set("DELETE", "/v1/session", Canned{200, hx("01")});
  server.set("GET", "/v1/blobs/" + ff32 + "/chunks/0", Canned{200, {}});

  EXPECT_EQ(outcome(client->post_mailbox_delivery({}, key, token, hx("DEAD"))), "ok");
  EXPECT_EQ(outcome(client->post_mailbox_request({}, kSession, key, hx("BEEF"))), "ok");
  auto receipt = client->post_group_message({}, group, token, hx("CAFE"));
  ASSERT_TRUE(receipt.has_value());
  // The reply 01 05 07 is the version byte followed by the two receipt numbers, 5 and 7.
  EXPECT_EQ(*receipt, (GroupPostReceipt{5, 7}));
  EXPECT_EQ(outcome(client->put_blob_chunk({}, kSession, link, 12, hx("00"))), "ok");
  EXPECT_EQ(outcome(client->post_blob_finish({}, kSession, link)), "ok");
  // The flag picks the side of the link: false goes to /a here and true goes to /b in the put
  // further down.
  auto links = client->get_link_messages({}, link, false, 3);
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(links->at(0), (LinkMessage{1, hx("AA")}));
  EXPECT_EQ(outcome(client->put_link_message({}, link, true, hx("01"))), "ok");
  // The largest 64-bit value must be printed in full as an unsigned number; passing through a
  // signed type would turn it into -1.
  EXPECT_EQ(outcome(client->get_mailbox({}, kSession, UINT64_MAX)), "ok");
  // 300 needs more than seven bits, so the ack body shows the variable-length form: the low seven
  // bits 2C with the continuation bit set give AC, and the rest gives 02. After the version and a
  // count of one the body is 01 01 AC02.
  const uint64_t seqs[] = {300};
  EXPECT_EQ(outcome(client->post_mailbox_ack({}, kSession, seqs)), "ok");
  EXPECT_EQ(outcome(client->put_avatar({}, kSession, {})), "ok");
  EXPECT_EQ(outcome(client->post_room_token({}, kSession, RoomTokenRequest{filled<16>(0x3C), 0})),
            "Refused(InvalidRequest)");
  // The outer spaces are trimmed before the path is built, while the letter case and the dot are
  // kept.
  auto user = client->get_user_by_username({}, "  Alice.Smith ");
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->has_value());
  EXPECT_EQ(outcome(client->get_gif_search({}, kSession, "happy cat", 20)), "ok");
  EXPECT_EQ(client->get_gif_media({}, "09af").value(), hx("4749"));
  // This operation takes only an empty body as success, so the canned single byte turns a 200 into
  // a failure. The request is still sent and is checked in the table below.
  EXPECT_EQ(outcome(client->delete_session({}, kSession)), "UnexpectedStatus(200)");
  // An empty 200 is a valid chunk of zero bytes, not an error.
  EXPECT_EQ(client->get_blob_chunk({}, link, token, 0).value(), Bytes{});

  std::string bearer = "Bearer " + hex_encode(kSession);
  std::string octet = "application/octet-stream";
  struct Want {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    Bytes body;
  };
  // The rows follow the order of the calls above, so a call added or moved there needs the same
  // change here. No body and an empty body differ: the blob finish sends no content type, while
  // the avatar upload of zero bytes still states one. The link calls carry no authorization, and
  // tokens go out under a scheme that depends on the operation.
  const Want wants[] = {
      {"POST", "/v1/mailbox/" + hex_encode(key), "Delivery " + hex_encode(token), octet, hx("DEAD")},
      {"POST", "/v1/mailbox/" + hex_encode(key) + "/request", bearer, octet, hx("BEEF")},
      {"POST", "/v1/groups/" + group_hex + "/messages", "Bearer " + hex_encode(token), octet,
       hx("CAFE")},
      {"PUT", "/v1/blobs/" + ff32 + "/chunks/12", bearer, octet, hx("00")},
      {"POST", "/v1/blobs/" + ff32 + "/finish", bearer, std::nullopt, {}},
      {"GET", "/v1/link/" + ff32 + "/a?after=3", std::nullopt, std::nullopt, {}},
      {"PUT", "/v1/link/" + ff32 + "/b", std::nullopt, octet, hx("01")},
      {"GET", "/v1/mailbox?after=18446744073709551615", bearer, std::nullopt, {}},
      {"POST", "/v1/mailbox/ack", bearer, octet, hx("01 01 AC02")},
      {"PUT", "/v1/avatar", bearer, octet, {}},
      {"POST", "/v1/rooms/token", bearer, octet, hx("01 3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C 00")},
      {"GET", "/v1/users/by-username/Alice.Smith", std::nullopt, std::nullopt, {}},
      {"GET", "/api/gifs/search?q=happy+cat&limit=20", bearer, std::nullopt, {}},
      {"GET", "/api/gifs/media/09af", std::nullopt, std::nullopt, {}},
      {"DELETE", "/v1/session", bearer, std::nullopt, {}},
      {"GET", "/v1/blobs/" + ff32 + "/chunks/0", "Blob " + hex_encode(token), std::nullopt, {}},
  };
  auto reqs = server.requests();
  // Asserted before the loop, which indexes both lists by the same i and would run past the
  // shorter table if the client sent extra requests.
  ASSERT_EQ(reqs.size(), std::size(wants));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(wants[i].target);
    EXPECT_EQ(reqs[i].method, wants[i].method);
    EXPECT_EQ(reqs[i].target, wants[i].target);
    EXPECT_EQ(reqs[i].authorization, wants[i].authorization);
    EXPECT_EQ(reqs[i].content_type, wants[i].content_type);
    EXPECT_EQ(reqs[i].body, wants[i].body);
  }
}

TEST(RelayHttpClient, ChecksThatSendNothing) {
  CannedServer server;
  auto client = client_for(server.url());
  for (const char* name : {"ab", "bo b", "bob-1", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(client->get_user_by_username({}, name)), "Refused(InvalidRequest)");
  }
  // All 4097 characters are valid digits, so length alone refuses this id. "09aF" is refused for
  // its capital F, as the same id in lower case is accepted by the operations test.
  std::string too_long(4097, '1');
  for (std::string_view id : {std::string_view("09aF"), std::string_view(""),
                              std::string_view(too_long)}) {
    EXPECT_EQ(outcome(client->get_gif_media({}, id)), "Refused(InvalidRequest)");
  }
  // A token that is already stopped gives Transport without a request being sent, and the counter
  // stays at zero.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(outcome(client->get_me(stopped.get_token(), kSession)), "Transport");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(client->transport_failure_count(), 0u);
}

TEST(RelayHttpClient, StopAbortsARequestUnderWay) {
  CannedServer server;
  server.set("GET", "/v1/me", Canned{200, hx("01 00 01"), Fault::kDelay});
  auto client = client_for(server.url());  // default 30 s limit
  std::stop_source stop;
  std::thread stopper([&] {
    // Waiting until the server has the request makes sure the stop lands while the reply is
    // pending, not before the call begins, which is the case covered by the previous test.
    server.wait_for_requests(1);
    stop.request_stop();
  });
  auto r = client->get_me(stop.get_token(), kSession);
  stopper.join();
  EXPECT_EQ(outcome(r), "Transport");
  // The outcome alone cannot tell a stop from a time limit, as both read Transport. The zero count
  // does: a time limit would have raised it to 1.
  EXPECT_EQ(client->transport_failure_count(), 0u);
}

TEST(RelayHttpClient, ResetWhileARequestIsUnderWay) {
  CannedServer server;
  server.set("GET", "/v1/me", Canned{200, hx("01 00 01"), Fault::kDelay});
  server.set("GET", "/v1/keys/count", Canned{200, hx("01 02 03")});
  auto client = client_for(server.url());
  // Starts as a failure, so the checks at the end pass only if the thread stored a real reply. It
  // is read after the join, as the thread writes it.
  RelayResult<MeReply> slow = Err(RelayFailure::transport());
  std::thread t([&] { slow = client->get_me({}, kSession); });
  server.wait_for_requests(1);
  // The slow request is still waiting on the client being replaced, which must stay alive until
  // that request has its reply.
  client->reset_http_clients();
  auto counts = client->get_key_package_count({}, kSession);
  // Released only after the second call has returned, which shows that a request on the new client
  // does not wait for the one still held on the old.
  server.release();
  t.join();
  ASSERT_TRUE(slow.has_value()) << outcome(slow);
  EXPECT_TRUE(slow->password_account);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (KeyCounts{2, 3}));
  // One connection is held by the slow request and the other was opened for the count request.
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace orv::relay
