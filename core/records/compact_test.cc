/*
 * Pins the compact binary encoding byte for byte: what CompactWriter emits, what CompactReader
 * accepts, and which CompactError a malformed input produces. Most tests are tables of hex strings
 * run through one loop, with values and failures both rendered as text so that one comparison
 * covers either outcome. The first half calls the writer and reader directly. The second half
 * declares records with ORV_FIELDS and checks that their encode and decode keep the same bytes and
 * refusals. The allocation test stands apart, since it also measures heap requests through
 * process-wide hooks where the build offers them.
 */
#include "core/records/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "core/records/devices.h"
#include "core/records/server_records.h"
#include "testing/testdata.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang answers through __has_feature, so
// both are asked.
#define ORV_TEST_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse the call, even behind a defined() check on the same line.
#define ORV_TEST_ALLOCATION_HOOKS 1
#endif
#endif
#ifdef ORV_TEST_ALLOCATION_HOOKS
// From the sanitizer runtime's allocator interface; declared here because
// not every compiler package ships the header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace orv::records {
namespace {

using orv::testing::unhex;

std::string hex_of(const CompactWriter& w) { return hex_encode(w.data()); }

// A varint carries seven bits per byte, lowest group first, with the high bit set on each byte but
// the last. For 300 the low seven bits are 0x2c, which becomes ac with the high bit, and 300 >> 7
// is 2, giving ac02.
TEST(CompactWriterTest, VarintsAreShortest) {
  struct Case {
    const char* why;
    std::function<void(CompactWriter&)> write;
    const char* hex;
  };
  // u8 is the exception among the integers: it is written raw, so 0xff takes one byte, where as a
  // varint it would be ff01. Lengths, sequence counts and variant indexes do go out as varints.
  const Case cases[] = {
      {"zero", [](CompactWriter& w) { w.u64(0); }, "00"},
      {"127 fits one byte", [](CompactWriter& w) { w.u64(127); }, "7f"},
      {"128 needs two", [](CompactWriter& w) { w.u64(128); }, "8001"},
      {"300", [](CompactWriter& w) { w.u32(300); }, "ac02"},
      {"u16 max", [](CompactWriter& w) { w.u16(65535); }, "ffff03"},
      {"u32 max", [](CompactWriter& w) { w.u32(4294967295u); }, "ffffffff0f"},
      {"u64 max", [](CompactWriter& w) { w.u64(UINT64_MAX); }, "ffffffffffffffffff01"},
      {"u8 is raw", [](CompactWriter& w) { w.u8(0xff); }, "ff"},
      {"bools", [](CompactWriter& w) { w.boolean(false); w.boolean(true); }, "0001"},
      {"empty byte string", [](CompactWriter& w) { w.bytes({}); }, "00"},
      {"empty text", [](CompactWriter& w) { w.text(""); }, "00"},
      {"text is length then UTF-8", [](CompactWriter& w) { w.text("h\xc3\xa9"); }, "0368c3a9"},
      {"absent option", [](CompactWriter& w) { w.option_tag(false); }, "00"},
      {"fixed has no length", [](CompactWriter& w) { w.fixed(unhex("c0000201")); }, "c0000201"},
      {"variant index", [](CompactWriter& w) { w.variant(2); }, "02"},
      {"empty sequence", [](CompactWriter& w) { write_sequence(w, std::vector<uint64_t>{}, item::u64); }, "00"},
      {"sequence of u8 equals a byte string",
       [](CompactWriter& w) { write_sequence(w, std::vector<uint8_t>{1, 2}, item::u8); }, "020102"},
      {"map in ascending key order",
       [](CompactWriter& w) {
         // The literal puts 300 first on purpose: std::map iterates in key order, so the bytes are
         // the count 02, then 01 00, then ac02 01.
         std::map<uint32_t, bool> m{{300, true}, {1, false}};
         write_map(w, m, item::u32, item::boolean);
       },
       "020100ac0201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CompactWriter w;
    c.write(w);
    EXPECT_EQ(hex_of(w), c.hex);
  }
}

// Reads are rendered as "value/consumed" or the error name, so one table
// covers values, lengths consumed and failures.
std::string render_u(CompactResult<uint64_t> r, const CompactReader& rd) {
  if (!r.has_value()) return compact_error_name(r.error());
  // Each case starts a new reader, so position() is the number of bytes this one read consumed;
  // ac02 renders as "300/2".
  return std::to_string(r.value()) + "/" + std::to_string(rd.position());
}

// The limit falls on the last byte a width may use. A u16 has two bits left for its third byte (at
// most 03), a u32 four for its fifth (0f), and a u64 one for its tenth (01). Padding within that
// length is accepted, so the reader is laxer than the writer: 8000 reads as 0, but 0 is written as
// 00. Different inputs can therefore decode to equal values.
TEST(CompactReaderTest, VarintWidthsAndLimits) {
  enum Width { k16, k32, k64 };
  struct Case {
    const char* why;
    Width width;
    const char* hex;
    const char* want;
  };
  const Case cases[] = {
      {"300", k32, "ac02", "300/2"},
      {"u32 max", k32, "ffffffff0f", "4294967295/5"},
      {"u32 fifth byte above 0x0f", k32, "ffffffff10", "VarintOverflow"},
      {"u32 continuation on fifth byte", k32, "ffffffffff", "VarintOverflow"},
      {"u16 max", k16, "ffff03", "65535/3"},
      {"u16 third byte above 0x03", k16, "ffff04", "VarintOverflow"},
      {"u16 continuation on third byte", k16, "ffff83", "VarintOverflow"},
      {"u64 max", k64, "ffffffffffffffffff01", "18446744073709551615/10"},
      {"u64 tenth byte 0x02", k64, "ffffffffffffffffff02", "VarintOverflow"},
      {"u64 tenth byte 0x81", k64, "ffffffffffffffffff81", "VarintOverflow"},
      {"padded zero", k64, "8000", "0/2"},
      {"padded 127", k32, "ff8000", "127/3"},
      {"padded to the u16 limit", k16, "808000", "0/3"},
      {"cut after a continuation byte", k32, "ff", "EndOfInput"},
      {"nothing at all", k64, "", "EndOfInput"},
      {"stops at the first clear high bit", k64, "0102", "1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes in = unhex(c.hex);
    CompactReader r(in);
    // The starting error is a name that no row expects, so a width that failed to assign v would
    // fail its case instead of matching by accident.
    CompactResult<uint64_t> v = Err(CompactError::kInvalidValue);
    switch (c.width) {
      case k16: {
        auto x = r.u16();
        // Widening to uint64_t lets the three widths share render_u; the range check has already
        // happened in the narrower read.
        v = x ? CompactResult<uint64_t>(x.value()) : Err(x.error());
        break;
      }
      case k32: {
        auto x = r.u32();
        v = x ? CompactResult<uint64_t>(x.value()) : Err(x.error());
        break;
      }
      case k64:
        v = r.u64();
        break;
    }
    EXPECT_EQ(render_u(std::move(v), r), c.want);
  }
}

TEST(CompactReaderTest, ByteKinds) {
  struct Case {
    const char* why;
    std::function<std::string(CompactReader&)> read;
    const char* hex;
    const char* want;
  };
  auto err = [](CompactError e) { return std::string(compact_error_name(e)); };
  // The quotes make an empty text visible as '' and keep a text from being mistaken for an error
  // name.
  auto text = [&](CompactReader& r) {
    auto t = r.text();
    return t ? "'" + t.value() + "'" : err(t.error());
  };
  auto boolean = [&](CompactReader& r) {
    auto b = r.boolean();
    return b ? std::string(b.value() ? "true" : "false") : err(b.error());
  };
  auto option = [&](CompactReader& r) {
    auto b = r.option_tag();
    return b ? std::string(b.value() ? "some" : "none") : err(b.error());
  };
  // The argument is the number of alternatives, not the highest index, so 0 to 2 pass and 3 is
  // InvalidValue.
  auto variant3 = [&](CompactReader& r) {
    auto v = r.variant(3);
    return v ? std::to_string(v.value()) : err(v.error());
  };
  auto fixed4 = [&](CompactReader& r) {
    auto v = r.fixed_array<4>();
    return v ? hex_encode(v.value()) : err(v.error());
  };
  auto bytes = [&](CompactReader& r) {
    auto v = r.bytes();
    return v ? hex_encode(v.value()) : err(v.error());
  };
  // Text lengths count bytes, not characters, and a length beyond the rest of the input is
  // EndOfInput. The UTF-8 rows are well-formed in length but forbidden in content: c0af is a
  // two-byte spelling of the one-byte "/", eda080 is U+D800, and f4908080 is U+110000, one past
  // the last code point. The huge length is 2^62 - 1 with a single byte after it.
  const Case cases[] = {
      {"text", text, "026869", "'hi'"},
      {"empty text", text, "00", "''"},
      {"text length 5 with 4 bytes left", text, "0561626364", "EndOfInput"},
      {"text holding 0xFF", text, "01ff", "BadUtf8"},
      {"overlong UTF-8", text, "02c0af", "BadUtf8"},
      {"UTF-16 surrogate", text, "03eda080", "BadUtf8"},
      {"above U+10FFFF", text, "04f4908080", "BadUtf8"},
      {"four-byte scalar", text, "04f09f9880", "'\xf0\x9f\x98\x80'"},
      // Long ASCII runs are checked eight bytes at a time: a bad byte or a
      // scalar just past one, or inside the last word, is still read as such.
      {"0xFF after sixteen ASCII bytes", text, "11" "61626364656667686162636465666768" "ff", "BadUtf8"},
      {"0xFF ninth of nine", text, "09" "6162636465666768" "ff", "BadUtf8"},
      {"0xFF fourth of eleven", text, "0b" "616263ff65666768616263", "BadUtf8"},
      {"scalar after ten ASCII bytes", text, "0c" "61626364656667686162" "c3a9",
       "'abcdefghab\xc3\xa9'"},
      {"length over the rest", bytes, "0301", "EndOfInput"},
      {"huge length", bytes, "ffffffffffffffff3f00", "EndOfInput"},
      {"bool true", boolean, "01", "true"},
      {"bool 0x02", boolean, "02", "BadBool"},
      {"bool missing", boolean, "", "EndOfInput"},
      {"option 0x02", option, "02", "BadOptionTag"},
      {"option tag missing", option, "", "EndOfInput"},
      {"option present", option, "01", "some"},
      {"last variant", variant3, "02", "2"},
      {"index past the last variant", variant3, "03", "InvalidValue"},
      {"fixed array", fixed4, "c0000201", "c0000201"},
      {"fixed array short", fixed4, "c00002", "EndOfInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes in = unhex(c.hex);
    CompactReader r(in);
    EXPECT_EQ(c.read(r), c.want);
  }
}

TEST(CompactReaderTest, SequenceCountIsNeverTrustedForAllocation) {
  // A count of 2^62 followed by three bytes: the read fails where the bytes
  // run out, without reserving room for the count.
  Bytes in = unhex("80808080808080804001" "0203");
  CompactReader r(in);
  // The count ends at the byte 40, since 0x40 << 56 is 2^62; the 01 after it is already the first
  // of the three items.
  auto v = read_sequence(r, item::read_u8);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), CompactError::kEndOfInput);

  // The count is not checked up front: an item that fails for its own reason
  // reports that reason.
  Bytes bools = unhex("0501" "02");
  CompactReader rb(bools);
  // Five items are promised and two bytes follow. The first reads as true and the second, 02, is
  // refused, so the result is BadBool and not the EndOfInput that an early check of the count
  // would give.
  auto b = read_sequence(rb, item::read_boolean);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), CompactError::kBadBool);

