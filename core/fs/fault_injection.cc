/*
 * Passes file operations to a real file system after counting each one and checking it against the
 * armed faults. Most operations begin with step, which returns 0 to go ahead or the error code to
 * report. Written files also share a Tracked record between their handle and the map by path,
 * which is how drop_unsynced_data knows where to cut. Counters, faults and records are guarded by
 * mu_, which step takes itself, so it must not be called with the lock held.
 */
#include "core/fs/fault_injection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace orv::fs {
namespace {
// The value indexes arrays of kOps entries, sized from kSeek, so an FsOp placed after kSeek would
// run past their end.
size_t idx(FsOp op) { return static_cast<size_t>(op); }
Unexpected<FsError> fail(FsOp op, int code) { return Err(FsError{op, code}); }
}  // namespace

// Keeps its own position and sends sequential writes through the same positional path as write_at.
// It refers to the owner directly, so the FaultInjectingFileSystem must outlive its handles.
class FaultInjectingFileSystem::FaultFile final : public File {
 public:
  FaultFile(FaultInjectingFileSystem& owner, std::unique_ptr<File> inner, std::shared_ptr<Tracked> t)
      : owner_(owner), inner_(std::move(inner)), tracked_(std::move(t)) {}

  FsResult<void> write_all(ByteView data) override {
    auto r = write_at_impl(pos_, data);
    // The position moves by what reached the file, even on a torn write.
    pos_ += r.second;
    return std::move(r.first);
  }

  FsResult<void> write_at(uint64_t offset, ByteView data) override {
    return std::move(write_at_impl(offset, data).first);
  }

  FsResult<void> sync() override {
    // An armed fault returns before the real sync, so synced keeps its old value and later data
    // still counts as unsynced.
    if (int code = owner_.step(FsOp::kSync); code != 0) return fail(FsOp::kSync, code);
    ORV_TRY(inner_->sync());
    // Locked only now, so other threads are not blocked during the real sync.
    conc::MutexLock lock(owner_.mu_);
    tracked_->synced = tracked_->size;
    return Ok();
  }

  FsResult<void> close() override {
    // A repeated close succeeds and is not counted as a kClose call.
    if (closed_) return Ok();
    closed_ = true;
    // The handle is gone whatever happens, as with close(2).
    auto r = inner_->close();
    // An armed error takes precedence over the result of the real close.
    if (int code = owner_.step(FsOp::kClose); code != 0) return fail(FsOp::kClose, code);
    return r;
  }

 private:
  // write_at_impl writes at offset through the inner handle's positional
  // write and returns the outcome with the count of bytes that landed.
  std::pair<FsResult<void>, uint64_t> write_at_impl(uint64_t offset, ByteView data) {
    ByteView part = data;
    const int code = owner_.step(FsOp::kWrite);
    // The half is rounded down: of 5 bytes, 2 are written.
    if (code != 0) part = data.first(data.size() / 2);
    if (auto r = inner_->write_at(offset, part); !r) return {std::move(r), 0};
    {
      conc::MutexLock lock(owner_.mu_);
      // Overwriting inside the file must not shrink the recorded size: at size 100, 10 bytes at
      // offset 20 leave 100, while 10 bytes at offset 95 make it 105.
      tracked_->size = std::max(tracked_->size, offset + part.size());
    }
    if (code != 0) return {fail(FsOp::kWrite, code), part.size()};
    return {Ok(), part.size()};
  }

  FaultInjectingFileSystem& owner_;
  std::unique_ptr<File> inner_;
  std::shared_ptr<Tracked> tracked_;
  uint64_t pos_ = 0;
  bool closed_ = false;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& base) : base_(base) {}
FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

void FaultInjectingFileSystem::fail_on(FsOp op, int code, int nth) {
  conc::MutexLock lock(mu_);
  // Stored as an absolute call number: after 3 calls, nth 2 arms call 5. An nth below 1 counts as
  // 1.
  fail_at_[idx(op)] = calls_[idx(op)] + std::max(nth, 1);
  // step uses 0 for "no fault", so a zero code is replaced by EIO.
  fail_code_[idx(op)] = code == 0 ? EIO : code;
}

void FaultInjectingFileSystem::crash_after(FsOp op, int nth) {
  conc::MutexLock lock(mu_);
  crash_at_[idx(op)] = calls_[idx(op)] + std::max(nth, 1);
}

