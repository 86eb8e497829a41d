/*
 * Carries out the page's message commands as short sequences: read the ids, take the current
 * engine, call it, and turn an engine error into an AppError. Simple operations share
 * post_on_message, both sends end in post_content, and both edits run edit_own_message. These
 * helpers and react_with_emoji read the relay counter before their engine call and pass it to
 * after_post afterwards, whether the call worked or not. Resending, discarding and local removal
 * call the engine without that step.
 */
#include "desktop/commands/rooms/messages.h"

#include <stop_token>
#include <utility>

#include "core/engine/conversations/posting/message_ops.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"

namespace orv::desktop {

namespace {

AppError fault(const records::EngineError& e) { return app_error_from_engine(e); }

Result<records::Id16, AppError> parse_room(std::string_view room) {
  auto r = records::parse_hex16(room);
  if (!r) return Err(fault(records::EngineError::invalid_input("room")));
  return *r;
}

// The two layers answer different questions: the Result says whether the text was readable, the
// optional inside it whether there is a reply at all. A missing reply is a success holding
// nullopt, while malformed text is an error and is not treated as no reply.
Result<std::optional<records::Id16>, AppError> parse_reply(const std::optional<std::string>& reply_to) {
  if (!reply_to) return std::optional<records::Id16>();
  auto r = records::parse_hex16(*reply_to);
  if (!r) return Err(fault(records::EngineError::invalid_input("message")));
  return std::optional<records::Id16>(*r);
}

// Keeps the order and any repeats, giving one engine pick for each pick from the page.
std::vector<engine::EmojiPick> picks_of(const std::vector<dto::EmojiPickDto>& emoji) {
  std::vector<engine::EmojiPick> out;
  out.reserve(emoji.size());
  for (const dto::EmojiPickDto& p : emoji) out.push_back(engine::EmojiPick{p.server, p.shortcode});
  return out;
}

// post_on_message is the family of commands that post one operation naming
// a message and answer nothing: ids, then the engine, then the post.
template <typename MakeKind>
Result<void, AppError> post_on_message(DesktopState& state, std::string_view room, std::string_view message,
                                       MakeKind make_kind) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // Must be read before the post, because after_post is given the counter as it stood beforehand;
  // a later reading could already include the post's own effect.
  const uint64_t mark = engine::relay_counter(*engine);
  // make_kind is called once, with the message id already parsed, and builds the operation to
  // post. The token lets a stop requested on commands_stop be seen during the post.
  auto posted = engine::post_op(*engine, ids->first, make_kind(ids->second), state.commands_stop.get_token());
  // Comes before the error check on purpose: returning early on a failed post would skip
  // after_post.
  after_post(state, *engine, mark);
  if (!posted) return Err(fault(posted.error()));
  return {};
}

// Takes a room id already parsed and an engine already taken. It holds the engine by reference, so
// the caller's handle must outlive the call. On success the 16-byte message id is returned as 32
// hex digits.
Result<std::string, AppError> post_content(DesktopState& state, engine::Engine& engine, const records::Id16& room,
                                           const engine::rooms::body::MessageContent& content,
                                           std::optional<records::Id16> reply_to,
                                           std::vector<records::EmojiUse> uses) {
  const uint64_t mark = engine::relay_counter(engine);
  auto id = engine::post_message(engine, room, engine::rooms::encode_message_body(content), reply_to, std::move(uses),
                                 state.commands_stop.get_token());
  after_post(state, engine, mark);
  if (!id) return Err(fault(id.error()));
  return records::hex16_string(*id);
}

}  // namespace

Result<std::string, AppError> send_message(DesktopState& state, std::string_view room, std::string text,
                                           const std::optional<std::string>& reply_to) {
  const records::Id16 to = ORV_TRY(parse_room(room));
  // Both ids are read before the engine is taken, room first, so with two bad ids the error names
  // "room".
  const std::optional<records::Id16> reply = ORV_TRY(parse_reply(reply_to));
  engine::rooms::body::MessageContent content;
  content.text = std::move(text);
  EngineHandle engine = ORV_TRY(current_engine(state));
  return post_content(state, *engine, to, content, reply, {});
}

Result<void, AppError> edit_message(DesktopState& state, std::string_view room, std::string_view message,
                                    std::string text) {
  // With no picks this is the same path as edit_message_with_emoji given an empty list.
  return edit_own_message(state, room, message, std::move(text), {});
}

Result<void, AppError> delete_message(DesktopState& state, std::string_view room, std::string_view message) {
  return post_on_message(state, room, message,
                         [](const records::Id16& m) -> records::RoomOpKind { return records::room_op::Delete{m}; });
}

Result<void, AppError> react(DesktopState& state, std::string_view room, std::string_view message,
                             std::string emoji) {
  // The lambda captures emoji by reference and moves it out, so it can be called once at most; a
  // second call would find a moved-from string. The reference stays valid because post_on_message
  // finishes before this function returns.
  return post_on_message(state, room, message, [&](const records::Id16& m) -> records::RoomOpKind {
    // The last member is where react_with_emoji puts a resolved custom emoji; a plain reaction
    // leaves it empty.
    return records::room_op::React{m, std::move(emoji), std::nullopt};
  });
}

