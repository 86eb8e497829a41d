/*
 * Runs real engines against an in-memory relay and a shared test clock, so that a fuzzer can drive
 * group traffic between members of one process. World::make sets up two befriended members and
 * carries the Welcome from one's outbox straight to the other. After that a post or commit changes
 * the sender's stored group state and lands in a relay stream, and catch_up makes another member
 * read it from there. The query methods then read back what that member stored. Work on a member's
 * session runs through with_session, which holds that engine's session lock.
 */
#include "fuzz/engine/group_stream_world.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/crypto/random.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/groups/group_engine/welcome.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/identity/identity_context.h"
#include "core/records/group.h"
#include "core/records/signing.h"
#include "core/storage/vault.h"

namespace orv::fuzz_engine {

using engine::EngineError;
using engine::EngineResult;
using engine::UnlockedSession;

// Labels the item with the stream's current epoch without looking at the bytes or the key, so any
// content is accepted. Numbers come from next_, which all groups share, so one stream's numbers
// may have gaps. An unknown group gets an empty stream on first use.
relay::RelayResult<relay::GroupPostReceipt> StubGroupRelay::post_group_message(std::stop_token, const Id16& group,
                                                                               relay::KeyRef, ByteView message) {
  Stream& s = streams_[group];
  s.items.push_back(relay::GroupStreamItem{next_++, s.epoch, false, Bytes(message.begin(), message.end())});
  return relay::GroupPostReceipt{s.items.back().sequence, 0};
}

relay::RelayResult<relay::GroupPostReceipt> StubGroupRelay::post_group_commit(std::stop_token, const Id16& group,
                                                                              relay::KeyRef,
                                                                              const relay::GroupCommit& commit) {
  Stream& s = streams_[group];
  // Only a commit made for the stream's current epoch is taken, so of two members committing at
  // once one gets a conflict. At epoch 3, the first commit for 3 is stored with label 3 and moves
  // the stream to 4; a second one for 3 is refused.
  if (commit.epoch != s.epoch) {
    return Err(relay::RelayFailure::refused(records::RelayErrorCode::kConflict));
  }
  s.items.push_back(relay::GroupStreamItem{next_++, s.epoch, true, commit.commit});
  ++s.epoch;
  return relay::GroupPostReceipt{s.items.back().sequence, 0};
}

relay::RelayResult<std::vector<relay::GroupStreamItem>> StubGroupRelay::get_group_messages(std::stop_token,
                                                                                           const Id16& group,
                                                                                           relay::KeyRef,
                                                                                           uint64_t after) {
  // An armed page is served once, to whichever group asks next and whatever `after` says. Clearing
  // it makes the following read an honest one.
  if (armed_) {
    std::vector<relay::GroupStreamItem> page = std::move(*armed_);
    armed_.reset();
    return page;
  }
  std::vector<relay::GroupStreamItem> page;
  // Items lie in posting order, so a full page holds the lowest numbers above `after`, and a
  // reader gets the rest by asking again from the last number it received.
  for (const relay::GroupStreamItem& item : streams_[group].items) {
    if (item.sequence > after && page.size() < kPageItems) page.push_back(item);
  }
  return page;
}

// The id is two fixed bytes followed by the running group count, big-endian, in bytes 8 to 15. The
// count is raised first, so the first group ends in 1 and the 256th in 01 00.
relay::RelayResult<Id16> StubGroupRelay::post_group(std::stop_token, relay::SessionRef, const relay::GroupTokens&) {
  Id16 id{0x5f, 0x73};
  ++groups_;
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(groups_ >> (8 * (7 - i)));
  return id;
}

namespace {

constexpr storage::VaultKdfParams kKdf{8, 1, 1};

// Holds the lock until f's result has been built; the plain auto return type makes that result a
// value, not a reference. An unlocked session must already be installed, because the pointer to it
// is not tested.
template <typename F>
auto with_session(Member& m, F&& f) {
  engine::SessionGuard guard = m.engine->lock_session();
  return f(**m.engine->unlocked_session(guard));
}

// Creates a vault with a random seed in a fresh directory, opens its identity 0 and installs the
// session directly. The device byte is what keeps the members' device ids apart.
std::optional<Member> make_member(const std::shared_ptr<StubGroupRelay>& relay,
                                  const std::shared_ptr<TestClock>& clock, uint8_t device_byte) {
  Member m;
  std::string templ = (std::filesystem::temp_directory_path() / "orv-fuzz-engine-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the directory name is copied from the buffer
  // only after the call.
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
  // The identity and device are copied out here because the session is moved into the engine
  // below.
  m.identity = session.identity().keys.identity_key();
  m.device = session.identity().device_id;
  engine::SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, std::move(session));
  return m;
}

// Writes the entry into m's store only, so a mutual friendship takes two calls with the roles
// swapped.
bool befriend(Member& m, const Key32& other) {
  records::FriendEntry e;
  e.key = other;
  e.username = "friend";
  e.state = records::FriendshipState::kFriends;
  return with_session(m, [&](UnlockedSession& s) {
    return s.identity().store->kv_put(engine::kFriendsNamespace, other, e.to_versioned()).has_value();
  });
}

// The room id serves as the MLS group id, while relay_group names the stream on the relay; the
// record ties the two together.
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
           // The group is saved into the context's storage before save_mls_state puts that state
           // in the batch; in the other order the batch would miss the new group. The record joins
           // the same batch, so both are committed together.
           if (!group->save(*ctx.storage)) return Err(EngineError::crypto());
           storage::WriteBatch batch;
           ORV_TRY(engine::save_mls_state(*m.engine, ctx, batch));
           engine::put_group_record(record, batch);
           if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
           return Ok();
         })
      .has_value();
}

