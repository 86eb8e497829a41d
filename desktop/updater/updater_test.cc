/*
 * Drives Updater against a test HTTPS server and real files in a temporary folder. A typical test
 * publishes a manifest and a package route, builds an Updater from options(), then calls check and
 * download, and install where it matters. Results are judged by exact error texts, by the files
 * left in the download folder and by the requests the server counted. The signing keys are shared
 * by the suite, while folder, server and program file belong to one test. Changes to the options
 * must come before the Updater is built, since it keeps its own copy.
 */
#include "desktop/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency/mutex.h"
#include "desktop/updater/testing/signing.h"
#include "testing/update_server.h"

namespace orv::desktop::updater {
namespace {

using orv::testing::Route;
using orv::testing::UpdateServer;
using testing::base64;
using testing::unbase64;

// Used both for the endpoint in options() and for the route in publish, so the two agree.
constexpr const char* kManifestPath = "/releases/latest/download/latest.json";
constexpr const char* kPackagePath = "/download/orvane";
// These are 31 bytes, which matters to the tests below that cap the size at 10 or flip the byte at
// index 12.
const std::string kNewProgram = "#!/bin/sh\necho the new program\n";

// Recorder keeps a download's events as text: "Started(16)", "Progress(7)",
// "Finished". Events come from the calling thread, but a test may read them
// from another.
class Recorder {
 public:
  // The callbacks hold `this`, so the Recorder must outlive the download it is passed to.
  DownloadEvents events() {
    DownloadEvents e;
    e.started = [this](std::optional<uint64_t> n) { add("Started(" + (n ? std::to_string(*n) : "null") + ")"); };
    e.progress = [this](uint64_t n) {
      // add takes mu_ itself, so it has to return before the lock below is taken; calling it under
      // that lock would lock mu_ twice.
      add("Progress(" + std::to_string(n) + ")");
      conc::MutexLock l(mu_);
      progress_total_ += n;
    };
    e.finished = [this] { add("Finished"); };
    return e;
  }
  // Answers a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<std::string> seen() {
    conc::MutexLock l(mu_);
    return seen_;
  }
  uint64_t progress_total() {
    conc::MutexLock l(mu_);
    return progress_total_;
  }

 private:
  void add(std::string s) {
    conc::MutexLock l(mu_);
    seen_.push_back(std::move(s));
  }
  conc::Mutex mu_;
  std::vector<std::string> seen_ ORV_GUARDED_BY(mu_);
  uint64_t progress_total_ ORV_GUARDED_BY(mu_) = 0;
};

// The error code overload does not throw for a missing folder, so the answer is empty both for an
// empty folder and for one that was never created.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The mask drops the file type and keeps the permission bits, so a regular file's 0100600 becomes
// 0600.
uint32_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The values are pasted in without escaping, so they must not hold quotes or backslashes. The
// platform key is this_target(), the default target of UpdaterOptions, so an Updater made from
// options() finds its package. Key order and the lack of spaces matter too, because one test
// compares rawJson with this text.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Faster sync.","pub_date":"2026-12-01T10:00:00Z",)" +
         R"("platforms":{")" + this_target() + R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
}

