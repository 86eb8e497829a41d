/*
 * Checks the tray without a window system: decoding and painting against handmade PNGs and
 * measured distances, build and refresh against a recording host, and the menu and lock actions
 * against a fake application. The lock tests run a real engine on a test relay, with a thread
 * playing the page. Time is replaced by two waiters: TimeUp answers at once, Patient waits for the
 * lock itself. What the jobs did is read from FakeApp's log, after join() where they were spawned.
 */
#include "desktop/tray/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "desktop/bridge/bridge.h"
#include "desktop/state/testing/state_fixture.h"
#include "test-relay/test_relay.h"

namespace orv::desktop {
namespace {

// A PNG of the given colour type and bit depth, deflated with stored blocks
// (no compression), so that tests can make the files a decoder must accept
// or refuse.
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, uint8_t color_type, uint8_t depth,
                              const std::vector<uint8_t>& rows_without_filter) {
  // CRC-32 bit by bit, low bit first. The mask 0u - (c & 1u) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is mixed in without a branch.
  auto crc32 = [](const std::vector<uint8_t>& d, size_t from) {
    uint32_t c = 0xffffffffu;
    for (size_t i = from; i < d.size(); ++i) {
      c ^= d[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](std::vector<uint8_t>& d, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
  };
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  // The length counts the body alone, while the checksum covers the type and the body. That is why
  // start is taken after the length has been written.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
    be32(out, static_cast<uint32_t>(body.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    std::vector<uint8_t> crc_part(out.begin() + static_cast<long>(start), out.end());
    be32(out, crc32(crc_part, 0));
  };
  std::vector<uint8_t> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
  chunk("IHDR", ihdr);
  // The row length is derived from the data, not from colour type and depth, so h must not be 0
  // and the bytes must divide evenly. One 16-bit RGBA pixel gives a row of 8 bytes.
  const size_t row = rows_without_filter.size() / h;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row is preceded by its filter type; 0 means the bytes are stored as they are.
    raw.push_back(0);
    raw.insert(raw.end(), rows_without_filter.begin() + static_cast<long>(y * row),
               rows_without_filter.begin() + static_cast<long>((y + 1) * row));
  }
  std::vector<uint8_t> z = {0x78, 0x01, 0x01};  // one final stored block
  // A stored block gives its length in 16 bits, low byte first, followed by the complement. This
  // holds at most 65535 bytes, filter bytes included. For 9 raw bytes it writes 09 00 f6 ff.
  const auto n = static_cast<uint16_t>(raw.size());
  z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                     static_cast<uint8_t>(~n >> 8)});
  z.insert(z.end(), raw.begin(), raw.end());
  // Adler-32 over the uncompressed bytes, written high byte first, unlike the block length. For
  // the raw bytes 0, 1, 2, 3 the sums end at a = 7 and b = 14, giving 0x000e0007.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

TEST(TrayPicture, Decoding) {
  auto built_in = load_tray_icon();
  ASSERT_TRUE(built_in.has_value()) << built_in.error();
  EXPECT_EQ(built_in.value().width, 64u);
  EXPECT_EQ(built_in.value().height, 64u);
  EXPECT_EQ(built_in.value().rgba.size(), 64u * 64u * 4u);

  // 16-bit RGBA: each channel keeps its high byte.
  auto deep = decode_tray_png(make_png(1, 1, 6, 16, {0x12, 0x34, 0xab, 0xcd, 0xff, 0x00, 0x80, 0x7f}));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(deep.value(), (TrayPicture{{0x12, 0xab, 0xff, 0x80}, 1, 1}));

  // This is a valid PNG, so it passes the format check and the decoder and is refused for its
  // three channels; the message tells the two refusals apart.
  auto rgb = decode_tray_png(make_png(1, 1, 2, 8, {1, 2, 3}));
  ASSERT_FALSE(rgb.has_value());
  EXPECT_EQ(rgb.error(), "the tray picture is not 8-bit red-green-blue-alpha");
  EXPECT_FALSE(decode_tray_png(make_png(1, 1, 4, 8, {1, 2})).has_value());  // grey and alpha
  // Three bytes are too short for a PNG signature, so this is refused before decoding.
  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(decode_tray_png(junk).has_value());
}

float distance(uint32_t i, uint32_t w) {
  const float x = static_cast<float>(i % w) + 0.5f - 52.0f;
  const float y = static_cast<float>(i / w) + 0.5f - 10.88f;
  return std::sqrt(x * x + y * y);
}

// The radii at width 64 are 8.96 for the dot and 12.16 for the ring. Pixels within half a pixel of
// either edge are blended, so the loop skips those bands and checks only where the coverage is
// exactly 0 or 1.
TEST(TrayPicture, Badge) {
  auto loaded = load_tray_icon();
  ASSERT_TRUE(loaded.has_value());
  const TrayPicture& icon = loaded.value();
  EXPECT_EQ(paint_tray_badge(icon, false, false), icon);

  const TrayPicture dot = paint_tray_badge(icon, true, false);
  const TrayPicture dot_locked = paint_tray_badge(icon, true, true);
  const TrayPicture locked = paint_tray_badge(icon, false, true);
  size_t dot_pixels = 0;
  size_t ring_pixels = 0;
  for (uint32_t i = 0; i < 64 * 64; ++i) {
    const float d = distance(i, 64);
    const uint8_t* p = &dot.rgba[i * 4];
    const uint8_t* q = &icon.rgba[i * 4];
    if (d <= 8.96f - 0.5f) {
      ++dot_pixels;
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, 255, 255, 255})) << i;
      EXPECT_EQ(dot_locked.rgba[i * 4 + 3], 127) << i;
    } else if (d >= 8.96f + 0.5f && d <= 12.16f - 0.5f) {
      ++ring_pixels;
      EXPECT_EQ(p[3], 0) << i;  // the ring clears the picture
    } else if (d >= 12.66f) {
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(q, q + 4)) << i;
    }
    // Locking alone halves the alpha and leaves the colour bytes as they were; red stands in for
    // the three here.
    EXPECT_EQ(locked.rgba[i * 4 + 3], icon.rgba[i * 4 + 3] / 2) << i;
    EXPECT_EQ(locked.rgba[i * 4], icon.rgba[i * 4]) << i;
  }
  // Guards against a loop whose bands match nothing. A disc of radius 8.46 covers about 225
  // pixels, and the band from 9.46 to 11.66 about 146, less a little cut off at the top edge.
  EXPECT_GT(dot_pixels, 200u);
  EXPECT_GT(ring_pixels, 100u);

  // A ring pixel of alpha 200 with full ring coverage: white, alpha 0.
  TrayPicture probe{std::vector<uint8_t>(64 * 64 * 4, 0), 64, 64};
  const uint32_t at = 10 * 64 + 41;  // (41.5, 10.5): 10.5 from the centre
  ASSERT_GT(distance(at, 64), 9.46f);
  ASSERT_LT(distance(at, 64), 11.66f);
  probe.rgba[at * 4 + 0] = 10;
  probe.rgba[at * 4 + 3] = 200;
  // Red goes from 10 to 255 although the pixel ends up fully transparent: the painter writes white
  // wherever the ring has any coverage.
  const TrayPicture painted = paint_tray_badge(probe, true, false);
  EXPECT_EQ(std::vector<uint8_t>(painted.rgba.begin() + at * 4, painted.rgba.begin() + at * 4 + 4),
            (std::vector<uint8_t>{255, 255, 255, 0}));
  // An empty picture stays empty.
  EXPECT_EQ(paint_tray_badge(TrayPicture{{}, 0, 0}, true, true), (TrayPicture{{}, 0, 0}));
}

