// desktop_records_bench: writing a large server view with the page
// records' own writer against nlohmann::ordered_json::dump of the same data
// built beforehand (the writer should take at most 1.2 times as long), and
// describing every page record into a fresh type collection (under 5 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/same_text.h"
#include "bench/common/timing_reporter.h"
#include "desktop/dto/catalogue.h"
#include "desktop/dto/servers.h"

namespace orv::desktop::dto {
namespace {

// Fills one large server view with fixed data and times writing it with the page records' writer
// against dumping an ordered_json tree made from an equal view. The tree is built and its text
// compared with the writer's before the clock starts. A third benchmark describes all page records
// into a new collection on each pass. main looks the times up by benchmark name, prints them
// against their goals, and returns failure only if the texts differed.
std::string hex_id(size_t n, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(digits, '0');
  // Takes four bits at a time from the low end and stops once n is used up, leaving the '0'
  // padding in front. hex_id(26, 4) writes 'a', then '1', and gives "001a". Digits that do not fit
  // the width are dropped.
  for (size_t i = digits; i-- > 0 && n > 0;) {
    s[i] = kHex[n & 0xF];
    n >>= 4;
  }
  return s;
}

// big_view: 500 channels with 50 pins each, 250 roles, 1,000 members.
ServerViewDto big_view() {
  ServerViewDto v;
  v.id = hex_id(1, 32);
  v.name = "A large server";
  v.owner = hex_id(7, 64);
  for (size_t c = 0; c < 500; ++c) {
    ChannelDto ch;
    ch.id = hex_id(c + 1, 32);
    ch.name = "channel-" + std::to_string(c);
    ch.kind = c % 3 == 0 ? ChannelKindDto::kVoice : ChannelKindDto::kText;
    // Channel c has id c + 1, so this names channel c / 4 as the parent: channel 7 gets id 2,
    // which is channel 1. As c / 4 is below c here, no channel becomes its own parent. Multiples
    // of 4 stay without one.
    if (c % 4 != 0) ch.parent = hex_id(c / 4 + 1, 32);
    ch.is_private = c % 5 == 0;
    ch.permissions = static_cast<uint32_t>(c % 256);
    // Fifty consecutive numbers per channel make all 25,000 pinned ids distinct: channel 0 has 1
    // to 50, channel 1 has 51 to 100.
    for (size_t p = 0; p < 50; ++p) ch.pinned.push_back(hex_id(c * 50 + p + 1, 32));
    v.channels.push_back(std::move(ch));
  }
  for (size_t r = 0; r < 250; ++r) {
    v.roles.push_back(RoleDto{hex_id(r + 1, 32), "role " + std::to_string(r), static_cast<uint32_t>(r % 256), r < 4});
  }
  for (size_t m = 0; m < 1000; ++m) {
    // Identities start at 100, which keeps the owner (7) and the banned identities (5 and 6) out
    // of the member list. Both role ids fall within the 250 roles made above; when m % 250 is 3
    // they are the same role, listed twice.
    v.members.push_back(MemberDto{hex_id(m + 100, 64), {hex_id(4, 32), hex_id(m % 250 + 1, 32)}, 7});
  }
  v.banned = {hex_id(5, 64), hex_id(6, 64)};
  v.my_permissions = 255;
  v.active = true;
  return v;
}

// Keys come out in the order they are assigned, so the assignments below must follow the writer's
// field order for the two texts to be equal.
nlohmann::ordered_json as_json(const ServerViewDto& v) {
  using J = nlohmann::ordered_json;
  J channels = J::array();
  for (const ChannelDto& c : v.channels) {
    J ch;
    ch["id"] = c.id;
    ch["name"] = c.name;
    // A kind that is neither voice nor screen is written as "text".
    ch["kind"] = c.kind == ChannelKindDto::kVoice ? "voice" : c.kind == ChannelKindDto::kScreen ? "screen" : "text";
    ch["parent"] = c.parent ? J(*c.parent) : J(nullptr);
    ch["private"] = c.is_private;
    ch["permissions"] = c.permissions;
    ch["pinned"] = c.pinned;
    channels.push_back(std::move(ch));
  }
  J roles = J::array();
  for (const RoleDto& r : v.roles) {
    J o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["permissions"] = r.permissions;
    o["builtIn"] = r.built_in;
    roles.push_back(std::move(o));
  }
  J members = J::array();
  for (const MemberDto& m : v.members) {
    J o;
    o["identity"] = m.identity;
    o["roles"] = m.roles;
    o["permissions"] = m.permissions;
    members.push_back(std::move(o));
  }
  J out;
  out["id"] = v.id;
  out["name"] = v.name;
  out["owner"] = v.owner;
  out["channels"] = std::move(channels);
  out["roles"] = std::move(roles);
  out["members"] = std::move(members);
  out["banned"] = v.banned;
  out["myPermissions"] = v.my_permissions;
  out["active"] = v.active;
  out["removedBy"] = v.removed_by ? J(*v.removed_by) : J(nullptr);
  return out;
}

void BM_WriteServerView(benchmark::State& state) {
  const ServerViewDto view = big_view();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = server_view_reply_json(view);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteServerView)->Unit(benchmark::kMillisecond);

void BM_DumpServerViewNlohmann(benchmark::State& state) {
  const ServerViewDto view = big_view();
  const nlohmann::ordered_json j = as_json(view);
  // Both sides must produce the same text, or the comparison means nothing.
  if (!bench::same_text(state, "server view", server_view_reply_json(view), j.dump())) return;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = j.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_DumpServerViewNlohmann)->Unit(benchmark::kMillisecond);

void BM_DescribeEveryRecord(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew inside the loop so that each pass starts from an empty collection; setting it up
    // and freeing it are part of the measured time.
    typedesc::TypeCollection c;
    auto r = describe_page_records(c);
    if (!r.has_value()) state.SkipWithError("describing failed");
    benchmark::DoNotOptimize(c.count());
  }
}
BENCHMARK(BM_DescribeEveryRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv::desktop::dto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.seconds("BM_WriteServerView");
  auto theirs = reporter.seconds("BM_DumpServerViewNlohmann");
  // Both times are needed and the divisor must be above zero; otherwise the line is left out.
  if (ours && theirs && *theirs > 0) {
    std::printf("\nserver view writer / ordered_json::dump: %.2f (goal: at most 1.20)\n", *ours / *theirs);
  }
  if (auto d = reporter.seconds("BM_DescribeEveryRecord")) {
    // The reporter answers in seconds whatever unit the benchmark displays, hence the factor:
    // 0.0012 s prints as 1.200 ms.
    std::printf("describing every record: %.3f ms (goal: under 5 ms)\n", *d * 1e3);
  }
  benchmark::Shutdown();
  return orv::bench::mismatches() == 0 ? 0 : 1;
}
