// gif_search and gif_media against a real engine and the test relay on
// 127.0.0.1, which stands in for the outside search service.
#include "desktop/commands/files/gifs.h"

#include <gtest/gtest.h>

#include "core/engine/testing/engine_fixture.h"
#include "core/records/base64.h"
#include "core/relay/records_error.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop::files {
namespace {

using engine::testing::RelayWorld;
using test_relay::FaultMode;
using test_relay::RouteId;

// A desktop state built over the engine of a test relay. With unlocked false the vault step is
// skipped, which leaves an engine that answers searches with no_vault. The state is declared after
// the relay and the folder it was built from, so it is destroyed before them.
struct GifWorld {
  explicit GifWorld(bool unlocked = true) {
    if (unlocked) relay.unlock();
    state = new_desktop_state(dir.path() + "/config.json", relay.dir.path(), std::nullopt, std::nullopt,
                              relay.engine, {});
  }
  // Both counts run from the start of the world, so a test that has already sent requests compares
  // against a count taken earlier.
  uint64_t searches() const { return relay.requests(RouteId::kGetGifSearch); }
  uint64_t fetches() const { return relay.requests(RouteId::kGetGifMedia); }
  // last_target is the path and query of the relay's last request.
  std::string last_target() const {
    // The target is copied out, since recorded ends with this function; with no request yet the
    // answer is an empty string.
    auto recorded = relay.server->recorded_requests();
    return recorded.empty() ? "" : recorded.back().target;
  }

  RelayWorld relay;
  engine::testing::TempDir dir;
  SharedState state;
};

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(GifSearch, RefusedQueriesSendNothing) {
  GifWorld w;
  // The last case ends in U+2003, so blankness has to be judged by Unicode white space and not by
  // ASCII spaces alone.
  const char* cases[][2] = {
      {"", "empty"},
      {"   ", "spaces"},
      {"\t\n\r \xe2\x80\x83", "tabs, line breaks and an em space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    auto r = gif_search(w.state, c[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid gif search");
  }
  // Both strings are 101 characters long. Trimmed, the second would be 99 and pass, so its refusal
  // shows that the length is taken from the text as typed.
  for (const std::string& q : {std::string(101, 'a'), " " + std::string(99, 'a') + " "}) {
    SCOPED_TRACE(q.size());
    auto r = gif_search(w.state, q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid gif search") << "counted before trimming";
  }
  EXPECT_EQ(w.searches(), 0u);
}

TEST(GifSearch, SendsTheQueryAsTypedAndKeepsTheRelaysOrder) {
  GifWorld w;
  struct Case {
    std::string query;
    std::string target;
    const char* why;
  };
  // The limit counts characters, not bytes: 100 two-byte characters make 200 bytes and are still
  // accepted. In the third case the typed "&" and "=" must be escaped, or the text could add a
  // limit parameter of its own. The last case shows that surrounding spaces are sent, as "+".
  const Case cases[] = {
      {std::string(100, 'a'), "/api/gifs/search?q=" + std::string(100, 'a') + "&limit=20", "100 characters"},
      {repeat("\xc3\xa9", 100), "/api/gifs/search?q=" + repeat("%C3%A9", 100) + "&limit=20",
       "100 characters of two bytes each"},
      {"a&limit=999 #x", "/api/gifs/search?q=a%26limit%3D999+%23x&limit=20", "one query, our limit"},
      {" cat ", "/api/gifs/search?q=+cat+&limit=20", "untrimmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = gif_search(w.state, c.query);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(w.last_target(), c.target);
  }

  // The exact JSON pins both the order and the fields. The last entry keeps its outside media
  // address: search passes on what the relay lists, and such a path is refused only when gif_media
  // is asked for it.
  auto all = gif_search(w.state, "gif");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(dto::gif_list_reply_json(*all),
            R"([{"id":"gif-cat","preview":"/api/gifs/media/aa00","media":"/api/gifs/media/bb00","width":200,"height":100},)"
            R"({"id":"gif-dog","preview":"/api/gifs/media/aa01","media":"/api/gifs/media/bb01","width":210,"height":110},)"
            R"({"id":"gif-owl","preview":"/api/gifs/media/aa02","media":"/api/gifs/media/bb02","width":220,"height":120},)"
            R"({"id":"gif-odd","preview":"/api/gifs/media/aa03","media":"https://gifs.example/odd.gif","width":230,"height":130}])");

  // A search without matches is a success with an empty list, not an error.
  w.relay.server->set_gifs({});
  auto none = gif_search(w.state, "gif");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(dto::gif_list_reply_json(*none), "[]");
}

TEST(GifSearch, SessionRulesAndTheRetry) {
  GifWorld w;
  const Bytes unauthorized = relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "stale");
  // The fault answers one request only, so the first search is refused and the repeated one
  // succeeds, which makes two requests for one call.
  w.relay.server->set_fault(RouteId::kGetGifSearch, FaultMode::with_status(401, unauthorized).for_times(1));
  const uint64_t before = w.searches();
  auto once = gif_search(w.state, "cat");
  ASSERT_TRUE(once.has_value()) << once.error().to_string();
  EXPECT_EQ(once->size(), 1u);
  EXPECT_EQ(w.searches(), before + 2) << "sent again with a fresh token";

  // Two refusals use up the first request and its repeat. A third request would meet no fault, so
  // the error shows that the search is repeated only once.
  w.relay.server->set_fault(RouteId::kGetGifSearch, FaultMode::with_status(401, unauthorized).for_times(2));
  auto twice = gif_search(w.state, "cat");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, "relay_unauthorized");

  {
    // Dropping the session takes the held guard as proof; the inner block releases it before the
    // search runs.
    engine::SessionGuard guard = w.relay.engine->lock_session();
    w.relay.engine->drop_unlocked_session(guard);
  }
  auto locked = gif_search(w.state, "cat");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, "locked");

  // This world was never unlocked, so the error is no_vault and not locked as above.
  GifWorld fresh(false);
  auto no_vault = gif_search(fresh.state, "cat");
  ASSERT_FALSE(no_vault.has_value());
  EXPECT_EQ(no_vault.error().kind, "no_vault");

  engine::testing::TempDir bare;
  auto unconfigured = new_desktop_state(bare.path() + "/c.json", bare.path(), std::nullopt, std::nullopt, nullptr);
  auto r = gif_search(unconfigured, "cat");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "not_configured");
  // The empty GifDto has an empty path, yet the error is not_configured: the engine is looked up
  // before the path is judged.
  EXPECT_EQ(gif_media(unconfigured, dto::GifDto{}, true).error().kind, "not_configured");
}

