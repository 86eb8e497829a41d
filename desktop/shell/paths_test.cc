/*
 * Runs the folder functions over tables of made-up environments held in maps, so the process's own
 * variables play no part. A lambda serves as the reader and answers null for a name the map lacks,
 * which keeps an unset variable distinct from one set to empty text. A result or its error becomes
 * one text, so a single comparison covers both outcomes.
 */
#include "desktop/shell/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orv::desktop {
namespace {

TEST(ConfigPaths, Table) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    Env env;
    std::string want;  // "config | engine", or the error
  };
  // Both bases must resolve. In the row with a relative config base and no home, the data base /d
  // is valid, yet the whole call answers the error rather than a half-filled result.
  const Case cases[] = {
      {"both XDG folders", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
       "/c/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      {"the home defaults", {{"HOME", "/home/u"}},
       "/home/u/.config/app.orvane.desktop/config.json | /home/u/.local/share/app.orvane.desktop/engine"},
      {"empty counts as unset", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /h/.local/share/app.orvane.desktop/engine"},
      {"a trailing slash", {{"XDG_CONFIG_HOME", "/c/"}, {"XDG_DATA_HOME", "/d//"}},
       "/c/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      // A relative value is invalid and ignored, so the home folder's
      // default stands in.
      {"a relative config base", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      {"a relative data base", {{"XDG_DATA_HOME", "./d"}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /h/.local/share/app.orvane.desktop/engine"},
      {"a relative base and no home to fall back to", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", "/d"}},
       "unknown path"},
      {"no home and no XDG folders", {}, "unknown path"},
      {"a relative home", {{"HOME", "h"}}, "unknown path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = config_paths([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // The pointer belongs to the row's map, which stays unchanged for the length of the call.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // The value is read only on success; an error stands alone, without the bar.
    const std::string text = got ? got.value().config_file + " | " + got.value().engine_dir : got.error();
    EXPECT_EQ(text, c.want);
  }
}

TEST(CachePath, Table) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    Env env;
    std::string want;  // the folder, or the error
    std::string users;  // users_cache_home's answer
  };
  // For the root, "/" gives "/app.orvane.desktop", whose parent is "/" again. In the restart row
  // the closing slash has to go before the last element is compared. In the row after it,
  // xapp.orvane.desktop merely ends in the same letters, so the program's folder is still added
  // below it.
  const Case cases[] = {
      {"the XDG cache folder", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/app.orvane.desktop", "/c"},
      {"the home default", {{"HOME", "/home/u"}}, "/home/u/.cache/app.orvane.desktop", "/home/u/.cache"},
      {"empty counts as unset", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache/app.orvane.desktop", "/h/.cache"},
      {"a relative value is ignored", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, "/h/.cache/app.orvane.desktop", "/h/.cache"},
      {"trailing slashes", {{"XDG_CACHE_HOME", "/c//"}}, "/c/app.orvane.desktop", "/c"},
      {"the root", {{"XDG_CACHE_HOME", "/"}}, "/app.orvane.desktop", "/"},
      // A restarted program inherits the confined variable: it stays one
      // folder deep.
      {"already the program's own", {{"XDG_CACHE_HOME", "/h/.cache/app.orvane.desktop/"}},
       "/h/.cache/app.orvane.desktop", "/h/.cache"},
      {"a folder that only ends like it", {{"XDG_CACHE_HOME", "/h/xapp.orvane.desktop"}},
       "/h/xapp.orvane.desktop/app.orvane.desktop", "/h/xapp.orvane.desktop"},
      {"no home and no XDG folder", {}, "unknown path", "unknown path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Named so that both calls below read the same environment.
    const EnvReader env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = cache_path(env);
    EXPECT_EQ(got ? got.value() : got.error(), c.want);
    // Derived from cache_path, so it fails with the same error text.
    auto users = users_cache_home(env);
    EXPECT_EQ(users ? users.value() : users.error(), c.users);
  }
}

}  // namespace
}  // namespace orv::desktop
