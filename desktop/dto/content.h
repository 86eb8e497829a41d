// Page records of what a message says: its content, a GIF, attachments, an
// upload ready to attach, and the input records of what to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/room_logic/message_view.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kContentModule = "orvane_desktop_lib::dto::content";

struct GifDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "GifDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc =
      " A GIF from the relay's search. Its preview and media are relay paths,\n"
      " which `gif_media` fetches; anything else it refuses.";
  std::string id;
  std::string preview;
  std::string media;
  uint32_t width = 0;
  uint32_t height = 0;
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &GifDto::id), member("preview", &GifDto::preview),
                           member("media", &GifDto::media), member("width", &GifDto::width),
                           member("height", &GifDto::height));
  }
};

struct AttachmentDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AttachmentDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc =
      " A file attached to a received message, without the secrets to fetch it:\n"
      " `download_file` saves it by `index`.";
  uint32_t index = 0;
  std::string name;
  std::string safe_name;
  uint64_t size = 0;
  std::string media_type;
  bool previewable = false;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("index", &AttachmentDto::index, " Its place among the message's attachments."),
        member("name", &AttachmentDto::name, " The name the sender gave. Show it as text only."),
        member("safe_name", &AttachmentDto::safe_name,
               " `name` made fit to save a file under (see [`safe_file_name`]): the save\n"
               " dialog's suggestion."),
        member("size", &AttachmentDto::size, " The file's size in bytes: what a download writes."),
        member("media_type", &AttachmentDto::media_type,
               " The media type the sender gave, as a lowercase `type/subtype`, or\n"
               " `application/octet-stream` if it was not one."),
        member("previewable", &AttachmentDto::previewable,
               " Whether it may be shown inline: only PNG, JPEG, GIF and WebP."));
  }
};

struct ContentDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ContentDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc = " What a message says: its text, a GIF and the files attached to it.";
  std::string text;
  std::optional<GifDto> gif;
  std::vector<AttachmentDto> attachments;
  static constexpr auto dto_members() {
    return std::make_tuple(member("text", &ContentDto::text), member("gif", &ContentDto::gif),
                           member("attachments", &ContentDto::attachments));
  }
};

struct EmojiPickDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "EmojiPickDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc =
      " A custom emoji by where it is from: a server, and its shortcode there\n"
      " (the emoji's name in that server's registry).";
  std::string server;
  std::string shortcode;
  static constexpr auto dto_members() {
    return std::make_tuple(member("server", &EmojiPickDto::server), member("shortcode", &EmojiPickDto::shortcode));
  }
};

struct NewContentDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "NewContentDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc =
      " What to send: text, a GIF, uploaded files and the custom emoji the text\n"
      " uses.";
  std::string text;
  std::optional<GifDto> gif;
  std::vector<std::string> attachments;
  std::vector<EmojiPickDto> emoji;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("text", &NewContentDto::text), member("gif", &NewContentDto::gif),
        member("attachments", &NewContentDto::attachments,
               " Upload ids from `upload_file`, in the order to attach them. Sending\n spends them."),
        member("emoji", &NewContentDto::emoji, " The custom emoji the text refers to by `:shortcode:`."));
  }
};

struct UploadDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "UploadDto";
  static constexpr std::string_view kModule = kContentModule;
  static constexpr std::string_view kDoc = " A file uploaded and ready to attach.";
  std::string upload_id;
  std::string name;
  uint64_t size = 0;
  std::string media_type;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("upload_id", &UploadDto::upload_id,
               " What [`NewContentDto::attachments`] names it by. Good until it is sent,\n"
               " or the vault locks, the identity changes or this device signs out."),
        member("name", &UploadDto::name, " The file's name, as recipients will see it."),
        member("size", &UploadDto::size),
        member("media_type", &UploadDto::media_type,
               " The media type recipients are told, from the name's extension."));
  }
};

// ---- from the engine's message content ----------------------------------

// kMaxFileNameBytes caps a saved file's name (UTF-8 bytes); an extension of
// at most kMaxKeptExtensionBytes survives the cut.
inline constexpr size_t kMaxFileNameBytes = 120;
inline constexpr size_t kMaxKeptExtensionBytes = 16;

// normalise_media_type is the sender's media type as a lower-case
// `type/subtype` with its parameters dropped, or "application/octet-stream"
// when it is not one. Never fails.
std::string normalise_media_type(std::string_view sender_type);

// safe_file_name turns a sender's file name into one that can be saved
// under on any desktop system: controls and direction marks dropped,
// characters no file system accepts replaced by '_', no leading or trailing
// white space or dots, no reserved device name, at most kMaxFileNameBytes
// of well-formed UTF-8, never empty ("attachment"). Bytes that are not
// UTF-8 become U+FFFD.
std::string safe_file_name(std::string_view sender_name);

// is_previewable_media_type: only these normalised types may be shown
// inline.
bool is_previewable_media_type(std::string_view normalised);

// attachment_dto_from_engine describes the attachment at `position` of its
// message (saturated to 32 bits) without its fetch reference; the
// attachment is left as it was.
AttachmentDto attachment_dto_from_engine(size_t position, const engine::MessageAttachment& attachment);

// content_dto_from_engine consumes the content: the text and GIF texts are
// moved, the attachments described in their order and released.
ContentDto content_dto_from_engine(engine::MessageContent content);

// Writers: each appends the record's compact JSON. They never fail.
void write_content_dto(json::Writer& w, const ContentDto& dto);
void write_gif_dto(json::Writer& w, const GifDto& dto);
void write_attachment_dto(json::Writer& w, const AttachmentDto& dto);
void write_upload_dto(json::Writer& w, const UploadDto& dto);

// gif_list_reply_json writes the GIFs of a search as one array, in the
// search's order.
std::string gif_list_reply_json(const std::vector<GifDto>& gifs);

}  // namespace orv::desktop::dto
