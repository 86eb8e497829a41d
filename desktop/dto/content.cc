#include "desktop/dto/content.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>
#include <string_view>
#include <utility>

#include "core/records/names.h"

namespace orv::desktop::dto {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr UChar32 kReplacement = 0xFFFD;

bool is_ascii_alnum(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

// A media-type part: 1 to 127 bytes, starting with a letter or digit, made
// only of letters, digits and ! # $ & + - . ^ _.
bool is_media_part(std::string_view part) {
  if (part.empty() || part.size() > 127) return false;
  if (!is_ascii_alnum(static_cast<uint8_t>(part[0]))) return false;
  for (char ch : part) {
    const auto b = static_cast<uint8_t>(ch);
    if (is_ascii_alnum(b)) continue;
    switch (b) {
      case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool dropped_from_file_name(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

bool replaced_in_file_name(UChar32 c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  // Only well-formed code points reach here, so the append cannot fail.
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

// map_name_characters drops the controls and direction marks, replaces the
// characters file systems refuse, and writes ill-formed bytes as U+FFFD.
std::string map_name_characters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto n = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      append_utf8(out, kReplacement);
    } else if (dropped_from_file_name(c)) {
      continue;
    } else if (replaced_in_file_name(c)) {
      out.push_back('_');
    } else {
      out.append(name.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    }
  }
  return out;
}

// is_reserved_device_name: the part before the first '.', without trailing
// white space and in full upper case, names a device on Windows.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  // Trailing white space only: the leading edge was trimmed before.
  {
    const auto* s = reinterpret_cast<const uint8_t*>(stem.data());
    int32_t end = static_cast<int32_t>(stem.size());
    while (end > 0) {
      int32_t prev = end;
      UChar32 c;
      U8_PREV(s, 0, prev, c);
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      end = prev;
    }
    stem = stem.substr(0, static_cast<size_t>(end));
  }
  // Every reserved name is at most 7 characters; full upper-casing never
  // shrinks a text, so a longer stem cannot be one.
  if (stem.empty() || stem.size() > 7 * U8_MAX_LENGTH) return false;
  UChar src[7 * U8_MAX_LENGTH];
  int32_t src_len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src, static_cast<int32_t>(std::size(src)), &src_len, stem.data(),
                       static_cast<int32_t>(stem.size()), kReplacement, nullptr, &err);
  if (U_FAILURE(err)) return false;
  UChar upper[64];
  err = U_ZERO_ERROR;
  const int32_t up_len = u_strToUpper(upper, static_cast<int32_t>(std::size(upper)), src, src_len, "", &err);
  if (U_FAILURE(err) || up_len > 7) return false;
  const std::u16string_view u(reinterpret_cast<const char16_t*>(upper), static_cast<size_t>(up_len));
  for (std::u16string_view reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (u == reserved) return true;
  }
  if (u.size() == 4 && (u.substr(0, 3) == u"COM" || u.substr(0, 3) == u"LPT")) {
    const char16_t last = u[3];
    return (last >= u'0' && last <= u'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
  }
  return false;
}

// cut_to_boundary is the longest prefix of at most `limit` bytes that ends
// on a character boundary of well-formed UTF-8.
std::string_view cut_to_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// cap_length keeps a name within kMaxFileNameBytes, keeping a short
// extension whole.
std::string cap_length(std::string name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  std::string_view whole(name);
  std::string_view extension;
  const size_t dot = whole.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && whole.size() - dot <= kMaxKeptExtensionBytes) {
    extension = whole.substr(dot);
    whole = whole.substr(0, dot);
  }
  std::string out(records::trim_white_space_and_dots(
      cut_to_boundary(whole, kMaxFileNameBytes - extension.size())));
  out.append(extension);
  return out;
}

}  // namespace

std::string normalise_media_type(std::string_view sender_type) {
  std::string_view t = sender_type.substr(0, sender_type.find(';'));
  t = records::trim_white_space(t);
  std::string lower(t);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const size_t slash = lower.find('/');
  if (slash == std::string::npos) return std::string(kOctetStream);
  const std::string_view whole(lower);
  if (!is_media_part(whole.substr(0, slash)) || !is_media_part(whole.substr(slash + 1))) {
    return std::string(kOctetStream);
  }
  return lower;
}

std::string safe_file_name(std::string_view sender_name) {
  std::string name(records::trim_white_space_and_dots(map_name_characters(sender_name)));
  if (is_reserved_device_name(name)) name.insert(name.begin(), '_');
  name = cap_length(std::move(name));
  // The cut can itself leave a reserved name ("con" and spaces before a
  // kept extension); the prefix then goes in front and the cap runs once
  // more. A name starting with '_' is never reserved, so this settles.
  if (is_reserved_device_name(name)) {
    name.insert(name.begin(), '_');
    name = cap_length(std::move(name));
  }
  if (name.empty()) return "attachment";
  return name;
}

bool is_previewable_media_type(std::string_view normalised) {
  return normalised == "image/png" || normalised == "image/jpeg" || normalised == "image/gif" ||
         normalised == "image/webp";
}

AttachmentDto attachment_dto_from_engine(size_t position, const engine::MessageAttachment& attachment) {
  AttachmentDto dto;
  dto.media_type = normalise_media_type(attachment.media_type);
  dto.name = attachment.name;
  dto.safe_name = safe_file_name(attachment.name);
  dto.size = attachment.size;
  constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max();
  dto.index = static_cast<uint32_t>(position > kMaxIndex ? kMaxIndex : position);
  dto.previewable = is_previewable_media_type(dto.media_type);
  return dto;
}

ContentDto content_dto_from_engine(engine::MessageContent content) {
  ContentDto dto;
  dto.text = std::move(content.text);
  dto.attachments.reserve(content.attachments.size());
  for (size_t i = 0; i < content.attachments.size(); ++i) {
    dto.attachments.push_back(attachment_dto_from_engine(i, content.attachments[i]));
  }
  content.attachments.clear();
  if (content.gif) {
    engine::GifRef& g = *content.gif;
    dto.gif = GifDto{std::move(g.id), std::move(g.preview), std::move(g.media), g.width, g.height};
  }
  return dto;
}

void write_content_dto(json::Writer& w, const ContentDto& dto) { write_value(w, dto); }
void write_gif_dto(json::Writer& w, const GifDto& dto) { write_value(w, dto); }
void write_attachment_dto(json::Writer& w, const AttachmentDto& dto) { write_value(w, dto); }
void write_upload_dto(json::Writer& w, const UploadDto& dto) { write_value(w, dto); }

std::string gif_list_reply_json(const std::vector<GifDto>& gifs) { return to_page_json(gifs); }

}  // namespace orv::desktop::dto
