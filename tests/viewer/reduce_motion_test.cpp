#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "viewer/look/reduce_motion.hpp"

namespace qm::look {
namespace {

TEST(ReduceMotion, OnlyAnimationsSwitchedOffMeanReduceMotion) {
  EXPECT_TRUE(means_reduce_motion("false\n"));
  EXPECT_TRUE(means_reduce_motion("  false "));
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
  for (const Case& c :
       {Case{"echo false", true}, Case{"echo true", false}, Case{"echo false; exit 1", false},
        Case{"echo no such key >&2; exit 1", false}}) {
    const auto path = dir / ("probe" + std::to_string(n++));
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

}  // namespace
}  // namespace qm::look