// Leaves the call counts, the tracked sizes and any armed resize or hold as they are.
void FaultInjectingFileSystem::clear_faults() {
  conc::MutexLock lock(mu_);
  fail_at_.fill(0);
  crash_at_.fill(0);
  crashed_ = false;
}

int FaultInjectingFileSystem::calls(FsOp op) const {
  conc::MutexLock lock(mu_);
  return calls_[idx(op)];
}

class FaultInjectingFileSystem::FaultReadFile final : public ReadFile {
 public:
  FaultReadFile(FaultInjectingFileSystem& owner, std::unique_ptr<ReadFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  FsResult<size_t> read(std::span<uint8_t> out) override {
    // step must count the read before before_read compares the count with the armed numbers.
    if (int code = owner_.step(FsOp::kRead); code != 0) return fail(FsOp::kRead, code);
    owner_.before_read(path_);
    return inner_->read(out);
  }
  FsResult<void> seek(uint64_t offset) override {
    if (int code = owner_.step(FsOp::kSeek); code != 0) return fail(FsOp::kSeek, code);
    return inner_->seek(offset);
  }
  FsResult<uint64_t> size() override {
    if (int code = owner_.step(FsOp::kStat); code != 0) return fail(FsOp::kStat, code);
    return inner_->size();
  }

 private:
  FaultInjectingFileSystem& owner_;
  std::unique_ptr<ReadFile> inner_;
  // Kept because the resize works by path with truncate(2), not through the open handle.
  const std::string path_;
};

FsResult<std::unique_ptr<ReadFile>> FaultInjectingFileSystem::open_for_read(const std::string& path) {
  if (int code = step(FsOp::kOpen); code != 0) return fail(FsOp::kOpen, code);
  auto inner = ORV_TRY(base_.open_for_read(path));
  return std::unique_ptr<ReadFile>(std::make_unique<FaultReadFile>(*this, std::move(inner), path));
}

void FaultInjectingFileSystem::resize_before_read(int nth, uint64_t size) {
  conc::MutexLock lock(mu_);
  resize_at_ = calls_[idx(FsOp::kRead)] + std::max(nth, 1);
  resize_to_ = size;
}

void FaultInjectingFileSystem::hold_read(int nth) {
  conc::MutexLock lock(mu_);
  hold_at_ = calls_[idx(FsOp::kRead)] + std::max(nth, 1);
}

void FaultInjectingFileSystem::wait_for_held_read() {
  conc::MutexLock lock(mu_);
  // condition_variable_any releases mu_ while waiting, so the reader can get in and set holding_.
  // If a read is already held, this returns at once.
  cv_.wait(mu_, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return holding_; });
}

void FaultInjectingFileSystem::release_read() {
  conc::MutexLock lock(mu_);
  // A counter instead of a flag: a release made while nothing is held is not saved up for a later
  // hold.
  ++releases_;
  cv_.notify_all();
}

void FaultInjectingFileSystem::before_read(const std::string& path) {
  conc::MutexLock lock(mu_);
  const int n = calls_[idx(FsOp::kRead)];
  // The comparison also accepts a count already past the armed number, as when read_file used up
  // that number without coming here or another thread counted a read in between.
  if (resize_at_ != 0 && resize_at_ <= n) {
    resize_at_ = 0;
    // A failed resize would leave the test asking for a change that never
    // happened; stopping is the honest answer.
    if (::truncate(path.c_str(), static_cast<off_t>(resize_to_)) != 0) std::abort();
  }
  if (hold_at_ != 0 && hold_at_ <= n) {
    hold_at_ = 0;
    // Only a release after this point ends the hold: if releases_ is 2 now, the read waits until
    // it is no longer 2.
    const uint64_t seen = releases_;
    holding_ = true;
    cv_.notify_all();
    cv_.wait(mu_, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return releases_ != seen; });
    holding_ = false;
  }
}

int FaultInjectingFileSystem::step(FsOp op) {
  conc::MutexLock lock(mu_);
  // Counted before any check, so refused calls use up numbers too.
  const int n = ++calls_[idx(op)];
  if (crashed_) return EIO;
  // The crashing call itself returns 0 and goes ahead; failures start with the next step. This
  // check comes first, so a fault armed for the same call does not fire.
  if (crash_at_[idx(op)] == n) {
    crash_at_[idx(op)] = 0;
    crashed_ = true;
    return 0;
  }
  if (fail_at_[idx(op)] != n) return 0;
  // Each armed fault fires once.
  fail_at_[idx(op)] = 0;
  return fail_code_[idx(op)];
}

