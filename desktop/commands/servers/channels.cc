/*
 * Turns the page's text arguments into typed ids, keys and bit sets and hands them to the engine
 * as changes to a server. A command parses its arguments in order and stops at the first bad one,
 * then takes the engine handle, then posts one operation through run; a new channel goes to the
 * engine's own create_channel instead. Errors of the engine are turned into AppError on the way
 * out. Where something new is made its id is answered in hex, once the engine has reported
 * success.
 */
#include "desktop/commands/servers/channels.h"

#include "core/crypto/random.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

namespace {

using records::EngineError;
namespace so = records::server_op;

// The eight low bits. As the value is all ones, a plain > comparison finds any higher bit: 255
// passes, 256 and 4096 do not.
constexpr uint32_t kMaxPermissions = 0xFF;

// The field text becomes part of the message the page gets, such as "invalid server", and the
// tests compare it letter for letter, so a changed field name changes the reply.
AppError invalid(std::string_view field) { return app_error_from_engine(EngineError::invalid_input(field)); }

// The text must parse as a whole 16-byte id, 32 hex digits; 31 digits or a stray letter answer
// invalid with the name of the field.
Result<records::Id16, AppError> id16_arg(const std::string& text, std::string_view field) {
  auto id = records::parse_hex16(text);
  if (!id) return Err(invalid(field));
  return *id;
}

Result<void, AppError> permissions_arg(uint32_t bits) {
  if (bits > kMaxPermissions) return Err(invalid("permissions"));
  return Ok();
}

// Draws 16 random bytes for a new role or emoji. A failed draw ends the command with the crypto
// error before any operation is posted.
Result<records::Id16, AppError> fresh_id() {
  auto id = crypto::random_array<16>();
  if (!id) return Err(app_error_from_engine(EngineError::crypto()));
  return *id;
}

// run posts one operation of the server; the program's shutdown stops it.
Result<void, AppError> run(DesktopState& state, EngineHandle& engine, const records::Id16& server,
                           records::ServerOpKind kind) {
  // Blocks until the operation is done or has failed. The engine handle is the caller's local,
  // which outlives this call, so the engine reference stays good throughout.
  auto done = engine::run_server_op(*engine, server, kind, state.commands_stop.get_token());
  if (!done) return Err(app_error_from_engine(done.error()));
  return Ok();
}

records::ChannelKind channel_kind(dto::ChannelKindDto kind) {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // later. Text leaves the switch and shares the final return, which also gives a value outside
  // the enum a defined answer.
  switch (kind) {
    case dto::ChannelKindDto::kVoice:
      return records::ChannelKind::kVoice;
    case dto::ChannelKindDto::kScreen:
      return records::ChannelKind::kScreen;
    case dto::ChannelKindDto::kText:
      break;
  }
  return records::ChannelKind::kText;
}

}  // namespace

