#include "testing/testdata.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace orv::testing {
namespace {

// A vector file that is not there must fail the test that wanted it, say
// which file, and end the test there, rather than leave a loop over its cases
// with nothing to run.
bool g_threw = false;
void read_missing_json() {
  g_threw = false;
  try {
    (void)read_json("no-such-folder/vectors.json");
  } catch (const std::runtime_error&) {
    g_threw = true;
  }
}
void read_missing_file() {
  g_threw = false;
  try {
    (void)read_file(testdata_path("no-such-folder/vectors.txt"));
  } catch (const std::runtime_error&) {
    g_threw = true;
  }
}

TEST(TestdataTest, MissingFileFailsNamingIt) {
  EXPECT_NONFATAL_FAILURE(read_missing_json(), "no-such-folder/vectors.json");
  EXPECT_TRUE(g_threw) << "the test stops at the missing file";
  EXPECT_NONFATAL_FAILURE(read_missing_file(), "no-such-folder/vectors.txt");
  EXPECT_TRUE(g_threw) << "the test stops at the missing file";
}

TEST(TestdataTest, FolderIsTheConfiguredOneAndHoldsTheVectors) {
  EXPECT_TRUE(std::filesystem::is_regular_file(testdata_path("README.md"))) << testdata_dir();
  EXPECT_EQ(testdata_path("a/b.json"), testdata_dir() + "/a/b.json");
}

}  // namespace
}  // namespace orv::testing
