// The page's message and content commands: sending, editing and deleting
// messages, reactions and pins, and the content forms with uploaded files,
// a GIF and custom emoji.
//
// Every id the page sends is exactly 32 hex digits of either case, nothing
// trimmed; ids are read before the engine is taken, so a bad id is refused
// even with no relay configured, and `room` is read before `message` (a bad
// `replyTo` is reported as "message"). Texts and reaction emoji go on
// exactly as received: the send path's operation limits are their only
// check (a message body of at most 8,192 bytes in its rich form, which
// leaves 8,186 bytes for the text of a plain message). Every body is
// written in the rich form. Failures are the AppError of the engine error,
// with a null field.
//
// Thread contract: any thread. Each post holds the engine's session lock
// for its whole run, relay requests included; the edits read the room under
// one hold and post under another. send_content holds the uploads' mutex
// only to copy the named uploads and, after the post, to remove them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/content.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// send_message: "Sends `text` into `room`, optionally as a reply; returns
// its id." Answers the message id, 32 lower-case hex digits: the id the
// message carries when the room is read back.
Result<std::string, AppError> send_message(DesktopState& state, std::string_view room, std::string text,
                                           const std::optional<std::string>& reply_to);

// edit_message: "Replaces the text of a message of yours; attachments, GIF
// and emoji stay."
Result<void, AppError> edit_message(DesktopState& state, std::string_view room, std::string_view message,
                                    std::string text);

// delete_message: "Deletes a message of yours."
Result<void, AppError> delete_message(DesktopState& state, std::string_view room, std::string_view message);

// react: "Reacts to a message with `emoji`."
Result<void, AppError> react(DesktopState& state, std::string_view room, std::string_view message,
                             std::string emoji);

// unreact: "Takes back a reaction of yours."
Result<void, AppError> unreact(DesktopState& state, std::string_view room, std::string_view message,
                               std::string emoji);

// pin: "Pins a message."
Result<void, AppError> pin(DesktopState& state, std::string_view room, std::string_view message);

// unpin: "Unpins a message."
Result<void, AppError> unpin(DesktopState& state, std::string_view room, std::string_view message);

// send_content: "Sends text, a GIF, uploaded files and custom emoji;
// returns the id." The picks are resolved before the uploads are looked up
// (an upload id not held is invalid "upload", and nothing is posted); the
// uploads are attached in the given order, a repeated id twice, and are
// spent only by a post that succeeded. The GIF goes on as given.
Result<std::string, AppError> send_content(DesktopState& state, std::string_view room,
                                           const dto::NewContentDto& content,
                                           const std::optional<std::string>& reply_to);

// edit_message_with_emoji: "Replaces the text of a message of yours,
// adding custom emoji." A pick's use replaces any old use with its
// shortcode; the picks' uses follow the kept ones in pick order.
Result<void, AppError> edit_message_with_emoji(DesktopState& state, std::string_view room, std::string_view message,
                                               std::string text, const std::vector<dto::EmojiPickDto>& emoji);

// react_with_emoji: "Reacts to a message with a custom emoji." The
// reaction's text is the pick's shortcode and it carries the resolved
// emoji; the message may be anyone's.
Result<void, AppError> react_with_emoji(DesktopState& state, std::string_view room, std::string_view message,
                                        const dto::EmojiPickDto& emoji);

// resend_message: "Sends a message of yours that failed again, under its
// own id." The other side keeps one copy whatever it had.
Result<void, AppError> resend_message(DesktopState& state, std::string_view room, std::string_view message);

// discard_message: "Removes a message of yours that failed: for everyone
// when others may have it, else from this device." One that others may
// have is deleted as delete_message deletes it; any other was never
// delivered, so it leaves this device only.
Result<void, AppError> discard_message(DesktopState& state, std::string_view room, std::string_view message);

// remove_message_here: "Removes a message of yours that failed from this
// device only: one nobody else has, or one that could not be deleted for
// everyone." Nothing is sent.
Result<void, AppError> remove_message_here(DesktopState& state, std::string_view room, std::string_view message);

// edit_own_message is the edit step both edit commands run: ids, then the
// engine, then the engine's edit with the picks (none for edit_message).
Result<void, AppError> edit_own_message(DesktopState& state, std::string_view room, std::string_view message,
                                        std::string text, const std::vector<dto::EmojiPickDto>& picks);

}  // namespace orv::desktop
