// Starting the program again once this one has ended: the new copy starts only after the old
// one is gone, and inherits none of its descriptors, so the old lock is free for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/relaunch.hpp"
#include "tools/scratch_folder.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kProbe = "QM_RELAUNCH_PROBE";

// The new copy in the test below: this test program again, running only this case, which
// reports whether the old copy had ended, the descriptors it holds and whether the lock is
// free. Run any other way it does nothing.
TEST(RelaunchProbe, Report) {
  const char* report = std::getenv(kProbe);
  if (!report) GTEST_SKIP() << "only run as the new copy of the relaunch test";
  const std::filesystem::path folder = std::filesystem::path(report).parent_path();
  std::ostringstream out;
  out << (std::filesystem::exists(folder / "ended") ? "ended" : "running");
  DIR* listing = ::opendir("/proc/self/fd");
  ASSERT_TRUE(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(listing)) continue;
    out << " " << entry->d_name;
  }
  ::closedir(listing);
  const int lock = ::open((folder / "running.lock").c_str(), O_WRONLY | O_CLOEXEC);
  out << (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 ? " free" : " held");
  std::ofstream(std::string(report) + ".part") << out.str();
  std::filesystem::rename(std::string(report) + ".part", report);
}

TEST(Relaunch, TheNewCopyStartsOnceTheOldHasEndedWithNoneOfItsDescriptors) {
  testing::ScratchFolder folder;
  const std::filesystem::path out = folder / "probe", lock = folder / "running.lock";
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t old_copy = ::fork();
  ASSERT_GE(old_copy, 0);
  if (old_copy == 0) {
    // The old copy holds the lock as the program does, and a descriptor someone forgot to
    // mark close-on-exec.
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    if (::dup2(held, 57) != 57) ::_exit(3);
    ::setenv(kProbe, out.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (!relaunch_after_exit(self, {"--gtest_filter=RelaunchProbe.Report"})) ::_exit(4);
    std::this_thread::sleep_for(300ms);
    std::ofstream(folder / "ended") << "gone";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(old_copy, &status, 0), old_copy);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(out)) << "the new copy never ran";
  // Standard input, output and error are all it has.
  EXPECT_EQ(read_all(out), "ended 0 1 2 free");
}

TEST(Relaunch, AProgramThatCannotRunIsRefusedAtOnce) {
  testing::ScratchFolder folder;
  const Result<void> started = relaunch_after_exit(folder / "missing");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("the program can't be started again"), std::string::npos)
      << started.error().text();
  EXPECT_NE(started.error().text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace qm
