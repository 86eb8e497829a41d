// Many threads on one client while its handles are replaced: the shared
// connection cache, the handle locks and the counter must stay race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/relay/http_client.h"
#include "core/relay/testing/canned_server.h"

// Debian's cpp-httplib is a shared library built without ThreadSanitizer.
// Its function-local statics are read on the uninstrumented fast path of
// their guard, so TSan sees the server threads' memcmp and memcpy inside it
// as racing although the guard orders them. Reports from interceptors called
// in that library are dropped; everything in our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace orv::relay {
namespace {

TEST(RelayHttpClientConcurrency, RequestsWhileHandlesAreReplaced) {
  testing::CannedServer server;
  server.set("GET", "/v1/me", testing::Canned{200, Bytes{0x01, 0x00, 0x01}});
  Key32 key{};
  server.set("GET", paths::user_by_key(key), testing::Canned{404, Bytes{0x01, 0x02, 0x00}});
  auto client = RelayHttpClient::create(server.url()).value();
  Key32 session{};
  session.fill(0x42);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool good = (t % 2 == 0) ? client->get_me({}, session).has_value()
                                 : client->get_user_by_key({}, key).has_value();
        if (good) ok.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 5; ++i) client->reset_http_clients();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(client->transport_failure_count(), 0u);
}

}  // namespace
}  // namespace orv::relay
