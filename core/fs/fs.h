// FileSystem: the small POSIX file layer under the vault, the sealed files
// and the database folder.
//
// Every operation the upper layers need goes through one interface so that
// tests can put a double underneath (FaultInjectingFileSystem, in
// fault_injection.h) that fails a chosen step or drops data that was never
// synced. Errors are values (FsError) that keep the operation and errno.
//
// Rules every implementation keeps:
// - Writes never follow a symbolic link in the last path component: files are
//   opened for writing with O_NOFOLLOW, and new files are created with
//   O_CREAT|O_EXCL, so a link planted at the path makes the open fail instead
//   of redirecting the write.
// - New files are created mode 0600 and new folders mode 0700 (the process
//   umask can only narrow these); only a file asked for as executable is
//   0755.
// - Metadata and listings never follow links (lstat semantics).
//
// Thread contract: PosixFileSystem keeps no state and is safe for concurrent
// use; a File handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::fs {

// FsOp names the step that failed; fault injection selects steps by it.
enum class FsOp : uint8_t {
  kOpen,     // opening or creating a file
  kRead,     // reading a file's bytes
  kWrite,    // writing bytes (sequential or positional)
  kSync,     // fsync of a file
  kClose,    // closing a written file (late write-back errors surface here)
  kRename,   // rename over a target
  kSyncDir,  // fsync of a folder
  kStat,     // lstat
  kRemove,   // unlink
  kList,     // reading a folder's entries
  kMkdir,    // creating a folder
  kSeek,     // moving a read position
};

const char* op_name(FsOp op);

// FsError is a failed step and the errno it reported. code is never 0.
struct FsError {
  FsOp op = FsOp::kOpen;
  int code = 0;

  // not_found: the file or a folder on its path is absent (ENOENT).
  bool not_found() const;
  // not_regular_file: open_for_read refused the path because it names a
  // symbolic link ({kOpen, ELOOP}) or something other than a regular file
  // ({kStat, EINVAL}): a folder, a FIFO, a device or a socket.
  bool not_regular_file() const;
  // to_string renders "rename: No such file or directory" for messages.
  std::string to_string() const;
  bool operator==(const FsError&) const = default;
};

template <typename T>
using FsResult = Result<T, FsError>;

// FileInfo is what lstat tells; a symbolic link is reported as itself.
struct FileInfo {
  bool exists = false;
  bool regular = false;    // a regular file (not a link, folder or device)
  bool directory = false;
  bool symlink = false;
  uint64_t size = 0;       // bytes, for a regular file
  uint32_t mode = 0;       // permission bits (st_mode & 07777)
  bool operator==(const FileInfo&) const = default;
};

enum class EntryType : uint8_t { kRegular, kDirectory, kSymlink, kOther };

// DirEntry is one name in a folder listing (never "." or "..").
struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  bool operator==(const DirEntry&) const = default;
};

// OpenMode selects how open_for_write treats what is at the path. Neither
// mode truncates and neither follows a symbolic link.
enum class OpenMode : uint8_t {
  kCreateNew,  // create a new file (0600); fails with EEXIST if anything is there
  kExisting,   // open an existing file; fails with ENOENT if absent
  // kCreateNewExecutable: as kCreateNew, but mode 0755 whatever the umask,
  // for a program file that replaces the running one.
  kCreateNewExecutable,
};

// File is an open, writable file. Destroying it closes it without reporting
// errors; call close() to see them.
class File {
 public:
  virtual ~File() = default;
  // write_all writes every byte at the current position.
  virtual FsResult<void> write_all(ByteView data) = 0;
  // write_at writes every byte at offset without moving the position.
  virtual FsResult<void> write_at(uint64_t offset, ByteView data) = 0;
  // sync flushes the file's data and metadata to the disk.
  virtual FsResult<void> sync() = 0;
  // close closes the handle; later calls do nothing and succeed.
  virtual FsResult<void> close() = 0;
};

