// Test and benchmark support for the storage area: a scratch folder and a
// stand-in room operation with the same shape as the room records (stamp,
// room, author, kind index and body), until those records land.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/records/compact.h"
#include "core/records/versioned.h"

namespace orv::storage::testing {

// TempDir is a fresh folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orv-storage-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string t = s.str();
  return Bytes(t.begin(), t.end());
}

inline void write_all(const std::string& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline uint32_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// contains reports whether needle occurs in haystack.
inline bool contains(ByteView haystack, std::string_view needle) {
  if (needle.empty() || haystack.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

struct TestStamp {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  std::array<uint8_t, 16> device{};
  bool operator==(const TestStamp&) const = default;
};

// TestRoomOp: stamp (u64, u32, [16]) | room [16] | author [32] | kind index
// (0-7; 7 is a call signal) | body bytes.
struct TestRoomOp {
  TestStamp stamp;
  std::array<uint8_t, 16> room{};
  std::array<uint8_t, 32> author{};
  uint32_t kind = 0;
  Bytes body;

  bool is_call_signal() const { return kind == 7; }
  void encode(records::CompactWriter& w) const {
    w.u64(stamp.wall_ms);
    w.u32(stamp.counter);
    w.fixed(stamp.device);
    w.fixed(room);
    w.fixed(author);
    w.variant(kind);
    w.bytes(body);
  }
  static records::CompactResult<TestRoomOp> decode(records::CompactReader& r) {
    TestRoomOp op;
    op.stamp.wall_ms = ORV_TRY(r.u64());
    op.stamp.counter = ORV_TRY(r.u32());
    op.stamp.device = ORV_TRY(r.fixed_array<16>());
    op.room = ORV_TRY(r.fixed_array<16>());
    op.author = ORV_TRY(r.fixed_array<32>());
    op.kind = ORV_TRY(r.variant(8));
    op.body = ORV_TRY(r.bytes());
    return op;
  }
  bool operator==(const TestRoomOp&) const = default;
};

inline std::array<uint8_t, 16> id16(uint8_t fill) {
  std::array<uint8_t, 16> id;
  id.fill(fill);
  return id;
}

inline TestRoomOp make_op(uint8_t room, uint64_t wall_ms, std::string_view text, uint32_t kind = 0) {
  TestRoomOp op;
  op.stamp.wall_ms = wall_ms;
  op.stamp.counter = 1;
  op.stamp.device = id16(0xd0);
  op.room = id16(room);
  op.author.fill(0xa0);
  op.kind = kind;
  op.body = to_bytes(text);
  return op;
}

}  // namespace orv::storage::testing
