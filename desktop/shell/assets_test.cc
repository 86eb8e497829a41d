#include "desktop/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace orv::desktop {
namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> compress(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Every file of the page's build comes back out of the executable's table
// byte for byte, and the table holds nothing the build did not make.
TEST(PageAssets, EveryDistFileRoundTrips) {
  const std::filesystem::path dist = ORVANE_PAGE_DIST_DIR;
  AssetService assets(PageAssets());
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    const std::string path = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    SCOPED_TRACE(path);
    on_disk.insert(path);
    auto got = assets.get(path);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(*got.value(), read_bytes(e.path()));
  }
  std::set<std::string> in_table;
  for (const AssetEntry& e : assets.iterate()) in_table.insert(std::string(e.path));
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(on_disk.count("/index.html"));
}

// Nothing stands between a launch and its first screen: the document and
// every file it names (its script, its style sheet, the fonts it preloads)
// are stored as they are, while the rest of the script stays compressed.
TEST(PageAssets, DocumentAndItsFilesStoredAsTheyAre) {
  AssetService assets(PageAssets());
  auto doc = assets.get("/index.html");
  ASSERT_TRUE(doc.has_value() && doc.value().has_value());
  const std::string html = text_of(*doc.value());
  size_t named = 0;
  size_t compressed_scripts = 0;
  for (const AssetEntry& e : assets.iterate()) {
    const bool in_document = e.path == "/index.html" || html.find("\"" + std::string(e.path) + "\"") != std::string::npos;
    SCOPED_TRACE(std::string(e.path));
    if (in_document) {
      ++named;
      EXPECT_FALSE(e.compressed);
    } else if (e.path.ends_with(".js") && e.length > 100000) {
      ++compressed_scripts;
      EXPECT_TRUE(e.compressed);
    }
  }
  // The document, its script, its style sheet and two fonts.
  EXPECT_EQ(named, 5u);
  // The app shell's chunk, fetched only once the user starts.
  EXPECT_EQ(compressed_scripts, 1u);
}