// ReadFile is an open regular file for reading. Destroying it closes it.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // read reads at most out.size() bytes at the current position and says
  // how many it read; 0 is the end of the file. An interrupted read is
  // retried, never reported.
  virtual FsResult<size_t> read(std::span<uint8_t> out) = 0;
  // seek moves the position to offset from the start.
  virtual FsResult<void> seek(uint64_t offset) = 0;
  // size is the file's length now, from the open handle (a file renamed or
  // replaced at its path since the open is not looked at again).
  virtual FsResult<uint64_t> size() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // read_file reads the whole file at path, reading at most max_bytes + 1
  // bytes, so a huge or endless file (a link to a device, say) costs no more
  // than the cap. A file longer than max_bytes is {kRead, EFBIG}. Reading
  // follows a link: it cannot change anything, and the cap bounds its cost.
  virtual FsResult<Bytes> read_file(const std::string& path, size_t max_bytes) = 0;
  // open_for_read opens the regular file at path for reading, letting
  // others keep reading, writing and deleting it. A symbolic link in the
  // last component is refused ({kOpen, ELOOP}) rather than followed, and the
  // open never waits: a FIFO with no writer, a device or a folder opens
  // without blocking and is then refused by the handle's own metadata
  // ({kStat, EINVAL}), so what is read is what was checked.
  virtual FsResult<std::unique_ptr<ReadFile>> open_for_read(const std::string& path) = 0;
  // open_for_write opens path for writing as mode says (see OpenMode).
  virtual FsResult<std::unique_ptr<File>> open_for_write(const std::string& path, OpenMode mode) = 0;
  // rename moves from over to, replacing a file at to atomically. A link at
  // to is replaced, never followed.
  virtual FsResult<void> rename(const std::string& from, const std::string& to) = 0;
  // sync_dir flushes a folder's entries (a rename's effect) to the disk.
  virtual FsResult<void> sync_dir(const std::string& path) = 0;
  // stat reports path without following a link. An absent path is success
  // with exists == false; other failures (EACCES, ENOTDIR) are errors.
  virtual FsResult<FileInfo> stat(const std::string& path) = 0;
  // remove unlinks a file or a link (never what the link points to). An
  // absent path is {kRemove, ENOENT}.
  virtual FsResult<void> remove(const std::string& path) = 0;
  // list_dir lists a folder's entries in no particular order, typed without
  // following links.
  virtual FsResult<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  // create_dirs creates path and any missing parents, each new one mode 0700.
  // Existing folders are kept as they are; a non-folder on the way is an error.
  virtual FsResult<void> create_dirs(const std::string& path) = 0;
};

// PosixFileSystem is the real file system.
class PosixFileSystem final : public FileSystem {
 public:
  FsResult<Bytes> read_file(const std::string& path, size_t max_bytes) override;
  FsResult<std::unique_ptr<ReadFile>> open_for_read(const std::string& path) override;
  FsResult<std::unique_ptr<File>> open_for_write(const std::string& path, OpenMode mode) override;
  FsResult<void> rename(const std::string& from, const std::string& to) override;
  FsResult<void> sync_dir(const std::string& path) override;
  FsResult<FileInfo> stat(const std::string& path) override;
  FsResult<void> remove(const std::string& path) override;
  FsResult<std::vector<DirEntry>> list_dir(const std::string& path) override;
  FsResult<void> create_dirs(const std::string& path) override;

  // instance is a process-wide real file system.
  static PosixFileSystem& instance();
};

// temp_path_for is the sibling an atomic write goes through: the target with
// ".tmp" appended ("vault.bin" -> "vault.bin.tmp").
std::string temp_path_for(std::string_view path);

// parent_dir is the folder holding path ("." for a bare name).
std::string parent_dir(std::string_view path);

// write_file_atomic replaces the file at path with data so that a failure or
// a crash at any moment leaves either the old contents or the new ones:
//   1. remove a stale temporary sibling (a link there is removed, not followed);
//   2. create the sibling with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600;
//   3. write everything, fsync, close;
//   4. rename it over path (a link at path is replaced, not followed);
//   5. fsync the folder.
// A failure in steps 1-4 is returned and the old file is untouched; the
// temporary file is left behind for the next write to clear. A failure of
// step 5 is not reported: the new contents are already in place, and only
// the durability of the rename across a power loss is in doubt, which no
// caller can repair.
FsResult<void> write_file_atomic(FileSystem& fs, const std::string& path, ByteView data);

}  // namespace orv::fs
