#include "desktop/updater/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/fs/fs.h"
#include "desktop/updater/install.h"
#include "desktop/updater/testing/signing.h"

namespace orv::desktop::updater {
namespace {

TEST(RestartTest, StartupInfoIsThisProcess) {
  auto info = read_startup_info();
  ASSERT_TRUE(info) << info.error();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(info->program, std::string(self, static_cast<size_t>(n)));
  ASSERT_FALSE(info->args.empty());
}

// The harness stands for the running program: its start-up path is read
// before an install replaces the file there, and the restart must run the
// bytes at that path afterwards, with the original arguments.
TEST(RestartTest, TheRestartRunsTheBytesNowAtTheStartupPath) {
  testing::TempDir dir;
  const std::string program = dir / "orvane";
  testing::write_text(program, "#!/bin/sh\necho old \"$@\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const StartupInfo info{program, {program, "--flag", "two words"}, -1, ""};

  const std::string package = dir / "package";
  const std::string fresh = "#!/bin/sh\necho new \"$@\"\n";
  testing::write_text(package, fresh);
  ASSERT_TRUE(install_program(fs::PosixFileSystem::instance(), package, prehash(as_bytes(fresh)), 1 << 20, program));

  // The started program writes to a pipe; reading it to its end waits for
  // the program without any clock.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int saved_stdout = ::dup(1);
  ASSERT_EQ(::dup2(out[1], 1), 1);
  ::close(out[1]);
  bool locked = false;
  int exit_code = -1;
  pid_t started = 0;
  RestartSeams seams;
  seams.lock = [&] { locked = true; };
  seams.exit = [&](int code, pid_t pid) {
    exit_code = code;
    started = pid;
  };
  auto restarted = restart(info, seams);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ASSERT_TRUE(restarted) << restarted.error();
  std::string printed;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(started, &status, 0), started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(printed, "new --flag two words\n");
}

TEST(RestartTest, AProgramThatCannotStartIsAFailureAndThisProcessGoesOn) {
  testing::TempDir dir;
  bool exited = false;
  RestartSeams seams;
  seams.exit = [&](int, pid_t) { exited = true; };
  auto restarted = restart(StartupInfo{dir / "missing", {"orvane"}, -1, ""}, seams);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "the updated program could not be started: No such file or directory");
  EXPECT_FALSE(exited);
}

}  // namespace
}  // namespace orv::desktop::updater
