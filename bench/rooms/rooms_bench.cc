// The room fold beside the store read it follows: folding a busy room's
// decoded operations and building its ordered list, against reading the
// same rows from a real encrypted store, in one run.
//
// The fold side is what the page's room read (load_room_message_list) does
// after the store read: it refolds the rows in the memory the session keeps
// (RoomFoldMemory: refold_stored_ops), builds a fresh flat list
// (room_message_list), which goes to the caller, and empties the kept
// memory again (release_ops). BM_FoldKeptList10k/100k rebuild one kept
// list instead.
// The read side is ops_for_room on a real store, decoding and freeing its
// rows. The fold side folds the same rows in the order that read hands them
// over (by row key, so not by stamp), as a room read does.
//
// Targets: folding 100,000 operations takes at most 0.1x the read of them;
// folding 100,000 takes at most 12x folding 10,000 (a fold that scanned
// itself per operation would show about 100x).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/fold.h"
#include "core/engine/room_logic/ids.h"
#include "core/fs/fs.h"
#include "core/records/room_op.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::engine::rooms {
namespace {

namespace ro = records::room_op;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rooms_bench: %s failed\n", what);
    std::abort();
  }
}

records::Id16 id16(uint8_t b) {
  records::Id16 id;
  id.fill(b);
  return id;
}

const records::Id16 kRoom = id16(0x70);

// minor_faults is the process's count of page faults served without I/O:
// each is a page the kernel hands over (zeroed) the first time it is
// touched. The allocator gives large freed blocks back to the kernel, or
// keeps them, by thresholds it moves as it runs, so the same fold can touch
// all fresh pages in one run and reused ones in another; a fault costs a
// microsecond or more, tens of them on a loaded virtual machine, enough to
// swing the fold's figure several times over. The "faults" counters (per
// iteration, of the timed parts alone) show which case a run met.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// busy_room is n stored operations of a busy room's mix: about six in ten
// messages, the rest reactions and their withdrawals, edits, deletions and
// pins, by eight authors, each pointing at a recent message. Call signals
// pass through a room too, but the store never keeps one, so a room read
// never folds one: the mix leaves them out, and the fold and the read below
// handle the same n rows.
std::vector<records::RoomOp> busy_room(size_t n) {
  std::mt19937_64 rng(n);
  std::vector<records::RoomOp> ops;
  ops.reserve(n);
  std::vector<records::Id16> recent;
  const char* reactions[] = {"+1", "heart", "laugh", "party"};
  uint64_t wall = 1'700'000'000'000;
  for (size_t i = 0; ops.size() < n; ++i) {
    const uint8_t author = static_cast<uint8_t>(rng() % 8);
    records::Key32 key;
    key.fill(static_cast<uint8_t>(0xA0 + author));
    const records::Stamp s{wall += 1 + rng() % 50, static_cast<uint32_t>(rng() % 3), id16(author)};
    const records::Id16 target = recent.empty() ? id16(0) : recent[recent.size() - 1 - rng() % std::min<size_t>(recent.size(), 50)];
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    records::RoomOpKind kind;
    if (roll < 60 || recent.empty()) {
      body::MessageContent c;
      c.text = "message " + std::to_string(i) + std::string(40 + rng() % 80, 'x');
      kind = ro::Message{encode_message_body(c), std::nullopt, {}};
      recent.push_back(message_id(s));
    } else if (roll < 80) {
      kind = ro::React{target, reactions[rng() % 4], std::nullopt};
    } else if (roll < 84) {
      kind = ro::Unreact{target, reactions[rng() % 4]};
    } else if (roll < 92) {
      body::MessageContent c;
      c.text = "edited " + std::to_string(i);
      kind = ro::Edit{target, encode_message_body(c), {}};
    } else if (roll < 95) {
      kind = ro::Delete{target};
    } else if (roll < 97) {
      kind = ro::Pin{target};
    } else if (roll < 98) {
      kind = ro::Unpin{target};
    } else {
      continue;  // a call signal: never stored
    }
    ops.push_back(records::RoomOp{s, kRoom, key, std::move(kind)});
  }
  return ops;
}

