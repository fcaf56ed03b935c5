/*
 * Tests how memory pressure, free memory and process details are read from the kernel's text
 * files. The parsing functions get fixed strings, which pins their limits and refusals; then the
 * reader built by procfs() runs against the live /proc and against a folder without those files. A
 * value that can't be read is expected as an empty optional, not as zero.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/memory/kernel.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::memory {
namespace {

// The cases fix where the level steps up: "some" at 9.99 stays at 1 and at 10.00 gives 2, while
// "full" at 10.00 gives 4. The 50.00 in the second case is a sixty-second average and must not
// count.
TEST(Procfs, PressureLevelFromTheTenSecondAverages) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> level;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
       "total=0\n",
       1},
      {"some avg10=9.99 avg60=50.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
       "total=0\n",
       1},
      {"some avg10=10.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=9.00 avg60=0.00 avg300=0.00 "
       "total=0\n",
       2},
      {"some avg10=80.10 avg60=0.00 avg300=0.00 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 "
       "total=0\n",
       4},
      {"some avg10=12.00 avg60=0.00 avg300=0.00 total=0\n", 2},  // older kernels: no full line
      {"", std::nullopt},
      {"some avg10=x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pressure_from(c.text), c.level) << c.text;
}

TEST(Procfs, MemoryLevelAndSizeFromMeminfo) {
  const char* meminfo =
      "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    1966080 kB\n";
  // 1966080 of 16384000 kB is available, which is 12 percent; MemFree plays no part.
  EXPECT_EQ(level_from(meminfo), 12u);
  EXPECT_EQ(size_from(meminfo), 16384000ull * 1024);
  // A total of zero leaves no percentage to compute.
  EXPECT_EQ(level_from("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  EXPECT_EQ(level_from("MemTotal: 100 kB\n"), std::nullopt);
  EXPECT_EQ(size_from("MemFree: 1 kB\n"), std::nullopt);
}

TEST(Procfs, ProcessFieldsEvenWithAnAwkwardName) {
  // The name may hold blanks and parentheses: the fields start after the last ")".
  const std::string stat =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194304 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 50";
  // 987654 is the twentieth field after the last ")", counting the state letter S as the first.
  EXPECT_EQ(start_ticks_from(stat), 987654u);
  EXPECT_EQ(start_ticks_from("4242 (x) S 1 2"), std::nullopt);
  EXPECT_EQ(start_ticks_from("garbage"), std::nullopt);

  const char* status =
      "Name:\tx\nUid:\t1000\t1001\t1001\t1001\nVmRSS:\t999 kB\nRssAnon:\t  100 kB\n"
      "RssFile:\t 50 kB\nRssShmem:\t  20 kB\nVmSwap:\t  3 kB\n";
  // The owner is the second, effective uid. The bytes are RssAnon, RssShmem and VmSwap: 100 + 20 +
  // 3 = 123 kB; RssFile and VmRSS stay out.
  EXPECT_EQ(owner_and_bytes_from(status),
            (std::pair<std::uint32_t, std::uint64_t>{1001, 123 * 1024}));
  // A kernel thread: no memory lines.
  EXPECT_EQ(owner_and_bytes_from("Name:\tkthreadd\nUid:\t0\t0\t0\t0\n"), std::nullopt);
}

TEST(Procfs, ReadsThisProcessAndHoldsIt) {
  auto kernel = procfs();
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto info = kernel->process(self);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, geteuid());
  EXPECT_GT(info->bytes, 0u);
  EXPECT_EQ(info->path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(kernel->start_of(self), info->start);
  EXPECT_TRUE(kernel->memory_size().value_or(0) > 0);
  EXPECT_TRUE(kernel->memory_level().has_value());

  const auto pids = kernel->pids(8192);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
  EXPECT_LE(kernel->pids(3).size(), 3u);

  // The kernel reuses pids, so the start time is needed to tell two processes with the same pid
  // apart.
  auto held = kernel->hold(self, info->start);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE((*held)->alive());
  // Another start time is another process.
  auto other = kernel->hold(self, info->start + 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, nullptr);
}

TEST(Procfs, AMissingTreeReadsAsNothing) {
  testing::ScratchFolder folder;
  auto kernel = procfs(folder.path());
  EXPECT_EQ(kernel->pressure_level(), std::nullopt);
  EXPECT_EQ(kernel->memory_level(), std::nullopt);
  EXPECT_EQ(kernel->memory_size(), std::nullopt);
  EXPECT_TRUE(kernel->pids(10).empty());
  EXPECT_EQ(kernel->process(1), std::nullopt);
}

}  // namespace
}  // namespace qm::memory
