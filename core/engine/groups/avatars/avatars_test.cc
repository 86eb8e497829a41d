// Avatar commands against the test relay over HTTP: setting the own avatar
// from a file, fetching another identity's checked against its signed card,
// and the avatar cache in front of the relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/crypto/blake3.h"
#include "core/engine/state/account_state/account_state_ops.h"
#include "core/engine/groups/avatars/avatars.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/forwarding_relay.h"
#include "core/engine/testing/link_fixture.h"
#include "core/images/image.h"
#include "core/records/base64.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::Device;
using testing::LinkWorld;

// picture encodes a w x h RGB gradient as PNG; shade tells pictures apart.
Bytes picture(uint32_t w, uint32_t h, uint8_t shade = 0) {
  images::Image img = *images::Image::make(w, h, 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = shade;
    }
  }
  return *images::encode_png(img);
}

std::string write_file(const Device& d, const std::string& name, ByteView bytes) {
  const std::string path = d.dir.path() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

images::Size size_of(ByteView png) {
  auto decoded = images::decode_image(png, images::DecodeLimits{8192, 8192, 1u << 30});
  if (!decoded) return {};
  return {decoded->image.width, decoded->image.height};
}

Key32 own_key(Engine& e) {
  SessionGuard guard = e.lock_session();
  return (*e.unlocked_session(guard))->identity().keys.identity_key();
}

// publish_card puts the identity's current card on the relay.
void publish_card(Engine& e) {
  SessionGuard guard = e.lock_session();
  ASSERT_TRUE(publish_profile(e, **e.unlocked_session(guard), {}).has_value());
}

TEST(AvatarTest, SetAvatarRefusesBadPathsAndFiles) {
  LinkWorld w;
  auto owner = w.signed_in();
  const std::string fifo = owner->dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes bmp = {'B', 'M', 0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0};
  bmp.resize(58, 0);
  const std::string text = "not a picture at all";
  struct Case {
    const char* why;
    std::string path;
    AvatarCommandError want;
  };
  const Case cases[] = {
      {"a relative path", "pictures/me.png", EngineError::invalid_input("path")},
      {"a missing file", owner->dir.path() + "/missing.png", FileReadFailure{ENOENT}},
      {"a folder", owner->dir.path(), FileReadFailure{EISDIR}},
      {"a pipe is never read", fifo, EngineError::invalid_input("avatar")},
      {"an empty file", write_file(*owner, "empty.png", {}), EngineError::invalid_input("avatar")},
      {"a BMP", write_file(*owner, "me.bmp", bmp), EngineError::invalid_input("avatar")},
      {"text named png", write_file(*owner, "me.png", as_bytes(text)), EngineError::invalid_input("avatar")},
      {"2,097,153 bytes", write_file(*owner, "big.png", Bytes(2'097'153, 0x89)),
       EngineError::invalid_input("avatar")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = set_avatar_from_file(*owner->engine, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(w.requests(RouteId::kPutAvatar), 0u);
  EXPECT_FALSE(FileReadFailure{ENOENT}.text().empty());

  // The upload refused: nothing local changes.
  w.server->set_fault(RouteId::kPutAvatar, FaultMode::with_status(503));
  auto refused = set_avatar_from_file(*owner->engine, write_file(*owner, "ok.png", picture(64, 64)));
  ASSERT_FALSE(refused.has_value());
  // A bare 503 is an unexpected status, which reads as an unreachable relay.
  EXPECT_EQ(refused.error(), AvatarCommandError(EngineError::relay_unreachable()));
  SessionGuard guard = owner->engine->lock_session();
  EXPECT_FALSE((*owner->engine->unlocked_session(guard))->identity().account.state.avatar.has_value());
  EXPECT_EQ(owner->engine->avatar_cache().size(), 0u);
}

TEST(AvatarTest, AvatarsAreFetchedCheckedAndCached) {
  LinkWorld w;
  auto owner = w.signed_in({0}, "alice");
  auto viewer = w.signed_in({0}, "bob");
  const Key32 alice = own_key(*owner->engine);

  // A PNG named .jpg is taken by its content; a 400 x 300 picture becomes
  // 256 x 192.
  auto hex = set_avatar_from_file(*owner->engine, write_file(*owner, "me.jpg", picture(400, 300)));
  ASSERT_TRUE(hex.has_value());
  ASSERT_EQ(hex->size(), 64u);

  // The owner's own avatar comes from the cache.
  auto own = avatar_of(*owner->engine, alice);
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_EQ(hex_encode(images::avatar_hash(**own)), *hex);
  EXPECT_EQ(size_of(**own), (images::Size{256, 192}));
  EXPECT_EQ(w.requests(RouteId::kGetAvatarByKey), 0u);

  // Another identity fetches card and bytes once, then reads its caches.
  std::string upper = hex_encode(alice);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto seen = avatar_of_hex(*viewer->engine, upper);
  ASSERT_TRUE(seen.has_value()) << seen.error().display();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(records::base64_decode(**seen), **own);
  auto again = avatar_of(*viewer->engine, alice);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(w.requests(RouteId::kGetUserByKey), 1u);
  EXPECT_EQ(w.requests(RouteId::kGetAvatarByKey), 1u);

  // The owner changes the avatar. With the old bytes cached the viewer
  // answers the old avatar without asking; without them it finds the new
  // bytes do not match the old card, fetches the card again and answers the
  // new avatar.
  auto second = set_avatar_from_file(*owner->engine, write_file(*owner, "new.png", picture(100, 40, 200)));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *hex);
  auto stale = avatar_of(*viewer->engine, alice);
  EXPECT_EQ(hex_encode(images::avatar_hash(**stale)), *hex);
  EXPECT_EQ(w.requests(RouteId::kGetAvatarByKey), 1u);
  viewer->engine->clear_avatar_cache();
  auto fresh = avatar_of(*viewer->engine, alice);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  ASSERT_TRUE(fresh->has_value());
  EXPECT_EQ(hex_encode(images::avatar_hash(**fresh)), *second);
  EXPECT_EQ(size_of(**fresh), (images::Size{100, 40})) << "never enlarged";
  EXPECT_EQ(w.requests(RouteId::kGetUserByKey), 2u);
  EXPECT_EQ(w.requests(RouteId::kGetAvatarByKey), 2u);
  ASSERT_TRUE(avatar_of(*viewer->engine, alice).has_value());
  EXPECT_EQ(w.requests(RouteId::kGetUserByKey), 2u) << "the fresh card was cached";
  EXPECT_EQ(w.requests(RouteId::kGetAvatarByKey), 2u);
}

TEST(AvatarTest, MissingProfilesAndAvatarsAnswerNull) {
  LinkWorld w;
  auto owner = w.signed_in({0}, "alice");
  auto viewer = w.signed_in({0}, "bob");
  Key32 nobody{};
  nobody.fill(0x42);
  auto none = avatar_of(*viewer->engine, nobody);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value()) << "no profile on the relay";

  publish_card(*owner->engine);
  auto bare = avatar_of(*viewer->engine, own_key(*owner->engine));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->has_value()) << "a card without an avatar hash";

  auto bad = avatar_of_hex(*viewer->engine, "12ab");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EngineError::invalid_input("identity"));
}

