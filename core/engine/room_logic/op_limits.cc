/*
 * Checks one operation against the size caps by visiting its kind. Each overload of Within answers
 * yes or no, and check_op_limits turns any no into the same error, so a caller cannot tell which
 * cap was missed. Only sizes are compared; what the bodies, shortcodes and addresses contain is
 * not examined.
 */
#include "core/engine/room_logic/op_limits.h"

#include <variant>

#include "core/engine/room_logic/limits.h"

namespace orv::engine::rooms {

namespace {

bool emoji_ok(const std::vector<records::EmojiUse>& uses) {
  if (uses.size() > kMaxEmojiUses) return false;
  for (const auto& u : uses) {
    // Both bounds are inclusive: an empty shortcode fails, one of 64 bytes passes and one of 65
    // fails.
    if (u.shortcode.size() < kMinShortcodeBytes || u.shortcode.size() > kMaxShortcodeBytes) return false;
  }
  return true;
}

bool reaction_ok(const std::string& text) {
  return text.size() >= kMinReactionBytes && text.size() <= kMaxReactionBytes;
}

// There is no catch-all overload, so a kind added to the variant without one here does not
// compile.
struct Within {
  bool operator()(const records::room_op::Message& m) const {
    return m.body.size() <= kMaxBodyBytes && emoji_ok(m.emoji);
  }
  bool operator()(const records::room_op::Edit& e) const {
    return e.body.size() <= kMaxBodyBytes && emoji_ok(e.emoji);
  }
  bool operator()(const records::room_op::React& r) const { return reaction_ok(r.emoji); }
  bool operator()(const records::room_op::Unreact& r) const { return reaction_ok(r.emoji); }
  bool operator()(const records::room_op::Call& c) const {
    const auto* invite = std::get_if<records::call_signal::Invite>(&c.signal->v);
    // Only an invite has capped fields; other call signals pass whatever they hold.
    if (invite == nullptr) return true;
    return invite->sfu_address.size() <= kMaxInviteAddressBytes &&
           invite->certificate.size() <= kMaxInviteCertificateBytes;
  }
  bool operator()(const records::room_op::Delete&) const { return true; }
  bool operator()(const records::room_op::Pin&) const { return true; }
  bool operator()(const records::room_op::Unpin&) const { return true; }
};

}  // namespace

Result<void, records::EngineError> check_op_limits(const records::RoomOp& op) {
  if (!std::visit(Within{}, op.kind)) return Err(records::EngineError::invalid_input("message"));
  return Ok();
}

}  // namespace orv::engine::rooms