// The document is the fixed skeleton: no inline script or style, one
// module script and one style sheet from the page's own assets.
TEST(PageAssets, IndexDocument) {
  AssetService assets(PageAssets());
  auto got = serve_asset(assets, "/index.html");
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::string html = text_of(got.value().body);
  EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u) << html;
  EXPECT_NE(html.find("<title>Orvane</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("modulepreload"), std::string::npos);
}

class ServeAsset : public ::testing::Test {
 protected:
  const std::string index_ = "<!doctype html><title>t</title>";
  const std::string script_ = "console.log(1)";
  const std::string nested_ = "<!doctype html><p>nested";
  const std::vector<uint8_t> index_z_ = compress(index_);
  const std::vector<uint8_t> script_z_ = compress(script_);
  const std::vector<uint8_t> nested_z_ = compress(nested_);
  const AssetEntry table_[3] = {
      {"/index.html", index_z_, index_.size()},
      {"/assets/app.js", script_z_, script_.size()},
      {"/docs/index.html", nested_z_, nested_.size()},
  };
  AssetService assets_{table_};
};

TEST_F(ServeAsset, LookupOrder) {
  struct Case {
    const char* why;
    const char* path;
    const char* want_path;
    const char* want_mime;
  };
  const Case cases[] = {
      {"exact", "/assets/app.js", "/assets/app.js", "text/javascript"},
      {"the root is the document", "/", "/index.html", "text/html"},
      {"unknown falls back to the document", "/no/such.js", "/index.html", "text/html"},
      {"a folder's own document", "/docs", "/docs/index.html", "text/html"},
      {"a folder with its slash", "/docs/", "/docs/index.html", "text/html"},
      {"lookups are exact, not by case", "/ASSETS/app.js", "/index.html", "text/html"},
      {"no prefix matching", "/assets/app.j", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = serve_asset(assets_, c.path);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got.value().path, c.want_path);
    EXPECT_EQ(got.value().mime_type, c.want_mime);
  }
}

// The policy travels with documents only; a script carries none.
TEST_F(ServeAsset, PolicyOnlyOnHtml) {
  auto doc = serve_asset(assets_, "/");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc.value().csp.has_value());
  EXPECT_EQ(*doc.value().csp,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; connect-src ipc: "
            "http://ipc.localhost; font-src 'self'");
  EXPECT_EQ(doc.value().csp->size(), 120u);
  EXPECT_EQ(text_of(doc.value().body), index_);
  auto script = serve_asset(assets_, "/assets/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_FALSE(script.value().csp.has_value());
  EXPECT_EQ(text_of(script.value().body), script_);
}

// A stored stream that does not decompress to its entry is an error, never
// the document in its place. (Brotli carries no checksum, so a changed byte
// is caught only when it breaks the stream or its length.)
TEST_F(ServeAsset, CorruptedEntryIsAnError) {
  const std::vector<uint8_t> not_brotli(32, 0xff);
  std::vector<uint8_t> truncated(script_z_.begin(), script_z_.end() - 1);
  std::vector<uint8_t> trailing = script_z_;
  trailing.push_back(0);
  struct Case {
    const char* why;
    std::vector<uint8_t> stored;
    size_t length;
  };
  const Case cases[] = {
      {"not a Brotli stream", not_brotli, script_.size()},
      {"another file's stream", index_z_, script_.size()},
      {"a truncated stream", truncated, script_.size()},
      {"bytes after the stream", trailing, script_.size()},
      {"shorter than its entry says", script_z_, script_.size() + 1},
      {"longer than its entry says", script_z_, script_.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AssetEntry table[2] = {table_[0], {"/assets/app.js", c.stored, c.length}};
    AssetService assets(table);
    auto got = serve_asset(assets, "/assets/app.js");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("/assets/app.js"), std::string::npos) << got.error();
  }
}

// An entry stored as it is comes back as it is, and one whose bytes are
// not of its length is as much an error as a broken stream. A compressed
// stream in an entry marked as stored as it is would be handed out as the
// file, so the length is what tells the two apart.
TEST_F(ServeAsset, EntriesStoredAsTheyAre) {
  const std::vector<uint8_t> raw(script_.begin(), script_.end());
  struct Case {
    const char* why;
    std::vector<uint8_t> stored;
    size_t length;
    bool served;
  };
  const Case cases[] = {
      {"its own bytes", raw, script_.size(), true},
      {"shorter than its entry says", raw, script_.size() + 1, false},
      {"longer than its entry says", raw, script_.size() - 1, false},
      {"a stream where its own bytes belong", script_z_, script_.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AssetEntry table[2] = {table_[0], {"/assets/app.js", c.stored, c.length, false}};
    AssetService assets(table);
    auto got = serve_asset(assets, "/assets/app.js");
    ASSERT_EQ(got.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(text_of(got.value().body), script_);
    } else {
      EXPECT_NE(got.error().find("/assets/app.js"), std::string::npos) << got.error();
    }
  }
}

// A file larger than many decompression buffers comes back whole.
TEST(AssetService, LargeFileThroughSmallBuffers) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  const std::vector<uint8_t> z = compress(big);
  ASSERT_GT(big.size(), 20 * kAssetChunk);
  const AssetEntry table[1] = {{"/big.txt", z, big.size()}};
  AssetService assets(table);
  auto got = assets.get("/big.txt");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(text_of(*got.value()), big);
  auto none = assets.get("/other.txt");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value().has_value());
}

TEST(IconAssets, WindowIconIsPng) {
  AssetService icons(IconAssets());
  auto got = icons.get("/128x128.png");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got.value().has_value());
  ASSERT_GE(got.value()->size(), 8u);
  EXPECT_EQ(text_of(std::vector<uint8_t>(got.value()->begin() + 1, got.value()->begin() + 4)), "PNG");
}

}  // namespace
}  // namespace orv::desktop
