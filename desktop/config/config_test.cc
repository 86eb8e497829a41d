/*
 * Tests saving, loading and deleting the configuration against real files, comparing exact bytes
 * and exact error texts. Tests that touch the disk own a TempDir, and read_text and write_text
 * reach the file without going through the code under test. The failure tests wrap the real file
 * system in a FaultInjectingFileSystem, which makes a chosen operation fail and can then drop
 * unsynced data as a power loss would.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fs/fault_injection.h"
#include "desktop/config/config.h"

namespace orv::desktop {
namespace {

// Gives a test its own folder and removes it with its contents when the test ends, including when
// an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orv-config-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; path_ copies
    // the resulting name before that buffer goes away.
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission, which would stop the files inside from being
    // deleted, so the owner's rights are restored first. The error_code overloads report failures
    // in ec, since an exception must not leave a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the raw bytes. A file that cannot be opened gives an empty string, so comparing with the
// expected text also catches a missing file.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Overwrites the file directly, without a temporary sibling, so tests can plant content that
// save_config_file would not produce.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The two variants differ only in the SFU, which gives the tests two valid files with different
// text to tell old from new.
AppConfig sample(bool with_sfu) {
  AppConfig c;
  c.relay_url = "https://relay.example.com";
  c.relay_id = kId;
  if (with_sfu) c.sfu = SfuConfig{"sfu.example.com:4433", "AQID"};
  c.auto_check_updates = true;
  return c;
}

TEST(ConfigFile, ExactBytesWithAnSfu) {
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  ASSERT_TRUE(save_config_file(fs::PosixFileSystem::instance(), path, sample(true)).has_value());
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"relayUrl\": \"https://relay.example.com\",\n"
            "  \"relayId\": \"" + kId + "\",\n"
            "  \"sfu\": {\n"
            "    \"addr\": \"sfu.example.com:4433\",\n"
            "    \"certDerB64\": \"AQID\"\n"
            "  },\n"
            "  \"autoCheckUpdates\": true\n"
            "}");
  // The rename turns the temporary file into the real one, so nothing may be left under the .tmp
  // name.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Loading and saving again gives the same bytes.
  auto loaded = load_config(fs::PosixFileSystem::instance(), path);
  // Two layers are checked: the Result says that reading worked, the optional inside it that a
  // file was there. The double dereference below needs both.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, sample(true));
  EXPECT_EQ(config_file_text(**loaded), read_text(path));
}

TEST(ConfigFile, NoSfuIsWrittenAsNull) {
  // A missing SFU is written as an explicit null in both layouts, never left out.
  EXPECT_EQ(config_file_text(sample(false)),
            "{\n  \"relayUrl\": \"https://relay.example.com\",\n  \"relayId\": \"" + kId +
                "\",\n  \"sfu\": null,\n  \"autoCheckUpdates\": true\n}");
  EXPECT_EQ(config_json(sample(false)),
            "{\"relayUrl\":\"https://relay.example.com\",\"relayId\":\"" + kId +
                "\",\"sfu\":null,\"autoCheckUpdates\":true}");
}

TEST(ConfigFile, StringsRoundTripByteForByte) {
  AppConfig c = sample(true);
  // Mixes characters that JSON must escape (quotes, a backslash, the control character U+0001)
  // with multi-byte UTF-8, among it U+2028, which the file keeps unescaped.
  c.relay_url = "https://r\xC3\xA9lay.example/\"q\"\\\x01\xE2\x80\xA8";
  // White space around the address must survive storage; trimming belongs to check_sfu_config, not
  // to the file.
  c.sfu->addr = "\t sfu.example.com:4433 \xE3\x80\x80";
  const std::string text = config_file_text(c);
  auto back = read_app_config(as_bytes(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(config_file_text(*back), text);
}

struct LoadCase {
  const char* why;
  std::string text;
  std::string want;  // config_json of the result, or the error's text form
};

TEST(ConfigFile, LoadTable) {
  const std::string good_sfu = R"("sfu":{"addr":"a:1","certDerB64":"AQID"})";
  const std::string id = "\"relayId\":\"" + kId + "\"";
  const std::string want_sfu = "{\"relayUrl\":\"https://r\"," + id + "," + good_sfu + ",\"autoCheckUpdates\":false}";
  // Unlike want_sfu, this expects autoCheckUpdates to be true, so both boolean values pass through
  // the reader.
  const std::string want_none = "{\"relayUrl\":\"https://r\"," + id + ",\"sfu\":null,\"autoCheckUpdates\":true}";
  const std::string parse = "config_invalid (2002): the saved configuration does not parse: ";
  // Faults point at the offending value, a repeated name or, for a missing member, the start of
  // the object that lacks it. In the one-line texts the opening brace and relayUrl with its comma
  // fill columns 1 to 24, and relayId with its comma fills 25 to 101. The "sfu" name and colon
  // then take 102 to 107, so its value starts at 108; "autoCheckUpdates" and its colon take 102 to
  // 120, so its value starts at 121.
  const LoadCase cases[] = {
      {"all members", "{\"relayUrl\":\"https://r\"," + id + "," + good_sfu + ",\"autoCheckUpdates\":false}", want_sfu},
      {"sfu null", "{\"relayUrl\":\"https://r\"," + id + ",\"sfu\":null,\"autoCheckUpdates\":true}", want_none},
      {"sfu absent", "{\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true}", want_none},
      {"white space after the object", "{\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true} \r\n\t",
       want_none},
      {"unknown members are skipped",
       "{\"theme\":\"dark\",\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true,\"x\":{\"y\":[1]}}",
       want_none},
      {"a byte-order mark", "\xEF\xBB\xBF{\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true}",
       parse + "a byte-order mark is not allowed at line 1 column 1"},
      {"text after the object", "{\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true}\nx",
       parse + "trailing characters at line 2 column 1"},
      {"a member twice", "{\"relayUrl\":\"https://r\",\n" + id + ",\n\"relayUrl\":\"https://s\",\"autoCheckUpdates\":true}",
       parse + "member `relayUrl` given twice at line 3 column 1"},
      {"autoCheckUpdates missing", "{\"relayUrl\":\"https://r\"," + id + "}",
       parse + "missing member `autoCheckUpdates` at line 1 column 1"},
      {"relayUrl a number", "{\n  \"relayUrl\": 5,\n  " + id + ",\"autoCheckUpdates\":true}",
       parse + "expected a string, found the number `5` at line 2 column 15"},
      {"autoCheckUpdates the string true", "{\"relayUrl\":\"https://r\"," + id + ",\"autoCheckUpdates\":\"true\"}",
       parse + "expected a boolean, found a string at line 1 column 121"},
      {"not an object", "[1]", parse + "expected struct AppConfig, found an array at line 1 column 1"},
      {"sfu not an object", "{\"relayUrl\":\"https://r\"," + id + ",\"sfu\":true,\"autoCheckUpdates\":true}",
       parse + "expected struct SfuConfig, found the boolean `true` at line 1 column 108"},
      {"sfu without certDerB64",
       "{\"relayUrl\":\"https://r\"," + id + ",\"sfu\":{\"addr\":\"a:1\"},\"autoCheckUpdates\":true}",
       parse + "missing member `certDerB64` at line 1 column 108"},
      {"names are case-sensitive", "{\"relayurl\":\"https://r\"," + id + ",\"autoCheckUpdates\":true}",
       parse + "missing member `relayUrl` at line 1 column 1"},
      {"not JSON", "relayUrl=x", parse + "expected a value at line 1 column 1"},
      {"empty file", "", parse + "expected a value, found the end of input at line 1 column 1"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(path, c.text);
    auto r = load_config(fs::PosixFileSystem::instance(), path);
    // The file was just written, so a result of "no file" would be wrong for any row; this also
    // guards the dereference of the inner optional below.
    ASSERT_TRUE(!r || r->has_value());
    const std::string got = r ? config_json(**r) : r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConfigFile, UnknownMembersAreGoneAfterTheNextSave) {
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  write_text(path, "{\"relayUrl\":\"https://r\",\"relayId\":\"" + kId +
                       "\",\"extra\":1,\"sfu\":{\"addr\":\"a:1\",\"certDerB64\":\"AQID\",\"more\":2},"
                       "\"autoCheckUpdates\":true}");
  auto loaded = load_config(fs::PosixFileSystem::instance(), path);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // AppConfig and SfuConfig have no place for unknown members, so "extra" at the top level and
  // "more" inside sfu are both lost on the way through memory.
  ASSERT_TRUE(save_config_file(fs::PosixFileSystem::instance(), path, **loaded).has_value());
  const std::string text = read_text(path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
}

TEST(ConfigFile, MissingTooLargeAndUnreadable) {
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  auto none = load_config(fs::PosixFileSystem::instance(), path);
  ASSERT_TRUE(none.has_value());
  // A missing file is a success that holds an empty optional, which lets a caller tell a first run
  // from a failure.
  EXPECT_FALSE(none->has_value());

  // One byte over 1 MiB of white space after a valid object does not parse.
  std::string big = config_json(sample(false));
  // Spaces after the object are valid JSON, so the size alone can cause the refusal: 1,048,577
  // bytes, one more than the limit.
  big.resize(kConfigFileMaxBytes + 1, ' ');
  write_text(path, big);
  auto r = load_config(fs::PosixFileSystem::instance(), path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kConfigInvalidCode);
  // Dropping one space leaves exactly 1,048,576 bytes, which must still load, so the limit is
  // inclusive.
  big.resize(kConfigFileMaxBytes);
  write_text(path, big);
  EXPECT_TRUE(load_config(fs::PosixFileSystem::instance(), path).has_value());

  // A folder where the file should be is an I/O failure, not a first run.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto io = load_config(fs::PosixFileSystem::instance(), path);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().code, kIoCode);
  EXPECT_EQ(io.error().kind, "io");
}

TEST(ConfigFile, SaveCreatesMissingFolders) {
  TempDir dir;
  // Neither a nor b exists yet, so the save has to create more than one level.
  const std::string path = dir.path() + "/a/b/config.json";
  ASSERT_TRUE(save_config_file(fs::PosixFileSystem::instance(), path, sample(false)).has_value());
  EXPECT_EQ(read_text(path), config_file_text(sample(false)));
}

// One fault to inject: the operation that fails, which call of it, and whether the save must then
// report an error.
struct FaultCase {
  const char* why;
  fs::FsOp op;
  int nth;
  bool save_fails;
};

// Each step of a save fails in turn; afterwards a power loss drops what was
// never synced. config.json is then the old file or the new one, whole.
TEST(ConfigFile, FaultsAndPowerLossKeepOldOrNew) {
  // Only the last step fails without failing the save: by then the rename has put the complete new
  // file in place. A failure at the rename or before it has to be reported.
  const FaultCase cases[] = {
      {"creating the temporary file", fs::FsOp::kOpen, 1, true},
      {"writing the temporary file", fs::FsOp::kWrite, 1, true},
      {"syncing the temporary file", fs::FsOp::kSync, 1, true},
      {"closing the temporary file", fs::FsOp::kClose, 1, true},
      {"the rename", fs::FsOp::kRename, 1, true},
      {"syncing the folder, after the rename", fs::FsOp::kSyncDir, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string path = dir.path() + "/config.json";
    fs::FaultInjectingFileSystem faulty(fs::PosixFileSystem::instance());
    // The old file is saved through the same wrapper, so its syncs are seen there and a later
    // power loss does not take it away. The fault is armed only after this save, so it strikes the
    // next one.
    ASSERT_TRUE(save_config_file(faulty, path, sample(false)).has_value());
    const std::string old_text = read_text(path);
    faulty.fail_on(c.op, EIO, c.nth);
    auto saved = save_config_file(faulty, path, sample(true));
    EXPECT_EQ(!saved.has_value(), c.save_fails);
    if (!saved) {
      EXPECT_EQ(saved.error().code, kIoCode);
      EXPECT_EQ(saved.error().kind, "io");
      // Checked before the simulated power loss as well: a failed save must not have touched the
      // real file.
      EXPECT_EQ(read_text(path), old_text);
    }
    ASSERT_TRUE(faulty.drop_unsynced_data().has_value());
    const std::string after = read_text(path);
    // Rules out an empty or torn file. The next line is stricter and says which of the two texts
    // must be there: the new one exactly when the save was expected to succeed.
    EXPECT_TRUE(after == old_text || after == config_file_text(sample(true))) << after;
    EXPECT_EQ(after, c.save_fails ? old_text : config_file_text(sample(true)));
    // A leftover temporary file is replaced by the next save.
    faulty.clear_faults();
    // Depending on the step that failed, a .tmp file may remain from the attempt, and the save
    // must get past it.
    ASSERT_TRUE(save_config_file(faulty, path, sample(true)).has_value());
    ASSERT_TRUE(faulty.drop_unsynced_data().has_value());
    EXPECT_EQ(read_text(path), config_file_text(sample(true)));
  }
}

TEST(ConfigFile, SaveIntoAReadOnlyFolderFailsAsIo) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  ASSERT_TRUE(save_config_file(fs::PosixFileSystem::instance(), path, sample(false)).has_value());
  // Mode 0500 keeps the folder readable and searchable but blocks new entries, so the temporary
  // file cannot be created while the old file can still be read.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  auto saved = save_config_file(fs::PosixFileSystem::instance(), path, sample(true));
  // Restored before the assertions, because a failing ASSERT leaves the test at once.
  chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, kIoCode);
  EXPECT_EQ(read_text(path), config_file_text(sample(false)));
}

TEST(ConfigFile, DeleteBothFiles) {
  TempDir dir;
  const std::string path = dir.path() + "/config.json";
  fs::PosixFileSystem& real = fs::PosixFileSystem::instance();
  // Neither present: success.
  EXPECT_TRUE(delete_config_files(real, path).has_value());
  // "{}" lacks the required members and would not load, which does not matter here because
  // deletion never parses the file.
  write_text(path, "{}");
  write_text(path + ".tmp", "{}");
  EXPECT_TRUE(delete_config_files(real, path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The first deletion fails: the second is still tried, and the first
  // failure is reported.
  write_text(path, "{}");
  write_text(path + ".tmp", "{}");
  fs::FaultInjectingFileSystem faulty(real);
  // The first removal is that of config.json itself, so the temporary file is the one still
  // expected to go.
  faulty.fail_on(fs::FsOp::kRemove, EACCES, 1);
  auto r = delete_config_files(faulty, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kIoCode);
  // The message must be the text of the file system's own error, naming the failed operation and
  // its errno.
  EXPECT_EQ(r.error().message, (fs::FsError{fs::FsOp::kRemove, EACCES}.to_string()));
  // The refused removal leaves the real file where it was, while the missing .tmp file proves that
  // the loop went on after the failure.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace orv::desktop
