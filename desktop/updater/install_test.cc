/*
 * Runs install_program on real files in a temporary directory and compares the program's bytes and
 * mode with what should be there afterwards. In the failing cases either one kind of file
 * operation is refused by a wrapper around the POSIX file system, or the expected hash belongs to
 * other bytes. A second test starts with a temporary file already in the way.
 */
#include "desktop/updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fault_injection.h"
#include "desktop/updater/testing/signing.h"

namespace orv::desktop::updater {
namespace {

const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new\n";

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type: a
// regular file's 0100755 becomes 0755.
uint32_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstallTest, TheProgramFileIsReplacedWholeOrNotAtAll) {
  struct Case {
    const char* why;
    std::optional<fs::FsOp> fault;
    bool package_changed = false;
    std::optional<std::string> error;
  };
  const std::string prefix = "the update could not be installed: ";
  const std::vector<Case> cases = {
      {"nothing fails", std::nullopt, false, std::nullopt},
      // The test may run as root, where a read-only mode would not stop the
      // create; the double refuses it instead, as an unwritable folder does.
      {"the folder refuses the new file", fs::FsOp::kOpen, false, prefix + "open: Permission denied"},
      {"a write fails", fs::FsOp::kWrite, false, prefix + "write: Permission denied"},
      {"the sync fails", fs::FsOp::kSync, false, prefix + "fsync: Permission denied"},
      {"the rename fails", fs::FsOp::kRename, false, prefix + "rename: Permission denied"},
      {"the package changed after its check", std::nullopt, true,
       prefix + "the downloaded package changed after its signature was checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TempDir dir;
    const std::string program = dir / "orvane";
    const std::string package = dir / "package";
    testing::write_text(program, kOld);
    ::chmod(program.c_str(), 0700);
    testing::write_text(package, kNew);
    // In the changed case the hash is of a text the package never held, so the copy runs to its
    // end and fails at the hash comparison, before the rename.
    const Prehash checked = prehash(as_bytes(c.package_changed ? "what was checked" : kNew));
    fs::FaultInjectingFileSystem files(fs::PosixFileSystem::instance());
    // EACCES is why the expected texts end in "Permission denied"; the word before it names the
    // call that was refused.
    if (c.fault) files.fail_on(*c.fault, EACCES);

    auto installed = install_program(files, package, checked, 1 << 20, program);
    if (!c.error) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(testing::read_text(program), kNew);
      EXPECT_EQ(mode_of(program), 0755u);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), *c.error);
      EXPECT_EQ(testing::read_text(program), kOld);
      // The old file was given 0700, which differs from the installed 0755, so the mode also shows
      // which file is in place.
      EXPECT_EQ(mode_of(program), 0700u);
    }
    // Holds in both outcomes: a successful rename moves the temporary away, and a failure removes
    // it.
    EXPECT_FALSE(std::filesystem::exists(fs::temp_path_for(program)));
  }
}

TEST(InstallTest, AStaleTemporaryFileIsClearedFirst) {
  testing::TempDir dir;
  const std::string program = dir / "orvane";
  const std::string package = dir / "package";
  testing::write_text(program, kOld);
  testing::write_text(package, kNew);
  // The temporary is created exclusively, so this leftover would make the install fail if it were
  // not removed first.
  testing::write_text(fs::temp_path_for(program), "left by an interrupted install");
  ASSERT_TRUE(install_program(fs::PosixFileSystem::instance(), package, prehash(as_bytes(kNew)), 1 << 20, program));
  EXPECT_EQ(testing::read_text(program), kNew);
}

}  // namespace
}  // namespace orv::desktop::updater