Result<std::string, AppError> create_channel(DesktopState& state, const std::string& server, const std::string& name,
                                             dto::ChannelKindDto kind, bool is_private,
                                             const std::optional<std::string>& parent) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  // Stays empty when the page gives no parent or null. A parent that is given has to parse; it is
  // never dropped quietly.
  std::optional<records::Id16> parent_id;
  if (parent) parent_id = ORV_TRY(id16_arg(*parent, "parent"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Does not go through run, because here the engine supplies the new id: the room it returns is
  // what the page gets.
  auto room = engine::create_channel(*engine, server_id, name, parent_id, channel_kind(kind), is_private,
                                     state.commands_stop.get_token());
  if (!room) return Err(app_error_from_engine(room.error()));
  return records::hex16_string(*room);
}

Result<void, AppError> rename_channel(DesktopState& state, const std::string& server, const std::string& channel,
                                      const std::string& name) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  const records::Id16 channel_id = ORV_TRY(id16_arg(channel, "channel"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // The name is passed on as it came. Its rules are applied further on, where an empty or overlong
  // name is refused as invalid "request" rather than by a field name.
  return run(state, engine, server_id, so::RenameChannel{channel_id, name});
}

Result<void, AppError> delete_channel(DesktopState& state, const std::string& server, const std::string& channel) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  const records::Id16 channel_id = ORV_TRY(id16_arg(channel, "channel"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return run(state, engine, server_id, so::DeleteChannel{channel_id});
}

Result<std::string, AppError> create_role(DesktopState& state, const std::string& server, const std::string& name,
                                          uint32_t permissions) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  ORV_TRY(permissions_arg(permissions));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Drawn here rather than by the engine, so that the same id can go into the operation and into
  // the reply without reading the server back. The id is answered after run succeeds; a refused
  // role leaves the page with an error and no id.
  const records::Id16 role = ORV_TRY(fresh_id());
  ORV_TRY(run(state, engine, server_id, so::CreateRole{role, name, permissions}));
  return records::hex16_string(role);
}

Result<void, AppError> set_role_permissions(DesktopState& state, const std::string& server, const std::string& role,
                                            uint32_t permissions) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  const records::Id16 role_id = ORV_TRY(parse_hex_id16_arg(role, "role"));
  ORV_TRY(permissions_arg(permissions));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return run(state, engine, server_id, so::SetRolePermissions{role_id, permissions});
}

namespace {

// Shared by assign_role and unassign_role, which differ in the operation type alone. Op must be
// brace-constructible from the member key and then the role id, in that order.
template <typename Op>
Result<void, AppError> member_role(DesktopState& state, const std::string& server, const std::string& member,
                                   const std::string& role) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  // A member is named by a 32-byte key, 64 hex digits, so a 16-byte id given here is refused.
  auto member_key = records::parse_hex32(member);
  if (!member_key) return Err(invalid("member"));
  const records::Id16 role_id = ORV_TRY(parse_hex_id16_arg(role, "role"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return run(state, engine, server_id, Op{*member_key, role_id});
}

}  // namespace

Result<void, AppError> assign_role(DesktopState& state, const std::string& server, const std::string& member,
                                   const std::string& role) {
  return member_role<so::AssignRole>(state, server, member, role);
}

Result<void, AppError> unassign_role(DesktopState& state, const std::string& server, const std::string& member,
                                     const std::string& role) {
  return member_role<so::UnassignRole>(state, server, member, role);
}

Result<void, AppError> set_override(DesktopState& state, const std::string& server, const std::string& channel,
                                    const std::string& role, uint32_t allow, uint32_t deny) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  const records::Id16 channel_id = ORV_TRY(id16_arg(channel, "channel"));
  const records::Id16 role_id = ORV_TRY(parse_hex_id16_arg(role, "role"));
  // Both sets are checked against the same limit and fail under the same name, so the reply does
  // not tell which was too large. Two zeros pass, and the operation then takes the override away.
  ORV_TRY(permissions_arg(allow));
  ORV_TRY(permissions_arg(deny));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return run(state, engine, server_id, so::SetOverride{channel_id, role_id, allow, deny});
}

Result<std::string, AppError> add_emoji(DesktopState& state, const std::string& server, const std::string& name,
                                        bool animated, bool sticker, const std::string& blob) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  // The operation carries the 32-byte hash of the image, not the image itself.
  const records::Key32 image = ORV_TRY(parse_hex_id32_arg(blob, "emoji image"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  const records::Id16 emoji = ORV_TRY(fresh_id());
  ORV_TRY(run(state, engine, server_id, so::AddEmoji{emoji, name, animated, sticker, image}));
  return records::hex16_string(emoji);
}

Result<void, AppError> remove_emoji(DesktopState& state, const std::string& server, const std::string& emoji) {
  const records::Id16 server_id = ORV_TRY(id16_arg(server, "server"));
  const records::Id16 emoji_id = ORV_TRY(parse_hex_id16_arg(emoji, "emoji"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  return run(state, engine, server_id, so::RemoveEmoji{emoji_id});
}

}  // namespace orv::desktop