Result<void, AppError> unreact(DesktopState& state, std::string_view room, std::string_view message,
                               std::string emoji) {
  return post_on_message(state, room, message, [&](const records::Id16& m) -> records::RoomOpKind {
    return records::room_op::Unreact{m, std::move(emoji)};
  });
}

Result<void, AppError> pin(DesktopState& state, std::string_view room, std::string_view message) {
  return post_on_message(state, room, message,
                         [](const records::Id16& m) -> records::RoomOpKind { return records::room_op::Pin{m}; });
}

Result<void, AppError> unpin(DesktopState& state, std::string_view room, std::string_view message) {
  return post_on_message(state, room, message,
                         [](const records::Id16& m) -> records::RoomOpKind { return records::room_op::Unpin{m}; });
}

Result<std::string, AppError> send_content(DesktopState& state, std::string_view room,
                                           const dto::NewContentDto& content,
                                           const std::optional<std::string>& reply_to) {
  const records::Id16 to = ORV_TRY(parse_room(room));
  const std::optional<records::Id16> reply = ORV_TRY(parse_reply(reply_to));
  EngineHandle engine = ORV_TRY(current_engine(state));
  const std::vector<engine::EmojiPick> picks = picks_of(content.emoji);
  // Resolving can fail, so it happens before any message is built or posted, and an error here
  // leaves the uploads as they were.
  auto uses = engine::resolve_emoji_pick(*engine, picks, engine->server_rooms());
  if (!uses) return Err(fault(uses.error()));
  engine::rooms::body::MessageContent body;
  body.text = content.text;
  // The uploads are looked up here but not yet removed, because the post may still fail.
  body.attachments = ORV_TRY(find_uploads(state, content.attachments));
  if (content.gif) {
    const dto::GifDto& g = *content.gif;
    body.gif = engine::rooms::body::Gif{g.id, g.preview, g.media, g.width, g.height};
  }
  // The result is kept in a local instead of being returned directly, so that forget_uploads can
  // run between a successful post and the return. The uses are moved out here and must not be read
  // afterwards.
  std::string id =
      ORV_TRY(post_content(state, *engine, to, body, reply, std::move(uses).value()));
  // Sending spends the uploads; a failed post leaves them for another try.
  forget_uploads(state, content.attachments);
  return id;
}

Result<void, AppError> edit_own_message(DesktopState& state, std::string_view room, std::string_view message,
                                        std::string text, const std::vector<dto::EmojiPickDto>& picks) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // These are still plain picks, converted to the engine's type. Unlike send_content, nothing here
  // calls resolve_emoji_pick; the engine's edit receives the picks themselves.
  const std::vector<engine::EmojiPick> resolved = picks_of(picks);
  const uint64_t mark = engine::relay_counter(*engine);
  auto done = engine::edit_own_message(*engine, ids->first, ids->second, std::move(text), resolved);
  after_post(state, *engine, mark);
  if (!done) return Err(fault(done.error()));
  return {};
}

Result<void, AppError> edit_message_with_emoji(DesktopState& state, std::string_view room, std::string_view message,
                                               std::string text, const std::vector<dto::EmojiPickDto>& emoji) {
  return edit_own_message(state, room, message, std::move(text), emoji);
}

Result<void, AppError> react_with_emoji(DesktopState& state, std::string_view room, std::string_view message,
                                        const dto::EmojiPickDto& emoji) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  const engine::EmojiPick pick{emoji.server, emoji.shortcode};
  // The span covers the single local pick without copying it, so pick must stay alive for the
  // whole call.
  auto uses = engine::resolve_emoji_pick(*engine, std::span<const engine::EmojiPick>(&pick, 1), engine->server_rooms());
  if (!uses) return Err(fault(uses.error()));
  // front() needs a non-empty list, so this relies on a successful resolve giving a use for the
  // one pick passed in.
  records::EmojiUse& use = uses->front();
  const uint64_t mark = engine::relay_counter(*engine);
  auto posted = engine::post_op(*engine, ids->first,
                                records::room_op::React{ids->second, std::move(use.shortcode), use.emoji},
                                state.commands_stop.get_token());
  after_post(state, *engine, mark);
  if (!posted) return Err(fault(posted.error()));
  return {};
}

Result<void, AppError> resend_message(DesktopState& state, std::string_view room, std::string_view message) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // No stop token is passed here, and a successful result's value is dropped: the page already
  // knows the id it asked to resend.
  auto sent = engine::resend_message(*engine, ids->first, ids->second);
  if (!sent) return Err(fault(sent.error()));
  return {};
}

Result<void, AppError> discard_message(DesktopState& state, std::string_view room, std::string_view message) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // The engine chooses between deleting for everyone and removing locally; this command neither
  // makes that choice nor reports which was taken.
  auto removed = engine::discard_message(*engine, ids->first, ids->second);
  if (!removed) return Err(fault(removed.error()));
  return {};
}

Result<void, AppError> remove_message_here(DesktopState& state, std::string_view room, std::string_view message) {
  auto ids = engine::parse_room_message_args(room, message);
  if (!ids) return Err(fault(ids.error()));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // A separate engine call from discard_message, for when the removal must stay on this device
  // whatever others may have.
  auto removed = engine::remove_message_here(*engine, ids->first, ids->second);
  if (!removed) return Err(fault(removed.error()));
  return {};
}

}  // namespace orv::desktop
