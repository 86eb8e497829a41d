#include "fuzz/engine/group_stream_world.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/crypto/random.h"
#include "core/engine/friends/friend_store.h"
#include "core/engine/groups/commits.h"
#include "core/engine/groups/group_changes.h"
#include "core/engine/groups/group_handle.h"
#include "core/engine/groups/group_stream.h"
#include "core/engine/groups/mls_state.h"
#include "core/engine/groups/welcome.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/sync/keys.h"
#include "core/identity/identity_context.h"
#include "core/records/group.h"
#include "core/records/signing.h"
#include "core/storage/vault.h"

namespace orv::fuzz_engine {

using engine::EngineError;
using engine::EngineResult;
using engine::UnlockedSession;

relay::RelayResult<relay::GroupPostReceipt> StubGroupRelay::post_group_message(std::stop_token, const Id16&,
                                                                               relay::KeyRef, ByteView message) {
  items_.push_back(relay::GroupStreamItem{next_++, epoch_, false, Bytes(message.begin(), message.end())});
  return relay::GroupPostReceipt{items_.back().sequence, 0};
}

relay::RelayResult<relay::GroupPostReceipt> StubGroupRelay::post_group_commit(std::stop_token, const Id16&,
                                                                              relay::KeyRef,
                                                                              const relay::GroupCommit& commit) {
  if (commit.epoch != epoch_) {
    return Err(relay::RelayFailure::refused(records::RelayErrorCode::kConflict));
  }
  items_.push_back(relay::GroupStreamItem{next_++, epoch_, true, commit.commit});
  ++epoch_;
  return relay::GroupPostReceipt{items_.back().sequence, 0};
}

relay::RelayResult<std::vector<relay::GroupStreamItem>> StubGroupRelay::get_group_messages(std::stop_token,
                                                                                           const Id16&,
                                                                                           relay::KeyRef,
                                                                                           uint64_t after) {
  if (armed_) {
    std::vector<relay::GroupStreamItem> page = std::move(*armed_);
    armed_.reset();
    return page;
  }
  std::vector<relay::GroupStreamItem> page;
  for (const relay::GroupStreamItem& item : items_) {
    if (item.sequence > after && page.size() < kPageItems) page.push_back(item);
  }
  return page;
}

namespace {

constexpr storage::VaultKdfParams kKdf{8, 1, 1};

template <typename F>
auto with_session(Member& m, F&& f) {
  engine::SessionGuard guard = m.engine->lock_session();
  return f(**m.engine->unlocked_session(guard));
}

std::optional<Member> make_member(const std::shared_ptr<StubGroupRelay>& relay,
                                  const std::shared_ptr<TestClock>& clock, uint8_t device_byte) {
  Member m;
  std::string templ = (std::filesystem::temp_directory_path() / "orv-fuzz-engine-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return std::nullopt;
  m.dir = templ;
  engine::EngineConfig config;
  config.data_dir = m.dir;
  config.relay_url = "http://127.0.0.1:9";
  config.vault_kdf = kKdf;
  m.engine = engine::Engine::create(std::move(config), relay, clock);
  storage::VaultRecord record;
  auto seed = crypto::random_secret<32>();
  if (!seed) return std::nullopt;
  record.secret = storage::MasterSeed{std::move(seed).value()};
  record.account_name = "fuzz";
  record.device_id = Id16{device_byte, 0x01};
  record.identity_indexes = {0};
  record.active_identity = 0;
  fs::FileSystem& fs = m.engine->file_system();
  auto key = storage::create_vault(fs, m.dir, "password", kKdf, record);
  if (!key) return std::nullopt;
  auto id = identity::open_identity(fs, m.dir, *key, record, 0);
  if (!id) return std::nullopt;
  UnlockedSession session(std::move(key).value(), std::move(record), std::move(id).value());
  m.identity = session.identity().keys.identity_key();
  m.device = session.identity().device_id;
  engine::SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, std::move(session));
  return m;
}

bool befriend(Member& m, const Key32& other) {
  records::FriendEntry e;
  e.key = other;
  e.username = "friend";
  e.state = records::FriendshipState::kFriends;
  return with_session(m, [&](UnlockedSession& s) {
    return s.identity().store->kv_put(engine::kFriendsNamespace, other, e.to_versioned()).has_value();
  });
}

bool create_group(Member& m, const Id16& room, const Id16& relay_group) {
  return with_session(m, [&](UnlockedSession& s) -> EngineResult<void> {
           engine::MlsContext ctx = ORV_TRY(engine::load_mls_context(*m.engine, s));
           auto group = mls::Group::create(room, ctx.device.signer, ctx.device.credential,
                                           engine::creator_leaf_lifetime(m.engine->now_ms() / 1000),
                                           engine::group_config());
           if (!group) return Err(EngineError::crypto());
           engine::GroupRecord record;
           record.room = room;
           record.relay_group = relay_group;
           record.kind = records::group_kind::Kind0{};
           record.name = "fuzz";
           if (!group->save(*ctx.storage)) return Err(EngineError::crypto());
           storage::WriteBatch batch;
           ORV_TRY(engine::save_mls_state(*m.engine, ctx, batch));
           engine::put_group_record(record, batch);
           if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
           return Ok();
         })
      .has_value();
}

// welcome_to hands every outbox entry of `from` to `to`'s join step.
bool welcome_to(Member& from, Member& to) {
  auto listed = with_session(from, [&](UnlockedSession& s) { return s.identity().store->kv_list(engine::kOutboxNs); });
  if (!listed) return false;
  bool joined = false;
  for (const storage::KvEntry& e : *listed) {
    if (e.value.empty()) continue;
    auto item = records::OutboxItem::from_versioned(e.value.span());
    if (!item) return false;
    const engine::WelcomeOutcome outcome = with_session(to, [&](UnlockedSession& s) {
      return engine::join_group_from_welcome(*to.engine, s, engine::WelcomeSender{from.identity, from.device}, *item);
    });
    joined = joined || outcome.kind == engine::WelcomeOutcome::Kind::kHandled;
  }
  return joined;
}

}  // namespace

std::unique_ptr<World> World::make() {
  std::unique_ptr<World> w(new World());
  auto a = make_member(w->relay, w->clock_, 0xd0);
  auto b = make_member(w->relay, w->clock_, 0xd1);
  if (!a || !b) return nullptr;
  w->a = std::move(*a);
  w->b = std::move(*b);
  if (!befriend(w->a, w->b.identity) || !befriend(w->b, w->a.identity)) return nullptr;
  w->room = Id16{0x52, 0x0f};
  if (!create_group(w->a, w->room, Id16{0x47, 0x01})) return nullptr;
  auto packages = with_session(w->b, [&](UnlockedSession& s) { return engine::new_key_packages(*w->b.engine, s, 1); });
  if (!packages || packages->empty()) return nullptr;
  const std::vector<engine::ClaimedPackage> claimed{engine::ClaimedPackage{w->b.identity, packages->front()}};
  const uint64_t now_s = w->a.engine->now_ms() / 1000;
  auto added = with_session(w->a, [&](UnlockedSession& s) {
    return engine::run_group_commit(*w->a.engine, s, w->room, {w->b.identity}, [&](engine::GroupHandle& h) {
      return engine::commit_add_members(h.group, h.context.device, claimed, now_s);
    });
  });
  if (!added || !welcome_to(w->a, w->b)) return nullptr;
  return w;
}

World::~World() {
  for (Member* m : {&a, &b}) {
    m->engine.reset();
    if (!m->dir.empty()) std::filesystem::remove_all(m->dir);
  }
}

void World::catch_up(Member& m) {
  with_session(m, [&](UnlockedSession& s) {
    std::vector<engine::EngineEvent> events;
    (void)engine::catch_up_group(*m.engine, s, room, events);
    return 0;
  });
}

bool World::post(Member& m, const std::string& text) {
  return with_session(m, [&](UnlockedSession& s) -> EngineResult<void> {
           engine::GroupHandle h = ORV_TRY(engine::open_group(*m.engine, s, room));
           records::HlcState hlc = ORV_TRY(engine::load_hlc(s));
           records::RoomOp op;
           op.stamp.wall_ms = m.engine->now_ms();
           op.stamp.counter = ++hlc.counter;
           op.stamp.device = s.identity().device_id;
           op.room = room;
           op.author = s.identity().keys.identity_key();
           op.kind = records::room_op::Message{Bytes(text.begin(), text.end()), std::nullopt, {}};
           auto sealed = h.group.encrypt_application(h.context.device.signer, op.to_versioned());
           if (!sealed) return Err(EngineError::crypto());
           auto keys = engine::group_epoch_keys(h.group);
           if (!keys) return Err(EngineError::crypto());
           storage::WriteBatch batch;
           if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
           ORV_TRY(engine::save_mls_state(*m.engine, h.context, batch));
           engine::put_hlc(batch, hlc);
           storage::batch_op(batch, op);
           if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
           auto posted = m.engine->relay().post_group_message({}, h.record.relay_group, keys->post.span(), *sealed);
           if (!posted) return Err(engine::engine_error_from_relay(posted.error()));
           return Ok();
         })
      .has_value();
}

bool World::commit(Member& m) {
  return with_session(m, [&](UnlockedSession& s) {
           std::vector<engine::EngineEvent> events;
           return engine::commit_group_change(*m.engine, s, room, events, {}, engine::kCommitAttempts,
                                              [](engine::GroupHandle& h) {
                                                return engine::commit_pending_changes(h.group, h.context.device);
                                              });
         })
      .has_value();
}

size_t World::shown(Member& m, const std::string& text) {
  auto ops =
      with_session(m, [&](UnlockedSession& s) { return s.identity().store->ops_for_room<records::RoomOp>(room); });
  if (!ops) return 0;
  size_t n = 0;
  for (const records::RoomOp& op : *ops) {
    if (const auto* msg = std::get_if<records::room_op::Message>(&op.kind)) {
      n += std::string(msg->body.begin(), msg->body.end()) == text ? 1 : 0;
    }
  }
  return n;
}

std::optional<uint64_t> World::epoch(Member& m) {
  auto ctx = with_session(m, [&](UnlockedSession& s) { return engine::load_mls_context(*m.engine, s); });
  if (!ctx) return std::nullopt;
  auto g = engine::load_mls_group(*ctx, room);
  if (!g || !g->active()) return std::nullopt;
  return g->epoch();
}

uint64_t World::cursor(Member& m) {
  auto r = with_session(m, [&](UnlockedSession& s) { return engine::get_group_record(*m.engine, s, room); });
  return r && *r ? (*r)->cursor : 0;
}

}  // namespace orv::fuzz_engine
