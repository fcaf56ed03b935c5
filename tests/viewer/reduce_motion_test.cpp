#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "viewer/look/reduce_motion.hpp"

namespace qm::look {
namespace {

TEST(ReduceMotion, OnlyAnimationsSwitchedOffMeanReduceMotion) {
  EXPECT_TRUE(means_reduce_motion("false\n"));
  EXPECT_TRUE(means_reduce_motion("  false "));
  // Space around the word is ignored, but the word itself must match exactly: another case, quotes
  // or a second word don't count.
  for (const char* other : {"true\n", "", "False", "'false'", "false false"}) {
    EXPECT_FALSE(means_reduce_motion(other)) << other;
  }
}

TEST(ReduceMotion, ProbeReadsTheCommandAndIgnoresItsFailures) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm-motion-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* script;
    bool want;
  };
  int n = 0;
  // The third script prints the right word and then fails, so the exit status has to be checked
  // along with the output.
  for (const Case& c :
       {Case{"echo false", true}, Case{"echo true", false}, Case{"echo false; exit 1", false},
        Case{"echo no such key >&2; exit 1", false}}) {
    const auto path = dir / ("probe" + std::to_string(n++));
    // The stream is a temporary, closed at the end of this statement. The script must be closed
    // before it runs, since Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::atomic<bool> flag{false};
    probe_reduce_motion_with({path.string()}, flag);
    EXPECT_EQ(flag.load(), c.want) << c.script;
  }
  std::atomic<bool> flag{false};
  probe_reduce_motion_with({(dir / "missing").string()}, flag);
  EXPECT_FALSE(flag.load());
  std::filesystem::remove_all(dir);
}

// A stand-in `gsettings` first on the search path that answers only the desktop's
// animation setting, with the value given.
class DesktopSetting {
 public:
  // The value is part of the folder's name, so settings with different values don't share a
  // script.
  explicit DesktopSetting(const std::string& value)
      : dir_(std::filesystem::temp_directory_path() /
             ("qm-gsettings-" + std::to_string(getpid()) + "-" + value)) {
    std::filesystem::create_directories(dir_);
    const auto path = dir_ / "gsettings";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "[ \"$*\" = \"get org.gnome.desktop.interface enable-animations\" ]"
                        << " || exit 1\necho " << value << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    const char* path_now = std::getenv("PATH");
    if (path_now) old_path_ = path_now;
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~DesktopSetting() {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST(ReduceMotion, AnimationsSwitchedOffOnTheDesktopSetTheFlagSoonAfterStart) {
  {
    // The block ends this setting's life before the next begins, so the path is back to its old
    // value when the second one saves it.
    DesktopSetting setting("true");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    probe_reduce_motion(flag);  // the probe runs to its end here
    EXPECT_FALSE(flag->load());
  }
  DesktopSetting setting("false");
  auto flag = start_reduce_motion_probe();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace qm::look
