/*
 * Runs the whole self-check against private X displays in different states and compares its text
 * report line by line. A failing step must show as a FAILED line while the later steps still run.
 * Measured values vary from run to run, so the expected lines are shell patterns. The display or
 * environment object must be set up before run is called and stay alive until it returns.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/check/check.hpp"
#include "tools/private_services.hpp"
#include "tools/scratch_folder.hpp"

namespace qm::check {
namespace {

// The newline that ends the report doesn't add an empty last line, because getline finds nothing
// after it.
std::vector<std::string> lines_of(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines in their order, each matched whole by a shell pattern.
void expect_report(const std::string& report, const std::vector<std::string>& patterns) {
  // Must come first, as back is undefined on an empty string. The line count is asserted before
  // the loop for a similar reason: both lists are indexed together.
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\n');
  const std::vector<std::string> lines = lines_of(report);
  ASSERT_EQ(lines.size(), patterns.size()) << report;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(fnmatch(patterns[i].c_str(), lines[i].c_str(), 0), 0)
        << lines[i] << "\n  " << patterns[i];
}

const std::string kListing = "listing displays took *, then *";
// Left wide open because the outcome depends on the machine's sound service; expect_sound looks at
// the content where it matters.
const std::string kSound = "sound: *";

// A sound line: at most the queue's 50 packets, or the stream's error.
void expect_sound(const std::string& report) {
  const std::size_t at = report.find("sound: ");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text after the 7 characters of "sound: " up to the end of that line.
  const std::string line = report.substr(at + 7, report.find('\n', at) - at - 7);
  if (line.starts_with("FAILED ")) return;
  // stoi reads the leading number and stops at the space after it.
  EXPECT_LE(std::stoi(line), 50) << line;
  EXPECT_NE(line.find(" packets in 2s, "), std::string::npos) << line;
}

TEST(X11Check, AFullDesktopPassesEveryStep) {
  testing::PrivateDisplay x({}, 640, 480);
  ASSERT_TRUE(x.ready());
  const std::string report = run();
  expect_sound(report);
  expect_report(
      report,
      {
          "screen permission: true",
          "control permission: true",
          kListing,
          "* \\[0, 0, 640, 480]: * updates in 2s, first after *, 640x480, * distinct colours, "
          "scale *, encode all *, * KB",
          kSound,
          "pointer: moved and returned",
          "bottom edge: *% of it changed",
      });
}

TEST(X11Check, WithoutXTestThePointerStepsFailAndTheRestRuns) {
  // The server is started without XTEST, the extension used to move the pointer. Capture doesn't
  // need it, so the display line must still report updates, and just the two steps that move the
  // pointer fail.
  testing::PrivateDisplay x({"-extension", "XTEST"}, 640, 480);
  ASSERT_TRUE(x.ready());
  expect_report(run(), {
                           "screen permission: true",
                           "control permission: false",
                           kListing,
                           "* \\[0, 0, 640, 480]: * updates in 2s, * KB",
                           kSound,
                           "pointer: FAILED the X server has no XTEST extension",
                           "bottom edge: FAILED the X server has no XTEST extension",
                       });
}

TEST(X11Check, AOnePixelWideScreenHasNoBottomEdgeToCompare) {
  testing::PrivateDisplay x({}, 1, 480);
  ASSERT_TRUE(x.ready());
  const std::string report = run();
  // Only the last line is compared, since this test is about the bottom edge of a screen whose
  // middle third has no column.
  const std::vector<std::string> lines = lines_of(report);
  ASSERT_FALSE(lines.empty()) << report;
  EXPECT_EQ(lines.back(), "bottom edge: FAILED a 1x480 picture has no bottom edge to compare");
}

TEST(X11Check, WithoutADisplayEveryScreenStepFails) {
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  // One line shorter than with a display: the failed listing takes the place of both the listing
  // time and the line for the screen.
  expect_report(run(), {
                           "screen permission: false",
                           "control permission: false",
                           "displays FAILED *",
                           kSound,
                           "pointer: FAILED *",
                           "bottom edge: FAILED *",
                       });
}

}  // namespace
}  // namespace qm::check