// stored_order is busy_room(n) as a real store hands it back: a room read
// folds its rows in the store's order (by row key, not by stamp), so the
// fold is timed on that order too.
std::vector<records::RoomOp> stored_order(size_t n) {
  storage::testing::TempDir dir;
  SecretArray<32> root;
  root.data()[0] = 0x42;
  auto store = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root);
  check(store.has_value(), "store open");
  const std::vector<records::RoomOp> ops = busy_room(n);
  for (size_t at = 0; at < ops.size(); at += 5000) {
    storage::WriteBatch batch;
    for (size_t i = at; i < std::min(ops.size(), at + 5000); ++i) storage::batch_op(batch, ops[i]);
    check((*store)->commit_batch(batch).has_value(), "batch");
  }
  auto got = (*store)->ops_for_room<records::RoomOp>(kRoom);
  check(got.has_value() && got->size() == n, "read");
  return std::move(got).value();
}

void fold_and_list(benchmark::State& state, size_t n, bool kept_list) {
  const std::vector<records::RoomOp> ops = stored_order(n);
  size_t shown = 0;
  long faults = 0;
  // The fold is kept across iterations, as the session keeps it across
  // room reads: after the first, a fold reuses the index, tables and links
  // of the one before. With kept_list the list's buffer is reused too;
  // otherwise each fold makes a new list and frees the one before, timed.
  RoomFold fold;
  MessageList list;
  // The first fold of an open room gives the kept memory its size; it is
  // made before the timed ones, which are the refolds after a change.
  refold_stored_ops(fold, std::vector<records::RoomOp>(ops));
  room_message_list(fold, list);
  { std::vector<records::RoomOp> first = release_ops(fold); }
  for (auto _ : state) {
    // The store read hands its decoded operations over, and its figure
    // below counts both making them and freeing them. The copy that stands
    // in for them is made and freed untimed here, so neither is counted
    // twice; what the fold builds and frees of its own (its tables, the
    // views of the list before) is timed.
    state.PauseTiming();
    std::vector<records::RoomOp> copy = ops;
    state.ResumeTiming();
    long at = minor_faults();
    refold_stored_ops(fold, std::move(copy));
    if (kept_list) {
      room_message_list(fold, list);
    } else {
      MessageList fresh;
      room_message_list(fold, fresh);
      list = std::move(fresh);
    }
    shown = list.size();
    benchmark::DoNotOptimize(list.rows.data());
    std::vector<records::RoomOp> read = release_ops(fold);
    faults += minor_faults() - at;
    state.PauseTiming();
    // The rows go back untimed, as above.
    read = {};
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(shown);
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(ops.size() * state.iterations()));
}
void BM_Fold10k(benchmark::State& state) { fold_and_list(state, 10'000, false); }
void BM_Fold100k(benchmark::State& state) { fold_and_list(state, 100'000, false); }
void BM_FoldKeptList10k(benchmark::State& state) { fold_and_list(state, 10'000, true); }
void BM_FoldKeptList100k(benchmark::State& state) { fold_and_list(state, 100'000, true); }
BENCHMARK(BM_Fold10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fold100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeptList10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeptList100k)->Unit(benchmark::kMillisecond);

// The memory alone: two passes doing a part of the fold's work, on the same
// rows in the same order, show how much of the fold's growth from 10,000 to
// 100,000 operations comes from the machine's caches whatever the code does.
// BM_ReadOps reads each operation's stamp, author, kind and body size, as
// the fold's first pass does. BM_PlainPass adds the least a fold could do
// beyond that: one probe per operation into a table of the messages sized
// for the room, and per message one list row with its body's bytes copied
// out; no message id is derived, nothing naming a message is resolved and
// nothing is ordered. Where 10,000 operations and what is built of them fit
// a core's cache and 100,000 do not, both grow by more than ten times.
//
// each_copy times `pass` over a fresh copy of the rows per iteration, the
// copy made and freed untimed, as the fold's copy is.
template <typename Pass>
void each_copy(benchmark::State& state, const std::vector<records::RoomOp>& ops, const Pass& pass) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<records::RoomOp> copy = ops;
    state.ResumeTiming();
    pass(copy);
    state.PauseTiming();
    copy = {};
    state.ResumeTiming();
  }
}

void read_ops(benchmark::State& state, size_t n) {
  const std::vector<records::RoomOp> ops = stored_order(n);
  each_copy(state, ops, [](const std::vector<records::RoomOp>& copy) {
    uint64_t sum = 0;
    for (const records::RoomOp& op : copy) {
      sum += op.stamp.wall_ms + op.author[0] + op.kind.index();
      if (const auto* m = std::get_if<ro::Message>(&op.kind)) sum += m->body.size();
    }
    benchmark::DoNotOptimize(sum);
  });
}
void BM_ReadOps10k(benchmark::State& state) { read_ops(state, 10'000); }
void BM_ReadOps100k(benchmark::State& state) { read_ops(state, 100'000); }
BENCHMARK(BM_ReadOps10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOps100k)->Unit(benchmark::kMillisecond);

uint64_t spread(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void plain_pass(benchmark::State& state, size_t n) {
  const std::vector<records::RoomOp> ops = stored_order(n);
  // Kept across passes, as the fold keeps its memory.
  size_t slots_size = 16;
  while (slots_size < 2 * n) slots_size *= 2;
  std::vector<uint32_t> slots(slots_size);
  struct Entry {
    uint64_t key;
    uint32_t row;
    uint32_t marks;
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  MessageList list;
  list.rows.reserve(n);
  each_copy(state, ops, [&](const std::vector<records::RoomOp>& copy) {
    std::fill(slots.begin(), slots.end(), 0);
    entries.clear();
    list.clear();
    for (const records::RoomOp& op : copy) {
      const auto* m = std::get_if<ro::Message>(&op.kind);
      const uint64_t key = std::visit(
          [&op](const auto& k) -> uint64_t {
            if constexpr (requires { k.target; }) {
              return spread(load64(k.target.data()) ^ load64(k.target.data() + 8));
            } else {
              return spread(op.stamp.wall_ms ^ spread(op.stamp.counter ^ load64(op.stamp.device.data())));
            }
          },
          op.kind);
      size_t at = key & (slots_size - 1);
      while (slots[at] != 0 && entries[slots[at] - 1].key != key) at = (at + 1) & (slots_size - 1);
      if (slots[at] == 0) {
        entries.push_back(Entry{key, MessageList::kNone, 0});
        slots[at] = static_cast<uint32_t>(entries.size());
      }
      Entry& entry = entries[slots[at] - 1];
      if (m == nullptr) {
        ++entry.marks;
        continue;
      }
      entry.row = static_cast<uint32_t>(list.rows.size());
      MessageList::Row& row = list.rows.emplace_back();
      row.author = op.author;
      // Field by field, as the fold writes a row (add_row says why).
      row.stamp.wall_ms = op.stamp.wall_ms;
      row.stamp.counter = op.stamp.counter;
      row.stamp.device = op.stamp.device;
      row.text_at = list.texts.size();
      row.text_size = static_cast<uint32_t>(m->body.size());
      list.texts.append(reinterpret_cast<const char*>(m->body.data()), m->body.size());
    }
    benchmark::DoNotOptimize(list.rows.data());
    benchmark::DoNotOptimize(entries.data());
  });
}
void BM_PlainPass10k(benchmark::State& state) { plain_pass(state, 10'000); }
void BM_PlainPass100k(benchmark::State& state) { plain_pass(state, 100'000); }
BENCHMARK(BM_PlainPass10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPass100k)->Unit(benchmark::kMillisecond);

// The two halves of the fold, apart and at both sizes: applying the
// operations, and building the ordered list from the finished fold.
void apply_only(benchmark::State& state, size_t n) {
  const std::vector<records::RoomOp> ops = busy_room(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<records::RoomOp> copy = ops;
    state.ResumeTiming();
    RoomFold fold = fold_ops(std::move(copy));
    benchmark::DoNotOptimize(fold.messages.size());
    state.PauseTiming();
    fold = RoomFold{};
    state.ResumeTiming();
  }
}
void BM_ApplyOnly10k(benchmark::State& state) { apply_only(state, 10'000); }
void BM_ApplyOnly100k(benchmark::State& state) { apply_only(state, 100'000); }
BENCHMARK(BM_ApplyOnly10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOnly100k)->Unit(benchmark::kMillisecond);

void list_only(benchmark::State& state, size_t n) {
  const RoomFold fold = fold_ops(busy_room(n));
  for (auto _ : state) {
    std::vector<RoomMessage> list = room_messages_by_stamp(fold);
    benchmark::DoNotOptimize(list.data());
  }
}
void BM_ListOnly10k(benchmark::State& state) { list_only(state, 10'000); }
void BM_ListOnly100k(benchmark::State& state) { list_only(state, 100'000); }
BENCHMARK(BM_ListOnly10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOnly100k)->Unit(benchmark::kMillisecond);

void BM_StoreRead100k(benchmark::State& state) {
  storage::testing::TempDir dir;
  SecretArray<32> root;
  root.data()[0] = 0x42;
  auto store = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root);
  check(store.has_value(), "store open");
  std::vector<records::RoomOp> ops = busy_room(100'000);
  for (size_t at = 0; at < ops.size(); at += 5000) {
    storage::WriteBatch batch;
    for (size_t i = at; i < std::min(ops.size(), at + 5000); ++i) storage::batch_op(batch, ops[i]);
    check((*store)->commit_batch(batch).has_value(), "batch");
  }
  size_t read = 0;
  const long faults_at = minor_faults();
  for (auto _ : state) {
    auto got = (*store)->ops_for_room<records::RoomOp>(kRoom);
    check(got.has_value(), "read");
    read = got->size();
    benchmark::DoNotOptimize(got->data());
  }
  state.counters["rows"] = static_cast<double>(read);
  state.counters["faults"] =
      static_cast<double>(minor_faults() - faults_at) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreRead100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine::rooms

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto all = reporter.all();
  auto at = [&](const char* name) -> double {
    auto it = all.find(name);
    return it == all.end() ? 0 : it->second;
  };
  const double fold10k = at("BM_Fold10k"), fold100k = at("BM_Fold100k");
  const double read100k = at("BM_StoreRead100k");
  std::printf("\n");
  if (fold100k > 0 && read100k > 0) {
    std::printf("fold of 100,000 / store read of 100,000: %.3f (goal: at most 0.10)\n", fold100k / read100k);
  }
  if (fold10k > 0 && fold100k > 0) {
    std::printf("fold of 100,000 / fold of 10,000: %.1f (goal: at most 12)\n", fold100k / fold10k);
  }
  const double read10k = at("BM_ReadOps10k"), read100k_ops = at("BM_ReadOps100k");
  if (read10k > 0 && read100k_ops > 0) {
    std::printf("reading the operations alone, 100,000 / 10,000: %.1f\n", read100k_ops / read10k);
  }
  const double plain10k = at("BM_PlainPass10k"), plain100k = at("BM_PlainPass100k");
  if (plain10k > 0 && plain100k > 0) {
    std::printf("plain pass of 100,000 / of 10,000: %.1f (the caches' part of the growth)\n", plain100k / plain10k);
  }
  const double kept10k = at("BM_FoldKeptList10k"), kept100k = at("BM_FoldKeptList100k");
  if (kept100k > 0 && read100k > 0) {
    std::printf("fold into a kept list of 100,000 / store read of 100,000: %.3f\n", kept100k / read100k);
  }
  if (kept10k > 0 && kept100k > 0) {
    std::printf("fold into a kept list of 100,000 / of 10,000: %.1f\n", kept100k / kept10k);
  }
  benchmark::Shutdown();
  return 0;
}