// Keeps what the tray hands over. Both faults are raised before anything is recorded, so a failed
// create leaves created, items and pictures empty.
class RecordingHost final : public TrayHost {
 public:
  bool create(std::string_view id, std::string_view title, const std::vector<TrayMenuItem>& menu,
              const TrayPicture& picture, std::function<void(std::string_view)> on_menu) override {
    if (throw_on_create) throw std::runtime_error("platform fault");
    if (fail_create) return false;
    created = std::string(id) + " " + std::string(title);
    for (const TrayMenuItem& m : menu) items.push_back(m.id + "=" + m.label);
    pictures.push_back(picture);
    handler = std::move(on_menu);
    return true;
  }
  bool set_picture(const TrayPicture& picture) override {
    pictures.push_back(picture);
    return true;
  }
  bool throw_on_create = false;
  bool fail_create = false;
  std::string created;
  std::vector<std::string> items;
  std::vector<TrayPicture> pictures;
  std::function<void(std::string_view)> handler;
};

TEST(Tray, BuildsLockedAndRefreshesFromTheBuiltInPicture) {
  auto icon = load_tray_icon();
  ASSERT_TRUE(icon.has_value());
  auto host = std::make_unique<RecordingHost>();
  // The tray takes ownership of the host; this pointer stays good as long as the tray lives.
  RecordingHost* h = host.get();
  // Stands in for the main loop: jobs wait here until the test runs them.
  std::vector<std::function<void()>> posted;
  Tray tray(std::move(host), [&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  std::string chosen;
  ASSERT_TRUE(tray.build([&](std::string_view item) { chosen = item; }));
  EXPECT_EQ(h->created, "main Orvane");
  EXPECT_EQ(h->items, (std::vector<std::string>{"open=Open Orvane", "lock=Lock", "quit=Quit"}));
  ASSERT_EQ(h->pictures.size(), 1u);
  EXPECT_EQ(h->pictures[0], paint_tray_badge(icon.value(), false, true));
  h->handler("lock");
  EXPECT_EQ(chosen, "lock");

  // Refresh is carried to the main loop; two refreshes paint only from the
  // built-in picture, so the last one decides.
  tray.refresh(true, true);
  tray.refresh(true, false);
  // Still only the picture from create, since neither posted job has run.
  EXPECT_EQ(h->pictures.size(), 1u);
  for (auto& fn : posted) fn();
  ASSERT_EQ(h->pictures.size(), 3u);
  // The earlier refresh was locked and this one is not, so a picture painted on top of the
  // previous one would show halved alpha here.
  EXPECT_EQ(h->pictures[2], paint_tray_badge(icon.value(), true, false));
}

// Covers both ways create can fail, by exception and by returning false. Either way built() stays
// false, so refresh returns before it posts anything.
TEST(Tray, AFaultWhileBuildingLeavesNoTray) {
  for (bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    auto host = std::make_unique<RecordingHost>();
    host->throw_on_create = throws;
    host->fail_create = !throws;
    RecordingHost* h = host.get();
    int posts = 0;
    Tray tray(std::move(host), [&](std::function<void()> fn) {
      ++posts;
      fn();
    });
    EXPECT_FALSE(tray.build([](std::string_view) {}));
    tray.refresh(true, false);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(h->pictures.empty());
  }
}

// FakeApp: the application as the menu and the lock action see it; spawned
// jobs run on threads of their own, joined by join().
class FakeApp final : public TrayApp {
 public:
  explicit FakeApp(SharedState s) : state(std::move(s)) {}
  // Spawned jobs refer to this object, and destroying a std::thread that is still joinable ends
  // the process, so the threads are joined first.
  ~FakeApp() override { join(); }
  void show_main_window() override { record("show"); }
  SharedState managed_state() override { return state; }
  void spawn(std::function<void()> job) override { threads.emplace_back(std::move(job)); }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  void refresh_tray_icon(bool unread, bool locked) override {
    record(std::string("refresh ") + (unread ? "unread" : "read") + (locked ? " locked" : " open"));
  }
  // spawn and join touch threads without a lock, so both belong to the test's own thread; only the
  // log is shared with the jobs.
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::vector<std::string> calls() {
    conc::MutexLock lock(mu);
    return log;
  }
  void record(std::string s) {
    conc::MutexLock lock(mu);
    log.push_back(std::move(s));
  }
  SharedState state;
  std::vector<std::thread> threads;
  conc::Mutex mu;
  std::vector<std::string> log ORV_GUARDED_BY(mu);
};

// The page's time runs out at once: the test decides when 2 s have passed.
class TimeUp final : public LockWaiter {
 public:
  bool wait_changed(conc::WatchObserver<uint64_t>& seen, std::chrono::milliseconds limit) override {
    // The limit is written out rather than taken from kPageLockWait, so a change of that constant
    // shows up here.
    EXPECT_EQ(limit, std::chrono::milliseconds(2000));
    return seen.changed();
  }
};

// The page has all the time it needs: waits for the change itself.
class Patient final : public LockWaiter {
 public:
  // The limit is ignored, so a test using this waiter does not end until the page locks or the
  // signal is gone.
  bool wait_changed(conc::WatchObserver<uint64_t>& seen, std::chrono::milliseconds) override {
    return seen.wait_changed().has_value();
  }
};

TEST(TrayMenu, Items) {
  desktop::testing::StateWorld w;
  struct Case {
    const char* item;
    bool with_state;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"open", true, {"show"}},
      {"quit", true, {"exit 0"}},
      {"nothing", true, {}},
      {"lock", false, {}},  // no state managed: nothing happens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    FakeApp app(c.with_state ? w.state : nullptr);
    // The "lock" case has a null state, so on_tray_menu returns before it spawns and the waiter is
    // not asked.
    on_tray_menu(app, c.item, std::make_shared<TimeUp>());
    app.join();
    EXPECT_EQ(app.calls(), c.want);
  }
}

// A real engine on the test relay, signed up and unlocked through the
// bridge; a stand-in page listens on page_events and locks when asked.
struct LockWorld {
  // Runs after the members below are constructed, so bridge is ready for use. The configuration is
  // saved first because sign_up needs to know the relay.
  LockWorld() {
    auto r = test_relay::TestRelay::start({});
    if (!r) {
      ADD_FAILURE() << r.error();
      // A constructor cannot use ASSERT_TRUE, and going on would dereference a relay that never
      // started.
      std::abort();
    }
    relay = std::move(r).value();
    const auto id = relay->relay_id();
    const std::string config = R"({"config":{"relayUrl":")" + relay->base_url() + R"(","relayId":")" +
                               hex_encode(ByteView(id.data(), id.size())) +
                               R"(","sfu":null,"autoCheckUpdates":false}})";
    EXPECT_TRUE(bridge.invoke("save_config", bridge::Payload(config)).resolved);
    auto up = bridge.invoke("sign_up", bridge::Payload(R"({"accountName":"tray","username":"tray_1","password":"correct horse"})"));
    EXPECT_TRUE(up.resolved) << up.json;
    // rfind with position 0 is a starts-with test, so the fields after the type do not matter.
    EXPECT_EQ(engine_state().rfind("{\"type\":\"unlocked\"", 0), 0u);
  }
  std::string engine_state() { return bridge.invoke("engine_state", bridge::Payload("{}")).json; }

  // page locks through lock_session once it has heard `requests` lock
  // requests.
  std::thread page(int requests) {
    // Subscribed on the caller's thread, before the new one starts, so a request sent right after
    // page() returns is not missed.
    auto events = w.state->page_events.subscribe();
    return std::thread([this, requests, events = std::move(events)]() mutable {
      for (int heard = 0; heard < requests;) {
        auto got = events.recv();
        // The channel closed before enough requests came, so the thread ends without locking.
        if (!got.has_value()) return;
        ++heard;
      }
      EXPECT_TRUE(bridge.invoke("lock_session", bridge::Payload("{}")).resolved);
    });
  }

  // The order matters: bridge is built from w.state and tasks, so both are declared before it, and
  // it is destroyed before them.
  desktop::testing::StateWorld w;
  std::unique_ptr<test_relay::TestRelay> relay;
  std::shared_ptr<conc::TaskPool> tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  bridge::Bridge bridge{w.state, tasks, nullptr, nullptr, nullptr};
};