// take_welcome takes the Welcome `from` sent for room r out of its outbox.
std::optional<records::OutboxItem> take_welcome(Member& from, const Id16& r) {
  auto listed = with_session(from, [&](UnlockedSession& s) { return s.identity().store->kv_list(engine::kOutboxNs); });
  if (!listed) return std::nullopt;
  for (const storage::KvEntry& e : *listed) {
    if (e.value.empty()) continue;
    auto item = records::OutboxItem::from_versioned(e.value.span());
    // The room is all that is compared, and the first match wins. A Welcome should therefore be
    // taken before another is queued for the same room, as add_to_group does. Items that cannot be
    // read are passed over and stay in the outbox.
    if (!item || item->room_id != r) continue;
    (void)with_session(from, [&](UnlockedSession& s) { return s.identity().store->kv_delete(engine::kOutboxNs, e.key.span()); });
    return std::move(item).value();
  }
  return std::nullopt;
}

}  // namespace

// Gives null as soon as one step fails. B is in the group only once welcome has handled the
// Welcome that new_group returned.
std::unique_ptr<World> World::make() {
  std::unique_ptr<World> w(new World());
  auto a = make_member(w->relay, w->clock_, 0xd0);
  auto b = make_member(w->relay, w->clock_, 0xd1);
  if (!a || !b) return nullptr;
  w->a = std::move(*a);
  w->b = std::move(*b);
  if (!befriend(w->a, w->b.identity) || !befriend(w->b, w->a.identity)) return nullptr;
  w->room = Id16{0x52, 0x0f};
  w->relay_group = Id16{0x47, 0x01};
  auto welcome = w->new_group(w->a, w->b, w->room, w->relay_group);
  if (!welcome || !w->welcome(w->b, w->a.identity, w->a.device, *welcome)) return nullptr;
  return w;
}

// Befriends the new member with A, B and all earlier extras, but puts it in no group. Device bytes
// go on from A's 0xd0 and B's 0xd1, so the first extra gets 0xd2. The World owns the member, and
// the returned pointer stays valid when `more` grows, since the vector holds pointers.
Member* World::add_member() {
  auto m = make_member(relay, clock_, static_cast<uint8_t>(0xd2 + more.size()));
  if (!m) return nullptr;
  for (Member* other : {&a, &b}) {
    if (!befriend(*m, other->identity) || !befriend(*other, m->identity)) return nullptr;
  }
  for (const std::unique_ptr<Member>& other : more) {
    if (!befriend(*m, other->identity) || !befriend(*other, m->identity)) return nullptr;
  }
  more.push_back(std::make_unique<Member>(std::move(*m)));
  return more.back().get();
}

// Leaves `to` outside the group until the returned Welcome is passed to welcome().
std::optional<records::OutboxItem> World::new_group(Member& by, Member& to, const Id16& r, const Id16& stream) {
  if (!create_group(by, r, stream)) return std::nullopt;
  return add_to_group(by, to, r);
}

