// FaultInjectingFileSystem: a FileSystem double for tests of the layers above
// (vault, sealed files, shredding) that fails a chosen step, or forgets what
// was written but never synced, as a power loss would.
//
// It forwards to a real FileSystem over real files in a test folder. Faults
// are armed per step: fail_on(FsOp::kRename) makes the next rename fail with
// EIO; fail_on(FsOp::kWrite, ENOSPC, 2) makes the second write from now fail.
// A failing write first writes half of its bytes, as a full disk does, so a
// caller that ignores the error leaves a torn file behind.
//
// drop_unsynced_data() cuts every file written through this object back to
// the length it had at its last successful sync (files never synced become
// empty). It models lost data, not lost metadata: a rename is taken as
// durable once it returns, and bytes overwritten in place (positional writes
// inside the synced length) are not rolled back. It truncates with
// truncate(2), so the paths must name real files.
//
// Files opened for reading go through the same faults (fail_on(FsOp::kRead)
// fails the nth read from now with the code) and two more, for readers that
// must cope with a file changing under them: resize_before_read(nth, size)
// cuts or extends the file to `size` bytes just before the nth read from
// now, and hold_read(nth) stops the nth read from now until release_read(),
// so a test can act while a reader sits in that read (wait_for_held_read
// returns once it does).
//
// Thread contract: safe for concurrent use; File handles it returns belong
// to one thread at a time.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/fs/fs.h"

namespace orv::fs {

class FaultInjectingFileSystem final : public FileSystem {
 public:
  // base must outlive this object.
  explicit FaultInjectingFileSystem(FileSystem& base);
  ~FaultInjectingFileSystem() override;

  // fail_on arms one fault: the nth call of op from now on fails with code.
  // Arming the same op again replaces its earlier fault.
  void fail_on(FsOp op, int code = 5 /* EIO */, int nth = 1);
  // crash_after models the process dying right after the nth call of op from
  // now on: that call goes through, and every later step of any kind fails
  // with EIO, so no clean-up of the caller reaches the disk. clear_faults is
  // the restart.
  void crash_after(FsOp op, int nth = 1);
  void clear_faults();
  // resize_before_read, hold_read: see the file comment. Arming again
  // replaces the earlier one.
  void resize_before_read(int nth, uint64_t size);
  void hold_read(int nth = 1);
  // wait_for_held_read blocks until a read is held; release_read lets it go
  // (and any later one armed by hold_read stops again).
  void wait_for_held_read();
  void release_read();
  // calls counts the calls of op made so far (failed ones included).
  int calls(FsOp op) const;
  // drop_unsynced_data simulates a power loss (see the file comment).
  FsResult<void> drop_unsynced_data();

  FsResult<Bytes> read_file(const std::string& path, size_t max_bytes) override;
  FsResult<std::unique_ptr<ReadFile>> open_for_read(const std::string& path) override;
  FsResult<std::unique_ptr<File>> open_for_write(const std::string& path, OpenMode mode) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> sync_dir(const std::string& path) override;
  FsResult<FileInfo> stat(const std::string& path) override;
  FsResult<void> remove(const std::string& path) override;
  FsResult<std::vector<DirEntry>> list_dir(const std::string& path) override;
  FsResult<void> create_dirs(const std::string& path) override;

 private:
  class FaultFile;
  class FaultReadFile;
  struct Tracked {
    uint64_t size = 0;    // highest byte written or present
    uint64_t synced = 0;  // size at the last successful sync
  };
  static constexpr size_t kOps = static_cast<size_t>(FsOp::kSeek) + 1;

  // step counts a call of op and reports the armed fault it hits, if any
  // (0 for none).
  int step(FsOp op) ORV_EXCLUDES(mu_);
  // before_read applies a resize or a hold armed for the read about to be
  // made on the file at path; it is called after step(kRead) counted it.
  void before_read(const std::string& path) ORV_EXCLUDES(mu_);

  FileSystem& base_;
  mutable conc::Mutex mu_;
  std::array<int, kOps> calls_ ORV_GUARDED_BY(mu_){};
  std::array<int, kOps> fail_at_ ORV_GUARDED_BY(mu_){};  // call number to fail, 0 = none
  std::array<int, kOps> fail_code_ ORV_GUARDED_BY(mu_){};
  std::array<int, kOps> crash_at_ ORV_GUARDED_BY(mu_){};  // call number to crash after, 0 = none
  bool crashed_ ORV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Tracked>> tracked_ ORV_GUARDED_BY(mu_);
  int resize_at_ ORV_GUARDED_BY(mu_) = 0;  // read call number, 0 = none
  uint64_t resize_to_ ORV_GUARDED_BY(mu_) = 0;
  int hold_at_ ORV_GUARDED_BY(mu_) = 0;  // read call number, 0 = none
  bool holding_ ORV_GUARDED_BY(mu_) = false;
  uint64_t releases_ ORV_GUARDED_BY(mu_) = 0;
  std::condition_variable_any cv_;
};

}  // namespace orv::fs
