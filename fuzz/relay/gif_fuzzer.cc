// The GIF search reader against nlohmann-json's own parser as an oracle.
//
// Whatever the strict reader accepts must be JSON of the documented form
// with the same results. And for any JSON value at all, its canonical text
// (dumped by nlohmann-json: no duplicate members, no trailing text) must be
// accepted by the strict reader exactly when the value has the documented
// form, with the same results. The query writer's output is checked to
// decode back to its input using only the characters it may use. A NUL byte
// and a leading byte-order mark, which the oracle's lexer itself passes, are
// judged by a check of their own.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/relay/gif.h"

using namespace orv;
using namespace orv::relay;
using json = nlohmann::json;

namespace {

// Nesting deeper than this is left to the reader alone: nlohmann-json's
// writer recurses.
constexpr int kOracleDepth = 200;

std::optional<GifResult> gif_of(const json& v) {
  GifResult g;
  auto text = [](const json& s, std::string& out) {
    if (!s.is_string()) return false;
    out = s.get<std::string>();
    return true;
  };
  auto number = [](const json& n, uint32_t& out) {
    if (!n.is_number_unsigned() || n.get<uint64_t>() > UINT32_MAX) return false;
    out = static_cast<uint32_t>(n.get<uint64_t>());
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    if (!text(v[0], g.id) || !text(v[1], g.preview) || !text(v[2], g.media) ||
        !number(v[3], g.width) || !number(v[4], g.height)) {
      return std::nullopt;
    }
    return g;
  }
  if (!v.is_object()) return std::nullopt;
  for (const char* k : {"id", "preview", "media", "width", "height"}) {
    if (!v.contains(k)) return std::nullopt;
  }
  for (const char* k : {"id", "preview", "media"}) {
    const json& m = v.at(k);
    if (!text(m, k[0] == 'i' ? g.id : k[0] == 'p' ? g.preview : g.media)) return std::nullopt;
  }
  if (!number(v.at("width"), g.width) || !number(v.at("height"), g.height)) return std::nullopt;
  return g;
}

// results_of reads the documented form from a parsed value.
std::optional<std::vector<GifResult>> results_of(const json& root) {
  const json* list = nullptr;
  if (root.is_object()) {
    auto it = root.find("results");
    if (it == root.end()) return std::nullopt;
    list = &*it;
  } else if (root.is_array()) {
    if (root.size() != 1) return std::nullopt;
    list = &root[0];
  } else {
    return std::nullopt;
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<GifResult> out;
  for (const json& item : *list) {
    auto g = gif_of(item);
    if (!g) return std::nullopt;
    out.push_back(std::move(*g));
  }
  return out;
}

std::optional<json> parse_shallow(std::string_view text) {
  bool too_deep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t, json&) {
    if (depth > kOracleDepth) too_deep = true;
    return true;
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (v.is_discarded() || too_deep) return std::nullopt;
  return v;
}

void check_query(std::string_view text) {
  std::string out;
  form_urlencode(text, out);
  std::string back;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      back.push_back(c);
    } else if (c == '+') {
      back.push_back(' ');
    } else if (c == '%' && i + 2 < out.size()) {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(out[i + 1]), lo = hex(out[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      back.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      std::abort();
    }
  }
  if (back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = decode_gif_results(in);
  // Checked without the oracle, whose lexer shares both faults: JSON text
  // never holds a raw NUL byte and never starts with a byte-order mark.
  bool has_nul = false;
  for (size_t i = 0; i < size; ++i) has_nul = has_nul || data[i] == 0;
  const bool has_bom = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (strict && (has_nul || has_bom)) std::abort();
  // nlohmann-json's parser keeps no recursion, so any depth is safe here.
  const bool is_json = !json::parse(text.begin(), text.end(), nullptr, false).is_discarded();
  if (strict && !is_json) std::abort();

  auto dom = parse_shallow(text);
  if (strict && dom) {
    // nlohmann-json keeps the last of duplicate members; the strict reader
    // takes none, so both must read the same results.
    auto expected = results_of(*dom);
    if (!expected || *expected != *strict) std::abort();
  }
  if (dom) {
    std::string canonical = dom->dump();
    auto reparsed = parse_shallow(canonical);
    if (!reparsed) std::abort();
    auto expected = results_of(*reparsed);
    auto got = decode_gif_results(ByteView(reinterpret_cast<const uint8_t*>(canonical.data()),
                                           canonical.size()));
    if (expected != got) std::abort();
  }

  if (size <= 256) check_query(text);
  (void)check_gif_media_id(text);
  return 0;
}
