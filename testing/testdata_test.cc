#include "testing/testdata.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace orv::testing {
namespace {

// A vector file that is not there must fail the test that wanted it and say
// which file, rather than leave a loop over its cases with nothing to run.
void read_missing_json() {
  try {
    (void)read_json("no-such-folder/vectors.json");
  } catch (const std::runtime_error&) {
  }
}
void read_missing_file() {
  try {
    (void)read_file(testdata_path("no-such-folder/vectors.txt"));
  } catch (const std::runtime_error&) {
  }
}

TEST(TestdataTest, MissingFileFailsNamingIt) {
  EXPECT_NONFATAL_FAILURE(read_missing_json(), "no-such-folder/vectors.json");
  EXPECT_NONFATAL_FAILURE(read_missing_file(), "no-such-folder/vectors.txt");
  EXPECT_THROW((void)read_json("no-such-folder/vectors.json"), std::runtime_error) << "the test stops there";
}

TEST(TestdataTest, FolderIsTheConfiguredOneAndHoldsTheVectors) {
  EXPECT_TRUE(std::filesystem::is_regular_file(testdata_path("README.md"))) << testdata_dir();
  EXPECT_EQ(testdata_path("a/b.json"), testdata_dir() + "/a/b.json");
}

}  // namespace
}  // namespace orv::testing
