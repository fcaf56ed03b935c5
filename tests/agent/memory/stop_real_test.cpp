#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/memory/watch.hpp"

extern char** environ;

namespace qm::memory {
namespace {

using namespace std::chrono_literals;

TEST(MemoryStopReal, AProgramIgnoringTerminateIsKilledAfterFourSeconds) {
  // A copy of sleep outside the system's folders, so that it may be stopped, started with
  // SIGTERM ignored (an ignored signal stays ignored across exec).
  char dir[] = "/tmp/qm-stop.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string program = std::string(dir) + "/stubborn";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGTERM, &ignore, &before);
  pid_t pid = 0;
  std::string seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  sigaction(SIGTERM, &before, nullptr);
  ASSERT_EQ(spawned, 0);

  auto kernel = procfs();
  std::optional<Process> process;
  for (int i = 0; i < 100 && !(process && process->path == program); ++i) {
    process = process_memory(*kernel, static_cast<std::uint32_t>(pid));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(process);
  ASSERT_EQ(process->path, program);

  const auto start = std::chrono::steady_clock::now();
  // Reaped as soon as it ends, as its parent would; it must not stay a zombie for the watch.
  std::thread reaper([pid] { waitpid(pid, nullptr, 0); });
  const Result<void> stopped = kill_program(*kernel, *process);
  const auto took = std::chrono::steady_clock::now() - start;
  reaper.join();
  EXPECT_TRUE(stopped) << stopped.error().text();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::memory
