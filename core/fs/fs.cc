#include "core/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv::fs {
namespace {

Unexpected<FsError> fail(FsOp op, int code) { return Err(FsError{op, code == 0 ? EIO : code}); }
Unexpected<FsError> fail_errno(FsOp op) { return fail(op, errno); }

// Fd closes a descriptor it owns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class PosixFile final : public File {
 public:
  explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}

  FsResult<void> write_all(ByteView data) override {
    if (!fd_.valid()) return fail(FsOp::kWrite, EBADF);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(FsOp::kWrite);
      }
      if (n == 0) return fail(FsOp::kWrite, EIO);
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  FsResult<void> write_at(uint64_t offset, ByteView data) override {
    if (!fd_.valid()) return fail(FsOp::kWrite, EBADF);
    size_t done = 0;
    while (done < data.size()) {
      const uint64_t at = offset + done;
      if (at > static_cast<uint64_t>(INT64_MAX)) return fail(FsOp::kWrite, EOVERFLOW);
      ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(FsOp::kWrite);
      }
      if (n == 0) return fail(FsOp::kWrite, EIO);
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  FsResult<void> sync() override {
    if (!fd_.valid()) return fail(FsOp::kSync, EBADF);
    if (::fsync(fd_.get()) != 0) return fail_errno(FsOp::kSync);
    return Ok();
  }

  FsResult<void> close() override {
    if (!fd_.valid()) return Ok();
    // The descriptor is gone after close() whatever it returns (Linux), so
    // it is never retried, even on EINTR.
    if (::close(fd_.release()) != 0 && errno != EINTR) return fail_errno(FsOp::kClose);
    return Ok();
  }

 private:
  Fd fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryType::kRegular;
  if (S_ISDIR(m)) return EntryType::kDirectory;
  if (S_ISLNK(m)) return EntryType::kSymlink;
  return EntryType::kOther;
}

}  // namespace

const char* op_name(FsOp op) {
  switch (op) {
    case FsOp::kOpen: return "open";
    case FsOp::kRead: return "read";
    case FsOp::kWrite: return "write";
    case FsOp::kSync: return "fsync";
    case FsOp::kClose: return "close";
    case FsOp::kRename: return "rename";
    case FsOp::kSyncDir: return "fsync folder";
    case FsOp::kStat: return "stat";
    case FsOp::kRemove: return "remove";
    case FsOp::kList: return "list";
    case FsOp::kMkdir: return "mkdir";
    case FsOp::kSeek: return "seek";
  }
  return "?";
}

bool FsError::not_found() const { return code == ENOENT; }

bool FsError::not_regular_file() const {
  return (op == FsOp::kOpen && code == ELOOP) || (op == FsOp::kStat && code == EINVAL);
}

std::string FsError::to_string() const {
  return std::string(op_name(op)) + ": " + std::strerror(code);
}

namespace {

class PosixReadFile final : public ReadFile {
 public:
  explicit PosixReadFile(Fd fd) : fd_(std::move(fd)) {}

  FsResult<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail_errno(FsOp::kRead);
    }
  }

  FsResult<void> seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(FsOp::kSeek, EOVERFLOW);
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(FsOp::kSeek);
    return Ok();
  }

  FsResult<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return fail_errno(FsOp::kStat);
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  Fd fd_;
};

}  // namespace

FsResult<std::unique_ptr<ReadFile>> PosixFileSystem::open_for_read(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last component (ELOOP); O_NONBLOCK
  // keeps a FIFO without a writer from holding the open for ever. What the
  // handle names is then checked through the handle itself, so a path
  // swapped between a check and the open cannot slip another file in.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(FsOp::kOpen);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno(FsOp::kStat);
  if (!S_ISREG(st.st_mode)) return fail(FsOp::kStat, EINVAL);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(FsOp::kOpen);
  return std::unique_ptr<ReadFile>(std::make_unique<PosixReadFile>(std::move(fd)));
}

FsResult<Bytes> PosixFileSystem::read_file(const std::string& path, size_t max_bytes) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(FsOp::kOpen);
  // Read up to max_bytes + 1 so that "exactly the cap" and "over the cap"
  // can be told apart without trusting st_size (pipes, devices, /proc).
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  Bytes out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit));
  }
  uint8_t chunk[16384];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - out.size());
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(FsOp::kRead);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  if (out.size() > max_bytes) return fail(FsOp::kRead, EFBIG);
  return out;
}

