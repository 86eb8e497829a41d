/*
 * Drives the three plugins through a PluginRegistry as a page would, against a local HTTPS update
 * server and a program file in a temporary folder. publish() signs a package and serves it with
 * its manifest, make() builds the updater and registers the plugins, and call() dispatches a
 * command and blocks for its answer. Channels stands in for the page and records the events it is
 * sent. The tests follow an update from check to restart and also cover refused calls, a page
 * change during a queued download and a pool that is gone.
 */
#include "desktop/updater/plugin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/mutex.h"
#include "desktop/updater/testing/signing.h"
#include "testing/update_server.h"

namespace orv::desktop::updater {
namespace {

using orv::testing::Route;
using orv::testing::UpdateServer;

constexpr const char* kManifestPath = "/latest.json";
constexpr const char* kPackagePath = "/orvane";
// A script that ends with status 0, which the restart test relies on when it waits for the started
// program.
const std::string kNewProgram = "#!/bin/sh\necho new\n";

// Channels records what is sent on each channel {"id": n} the page passes.
// A channel belongs to the page showing when it was opened; after
// next_page, what is sent on an earlier page's channel is recorded under
// that page's number, so it can be told from what reaches the new page.
class Channels {
 public:
  // The opener and the channels it makes point at this object, so it must outlive both.
  ChannelOpener opener() {
    return [this](const json::Value& v) -> std::optional<ChannelSend> {
      const json::Member* id = v.find("id");
      if (!v.is_object() || id == nullptr || id->value.type != json::Type::kNumber) return std::nullopt;
      conc::MutexLock l(mu_);
      // The page number is fixed at opening and compared again at each send. A channel opened on
      // page 0 records "7 {...}" while page 0 shows, and "page 0: 7 {...}" after next_page.
      return ChannelSend([this, n = id->value.text, page = page_](std::string_view record) {
        conc::MutexLock held(mu_);
        sent_.push_back((page == page_ ? "" : "page " + std::to_string(page) + ": ") + n + " " + std::string(record));
      });
    };
  }
  // Answers a copy made under the lock, since a pool thread may be adding records meanwhile.
  std::vector<std::string> sent() {
    conc::MutexLock l(mu_);
    return sent_;
  }
  void next_page() {
    conc::MutexLock l(mu_);
    ++page_;
  }

 private:
  conc::Mutex mu_;
  std::vector<std::string> sent_ ORV_GUARDED_BY(mu_);
  int page_ ORV_GUARDED_BY(mu_) = 0;
};

class PluginTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, kept in a folder of its own because dir_ lasts for a
  // single test only.
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    key_ = new testing::KeyPair(testing::make_key(keys_->path(), "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // `src` takes the package that publish() signs, and `orvane` is the old program that an
    // install has to replace.
    std::filesystem::create_directories(dir_ / "src");
    testing::write_text(dir_ / "orvane", "#!/bin/sh\necho old\n");
  }

  // registry holds the three plugins over an updater with `settings`.
  void make(UpdaterSettings settings) {
    // Call this after any change to tasks_: the plugin takes a weak pointer to the pool of that
    // moment and would not see a later one. The process plugin is left to the test that needs it,
    // as it takes that test's seams.
    UpdaterOptions o;
    o.settings = std::move(settings);
    o.download_dir = dir_ / "updates";
    o.program = dir_ / "orvane";
    o.limits.ca_file = server_.ca_file();
    updater_ = std::make_shared<Updater>(std::move(o));
    registry_.add("updater", updater_plugin(updater_, tasks_, channels_.opener()));
    registry_.add("resources", resources_plugin(updater_));
  }
  void make() { make(UpdaterSettings{{server_.https_url(kManifestPath)}, key_->setting, "passive"}); }

  // The signed file and the served body hold the same bytes, so the signature fits the download.
  // It is made before the manifest route because the manifest carries it, placed in the JSON as it
  // is, without escaping.
  void publish(const std::string& version) {
    const std::string path = dir_ / "src/package";
    testing::write_text(path, kNewProgram);
    const std::string sig = testing::sign(*key_, path, "version:" + version);
    server_.route(kManifestPath,
                  Route::of(Route::Mode::kWhole, R"({"version":")" + version + R"(","url":")" +
                                                     server_.https_url(kPackagePath) + R"(","signature":")" + sig +
                                                     R"("})"));
    server_.route(kPackagePath, Route::of(Route::Mode::kWhole, kNewProgram));
  }

  // call invokes a command through the registry and waits for its answer,
  // shown as "ok <json>" or "error <json>".
  std::string call(std::string_view cmd, std::string_view payload) {
    // The reply refers to this local promise, which is sound because get() blocks until the answer
    // is set. A handler that never replied would hang the test, and one that replied twice would
    // make set_value throw.
    std::promise<InvokeReply> answered;
    auto got = answered.get_future();
    registry_.dispatch(main_window_site(), cmd, payload, [&answered](InvokeReply r) { answered.set_value(std::move(r)); });
    InvokeReply r = got.get();
    return (r.ok ? "ok " : "error ") + r.json;
  }

