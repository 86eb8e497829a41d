#include "desktop/bindgen/bindings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orv::desktop::bindgen {
namespace {

// The committed bindings are what the page compiles against; they must be
// exactly what the records' declarations give today.
TEST(PageBindings, CommittedFileMatchesTheGenerator) {
  auto text = page_bindings();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/page/src/generated/bindings.ts";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), *text)
      << "page/src/generated/bindings.ts is stale: rebuild the target page_bindings and commit it";
}

}  // namespace
}  // namespace orv::desktop::bindgen