// gtest makes a new fixture object for each test, so dir_, server_ and signed_ start fresh. The
// static key pairs are made once and only read by the tests, which is why they can be shared.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new testing::TempDir();
    key_ = new testing::KeyPair(testing::make_key(keys_dir_->path(), "release"));
    other_ = new testing::KeyPair(testing::make_key(keys_dir_->path(), "other"));
  }
  // The folder goes last because the keys were made inside it.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  // Creates the source folder that sign_package writes to, but not the download folder: making
  // that one is left to download. The program is made executable so that the install test can look
  // at its mode afterwards.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "src");
    testing::write_text(program(), "#!/bin/sh\necho the old program\n");
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return dir_ / "program"; }
  std::string downloads() const { return dir_ / "updates"; }

  // The running version stays at its default of 0.1.0, which is why the tests offer 0.2.0 as the
  // newer one. ca_file lets transfers accept the test server's certificate.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.settings.endpoints = {server_.https_url(kManifestPath)};
    o.settings.pubkey = key_->setting;
    o.download_dir = downloads();
    o.program = program();
    o.limits.ca_file = server_.ca_file();
    return o;
  }

  // sign_package writes `contents` where the signing tool can see it and
  // answers its signature text under `comment`.
  std::string sign_package(const std::string& contents, const std::string& comment,
                           const testing::KeyPair* key = nullptr, bool legacy = false) {
    // The counter gives each call its own file, package0, then package1, so a test can sign
    // several packages without overwriting an earlier one.
    const std::string path = dir_ / ("src/package" + std::to_string(signed_++));
    testing::write_text(path, contents);
    return testing::sign(key != nullptr ? *key : *key_, path, comment, legacy);
  }

  // publish serves a manifest for `version` whose package is `served` with
  // `signature`, and answers nothing: the test then checks and downloads.
  void publish(const std::string& version, const std::string& signature, Route package) {
    // The manifest points at kPackagePath on https every time. A redirect is therefore tested by
    // passing a redirecting route as the package, and a plain http package address needs a
    // manifest route set by hand.
    server_.route(kManifestPath, Route::of(Route::Mode::kWhole, manifest(version, server_.https_url(kPackagePath), signature)));
    server_.route(kPackagePath, std::move(package));
  }

  // found checks and expects a newer version.
  ResourceId found(Updater& u) {
    // A time-out of 0 means no overall limit. gtest's ASSERT macros need a void function, so a
    // failure is recorded with EXPECT_TRUE or ADD_FAILURE and the id 0 is answered.
    auto info = u.check(0, {}, {});
    EXPECT_TRUE(info) << info.error();
    if (!info || !*info) {
      ADD_FAILURE() << "no update was found";
      return 0;
    }
    return (*info)->rid;
  }

  testing::TempDir dir_;
  UpdateServer server_;
  int signed_ = 0;
  static inline testing::TempDir* keys_dir_ = nullptr;
  static inline testing::KeyPair* key_ = nullptr;
  static inline testing::KeyPair* other_ = nullptr;
};

TEST_F(UpdaterTest, ANewerVersionAnswersItsMetadataAndSendsTheGivenHeaders) {
  // The signature is parsed in download, which this test does not call, so no package has to be
  // signed.
  publish("0.2.0", "c2ln", Route::of(Route::Mode::kWhole, kNewProgram));
  Updater u(options());
  auto info = u.check(30000, {{"X-Release-Channel", "stable"}}, {});
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(*info);
  const UpdateInfo& i = **info;
  EXPECT_EQ(i.current_version, "0.1.0");
  EXPECT_EQ(i.version, "0.2.0");
  EXPECT_EQ(i.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(i.body, "Faster sync.");
  EXPECT_EQ(server_.header(kManifestPath, "X-Release-Channel"), "stable");
  // rawJson must be the served manifest again, character for character and as a nested object, so
  // the expected text is built with the same helper.
  EXPECT_EQ(i.to_json(), "{\"rid\":" + std::to_string(i.rid) +
                             ",\"currentVersion\":\"0.1.0\",\"version\":\"0.2.0\",\"date\":\"2026-12-01T10:00:00Z\","
                             "\"body\":\"Faster sync.\",\"rawJson\":" +
                             manifest("0.2.0", server_.https_url(kPackagePath), "c2ln") + "}");
  // A second check is a second resource: ids are never reused.
  auto again = u.check(30000, {}, {});
  ASSERT_TRUE(again && *again);
  EXPECT_GT((*again)->rid, i.rid);
}

TEST_F(UpdaterTest, EqualAndOlderVersionsAnswerNull) {
  // Semantic versioning ignores build metadata, so 0.1.0+rebuilt equals 0.1.0, and it ranks a
  // pre-release such as 0.1.0-rc.1 below its release. None of the four is newer than 0.1.0.
  for (const char* version : {"0.1.0", "0.1.0+rebuilt", "0.0.9", "0.1.0-rc.1"}) {
    SCOPED_TRACE(version);
    publish(version, "c2ln", Route::of(Route::Mode::kWhole, kNewProgram));
    Updater u(options());
    auto info = u.check(30000, {}, {});
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(*info);
    // A version that is not newer must not leave an update resource behind.
    EXPECT_EQ(u.resources().size(), 0u);
  }
}

TEST_F(UpdaterTest, BuildsWithoutUsableSettingsContactNothing) {
  publish("0.2.0", "c2ln", Route::of(Route::Mode::kWhole, kNewProgram));
  struct Case {
    const char* why;
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string error;
  };
  // The second case has a good key, so the missing endpoint alone must stop the check. The first
  // has neither and still names the endpoint, which key_of tests first.
  const std::vector<Case> cases = {
      {"no endpoint (a development build)", {}, "", "this build has no update endpoint"},
      {"no endpoint, a key", {}, key_->setting, "this build has no update endpoint"},
      {"a key that is not one", {server_.https_url(kManifestPath)}, std::string(152, 'A'),
       "the update public key is not a minisign public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdaterOptions o = options();
    o.settings.endpoints = c.endpoints;
    o.settings.pubkey = c.pubkey;
    Updater u(o);
    auto info = u.check(30000, {}, {});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.error);
  }
  // Counted after all the cases: a usable manifest was being served throughout, so zero hits shows
  // that the settings were refused before any request.
  EXPECT_EQ(server_.hits(kManifestPath), 0);
}

TEST_F(UpdaterTest, AManifestOverOneMebibyteIsRefusedUnread) {
  // The body is a single byte, but the announced length is 1048577, one over the limit, so the
  // refusal has to come from the announcement.
  server_.route(kManifestPath, Route::of(Route::Mode::kAnnounce, "{", kMaxManifestBytes + 1));
  Updater u(options());
  auto info = u.check(30000, {}, {});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "the update check failed: the update server sent more than 1048576 bytes");
}

