/*
 * Finds test vectors under the configured folder and loads them as raw bytes, JSON or decoded hex.
 * A file or parse failure is both recorded with gtest and thrown, while bad hex is only recorded.
 */
#include "testing/testdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ORVANE_TESTDATA_DIR
#error "ORVANE_TESTDATA_DIR must name the test-vector folder (set by CMake)"
#endif

namespace orv::testing {

std::string testdata_dir() { return ORVANE_TESTDATA_DIR; }

std::string testdata_path(std::string_view relative) { return testdata_dir() + "/" + std::string(relative); }

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    // ADD_FAILURE only records the failure and carries on; the throw is what stops the caller.
    ADD_FAILURE() << "missing test file " << path;
    throw std::runtime_error("missing test file " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json read_json(std::string_view relative) {
  const std::string path = testdata_path(relative);
  const std::string text = read_file(path);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "test file " << path << " is not JSON: " << e.what();
    throw std::runtime_error("test file " + path + " is not JSON");
  }
}

Bytes unhex(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in test data: " << hex;
  // After bad hex the caller goes on with empty bytes.
  return b.value_or(Bytes{});
}

}  // namespace orv::testing
