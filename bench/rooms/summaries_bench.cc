// room_summaries over 500 friend rooms of 200 operations each, written
// straight into a real encrypted store, with a read marker per room,
// beside reading the same 500 rooms' rows with ops_for_room in the same run.
// A second thread takes the session lock again and again while the
// summaries run; its longest wait is reported beside one room's read.
//
// Targets: the summaries take at most 1.3x the plain read of the rooms;
// the longest wait for the lock is about one room's read, never the call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/identity/identity_context.h"
#include "core/relay/http_client.h"
#include "core/records/room_op.h"
#include "core/storage/vault.h"
#include "desktop/commands/rooms/summaries.h"

namespace orv::engine {
namespace {

// The room count also stands as a literal 500 in the benchmark names and in main's per-room
// division, so those change with it. With 200 operations per room the store holds 100,000 rows.
constexpr int kRooms = 500;
constexpr int kOpsPerRoom = 200;

// Stays active in builds where assert compiles to nothing, so a failed setup or read ends the run
// instead of yielding a figure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "summaries_bench: %s failed\n", what);
    std::abort();
  }
}

// The constructor's order matters: the vault key opens the identity, both then move into the
// session, and only the unlocked session gives access to the store that the rooms are written to.
struct World {
  World() {
    dir = (std::filesystem::temp_directory_path() / "orv-summaries-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so dir holds the real path only after this call.
    check(mkdtemp(dir.data()) != nullptr, "temp dir");
    EngineConfig config;
    config.data_dir = dir;
    config.relay_url = "http://127.0.0.1:1";
    config.vault_kdf = storage::VaultKdfParams{8, 1, 1};
    auto client = relay::RelayHttpClient::create(config.relay_url);
    check(client.has_value(), "relay client");
    engine = Engine::create(config, *client, std::make_shared<SystemClock>());
    storage::VaultRecord record;
    record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
    record.account_name = "bench";
    record.device_id = Id16{0xd0};
    record.identity_indexes = {0};
    auto key = storage::create_vault(engine->file_system(), dir, "password", config.vault_kdf, record);
    check(key.has_value(), "vault");
    auto id = identity::open_identity(engine->file_system(), dir, *key, record, 0);
    check(id.has_value(), "identity");
    // Taken before id is moved into the session below; the room ids and the operations' authors
    // need it afterwards.
    me = id->keys.identity_key();
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, UnlockedSession(std::move(key).value(), std::move(record), std::move(id).value()));
    storage::Store& store = *(*engine->unlocked_session(guard))->identity().store;
    for (int r = 0; r < kRooms; ++r) {
      FriendEntry f;
      f.identity.fill(0);
      // Two bytes carry the room number, so identities stay distinct past 255: room 300 gives 1
      // and 44.
      f.identity[0] = static_cast<uint8_t>(r >> 8);
      f.identity[1] = static_cast<uint8_t>(r);
      f.identity[31] = 0x77;
      f.username = "friend" + std::to_string(r);
      f.state = FriendState::kFriends;
      check(put_friend(store, f).has_value(), "friend");
      const Id16 room = rooms::dm_room_id(me, f.identity);
      rooms_list.push_back(room);
      storage::WriteBatch batch;
      records::Stamp last;
      std::vector<Id16> posted;
      for (int i = 0; i < kOpsPerRoom; ++i) {
        const bool mine = i % 3 == 0;
        // Rooms start 10,000 ms apart and a room's 200 operations span 1,990 ms, so no two rooms
        // overlap in time. Operation 7 of room 2 lands 20,070 ms after the base.
        const records::Stamp s{1'700'000'000'000 + static_cast<uint64_t>(r) * 10'000 + static_cast<uint64_t>(i) * 10, 0, Id16{mine ? uint8_t{0xd0} : uint8_t{0xf0}}};
        records::RoomOp op{s, room, mine ? me : f.identity, {}};
        // Every fifth operation reacts to the newest message, so i = 4 targets message 3. That
        // makes 40 reactions and 160 messages per room.
        if (i % 5 == 4 && !posted.empty()) {
          op.kind = records::room_op::React{posted.back(), "+1", std::nullopt};
        } else {
          rooms::body::MessageContent c;
          c.text = "message " + std::to_string(i) + std::string(60, 'x');
          op.kind = records::room_op::Message{rooms::encode_message_body(c), std::nullopt, {}};
          posted.push_back(rooms::message_id(s));
          last = s;
        }
        storage::batch_op(batch, op);
      }
      check(store.commit_batch(batch).has_value(), "ops");
      // The last message is i = 198, at 1,980 ms into the room, so the marker falls at 1,480 ms.
      // That leaves 40 messages with later times in each room, 26 of them from the friend.
      markers.push_back(desktop::dto::ReadMarkerDto{
          records::hex16_string(room), desktop::dto::StampDto{last.wall_ms - 500, last.counter,
                                                               records::hex16_string(last.device)}});
    }
    guard.release();
    state = desktop::new_desktop_state(dir + "/config.json", dir, std::nullopt, std::nullopt, engine);
  }
  ~World() { std::filesystem::remove_all(dir); }

  std::string dir;
  std::shared_ptr<Engine> engine;
  Key32 me{};
  std::vector<Id16> rooms_list;
  std::vector<desktop::dto::ReadMarkerDto> markers;
  desktop::SharedState state;
};

// Built on the first call and shared, so both benchmarks work on the same rows. Each calls it
// before its timing loop, which keeps the setup out of the figures.
World& world() {
  static World* w = new World();
  return *w;
}

void BM_RoomSummaries500(benchmark::State& state) {
  World& w = world();
  // Another command's wait for the session lock while the call runs.
  std::atomic<bool> running{true};
  // Only the second thread writes this, so its separate load and store cannot lose a larger value.
  std::atomic<int64_t> worst_ns{0};
  std::thread other([&] {
    while (running.load()) {
      // The guard's own block ends before the second clock reading, so a sample covers taking the
      // lock and giving it straight back.
      const auto t0 = std::chrono::steady_clock::now();
      { SessionGuard g = w.engine->lock_session(); }
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      if (ns > worst_ns.load()) worst_ns.store(ns);
      std::this_thread::yield();
    }
  });
  size_t listed = 0;
  for (auto _ : state) {
    auto got = desktop::room_summaries(*w.state, w.markers);
    check(got.has_value(), "summaries");
    listed = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  // The thread must be joined before the function returns, since it uses these locals by
  // reference, and before worst_ns is read for its final value.
  running.store(false);
  other.join();
  state.counters["rooms"] = static_cast<double>(listed);
  state.counters["worst_wait_ms"] = static_cast<double>(worst_ns.load()) / 1e6;
}
BENCHMARK(BM_RoomSummaries500)->Unit(benchmark::kMillisecond);

// Locks once per room rather than around the whole pass. The rows are declared after the guard, so
// they are freed, still timed, before the lock is released.
void BM_OpsForRoom500(benchmark::State& state) {
  World& w = world();
  size_t rows = 0;
  for (auto _ : state) {
    // Reset per iteration so the counter shows one pass, 100,000 rows, not a running total.
    rows = 0;
    for (const Id16& room : w.rooms_list) {
      SessionGuard g = w.engine->lock_session();
      auto ops = (*w.engine->unlocked_session(g))->identity().store->ops_for_room<records::RoomOp>(room);
      check(ops.has_value(), "read");
      rows += ops->size();
      benchmark::DoNotOptimize(ops->data());
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpsForRoom500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto all = reporter.all();
  // A benchmark left out by a filter reads as 0, and the guard below then skips the ratio instead
  // of dividing by it.
  auto at = [&](const char* name) -> double {
    auto it = all.find(name);
    return it == all.end() ? 0 : it->second;
  };
  const double summaries = at("BM_RoomSummaries500"), read = at("BM_OpsForRoom500");
  if (summaries > 0 && read > 0) {
    std::printf("\nroom_summaries / ops_for_room over 500 rooms: %.2f (goal: at most 1.3)\n", summaries / read);
    // The time is in seconds for all 500 rooms: 0.25 would print as 0.500 ms per room.
    std::printf("one room's read: %.3f ms (a command started during the call waits about this long at most)\n",
                read * 1e3 / 500);
  }
  benchmark::Shutdown();
  return 0;
}