  Bytes ok = unhex("03" "01" "ac02" "00" "ff");
  CompactReader ro(ok);
  auto s = read_sequence(ro, item::read_u32);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s.value(), (std::vector<uint32_t>{1, 300, 0}));
  EXPECT_EQ(ro.remaining(), 1u) << "a decoder leaves trailing bytes for its caller";
}

// LargestAllocation records the largest single heap allocation made while it
// lives. Only sanitizer builds can watch the heap; elsewhere it reports
// nothing and the callers check only what they can.
class LargestAllocation {
 public:
  LargestAllocation() {
#ifdef ORV_TEST_ALLOCATION_HOOKS
    // The function-local static installs the hooks once, with the first instance, and later
    // instances reuse the result. Installing per instance would add a further pair each time. A
    // return of zero means the runtime refused them.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    available_ = installed;
#endif
    // The maximum is cleared before watching starts; in the other order, an allocation made
    // between the two lines would be recorded and then wiped.
    largest_ = 0;
    watching_ = true;
  }
  // The hooks stay installed for the rest of the process, so clearing the flag is what stops the
  // recording.
  ~LargestAllocation() { watching_ = false; }
  bool available() const { return available_; }
  size_t bytes() const { return largest_; }

 private:
  // This runs inside the allocator, for allocations on whichever thread makes them, so it must not
  // allocate itself.
  static void on_malloc(const volatile void*, size_t n) {
    if (watching_) largest_ = std::max<size_t>(largest_, n);
  }
  static void on_free(const volatile void*) {}
  // The state is static because the hooks are plain function pointers with no object to reach.
  // Instances therefore share it, and two must not overlap: the second would reset the first one's
  // maximum, and whichever ended first would stop the watching for both.
  static inline std::atomic<bool> watching_{false};
  static inline std::atomic<size_t> largest_{0};
  bool available_ = false;
};

