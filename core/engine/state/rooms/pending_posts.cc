#include "core/engine/state/rooms/pending_posts.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/clock.h"
#include "core/base/secret.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/timer.h"
#include "core/engine/hub/events.h"
#include "core/engine/room_logic/ids.h"

namespace orv::engine {

using records::EngineError;
using records::EngineErrorKind;
using records::RelayErrorCode;

// Not a plain field list: a row written before the tries were kept ends
// after op, and its trying_since_ms is then its kept_at_ms.
void PendingPost::encode(records::CompactWriter& w) const {
  w.fixed(room);
  w.boolean(failed);
  w.u8(error_kind);
  w.u32(relay_code);
  w.u8(error_field);
  w.u64(kept_at_ms);
  w.bytes(op);
  w.u32(tries);
  w.u64(trying_since_ms);
  w.u64(next_try_ms);
  w.boolean(maybe_delivered);
  records::write_optional(w, audience, [](records::CompactWriter& out, const std::vector<records::Key32>& ids) {
    records::write_sequence(out, ids, records::item::fixed<32>);
  });
  w.boolean(delete_refused);
}

records::CompactResult<PendingPost> PendingPost::decode(records::CompactReader& r) {
  PendingPost row;
  row.room = ORV_TRY(r.fixed_array<16>());
  row.failed = ORV_TRY(r.boolean());
  row.error_kind = ORV_TRY(r.u8());
  row.relay_code = ORV_TRY(r.u32());
  row.error_field = ORV_TRY(r.u8());
  row.kept_at_ms = ORV_TRY(r.u64());
  row.op = ORV_TRY(r.bytes());
  // A row written before the tries were recorded ends here: it has never
  // been tried, and has tried since it was kept.
  row.trying_since_ms = row.kept_at_ms;
  if (r.at_end()) return row;
  row.tries = ORV_TRY(r.u32());
  row.trying_since_ms = ORV_TRY(r.u64());
  row.next_try_ms = ORV_TRY(r.u64());
  row.maybe_delivered = ORV_TRY(r.boolean());
  row.audience = ORV_TRY(records::read_optional(r, [](records::CompactReader& in) {
    return records::read_sequence(in, records::item::read_fixed<32>);
  }));
  // A row written before refused deletions were recorded ends here.
  if (r.at_end()) return row;
  row.delete_refused = ORV_TRY(r.boolean());
  return row;
}

std::optional<EngineError> pending_post_error(const PendingPost& row) {
  if (!row.failed) return std::nullopt;
  for (const records::EngineErrorInfo& info : records::kEngineErrorKinds) {
    if (static_cast<uint8_t>(info.kind) != row.error_kind) continue;
    switch (info.kind) {
      case EngineErrorKind::kRelay: {
        auto code = records::relay_error_code_from_number(row.relay_code);
        if (!code) return std::nullopt;
        return EngineError::relay(*code);
      }
      case EngineErrorKind::kInvalidInput:
        if (row.error_field == 0 || row.error_field > std::size(kErrorFields)) return std::nullopt;
        return EngineError::invalid_input(kErrorFields[row.error_field - 1]);
      case EngineErrorKind::kNoDeviceToReach:
        return EngineError::no_device_to_reach();
      case EngineErrorKind::kNotPermitted:
        return EngineError::not_permitted();
      case EngineErrorKind::kCrypto:
        return EngineError::crypto();
      // The last error of tries that ran past the bound.
      case EngineErrorKind::kRelayUnreachable:
        return EngineError::relay_unreachable();
      case EngineErrorKind::kRelayUntrusted:
        return EngineError::relay_untrusted();
      case EngineErrorKind::kStorage:
        return EngineError::storage();
      case EngineErrorKind::kInternal:
        return EngineError::internal();
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void set_pending_post_error(PendingPost& row, const EngineError& error) {
  row.failed = true;
  row.error_kind = static_cast<uint8_t>(error.kind());
  row.relay_code = error.kind() == EngineErrorKind::kRelay ? static_cast<uint32_t>(error.relay_code()) : 0;
  row.error_field = 0;
  for (size_t i = 0; i < std::size(kErrorFields); ++i) {
    if (error.field() == kErrorFields[i]) row.error_field = static_cast<uint8_t>(i + 1);
  }
  // A field this table lacks is kept as the request's.
  if (error.kind() == EngineErrorKind::kInvalidInput && row.error_field == 0) row.error_field = kRequestField;
}

namespace {

void clear_pending_post_error(PendingPost& row) {
  row.failed = false;
  row.error_kind = 0;
  row.relay_code = 0;
  row.error_field = 0;
}

}  // namespace

uint64_t kept_post_wait(uint32_t tries) {
  uint64_t wait = kKeptPostFirstWaitMs;
  for (uint32_t i = 1; i < tries && wait < kKeptPostLongestWaitMs; ++i) wait *= 2;
  return std::min(wait, kKeptPostLongestWaitMs);
}

bool kept_post_due(const PendingPost& row, uint64_t now_ms) { return !row.failed && now_ms >= row.next_try_ms; }

EngineResult<void> check_audience(const std::optional<std::vector<records::Key32>>& audience,
                                  const std::vector<records::Key32>& members) {
  if (!audience) return Err(kAudienceGrew);
  for (const records::Key32& member : members) {
    if (!std::binary_search(audience->begin(), audience->end(), member)) return Err(kAudienceGrew);
  }
  return Ok();
}

EngineResult<void> PostKeeping::seal_to(const std::vector<records::Key32>& members) {
  if (keep && !kept) {
    // Kept in the transaction that stores this seal: the group as it stands
    // is who the user sent it to. A later attempt of the same send (after a
    // catch-up) is checked against it.
    if (!audience) audience = members;
    return Ok();
  }
  if (!kept) return Ok();
  if (unheld && !row.maybe_delivered) {
    // Written while this device was behind the group, or refused before
    // anyone read it: nobody holds it, so whoever is in the group now may.
    if (audience != members) {
      audience = members;
      row.audience = members;
      audience_unsaved = true;
    }
    return Ok();
  }
  return check_audience(audience, members);
}

EngineResult<void> PostKeeping::save_audience(storage::Store& store, const records::RoomOp& op) {
  if (!audience_unsaved) return Ok();
  ORV_TRY(put_kept_row(store, storage::make_op_id(op.stamp.wall_ms, op.stamp.counter, op.stamp.device), row));
  audience_unsaved = false;
  return Ok();
}

bool refused_for_good(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::kRelay:
      return error.relay_code() != RelayErrorCode::kInternal && error.relay_code() != RelayErrorCode::kRateLimited;
    case EngineErrorKind::kNoDeviceToReach:
    case EngineErrorKind::kNotPermitted:
    case EngineErrorKind::kInvalidInput:
    case EngineErrorKind::kCrypto:
      return true;
    default:
      return false;
  }
}

// Not a plain field list: a row of an earlier version ends after message.
void SealedPost::encode(records::CompactWriter& w) const {
  w.u64(epoch);
  w.bytes(message);
  if (generation) w.u32(*generation);
}

records::CompactResult<SealedPost> SealedPost::decode(records::CompactReader& r) {
  SealedPost row;
  row.epoch = ORV_TRY(r.u64());
  row.message = ORV_TRY(r.bytes());
  if (r.at_end()) return row;
  row.generation = ORV_TRY(r.u32());
  return row;
}

EngineResult<std::optional<SealedPost>> sealed_post(storage::Store& store, const storage::OpId& id) {
  auto read = store.kv_get(kSealedPostsNs, id);
  // A damaged row (counted by the store) is as none: the next try seals
  // anew, the row is written again, and the post still goes.
  if (!read && read.error() == storage::StoreError::kCorrupt) return std::optional<SealedPost>();
  if (!read) return Err(EngineError::storage());
  if (!*read || (*read)->empty()) return std::optional<SealedPost>();
  auto decoded = SealedPost::from_versioned((*read)->span());
  if (!decoded) {
    store.note_damage();
    return std::optional<SealedPost>();
  }
  return std::optional<SealedPost>(std::move(decoded).value());
}

namespace {

// add_forget_row adds the deletes of a kept post's row and of what its
// last try sealed; forget_row commits them.
void add_forget_row(storage::WriteBatch& batch, ByteView id) {
  batch.add_delete(kPendingPostsNs, id);
  batch.add_delete(kSealedPostsNs, id);
}

bool forget_row(storage::Store& store, ByteView id) {
  storage::WriteBatch batch;
  add_forget_row(batch, id);
  return store.commit_batch(batch).has_value();
}

storage::OpId op_id_of(const records::RoomOp& op) {
  return storage::make_op_id(op.stamp.wall_ms, op.stamp.counter, op.stamp.device);
}

// put_row writes the row and wipes its encoded bytes.
bool put_row(storage::Store& store, const storage::OpId& id, const PendingPost& row) {
  Bytes value = row.to_versioned();
  const bool put = store.kv_put(kPendingPostsNs, id, value).has_value();
  secure_wipe(value.data(), value.size());
  return put;
}

void wipe_row(PendingPost& row) { secure_wipe(row.op.data(), row.op.size()); }

}  // namespace

void wipe_room_op(records::RoomOp& op) {
  std::visit(
      [](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, records::room_op::Message> || std::is_same_v<Kind, records::room_op::Edit>) {
          secure_wipe(kind.body.data(), kind.body.size());
          for (records::EmojiUse& use : kind.emoji) secure_wipe(use.shortcode.data(), use.shortcode.size());
        } else if constexpr (std::is_same_v<Kind, records::room_op::React> ||
                             std::is_same_v<Kind, records::room_op::Unreact>) {
          secure_wipe(kind.emoji.data(), kind.emoji.size());
        }
      },
      op.kind);
}

KeptPost& KeptPost::operator=(KeptPost&& other) noexcept {
  if (this != &other) {
    // What this one held is freed by the moves below: wipe it first.
    wipe_row(row);
    wipe_room_op(op);
    id = other.id;
    row = std::move(other.row);
    op = std::move(other.op);
  }
  return *this;
}

KeptPost::~KeptPost() {
  wipe_row(row);
  wipe_room_op(op);
}

PendingPost pending_post_row(const records::RoomOp& op, uint64_t now_ms,
                             std::optional<std::vector<records::Key32>> audience) {
  PendingPost row;
  row.room = op.room;
  row.kept_at_ms = now_ms;
  row.trying_since_ms = now_ms;
  row.op = records::encode_room_op(op);
  row.audience = std::move(audience);
  return row;
}

namespace {

// add_kept puts the operation and its row into the batch.
void add_kept(storage::WriteBatch& batch, const records::RoomOp& op, const PendingPost& row) {
  storage::batch_op(batch, op);
  Bytes value = row.to_versioned();
  batch.add_put(kPendingPostsNs, op_id_of(op), SecretBuffer(value));
  secure_wipe(value.data(), value.size());
}

}  // namespace

void keep_post(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms,
               std::optional<std::vector<records::Key32>> audience) {
  if (op.is_call_signal()) return;
  PendingPost row = pending_post_row(op, now_ms, std::move(audience));
  add_kept(batch, op, row);
  wipe_row(row);
}

PostKeeping::~PostKeeping() { wipe_row(row); }

void PostKeeping::add(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms) {
  if (clock) put_hlc(batch, *clock);
  if (!keep || op.is_call_signal()) return;
  wipe_row(row);
  row = pending_post_row(op, now_ms, audience);
  add_kept(batch, op, row);
}

namespace {

// budget_timer is the one timer thread that the budgets of all first sends
// run on, started by the first send with a budget. It is never destroyed,
// so a send that ends while the process exits still finds it.
conc::Timer& budget_timer() {
  static conc::Timer* const timer = new conc::Timer();
  return *timer;
}

}  // namespace

FirstSend::FirstSend(std::stop_token outer, std::optional<std::chrono::milliseconds> budget)
    : forward_(std::move(outer), std::function<void()>([shared = shared_] { shared->cut.request_stop(); })) {
  if (!budget) return;
  timer_ = budget_timer().schedule_after(*budget, [shared = shared_] {
    // Only a send still running is cut by the budget; what follows a send
    // that ended is stopped too, but says nothing about the relay.
    uint8_t sending = kSending;
    shared->phase.compare_exchange_strong(sending, kCut, std::memory_order_acq_rel);
    shared->cut.request_stop();
  });
}

FirstSend::~FirstSend() {
  if (timer_) (void)budget_timer().cancel(*timer_);
}

void FirstSend::send_ended() {
  uint8_t sending = kSending;
  shared_->phase.compare_exchange_strong(sending, kEnded, std::memory_order_acq_rel);
}

void PostKeeping::committed() {
  clock.reset();
  if (keep) kept = true;
  keep = false;
}

CarryMark::CarryMark(const records::RoomOp& op, PendingPost& kept) : id(op_id_of(op)), row(&kept) {}

void CarryMark::add(storage::WriteBatch& batch) {
  if (!carried) before = row->maybe_delivered;
  carried = true;
  row->maybe_delivered = true;
  Bytes value = row->to_versioned();
  batch.add_put(kPendingPostsNs, id, SecretBuffer(value));
  secure_wipe(value.data(), value.size());
}

void CarryMark::not_landed() {
  if (!carried) return;
  row->maybe_delivered = before;
  carried = false;
}

namespace {

// settle_deletion brings the kept row of the failed message a settled
// Delete `op` targets to how the Delete ended. Each write is on its own;
// a failed one leaves the row as it was.
void settle_deletion(storage::Store& store, const records::RoomOp& op, PostSettled settled) {
  const auto* deletion = std::get_if<records::room_op::Delete>(&op.kind);
  if (deletion == nullptr || settled == PostSettled::kOpen || settled == PostSettled::kFailed) return;
  auto target = find_kept_message(store, op.room, deletion->target);
  if (!target || !*target || !(*target)->row.failed) return;
  KeptPost& message = **target;
  if (settled != PostSettled::kTakenBack) {
    (void)forget_row(store, message.id);
  } else if (message.row.maybe_delivered && !message.row.delete_refused) {
    message.row.delete_refused = true;
    (void)put_row(store, message.id, message.row);
  }
}

PostSettled settle_post_row(storage::Store& store, const records::RoomOp& op, PendingPost& row,
                            const std::optional<EngineError>& error, uint64_t now_ms, const CarryMark* carry,
                            storage::WriteBatch* taken_writes) {
  const storage::OpId id = op_id_of(op);
  if (!error) {
    if (taken_writes != nullptr) {
      add_forget_row(*taken_writes, id);
      (void)store.commit_batch(*taken_writes);
    } else {
      (void)forget_row(store, id);
    }
    return PostSettled::kTaken;
  }
  const bool message = std::holds_alternative<records::room_op::Message>(op.kind);
  PostSettled settled = PostSettled::kOpen;
  // A request refused for good left nothing with the relay: the mark is
  // what earlier sends left.
  if (carry != nullptr && carry->carried && refused_for_good(*error)) row.maybe_delivered = carry->before;
  if (!refused_for_good(*error)) {
    // The relay may hold it from here on, whatever later tries hear: with
    // a carry, the mark written before the request says so already, and a
    // send that carried nothing leaves it as it was.
    if (carry == nullptr) row.maybe_delivered = true;
    // A failed row sent again by hand is open again from here.
    if (row.failed) clear_pending_post_error(row);
    // A relay that cannot be reached neither ends the post nor makes it
    // wait: it goes with the first pass that reaches the relay.
    if (error->kind() != EngineErrorKind::kRelayUnreachable) {
      if (row.tries < UINT32_MAX) ++row.tries;
      row.next_try_ms = saturating_add_ms(now_ms, kept_post_wait(row.tries));
      if (now_ms >= saturating_add_ms(row.trying_since_ms, kKeptPostGiveUpMs)) {
        settled = message ? PostSettled::kFailed : PostSettled::kEnded;
      }
    }
    if (settled == PostSettled::kFailed) set_pending_post_error(row, *error);
    if (settled == PostSettled::kEnded) {
      (void)forget_row(store, id);
    } else {
      (void)put_row(store, id, row);
    }
  } else if (message) {
    set_pending_post_error(row, *error);
    (void)put_row(store, id, row);
    settled = PostSettled::kFailed;
  } else if (row.maybe_delivered) {
    // Taking it back here alone would leave this side without what the
    // other side may have: it stays as sent.
    (void)forget_row(store, id);
    settled = PostSettled::kEnded;
  } else {
    (void)remove_post(store, id, op.room);
    settled = PostSettled::kTakenBack;
  }
  return settled;
}

}  // namespace

PostSettled settle_post(storage::Store& store, const records::RoomOp& op, PendingPost& row,
                        const std::optional<EngineError>& error, uint64_t now_ms, const CarryMark* carry,
                        storage::WriteBatch* taken_writes) {
  const PostSettled settled = settle_post_row(store, op, row, error, now_ms, carry, taken_writes);
  settle_deletion(store, op, settled);
  return settled;
}

void add_taken_post(storage::WriteBatch& batch, const records::RoomOp& op) { add_forget_row(batch, op_id_of(op)); }

void settle_taken_deletion(storage::Store& store, const records::RoomOp& op) {
  settle_deletion(store, op, PostSettled::kTaken);
}

EngineResult<void> put_kept_row(storage::Store& store, const storage::OpId& id, const PendingPost& row) {
  if (!put_row(store, id, row)) return Err(EngineError::storage());
  return Ok();
}

EngineResult<void> drop_kept_row(storage::Store& store, const storage::OpId& id) {
  if (!forget_row(store, id)) return Err(EngineError::storage());
  return Ok();
}

EngineResult<records::RoomOp> post_answer(Engine& engine, records::RoomOp op, PostSettled settled,
                                          const std::optional<EngineError>& error) {
  switch (settled) {
    case PostSettled::kTaken:
    case PostSettled::kEnded:
      return op;
    case PostSettled::kTakenBack:
      return Err(error.value_or(EngineError::internal()));
    case PostSettled::kOpen:
    case PostSettled::kFailed:
      break;
  }
  if (std::holds_alternative<records::room_op::Message>(op.kind)) emit_engine_event(engine, event::RoomChanged{op.room});
  return op;
}

EngineResult<std::vector<KeptPost>> list_kept_posts(storage::Store& store, size_t* unopened) {
  // A row that does not open is left out and counted by the store; the
  // other posts go on being sent.
  auto listed = store.kv_list(kPendingPostsNs, unopened);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  std::vector<KeptPost> out;
  for (const storage::KvEntry& entry : *listed) {
    KeptPost kept;
    auto row = PendingPost::from_versioned(entry.value.span());
    std::optional<records::RoomOp> op;
    if (row) {
      kept.row = std::move(row).value();
      auto decoded = records::decode_room_op(kept.row.op);
      // The row must stand under its operation's id, in its room.
      if (decoded && decoded->room == kept.row.room && !decoded->is_call_signal()) {
        const storage::OpId id = op_id_of(*decoded);
        if (entry.key.size() == id.size() && std::equal(id.begin(), id.end(), entry.key.span().begin())) {
          op = std::move(decoded).value();
        }
      }
      if (decoded) wipe_room_op(*decoded);
    }
    if (!op) {
      store.note_damage();
      (void)forget_row(store, entry.key.span());
      continue;  // `kept` wipes the row's bytes as it goes
    }
    kept.id = op_id_of(*op);
    kept.op = std::move(*op);
    out.push_back(std::move(kept));
  }
  std::sort(out.begin(), out.end(), [](const KeptPost& a, const KeptPost& b) { return a.op.stamp < b.op.stamp; });
  return out;
}

EngineResult<std::optional<KeptPost>> find_kept_message(storage::Store& store, const Id16& room, const Id16& message) {
  std::vector<KeptPost> kept = ORV_TRY(list_kept_posts(store));
  for (KeptPost& post : kept) {
    if (post.op.room != room || !std::holds_alternative<records::room_op::Message>(post.op.kind)) continue;
    if (rooms::message_id(post.op.stamp) == message) return std::optional<KeptPost>(std::move(post));
  }
  return std::optional<KeptPost>();
}

EngineResult<void> remove_post(storage::Store& store, const storage::OpId& id, const Id16& room) {
  storage::WriteBatch batch;
  batch.add_put(kRemovedPostsNs, id, room);
  batch.add_delete(kPendingPostsNs, id);
  batch.add_delete(kSealedPostsNs, id);
  batch.add_op_delete(id, room);
  if (auto done = store.commit_batch(batch); !done) return Err(storage::store_engine_error(done.error()));
  return Ok();
}

EngineResult<void> drop_removed_ops(storage::Store& store, const Id16& room, std::vector<records::RoomOp>& ops) {
  auto listed = store.kv_list(kRemovedPostsNs);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  std::set<storage::OpId> removed;
  for (const storage::KvEntry& entry : *listed) {
    if (entry.key.size() != std::tuple_size_v<storage::OpId>) continue;
    if (entry.value.size() != room.size() || !std::equal(room.begin(), room.end(), entry.value.span().begin())) {
      continue;
    }
    storage::OpId id{};
    std::copy_n(entry.key.span().begin(), id.size(), id.begin());
    removed.insert(id);
  }
  if (removed.empty()) return Ok();
  std::erase_if(ops, [&](const records::RoomOp& op) { return removed.contains(op_id_of(op)); });
  return Ok();
}

namespace {

// kept_row_damaged: whether the kept row under `id` is there but damaged
// (the store counts it).
EngineResult<bool> kept_row_damaged(storage::Store& store, const storage::OpId& id) {
  auto read = store.kv_get(kPendingPostsNs, id);
  if (read) return false;
  if (read.error() == storage::StoreError::kCorrupt) return true;
  return Err(EngineError::storage());
}

// damaged_kept_delivery is how a message whose kept row is damaged stands:
// failed, since nothing sends it again, with the damage as the reason; and
// others may have it, since the row that said whether a try reached the
// relay is gone.
MessageList::Delivery damaged_kept_delivery(uint32_t index) {
  MessageList::Delivery d;
  d.index = index;
  d.failed = true;
  d.error = EngineError::store_damaged();
  d.maybe_delivered = true;
  return d;
}

}  // namespace

EngineResult<std::optional<KeptPost>> damaged_kept_message(storage::Store& store, const Id16& own_device,
                                                           const Id16& room, const Id16& message) {
  auto ops = store.ops_for_room<records::RoomOp>(room);
  if (!ops) return Err(storage::store_engine_error(ops.error()));
  std::optional<KeptPost> found;
  for (records::RoomOp& op : *ops) {
    const bool mine = op.stamp.device == own_device;
    if (!found && mine && std::holds_alternative<records::room_op::Message>(op.kind) &&
        rooms::message_id(op.stamp) == message) {
      const storage::OpId id = op_id_of(op);
      if (ORV_TRY(kept_row_damaged(store, id))) {
        KeptPost kept;
        kept.id = id;
        kept.row = pending_post_row(op, op.stamp.wall_ms);
        set_pending_post_error(kept.row, EngineError::store_damaged());
        kept.row.maybe_delivered = true;
        kept.op = std::move(op);
        found = std::move(kept);
        continue;
      }
    }
    wipe_room_op(op);
  }
  return found;
}

EngineResult<void> note_deliveries(storage::Store& store, const Id16& own_device, const Id16& room,
                                   MessageList& list) {
  list.deliveries.clear();
  size_t unopened = 0;
  std::vector<KeptPost> kept = ORV_TRY(list_kept_posts(store, &unopened));
  for (const KeptPost& post : kept) {
    if (post.op.room != room || !std::holds_alternative<records::room_op::Message>(post.op.kind)) continue;
    const Id16 id = rooms::message_id(post.op.stamp);
    // Posts not yet confirmed are among the newest: look from the end.
    for (size_t i = list.size(); i-- > 0;) {
      if (list.row(i).id != id) continue;
      // Its deletion for everyone is being sent: it shows deleted.
      if (list.row(i).deleted) break;
      MessageList::Delivery d;
      d.index = static_cast<uint32_t>(i);
      d.failed = post.row.failed;
      d.maybe_delivered = post.row.maybe_delivered;
      d.delete_refused = post.row.delete_refused;
      if (d.failed) d.error = pending_post_error(post.row);
      list.deliveries.push_back(std::move(d));
      break;
    }
  }
  if (unopened != 0) {
    // Some kept row did not open: a message of this device's that it
    // kept shows failed, not as sent, for the user to send again or
    // remove. Only then is each of this device's other messages looked
    // up, one indexed read each.
    std::set<uint32_t> noted;
    for (const MessageList::Delivery& d : list.deliveries) noted.insert(d.index);
    for (size_t i = 0; i < list.size(); ++i) {
      const MessageList::Row& row = list.row(i);
      const auto index = static_cast<uint32_t>(i);
      if (row.stamp.device != own_device || row.deleted || noted.contains(index)) continue;
      const storage::OpId id =
          storage::make_op_id(row.stamp.wall_ms, row.stamp.counter, row.stamp.device);
      if (ORV_TRY(kept_row_damaged(store, id))) list.deliveries.push_back(damaged_kept_delivery(index));
    }
  }
  std::sort(list.deliveries.begin(), list.deliveries.end(),
            [](const MessageList::Delivery& a, const MessageList::Delivery& b) { return a.index < b.index; });
  return Ok();
}

}  // namespace orv::engine
