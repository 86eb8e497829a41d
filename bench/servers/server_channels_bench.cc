// A server as the page sees it, and the held posts of a private channel,
// on one real engine (its store, its MLS groups) on the test relay.
//
// Targets: server_view with its JSON reply for 500 channels, 1,000 members
// and 250 roles within 1.5x of reading the server record and the server
// group's member identities alone; apply_channel_posts of 100 held posts at
// 5 recent heads and 20 at heads the log does not hold, over a 10,000-entry
// log, within 1.2x of 5 replays of that log. The split timings of each side
// are printed with the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/group_world.h"
#include "bench/common/timing_reporter.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/channel_posts.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/conversations/servers/server_view.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/testing/log_builder.h"
#include "desktop/dto/servers.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;
namespace lb = servers::testing;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "server_channels_bench: %s failed\n", what);
    std::abort();
  }
}

Id16 numbered(uint8_t tag, uint32_t i) {
  Id16 id{};
  id[0] = tag;
  for (int b = 0; b < 4; ++b) id[1 + b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

bench_world::World& world() {
  static auto* w = new bench_world::World;
  return *w;
}

// The viewed server: the engine's device and 999 outsiders in one MLS
// group stored as the server's room, and a state of 500 channels (one in
// five private), 250 roles, five of them held by each member, and 10,000
// overrides.
const Id16& viewed_server() {
  static const Id16 server = [] {
    bench_world::World& w = world();
    std::vector<Bytes> packages;
    std::vector<Key32> members;
    for (int i = 0; i < 999; ++i) {
      bench_world::Outsider o;
      packages.push_back(o.package());
      members.push_back(o.identity.public_key());
    }
    const Id16 room = w.make_group(std::move(packages));
    std::mt19937 rng(11);
    records::ServerState state;
    state.id = room;
    state.name = "Bench";
    w.with_session([&](UnlockedSession& s) {
      state.owner = s.identity().keys.identity_key();
      members.push_back(state.owner);
    });
    std::vector<Id16> roles;
    for (uint32_t r = 0; r < 250; ++r) {
      roles.push_back(numbered(0x33, r));
      state.roles[roles.back()] = {"role " + std::to_string(r),
                                   static_cast<uint32_t>(rng() % 0x100)};
    }
    std::vector<Id16> channels;
    for (uint32_t c = 0; c < 500; ++c) {
      channels.push_back(numbered(0x22, c));
      state.channels[channels.back()] = {"channel " + std::to_string(c),
                                         records::ChannelKind::kText, std::nullopt, c % 5 == 0};
    }
    for (const Key32& m : members) {
      auto& held = state.member_roles[m];
      while (held.size() < 5) held.insert(roles[rng() % roles.size()]);
    }
    while (state.overrides.size() < 10'000) {
      const Id16 role = rng() % 10 == 0 ? servers::kMemberRole : roles[rng() % roles.size()];
      state.overrides[{channels[rng() % channels.size()], role}] = {
          static_cast<uint32_t>(rng() % 0x10), static_cast<uint32_t>(rng() % 0x10)};
    }
    w.with_session([&](UnlockedSession& s) {
      std::optional<GroupRecord> group = *get_group_record(*w.engine, s, room);
      check(group.has_value(), "server group record");
      group->kind = records::group_kind::Kind1{};
      records::ServerRecord record;
      record.state = std::move(state);
      storage::WriteBatch batch;
      put_group_record(*group, batch);
      batch.add_put(kServersNamespace, room, record.to_versioned());
      check(s.identity().store->commit_batch(batch).has_value(), "store the server");
    });
    return room;
  }();
  return server;
}

size_t reply_bytes = 0;

void BM_ServerViewJson(benchmark::State& st) {
  const Id16& server = viewed_server();
  for (auto _ : st) {
    auto view = server_view(*world().engine, server);
    check(view.has_value() && view->members.size() == 1000, "server view");
    const std::string json =
        desktop::dto::server_view_reply_json(desktop::dto::server_view_dto_from_engine(*view));
    reply_bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
}

void BM_RecordAndMembers(benchmark::State& st) {
  const Id16& server = viewed_server();
  for (auto _ : st) {
    size_t members = world().with_session([&](UnlockedSession& s) {
      auto record = get_server_record(*s.identity().store, server);
      check(record.has_value() && record->state.has_value(), "server record");
      MlsContext context = *load_mls_context(*world().engine, s);
      mls::Group group = *load_mls_group(context, server);
      return group_member_identities(group).size();
    });
    check(members == 1000, "members");
  }
}

// The channel server: a private channel that Member may read and write in,
// then renames up to 10,000 entries, stored as the server's log and state
// beside the channel's group record.
struct ChannelLog {
  lb::LogBuilder log{lb::key_pair(1)};
  Id16 channel{};
  std::vector<Key32> recent;  // the five recent heads the posts name
};

const ChannelLog& channel_log() {
  static const auto* c = [] {
    auto* out = new ChannelLog;
    const auto owner = lb::key_pair(1);
    out->channel = out->log.channel(5);
    check(out->log
              .add(owner, so::CreateChannel{lb::id16(5), std::nullopt, "p",
                                            records::ChannelKind::kText, true})
              .has_value(),
          "channel");
    check(out->log.add(owner, so::SetOverride{out->channel, servers::kMemberRole, 0x03, 0})
              .has_value(),
          "override");
    for (uint32_t i = 0; out->log.log().size() < 10'000; ++i) {
      check(
          out->log.add(owner, so::RenameChannel{out->channel, "p" + std::to_string(i)}).has_value(),
          "rename");
    }
    const records::ServerState& state = out->log.state();
    for (size_t i = 0; i < 5; ++i)
      out->recent.push_back(state.recent_heads[state.recent_heads.size() - 2 - 50 * i]);
    bench_world::World& w = world();
    w.with_session([&](UnlockedSession& s) {
      storage::WriteBatch batch;
      for (const records::ServerLogEntry& e : out->log.log()) {
        batch.add_put(kServerLogNamespace, servers::id_seq_key(state.id, e.seq), e.to_versioned());
      }
      records::ServerRecord record;
      record.state = state;
      batch.add_put(kServersNamespace, state.id, record.to_versioned());
      put_group_record(
          GroupRecord{out->channel, out->channel, records::group_kind::Channel{state.id}, "p", 0, 0,
                      GroupState::kActive},
          batch);
      check(s.identity().store->commit_batch(batch).has_value(), "store the log");
    });
    return out;
  }();
  return *c;
}

constexpr size_t kRecentPosts = 100;
constexpr size_t kUnknownPosts = 20;

// hold_posts stores the held posts of one run: 20 at each recent head, then
// 20 at heads nobody has, each message new (its counter is the run's).
void hold_posts(const ChannelLog& c, uint32_t run) {
  bench_world::World& w = world();
  const Key32 member = lb::key_pair(2).public_key();
  const Id16 device = lb::id16(0xD1);
  const uint64_t now = w.clock->now_unix_ms();
  w.with_session([&](UnlockedSession& s) {
    storage::WriteBatch batch;
    for (uint64_t seq = 1; seq <= kRecentPosts + kUnknownPosts; ++seq) {
      Key32 head = lb::key32(0x42);
      head[0] = static_cast<uint8_t>(seq);
      if (seq <= kRecentPosts) head = c.recent[(seq - 1) / 20];
      records::RoomOp op;
      op.stamp = records::Stamp{now, run * 1000 + static_cast<uint32_t>(seq), device};
      op.room = c.channel;
      op.author = member;
      op.kind = records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}};
      const HeldChannelPost held{now, seq, member, device, head, std::move(op)};
      batch.add_put(kChannelPostHeldNamespace, held_channel_post_key(c.channel, seq),
                    held.to_versioned());
    }
    check(s.identity().store->commit_batch(batch).has_value(), "hold posts");
  });
}

void BM_ApplyChannelPosts(benchmark::State& st) {
  const ChannelLog& c = channel_log();
  static uint32_t run = 0;  // across runs too: every held message is new
  for (auto _ : st) {
    st.PauseTiming();
    hold_posts(c, ++run);
    st.ResumeTiming();
    std::vector<EngineEvent> events;
    auto applied = world().with_session([&](UnlockedSession& s) {
      return apply_channel_posts(*world().engine, s, c.channel, events);
    });
    check(applied.has_value() && events.size() == kRecentPosts, "apply channel posts");
  }
}

void BM_FiveReplays(benchmark::State& st) {
  const ChannelLog& c = channel_log();
  for (auto _ : st) {
    for (int i = 0; i < 5; ++i) {
      auto out = servers::replay_server_log(c.log.log());
      check(out.has_value(), "replay");
      benchmark::DoNotOptimize(out->state.head);
    }
  }
}

// The parts of apply_channel_posts, each on its own: reading the log from
// the store, the judging of the posts at recent heads, and the head chain
// that places the unknown heads (with its own read of the log).
void BM_LoadLog(benchmark::State& st) {
  const ChannelLog& c = channel_log();
  for (auto _ : st) {
    size_t n = world().with_session([&](UnlockedSession& s) {
      return load_server_log(*s.identity().store, c.log.state().id)->size();
    });
    check(n == 10'000, "load log");
  }
}

// judged_post is the one post the judging benchmarks judge at each head.
records::RoomOp judged_post(const ChannelLog& c, const Key32& member, const Id16& device) {
  records::RoomOp op;
  op.stamp = records::Stamp{1, 1, device};
  op.room = c.channel;
  op.author = member;
  op.kind = records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}};
  return op;
}