FsResult<std::unique_ptr<File>> PosixFileSystem::open_for_write(const std::string& path, OpenMode mode) {
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  const bool create = mode == OpenMode::kCreateNew || mode == OpenMode::kCreateNewExecutable;
  if (create) flags |= O_CREAT | O_EXCL;
  // O_NONBLOCK keeps the open of a fifo planted at the path from waiting for
  // a reader; on regular files it changes nothing.
  if (mode == OpenMode::kExisting) flags |= O_NONBLOCK;
  const mode_t perms = mode == OpenMode::kCreateNewExecutable ? 0755 : 0600;
  Fd fd(open_retrying(path.c_str(), flags, perms));
  if (!fd.valid()) return fail_errno(FsOp::kOpen);
  // A program file must be runnable by the user whatever the umask; the
  // file is new and ours, so setting its mode changes nothing else.
  if (mode == OpenMode::kCreateNewExecutable && ::fchmod(fd.get(), perms) != 0) return fail_errno(FsOp::kOpen);
  if (mode == OpenMode::kExisting) {
    // O_NOFOLLOW refuses a link; a fifo or device must be refused too, since
    // positional writes there mean nothing and a fifo write could block.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_errno(FsOp::kOpen);
    if (!S_ISREG(st.st_mode)) return fail(FsOp::kOpen, EINVAL);
  }
  return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd)));
}

FsResult<void> PosixFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(FsOp::kRename);
  return Ok();
}

FsResult<void> PosixFileSystem::sync_dir(const std::string& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(FsOp::kSyncDir);
  if (::fsync(fd.get()) != 0) return fail_errno(FsOp::kSyncDir);
  return Ok();
}

FsResult<FileInfo> PosixFileSystem::stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileInfo{};
    return fail_errno(FsOp::kStat);
  }
  FileInfo info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.size = info.regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

FsResult<void> PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(FsOp::kRemove);
  return Ok();
}

FsResult<std::vector<DirEntry>> PosixFileSystem::list_dir(const std::string& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(FsOp::kList);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail_errno(FsOp::kList);
  const int dfd = fd.release();  // owned by dir from here on
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return fail_errno(FsOp::kList);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryType::kOther};
    switch (e->d_type) {
      case DT_REG: entry.type = EntryType::kRegular; break;
      case DT_DIR: entry.type = EntryType::kDirectory; break;
      case DT_LNK: entry.type = EntryType::kSymlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not fill d_type; ask without following.
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = type_of_mode(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

FsResult<void> PosixFileSystem::create_dirs(const std::string& path) {
  if (path.empty()) return fail(FsOp::kMkdir, ENOENT);
  // Walk the components left to right; each mkdir that finds the folder
  // already there (EEXIST on a folder) moves on.
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    pos = slash + 1;
    // "" is the root of "/a"; a prefix ending in '/' comes from "a//b".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return fail(FsOp::kMkdir, err);
    struct stat st;
    // Following a link here is deliberate: a folder reached through a link
    // (a data folder moved elsewhere by the user) is still a folder.
    if (::stat(prefix.c_str(), &st) != 0) return fail_errno(FsOp::kMkdir);
    if (!S_ISDIR(st.st_mode)) return fail(FsOp::kMkdir, ENOTDIR);
  }
  return Ok();
}

PosixFileSystem& PosixFileSystem::instance() {
  static PosixFileSystem fs;
  return fs;
}

std::string temp_path_for(std::string_view path) { return std::string(path) + ".tmp"; }

std::string parent_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

FsResult<void> write_file_atomic(FileSystem& fs, const std::string& path, ByteView data) {
  const std::string tmp = temp_path_for(path);
  // A temporary left by an earlier failed write (or a link planted there) is
  // unlinked first; unlink never follows a link, and the O_EXCL create below
  // fails rather than write through anything that reappears in between.
  if (auto removed = fs.remove(tmp); !removed && !removed.error().not_found()) {
    return Err(removed.error());
  }
  auto file = ORV_TRY(fs.open_for_write(tmp, OpenMode::kCreateNew));
  ORV_TRY(file->write_all(data));
  ORV_TRY(file->sync());
  ORV_TRY(file->close());
  ORV_TRY(fs.rename(tmp, path));
  (void)fs.sync_dir(parent_dir(path));
  return Ok();
}

}  // namespace orv::fs
