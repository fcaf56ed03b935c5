/*
 * Checks how the data and download folders are worked out from environment variables and the text
 * of user-dirs.dirs. The environment is passed in as a lookup function built from a map, so the
 * tests neither read nor change the real one. Two table tests cover the rules for variables and
 * for single lines, and the last test puts both together with real files in a scratch folder.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tools/scratch_folder.hpp"

namespace qm::folders {
namespace {

Environment env_of(std::map<std::string, std::string> values) {
  // The map is captured by value, so the function stays valid after the argument is gone. A
  // missing name gives nullopt while a name set to "" gives an empty string, and the cases below
  // rely on that difference.
  return [values](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(FoldersTest, ApplicationData) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: an error
  };
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME, and an absolute one works
  // without HOME. An empty HOME counts as none.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}}, "/data"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/a"}}, "/home/a/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, "/home/a/.local/share"},
      {{{"HOME", "/home/a"}}, "/home/a/.local/share"},
      {{{"XDG_DATA_HOME", "/data"}}, "/data"},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto data = application_data(env_of(c.env));
    if (c.expected.empty()) {
      EXPECT_FALSE(data);
    } else {
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_EQ(data->string(), c.expected);
    }
  }
}

TEST(FoldersTest, UserDirLines) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // $HOME is replaced only as a whole path component, so "$HOMEless" is refused instead of
  // becoming /home/aless. The value must be absolute and its closing quote present, the name must
  // match in full, and the last assignment wins.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/a/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", "/home/a/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/a"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"\n", "/home/a/My \"Stuff\""},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEless\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unclosed\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRECTORY=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dir = user_dir(c.text, "XDG_DOWNLOAD_DIR", "/home/a");
    if (c.expected) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      EXPECT_FALSE(dir) << dir->string();
    }
  }
}

TEST(FoldersTest, DownloadsReadsUserDirsOrFallsBack) {
  testing::ScratchFolder scratch;
  std::string home = scratch.path().string();
  // The scratch folder is still empty, so this is the fallback without any user-dirs.dirs.
  EXPECT_EQ(downloads(env_of({{"HOME", home}}))->string(), home + "/Downloads");
  EXPECT_FALSE(downloads(env_of({})));

  std::filesystem::create_directories(scratch / ".config");
  testing::write_bytes(scratch / ".config" / "user-dirs.dirs",
                       as_bytes("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n"));
  EXPECT_EQ(downloads(env_of({{"HOME", home}}))->string(), home + "/Incoming");

  // The file in .config stays in place, so getting /dl shows that XDG_CONFIG_HOME takes precedence
  // over it.
  std::filesystem::create_directories(scratch / "conf");
  testing::write_bytes(scratch / "conf" / "user-dirs.dirs", as_bytes("XDG_DOWNLOAD_DIR=\"/dl\"\n"));
  EXPECT_EQ(downloads(env_of({{"HOME", home}, {"XDG_CONFIG_HOME", home + "/conf"}}))->string(),
            "/dl");
}

}  // namespace
}  // namespace qm::folders
