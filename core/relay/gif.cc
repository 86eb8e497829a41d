/*
 * Decodes a GIF search reply, builds the search query string and checks media ids. The reply may
 * be an object with a "results" array or an array holding just that array, and each entry may be
 * an object or a five-element array. Parser events reach scalar, open and close, which act on the
 * innermost frame; finished entries gather in results, and closing the root sets complete.
 * Containers under unknown members are passed over by counting depth, with no frames pushed.
 */
#include "core/relay/gif.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace orv::relay {

namespace {

// GifSax walks the reply as SAX events with an explicit frame stack; any
// event outside the expected form returns false, which stops the parser.
class GifSax {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Filled as entries close, so after a failed parse it may hold some entries; the caller must
  // check complete and the parser's result first.
  std::vector<GifResult> results;
  bool complete = false;

  bool null() { return scalar(Scalar::kOther, {}, 0); }
  bool boolean(bool) { return scalar(Scalar::kOther, {}, 0); }
  bool number_integer(number_integer_t) { return scalar(Scalar::kOther, {}, 0); }
  // Non-negative integers arrive here, while negative ones go to number_integer and so fail as a
  // width or height.
  bool number_unsigned(number_unsigned_t v) { return scalar(Scalar::kUnsigned, {}, v); }
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar::kOther, {}, 0); }
  bool string(string_t& v) { return scalar(Scalar::kString, v, 0); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(string_t& k) {
    // Keys inside a skipped container must not overwrite the key of the frame that holds it.
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    f.key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { kRootObject, kRootArray, kResults, kGifObject, kGifArray };
  enum class Scalar { kString, kUnsigned, kOther };
  // Field slots of a GifResult, in the array form's order.
  enum Field { kId = 0, kPreview, kMedia, kWidth, kHeight, kFieldCount };

  struct Frame {
    Kind kind;
    std::string key;
    size_t count = 0;      // elements seen (array forms)
    // The root object uses bit 0 for "results"; a GIF object uses bit n for Field n.
    unsigned seen = 0;     // bit per named member already read
    GifResult item;
  };

  static int field_of(const std::string& key) {
    if (key == "id") return kId;
    if (key == "preview") return kPreview;
    if (key == "media") return kMedia;
    if (key == "width") return kWidth;
    if (key == "height") return kHeight;
    return -1;
  }

  // set_field stores one member of a GifResult; false on a type mismatch.
  static bool set_field(GifResult& g, int field, Scalar type, const std::string& s, uint64_t n) {
    // Relies on the Field order: the slots up to kMedia are strings, the rest are numbers.
    if (field <= kMedia) {
      if (type != Scalar::kString) return false;
      (field == kId ? g.id : field == kPreview ? g.preview : g.media) = s;
      return true;
    }
    // The range test comes before the cast, which would otherwise wrap 4294967296 to 0.
    if (type != Scalar::kUnsigned || n > UINT32_MAX) return false;
    (field == kWidth ? g.width : g.height) = static_cast<uint32_t>(n);
    return true;
  }

  bool scalar(Scalar type, const std::string& s, uint64_t n) {
    if (skip_ > 0) return true;
    if (frames_.empty()) return false;  // the root must be an object or array
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kRootObject:
        return f.key != "results";  // any other member's scalar is ignored
      case Kind::kRootArray:
      case Kind::kResults:
        return false;
      case Kind::kGifObject: {
        int field = field_of(f.key);
        // Unknown members are ignored whatever their scalar type, but a known member given twice
        // is refused.
        if (field < 0) return true;
        if (f.seen & (1u << field)) return false;
        f.seen |= 1u << field;
        return set_field(f.item, field, type, s, n);
      }
      case Kind::kGifArray: {
        if (f.count >= kFieldCount) return false;
        // Position picks the field, so the array reads id, preview, media, width, height.
        int field = static_cast<int>(f.count++);
        return set_field(f.item, field, type, s, n);
      }
    }
    return false;
  }

  bool open(bool object) {
    if (skip_ > 0) {
      // Counts nesting so that close can find the matching end: for an unknown member holding
      // [{}], skip_ goes 1, 2, 1, 0.
      ++skip_;
      return true;
    }
    if (frames_.empty()) {
      if (complete) return false;
      frames_.push_back(Frame{object ? Kind::kRootObject : Kind::kRootArray, {}, 0, 0, {}});
      return true;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kRootObject:
        if (f.key != "results") {
          skip_ = 1;
          return true;
        }
        // "results" must be an array and may appear once.
        if (object || (f.seen & 1u)) return false;
        f.seen |= 1u;
        frames_.push_back(Frame{Kind::kResults, {}, 0, 0, {}});
        return true;
      case Kind::kRootArray:
        // The root array takes a single element, itself an array; a second one is refused here and
        // an empty root in close.
        if (object || f.count++ > 0) return false;
        frames_.push_back(Frame{Kind::kResults, {}, 0, 0, {}});
        return true;
      case Kind::kResults:
        frames_.push_back(Frame{object ? Kind::kGifObject : Kind::kGifArray, {}, 0, 0, {}});
        return true;
      case Kind::kGifObject:
        // A known field must be a scalar, so a container there is refused, while one under an
        // unknown name is skipped.
        if (field_of(f.key) >= 0) return false;
        skip_ = 1;
        return true;
      case Kind::kGifArray:
        return false;
    }
    return false;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // The frame is moved out before the pop, since a reference to it would dangle afterwards.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.kind) {
      case Kind::kRootObject:
        if (!(f.seen & 1u)) return false;
        complete = true;
        return true;
      case Kind::kRootArray:
        if (f.count != 1) return false;
        complete = true;
        return true;
      case Kind::kResults:
        return true;
      case Kind::kGifObject:
        // With five fields the mask is 31, so an entry lacking one of them fails the whole reply.
        if (f.seen != (1u << kFieldCount) - 1) return false;
        results.push_back(std::move(f.item));
        return true;
      case Kind::kGifArray:
        if (f.count != kFieldCount) return false;
        results.push_back(std::move(f.item));
        return true;
    }
    return false;
  }

  std::vector<Frame> frames_;
  size_t skip_ = 0;  // depth inside a skipped container
};

}  // namespace

std::optional<std::vector<GifResult>> decode_gif_results(ByteView body) {
  // nlohmann-json's lexer takes a NUL byte for the end of input and skips a
  // leading byte-order mark; neither is JSON text, so both are refused here
  // rather than letting anything after a NUL pass unread.
  static constexpr uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (body.size() >= 3 && std::equal(kBom, kBom + 3, body.begin())) return std::nullopt;
  if (std::find(body.begin(), body.end(), uint8_t{0}) != body.end()) return std::nullopt;
  GifSax sax;
  bool ok = false;
  // Exceptions, such as a failed allocation, become the same empty result as a bad reply.
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !sax.complete) return std::nullopt;
  return std::move(sax.results);
}

// Appends to out without clearing it. Space becomes '+', and other bytes outside the kept set
// become upper-case hex, so "&" gives %26. The unsigned loop variable keeps c >> 4 within 0 to 15
// for bytes above 0x7F.
void form_urlencode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// For "a b" and 20 this gives q=a+b&limit=20.
std::string gif_search_query(std::string_view query, uint32_t limit) {
  std::string out = "q=";
  form_urlencode(query, out);
  out += "&limit=";
  out += std::to_string(limit);
  return out;
}

// Accepts 1 to 4096 lower-case hex digits, of odd or even length; upper-case digits are refused.
bool check_gif_media_id(std::string_view id) {
  if (id.empty() || id.size() > 4096) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orv::relay
