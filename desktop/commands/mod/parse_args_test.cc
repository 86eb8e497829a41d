/*
 * Checks the parsers by flattening each result to a string, either "ok" or the error's JSON, so
 * one table can hold parsers with different result types. Since "ok" says nothing about the
 * decoded value, separate checks after the table and in the read-marker test look at bytes, list
 * size and stamps.
 */
#include "desktop/commands/mod/parse_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace orv::desktop {
namespace {

// The names count digits, not bytes: 32 digits make a 16-byte id. kHex64 is built from kHex32, so
// it has to be defined after it.
const std::string kHex32 = "00112233445566778899aabbccddeeff";
const std::string kHex64 = kHex32 + kHex32;

// The whole JSON text is compared, so key order, the code and the null field must match to_json
// exactly.
std::string invalid(std::string_view field) {
  return R"({"code":7,"kind":"invalid_input","message":"invalid )" + std::string(field) + R"(","field":null})";
}

template <typename T>
std::string outcome(const Result<T, AppError>& r) {
  return r ? "ok" : r.error().to_json();
}

TEST(ParseArgs, HexIds) {
  struct Case {
    const char* why;
    // Deferring the call lets each parser run inside the loop, under the trace that names its
    // case.
    std::function<std::string()> run;
    std::string want;
  };
  // The "0x", blank and "g" cases replace characters rather than add them, so the text stays 32
  // long and the digit check has to refuse it, not the length check.
  const std::vector<Case> cases = {
      {"32 digits", [] { return outcome(parse_hex_id16_arg(kHex32, "role")); }, "ok"},
      {"upper case", [] { return outcome(parse_hex_id16_arg("00112233445566778899AABBCCDDEEFF", "role")); }, "ok"},
      {"31 digits", [] { return outcome(parse_hex_id16_arg(kHex32.substr(1), "role")); }, invalid("role")},
      {"33 digits", [] { return outcome(parse_hex_id16_arg(kHex32 + "0", "role")); }, invalid("role")},
      {"a leading 0x", [] { return outcome(parse_hex_id16_arg("0x" + kHex32.substr(2), "role")); }, invalid("role")},
      {"a blank", [] { return outcome(parse_hex_id16_arg(" " + kHex32.substr(1), "role")); }, invalid("role")},
      {"a letter g", [] { return outcome(parse_hex_id16_arg("g" + kHex32.substr(1), "role")); }, invalid("role")},
      {"empty", [] { return outcome(parse_hex_id16_arg("", "emoji")); }, invalid("emoji")},
      {"64 digits", [] { return outcome(parse_hex_id32_arg(kHex64, "emoji image")); }, "ok"},
      {"63 digits", [] { return outcome(parse_hex_id32_arg(kHex64.substr(1), "emoji image")); },
       invalid("emoji image")},
      {"a 16-byte id for a 32-byte one", [] { return outcome(parse_hex_id32_arg(kHex32, "emoji image")); },
       invalid("emoji image")},
      {"members, all good", [] { return outcome(parse_identity_list_arg({kHex64, kHex64}, "members")); }, "ok"},
      {"members, empty", [] { return outcome(parse_identity_list_arg({}, "members")); }, "ok"},
      {"members, one bad", [] { return outcome(parse_identity_list_arg({kHex64, "zz", kHex64}, "members")); },
       invalid("members")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.run(), c.want);
  }
  // Upper-case input compared with lower-case output shows that the case of the digits doesn't
  // reach the bytes.
  EXPECT_EQ(hex_encode(*parse_hex_id16_arg("00112233445566778899AABBCCDDEEFF", "role")), kHex32);
  auto list = parse_identity_list_arg({kHex64, kHex64}, "members");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);  // repeats stay
}

dto::ReadMarkerDto marker(std::string room, uint64_t wall, std::string device) {
  dto::ReadMarkerDto m;
  m.room_id = std::move(room);
  m.sent.wall_ms = wall;
  m.sent.counter = 3;
  m.sent.device = std::move(device);
  return m;
}

TEST(ParseArgs, ReadMarkers) {
  const std::string other = std::string(31, '0') + "1";
  // Three markers name two rooms: the first and third share kHex32, with wall times 5 and 9, so
  // the map ends up with two entries.
  auto map = parse_read_markers_arg({marker(kHex32, 5, kHex32), marker(other, 6, kHex32), marker(kHex32, 9, other)});
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 2u);
  const records::Stamp& s = map->at(*parse_hex_id16_arg(kHex32, "room"));
  EXPECT_EQ(s.wall_ms, 9u);  // the later marker wins
  EXPECT_EQ(s.counter, 3u);
  // The first marker's device was kHex32, so finding the third's here shows the stamp is replaced
  // whole, not just its time.
  EXPECT_EQ(hex_encode(s.device), other);
  // The first marker is good and the second has a 31-digit device, so one bad marker fails the
  // whole call.
  EXPECT_EQ(outcome(parse_read_markers_arg({marker(kHex32, 1, kHex32), marker(kHex32, 1, kHex32.substr(1))})),
            invalid("stamp"));
  EXPECT_EQ(outcome(parse_read_markers_arg({marker("r", 1, kHex32)})), invalid("room"));
}

}  // namespace
}  // namespace orv::desktop
