/*
 * Runs set-up against a fake shell that records its calls, with real files in a temporary
 * directory. A table of saved files covers the successful starts and the ones that fall back to an
 * empty state, and a second test stops set-up at the paths. Order matters in the checks: the
 * recorded call list is compared as a whole.
 */
#include "desktop/shell/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/testing/engine_fixture.h"
#include "desktop/config/config.h"

namespace orv::desktop {
namespace {

// FakeShell records what set-up asked of it, in order.
class FakeShell : public ShellHooks {
 public:
  // The given result is what resolve_paths answers, so a test chooses success or failure here.
  explicit FakeShell(Result<AppPaths, std::string> paths) : paths_(std::move(paths)) {}
  void register_page_events() override { calls.push_back("events"); }
  Result<AppPaths, std::string> resolve_paths() override {
    calls.push_back("paths");
    return paths_;
  }
  void manage(SharedState s) override {
    calls.push_back("manage");
    state = std::move(s);
  }
  bool build_tray() override {
    calls.push_back("tray");
    // Answers that no tray shows; set-up must succeed all the same.
    return false;
  }
  // Warnings are kept apart from calls, so the expected call list is the same with or without one.
  void warn(std::string_view line) override { warnings.emplace_back(line); }

  std::vector<std::string> calls;
  std::vector<std::string> warnings;
  SharedState state;

 private:
  Result<AppPaths, std::string> paths_;
};

// Reads in binary mode, so the comparison with the written text is byte for byte. A file that
// cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fills only the fields these cases need; the rest keep their defaults.
AppConfig config_for(std::string url, std::string id) {
  AppConfig c;
  c.relay_url = std::move(url);
  c.relay_id = std::move(id);
  c.auto_check_updates = true;
  return c;
}

// Each case writes its file, if it has one, runs set-up once and checks the calls, the warning,
// the state and the file. All of the cases must succeed, since a bad configuration does not stop
// the start.
TEST(SetupApp, SavedConfigurationTable) {
  const std::string kUrl = "http://127.0.0.1:1";
  // 64 hex digits, the length the relay id needs; the failing case uses 63 of the same digit.
  const std::string kId(64, 'a');
  const std::string kPrefix = "Orvane: ignoring the saved configuration: ";
  struct Case {
    const char* why;
    std::optional<std::string> file;
    std::string want_warning;  // empty: none
    bool want_engine;
  };
  const Case cases[] = {
      {"no file: a first start, silently", std::nullopt, "", false},
      {"a usable configuration builds the engine", config_json(config_for(kUrl, kId)), "", true},
      {"a 63-digit relay id", config_json(config_for(kUrl, std::string(63, 'a'))),
       kPrefix + "config_invalid (2002): the relay id must be 64 hex characters", false},
      {"not JSON", "{",
       kPrefix + "config_invalid (2002): the saved configuration does not parse: end of input inside an object at "
                 "line 1 column 2",
       false},
      {"a relay address the engine cannot use", config_json(config_for("ftp://x", kId)),
       kPrefix + "config_invalid (2002): invalid relay url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new directory for each case, so no file is left over from the one before.
    engine::testing::TempDir dir;
    const AppPaths paths{dir.path() + "/config/app.orvane.desktop/config.json",
                         dir.path() + "/data/app.orvane.desktop/engine"};
    // Without a file the directories are not created either, which is how a first start finds
    // them.
    if (c.file) {
      std::filesystem::create_directories(std::filesystem::path(paths.config_file).parent_path());
      std::ofstream(paths.config_file, std::ios::binary) << *c.file;
    }
    FakeShell shell(paths);
    DesktopDeps deps;
    // build_engine puts this in place of the vault setting that comes from the configuration.
    deps.vault_kdf = engine::testing::kTestKdf;
    auto done = setup_app(shell, std::nullopt, deps);
    ASSERT_TRUE(done.has_value()) << done.error();
    // A failed load adds no call and skips none; the state is handed over before the tray is
    // built.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"events", "paths", "manage", "tray"}));
    if (c.want_warning.empty()) {
      EXPECT_TRUE(shell.warnings.empty());
    } else {
      EXPECT_EQ(shell.warnings, std::vector<std::string>{c.want_warning});
    }
    // The state is read through below, so a missing one must end the case here.
    ASSERT_TRUE(shell.state);
    EXPECT_EQ(shell.state->config_path, paths.config_file);
    EXPECT_EQ(shell.state->engine_dir, paths.engine_dir);
    EXPECT_EQ(current_engine(*shell.state).has_value(), c.want_engine);
    // The saved file is never rewritten or removed by a start.
    if (c.file) {
      EXPECT_EQ(read_text(paths.config_file), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(paths.config_file));
    }
  }
}

// When the paths fail, set-up passes the error on unchanged and neither hands over a state nor
// builds the tray.
TEST(SetupApp, UnknownPathStopsBeforeTheState) {
  FakeShell shell(Err(std::string("unknown path")));
  auto done = setup_app(shell, std::nullopt);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "unknown path");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"events", "paths"}));
  EXPECT_FALSE(shell.state);
  EXPECT_EQ("Orvane could not start: " + setup_failure_text(done.error()),
            "Orvane could not start: Failed to setup app: error encountered during setup hook: unknown path");
}

}  // namespace
}  // namespace orv::desktop