void World::seed_relay_session(Member& m) {
  engine::SessionToken token;
  std::fill(token.span().begin(), token.span().end(), 0x5a);
  m.engine->session_cache().seed_for_test(m.identity, m.device,
                                          engine::CachedRelaySession{std::move(token), UINT64_MAX});
}

// The key package goes directly from one engine to the other. The two sessions are locked one
// after the other, never together: first `to` makes the package, then `by` commits the add and its
// outbox yields the Welcome.
std::optional<records::OutboxItem> World::add_to_group(Member& by, Member& to, const Id16& r) {
  auto packages = with_session(to, [&](UnlockedSession& s) { return engine::new_key_packages(*to.engine, s, 1); });
  if (!packages || packages->empty()) return std::nullopt;
  const std::vector<engine::ClaimedPackage> claimed{engine::ClaimedPackage{to.identity, packages->front()}};
  const uint64_t now_s = by.engine->now_ms() / 1000;
  auto added = with_session(by, [&](UnlockedSession& s) {
    return engine::run_group_commit(*by.engine, s, r, {to.identity}, [&](engine::GroupHandle& h) {
      return engine::commit_add_members(h.group, h.context.device, claimed, now_s);
    });
  });
  if (!added) return std::nullopt;
  return take_welcome(by, r);
}

// The sender and device must be those of the member that made the add. Any outcome other than
// kHandled counts as failure.
bool World::welcome(Member& m, const Key32& sender, const Id16& sender_device, const records::OutboxItem& item) {
  const engine::WelcomeOutcome outcome = with_session(m, [&](UnlockedSession& s) {
    return engine::join_group_from_welcome(*m.engine, s, engine::WelcomeSender{sender, sender_device}, item);
  });
  return outcome.kind == engine::WelcomeOutcome::Kind::kHandled;
}

World::~World() {
  std::vector<Member*> all{&a, &b};
  for (const std::unique_ptr<Member>& m : more) all.push_back(m.get());
  for (Member* m : all) {
    // The engine is let go before its directory is deleted. When make fails early a member may
    // have no engine and an empty dir, which the check below skips.
    m->engine.reset();
    if (!m->dir.empty()) std::filesystem::remove_all(m->dir);
  }
}

// The result and the events are dropped, as a bad page may well make a pass fail; callers judge by
// shown, epoch and cursor instead.
void World::catch_up(Member& m, const Id16& r) {
  with_session(m, [&](UnlockedSession& s) {
    std::vector<engine::EngineEvent> events;
    (void)engine::catch_up_group(*m.engine, s, r, events);
    return 0;
  });
}

// Takes the counter after the stored one, or 1 if the clock cannot be loaded, but does not store
// it. With 7 stored, two calls in a row both give 8; only posting an op moves the stored counter
// on.
records::Stamp World::stamp(Member& m) {
  auto hlc = with_session(m, [&](UnlockedSession& s) { return engine::load_hlc(s); });
  return records::Stamp{m.engine->now_ms(), hlc ? hlc->counter + 1 : 1, m.device};
}

bool World::post(Member& m, const Id16& r, const std::string& text) {
  records::RoomOp op;
  op.stamp = stamp(m);
  op.room = r;
  op.author = m.identity;
  op.kind = records::room_op::Message{Bytes(text.begin(), text.end()), std::nullopt, {}};
  return post_op(m, r, op);
}

namespace {

// seal_and_post seals plaintext in m's group of r, keeping op (when given)
// and the stamp's counter with the group's new state, then posts it.
bool seal_and_post(Member& m, const Id16& r, ByteView plaintext, const records::RoomOp* op) {
  return with_session(m, [&](UnlockedSession& s) -> EngineResult<void> {
           engine::GroupHandle h = ORV_TRY(engine::open_group(*m.engine, s, r));
           records::HlcState hlc = ORV_TRY(engine::load_hlc(s));
           // Encrypting advances the group's sending state, so the group must be saved after this
           // and before the message leaves. Otherwise a later message could be sealed from the
           // same state.
           auto sealed = h.group.encrypt_application(h.context.device.signer, plaintext);
           if (!sealed) return Err(EngineError::crypto());
           auto keys = engine::group_epoch_keys(h.group);
           if (!keys) return Err(EngineError::crypto());
           storage::WriteBatch batch;
           if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
           ORV_TRY(engine::save_mls_state(*m.engine, h.context, batch));
           if (op != nullptr) {
             // The maximum keeps an op with an old stamp from turning the clock back: with 9
             // stored, a counter of 4 leaves 9 and one of 12 gives 12.
             hlc.counter = std::max(hlc.counter, op->stamp.counter);
             if (!op->is_call_signal()) storage::batch_op(batch, *op);
           }
           engine::put_hlc(batch, hlc);
           // Noted as the engine's own posting does, so that m passes over
           // the echo instead of stopping at a message it cannot open.
           ORV_TRY(engine::await_own_echo(*s.identity().store, batch, r, *sealed, m.engine->now_ms()));
           // Everything local is committed before the relay sees the message. If the relay then
           // refuses, the caller gets false although the op, the counter and the group state have
           // already been kept.
           if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
           auto posted = m.engine->relay().post_group_message({}, h.record.relay_group, keys->post.span(), *sealed);
           if (!posted) return Err(engine::engine_error_from_relay(posted.error()));
           return Ok();
         })
      .has_value();
}

}  // namespace

