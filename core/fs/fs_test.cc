/*
 * Checks the real file system and the atomic write built on it against files in throwaway folders,
 * setting up and inspecting the disk with plain streams and system calls so that the code under
 * test does not vouch for itself. Failures that a real disk rarely gives come from a double
 * wrapped around the real file system: a failed step, lost unsynced data, a crash, a resize or a
 * held read. Faults are armed on the double before the call they should hit. Results are then
 * compared both as returned errors (step and errno) and as what is left on disk.
 */
#include "core/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fs/fault_injection.h"

namespace orv::fs {
namespace {

// TempDir is a fresh folder removed (with everything in it) at the end.
class TempDir {
 public:
  // mkdtemp fills in the six X's inside tmpl itself, which is why path_ is taken from tmpl only
  // after the call. An unset or empty TMPDIR falls back to /tmp.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orv-fs-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Replaces whatever the file held, and follows a link at path. The stream is a temporary, so it is
// flushed and closed by the end of the statement and the next call sees the bytes.
void put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one; use exists() where the
// difference matters. Links are followed.
std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat makes a dangling link count as existing, so a leftover link cannot pass for an absent
// file.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so every TEST_F starts with its own empty folder.
class FsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  PosixFileSystem posix_;
};

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  const std::string target = dir_ / "vault.bin";
  ASSERT_TRUE(write_file_atomic(posix_, target, as_bytes("first")));
  EXPECT_EQ(get(target), "first");
  ASSERT_TRUE(write_file_atomic(posix_, target, as_bytes("second, longer")));
  EXPECT_EQ(get(target), "second, longer");
  EXPECT_FALSE(exists(temp_path_for(target)));
  // The mode is that of the temporary file, since rename moves the file itself over the target.
  EXPECT_EQ(mode_of(target), 0600u);
  // With no bytes the write loop never runs, yet the create, sync and rename still do, so an empty
  // file replaces the old one.
  ASSERT_TRUE(write_file_atomic(posix_, target, {}));
  EXPECT_EQ(get(target), "");
}

// Whatever step fails, the target keeps its old contents whole.
TEST_F(FsTest, AtomicWriteKeepsOldFileWhenAStepFails) {
  struct Case {
    const char* why;
    FsOp op;
    bool tmp_left;  // the failed write leaves its temporary file behind
  } cases[] = {
      {"removing a stale temporary fails", FsOp::kRemove, true},
      {"creating the temporary fails", FsOp::kOpen, false},
      {"a write tears halfway", FsOp::kWrite, true},
      {"fsync fails", FsOp::kSync, true},
      {"close reports a late write-back error", FsOp::kClose, true},
      {"rename fails", FsOp::kRename, true},
  };
  // The cases share one folder, so both files are planted again each time round to undo what the
  // previous case left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string target = dir_ / "state.bin";
    const std::string tmp = temp_path_for(target);
    put(target, "old contents");
    put(tmp, "stale temporary");
    FaultInjectingFileSystem faulty(posix_);
    faulty.fail_on(c.op, ENOSPC);
    auto r = write_file_atomic(faulty, target, as_bytes("new contents that are longer"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (FsError{c.op, ENOSPC}));
    EXPECT_EQ(get(target), "old contents");
    // Only a failed open leaves nothing: the stale file was already removed and no new one was
    // made. When the removal itself fails the stale file stays, and from the write onwards it is
    // the new temporary that stays.
    EXPECT_EQ(exists(tmp), c.tmp_left);
    // The next write, with no fault, clears the leftover and succeeds.
    ASSERT_TRUE(write_file_atomic(faulty, target, as_bytes("recovered")));
    EXPECT_EQ(get(target), "recovered");
    EXPECT_FALSE(exists(tmp));
  }
}

TEST_F(FsTest, AtomicWriteIgnoresAFailedFolderSync) {
  const std::string target = dir_ / "vault.bin";
  put(target, "old");
  FaultInjectingFileSystem faulty(posix_);
  faulty.fail_on(FsOp::kSyncDir, EIO);
  ASSERT_TRUE(write_file_atomic(faulty, target, as_bytes("new")));
  // The count shows that the folder sync was attempted and its failure dropped, not that the step
  // was skipped.
  EXPECT_EQ(faulty.calls(FsOp::kSyncDir), 1);
  EXPECT_EQ(get(target), "new");
}

// After a power loss, an atomic write shows the old or the new file, never a
// short one: the data is synced before the rename makes it visible.
TEST_F(FsTest, AtomicWriteSurvivesDroppedUnsyncedData) {
  const std::string target = dir_ / "vault.bin";
  FaultInjectingFileSystem faulty(posix_);
  ASSERT_TRUE(write_file_atomic(faulty, target, as_bytes("synced contents")));
  ASSERT_TRUE(faulty.drop_unsynced_data());
  // The bytes were synced under the temporary name and are looked up here under the final one.
  EXPECT_EQ(get(target), "synced contents");

  // The double does lose what a careless writer never synced.
  auto file = faulty.open_for_write(dir_ / "careless", OpenMode::kCreateNew);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all(as_bytes("kept")));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->write_all(as_bytes(" lost")));
  ASSERT_TRUE((*file)->close());
  // Closing is not syncing: both writes are visible now, but only the four bytes before sync()
  // outlast the drop below.
  EXPECT_EQ(get(dir_ / "careless"), "kept lost");
  ASSERT_TRUE(faulty.drop_unsynced_data());
  EXPECT_EQ(get(dir_ / "careless"), "kept");
}

