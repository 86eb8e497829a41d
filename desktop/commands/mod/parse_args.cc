/*
 * Turns hex text from command arguments into fixed-size ids. The single-id parsers share one
 * template that checks length and digits, while the list and read-marker parsers go through the
 * hex readers in records. A failure at any element returns an error at once, so callers never see
 * a partial list or map.
 */
#include "desktop/commands/mod/parse_args.h"

#include <array>

namespace orv::desktop {

namespace {

AppError invalid(std::string_view field) { return app_error_from_engine(records::EngineError::invalid_input(field)); }

// Gives -1 for a non-digit, which can't clash with a real value of 0 to 15; 'b' and 'B' both give
// 11.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
Result<std::array<uint8_t, N>, AppError> parse_fixed(std::string_view text, std::string_view field) {
  // This check keeps the indexing below in bounds: for N = 16 the text must have 32 characters,
  // and the last one read is at 31.
  if (text.size() % 2 != 0 || text.size() != 2 * N) return Err(invalid(field));
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Err(invalid(field));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<records::Id16, AppError> parse_hex_id16_arg(std::string_view text, std::string_view field) {
  return parse_fixed<16>(text, field);
}

Result<records::Key32, AppError> parse_hex_id32_arg(std::string_view text, std::string_view field) {
  return parse_fixed<32>(text, field);
}

Result<std::vector<records::Key32>, AppError> parse_identity_list_arg(const std::vector<std::string>& texts,
                                                                      std::string_view field) {
  std::vector<records::Key32> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto key = records::parse_hex32(t);
    if (!key) return Err(invalid(field));
    out.push_back(*key);
  }
  return out;
}

Result<std::map<records::Id16, records::Stamp>, AppError> parse_read_markers_arg(
    const std::vector<dto::ReadMarkerDto>& markers) {
  std::map<records::Id16, records::Stamp> out;
  for (const dto::ReadMarkerDto& m : markers) {
    auto room = records::parse_hex16(m.room_id);
    if (!room) return Err(invalid("room"));
    auto device = records::parse_hex16(m.sent.device);
    if (!device) return Err(invalid("stamp"));
    // Assignment through [] overwrites, so the order of the input decides, not the stamps: a later
    // marker wins even with a smaller wall_ms.
    out[*room] = records::Stamp{m.sent.wall_ms, m.sent.counter, *device};
  }
  return out;
}

}  // namespace orv::desktop
