/*
 * Checks the home and configuration rules, first against a table of made-up environments and user
 * database entries, then against the real system. The table needs no change to the process's
 * environment, because Sources packs each row into the two functions that HomeFolder and
 * ConfigFolder call.
 */
#include "base/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace wl::base {
namespace {

// Both lambdas capture copies, so the result may outlive the arguments. A variable missing from
// the map gives nullopt and one mapped to "" gives an empty string, which keeps "not set" and
// "empty" apart.
FolderSources Sources(std::map<std::string, std::string> env, std::string entry) {
  return {.env = [env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          .user_database_home = [entry] { return entry; }};
}

TEST(Folders, OneRuleForHomeAndConfiguration) {
  const std::string kUnknown =
      "the user's home folder is unknown: $HOME is not an absolute path and the user database names none";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string entry;  // the user database's home
    std::string home, config;  // an error's text when it starts with "the"
  } cases[] = {
      {"an absolute $HOME", {{"HOME", "/home/ann"}}, "/home/db", "/home/ann", "/home/ann/.config"},
      {"$HOME with a final slash", {{"HOME", "/home/ann/"}}, "/home/db", "/home/ann/", "/home/ann/.config"},
      {"no $HOME", {}, "/home/db", "/home/db", "/home/db/.config"},
      {"an empty $HOME", {{"HOME", ""}}, "/home/db", "/home/db", "/home/db/.config"},
      // A relative value is no home: it would put the files below the working folder.
      {"a relative $HOME", {{"HOME", "ann"}}, "/home/db", "/home/db", "/home/db/.config"},
      {"a dot $HOME", {{"HOME", "."}}, "/home/db", "/home/db", "/home/db/.config"},
      {"no home anywhere", {}, "", kUnknown, kUnknown},
      {"a relative entry", {{"HOME", "ann"}}, "home/db", kUnknown, kUnknown},
      {"an absolute $XDG_CONFIG_HOME", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}}, "", "/home/ann", "/cfg"},
      {"$XDG_CONFIG_HOME without any home", {{"XDG_CONFIG_HOME", "/cfg"}}, "", kUnknown, "/cfg"},
      {"a relative $XDG_CONFIG_HOME", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}}, "", "/home/ann",
       "/home/ann/.config"},
      {"an empty $XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", ""}}, "/home/db", "/home/db", "/home/db/.config"},
  };
  // Each row runs both functions on the same sources. A failure is compared by its text, so
  // kUnknown in a column means that the call must fail with that message: with only
  // XDG_CONFIG_HOME set to "/cfg", the home fails while the configuration folder is still "/cfg".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderSources sources = Sources(c.env, c.entry);
    Result<std::string> home = HomeFolder(sources);
    Result<std::string> config = ConfigFolder(sources);
    EXPECT_EQ(home ? *home : home.error().Text(), c.home);
    EXPECT_EQ(config ? *config : config.error().Text(), c.config);
  }
}

// The real sources: this user's entry in the user database names a home.
TEST(Folders, TheSystemsSourcesNameAnAbsoluteHome) {
  // Needs a user database entry with an absolute path for the user running the test, even when
  // $HOME is set.
  Result<std::string> home = HomeFolder();
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(home->front(), '/');
  EXPECT_EQ(SystemFolderSources().user_database_home().front(), '/');
}

}  // namespace
}  // namespace wl::base
