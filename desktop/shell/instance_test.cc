#include "desktop/shell/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

TEST(InstanceBusName, OnePerFolder) {
  EXPECT_EQ(instance_bus_name("/h/.local/share/app.orvane.desktop"),
            instance_bus_name("/h/.local/share/app.orvane.desktop"));
  EXPECT_NE(instance_bus_name("/h/.local/share/app.orvane.desktop"),
            instance_bus_name("/g/.local/share/app.orvane.desktop"));
  EXPECT_EQ(instance_bus_name("/x").rfind("app.orvane.desktop.profile_", 0), 0u);
}

}  // namespace
}  // namespace orv::desktop