// The judging alone of the 100 posts at recent heads: the log read once
// and replayed once to the heads the posts name, in log order, as
// apply_channel_posts does; nothing written.
void BM_JudgeRecentHeads(benchmark::State& st) {
  const ChannelLog& c = channel_log();
  const Key32 member = lb::key_pair(2).public_key();
  const Id16 device = lb::id16(0xD1);
  std::vector<Key32> heads;
  for (size_t i = 0; i < kRecentPosts; ++i) heads.push_back(c.recent[i / 20]);
  for (auto _ : st) {
    world().with_session([&](UnlockedSession& s) {
      ChannelPostJudge judge(*s.identity().store, c.log.state());
      judge.prepare(heads);
      const records::RoomOp op = judged_post(c, member, device);
      for (size_t i = 0; i < kRecentPosts; ++i) {
        check(judge.judge(c.channel, member, device, c.recent[i / 20], op) == PostJudgement::kAllow,
              "recent head");
      }
    });
  }
}

void BM_JudgeUnknownHeads(benchmark::State& st) {
  const ChannelLog& c = channel_log();
  const Key32 member = lb::key_pair(2).public_key();
  const Id16 device = lb::id16(0xD1);
  for (auto _ : st) {
    world().with_session([&](UnlockedSession& s) {
      ChannelPostJudge judge(*s.identity().store, c.log.state());
      const records::RoomOp op = judged_post(c, member, device);
      for (uint8_t i = 0; i < kUnknownPosts; ++i) {
        check(judge.judge(c.channel, member, device, lb::key32(i), op) == PostJudgement::kUndecided,
              "unknown head");
      }
    });
  }
}

BENCHMARK(BM_ServerViewJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordAndMembers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyChannelPosts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveReplays)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JudgeRecentHeads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JudgeUnknownHeads)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios(const bench::TimingReporter& t) {
  auto ratio = [&](const char* what, const char* a, const char* b, double target) {
    auto x = t.seconds(a);
    auto y = t.seconds(b);
    if (!x || !y) return;
    std::printf("  %-48s %6.2fx  (target <= %.1fx)\n", what, *x / *y, target);
  };
  std::printf("\nratios (time per iteration):\n");
  ratio("server_view + JSON / record + member identities", "BM_ServerViewJson",
        "BM_RecordAndMembers", 1.5);
  ratio("apply_channel_posts / five replays", "BM_ApplyChannelPosts", "BM_FiveReplays", 1.2);
  ratio("  of which judging alone / five replays", "BM_JudgeRecentHeads", "BM_FiveReplays", 1.2);
  std::printf("  server_view reply: %zu bytes\n", reply_bytes);
}

}  // namespace
}  // namespace orv::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orv::engine::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
