/*
 * Reduces an operation's kind to a rule, an optional target and an author restriction, then tests
 * that rule against the room's messages. The room is read only when the rule names a target, so a
 * call signal or a plain message passes without a lookup.
 */
#include "core/engine/conversations/posting/op_target.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "core/engine/state/rooms/rooms.h"
#include "core/engine/hub/unlocked_session.h"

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
          // An empty reply_to leaves the target empty, which skips the check; a reply may point at
          // anyone's message.
          return TargetRule{k.reply_to, false};
        } else if constexpr (std::is_same_v<K, records::room_op::Call>) {
          return TargetRule{};
        } else if constexpr (std::is_same_v<K, records::room_op::Edit> ||
                             std::is_same_v<K, records::room_op::Delete>) {
          return TargetRule{k.target, true};
        } else {
          // A kind not named above lands here and must have a target field to compile; it may then
          // point at any author's message, so an author-only kind needs adding to the branch
          // above.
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

}  // namespace orv::engine