// Encodes a count as the writer would, so that a case can splice it in after a hand-written hex
// head.
Bytes varint_bytes(uint64_t v) {
  CompactWriter w;
  w.u64(v);
  return std::move(w).take();
}

TEST(CompactReaderTest, SequenceReservationIsBoundedByInputBytes) {
  // A count as large as the bytes left, over filler that fails the first
  // item. Reserving one slot per remaining byte once cost sizeof(item) times
  // the input (about 250 times for a log entry): a 4 MB relay body asked for
  // a 1 GB allocation before any item was read.
  constexpr size_t kCount = 16384;
  struct Case {
    const char* why;
    std::string head_hex;  // everything before the count
    std::function<bool(ByteView)> decodes;
  };
  // Each head is a well-formed start of its record, so decoding gets as far as the count. A change
  // to one of these formats that moves the count must change the head too, or the case would fail
  // earlier and still pass.
  const Case cases[] = {
      {"log piece entries in a server message", "01" "03" + std::string(64, '0') + "00",
       [](ByteView b) { return ServerMessage::from_versioned(b).has_value(); }},
      {"held messages of a server record", "01" "00" "00" "00",
       [](ByteView b) { return ServerRecord::from_versioned(b).has_value(); }},
      {"identities of a device-link bundle", "01" "03616263",
       [](ByteView b) { return DeviceLinkBundle::from_versioned(b).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes in = unhex(c.head_hex);
    append(in, varint_bytes(kCount));
    // One filler byte per counted item makes the count equal to the bytes left, so comparing the
    // two would not refuse it. For the device-link case the input is 5 + 3 + 16384 = 16392 bytes,
    // which is then the largest single allocation permitted.
    in.resize(in.size() + kCount, 0xff);
    // Watching starts only after the input is built, so the buffer's own growth is not charged to
    // the decoder.
    LargestAllocation watch;
    EXPECT_FALSE(c.decodes(in));
    if (watch.available()) {
      EXPECT_LE(watch.bytes(), in.size());
    }
  }
}

TEST(CompactReaderTest, MapRoundTripAndRepeatedKeys) {
  std::map<uint32_t, std::string> m{{7, "b"}, {2, "a"}};
  CompactWriter w;
  write_map(w, m, item::u32, item::text);
  CompactReader r(w.data());
  auto back = read_map(r, item::read_u32, item::read_text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), m);
  EXPECT_TRUE(r.at_end());

  // A repeated key (never written by this encoder) keeps the later value.
  Bytes dup = unhex("02" "07" "0161" "07" "0162");
  CompactReader rd(dup);
  // Two pairs on the wire become one entry, so a decoded map can be smaller than its count and
  // need not encode back to the same bytes.
  auto d = read_map(rd, item::read_u32, item::read_text);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d.value(), (std::map<uint32_t, std::string>{{7, "b"}}));
}