TEST_F(UpdaterTest, AManifestSlowerThanTheTimeoutFails) {
  server_.route(kManifestPath, Route::of(Route::Mode::kHold, manifest("0.2.0", server_.https_url(kPackagePath), "c2ln")));
  Updater u(options());
  // The server holds its answer until released, so only the time-out can
  // end this check.
  auto info = u.check(200, {}, {});
  // Released before the assertions, because a failing ASSERT returns at once and would leave the
  // server holding its answer.
  server_.release();
  ASSERT_FALSE(info);
  // Only the start of the text is compared, so whatever may follow it does not matter.
  EXPECT_EQ(info.error().rfind("the update check failed: the update server stopped answering in time", 0), 0u)
      << info.error();
}

TEST_F(UpdaterTest, WithoutALengthProgressSumsToTheSizeThenTheSignatureIsChecked) {
  publish("0.2.0", sign_package(kNewProgram, "timestamp:1\tversion:0.2.0"), Route::of(Route::Mode::kNoLength, kNewProgram));
  Updater u(options());
  const ResourceId rid = found(u);
  Recorder rec;
  auto bytes = u.download(rid, {}, rec.events(), {});
  ASSERT_TRUE(bytes) << bytes.error();
  const auto seen = rec.seen();
  // Started and Finished take two places, so at least four events means that the body came in two
  // or more chunks.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "Started(null)");
  EXPECT_EQ(seen.back(), "Finished");
  // Covers everything between the first and the last event. Writing i + 1 < size() avoids
  // subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].rfind("Progress(", 0), 0u) << seen[i];
  EXPECT_EQ(rec.progress_total(), kNewProgram.size());
  auto package = u.resources().get<PackageResource>(*bytes);
  ASSERT_TRUE(package);
  EXPECT_EQ(testing::read_text(package->path), kNewProgram);
  // The package and its folder must be open to their owner alone.
  EXPECT_EQ(mode_of(package->path), 0600u);
  EXPECT_EQ(mode_of(downloads()), 0700u);
  // Closing the downloaded bytes deletes them.
  EXPECT_TRUE(u.resources().close(*bytes));
  EXPECT_TRUE(files_in(downloads()).empty());
}

TEST_F(UpdaterTest, PackagesLeftByAnEarlierLaunchAreCleared) {
  publish("0.2.0", sign_package(kNewProgram, "version:0.2.0"), Route::of(Route::Mode::kWhole, kNewProgram));
  {
    Updater earlier(options());
    // The package is not closed before `earlier` goes out of scope, so its file stays on disk like
    // one left by a launch that ended.
    ASSERT_TRUE(earlier.download(found(earlier), {}, {}, {}));
  }
  testing::write_text(downloads() + "/notes.txt", "not a package");
  // Confirms that the leftover package is really there beside notes.txt; without this, the check
  // after the cleanup could pass with nothing to clean.
  ASSERT_EQ(files_in(downloads()).size(), 2u);
  Updater now(options());
  EXPECT_EQ(files_in(downloads()), std::vector<std::string>{"notes.txt"});
}

// Takes the branch of download that reads the saved file back whole and compares its hash with the
// streamed one. The server announces the length here, so the first event is Started(31).
TEST_F(UpdaterTest, ALegacySignaturePasses) {
  publish("0.2.0", sign_package(kNewProgram, "version:0.2.0", nullptr, true), Route::of(Route::Mode::kWhole, kNewProgram));
  Updater u(options());
  Recorder rec;
  auto bytes = u.download(found(u), {}, rec.events(), {});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(rec.seen().front(), "Started(" + std::to_string(kNewProgram.size()) + ")");
}

