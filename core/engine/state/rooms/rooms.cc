#include "core/engine/state/rooms/rooms.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/engine/hub/events.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/records/versioned.h"

namespace orv::engine {

namespace {

// rebuilt_hlc works the clock out again from every stored operation, this
// device's and those it merged from others, and saves it over the damaged
// record. Every stamp this device spent on a stored operation is in the
// table, so the next stamp passes them all; a call signal is never stored,
// and one spent again costs nothing, since nothing keeps it.
EngineResult<records::HlcState> rebuilt_hlc(UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  records::HlcState clock = rooms::fresh_hlc(session.identity().device_id);
  auto scanned =
      store.for_each_stored_op<records::RoomOp>([&clock](const records::RoomOp& op) { rooms::merge_hlc(clock, op.stamp); });
  if (!scanned) return Err(storage::store_engine_error(scanned.error()));
  ORV_TRY(save_hlc(session, clock));
  return clock;
}

}  // namespace

EngineResult<records::HlcState> load_hlc(UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  auto read = store.kv_get(kDmMetaNamespace, as_bytes(kHlcKey));
  if (!read && read.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(read.error()));
  if (read && !read->has_value()) return rooms::fresh_hlc(session.identity().device_id);
  if (read) {
    auto clock = records::HlcState::from_versioned((*read)->span());
    if (clock) return std::move(clock).value();
    store.note_damage();
  }
  // The record is damaged (the store has counted it).
  return rebuilt_hlc(session);
}

EngineResult<void> save_hlc(UnlockedSession& session, const records::HlcState& clock) {
  const Bytes value = clock.to_versioned();
  auto written = session.identity().store->kv_put(kDmMetaNamespace, as_bytes(kHlcKey), value);
  if (!written) return Err(EngineError::storage());
  return Ok();
}

void put_hlc(storage::WriteBatch& batch, const records::HlcState& clock) {
  const Bytes value = clock.to_versioned();
  storage::batch_put(batch, kDmMetaNamespace, as_bytes(kHlcKey), value);
}

EngineResult<rooms::RoomFold> read_room_fold(storage::Store& store, const Id16& room) {
  auto ops = store.ops_for_room<records::RoomOp>(room);
  if (!ops) return Err(storage::store_engine_error(ops.error()));
  ORV_TRY(drop_removed_ops(store, room, *ops));
  rooms::RoomFold fold;
  rooms::refold_stored_ops(fold, std::move(*ops));
  return fold;
}


namespace {

// kept_fold reads the room and folds it in the session's kept memory,
// which the caller empties with rooms::release_ops before it lets the
// session lock go. With `tell` given, it is set when the read left out
// damaged rows and the session has not yet told of this room's; the room
// then counts as told. With `damaged` given, it is set to the number of
// damaged rows the read left out.
EngineResult<rooms::RoomFold*> kept_fold(UnlockedSession& session, const Id16& room, bool* tell = nullptr,
                                         size_t* damaged = nullptr) {
  size_t unreadable = 0;
  auto ops = session.identity().store->ops_for_room<records::RoomOp>(room, &unreadable);
  if (damaged != nullptr) *damaged = unreadable;
  if (!ops) return Err(storage::store_engine_error(ops.error()));
  ORV_TRY(drop_removed_ops(*session.identity().store, room, *ops));
  std::shared_ptr<RoomFoldMemory> memory = session.room_fold_memory();
  if (!memory) {
    memory = std::make_shared<RoomFoldMemory>();
    session.set_room_fold_memory(memory);
  }
  if (tell != nullptr) *tell = unreadable != 0 && memory->unreadable_told.insert(room).second;
  // The links are sized by the operations of the largest room read into
  // this memory; far fewer now, and the memory starts afresh at this size.
  if (ops->size() < memory->fold.earlier.capacity() / 4) memory->fold = rooms::RoomFold{};
  rooms::refold_stored_ops(memory->fold, std::move(*ops));
  return &memory->fold;
}

// tell_unreadable raises the one RoomChanged that tells the page a read of
// the room left damaged rows out, after the session lock is let go.
void tell_unreadable(Engine& engine, const Id16& room, bool tell) {
  if (tell) emit_engine_event(engine, event::RoomChanged{room});
}

}  // namespace

EngineResult<std::optional<RoomMessage>> find_room_message(UnlockedSession& session, const Id16& room,
                                                           const Id16& id) {
  rooms::RoomFold* fold = ORV_TRY(kept_fold(session, room));
  std::optional<RoomMessage> found = rooms::fold_message(*fold, id);
  std::vector<records::RoomOp> read = rooms::release_ops(*fold);
  return found;
}

EngineResult<std::vector<RoomMessage>> load_room_messages(Engine& engine, const Id16& room) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  bool tell = false;
  rooms::RoomFold* fold = ORV_TRY(kept_fold(*session, room, &tell));
  std::vector<RoomMessage> list = rooms::room_messages_by_stamp(*fold);
  std::vector<records::RoomOp> read = rooms::release_ops(*fold);
  guard.release();
  tell_unreadable(engine, room, tell);
  return list;
}