// A link planted at the temporary path or at the target never redirects the
// write: the file it points to is untouched and the target ends up a regular
// file of its own.
TEST_F(FsTest, AtomicWriteDoesNotFollowSymlinks) {
  struct Case {
    const char* why;
    bool link_at_tmp;
  } cases[] = {{"link at the temporary path", true}, {"link at the target", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs its own folder, because symlink() fails with EEXIST if the first case's
    // target is still there.
    TempDir d;
    const std::string target = d / "vault.bin";
    const std::string victim = d / "victim";
    put(victim, "precious");
    if (c.link_at_tmp) {
      put(target, "old");
      ASSERT_EQ(::symlink(victim.c_str(), temp_path_for(target).c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    }
    ASSERT_TRUE(write_file_atomic(posix_, target, as_bytes("new")));
    EXPECT_EQ(get(victim), "precious");
    EXPECT_EQ(get(target), "new");
    // get() would read through a link, so only stat, which uses lstat, can show that the target is
    // now a regular file.
    auto info = posix_.stat(target);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_FALSE(exists(temp_path_for(target)));
  }
}

TEST_F(FsTest, OpenForWriteRefusesLinksAndKeepsModes) {
  const std::string victim = dir_ / "victim";
  const std::string link = dir_ / "link";
  put(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  // O_EXCL makes any existing name EEXIST, links included. kExisting has no O_EXCL, so there
  // O_NOFOLLOW refuses the same link with ELOOP.
  auto created = posix_.open_for_write(link, OpenMode::kCreateNew);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), (FsError{FsOp::kOpen, EEXIST}));
  auto existing = posix_.open_for_write(link, OpenMode::kExisting);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), (FsError{FsOp::kOpen, ELOOP}));
  // A create without O_EXCL or O_NOFOLLOW would make the missing file through the dangling link,
  // so its absence is checked as well as the error.
  auto dangling_target = dir_ / "absent";
  ASSERT_EQ(::symlink(dangling_target.c_str(), (dir_ / "dangling").c_str()), 0);
  EXPECT_FALSE(posix_.open_for_write(dir_ / "dangling", OpenMode::kCreateNew));
  EXPECT_FALSE(exists(dangling_target));
  EXPECT_EQ(get(victim), "precious");

  auto missing = posix_.open_for_write(dir_ / "missing", OpenMode::kExisting);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  auto fresh = posix_.open_for_write(dir_ / "fresh", OpenMode::kCreateNew);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->close());
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0600u);

  // A program file is runnable even under a umask that would strip it, and
  // is created exclusively like any other new file.
  const mode_t old_mask = ::umask(077);
  // The mask would cut 0755 down to 0700; the fchmod after the open restores it. The umask belongs
  // to the whole process, so it is put back before an assertion can leave the test early.
  auto program = posix_.open_for_write(dir_ / "program", OpenMode::kCreateNewExecutable);
  ::umask(old_mask);
  ASSERT_TRUE(program);
  ASSERT_TRUE((*program)->close());
  EXPECT_EQ(mode_of(dir_ / "program"), 0755u);
  EXPECT_FALSE(posix_.open_for_write(dir_ / "program", OpenMode::kCreateNewExecutable));
  EXPECT_FALSE(posix_.open_for_write(link, OpenMode::kCreateNewExecutable));
}

