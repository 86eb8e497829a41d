#include "core/engine/rooms/post.h"

#include <utility>
#include <variant>

#include "core/engine/dms/send.h"
#include "core/engine/groups/group_handle.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/servers/server_store.h"
#include "core/engine/unlocked_session.h"

namespace orv::engine {

using records::EngineError;

namespace {

// TargetRule: which message an operation points at and whether only its
// author may point at it so.
struct TargetRule {
  std::optional<records::Id16> target;
  bool own_only = false;
};

TargetRule target_rule(const records::RoomOpKind& kind) {
  return std::visit(
      [](const auto& k) -> TargetRule {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, records::room_op::Message>) {
          return TargetRule{k.reply_to, false};
        } else if constexpr (std::is_same_v<K, records::room_op::Call>) {
          return TargetRule{};
        } else if constexpr (std::is_same_v<K, records::room_op::Edit> ||
                             std::is_same_v<K, records::room_op::Delete>) {
          return TargetRule{k.target, true};
        } else {
          return TargetRule{k.target, false};
        }
      },
      kind);
}

}  // namespace

EngineResult<void> check_op_target(UnlockedSession& session, const records::RoomOp& op) {
  const TargetRule rule = target_rule(op.kind);
  if (!rule.target) return Ok();
  std::optional<RoomMessage> found = ORV_TRY(find_room_message(session, op.room, *rule.target));
  if (!found) return Err(EngineError::invalid_input("message"));
  if (rule.own_only && found->author != session.identity().keys.identity_key()) {
    return Err(EngineError::invalid_input("message"));
  }
  return Ok();
}

EngineResult<records::RoomOp> post_room_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                           records::RoomOpKind kind, std::stop_token stop) {
  // Group rooms, and channels with a group of their own, post as MLS
  // application messages; channels of a server through the server's group.
  // Neither is posted into from here yet.
  if (ORV_TRY(group_record_exists(engine, session, room))) return Err(EngineError::invalid_input("room"));
  if (ORV_TRY(channel_server(*session.identity().store, room))) return Err(EngineError::invalid_input("room"));
  std::optional<FriendEntry> friend_entry = ORV_TRY(friend_of_dm_room(session, room));
  if (!friend_entry) return Err(EngineError::invalid_input("room"));
  return post_direct_op(engine, session, *friend_entry, room, std::move(kind), stop);
}

EngineResult<records::RoomOp> post_op(Engine& engine, const records::Id16& room, records::RoomOpKind kind,
                                      std::stop_token stop) {
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  return post_room_op(engine, *session, room, std::move(kind), stop);
}

EngineResult<records::Id16> post_message(Engine& engine, const records::Id16& room, Bytes body,
                                         std::optional<records::Id16> reply_to,
                                         std::vector<records::EmojiUse> emoji, std::stop_token stop) {
  records::room_op::Message message;
  message.body = std::move(body);
  message.reply_to = reply_to;
  message.emoji = std::move(emoji);
  records::RoomOp posted = ORV_TRY(post_op(engine, room, std::move(message), stop));
  return rooms::message_id(posted.stamp);
}

}  // namespace orv::engine