TEST(CompactReaderTest, OptionalAndFailedReadsDoNotAdvance) {
  Bytes in = unhex("0105" "00");
  CompactReader r(in);
  // The first read takes the tag 01 and the value 5, the second only the tag 00, so an absent
  // option consumes one byte.
  auto a = read_optional(r, item::read_u64);
  auto b = read_optional(r, item::read_u64);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a.value(), std::optional<uint64_t>(5));
  EXPECT_EQ(b.value(), std::nullopt);

  Bytes bad = unhex("0561");
  CompactReader rb(bad);
  EXPECT_FALSE(rb.text().has_value());
  // text() has to consume the length 05 before it can find just one byte left, so position 0 shows
  // that a failed read gives the length back as well.
  EXPECT_EQ(rb.position(), 0u);
}

// A record of every field form, declared once: the table pins its bytes and
// the refusals each form keeps from the hand-written readers.
enum class Shade : uint32_t { kLight = 0, kDark = 1 };
// Indexes from 0 up to this count are accepted, so it must grow with Shade; an index of 2 is
// InvalidValue here.
constexpr uint32_t compact_enum_count(Shade) { return 2; }
namespace mark {
// Has no bytes of its own: inside a variant it is only the index 00, and alone in a sequence it
// leaves nothing but the count. Nothings relies on that.
ORV_EMPTY_VARIANT(None);
struct Tag {
  uint32_t n = 0;
  ORV_FIELDS(n);
  ORV_CODEC(Tag);
};
}  // namespace mark
struct EveryForm {
  bool flag = false;
  uint8_t raw = 0;
  uint8_t small = 0;
  uint64_t big = 0;
  Shade shade = Shade::kLight;
  std::string name;
  std::string label;
  Bytes blob;
  std::array<uint8_t, 2> pair{};
  SecretArray<2> key;
  std::optional<uint32_t> maybe;
  std::vector<std::variant<mark::None, mark::Tag>> marks;
  std::set<uint16_t> ids;
  std::map<uint32_t, std::string> names;
  // The list order is the wire order, and no names or type marks are written, so moving an entry
  // changes the bytes. The wrappers change a member's form: varint_u8 writes a byte as a varint
  // instead of raw, and raw_text drops the UTF-8 check.
  ORV_FIELDS(flag, raw, varint_u8(small), big, shade, name, raw_text(label), blob, pair, key, maybe,
             marks, ids, names);
  ORV_CODEC(EveryForm);
};
struct Nothings {
  std::vector<mark::None> items;
  ORV_FIELDS(items);
  ORV_CODEC(Nothings);
};
ORV_FIELD_CODEC(mark::Tag)
ORV_FIELD_CODEC(EveryForm)
ORV_FIELD_CODEC(Nothings)

