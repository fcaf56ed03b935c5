/*
 * Checks the rules that pick the program to blame for low memory, how it is described, and how it
 * is stopped. Each look reads a fake kernel and updates one Watched record, so results depend on
 * earlier looks as well as on the present readings; tests that need a fresh start reset the
 * record. Time moves only when a test says so, which lets limits be hit to the second. A process
 * is known by its pid together with its start time, and this same pair guards both the kept report
 * and the stop.
 */
#include "agent/memory/watch.hpp"

#include <gtest/gtest.h>

#include "tools/fake_kernel.hpp"

namespace qm::memory {
namespace {

using namespace std::chrono_literals;
using testing::FakeKernel;

constexpr std::uint64_t k16GiB = 16ull << 30;
constexpr std::uint64_t kFifth = 3'435'973'836;  // 16 GiB / 5, rounded down

class MemoryWatch : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  Watched watched;
  // A clock moved by hand, so no test of the eight-second rule has to wait.
  agent::TimePoint now{};

  // Without an argument the look happens at the same moment as the previous one.
  void look(std::chrono::seconds later = 0s) {
    now += later;
    memory_watch(watched, *kernel, now);
  }
  std::optional<std::uint32_t> reported() const {
    if (!watched.largest) return std::nullopt;
    return watched.largest->process.pid;
  }
};

TEST_F(MemoryWatch, PressureFromEitherLevel) {
  kernel->add(10, kFifth + 1);
  // Either reading is enough by itself: a pressure of 2 or more, or a level of 12 or less. A
  // missing reading counts as no sign of pressure.
  const struct {
    std::optional<std::uint32_t> pressure, level;
    bool reported;
  } cases[] = {
      {1, 12, true},
      {1, 13, false},
      {2, 50, true},
      {4, 50, true},
      {1, 0, true},
      {std::nullopt, 50, false},
      {std::nullopt, 12, true},
      {2, std::nullopt, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Without this reset, a program reported in one case would be kept into the next, as no time
    // passes between them.
    watched = {};
    kernel->pressure = c.pressure;
    kernel->level = c.level;
    look();
    EXPECT_EQ(reported().has_value(), c.reported)
        << c.pressure.value_or(0) << " " << c.level.value_or(999);
  }
}

TEST_F(MemoryWatch, OnlyAProgramOverAFifthOfMemoryCountsAndTheLaterOfEqualOnesWins) {
  kernel->pressure = 2;
  // Exactly a fifth isn't enough; one byte more is.
  kernel->add(10, kFifth);
  look();
  EXPECT_EQ(reported(), std::nullopt);

  kernel->add(11, kFifth + 1);
  kernel->add(12, kFifth + 1);
  kernel->add(13, 100);
  // By far the largest, but left out because it runs as a different user.
  kernel->add(14, 1ull << 40, "/usr/bin/other", 1, 0);  // another user's
  look();
  EXPECT_EQ(reported(), 12u);

  // With the size unknown nothing real is over the threshold.
  kernel->size = std::nullopt;
  // Cleared because 12 would otherwise still be kept from the look before.
  watched = {};
  look();
  EXPECT_EQ(reported(), std::nullopt);
}

TEST_F(MemoryWatch, KeptForEightSecondsAfterPressureWhileItRuns) {
  kernel->pressure = 2;
  kernel->add(10, k16GiB / 2);
  look();
  ASSERT_EQ(reported(), 10u);
  kernel->pressure = 1;
  look(8s);
  EXPECT_EQ(reported(), 10u);  // 8 s exactly: still kept
  look(1s);
  EXPECT_EQ(reported(), std::nullopt);

  kernel->pressure = 2;
  look();
  kernel->pressure = 1;
  look(2s);
  ASSERT_EQ(reported(), 10u);
  // Four seconds after the pressure ended it would still be kept, so its absence comes from having
  // exited.
  kernel->procs.erase(10);
  look(2s);
  EXPECT_EQ(reported(), std::nullopt);

  // A reused pid is another process.
  kernel->add(10, k16GiB / 2, "/usr/bin/editor", 1000);
  kernel->pressure = 2;
  look();
  kernel->pressure = 1;
  // Same pid and path, later start: the kept report belongs to the old process and must go at
  // once.
  kernel->procs[10].info.start = 2000;
  look(1s);
  EXPECT_EQ(reported(), std::nullopt);
}

TEST_F(MemoryWatch, AProblemLastsOnlyWhileItsProgramIsReported) {
  kernel->pressure = 2;
  kernel->add(10, k16GiB / 2);
  look();
  const std::uint64_t id = strain_id(watched.largest->process);
  // The problem carries the strain's id, which ties it to this one program.
  watched.problem = Watched::Problem{id, "Editor didn't stop"};
  look();
  ASSERT_TRUE(watched.problem);
  EXPECT_EQ(strain_of(watched, kernel->self)->problem, "Editor didn't stop");

  // The first program is still running, but a larger one takes its place in the report and the
  // problem goes with it.
  kernel->add(11, k16GiB / 2 + 1, "/usr/bin/bigger");
  look();
  EXPECT_FALSE(watched.problem);
}

TEST(MemoryStrain, IdIsStableAndFitsIn52Bits) {
  // The largest possible start and pid, to press against the limit. The id depends on these two
  // alone: another path and size give the same id, while a start one lower gives another. Below
  // 2^52 it also stays exact when carried as a double.
  const Process p{"/usr/bin/a", 0xffffffffffffffff, 1, 0xffffffff};
  EXPECT_EQ(strain_id(p), strain_id(Process{"/other", p.start, 9, p.pid}));
  EXPECT_LT(strain_id(p), 1ull << 52);
  EXPECT_NE(strain_id(p), strain_id(Process{"/usr/bin/a", p.start - 1, 1, p.pid}));
  EXPECT_EQ(strain_id(Process{"", 0, 0, 0}), 0u);

  Watched w;
  // Sizes are cut to whole megabytes, so 7 bytes over 3 MB still reads as 3.
  w.largest = Watched::Largest{Process{"/home/me/Big Editor", 5, (3ull << 20) + 7, 77}, {}};
  EXPECT_EQ(strain_of(w, 1),
            (Strain{strain_id(w.largest->process), "Big Editor", 3, true, std::nullopt}));
  // Here 77 is passed as the watcher's own pid, and a program can't be offered for stopping to
  // itself.
  EXPECT_FALSE(strain_of(w, 77)->can_stop);
}

TEST(MemoryStrain, NamesAndWhoMayBeStopped) {
  // The name is the last part of the path, split at either slash, without a lower-case ".exe" or
  // control characters, and cut to 40 characters, not bytes: "é" and 39 digits. Stopping is
  // refused by folder, such as /usr/lib or /usr/sbin, and by name for desktop and sound programs
  // in /usr/bin. An empty path is refused, but an empty name alone isn't.
  const struct {
    const char* path;
    const char* name;
    bool stoppable;
  } cases[] = {
      {"C:\\Windows\\notepad.exe", "notepad", false},
      {"/Applications/Tool.app/Contents/MacOS/Tool", "Tool", true},
      {"/System/Library/CoreServices/x", "x", false},
      {"/usr/libexec/y", "y", false},
      {"/usr/lib/xorg/Xorg", "Xorg", false},
      {"/lib/systemd/systemd", "systemd", false},
      {"/usr/bin/Xorg", "Xorg", false},
      {"/usr/bin/gnome-shell", "gnome-shell", false},
      {"/usr/bin/pulseaudio", "pulseaudio", false},
      {"/usr/bin/pipewire", "pipewire", false},
      {"/usr/sbin/cron", "cron", false},
      {"/usr/bin/firefox-esr", "firefox-esr", true},
      {"/home/me/bin/a\x01tab\x7f\xc2\x85z", "atabz", true},
      {"/opt/.exe", "", true},
      {"/opt/x.EXE", "x.EXE", true},
      {"/opt/"
       "\xc3\xa9"
       "0123456789012345678901234567890123456789",
       "\xc3\xa9"
       "012345678901234567890123456789012345678",
       true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_name(c.path), c.name) << c.path;
    EXPECT_EQ(program_stoppable(Process{c.path, 1, 1, 50}, 4242), c.stoppable) << c.path;
  }
  EXPECT_FALSE(program_stoppable(Process{"/usr/bin/firefox-esr", 1, 1, 4242}, 4242));
}

TEST(MemoryStop, PolitelyThenByForceThenGivesUp) {
  auto kernel = std::make_shared<FakeKernel>();
  // Waits of a few milliseconds, so that running out of patience doesn't slow the test.
  const Patience quick{10ms, 10ms, 1ms};
  kernel->add(10, 1, "/usr/bin/editor", 5);
  const Process editor{"/usr/bin/editor", 5, 1, 10};
  ASSERT_TRUE(kill_program(*kernel, editor, quick));
  // In the signal log, false is the polite request and true the forced one.
  EXPECT_EQ(kernel->signals, (std::vector<std::pair<std::uint32_t, bool>>{{10, false}}));

  kernel->signals.clear();
  // The first stop ended this process, so it is added again, now deaf to the polite request.
  kernel->add(10, 1, "/usr/bin/editor", 5);
  kernel->procs[10].ignores_term = true;
  ASSERT_TRUE(kill_program(*kernel, editor, quick));
  EXPECT_EQ(kernel->signals,
            (std::vector<std::pair<std::uint32_t, bool>>{{10, false}, {10, true}}));

  // This one survives both signals, and success is claimed only when the process is really gone.
  kernel->procs[10] = {{1000, 5, 1, "/usr/bin/editor"}, true, true};
  EXPECT_EQ(kill_program(*kernel, editor, quick).error().text(), "editor didn't stop");

  kernel->refuse = Error("Operation not permitted");
  EXPECT_EQ(kill_program(*kernel, editor, quick).error().text(), "Operation not permitted");

  // Gone, or its pid taken by another process: nothing to do, nothing signalled.
  kernel->signals.clear();
  // The refusal set above still applies, so success here also shows that no signal was tried: one
  // has another start time, the other an unknown pid.
  EXPECT_TRUE(kill_program(*kernel, Process{"/usr/bin/editor", 6, 1, 10}, quick));
  EXPECT_TRUE(kill_program(*kernel, Process{"/usr/bin/editor", 5, 1, 11}, quick));
  EXPECT_TRUE(kernel->signals.empty());

  // The answer isn't the kernel's refusal, so the system check comes before any signal.
  EXPECT_EQ(kill_program(*kernel, Process{"/usr/libexec/y", 5, 1, 10}, quick).error().text(),
            "y belongs to the system, so it can't be stopped from here");
}

TEST(MemoryStrain, DemoStrainFromTheVariable) {
  // Only the name comes from the variable; the id and the size are fixed. Unlike ".exe", the
  // ".app" ending stays.
  EXPECT_EQ(demo_strain_from("/tmp/Big Editor.app"),
            (Strain{7, "Big Editor.app", 18657, true, std::nullopt}));
  EXPECT_EQ(demo_strain_from("/tmp/bad\xff"),
            (Strain{7, "bad\xef\xbf\xbd", 18657, true, std::nullopt}));
  EXPECT_EQ(demo_strain_from(nullptr), std::nullopt);
  // A path ending in a slash leaves no name, and without a name there is no strain to show.
  EXPECT_EQ(demo_strain_from("/tmp/"), std::nullopt);
  EXPECT_EQ(demo_strain_from(""), std::nullopt);
}

}  // namespace
}  // namespace qm::memory
