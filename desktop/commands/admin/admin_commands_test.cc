// The owner's commands end to end, through the bridge, on a test relay
// that names one installation its owner.
#include "desktop/commands/admin/admin_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors
using test_relay::FaultMode;
using test_relay::RouteId;

TEST(Admin, AnyoneButTheOwnerIsRefusedOnceAndChangesNothing) {
  AdminWorld world;
  const std::string posted = world.owner.call("admin_set_announcement", R"({"text":"maintenance at noon","level":"info"})");
  ASSERT_EQ(posted.rfind("ok {\"id\":\"0000000000000001\"", 0), 0u) << posted;
  const std::string info_before = world.announcement_in_info(world.owner);
  ASSERT_EQ(info_before, posted.substr(3));

  struct Case {
    const char* command;
    const char* payload;
    RouteId route;
  };
  const Case cases[] = {
      {"admin_stats", "{}", RouteId::kGetAdminStats},
      {"admin_suspended", "{}", RouteId::kGetAdminSuspended},
      {"admin_set_suspended", R"({"username":"Boss_1","suspended":true})", RouteId::kPostAdminSuspend},
      {"admin_set_announcement", R"({"text":"all yours","level":"warning"})", RouteId::kPutAnnouncement},
      {"admin_clear_announcement", "{}", RouteId::kDeleteAnnouncement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const uint64_t sent = world.requests(c.route);
    const uint64_t authenticated = world.authentications();
    EXPECT_EQ(world.bob.call(c.command, c.payload), "err " + kOwnerRefusal);
    // One request and no new session: the refusal is not one that a fresh
    // token could change.
    EXPECT_EQ(world.requests(c.route), sent + 1);
    EXPECT_EQ(world.authentications(), authenticated);
  }
  EXPECT_EQ(world.owner.call("admin_suspended"), "ok []");
  EXPECT_EQ(world.announcement_in_info(world.owner), info_before);
}

TEST(Admin, OwnerReadsCountsAndSuspendsAndRestores) {
  AdminWorld world;
  // Two accounts, both signed in, nothing else on the relay yet, and no
  // call server: every count as the relay sent it, zeros included.
  const std::string stats = world.owner.call("admin_stats");
  EXPECT_EQ(stats, R"(ok {"relayVersion":"orvane-test-relay 1","uptimeMs":0,"accounts":2,"signedInNow":2,)"
                   R"("suspended":0,"blobs":0,"blobBytes":0,"mailboxMessages":0,"groups":0,"sfuAddr":null,)"
                   R"("ownerPinned":false})");
  EXPECT_EQ(world.owner.call("admin_suspended"), "ok []");

  // White space and every leading "@" go; the capital stays.
  EXPECT_EQ(world.owner.call("admin_set_suspended", R"({"username":"  @@Bob_1 ","suspended":true})"), "ok null");
  EXPECT_EQ(world.body_of_last(RouteId::kPostAdminSuspend), (relay::SuspendRequest{"Bob_1", true}.to_versioned()));
  EXPECT_EQ(world.owner.call("admin_suspended"),
            R"(ok [{"identity":")" + world.bob_identity + R"(","username":"Bob_1"}])");
  EXPECT_NE(world.owner.call("admin_stats").find("\"suspended\":1,"), std::string::npos);
  EXPECT_EQ(world.owner.call("admin_set_suspended", R"({"username":"@Bob_1","suspended":false})"), "ok null");
  EXPECT_EQ(world.owner.call("admin_suspended"), "ok []");

  // The relay's own list, served as it is: an entry without a username.
  relay::SuspendedAccount nameless;
  nameless.identity.fill(0xab);
  world.relay->set_fault(RouteId::kGetAdminSuspended,
                         FaultMode::raw_body(relay::SuspendedPage{{nameless}}.to_versioned()).for_times(1));
  EXPECT_EQ(world.owner.call("admin_suspended"),
            R"(ok [{"identity":")" + hex_encode(ByteView(nameless.identity.data(), nameless.identity.size())) +
                R"(","username":null}])");
}