// A file of 100 bytes last synced at 60 is cut to 60. An error stops the loop, with the files
// handled before it already cut.
FsResult<void> FaultInjectingFileSystem::drop_unsynced_data() {
  conc::MutexLock lock(mu_);
  for (auto& [path, t] : tracked_) {
    if (t->size == t->synced) continue;
    // ENOENT is accepted because a tracked file may have been removed without going through this
    // object.
    if (::truncate(path.c_str(), static_cast<off_t>(t->synced)) != 0 && errno != ENOENT) {
      return fail(FsOp::kWrite, errno);
    }
    t->size = t->synced;
  }
  return Ok();
}

FsResult<Bytes> FaultInjectingFileSystem::read_file(const std::string& path, size_t max_bytes) {
  // A fault armed on kOpen also fails the open of a read.
  if (int code = step(FsOp::kOpen); code != 0) return fail(FsOp::kOpen, code);
  // Counts as both an open and a read, but does not go through before_read, so a resize or hold is
  // not applied here.
  if (int code = step(FsOp::kRead); code != 0) return fail(FsOp::kRead, code);
  return base_.read_file(path, max_bytes);
}

FsResult<std::unique_ptr<File>> FaultInjectingFileSystem::open_for_write(const std::string& path,
                                                                        OpenMode mode) {
  if (int code = step(FsOp::kOpen); code != 0) return fail(FsOp::kOpen, code);
  uint64_t existing = 0;
  if (mode == OpenMode::kExisting) {
    // Asks base_ directly, so this lookup neither counts as a kStat call nor hits a fault armed
    // for one.
    auto info = ORV_TRY(base_.stat(path));
    existing = info.size;
  }
  auto inner = ORV_TRY(base_.open_for_write(path, mode));
  // Content present at opening counts as synced: an existing 50-byte file starts as 50 and 50, and
  // any other mode starts at 0.
  auto t = std::make_shared<Tracked>(Tracked{existing, existing});
  {
    conc::MutexLock lock(mu_);
    tracked_[path] = t;
  }
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(inner), std::move(t)));
}

FsResult<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  if (int code = step(FsOp::kRename); code != 0) return fail(FsOp::kRename, code);
  ORV_TRY(base_.rename(from, to));
  conc::MutexLock lock(mu_);
  auto it = tracked_.find(from);
  if (it != tracked_.end()) {
    // The record itself moves to the new name, so a handle still open on the file goes on updating
    // the right one.
    tracked_[to] = it->second;
    tracked_.erase(it);
  } else {
    // An untracked file has replaced the target. Keeping the target's old record would let
    // drop_unsynced_data cut the new file to the old one's length.
    tracked_.erase(to);
  }
  return Ok();
}

FsResult<void> FaultInjectingFileSystem::sync_dir(const std::string& path) {
  if (int code = step(FsOp::kSyncDir); code != 0) return fail(FsOp::kSyncDir, code);
  return base_.sync_dir(path);
}

FsResult<FileInfo> FaultInjectingFileSystem::stat(const std::string& path) {
  if (int code = step(FsOp::kStat); code != 0) return fail(FsOp::kStat, code);
  return base_.stat(path);
}

FsResult<void> FaultInjectingFileSystem::remove(const std::string& path) {
  if (int code = step(FsOp::kRemove); code != 0) return fail(FsOp::kRemove, code);
  ORV_TRY(base_.remove(path));
  conc::MutexLock lock(mu_);
  // Reached only after the real removal succeeded; on failure the file is still there and stays
  // tracked.
  tracked_.erase(path);
  return Ok();
}

FsResult<std::vector<DirEntry>> FaultInjectingFileSystem::list_dir(const std::string& path) {
  if (int code = step(FsOp::kList); code != 0) return fail(FsOp::kList, code);
  return base_.list_dir(path);
}

// Directories get no tracked record, so drop_unsynced_data leaves them in place.
FsResult<void> FaultInjectingFileSystem::create_dirs(const std::string& path) {
  if (int code = step(FsOp::kMkdir); code != 0) return fail(FsOp::kMkdir, code);
  return base_.create_dirs(path);
}

}  // namespace orv::fs