TEST_F(UpdaterTest, PackagesThatFailTheirCheckAreRefusedAndLeaveNoFile) {
  const std::string good = sign_package(kNewProgram, "timestamp:1\tversion:0.2.0");
  std::string flipped = kNewProgram;
  // Index 12 is the h of echo, which becomes i. The length stays the same, so only the content can
  // give the change away.
  flipped[12] ^= 1;
  auto edited = [&](size_t line, const std::function<void(std::string&)>& f) {
    std::string text = unbase64(good);
    std::vector<std::string> ls;
    for (size_t s = 0; s < text.size();) {
      size_t nl = text.find('\n', s);
      ls.push_back(text.substr(s, nl - s));
      s = nl + 1;
    }
    f(ls[line]);
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return base64(out);
  };
  const std::string wrong_id = edited(1, [](std::string& l) {
    std::string raw = unbase64(l);
    // In a minisign signature two algorithm bytes come first and the eight bytes of the key id
    // follow, so byte 5 lies inside the id and the signature bytes stay untouched.
    raw[5] ^= 1;
    l = base64(raw);
  });
  // The version is left at 0.2.0 and only the timestamp differs, so the refusal must come from the
  // signature over the comment and not from the version comparison.
  const std::string changed_comment =
      edited(2, [](std::string& l) { l = "trusted comment: timestamp:2\tversion:0.2.0"; });
  const std::string fail = "the update failed its signature check: ";
  struct Case {
    const char* why;
    std::string manifest_version;
    std::string signature;
    std::string served;
    std::string error;
  };
  // Each case spoils one thing and expects the text of the step that catches it. The old package
  // offered as 0.3.0 has a valid signature and matching bytes, so only the signed version can stop
  // it.
  const std::vector<Case> cases = {
      {"a flipped package byte", "0.2.0", good, flipped, fail + "the update's signature does not match the package"},
      {"signed by another key", "0.2.0", sign_package(kNewProgram, "version:0.2.0", other_), kNewProgram,
       fail + "the update was signed with another key than this build trusts"},
      {"a wrong key id", "0.2.0", wrong_id, kNewProgram,
       fail + "the update was signed with another key than this build trusts"},
      {"a changed trusted comment", "0.2.0", changed_comment, kNewProgram,
       fail + "the update's trusted comment does not match its signature"},
      {"an old signed package offered as new", "0.3.0", good, kNewProgram,
       fail + "the package is signed as version 0.2.0, not 0.3.0"},
      {"a signed comment without a version", "0.2.0", sign_package(kNewProgram, "timestamp:1"), kNewProgram,
       fail + "the signed comment names no version"},
      {"a signature that is not one", "0.2.0", base64("untrusted comment: x\n"), kNewProgram,
       fail + "the update's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    publish(c.manifest_version, c.signature, Route::of(Route::Mode::kWhole, c.served));
    Updater u(options());
    auto bytes = u.download(found(u), {}, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.error);
    // Holds in two ways: the unreadable signature is refused before the download folder is made,
    // while the other cases save a file first and then remove it.
    EXPECT_TRUE(files_in(downloads()).empty());
    EXPECT_EQ(u.resources().size(), 1u) << "only the update itself is held";
  }
}

TEST_F(UpdaterTest, RedirectsStayOnHttps) {
  const std::string sig = sign_package(kNewProgram, "version:0.2.0");
  server_.route("/real", Route::of(Route::Mode::kWhole, kNewProgram));
  server_.route("/plain", Route::of(Route::Mode::kWhole, kNewProgram));
  {
    SCOPED_TRACE("to https");
    publish("0.2.0", sig, Route::to(server_.https_url("/real")));
    Updater u(options());
    auto bytes = u.download(found(u), {}, {}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(server_.hits("/real"), 1);
    EXPECT_TRUE(u.resources().close(*bytes));
  }
  {
    SCOPED_TRACE("to http");
    publish("0.2.0", sig, Route::to(server_.http_url("/plain")));
    Updater u(options());
    auto bytes = u.download(found(u), {}, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "the update could not be downloaded: an address on the way to the update is not https");
    // The redirect must be refused before it is followed; a request to the plain address would
    // have been counted here.
    EXPECT_EQ(server_.hits("/plain"), 0);
    EXPECT_TRUE(files_in(downloads()).empty());
  }
  {
    SCOPED_TRACE("a package address on http");
    // Sets the manifest route directly because publish would write an https package address.
    server_.route(kManifestPath, Route::of(Route::Mode::kWhole, manifest("0.2.0", server_.http_url("/plain"), sig)));
    Updater u(options());
    auto bytes = u.download(found(u), {}, {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the update could not be downloaded: an address on the way to the update is not https");
    EXPECT_EQ(server_.hits("/plain"), 0);
  }
}

TEST_F(UpdaterTest, SizeLimitsHoldWithAndWithoutALength) {
  const std::string sig = sign_package(kNewProgram, "version:0.2.0");
  {
    SCOPED_TRACE("a Content-Length one byte over the cap is refused unread");
    // The announced length is 536870913 bytes, one more than the default cap, so no large body has
    // to be sent.
    publish("0.2.0", sig, Route::of(Route::Mode::kAnnounce, kNewProgram, kMaxPackageBytes + 1));
    Updater u(options());
    Recorder rec;
    auto bytes = u.download(found(u), {}, rec.events(), {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the update could not be downloaded: the update server sent more than 536870912 bytes");
    // Not even Started is reported, so the refusal comes before the page hears of a download.
    EXPECT_TRUE(rec.seen().empty());
    EXPECT_TRUE(files_in(downloads()).empty());
  }
  {
    SCOPED_TRACE("without a length the download stops at the cap");
    publish("0.2.0", sig, Route::of(Route::Mode::kNoLength, kNewProgram));
    UpdaterOptions o = options();
    // The 31 byte program exceeds this cap, and with no announced length the excess shows only
    // while bytes arrive. Progress may therefore be reported, but for no more than 10 bytes.
    o.max_package_bytes = 10;
    Updater u(o);
    Recorder rec;
    auto bytes = u.download(found(u), {}, rec.events(), {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the update could not be downloaded: the update server sent more than 10 bytes");
    EXPECT_LE(rec.progress_total(), 10u);
    EXPECT_TRUE(files_in(downloads()).empty());
  }
}

TEST_F(UpdaterTest, AStallIsEndedByTheSpeedLimit) {
  publish("0.2.0", sign_package(kNewProgram, "version:0.2.0"), Route::of(Route::Mode::kStall, kNewProgram));
  UpdaterOptions o = options();
  // Shortens the wait for a stalled transfer to one second, so the test ends soon without any
  // cancel.
  o.limits.low_speed_seconds = 1;
  Updater u(o);
  auto bytes = u.download(found(u), {}, {}, {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().rfind("the update could not be downloaded: the update server stopped answering in time", 0),
            0u)
      << bytes.error();
  EXPECT_TRUE(files_in(downloads()).empty());
}

TEST_F(UpdaterTest, ClosingTheUpdateCancelsItsDownload) {
  publish("0.2.0", sign_package(kNewProgram, "version:0.2.0"), Route::of(Route::Mode::kStall, kNewProgram));
  Updater u(options());
  const ResourceId rid = found(u);
  // Gives the result a value before the thread assigns it. It is read only after join, so it needs
  // no lock.
  Result<ResourceId, std::string> bytes = Err(std::string("not run"));
  std::thread download([&] { bytes = u.download(rid, {}, {}, {}); });
  // The stalled server keeps the download open; only the close can end it
  // before the speed limit's minute.
  server_.wait_for_hits(kPackagePath, 1);
  EXPECT_TRUE(u.resources().close(rid));
  download.join();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "the download was cancelled");
  EXPECT_TRUE(files_in(downloads()).empty());
}

TEST_F(UpdaterTest, AFoundReleaseIsDownloadedCheckedAndInstalled) {
  publish("0.2.0", sign_package(kNewProgram, "timestamp:1\tversion:0.2.0"), Route::of(Route::Mode::kWhole, kNewProgram));
  Updater u(options());
  const ResourceId rid = found(u);
  auto bytes = u.download(rid, {}, {}, {});
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(u.install(rid, *bytes));
  EXPECT_EQ(testing::read_text(program()), kNewProgram);
  // The new program must be executable like the old one, although the downloaded package was saved
  // as 0600.
  EXPECT_EQ(mode_of(program()), 0755u);
  EXPECT_TRUE(files_in(downloads()).empty());
  // The package is used up; the update stays until the page closes it.
  auto again = u.install(rid, *bytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "there is no downloaded update with the resource id " + std::to_string(*bytes));
  // The one resource left is the update.
  EXPECT_EQ(u.resources().size(), 1u);
}

}  // namespace
}  // namespace orv::desktop::updater