TEST(TrayLock, ThePageLocks) {
  LockWorld world;
  std::thread page = world.page(1);
  FakeApp app(world.w.state);
  Patient patient;
  tray_lock_action(app, world.w.state, patient);
  // Waits for lock_session to return, so the checks below do not run beside it.
  page.join();
  EXPECT_EQ(world.w.state->lock_count.get(), 1u);  // one lock, the page's
  // A resync of 0 shows that the shell's own lock path was not taken.
  EXPECT_EQ(world.w.state->resync.get(), 0u);
  EXPECT_EQ(app.calls(), std::vector<std::string>{"refresh read locked"});
  EXPECT_EQ(world.engine_state(), "{\"type\":\"locked\",\"revoked\":false}");
}

// Nobody subscribes to page_events here and TimeUp does not wait, so the action falls through to
// bridge::lock_app. That moves lock_count once, and the action itself bumps resync.
TEST(TrayLock, ADeafPageIsLockedByTheShell) {
  LockWorld world;
  FakeApp app(world.w.state);
  TimeUp time_up;
  tray_lock_action(app, world.w.state, time_up);
  EXPECT_EQ(world.w.state->lock_count.get(), 1u);
  EXPECT_EQ(world.w.state->resync.get(), 1u);
  EXPECT_EQ(app.calls(), std::vector<std::string>{"refresh read locked"});
  EXPECT_EQ(world.engine_state(), "{\"type\":\"locked\",\"revoked\":false}");
}

// Without a configuration bridge::lock_app fails, and the action returns before both the bump and
// the refresh.
TEST(TrayLock, NoConfigurationChangesNothing) {
  desktop::testing::StateWorld w;
  FakeApp app(w.state);
  TimeUp time_up;
  tray_lock_action(app, w.state, time_up);
  EXPECT_EQ(w.state->resync.get(), 0u);
  EXPECT_TRUE(app.calls().empty());
}

TEST(TrayLock, TwoChoicesOnePageLock) {
  LockWorld world;
  // The page locks only after hearing two requests. Each action observes lock_count before it
  // sends, so by then both observers started from 0 and the single lock wakes both.
  std::thread page = world.page(2);
  FakeApp app(world.w.state);
  auto patient = std::make_shared<Patient>();
  on_tray_menu(app, "lock", patient);
  on_tray_menu(app, "lock", patient);
  app.join();  // both actions end
  page.join();
  EXPECT_EQ(world.w.state->lock_count.get(), 1u);
  EXPECT_EQ(world.w.state->resync.get(), 0u);
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"refresh read locked", "refresh read locked"}));
}

}  // namespace
}  // namespace orv::desktop
