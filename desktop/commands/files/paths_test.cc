/*
 * Checks the path helpers with tables of inputs and expected answers. The first test chains
 * absolute_path_arg into file_name_arg, the second looks up media types by extension, and the last
 * two check the shape, the randomness and the length limit of temporary download names. Nothing
 * here opens a file.
 */
#include "desktop/commands/files/paths.h"

#include <gtest/gtest.h>

namespace orv::desktop::files {
namespace {

TEST(FilePaths, AbsoluteAndNamed) {
  struct Case {
    std::string text;
    std::string name;  // empty: refused naming "path"
    const char* why;
  };
  // For "/a/b/." the dot component is dropped first, then the separator left behind it, which
  // leaves "b". In the last case the single byte 0xFF becomes one U+FFFD, written as the three
  // bytes EF BF BD.
  const Case cases[] = {
      {"/home/u/photo.png", "photo.png", "an absolute file"},
      {"/a/b/", "b", "a trailing separator names its folder"},
      {"/a/b/.", "b", "a trailing dot component is dropped"},
      {"/a//b", "b", "doubled separators stay as they are"},
      {"/a/..", "", "ending in .. has no name"},
      {"/", "", "the root has no name"},
      {"//", "", "only separators"},
      {"a.txt", "", "a bare name is relative"},
      {"./a.txt", "", "relative to the folder"},
      {"", "", "nothing"},
      {"~/a.txt", "", "no home expansion"},
      {"/a/\xff.txt", "\xef\xbf\xbd.txt", "bytes that are not text become U+FFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto path = absolute_path_arg(c.text);
    // The name is asked for only when the path was accepted; otherwise the path's error is carried
    // over, so both kinds of refusal meet the same checks below.
    auto name = path ? file_name_arg(*path) : Result<std::string, AppError>(Err(path.error()));
    if (c.name.empty()) {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().message, "invalid path");
      EXPECT_EQ(name.error().kind, "invalid_input");
    } else {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*path, c.text) << "taken unchanged";
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(FilePaths, MediaTypes) {
  struct Case {
    const char* name;
    const char* type;
    const char* why;
  };
  // In "a." the dot is not leading, but the extension after it is empty and matches no table
  // entry. Only A to Z are lowered, so the accented letter stays as it is and also finds no match.
  const Case cases[] = {
      {"photo.png", "image/png", "in the table"},
      {"PHOTO.JPG", "image/jpeg", "capitals"},
      {"a.Png", "image/png", "mixed case"},
      {"a.jpeg", "image/jpeg", "jpeg as jpg"},
      {"notes.md", "text/markdown", ""},
      {"movie.webm", "video/webm", ""},
      {"clip.mov", "video/quicktime", ""},
      {"logo.svg", "image/svg+xml", ""},
      {"backup.tar.gz", "application/octet-stream", "only the last extension counts"},
      {"odd.gz.png", "image/png", "only the last extension counts"},
      {".bashrc", "application/octet-stream", "a leading dot is no extension"},
      {"a.", "application/octet-stream", "an empty extension"},
      {"..", "application/octet-stream", "the parent"},
      {"README", "application/octet-stream", "no dot"},
      {"a.p\xc3\xa9g", "application/octet-stream", "not ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_for_extension(c.name), c.type);
  }
}

TEST(FilePaths, TemporaryDownloadNames) {
  auto a = temp_download_path("/home/u/report.pdf");
  auto b = temp_download_path("/home/u/report.pdf");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string prefix = "/home/u/.report.pdf.";
  // 32 hex digits for 16 random bytes, then the 5 characters of ".part".
  ASSERT_EQ(a->size(), prefix.size() + 32 + 5);
  EXPECT_EQ(a->substr(0, prefix.size()), prefix);
  EXPECT_EQ(a->substr(a->size() - 5), ".part");
  for (char c : a->substr(prefix.size(), 32)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // The same target gives a new name on each call, so two downloads to one file do not share a
  // temporary one.
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(temp_download_path("/home/u/..").has_value());
}

TEST(FilePaths, LongTargetNamesAreCutInTheTemporaryName) {
  // name length -> the stem kept in the temporary name.
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string stem;
    const char* why;
  };
  // The stem limit is 255 - 39 = 216 bytes. In the third case byte 216 is the second half of the
  // accented letter, so the cut steps back to 215 and the letter goes. In the fourth the letter
  // fills bytes 214 and 215 and byte 216 is "b", so the cut stays at 216.
  const Case cases[] = {
      {std::string(216, 'a'), std::string(216, 'a'), "exactly the longest stem: kept whole"},
      {std::string(255, 'a'), std::string(216, 'a'), "the longest name: cut"},
      {std::string(215, 'a') + e_acute, std::string(215, 'a'), "a character across the cut is dropped whole"},
      {std::string(214, 'a') + e_acute + "b", std::string(214, 'a') + e_acute, "a character ending at the cut stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto t = temp_download_path("/d/" + c.name);
    ASSERT_TRUE(t.has_value());
    // The 4 stands for "/d/." before the stem, and the 1 for the dot after it.
    EXPECT_EQ(t->substr(0, 4 + c.stem.size() + 1), "/d/." + c.stem + ".");
    EXPECT_EQ(t->size(), 4 + c.stem.size() + 1 + 32 + 5);
    // Taking off the 3 bytes of "/d/" leaves the file name alone. With a full stem it is 1 + 216 +
    // 1 + 32 + 5 = 255, exactly the limit.
    EXPECT_LE(t->size() - 3, 255u);
  }
}

}  // namespace
}  // namespace orv::desktop::files
