/*
 * Exercises the desktop state and the free functions that work on it: building and loading an
 * engine, forgetting it, and keeping the books of uploads, dialog grants and transfers. A test
 * makes a fresh StateWorld and passes its state to those functions, so nothing carries over from
 * one test to the next. Where a test needs a configured shell, `install` fills the two slots
 * directly. Several tests meet in cancel_engine_work, whose effects show as a raised upload
 * generation, a stopped transfer and lost grants. Expected errors are mostly compared as whole
 * text or JSON, which pins code, kind and message together.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "desktop/state/state.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

using testing::config_for;
using testing::kIdA;
using testing::kIdB;
using testing::kUrlA;
using testing::StateWorld;

void write_file(const std::string& path, std::string_view text) {
  // An ofstream does not create directories, so the parent must exist before the open.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Binary mode writes the bytes unchanged, which the load test relies on when it compares the
  // file with the text it wrote.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// install puts a configuration and its engine in the slots, as a
// successful save would.
void install(StateWorld& w, const AppConfig& c) {
  // The engine is built before any lock is taken. A failed ASSERT returns from this helper alone,
  // leaving both slots as they were, and the calling test goes on.
  auto built = build_engine(c, w.state->engine_dir, w.state->deps);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // config_mu comes before engine_mu, the order the state requires, and both are held across the
  // two writes so a reader taking both locks cannot see a configuration without its engine.
  conc::WriteLock config_lock(w.state->config_mu);
  conc::WriteLock engine_lock(w.state->engine_mu);
  // The slots are written without bumping engine_changed, so the signal still reads 0 after an
  // install and a later test can expect exactly 1.
  w.state->config = c;
  w.state->engine = *built;
}

TEST(DesktopState, StartsEmpty) {
  StateWorld w;
  auto e = current_engine(*w.state);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_json(),
            R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})");
  EXPECT_FALSE(current_config(*w.state).has_value());
  EXPECT_EQ(w.state->sync_interval_ms, 15000u);
  EXPECT_EQ(w.state->engine_changed.get(), 0u);
  EXPECT_EQ(w.state->resync.get(), 0u);
  EXPECT_EQ(w.state->lock_count.get(), 0u);
  EXPECT_EQ(upload_generation(*w.state), 0u);
  EXPECT_FALSE(w.state->sync_loop.contents().has_source);
}

TEST(DesktopState, BumpWrapsAndWakes) {
  StateWorld w;
  auto seen = w.state->resync.observe();
  // Starting at the top of the range makes a single bump overflow: UINT64_MAX + 1 is 0 in unsigned
  // arithmetic.
  w.state->resync.set(UINT64_MAX);
  (void)seen.get();
  w.state->bump(w.state->resync);
  // The count went down, not up, and the observer must still report a change.
  EXPECT_TRUE(seen.changed());
  EXPECT_EQ(w.state->resync.get(), 0u);
}

TEST(DesktopState, PageEventsHoldTheLast256) {
  StateWorld w;
  w.state->page_events.send(LockRequested{});  // no receiver: dropped, no error
  auto sub = w.state->page_events.subscribe();
  // Nothing is received while these are sent, so with room for 256 the oldest 300 - 256 = 44
  // events, numbers 0 to 43, are pushed out.
  for (uint64_t i = 0; i < 300; ++i) w.state->page_events.send(TransferProgress{"t", i, 300});
  // The deadline bounds the wait, so a lost event fails the test instead of hanging it.
  auto first = sub.recv(conc::deadline_after(std::chrono::seconds(30)));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<conc::Lagged>(*first));
  // The event sent before subscribing is not counted as missed; if it were, this would be 45.
  EXPECT_EQ(std::get<conc::Lagged>(*first).missed, 44u);
  auto next = sub.recv(conc::deadline_after(std::chrono::seconds(30)));
  ASSERT_TRUE(next.has_value());
  // After the lag notice the receiver resumes at the oldest event still held, which is number 44.
  EXPECT_EQ(std::get<PageEvent>(*next), (PageEvent{TransferProgress{"t", 44, 300}}));
}

TEST(BuildEngine, RefusalsBecomeConfigInvalid) {
  StateWorld w;
  struct Case {
    const char* why;
    AppConfig config;
    std::string want;
  };
  AppConfig bad_sfu = config_for(kUrlA, kIdA);
  // The URL and id stay valid here, so the SFU rule is what refuses this configuration.
  bad_sfu.sfu = SfuConfig{"nope", "AQID"};
  const Case cases[] = {
      {"the constructor refuses the URL", config_for("relay.example.com", kIdA),
       "config_invalid (2002): invalid relay url"},
      {"plain http off this computer", config_for("http://192.168.1.10", kIdA),
       "config_invalid (2002): invalid relay url"},
      {"the id rule", config_for(kUrlA, "abc"), "config_invalid (2002): the relay id must be 64 hex characters"},
      {"the SFU rule", bad_sfu, "config_invalid (2002): " + std::string(kSfuAddressMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto built = build_engine(c.config, w.state->engine_dir, w.state->deps);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), c.want);
  }
  auto ok = build_engine(config_for(kUrlA, kIdA), w.state->engine_dir, w.state->deps);
  ASSERT_TRUE(ok.has_value());
  // The test parameters in the engine's own configuration show that deps.vault_kdf reached the
  // engine.
  EXPECT_EQ((*ok)->config().vault_kdf, engine::testing::kTestKdf);
  EXPECT_EQ((*ok)->status(), engine::EngineStatus(engine::NoVault{}));
}

TEST(LoadDesktopState, Table) {
  const PinnedRelay pin = default_relay_settings(kUrlA, kIdA, kIdA.substr(0, 16));
  struct Case {
    const char* why;
    std::optional<std::string> file;
    std::optional<PinnedRelay> pin;
    std::string want;  // "empty", "configured", or the error's text form
  };
  const std::string a = config_json(config_for(kUrlA, kIdA));
  const std::string b = config_json(config_for("http://127.0.0.1:2", kIdB));
  // The same file `b` loads with nothing pinned and is refused with a pin, so the pin makes the
  // difference. The ftp row has no pin, so its refusal cannot come from the pinned-relay check.
  // The bad id also differs from the pinned one, yet the id message is the one expected.
  const Case cases[] = {
      {"no file: first run", std::nullopt, pin, "empty"},
      {"the pinned relay", a, pin, "configured"},
      {"another relay with nothing pinned", b, std::nullopt, "configured"},
      {"another relay than the pinned one", b, pin, "config_invalid (2002): Orvane connects only to Orvane's relay"},
      {"a file that does not parse", "{", pin,
       "config_invalid (2002): the saved configuration does not parse: end of input inside an object at line 1 "
       "column 2"},
      {"a bad id", config_json(config_for(kUrlA, "abc")), pin,
       "config_invalid (2002): the relay id must be 64 hex characters"},
      {"a URL the constructor refuses", config_json(config_for("ftp://x", kIdA)), std::nullopt,
       "config_invalid (2002): invalid relay url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new world for each row keeps one row's file from being loaded by the next.
    StateWorld w;
    if (c.file) write_file(w.config_path(), *c.file);
    DesktopDeps deps;
    deps.vault_kdf = engine::testing::kTestKdf;
    auto loaded = load_desktop_state(w.config_path(), w.engine_dir(), c.pin, deps);
    std::string got;
    if (!loaded) {
      got = loaded.error().to_string();
    } else {
      const bool has_config = current_config(**loaded).has_value();
      const bool has_engine = current_engine(**loaded).has_value();
      // The configuration and the engine must be present together or absent together; a state with
      // just one of them is an error even if the row's text matches.
      EXPECT_EQ(has_config, has_engine);
      got = has_config ? "configured" : "empty";
      if (has_engine) {
        EXPECT_EQ((*current_engine(**loaded))->status(), engine::EngineStatus(engine::NoVault{}));
      }
    }
    EXPECT_EQ(got, c.want);
    // The file is never touched by loading.
    if (c.file) {
      EXPECT_EQ(testing::read_text(w.config_path()), *c.file);
    }
  }
}

TEST(ForgetEngine, WithNoEngine) {
  StateWorld w;
  write_file(w.config_path(), "{}");
  // The sibling with the .tmp suffix counts as a configuration file too and has to go with the
  // main one.
  write_file(w.config_path() + ".tmp", "{}");
  EXPECT_TRUE(forget_engine(*w.state).has_value());
  EXPECT_FALSE(std::filesystem::exists(w.config_path()));
  EXPECT_FALSE(std::filesystem::exists(w.config_path() + ".tmp"));
  EXPECT_FALSE(current_config(*w.state).has_value());
  EXPECT_EQ(upload_generation(*w.state), 1u);  // cancel_engine_work ran
  // The slot was already empty, so there is no engine change to announce.
  EXPECT_EQ(w.state->engine_changed.get(), 0u);
}

TEST(ForgetEngine, AnUndeletableFileStillForgetsEverything) {
  StateWorld w;
  install(w, config_for(kUrlA, kIdA));
  write_file(w.config_path(), "{}");
  std::stop_source transfer;
  // Copies of a stop source share one stop state, so the local `transfer` sees a stop requested
  // through the tracked copy.
  TransferGuard guard = track_transfer(w.state, transfer);
  // The injected failure makes the deletion fail; the checks below show that the error is returned
  // and that memory is cleared all the same.
  w.faulty.fail_on(fs::FsOp::kRemove, EACCES, 1);
  auto r = forget_engine(*w.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kIoCode);
  EXPECT_EQ(r.error().message, (fs::FsError{fs::FsOp::kRemove, EACCES}.to_string()));
  EXPECT_TRUE(std::filesystem::exists(w.config_path()));
  EXPECT_FALSE(current_config(*w.state).has_value());
  EXPECT_FALSE(current_engine(*w.state).has_value());
  EXPECT_EQ(w.state->engine_changed.get(), 1u);
  // `guard` is still alive here, so the stop came from forget_engine cancelling the work and not
  // from the guard being dropped.
  EXPECT_TRUE(transfer.stop_requested());
}

TEST(ForgetSavedConfig, KeepsTheConfigurationInMemory) {
  StateWorld w;
  install(w, config_for(kUrlA, kIdA));
  write_file(w.config_path(), "{}");
  EXPECT_TRUE(forget_saved_config(*w.state).has_value());
  EXPECT_FALSE(std::filesystem::exists(w.config_path()));
  EXPECT_EQ(current_config(*w.state), config_for(kUrlA, kIdA));
  EXPECT_TRUE(current_engine(*w.state).has_value());
  w.faulty.fail_on(fs::FsOp::kRemove, EIO, 1);
  // The first half of the test deleted the file, so it is written again to give the failing
  // removal something to work on.
  write_file(w.config_path(), "{}");
  auto r = forget_saved_config(*w.state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "io");
}

// attachment is an upload's record with keys drawn from `seed`.
Attachment attachment(std::string name, uint64_t size, uint8_t seed = 1) {
  Attachment a;
  a.name = std::move(name);
  a.size = size;
  a.media_type = "text/plain";
  a.blob.id[0] = seed;
  a.blob.read_key.data()[0] = seed;
  // The file key gets seed + 1 so that it differs from the read key, and a copy that swapped the
  // two would show.
  a.blob.file_key.data()[0] = static_cast<uint8_t>(seed + 1);
  a.blob.size = size;
  return a;
}

// render shows what a lookup found, keys included, so a copy that lost
// them shows.
std::string render(const std::vector<Attachment>& list) {
  std::string out;
  for (const Attachment& a : list) {
    // One record prints as name:size:id:read key:file key, using the first byte of the last three.
    // Size 2 with seed 5 gives "b.txt:2:5:5:6 ".
    out += a.name + ":" + std::to_string(a.size) + ":" + std::to_string(a.blob.id[0]) + ":" +
           std::to_string(a.blob.read_key.data()[0]) + ":" + std::to_string(a.blob.file_key.data()[0]) + " ";
  }
  return out;
}

TEST(Uploads, GenerationsAndLookups) {
  StateWorld w;
  DesktopState& s = *w.state;
  // The generation is read before the records are registered, as an upload must do, and is kept to
  // play the stale value further down.
  const uint64_t g0 = upload_generation(s);
  auto a = new_upload_id(s, g0, attachment("a.txt", 1, 1));
  auto b = new_upload_id(s, g0, attachment("b.txt", 2, 5));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // The ids are asked for in the reverse of the order they were registered, so the result shows
  // that a lookup follows the request.
  auto found = find_uploads(s, {*b, *a});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(render(*found), "b.txt:2:5:5:6 a.txt:1:1:1:2 ");

  // One unknown id fails the whole lookup and leaves every entry.
  auto missing = find_uploads(s, {*a, std::string(32, '0'), *b});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_json(),
            R"({"code":7,"kind":"invalid_input","message":"invalid upload","field":null})");
  EXPECT_TRUE(find_uploads(s, {*a, *b}).has_value());
  // Ids are the lower-case hex they were handed out as; the same digits in
  // upper case name nothing.
  std::string upper = *a;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id made of decimal digits alone would equal its upper-case form and prove nothing. For 32
  // random hex digits the chance is (10/16)^32, about 3 in 10 million.
  ASSERT_NE(upper, *a) << "the id holds a letter digit";
  auto shouted = find_uploads(s, {upper});
  ASSERT_FALSE(shouted.has_value());
  EXPECT_EQ(shouted.error().message, "invalid upload");

  // An unknown id in the list is passed over: `a` is still forgotten and `b` stays.
  forget_uploads(s, {*a, std::string(32, '0')});
  EXPECT_FALSE(find_uploads(s, {*a}).has_value());
  EXPECT_TRUE(find_uploads(s, {*b}).has_value());

  // An upload that finishes after the work was cancelled never becomes
  // sendable, though the upload itself succeeded.
  cancel_engine_work(s);
  EXPECT_EQ(upload_generation(s), g0 + 1);
  EXPECT_FALSE(find_uploads(s, {*b}).has_value());
  // This registration carries g0 while the book is at g0 + 1, so it is refused; the next one names
  // the current generation and is accepted.
  auto late = new_upload_id(s, g0, attachment("late", 3));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "invalid upload");
  EXPECT_TRUE(new_upload_id(s, g0 + 1, attachment("now", 4)).has_value());

  // Cancelling with nothing pending only raises the generation.
  cancel_engine_work(s);
  // The first of these two calls still drops the record named "now"; the second finds the book
  // empty. Both add one, taking g0 + 1 to g0 + 3.
  cancel_engine_work(s);
  EXPECT_EQ(upload_generation(s), g0 + 3);
}

TEST(DialogGrants, ExactTextByKindOnceEach) {
  StateWorld w;
  DesktopState& s = *w.state;
  grant_dialog_paths(s, PathGrant::kRead, {"/home/a/photo.png", "/home/a/b.txt"});
  grant_dialog_paths(s, PathGrant::kWrite, {"/home/a/out.pdf"});
  struct Case {
    PathGrant kind;
    std::string path;
    bool granted;
    const char* why;
  };
  // The rows run in order on one state, so they also show that a refused take uses nothing up:
  // b.txt is still granted after the write attempt and the double-slash attempt, and out.pdf after
  // the read attempt.
  const Case cases[] = {
      {PathGrant::kRead, "/home/a/photo.png", true, "an opened file, for reading"},
      {PathGrant::kRead, "/home/a/photo.png", false, "a grant is good once"},
      {PathGrant::kRead, "/home/a/out.pdf", false, "a save grant does not read"},
      {PathGrant::kWrite, "/home/a/b.txt", false, "an open grant does not write"},
      {PathGrant::kRead, "/home/a//b.txt", false, "the exact text only"},
      {PathGrant::kRead, "/home/a/b.txt", true, "the second opened file"},
      {PathGrant::kWrite, "/home/a/out.pdf", true, "the saved file, for writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(take_dialog_grant(s, c.kind, c.path), c.granted);
  }

  // The oldest grants go once more than the cap are held.
  for (size_t i = 0; i <= kMaxDialogGrants; ++i) {
    // The table used up its grants, so the count starts from zero. The loop runs from 0 to 64
    // inclusive, making 65 grants against a cap of 64, and /f0 alone is dropped.
    grant_dialog_paths(s, PathGrant::kRead, {"/f" + std::to_string(i)});
  }
  EXPECT_FALSE(take_dialog_grant(s, PathGrant::kRead, "/f0"));
  EXPECT_TRUE(take_dialog_grant(s, PathGrant::kRead, "/f1"));
  EXPECT_TRUE(take_dialog_grant(s, PathGrant::kRead, "/f" + std::to_string(kMaxDialogGrants)));

  // Ending the session's work ends its grants.
  cancel_engine_work(s);
  // /f2 was within the cap and had not been taken, so cancelling is what removed it.
  EXPECT_FALSE(take_dialog_grant(s, PathGrant::kRead, "/f2"));
}

TEST(Transfers, GuardsAndCancel) {
  StateWorld w;
  std::stop_source one, two, three;
  uint64_t first_key;
  {
    TransferGuard g1 = track_transfer(w.state, one);
    first_key = g1.key();
    TransferGuard g2 = track_transfer(w.state, two);
    EXPECT_EQ(g2.key(), first_key + 1);
    // Untracking stops the transfer at once, while g1 is still in scope, and leaves the other
    // entry running.
    untrack_transfer(g1);
    EXPECT_TRUE(one.stop_requested());
    EXPECT_FALSE(two.stop_requested());
  }
  // Dropping the guard stopped the second.
  EXPECT_TRUE(two.stop_requested());
  TransferGuard g3 = track_transfer(w.state, three);
  // Keys are not reused after their entries are gone, so an old guard cannot remove a newer
  // transfer.
  EXPECT_EQ(g3.key(), first_key + 2);  // keys keep counting
  cancel_engine_work(*w.state);
  EXPECT_TRUE(three.stop_requested());
  {
    conc::MutexLock lock(w.state->transfers_mu);
    // The book is empty although g3 still exists, so cancelling removes entries without waiting
    // for their guards.
    EXPECT_TRUE(w.state->transfers.running.empty());
    EXPECT_EQ(w.state->transfers.next_key, first_key + 3);
  }
}

// The replaced engine is locked on the task pool, whatever it was doing.
TEST(LockReplacedEngine, EndsLockedOnThePool) {
  StateWorld w;
  install(w, config_for(kUrlA, kIdA));
  w.unlock();
  EngineHandle e = w.engine();
  ASSERT_TRUE(std::holds_alternative<engine::Unlocked>(e->status()));
  // The token is taken while the engine is unlocked, so the later comparison shows that locking
  // changed it.
  const uint64_t token = e->unlock_token();
  std::weak_ptr<engine::Engine> watch = e;
  {
    auto pool = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 4});
    // The handle is passed by value, so the queued work owns a copy; the use count checked below
    // shows that it was released.
    lock_replaced_engine(pool, e);
    // The destructor runs what is queued and joins.
  }
  EXPECT_EQ(e->status(), engine::EngineStatus(engine::Locked{}));
  EXPECT_NE(e->unlock_token(), token);
  // The task let go of its copy: the test's and the slot's remain.
  EXPECT_EQ(e.use_count(), 2);
  // Without a pool it runs at once.
  w.unlock();
  // With a null pool the lock runs on this thread before the call returns, so the status can be
  // checked without waiting.
  lock_replaced_engine(nullptr, e);
  EXPECT_EQ(e->status(), engine::EngineStatus(engine::Locked{}));
}

}  // namespace
}  // namespace orv::desktop