TEST(Admin, UsernameIsCheckedBeforeTheSessionAndNothingIsSent) {
  AdminWorld world;
  struct Case {
    const char* why;
    std::string typed_json;  // the username argument as JSON
  };
  const Case bad[] = {
      {"two characters", R"("ab")"},
      {"two after the @ goes", R"(" @ab ")"},
      {"25 characters", "\"" + std::string(25, 'b') + "\""},
      {"a hyphen", R"("bob-1")"},
      {"only @ signs", R"("@@@")"},
      {"an @ inside", R"("bo@b1")"},
      {"white space only", R"(" \t ")"},
  };
  const uint64_t sent = world.requests(RouteId::kPostAdminSuspend);
  for (const Case& c : bad) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(world.owner.call("admin_set_suspended", R"({"username":)" + c.typed_json + R"(,"suspended":true})"),
              "err " + kBadUsername);
  }
  EXPECT_EQ(world.requests(RouteId::kPostAdminSuspend), sent);

  // The order of the checks: the engine first, then the name, then the
  // session.
  Desk bare;
  EXPECT_EQ(bare.call("admin_set_suspended", R"({"username":"ab","suspended":true})"), "err " + kNotConfigured);
  ASSERT_EQ(world.bob.call("lock_session"), "ok null");
  EXPECT_EQ(world.bob.call("admin_set_suspended", R"({"username":"ab","suspended":true})"), "err " + kBadUsername);
  EXPECT_EQ(world.bob.call("admin_set_suspended", R"({"username":"Boss_1","suspended":true})"), "err " + kLocked);
  EXPECT_EQ(world.bob.call("admin_stats"), "err " + kLocked);
  EXPECT_EQ(world.requests(RouteId::kPostAdminSuspend), sent);
}

TEST(Admin, AnnouncementsAreTrimmedCheckedAndTheRelaysOwn) {
  AdminWorld world;
  std::string e_280;
  for (int i = 0; i < 280; ++i) e_280 += "\xc3\xa9";  // "é", two bytes, one character
  struct Case {
    const char* why;
    std::string text_json;  // the text argument as JSON
    std::optional<std::string> sent;  // none: refused and nothing sent
  };
  const std::vector<Case> cases = {
      {"a word with spaces around is sent alone", R"("  hello  ")", "hello"},
      {"280 characters after trimming", "\" " + e_280 + " \"", e_280},
      {"281 characters", "\"" + e_280 + "x\"", std::nullopt},
      {"spaces only", R"("    ")", std::nullopt},
      {"empty", R"("")", std::nullopt},
      {"a line feed inside", R"("two\nlines")", "two\nlines"},
      {"a tab inside", R"("a\tb")", std::nullopt},
      {"a carriage return inside", R"("a\rb")", std::nullopt},
  };
  uint64_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    world.clock.advance(1000);
    const uint64_t sent = world.requests(RouteId::kPutAnnouncement);
    const std::string got =
        world.owner.call("admin_set_announcement", R"({"text":)" + c.text_json + R"(,"level":"info"})");
    if (!c.sent) {
      EXPECT_EQ(got, "err " + kBadAnnouncement);
      EXPECT_EQ(world.requests(RouteId::kPutAnnouncement), sent);
      continue;
    }
    // The id and the time are the relay's: its counter and its clock.
    std::string id = std::to_string(next_id++);
    id.insert(0, 16 - id.size(), '0');
    EXPECT_EQ(got, "ok {\"id\":\"" + id + "\",\"text\":" + json_string(*c.sent) + ",\"level\":\"info\",\"postedAtMs\":" +
                       std::to_string(world.clock.now_unix_ms()) + "}");
    EXPECT_EQ(world.body_of_last(RouteId::kPutAnnouncement),
              (relay::AnnouncementRequest{*c.sent, relay::AnnouncementLevel::kInfo}.to_versioned()));
  }

  // "warning" is sent as Warning; the answer is the relay's record, which
  // the relay's description then carries.
  const std::string warned = world.owner.call("admin_set_announcement", R"({"text":"read this","level":"warning"})");
  EXPECT_EQ(warned, "ok {\"id\":\"" + std::string(15, '0') + std::to_string(next_id) +
                        "\",\"text\":\"read this\",\"level\":\"warning\",\"postedAtMs\":" +
                        std::to_string(world.clock.now_unix_ms()) + "}");
  EXPECT_EQ(world.body_of_last(RouteId::kPutAnnouncement),
            (relay::AnnouncementRequest{"read this", relay::AnnouncementLevel::kWarning}.to_versioned()));
  EXPECT_EQ(world.announcement_in_info(world.owner), warned.substr(3));

  // A level the page never sends is the bridge's refusal, before any
  // engine is taken: even with no relay configured.
  Desk bare;
  const std::string level_error = "err \"invalid args `level` for command `admin_set_announcement`: ";
  for (Desk* d : {&world.owner, &bare}) {
    EXPECT_EQ(d->call("admin_set_announcement", R"({"text":"x","level":"Warning"})"),
              level_error + "unknown variant `Warning`, expected `info` or `warning`\"");
    EXPECT_EQ(d->call("admin_set_announcement", R"({"text":"x","level":1})").rfind(level_error, 0), 0u);
  }

  EXPECT_EQ(world.owner.call("admin_clear_announcement"), "ok null");
  EXPECT_EQ(world.announcement_in_info(world.owner), "null");
}