// The names are what an area that shows a record field by field (the page)
// calls the fields by, so they must be the list exactly as written.
TEST(FieldListTest, NamesAreTheListAsWritten) {
  // Joined with a bar and not a comma, because an entry such as f(a, b) may hold commas itself.
  auto joined = [](const auto& names) {
    std::string out;
    for (std::string_view n : names) out += std::string(out.empty() ? "" : "|") + std::string(n);
    return out;
  };
  EXPECT_EQ(joined(field_names<EveryForm>()),
            "flag|raw|varint_u8(small)|big|shade|name|raw_text(label)|blob|pair|key|maybe|marks|"
            "ids|names");
  EXPECT_EQ(joined(field_names<mark::Tag>()), "n");

  struct Case {
    const char* why;
    std::string_view text;
    size_t count;
    const char* want;
  };
  const Case cases[] = {
      {"an empty list has no entries", "", 0, ""},
      {"blanks around entries are not part of them", " a ,b\t, c ", 3, "a|b|c"},
      {"a comma inside a form's parentheses does not split", "f(a, b), c", 2, "f(a, b)|c"},
      {"an empty entry between commas is counted", "a,,b", 3, "a||b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The 3 is the capacity of entries, enough for the longest case, while count is reported
    // separately; the min below keeps the index in range should the two ever differ.
    const auto list = internal::split_field_list<3>(c.text);
    EXPECT_EQ(list.count, c.count);
    std::string got;
    for (size_t i = 0; i < std::min<size_t>(list.count, 3); ++i) {
      // The separator depends on the index and not on whether got is empty, so that an empty entry
      // still shows, as in a||b.
      got += std::string(i == 0 ? "" : "|") + std::string(list.entries[i]);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FieldListTest, EveryFormsBytesAndRefusals) {
  EveryForm v;
  v.flag = true;
  v.raw = 0xc8;
  // The same value in both byte members tells the forms apart: raw gives c8, while the varint
  // needs c801, since 200 is 0x48 plus 1 << 7.
  v.small = 0xc8;
  v.big = 300;
  v.shade = Shade::kDark;
  v.name = "é";
  // A lone 0xff is not UTF-8. It survives here because label uses raw_text, while the same bytes
  // in name are refused with BadUtf8 below.
  v.label = "\xff";
  v.blob = {0x0a};
  v.pair = {0x0b, 0x0c};
  v.key = SecretArray<2>::from(unhex("0d0e"));
  v.maybe = 5;
  v.marks = {mark::None{}, mark::Tag{7}};
  // Given out of order to show that the set is written ascending, as 0102.
  v.ids = {2, 1};
  v.names = {{3, "c"}};
  // Every field up to the marks; the refusals below start from it.
  const std::string head =
      "01"
      "c8"
      "c801"
      "ac02"
      "01"
      "02c3a9"
      "01ff"
      "010a"
      "0b0c"
      "0d0e"
      "0105";
  // After the head come two marks (index 00 with no body, then index 01 with n = 7), two ids, and
  // one name, key 3 with the one-byte text "c".
  const std::string hex = head +
                          "02"
                          "00"
                          "0107"
                          "02"
                          "0102"
                          "01"
                          "03"
                          "0163";
  CompactWriter w;
  v.encode(w);
  EXPECT_EQ(hex_encode(w.data()), hex);
  EXPECT_EQ(decode_whole<EveryForm>(unhex(hex)).value(), v);

  auto error_of = [](std::string h) {
    Bytes in = unhex(h);
    CompactReader r(in);
    auto d = EveryForm::decode(r);
    return d.has_value() ? std::string("ok") : std::string(compact_error_name(d.error()));
  };
  struct Case {
    const char* why;
    std::string hex;
    const char* want;
  };
  // Each input is a valid run of fields that ends in the offending bytes, so the error can only
  // come from the field named. The varint 8002 is 256, one more than a byte holds. The oversized
  // count gives EndOfInput because each mark needs at least an index byte and none follows.
  const Case cases[] = {
      {"a bool of 2", "02", "BadBool"},
      {"a varint byte over 255",
       "01c8"
       "8002",
       "InvalidValue"},
      {"an enum index past the last",
       "01c8c801ac02"
       "02",
       "InvalidValue"},
      {"a text that is not UTF-8",
       "01c8c801ac0201"
       "01ff",
       "BadUtf8"},
      {"an option tag of 2",
       "01c8c801ac020102c3a901ff010a0b0c0d0e"
       "02",
       "BadOptionTag"},
      {"a variant index past the last",
       head + "01"
              "02",
       "InvalidValue"},
      {"a count past the input", head + "ffffffff0f", "EndOfInput"},
      {"a secret cut short",
       "01c8c801ac020102c3a901ff010a0b0c"
       "0d",
       "EndOfInput"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.hex), c.want) << c.why;

  // Items that take no bytes cannot be counted off a forged count.
  Bytes forged = unhex("ffffffff0f");
  CompactReader rn(forged);
  auto n = Nothings::decode(rn);
  ASSERT_FALSE(n.has_value());
  // The count is 4294967295, and items of no bytes would never run into the end of the input, so
  // five bytes could demand that many items. That is why this is InvalidValue, where the same
  // count of marks gives EndOfInput.
  EXPECT_EQ(n.error(), CompactError::kInvalidValue);
  // An empty list of them is still a list: one zero count, read back.
  const Bytes none = encode_compact(Nothings{});
  EXPECT_EQ(none, Bytes{0x00});
  EXPECT_TRUE(decode_whole<Nothings>(none).has_value());

  // A map's repeated key keeps the later value, as read_map does.
  EveryForm dup;
  Bytes dup_in = unhex(head +
                       "00"
                       "00"
                       "02"
                       "03"
                       "0161"
                       "03"
                       "0162");
  CompactReader rd(dup_in);
  // read_fields fills dup in place through fields(), so this covers the field list directly and
  // not by way of decode. The input has empty marks and ids, then key 3 twice, first with "a" and
  // then with "b".
  ASSERT_TRUE(read_fields(rd, dup.fields()).has_value());
  EXPECT_TRUE(rd.at_end());
  EXPECT_EQ(dup.names, (std::map<uint32_t, std::string>{{3, "b"}}));
}

}  // namespace
}  // namespace orv::records
