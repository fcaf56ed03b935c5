/*
 * Checks the desktop entry that starts the app at login: how the app's path is quoted in it, where
 * it is written and removed, and how an entry under the former bundle id gives way to the current
 * one. The tests that touch files pass a made-up environment whose HOME is a scratch folder, so
 * the entries of the user running them are left alone. Results are read back from disk as well as
 * through the functions' own answers.
 */
#include "viewer/startup/login_item.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tools/scratch_folder.hpp"

namespace qm::viewer {
namespace {

// The map is captured by value, so the returned lookup stays valid after this call. A name not in
// the map gives nothing, as an unset variable would, not an empty string.
folders::Environment env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A file that can't be opened reads as an empty string, so a missing entry shows up as a text
// mismatch.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoginItem, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar, backtick or
  // backslash, and the entry's string format then doubles each backslash: $ becomes \\$, and a
  // single backslash becomes four. A percent sign is doubled because it would otherwise begin a
  // field code.
  const Case cases[] = {
      {"/usr/bin/quillmere", R"("/usr/bin/quillmere")"},
      {"/opt/Q & A/<bin>/quillmere", R"("/opt/Q & A/<bin>/quillmere")"},
      {"/opt/say \"hi\"/q", R"("/opt/say \\"hi\\"/q")"},
      {"/opt/$HOME/`x`/q", R"("/opt/\\$HOME/\\`x\\`/q")"},
      {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q")"},
      {"/opt/100%/q", R"("/opt/100%%/q")"},
  };
  for (const Case& c : cases) {
    auto exec = exec_argument(c.path);
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // Control characters and bytes that aren't UTF-8 are refused outright, not escaped.
  for (std::string odd : {std::string("/opt/new\nline"), std::string("/opt/tab\there"),
                          std::string("/opt/\xff\xfe")}) {
    auto exec = exec_argument(odd);
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().text(), "unusual app location");
  }
}

TEST(LoginItem, OnWritesTheEntryAndOffRemovesIt) {
  testing::ScratchFolder home;
  const auto env = env_of({{"HOME", home.path().string()}});
  const auto entry = home / ".config" / "autostart" / (std::string(BUNDLE_ID) + ".desktop");
  EXPECT_FALSE(login_item_enabled(env));
  ASSERT_TRUE(set_login_item(true, env, "/opt/Quill mere/quillmere"));
  EXPECT_TRUE(login_item_enabled(env));
  EXPECT_EQ(read_all(entry),
            "[Desktop Entry]\nType=Application\nName=Quillmere\n"
            "Exec=\"/opt/Quill mere/quillmere\" --background\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  ASSERT_TRUE(set_login_item(false, env));
  EXPECT_FALSE(login_item_enabled(env));
  // Turning off an item that is already gone is an error, so callers can't treat it as a harmless
  // repeat.
  auto again = set_login_item(false, env);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("removing the login item")) << again.error().text();

  // XDG_CONFIG_HOME, when absolute, is where it goes.
  const auto config =
      env_of({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "conf").string()}});
  ASSERT_TRUE(set_login_item(true, config, "/usr/bin/quillmere"));
  EXPECT_TRUE(
      std::filesystem::exists(home / "conf" / "autostart" / (std::string(BUNDLE_ID) + ".desktop")));
}

TEST(LoginItem, WithoutAHomeThereIsNone) {
  const auto env = env_of({});
  EXPECT_FALSE(login_item_enabled(env));
  auto path = login_item_path(env);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "no home folder");
  EXPECT_FALSE(set_login_item(true, env, "/usr/bin/quillmere"));
}

TEST(LoginItem, TheFormerItemIsReplacedOnlyWhenItCanBeRemoved) {
  testing::ScratchFolder home;
  const auto env = env_of({{"HOME", home.path().string()}});
  const auto folder = home / ".config" / "autostart";
  const auto former = folder / (std::string(FORMER_BUNDLE_ID) + ".desktop");
  const auto current = folder / (std::string(BUNDLE_ID) + ".desktop");
  std::filesystem::create_directories(folder);

  // Without a former item, migrating must not switch on starting at login for someone who never
  // had it.
  migrate_login_item(env, "/usr/bin/quillmere");  // nothing to replace
  EXPECT_FALSE(std::filesystem::exists(current));

  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // migration looks for it.
  std::ofstream(former) << "[Desktop Entry]\n";
  migrate_login_item(env, "/usr/bin/quillmere");
  EXPECT_FALSE(std::filesystem::exists(former));
  EXPECT_TRUE(std::filesystem::exists(current));

  // A former item that can't be removed (here a folder, which unlink refuses even to root)
  // leaves both as they were.
  std::filesystem::remove(current);
  // The folder bears the former entry's own file name and isn't empty, so removing it as a
  // directory fails too.
  std::filesystem::create_directories(former / "inside");
  migrate_login_item(env, "/usr/bin/quillmere");
  EXPECT_TRUE(std::filesystem::exists(former / "inside"));
  EXPECT_FALSE(std::filesystem::exists(current));
}

}  // namespace
}  // namespace qm::viewer
