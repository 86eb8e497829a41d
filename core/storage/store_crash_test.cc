// A process killed while it streams batches into its store must leave a
// file that opens and holds every committed batch whole, and nothing of the
// batch in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::make_op;
using testing::TempDir;
using testing::TestRoomOp;

constexpr int kPerBatch = 4;
constexpr int kCommittedBeforeKill = 20;

Key32 root_key() {
  Key32 k;
  std::memset(k.data(), 0x5c, 32);
  return k;
}

std::string entry_key(uint32_t batch, int j) { return std::to_string(batch) + "/" + std::to_string(j); }

// child_stream commits batches until it is killed, writing each committed
// batch's number to the pipe. It never returns.
[[noreturn]] void child_stream(const std::string& dir, int report_fd) {
  auto store = Store::open(fs::PosixFileSystem::instance(), dir, 0, root_key());
  if (!store) _exit(2);
  for (uint32_t i = 0; i < 1000000; ++i) {
    WriteBatch b;
    for (int j = 0; j < kPerBatch; ++j) {
      batch_op(b, make_op(1, uint64_t{i} * kPerBatch + j + 1, entry_key(i, j)));
      batch_put(b, "stream", as_bytes(entry_key(i, j)), as_bytes("value of " + entry_key(i, j)));
    }
    if (!(*store)->commit_batch(b)) _exit(3);
    if (::write(report_fd, &i, sizeof i) != sizeof i) _exit(0);  // the parent is gone
  }
  _exit(0);
}

bool read_report(int fd, uint32_t& out) {
  size_t got = 0;
  while (got < sizeof out) {
    const ssize_t n = ::read(fd, reinterpret_cast<uint8_t*>(&out) + got, sizeof out - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

TEST(StoreCrashTest, SigkillMidStreamKeepsEveryCommittedBatchAndNothingHalfDone) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child_stream(dir.path(), fds[1]);
  }
  ::close(fds[1]);

  uint32_t last = 0;
  int reports = 0;
  while (reports < kCommittedBeforeKill && read_report(fds[0], last)) ++reports;
  ASSERT_EQ(reports, kCommittedBeforeKill) << "the child stopped early";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Batches the child reported between our read and the kill.
  for (uint32_t more; read_report(fds[0], more);) last = more;
  ::close(fds[0]);

  auto reopened = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root_key());
  ASSERT_TRUE(reopened.has_value());
  Store& store = **reopened;
  auto present = [&](uint32_t batch) {
    int found = 0;
    for (int j = 0; j < kPerBatch; ++j) {
      auto v = store.kv_get("stream", as_bytes(entry_key(batch, j)));
      EXPECT_TRUE(v.has_value());
      if (v && *v) {
        EXPECT_EQ(std::string((*v)->span().begin(), (*v)->span().end()), "value of " + entry_key(batch, j));
        ++found;
      }
    }
    return found;
  };
  for (uint32_t i = 0; i <= last; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(present(i), kPerBatch);
  }
  // The batch after the last report may have committed before the kill
  // landed, but only whole; nothing after it was ever begun.
  const int next = present(last + 1);
  EXPECT_TRUE(next == 0 || next == kPerBatch) << next;
  EXPECT_EQ(present(last + 2), 0);

  auto ops = store.ops_for_room<TestRoomOp>(testing::id16(1));
  ASSERT_TRUE(ops.has_value());
  const uint32_t whole = last + 1 + (next == kPerBatch ? 1 : 0);
  EXPECT_EQ(ops->size(), size_t{whole} * kPerBatch);
  EXPECT_EQ(store.kv_list("stream")->size(), size_t{whole} * kPerBatch);
  // The reopened store is writable.
  EXPECT_TRUE(store.kv_put("stream", as_bytes("after"), as_bytes("x")).has_value());
}

}  // namespace
}  // namespace orv::storage