// The op is sealed as given: its author, room and stamp are not compared with m or r, which lets a
// fuzzer post ops that claim something else.
bool World::post_op(Member& m, const Id16& r, const records::RoomOp& op) {
  return seal_and_post(m, r, op.to_versioned(), &op);
}

// Without an op, nothing goes into m's own op store and the clock's counter stays as it was.
bool World::post_plain(Member& m, const Id16& r, ByteView plaintext) { return seal_and_post(m, r, plaintext, nullptr); }

// Works on the World's own room only. The error is printed here because the caller gets no more
// than a bool.
bool World::commit(Member& m) {
  auto done = with_session(m, [&](UnlockedSession& s) {
    std::vector<engine::EngineEvent> events;
    return engine::commit_group_change(*m.engine, s, room, events, {}, engine::kCommitAttempts,
                                       [](engine::GroupHandle& h) {
                                         return engine::commit_pending_changes(h.group, h.context.device);
                                       });
  });
  if (!done) std::fprintf(stderr, "commit: %s\n", done.error().display().c_str());
  return done.has_value();
}

// Counts exact body matches, so a text should be unique to its round for 1 to mean shown once.
// Messages m posted itself count too, and a store that cannot be read gives 0.
size_t World::shown(Member& m, const Id16& r, const std::string& text) {
  auto ops = with_session(m, [&](UnlockedSession& s) { return s.identity().store->ops_for_room<records::RoomOp>(r); });
  if (!ops) return 0;
  size_t n = 0;
  for (const records::RoomOp& op : *ops) {
    if (const auto* msg = std::get_if<records::room_op::Message>(&op.kind)) {
      n += std::string(msg->body.begin(), msg->body.end()) == text ? 1 : 0;
    }
  }
  return n;
}

// Empty when the state cannot be loaded or the group is not active. Two empty results compare
// equal, so a check that two members agree must also test that one of them has a value.
std::optional<uint64_t> World::epoch(Member& m, const Id16& r) {
  auto ctx = with_session(m, [&](UnlockedSession& s) { return engine::load_mls_context(*m.engine, s); });
  if (!ctx) return std::nullopt;
  auto g = engine::load_mls_group(*ctx, r);
  if (!g || !g->active()) return std::nullopt;
  return g->epoch();
}

// In MLS this value depends on the epoch's secrets, so it tells apart members that have the same
// epoch number but split histories. It is empty in the cases where epoch() is.
Bytes World::authenticator(Member& m, const Id16& r) {
  auto ctx = with_session(m, [&](UnlockedSession& s) { return engine::load_mls_context(*m.engine, s); });
  if (!ctx) return {};
  auto g = engine::load_mls_group(*ctx, r);
  if (!g || !g->active()) return {};
  return g->epoch_authenticator();
}

std::optional<engine::GroupRecord> World::record(Member& m, const Id16& r) {
  auto got = with_session(m, [&](UnlockedSession& s) { return engine::get_group_record(*m.engine, s, r); });
  // The outer test catches a failed read and the inner one a missing record; callers see both as
  // empty.
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

uint64_t World::cursor(Member& m) {
  auto r = with_session(m, [&](UnlockedSession& s) { return engine::get_group_record(*m.engine, s, room); });
  // Falls back to 0 when the record is missing or unreadable, which makes any item numbered above
  // 0 look unread.
  return r && *r ? (*r)->cursor : 0;
}

}  // namespace orv::fuzz_engine