TEST_F(FsTest, CreateDirsMakesPrivateFolders) {
  // The doubled and the trailing slash give prefixes ending in '/', which create_dirs skips: it
  // makes "a", "a/b" and "a/b//c", and the last is the same folder as "a/b/c".
  const std::string deep = dir_ / "a/b//c/";
  ASSERT_TRUE(posix_.create_dirs(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a/b/c"), 0700u);
  ASSERT_TRUE(posix_.create_dirs(dir_ / "a/b/c"));  // again: nothing to do

  // An existing folder keeps its own mode.
  ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0750), 0);
  ASSERT_TRUE(posix_.create_dirs(dir_ / "a/d"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0750u);

  put(dir_ / "file", "x");
  // mkdir on "file" gives EEXIST, and the check that follows finds no folder there, so the walk
  // stops before "sub".
  auto blocked = posix_.create_dirs(dir_ / "file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().op, FsOp::kMkdir);
}

TEST_F(FsTest, ReadFileHonoursTheCap) {
  const std::string path = dir_ / "data";
  put(path, std::string(100, 'x'));
  struct Case {
    const char* why;
    size_t cap;
    bool ok;
  } cases[] = {
      {"cap above the size", 1000, true},
      {"cap exactly the size", 100, true},
      {"cap one short", 99, false},
      {"cap zero", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // read_file tries for one byte more than the cap. With cap 99 it gets 100 bytes and refuses;
    // with cap 100 it asks for 101, gets 100 and then the end of the file, and accepts.
    auto r = posix_.read_file(path, c.cap);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), 100u);
    } else {
      EXPECT_EQ(r.error(), (FsError{FsOp::kRead, EFBIG}));
    }
  }
  // A source with no end costs no more than the cap.
  auto endless = posix_.read_file("/dev/zero", 4096);
  // The loop stops at 4097 bytes, one over the cap, which is enough to know the source is too
  // long.
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), (FsError{FsOp::kRead, EFBIG}));

  auto missing = posix_.read_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().to_string(), "open: No such file or directory");
}

TEST_F(FsTest, PositionalWritesOverwriteInPlace) {
  const std::string path = dir_ / "secret";
  put(path, "abcdefghij");
  auto f = posix_.open_for_write(path, OpenMode::kExisting);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write_at(0, as_bytes("00")));
  // Two bytes at offset 8 end exactly at the old length of 10, so the file does not grow.
  ASSERT_TRUE((*f)->write_at(8, as_bytes("99")));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE((*f)->close());
  EXPECT_EQ(get(path), "00cdefgh99");  // nothing truncated, nothing appended

  // A fifo is not a file to shred, and opening one must not hang waiting
  // for a reader.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = posix_.open_for_write(dir_ / "fifo", OpenMode::kExisting);
  ASSERT_FALSE(fifo);
  // Only the step is compared. With no reader the non-blocking open itself fails; with one, the
  // regular-file check would refuse the fifo, also as kOpen.
  EXPECT_EQ(fifo.error().op, FsOp::kOpen);
}