EngineResult<MessageList> load_room_message_list(Engine& engine, const Id16& room) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  bool tell = false;
  size_t unreadable = 0;
  rooms::RoomFold* fold = ORV_TRY(kept_fold(*session, room, &tell, &unreadable));
  MessageList list;
  rooms::room_message_list(*fold, list);
  list.unreadable = unreadable;
  std::vector<records::RoomOp> read = rooms::release_ops(*fold);
  ORV_TRY(note_deliveries(*session->identity().store, session->identity().device_id, room, list));
  guard.release();
  tell_unreadable(engine, room, tell);
  return list;
}

EngineResult<std::vector<rooms::MessageHead>> load_room_heads(Engine& engine, const Id16& room) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  bool tell = false;
  rooms::RoomFold* fold = ORV_TRY(kept_fold(*session, room, &tell));
  std::vector<rooms::MessageHead> heads = rooms::message_heads_by_stamp(*fold);
  std::vector<records::RoomOp> read = rooms::release_ops(*fold);
  guard.release();
  tell_unreadable(engine, room, tell);
  return heads;
}

EngineResult<const rooms::RoomFold*> RoomFoldCache::fold(storage::Store& store, const Id16& room) {
  auto it = folds_.find(room);
  if (it == folds_.end()) {
    rooms::RoomFold read = ORV_TRY(read_room_fold(store, room));
    it = folds_.emplace(room, std::move(read)).first;
  }
  return &it->second;
}

EngineResult<std::optional<RoomMessage>> RoomFoldCache::find(storage::Store& store, const Id16& room,
                                                             const Id16& id) {
  const rooms::RoomFold* fold = ORV_TRY(this->fold(store, room));
  return rooms::fold_message(*fold, id);
}

void RoomFoldCache::stored(const records::RoomOp& op) {
  auto it = folds_.find(op.room);
  if (it != folds_.end()) rooms::apply_room_op(it->second, op);
}

EngineResult<std::vector<records::EmojiUse>> resolve_emoji_pick(Engine& engine, std::span<const EmojiPick> picks,
                                                                ServerEmojiSource& servers) {
  std::vector<records::EmojiUse> out;
  if (picks.empty()) return out;
  // The registries read so far in this call, by server.
  std::map<Id16, std::vector<ServerEmojiEntry>> read;
  for (const EmojiPick& pick : picks) {
    auto server = records::parse_hex16(pick.server);
    if (!server) return Err(EngineError::invalid_input("server"));
    auto known = read.find(*server);
    if (known == read.end()) {
      SessionGuard guard = engine.lock_session();
      UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
      auto registry = ORV_TRY(servers.registry(*session, *server));
      guard.release();
      if (!registry) return Err(EngineError::invalid_input("server"));
      known = read.emplace(*server, std::move(*registry)).first;
    }
    const auto& entries = known->second;
    auto hit = std::find_if(entries.begin(), entries.end(),
                            [&](const ServerEmojiEntry& e) { return e.entry.shortcode == pick.shortcode; });
    if (hit == entries.end()) return Err(EngineError::invalid_input("emoji"));
    out.push_back(records::EmojiUse{
        pick.shortcode, records::CustomEmojiRef{*server, hit->id, hit->entry.animated, hit->entry.sticker}});
  }
  return out;
}

}  // namespace orv::engine
