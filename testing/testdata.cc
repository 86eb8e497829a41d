#include "testing/testdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orv::testing {

std::string testdata_path(std::string_view relative) {
#ifdef ORVANE_TESTDATA_DIR
  std::string base = ORVANE_TESTDATA_DIR;
#else
  std::string base = "../shared/testdata";
#endif
  return base + "/" + std::string(relative);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json read_json(std::string_view relative) {
  return nlohmann::json::parse(read_file(testdata_path(relative)));
}

Bytes unhex(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in test data: " << hex;
  return b.value_or(Bytes{});
}

}  // namespace orv::testing