TEST_F(FsTest, StatRemoveAndListDoNotFollowLinks) {
  put(dir_ / "file", "12345");
  ASSERT_TRUE(posix_.create_dirs(dir_ / "sub"));
  ASSERT_EQ(::symlink((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);

  auto file = posix_.stat(dir_ / "file");
  ASSERT_TRUE(file);
  // The fields are, in order, exists, regular, directory, symlink, size and mode. The mode is
  // looked up because put() creates files under whatever umask is in force.
  EXPECT_EQ(*file, (FileInfo{true, true, false, false, 5, mode_of(dir_ / "file")}));
  auto link = posix_.stat(dir_ / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->exists && link->symlink && !link->regular);
  auto missing = posix_.stat(dir_ / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  // A path that goes through a regular file is ENOTDIR, which stat reports as an error; only
  // ENOENT becomes success with exists false.
  auto through_file = posix_.stat(dir_ / "file/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), (FsError{FsOp::kStat, ENOTDIR}));

  auto listed = posix_.list_dir(dir_.path());
  ASSERT_TRUE(listed);
  // readdir promises no order, so the entries are sorted before they are compared.
  std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(*listed, (std::vector<DirEntry>{{"file", EntryType::kRegular},
                                            {"link", EntryType::kSymlink},
                                            {"sub", EntryType::kDirectory}}));
  auto not_dir = posix_.list_dir(dir_ / "missing");
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().not_found());

  ASSERT_TRUE(posix_.remove(dir_ / "link"));
  EXPECT_EQ(get(dir_ / "file"), "12345");
  // Unlike stat, remove treats an absent path as an error, which is why write_file_atomic has to
  // let not_found through.
  auto again = posix_.remove(dir_ / "link");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found());
}

TEST_F(FsTest, FaultsHitTheChosenCallOnly) {
  FaultInjectingFileSystem faulty(posix_);
  faulty.fail_on(FsOp::kStat, EACCES, 2);
  // Nothing exists at "a", but stat counts absence as success, so a false result here can only
  // come from the fault.
  EXPECT_TRUE(faulty.stat(dir_ / "a"));
  auto second = faulty.stat(dir_ / "a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (FsError{FsOp::kStat, EACCES}));
  EXPECT_TRUE(faulty.stat(dir_ / "a"));
  // The failed call is counted too.
  EXPECT_EQ(faulty.calls(FsOp::kStat), 3);

  faulty.fail_on(FsOp::kList);
  faulty.clear_faults();
  EXPECT_TRUE(faulty.list_dir(dir_.path()));
}

TEST_F(FsTest, ACrashLetsTheChosenCallThroughAndStopsEverythingAfter) {
  FaultInjectingFileSystem faulty(posix_);
  // Each atomic write renames once, so the crash falls right after the rename of "two". The folder
  // sync that follows is past that point, but its result is discarded and the write still
  // succeeds.
  faulty.crash_after(FsOp::kRename, 2);
  ASSERT_TRUE(write_file_atomic(faulty, dir_ / "one", as_bytes(std::string_view("1"))));
  ASSERT_TRUE(write_file_atomic(faulty, dir_ / "two", as_bytes(std::string_view("2"))))
      << "the second rename itself goes through";
  EXPECT_EQ(get(dir_ / "two"), "2");
  // Dead: nothing else reaches the disk, whatever the step.
  EXPECT_FALSE(write_file_atomic(faulty, dir_ / "three", as_bytes(std::string_view("3"))));
  EXPECT_FALSE(faulty.remove(dir_ / "one"));
  EXPECT_FALSE(faulty.stat(dir_ / "one"));
  EXPECT_FALSE(exists(dir_ / "three"));
  // exists() asks the system directly, so it sees the disk even while the double refuses every
  // call.
  EXPECT_TRUE(exists(dir_ / "one"));

  faulty.clear_faults();  // the restart
  EXPECT_TRUE(faulty.remove(dir_ / "one"));
}

}  // namespace
}  // namespace orv::fs

namespace orv::fs {
namespace {

// Reads from the current position and leaves it at the end, so callers seek before reading again.
// The three-byte buffer forces several reads: "hello world" arrives as 3, 3, 3 and 2 bytes, then
// 0.
std::string read_all(ReadFile& f) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto n = f.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(OpenForRead, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  put(dir / "file", "hello");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // A FIFO nobody writes to: a blocking open would never return.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool not_regular;
    // Zero can mark success because an FsError never carries code 0.
    int code;  // 0: opened
    const char* why;
  };
  const Case cases[] = {
      {"file", false, 0, "a regular file"},
      {"link", true, ELOOP, "a link to a regular file is refused, not followed"},
      {"folder", true, EINVAL, "a folder"},
      {"fifo", true, EINVAL, "a FIFO, without hanging"},
      {"absent", false, ENOENT, "nothing there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto f = PosixFileSystem::instance().open_for_read(dir / c.name);
    if (c.code == 0) {
      ASSERT_TRUE(f.has_value());
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code, c.code);
    // An absent file also fails in the open step, but with ENOENT, so it must not be reported as a
    // non-regular file.
    EXPECT_EQ(f.error().not_regular_file(), c.not_regular);
  }
}

TEST(OpenForRead, ReadsSeeksAndMeasures) {
  TempDir dir;
  put(dir / "file", "hello world");
  auto f = PosixFileSystem::instance().open_for_read(dir / "file");
  ASSERT_TRUE(f.has_value());
  // Measuring uses fstat and does not move the position, so the read below still starts at the
  // first byte.
  EXPECT_EQ(*(*f)->size(), 11u);
  EXPECT_EQ(read_all(**f), "hello world");
  ASSERT_TRUE((*f)->seek(6).has_value());
  EXPECT_EQ(read_all(**f), "world");
  // Others may delete the file while it is open; the handle still reads.
  ASSERT_EQ(::unlink((dir / "file").c_str()), 0);
  // unlink removes only the name; the contents last until the open descriptor is closed.
  ASSERT_TRUE((*f)->seek(0).has_value());
  EXPECT_EQ(read_all(**f), "hello world");
}

TEST(OpenForRead, FaultDoubleFailsResizesAndHolds) {
  TempDir dir;
  put(dir / "file", "0123456789");
  FaultInjectingFileSystem faults(PosixFileSystem::instance());

  auto f = faults.open_for_read(dir / "file");
  ASSERT_TRUE(f.has_value());
  // The count starts here: the first read passes and the second fails.
  faults.fail_on(FsOp::kRead, EIO, 2);
  uint8_t buf[4];
  EXPECT_TRUE((*f)->read(buf).has_value());
  auto failed = (*f)->read(buf);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (FsError{FsOp::kRead, EIO}));

  ASSERT_TRUE((*f)->seek(0).has_value());
  // The file is cut to three bytes just before the next read and stays that way, so growing it to
  // five below gives "012" and two zero bytes, not the old "34".
  faults.resize_before_read(1, 3);
  EXPECT_EQ(read_all(**f), "012");
  faults.resize_before_read(1, 5);  // grows with zeros
  ASSERT_TRUE((*f)->seek(0).has_value());
  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  EXPECT_EQ(read_all(**f), std::string("012\0\0", 5));

  ASSERT_TRUE((*f)->seek(0).has_value());
  faults.hold_read(1);
  std::string got;
  // got is assigned only when read_all returns, which cannot happen while the read is held. That
  // lets this thread look at it before the release, and after that only once join() has returned.
  std::thread reader([&] { got = read_all(**f); });
  faults.wait_for_held_read();
  EXPECT_TRUE(got.empty());
  faults.release_read();
  reader.join();
  EXPECT_EQ(got, std::string("012\0\0", 5));
}

}  // namespace
}  // namespace orv::fs
