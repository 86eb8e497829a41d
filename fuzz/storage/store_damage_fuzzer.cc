// A real store file, damaged by the input, opened and read the way an
// unlock and the engine's reads do: whatever the damage, nothing crashes, a
// read gives only what was stored and each row once, a failure says the
// file is damaged (Corrupt), never Database (which the user is told is
// about the disk), a room's read counts every operation it does not give
// (its stored count says how many there are), and what a list counts as
// damaged the store has noted.
//
// The file is made once, through the store's own API: rooms of 30 and 18
// operations with interleaved stamps (so the table has an interior page
// over its leaves, and each room has rows in several of them) and
// key-value namespaces of one, two and forty rows. The input is one damage,
// six bytes: kind | page u16 | offset u16 | value (bytes past them are not
// read). Kind 0 flips the bits of value in the byte at (page, offset), kind
// 1 writes value there, kind 2 copies the page numbered by offset over the
// page, which makes two parents name one child, a page of the wrong tree,
// or a page met twice. Pages and offsets wrap to the file. One damage at a
// time, as a disk loses a sector: two unrelated ones can take a room's
// rows and its count of them together, and then nothing is left that says
// the room had rows.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

using namespace orv;
using namespace orv::storage;
using testing::TestRoomOp;

namespace {

Key32 root_key() {
  Key32 k;
  std::memset(k.data(), 0x42, 32);
  return k;
}

struct Made {
  testing::TempDir dir;
  Bytes file;
  std::map<uint8_t, std::map<uint64_t, TestRoomOp>> rooms;
  std::map<std::string, std::map<std::string, std::string>> kv;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_damage_fuzzer: %s\n", what);
    std::abort();
  }
}

const Made& made() {
  static Made* m = [] {
    auto* out = new Made;
    for (uint64_t i = 0; i < 30; ++i) {
      out->rooms[1][1000 + 2 * i] =
          testing::make_op(1, 1000 + 2 * i, "room one " + std::to_string(i) + std::string(100, 'x'));
    }
    for (uint64_t i = 0; i < 18; ++i) {
      out->rooms[2][1001 + 2 * i] =
          testing::make_op(2, 1001 + 2 * i, "room two " + std::to_string(i) + std::string(100, 'y'));
    }
    out->kv["friends"]["only"] = std::string(160, 'f');
    out->kv["mls-device-lists"]["a"] = std::string(100, 'a');
    out->kv["mls-device-lists"]["b"] = std::string(100, 'b');
    for (int i = 0; i < 40; ++i) out->kv["mls-state"]["group " + std::to_string(i)] = std::string(150, 's');
    {
      auto store = Store::open(fs::PosixFileSystem::instance(), out->dir.path(), 0, root_key());
      check(store.has_value(), "the store opens");
      WriteBatch batch;
      for (const auto& [room, ops] : out->rooms) {
        for (const auto& [wall, op] : ops) batch_op(batch, op);
      }
      for (const auto& [ns, entries] : out->kv) {
        for (const auto& [key, value] : entries) batch_put(batch, ns, as_bytes(key), as_bytes(value));
      }
      check((*store)->commit_batch(batch).has_value(), "the rows land");
    }  // the last connection: the log is checkpointed into the file
    out->file = testing::read_all(out->dir / Store::db_file_name(0));
    return out;
  }();
  return *m;
}

constexpr size_t kPageSize = 4096;

void damage(Bytes& file, const uint8_t* data, size_t size) {
  const size_t pages = file.size() / kPageSize;
  if (pages == 0) return;
  for (size_t at = 0; at + 6 <= size && at < 6; at += 6) {
    const uint8_t kind = data[at] % 3;
    const size_t page = (data[at + 1] | (size_t{data[at + 2]} << 8)) % pages;
    const size_t offset = data[at + 3] | (size_t{data[at + 4]} << 8);
    const uint8_t value = data[at + 5];
    if (kind == 2) {
      const size_t from = offset % pages;
      if (from != page) std::memmove(&file[page * kPageSize], &file[from * kPageSize], kPageSize);
      continue;
    }
    uint8_t& byte = file[page * kPageSize + offset % kPageSize];
    byte = kind == 0 ? static_cast<uint8_t>(byte ^ (value == 0 ? 1 : value)) : value;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Made& m = made();
  Bytes file = m.file;
  damage(file, data, size);
  testing::TempDir copy;
  testing::write_all(copy / Store::db_file_name(0), file);
  if (const char* keep = std::getenv("ORV_KEEP"); keep != nullptr) testing::write_all(keep, file);
  auto store = Store::open(fs::PosixFileSystem::instance(), copy.path(), 0, root_key());
  if (!store) {
    check(store.error() == StoreError::kCorrupt, "a store that does not open says it is damaged");
    return 0;
  }
  for (const auto& [room, ops] : m.rooms) {
    size_t unreadable = 0;
    auto read = (*store)->ops_for_room<TestRoomOp>(testing::id16(room), &unreadable);
    if (!read) {
      check(read.error() == StoreError::kCorrupt, "a room read that fails says the file is damaged");
      continue;
    }
    std::set<uint64_t> seen;
    for (const TestRoomOp& op : *read) {
      auto it = ops.find(op.stamp.wall_ms);
      check(it != ops.end() && it->second == op, "only stored operations are given");
      check(seen.insert(op.stamp.wall_ms).second, "each operation once");
    }
    if (std::getenv("ORV_SHOW") != nullptr) {
      std::fprintf(stderr, "room %u: stored %zu, given %zu, counted %zu\n", static_cast<unsigned>(room), ops.size(),
                   read->size(), unreadable);
    }
    check(read->size() + unreadable >= ops.size(), "every operation not given is counted");
    check(read->size() < ops.size() || unreadable == 0, "nothing lost, nothing told");
  }
  for (const auto& [ns, entries] : m.kv) {
    size_t damaged = 0;
    auto listed = (*store)->kv_list(ns, &damaged);
    if (!listed) {
      check(listed.error() == StoreError::kCorrupt, "a list that fails says the file is damaged");
      continue;
    }
    std::set<std::string> seen;
    for (const KvEntry& e : *listed) {
      const std::string key(e.key.span().begin(), e.key.span().end());
      auto it = entries.find(key);
      check(it != entries.end() && it->second == std::string(e.value.span().begin(), e.value.span().end()),
            "only stored entries are given");
      check(seen.insert(key).second, "each entry once");
    }
    check(damaged == 0 || (*store)->damage_met() != 0, "what a list counts the store knows");
    for (const auto& [key, value] : entries) {
      auto got = (*store)->kv_get(ns, as_bytes(key));
      if (!got) {
        check(got.error() == StoreError::kCorrupt, "a get that fails says the file is damaged");
        continue;
      }
      if (*got) check(std::string((*got)->span().begin(), (*got)->span().end()) == value, "a get gives what was put");
    }
  }
  return 0;
}
