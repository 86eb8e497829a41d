// desktop_messages_bench: converting engine message views to page records
// and writing them, against building an nlohmann::ordered_json of the same
// content from the same views and dumping it (ours should take at most half
// as long). Two loads: one heavy message (20 reactions of 50 reactors each,
// 10 attachments) and a room_messages reply of 10,000 messages.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/common/same_text.h"
#include "bench/common/timing_reporter.h"
#include "core/records/names.h"
#include "desktop/dto/content.h"
#include "desktop/dto/event.h"

namespace orv::desktop::dto {
namespace {

// Builds message views with fixed contents and times two ways of turning them into the same JSON
// text: the page records' converter and writer, and an ordered_json tree that is built and dumped.
// Each load has a pair of benchmarks, and the ordered_json one first compares both texts. main
// runs them through a reporter that keeps the times, prints one ratio per load, and makes the exit
// code depend on the text comparison alone.
template <typename A>
A bytes_of(size_t n) {
  A a{};
  // Fills from the last byte backwards, so the number ends up big-endian with zeros in front: n =
  // 258 gives final bytes 1 and 2. Distinct small numbers therefore give distinct ids.
  for (size_t i = 0; i < a.size() && n > 0; ++i, n >>= 8) a[a.size() - 1 - i] = static_cast<uint8_t>(n);
  return a;
}

engine::RoomMessage heavy_message(size_t n) {
  engine::RoomMessage m;
  m.id = bytes_of<Id16>(n + 1);
  // Authors cycle through seven keys, numbered 1 to 7: n = 8 gives key 2.
  m.author = bytes_of<Key32>(n % 7 + 1);
  m.stamp = engine::MessageStamp{1700000000000 + n, static_cast<uint32_t>(n), bytes_of<Id16>(3)};
  m.reply_to = bytes_of<Id16>(n);
  m.edited = true;
  engine::MessageContent c;
  c.text = "A message with files, reactions and a :party: emoji, written to be about this long.";
  for (size_t a = 0; a < 10; ++a) {
    c.attachments.push_back(engine::MessageAttachment{"holiday photo " + std::to_string(a) + ".jpeg",
                                                      "image/jpeg", 1000000 + a, nullptr});
  }
  m.content = std::move(c);
  m.emoji.push_back(engine::EmojiUse{"party", engine::CustomEmojiRef{bytes_of<Id16>(9), bytes_of<Id16>(10), true, false}});
  for (size_t r = 0; r < 20; ++r) {
    const std::string emoji = "emoji" + std::to_string(r);
    auto& by = m.reactions[emoji];
    // The offset r * 50 keeps reactors distinct across reactions: r = 0 inserts keys 1 to 50 and r
    // = 1 keys 51 to 100. No insert meets a duplicate, so each reaction really holds 50.
    for (size_t k = 0; k < 50; ++k) by.insert(bytes_of<Key32>(r * 50 + k + 1));
    // Every fourth reaction (0, 4, 8, 12 and 16) gets a custom emoji, so the output has five
    // objects and fifteen nulls under "custom".
    if (r % 4 == 0) m.reaction_emoji[emoji] = engine::CustomEmojiRef{bytes_of<Id16>(9), bytes_of<Id16>(r), false, true};
  }
  return m;
}

engine::RoomMessage plain_message(size_t n) {
  engine::RoomMessage m;
  m.id = bytes_of<Id16>(n + 1);
  m.author = bytes_of<Key32>(n % 7 + 1);
  m.stamp = engine::MessageStamp{1700000000000 + n, 0, bytes_of<Id16>(3)};
  // Returning before content is set leaves it empty, which as_json writes as null text and null
  // content. It takes one message in ten: 3, 13, 23 and so on.
  if (n % 10 == 3) return m;  // deleted
  m.content = engine::MessageContent{"message number " + std::to_string(n) + " of a long conversation", {}, std::nullopt};
  // Numbers divisible by 5 never end in 3, so each message that gets this reaction also has
  // content.
  if (n % 5 == 0) m.reactions["+1"] = {bytes_of<Key32>(1), bytes_of<Key32>(2)};
  return m;
}

using J = nlohmann::ordered_json;

// ordered_json writes keys in the order they were first assigned. The order of the assignments
// here and in as_json is thus part of the text that same_text compares, and moving one changes the
// output.
J custom_json(const engine::CustomEmojiRef& r) {
  J o;
  o["server"] = records::hex16_string(r.server);
  o["id"] = records::hex16_string(r.id);
  o["animated"] = r.animated;
  o["sticker"] = r.sticker;
  return o;
}

// Spells out by hand the record that the page writer produces for a bare view, key by key. A field
// added, renamed or moved in that record has to be changed here too, or the comparison before the
// loop stops matching.
J as_json(const engine::RoomMessage& m) {
  J o;
  o["id"] = records::hex16_string(m.id);
  o["author"] = records::hex32_string(m.author);
  J sent;
  sent["wallMs"] = m.stamp.wall_ms;
  sent["counter"] = m.stamp.counter;
  sent["device"] = records::hex16_string(m.stamp.device);
  o["sent"] = std::move(sent);
  if (m.content) {
    // The text goes out twice, here and inside "content", so both copies must be written for the
    // output to match.
    o["text"] = m.content->text;
    J c;
    c["text"] = m.content->text;
    // The builders above fill in only text and attachments, so a constant null is enough for these
    // loads.
    c["gif"] = nullptr;
    J atts = J::array();
    for (size_t i = 0; i < m.content->attachments.size(); ++i) {
      const auto& a = m.content->attachments[i];
      J aj;
      aj["index"] = i;
      aj["name"] = a.name;
      aj["safeName"] = safe_file_name(a.name);
      aj["size"] = a.size;
      // The normalised type is kept because it is both written out and used to decide whether the
      // file can be previewed.
      const std::string type = normalise_media_type(a.media_type);
      aj["mediaType"] = type;
      aj["previewable"] = is_previewable_media_type(type);
      atts.push_back(std::move(aj));
    }
    c["attachments"] = std::move(atts);
    o["content"] = std::move(c);
  } else {
    o["text"] = nullptr;
    o["content"] = nullptr;
  }
  // Both branches are wrapped in J because a conditional expression needs one common type, and a
  // string and nullptr have none.
  o["replyTo"] = m.reply_to ? J(records::hex16_string(*m.reply_to)) : J(nullptr);
  o["edited"] = m.edited;
  J emoji = J::array();
  for (const auto& e : m.emoji) {
    J u;
    u["shortcode"] = e.shortcode;
    u["emoji"] = custom_json(e.emoji);
    emoji.push_back(std::move(u));
  }
  o["emoji"] = std::move(emoji);
  J reactions = J::array();
  for (const auto& [text, who] : m.reactions) {
    J r;
    r["emoji"] = text;
    J by = J::array();
    for (const Key32& k : who) by.push_back(records::hex32_string(k));
    r["by"] = std::move(by);
    // Custom emoji sit in a separate map under the same reaction text. A reaction without an entry
    // there, such as "emoji1", gets null, while "emoji4" gets the object.
    auto it = m.reaction_emoji.find(text);
    r["custom"] = it == m.reaction_emoji.end() ? J(nullptr) : custom_json(it->second);
    reactions.push_back(std::move(r));
  }
  o["reactions"] = std::move(reactions);
  o["pinned"] = m.pinned;
  // A bare view carries no sending state: that comes from a message list.
  o["delivery"] = nullptr;
  return o;
}

void BM_ConvertWriteHeavyMessage(benchmark::State& state) {
  const engine::RoomMessage view = heavy_message(1);
  size_t bytes = 0;
  for (auto _ : state) {
    // The conversion consumes its input, so each pass needs a fresh copy; pausing the clock keeps
    // the cost of that copy out of the result.
    state.PauseTiming();
    engine::RoomMessage copy = view;
    state.ResumeTiming();
    json::Writer w;
    write_message_dto(w, message_dto_from_engine(std::move(copy)));
    std::string s = w.take();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // Every pass writes the same view, so the size of the last text times the number of iterations
  // is the total written.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ConvertWriteHeavyMessage)->Unit(benchmark::kMicrosecond);

void BM_BuildDumpHeavyMessageNlohmann(benchmark::State& state) {
  const engine::RoomMessage view = heavy_message(1);
  // Both sides must produce the same text, or the comparison means nothing.
  if (!bench::same_text(state, "heavy message", to_page_json(message_dto_from_engine(view)), as_json(view).dump())) {
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // The temporary tree is destroyed at the end of this statement, so the time covers building,
    // dumping and freeing it.
    std::string s = as_json(view).dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BuildDumpHeavyMessageNlohmann)->Unit(benchmark::kMicrosecond);

std::vector<engine::RoomMessage> room(size_t n) {
  std::vector<engine::RoomMessage> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(plain_message(i));
  return out;
}

void BM_ConvertWriteRoomMessages(benchmark::State& state) {
  const std::vector<engine::RoomMessage> views = room(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    // Copying 10,000 messages is kept off the clock, as only the conversion and the writing are
    // being measured.
    state.PauseTiming();
    std::vector<engine::RoomMessage> copy = views;
    state.ResumeTiming();
    std::string s = room_messages_json(std::move(copy));
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ConvertWriteRoomMessages)->Unit(benchmark::kMillisecond);

void BM_BuildDumpRoomMessagesNlohmann(benchmark::State& state) {
  const std::vector<engine::RoomMessage> views = room(10000);
  // The check and the timed loop share this lambda, so the text that was compared is the text that
  // is timed.
  auto build = [&] {
    J arr = J::array();
    for (const auto& m : views) arr.push_back(as_json(m));
    return arr.dump();
  };
  if (!bench::same_text(state, "room_messages", room_messages_json(views), build())) return;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = build();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_BuildDumpRoomMessagesNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::desktop::dto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered function names exactly, since the times are looked up by
  // them. With either time absent or a zero divisor no line is printed. As an example, 0.8 ms
  // against 2 ms prints 0.40.
  auto ratio = [&](const char* ours, const char* theirs, const char* what) {
    auto a = reporter.seconds(ours);
    auto b = reporter.seconds(theirs);
    if (a && b && *b > 0) std::printf("%s / ordered_json: %.2f (goal: at most 0.50)\n", what, *a / *b);
  };
  std::printf("\n");
  ratio("BM_ConvertWriteHeavyMessage", "BM_BuildDumpHeavyMessageNlohmann", "heavy message");
  ratio("BM_ConvertWriteRoomMessages", "BM_BuildDumpRoomMessagesNlohmann", "10,000-message room_messages");
  benchmark::Shutdown();
  // Only differing texts make the run fail; a ratio above the goal is printed and still exits with
  // 0.
  return orv::bench::mismatches() == 0 ? 0 : 1;
}