  // Members are destroyed in reverse order, so tasks_ lets go of the pool while the channels, the
  // server and the folder its tasks use still exist.
  testing::TempDir dir_;
  UpdateServer server_;
  Channels channels_;
  std::shared_ptr<conc::TaskPool> tasks_ = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 8});
  PluginRegistry registry_{unwired_invoke_handler()};
  std::shared_ptr<Updater> updater_;
  static inline testing::TempDir* keys_ = nullptr;
  static inline testing::KeyPair* key_ = nullptr;
};

TEST_F(PluginTest, AFoundUpdateIsDownloadedWithEventsInstalledAndClosed) {
  publish("0.2.0");
  make();
  const std::string checked = call("plugin:updater|check", R"({"timeout":30000,"headers":[["X-Test","yes"]]})");
  // rfind from position 0 tests for a prefix, leaving the rest of the answer open. It is an ASSERT
  // because the calls below depend on the update having id 1.
  ASSERT_EQ(checked.rfind("ok {\"rid\":1,\"currentVersion\":\"0.1.0\",\"version\":\"0.2.0\",\"date\":null,", 0), 0u)
      << checked;
  EXPECT_EQ(server_.header(kManifestPath, "X-Test"), "yes");

  // The bytes go into the same table as the update, so they get the next id, 2.
  EXPECT_EQ(call("plugin:updater|download", R"({"onEvent":{"id":7},"rid":1})"), "ok 2");
  const auto sent = channels_.sent();
  // The new program is 19 bytes long and arrives in one piece, so there is a single Progress
  // record and both numbers are 19.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "7 {\"event\":\"Started\",\"data\":{\"contentLength\":" + std::to_string(kNewProgram.size()) + "}}");
  EXPECT_EQ(sent[1], "7 {\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(kNewProgram.size()) + "}}");
  EXPECT_EQ(sent[2], "7 {\"event\":\"Finished\"}");

  EXPECT_EQ(call("plugin:updater|install", R"({"updateRid":1,"bytesRid":2})"), "ok null");
  EXPECT_EQ(testing::read_text(dir_ / "orvane"), kNewProgram);
  EXPECT_EQ(call("plugin:resources|close", R"({"rid":1})"), "ok null");
  // The first close removed the id, so closing it again is refused.
  EXPECT_EQ(call("plugin:resources|close", R"({"rid":1})"), "error \"resource id 1 is invalid\"");
}

// A download queued behind other work, with the page reloaded before it
// runs: its events go to the page that asked for it, never to the new
// page's callback of the same number.
TEST_F(PluginTest, ADownloadsEventsBelongToThePageThatAsked) {
  // One worker, so the download waits for the work queued before it.
  tasks_ = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 1});
  publish("0.2.0");
  make();
  const std::string checked = call("plugin:updater|check", R"({"timeout":30000})");
  ASSERT_EQ(checked.rfind("ok {\"rid\":1,", 0), 0u) << checked;

  // Holds the only worker until the page has changed, so the download is certain to run after
  // next_page.
  std::latch gate(1);
  ASSERT_TRUE(tasks_->submit([&gate] { gate.wait(); }));
  // call() would deadlock here: it waits for an answer that cannot come before the gate opens.
  std::promise<InvokeReply> answered;
  auto got = answered.get_future();
  registry_.dispatch(main_window_site(), "plugin:updater|download", R"({"onEvent":{"id":7},"rid":1})",
                     [&answered](InvokeReply r) { answered.set_value(std::move(r)); });
  // Must follow the dispatch, which opens the channel on page 0 before it returns. With the order
  // swapped the channel would belong to the new page and its records would carry no prefix.
  channels_.next_page();
  gate.count_down();
  const InvokeReply r = got.get();
  EXPECT_TRUE(r.ok) << r.json;
  const std::string size = std::to_string(kNewProgram.size());
  EXPECT_EQ(channels_.sent(), (std::vector<std::string>{
                                  "page 0: 7 {\"event\":\"Started\",\"data\":{\"contentLength\":" + size + "}}",
                                  "page 0: 7 {\"event\":\"Progress\",\"data\":{\"chunkLength\":" + size + "}}",
                                  "page 0: 7 {\"event\":\"Finished\"}",
                              }));
}

TEST_F(PluginTest, DownloadAndInstallDoesBoth) {
  publish("0.3.0");
  make();
  const std::string checked = call("plugin:updater|check", R"({"timeout":30000})");
  ASSERT_EQ(checked.rfind("ok {\"rid\":1,", 0), 0u) << checked;
  // The answer is null rather than the id of the bytes, because the same call has already used
  // them.
  EXPECT_EQ(call("plugin:updater|download_and_install", R"({"onEvent":{"id":1},"rid":1})"), "ok null");
  EXPECT_EQ(testing::read_text(dir_ / "orvane"), kNewProgram);
  // The download's file must not stay behind once it is installed.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "updates"));
}

