// The program itself, run as a user would run it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/window/image.hpp"
#include "tests/viewer/process.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::kProgram;
using testing::program_env;
using testing::run;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder must exist, or the iterator throws; program_env creates it before the program starts.
bool has_demo_folder(const std::filesystem::path& tmp) {
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("quillmere-demo-")) return true;
  }
  return false;
}

TEST(Program, BadOptionsEndWithTheirMessageAndStatusOne) {
  qm::testing::ScratchFolder scratch;
  auto env = program_env(scratch.path());
  // Without DISPLAY the cases run alike on a machine with an X server and one without.
  env["DISPLAY"] = std::nullopt;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each text is matched as a beginning. "800x" has its separator but an empty height, while
  // "800,600" has no separator at all, hence two different messages. In the --bogus case the
  // unknown option stands before --check and wins. The last case is matched by "Error: " alone.
  const Case cases[] = {
      {{"--demo", "-1"}, "Error: --demo needs a number\n"},
      {{"--size", "800x"}, "Error: cannot parse float from empty string\n"},
      {{"--size", "800,600"}, "Error: --size needs WIDTHxHEIGHT\n"},
      {{"--intro", "nan"}, "Error: --intro needs a number of seconds\n"},
      {{"--check"}, "Error: --check needs a file to write\n"},
      {{"--bogus", "--check", "report.txt"}, "Error: unknown option --bogus\n"},
      {{"--check", (scratch / "no" / "such" / "folder").string()}, "Error: "},
  };
  for (const Case& c : cases) {
    auto ran = run(kProgram, c.args, env, scratch.path());
    // The status is empty if the program ran into the time limit, which is unequal to 1, so a hang
    // fails here too.
    EXPECT_EQ(ran.status, 1) << c.args[0];
    EXPECT_TRUE(ran.err.starts_with(c.err)) << c.args[0] << ": " << ran.err;
    EXPECT_EQ(ran.out, "");
  }
}

TEST(Program, CheckWritesItsReportBeforeAnythingElse) {
  qm::testing::ScratchFolder scratch;
  auto env = program_env(scratch.path());
  env["DISPLAY"] = std::nullopt;
  const auto report = scratch / "report.txt";
  // The unknown option now stands after --check and its file. Status 0 and an empty error output
  // show that the report ends the run before --bogus is looked at.
  auto ran = run(kProgram, {"--check", report.string(), "--bogus"}, env, scratch.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(read_all(report).find("screen permission: "), std::string::npos);
  // No settings folder, no lock: nothing but the report.
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "data"));
}

TEST(Program, WithoutADisplayItSaysSo) {
  qm::testing::ScratchFolder scratch;
  auto env = program_env(scratch.path());
  // Both variables go, so neither an X server nor a Wayland one can be found through them. The
  // demo folder must be absent after this early end as well.
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  auto ran = run(kProgram, {"--demo", "0"}, env, scratch.path());
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("Error: no display")) << ran.err;
  EXPECT_FALSE(has_demo_folder(scratch / "tmp"));
}

TEST(X11Program, DemoScreenshotPrintsLatenciesAndSavesThePicture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  qm::testing::ScratchFolder scratch;
  const auto shot = scratch / "shot.png";
  auto ran = run(kProgram, {"--demo", "2", "--size", "900x600", "--screenshot", shot.string()},
                 program_env(scratch.path()), scratch.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("Office MacBook: "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Windows PC: "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(" updates, capture-to-shown median "), std::string::npos) << ran.out;
  // The saved line has to be the last one, so the latency lines checked above come before it.
  EXPECT_TRUE(ran.out.ends_with("saved " + shot.string() + "\n")) << ran.out;
  auto picture = window::load_png(shot);
  ASSERT_TRUE(picture) << picture.error().text();
  // The picture has exactly the size asked for with --size, with no scaling in between.
  EXPECT_EQ(picture->width, 900);
  EXPECT_EQ(picture->height, 600);
  EXPECT_FALSE(has_demo_folder(scratch / "tmp"));
}

TEST(X11Program, AnUnknownPictureFormatFailsAfterTheWaitAndStillCloses) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  qm::testing::ScratchFolder scratch;
  const auto started = std::chrono::steady_clock::now();
  auto ran = run(kProgram, {"--demo", "0", "--screenshot", (scratch / "shot.bmp").string()},
                 program_env(scratch.path()), scratch.path());
  // The clock starts before the program does, so its start-up counts too and only a lower bound
  // can be checked. The status stays 0: a picture that can't be saved is reported but doesn't fail
  // the run.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.err.find("screenshot failed: "), std::string::npos) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(scratch / "shot.bmp"));
}

TEST(X11Program, TerminatingItEndsItAsQuittingDoes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  qm::testing::ScratchFolder scratch;
  Child child(kProgram, {"--demo", "1"}, program_env(scratch.path()), scratch.path());
  // The demo folder is the first sign from outside that the program is under way. The loop also
  // ends at the deadline, so the check after it tells which of the two happened.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!has_demo_folder(scratch / "tmp") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(has_demo_folder(scratch / "tmp")) << child.err();
  std::this_thread::sleep_for(1500ms);  // the window is up and frames flow
  child.signal(SIGTERM);
  // SIGTERM left to its default would give 128 + 15 = 143. Status 0 and the vanished demo folder
  // show that the program ended by its normal way out.
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  EXPECT_FALSE(has_demo_folder(scratch / "tmp"));
}

TEST(X11Program, ASecondStartOnlyWakesTheFirst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-services)";
  qm::testing::ScratchFolder scratch;
  // All starts share this environment, and with it the data folder through which a later copy
  // finds the first.
  const auto env = program_env(scratch.path());
  const auto folder = scratch / "data" / "Quillmere";
  auto first = std::make_unique<Child>(kProgram, std::vector<std::string>{"--background"}, env,
                                       scratch.path());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A missing file reads as empty text, so this waits both for the file to appear and for the port
  // to be written into it.
  while (read_all(folder / "running.port").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string port = read_all(folder / "running.port");
  ASSERT_FALSE(port.empty()) << first->err();

  // The second round takes the port file away. The new copy must still end quietly with status 0,
  // so noticing the first copy can't depend on that file alone.
  for (bool port_file : {true, false}) {
    if (!port_file) std::filesystem::remove(folder / "running.port");
    const auto started = std::chrono::steady_clock::now();
    auto second = run(kProgram, {}, env, scratch.path(), 10s);
    EXPECT_EQ(second.status, 0);
    // Well below the 10 seconds given to run, so a copy that ends only after a long wait fails
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
  }
  EXPECT_FALSE(first->wait(0ms)) << "the first copy still runs";

  // SIGKILL leaves the first copy no chance to tidy up, so the next start meets whatever it left
  // behind. wait then reaps it and gives 128 + 9 = 137.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
  const auto shot = scratch / "after.png";
  auto next = run(kProgram, {"--screenshot", shot.string()}, env, scratch.path());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(next.out.ends_with("saved " + shot.string() + "\n")) << next.out << next.err;
  // The loop above removed this file, so text in it now was written after that: the last run
  // started as a first copy and not as a second.
  EXPECT_FALSE(read_all(folder / "running.port").empty());
}

}  // namespace
}  // namespace qm::viewer
