#include "desktop/shell/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace orv::desktop {
namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/share/app.orvane.desktop";
    ::unsetenv(kInstanceFdVariable);
  }
  void TearDown() override {
    ::unsetenv(kInstanceFdVariable);
    std::filesystem::remove_all(root_);
  }
  // claim answers "ours", "held" or the error, the way a second launch
  // would see it. Each claim opens the file anew, so two claims in one
  // process contend exactly as two processes do.
  std::string claim(std::optional<InstanceLock>* keep = nullptr) {
    auto got = claim_instance(dir_);
    if (!got.has_value()) return "error: " + got.error();
    if (!got.value().has_value()) return "held";
    if (keep != nullptr) *keep = std::move(got.value());
    return "ours";
  }
  std::string root_;
  std::string dir_;
};

TEST_F(InstanceTest, OneHolderAtATime) {
  std::optional<InstanceLock> first;
  ASSERT_EQ(claim(&first), "ours");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the made folder is the user's alone";

  struct Case {
    const char* why;
    bool release_first;
    std::string want;
  };
  const Case cases[] = {
      {"a second launch while the first runs", false, "held"},
      {"and again: a refused claim changes nothing", false, "held"},
      {"after the first has ended", true, "ours"},
  };
  std::optional<InstanceLock> later;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.release_first) first.reset();
    EXPECT_EQ(claim(&later), c.want);
  }
}

TEST_F(InstanceTest, HandedOverLock) {
  std::optional<InstanceLock> held;
  ASSERT_EQ(claim(&held), "ours");
  const std::string other = root_ + "/other";
  const int stranger = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(stranger, 0);
  struct Case {
    const char* why;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      // A copy of the holder's descriptor shares its open file, as the
      // restarted program's inherited one does.
      {"the holder's own open lock file passes on", std::to_string(::dup(held->fd())), "ours"},
      {"an open file that is not the lock file", std::to_string(stranger), "held"},
      {"a descriptor that is not open", "9999", "held"},
      {"not a number", "3x", "held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::setenv(kInstanceFdVariable, c.value.c_str(), 1);
    std::optional<InstanceLock> got;
    EXPECT_EQ(claim(&got), c.want);
    EXPECT_EQ(std::getenv(kInstanceFdVariable), nullptr) << "the variable is not passed further";
  }
  ::close(stranger);
}

// A launch that found the lock held by a program that did not answer waits
// for it. No case here depends on how long anything takes: a wait that
// must succeed has a bound no test run reaches, and one that must give up
// has none at all.
TEST_F(InstanceTest, AwaitingTheLock) {
  constexpr auto kForever = std::chrono::hours(1);
  auto outcome = [](Result<std::optional<InstanceLock>, std::string> got, std::optional<InstanceLock>* keep) {
    if (!got.has_value()) return "error: " + got.error();
    if (!got.value().has_value()) return std::string("held");
    if (keep != nullptr) *keep = std::move(got.value());
    return std::string("ours");
  };
  std::optional<InstanceLock> first;
  ASSERT_EQ(claim(&first), "ours");

  // Given up at once while the holder runs on.
  EXPECT_EQ(outcome(await_instance(dir_, std::chrono::milliseconds(0)), nullptr), "held");

  // Taken as soon as the holder ends. The abandoned wait above is queued
  // for the lock too and may win it first; it lets it go again, so this
  // wait still gets it.
  auto waiting = std::async(std::launch::async, [&] {
    std::optional<InstanceLock> got;
    std::string text = outcome(await_instance(dir_, kForever), &got);
    return std::make_pair(text, std::move(got));
  });
  first.reset();
  auto [text, second] = waiting.get();
  EXPECT_EQ(text, "ours");
  EXPECT_EQ(claim(), "held") << "the waiter holds the lock now";
  second.reset();
  EXPECT_EQ(outcome(await_instance(dir_, kForever), nullptr), "ours") << "and let it go with its lock";

  EXPECT_EQ(outcome(await_instance(root_ + "/missing", kForever), nullptr).rfind("error: cannot open ", 0), 0u);
}

TEST_F(InstanceTest, OneBusNamePerFolderHoweverItIsSpelled) {
  std::optional<InstanceLock> held;
  ASSERT_EQ(claim(&held), "ours");
  const std::string other = root_ + "/other/app.orvane.desktop";
  ASSERT_TRUE(claim_instance(other).has_value());
  ASSERT_EQ(::symlink((root_ + "/share").c_str(), (root_ + "/link").c_str()), 0);
  auto name = [](const std::string& dir) {
    auto got = instance_bus_name(dir);
    return got ? got.value() : "error: " + got.error();
  };
  const std::string mine = name(dir_);
  ASSERT_EQ(mine.rfind("app.orvane.desktop.profile_", 0), 0u) << mine;
  struct Case {
    const char* why;
    std::string dir;
    bool same;
  };
  const Case cases[] = {
      {"a doubled slash", root_ + "/share//app.orvane.desktop", true},
      {"a trailing slash", dir_ + "/", true},
      {"a dot element", root_ + "/share/./app.orvane.desktop", true},
      {"through a symbolic link", root_ + "/link/app.orvane.desktop", true},
      {"another data folder", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(name(c.dir) == mine, c.same) << name(c.dir);
  }
  EXPECT_EQ(name(root_ + "/missing").rfind("error: cannot look at " + root_ + "/missing/instance.lock", 0), 0u);
}

}  // namespace
}  // namespace orv::desktop