TEST(Admin, RelayFaultsReachThePageThroughTheOneTable) {
  AdminWorld world;
  const Bytes unauthorized = relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "session expired");
  relay::Announcement bad_level{1, "x", relay::AnnouncementLevel::kInfo, 5};
  Bytes level_2 = bad_level.to_versioned();
  level_2[level_2.size() - 2] = 0x02;  // the level's index, just before the one-byte time
  relay::SuspendedAccount named;
  named.identity.fill(0x01);
  named.username = relay::Username::from_decoded("Bob_1");
  Bytes bad_tag = relay::SuspendedPage{{named}}.to_versioned();
  bad_tag[2 + 32] = 0x02;  // the option tag after the count and the key
  Bytes stats_v2 = relay::AdminStats{}.to_versioned();
  stats_v2[0] = 0x02;

  struct Case {
    const char* why;
    RouteId route;
    FaultMode fault;
    const char* command;
    const char* payload;
    std::string want;
    uint64_t requests;
    uint64_t authentications;
  };
  const std::vector<Case> cases = {
      {"Unauthorized, then success", RouteId::kGetAdminSuspended, FaultMode::with_status(401, unauthorized).for_times(1),
       "admin_suspended", "{}", "ok []", 2, 1},
      {"Unauthorized twice", RouteId::kGetAdminStats, FaultMode::with_status(401, unauthorized).for_times(2),
       "admin_stats", "{}", "err " + kUnauthorized, 2, 1},
      {"a suspension answered with one byte", RouteId::kPostAdminSuspend, FaultMode::raw_body(Bytes{0x01}),
       "admin_set_suspended", R"({"username":"Bob_1","suspended":false})", "err " + kUnreachable, 1, 0},
      {"a clearing answered with one byte", RouteId::kDeleteAnnouncement, FaultMode::raw_body(Bytes{0x01}),
       "admin_clear_announcement", "{}", "err " + kUnreachable, 1, 0},
      {"an empty statistics reply", RouteId::kGetAdminStats, FaultMode::raw_body({}), "admin_stats", "{}",
       "err " + kRelayInternal, 1, 0},
      {"statistics of version 2", RouteId::kGetAdminStats, FaultMode::raw_body(stats_v2), "admin_stats", "{}",
       "err " + kRelayInternal, 1, 0},
      {"a byte after the statistics", RouteId::kGetAdminStats, FaultMode::one_byte_long(), "admin_stats", "{}",
       "err " + kRelayInternal, 1, 0},
      {"an option tag of 2", RouteId::kGetAdminSuspended, FaultMode::raw_body(bad_tag), "admin_suspended", "{}",
       "err " + kRelayInternal, 1, 0},
      {"an announcement of level 2", RouteId::kPutAnnouncement, FaultMode::raw_body(level_2),
       "admin_set_announcement", R"({"text":"x","level":"info"})", "err " + kRelayInternal, 1, 0},
  };
  engine::Engine& engine = *world.owner.w.engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    world.relay->set_fault(c.route, c.fault);
    const uint64_t sent = world.requests(c.route);
    const uint64_t authenticated = world.authentications();
    EXPECT_EQ(world.owner.call(c.command, c.payload), c.want);
    EXPECT_EQ(world.requests(c.route) - sent, c.requests);
    EXPECT_EQ(world.authentications() - authenticated, c.authentications);
    world.relay->clear_faults();
    // The session lock was given up on the way out.
    { engine::SessionGuard free = engine.lock_session(); }
    EXPECT_EQ(engine.session_lock_waiters(), 0u);
  }
  // And the next request goes through as usual.
  EXPECT_EQ(world.owner.call("admin_suspended"), "ok []");
}

}  // namespace
}  // namespace orv::desktop