// A restart before an install would end what runs and start the same
// program again; only an installed update makes one.
TEST_F(PluginTest, ARestartFollowsOnlyAnUpdateInstalledInThisLaunch) {
  publish("0.2.0");
  make();
  bool locked = false;
  std::optional<pid_t> started;
  RestartSeams seams;
  // The seams write to locals from a pool thread. Reading them here is in order because call()
  // returns only after the task has replied.
  seams.lock = [&] { locked = true; };
  // Unlike a real exit this one returns, so restart() comes back and the handler can answer "ok
  // null" below.
  seams.exit = [&](int, pid_t pid) { started = pid; };
  const std::string program = dir_ / "orvane";
  // Comes after make(), which creates the updater_ handed over here.
  registry_.add("process", process_plugin(StartupInfo{program, {program}, -1, ""}, seams, tasks_, updater_));
  const std::string refused = "error \"no update was installed, so there is nothing to restart into\"";

  EXPECT_EQ(call("plugin:process|restart", "{}"), refused) << "nothing found yet";
  ASSERT_EQ(call("plugin:updater|check", R"({"timeout":30000})").rfind("ok {\"rid\":1,", 0), 0u);
  ASSERT_EQ(call("plugin:updater|download", R"({"onEvent":{"id":1},"rid":1})"), "ok 2");
  EXPECT_EQ(call("plugin:process|restart", "{}"), refused) << "downloaded, not installed";
  // No download has id 9, so this install fails and must leave the restart as firmly refused as
  // before.
  EXPECT_EQ(call("plugin:updater|install", R"({"updateRid":1,"bytesRid":9})"),
            "error \"there is no downloaded update with the resource id 9\"");
  EXPECT_EQ(call("plugin:process|restart", "{}"), refused) << "an install that failed";
  // A refused restart must stop before restart() runs, so neither seam has been touched yet.
  EXPECT_FALSE(locked);
  EXPECT_FALSE(started.has_value());

  ASSERT_EQ(call("plugin:updater|install", R"({"updateRid":1,"bytesRid":2})"), "ok null");
  EXPECT_EQ(call("plugin:process|restart", "{}"), "ok null");
  EXPECT_TRUE(locked);
  ASSERT_TRUE(started.has_value());
  int status = 0;
  // The started program is a child of the test, so it is waited for here, which also yields its
  // exit status.
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the installed program ran";
}

TEST_F(PluginTest, RefusalsAnswerTheirTexts) {
  publish("0.2.0");
  make();
  struct Case {
    const char* why;
    const char* cmd;
    const char* payload;
    std::string want;
  };
  // Where a call has two faults, the order of the checks decides the text: the download without a
  // channel also names an unknown update, 5, yet the missing onEvent is reported, since the
  // channel is opened before the task reads the id.
  const std::vector<Case> cases = {
      {"an unknown resource", "plugin:resources|close", R"({"rid":99})", "error \"resource id 99 is invalid\""},
      {"a resource id that is no number", "plugin:resources|close", R"({"rid":"1"})",
       "error \"invalid value for key rid: expected a whole number\""},
      {"a member given twice", "plugin:updater|check", R"({"timeout":1,"timeout":30000})",
       "error \"invalid arguments: `timeout` is given twice\""},
      {"a header with a line break", "plugin:updater|check", R"({"headers":{"X-A":"b\r\nHost: elsewhere"}})",
       "error \"the value of the request header X-A holds a line break\""},
      {"a header name that is no token", "plugin:updater|check", R"({"headers":[["X A","b"]]})",
       "error \"the request header name \\\"X A\\\" is not allowed\""},
      {"a download of no update", "plugin:updater|download", R"({"onEvent":{"id":1},"rid":5})",
       "error \"there is no update with the resource id 5\""},
      {"a download without a channel", "plugin:updater|download", R"({"rid":5})",
       "error \"missing required key onEvent\""},
      {"an install without bytes", "plugin:updater|install", R"({"updateRid":1})",
       "error \"missing required key bytesRid\""},
      // The access list grants no such command, so it refuses it before the plugin sees it.
      {"a command the plugin lacks", "plugin:updater|nope", "{}", "error \"Command plugin:updater|nope not allowed by ACL\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(call(c.cmd, c.payload), c.want);
  }
  // The manifest is published, so a request would have been counted; none of these refusals may
  // reach the server, the bad headers included.
  EXPECT_EQ(server_.hits(kManifestPath), 0);
}

TEST_F(PluginTest, ABuildWithoutAnEndpointChecksNothing) {
  publish("0.2.0");
  // Default settings name no endpoint, so the check must fail on its own even though a manifest is
  // being served.
  make(UpdaterSettings{});
  EXPECT_EQ(call("plugin:updater|check", R"({"timeout":30000})"), "error \"this build has no update endpoint\"");
  EXPECT_EQ(server_.hits(kManifestPath), 0);
}

TEST_F(PluginTest, CallsAfterThePoolIsGoneAreRefused) {
  make();
  // Drops the last strong reference, since the handlers hold only weak ones. The next call finds
  // no pool and is answered on the calling thread.
  tasks_.reset();
  EXPECT_EQ(call("plugin:updater|check", R"({"timeout":30000})"), "error \"no async runtime\"");
}

}  // namespace
}  // namespace orv::desktop::updater