TEST(GifMedia, OnlyRelayMediaPathsWithoutAnySession) {
  // No vault at all: the media are public.
  GifWorld w(false);
  // The relay has to serve this 4096-digit id, or the fetch below that uses the longest accepted
  // path would end as not found.
  test_relay::CannedGif longest;
  longest.id = "gif-long";
  longest.preview_id = std::string(4096, 'f');
  longest.media_id = "cc00";
  longest.preview_bytes = to_bytes("GIF89a long");
  auto gifs = test_relay::default_gifs();
  gifs.push_back(longest);
  w.relay.server->set_gifs(gifs);

  // Only the path picked by the flag counts. Here the preview is a relay path, so the outside
  // media address does not get in the way; the cat below is the same case the other way round.
  const dto::GifDto odd{"gif-odd", "/api/gifs/media/aa03", "https://gifs.example/odd.gif", 230, 130};
  auto shown = gif_media(w.state, odd, true);
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(records::base64_decode(*shown), to_bytes("GIF89a preview odd"));
  auto recorded = w.relay.server->recorded_requests();
  ASSERT_FALSE(recorded.empty());
  // The fetch carries no authorization, which is why it can work without a session.
  EXPECT_EQ(recorded.back().authorization, std::nullopt);

  dto::GifDto cat{"gif-cat", "https://elsewhere.example/x", "/api/gifs/media/bb00", 200, 100};
  auto media = gif_media(w.state, cat, false);
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(records::base64_decode(*media), to_bytes("GIF89a media cat"));
  auto long_one = gif_media(w.state, dto::GifDto{"l", "/api/gifs/media/" + std::string(4096, 'f'), "", 1, 1}, true);
  ASSERT_TRUE(long_one.has_value()) << long_one.error().to_string();

  const uint64_t before = w.fetches();
  // Each path goes in as the media with preview false. The preview is left empty, so the refusal
  // comes from the path under test.
  const char* refused[][2] = {
      {"https://gifs.example/odd.gif", "not a relay path"},
      {"/api/gifs/media/", "no id"},
      {"/API/GIFS/MEDIA/bb00", "the prefix in capitals"},
      {"/api/gifs/media/BB00", "upper-case hex"},
      {"/api/gifs/media/bb00?x=1", "a query part"},
      {"/api/gifs/media/bb/00", "a second slash"},
      {"/api/gifs/media/bg00", "not hex"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c[1]);
    auto r = gif_media(w.state, dto::GifDto{"x", "", c[0], 1, 1}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid gif");
  }
  // One digit more than the longest id accepted above.
  auto too_long = gif_media(w.state, dto::GifDto{"x", "/api/gifs/media/" + std::string(4097, 'f'), "", 1, 1}, true);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "invalid gif");
  // The count was taken after the successful fetches, so it must not have moved through the
  // refused ones.
  EXPECT_EQ(w.fetches(), before) << "a refused path sends nothing";

  // The path is well formed, so it passes the check and reaches the relay; the error is the
  // relay's not found instead of "invalid gif".
  auto missing = gif_media(w.state, dto::GifDto{"x", "/api/gifs/media/ffff", "", 1, 1}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, "relay_not_found");
}

TEST(GifMedia, AnswersWhileLocked) {
  GifWorld w;
  {
    // The session is dropped as in the search test, where the same step makes gif_search answer
    // locked; the media fetch still succeeds.
    engine::SessionGuard guard = w.relay.engine->lock_session();
    w.relay.engine->drop_unlocked_session(guard);
  }
  auto r = gif_media(w.state, dto::GifDto{"gif-dog", "/api/gifs/media/aa01", "/api/gifs/media/bb01", 1, 1}, true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(records::base64_decode(*r), to_bytes("GIF89a preview dog"));
}

}  // namespace
}  // namespace orv::desktop::files