TEST(AvatarTest, BytesTheCardDoesNotNameAreRefused) {
  struct Case {
    const char* why;
    Bytes served;
    EngineError want;
  };
  const Case cases[] = {
      {"another picture, and the fresh card still names the first", picture(32, 32, 9),
       EngineError::crypto()},
      {"more than 262,144 bytes", Bytes(262'145, 1), EngineError::relay_untrusted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkWorld w;
    auto owner = w.signed_in({0}, "alice");
    auto viewer = w.signed_in({0}, "bob");
    ASSERT_TRUE(set_avatar_from_file(*owner->engine, write_file(*owner, "me.png", picture(64, 64))).has_value());
    w.server->set_fault(RouteId::kGetAvatarByKey, FaultMode::raw_body(c.served));
    auto r = avatar_of(*viewer->engine, own_key(*owner->engine));
    ASSERT_FALSE(r.has_value());
    // The client caps the body at 262,144 bytes itself; that refusal is the
    // relay's Internal, any over-long body that still arrives is untrusted.
    if (c.served.size() > images::kMaxAvatarBytes) {
      EXPECT_TRUE(r.error() == c.want || r.error() == EngineError::relay(records::RelayErrorCode::kInternal))
          << r.error().display();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(viewer->engine->avatar_cache().size(), 0u);
  }
}

// LockingRelay locks its engine while an avatar fetch is under way.
class LockingRelay : public testing::ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  relay::RelayResult<std::optional<Bytes>> get_avatar_by_key(std::stop_token stop, const Key32& identity) override {
    if (engine != nullptr) lock_engine(*engine);
    return ForwardingRelay::get_avatar_by_key(stop, identity);
  }
  Engine* engine = nullptr;
};

TEST(AvatarTest, ALockDuringTheFetchLeavesTheCachesAlone) {
  LinkWorld w;
  auto owner = w.signed_in({0}, "alice");
  std::shared_ptr<LockingRelay> locking;
  auto viewer = w.device(nullptr, false, [&](std::shared_ptr<relay::RelayApi> inner) {
    locking = std::make_shared<LockingRelay>(std::move(inner));
    return locking;
  });
  // Give the viewer a session of its own.
  {
    auto donor = w.signed_in({0}, "bob");
    SessionGuard from = donor->engine->lock_session();
    SessionGuard to = viewer->engine->lock_session();
    UnlockedSession* s = *donor->engine->unlocked_session(from);
    auto id = identity::open_identity(donor->engine->file_system(), donor->engine->config().data_dir, s->vault_key(),
                                      s->vault_record(), 0);
    ASSERT_TRUE(id.has_value());
    UnlockedSession copy(s->vault_key().clone(), s->vault_record().clone(), std::move(id).value());
    copy.set_online(true);
    viewer->engine->install_session(to, std::move(copy));
  }
  ASSERT_TRUE(set_avatar_from_file(*owner->engine, write_file(*owner, "me.png", picture(64, 64))).has_value());
  locking->engine = viewer->engine.get();
  auto r = avatar_of(*viewer->engine, own_key(*owner->engine));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->has_value()) << "the answer still comes";
  EXPECT_EQ(viewer->engine->avatar_cache().size(), 0u);
  // The card was cached before the lock, which emptied the card cache.
  EXPECT_FALSE(viewer->engine->cached_profile_card(own_key(*owner->engine)).has_value());
}

}  // namespace
}  // namespace orv::engine
