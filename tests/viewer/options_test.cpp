/*
 * Checks how the command line is read into either start options or a check request, and the exact
 * words of each refusal. The parse helper keeps the whole result, for tests of refusals and of the
 * check request, while start unwraps the options for tests of their values. Arguments are read
 * from left to right, so the order within each list is part of what is tested.
 */
#include "viewer/startup/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qm::viewer {
namespace {

Result<CommandLine> parse(std::vector<std::string> args) {
  return parse_command_line(args);
}

// A refused command line is recorded as a failure and gives empty options, so the test goes on
// without reading a missing value. A check request gives empty options too, but records nothing
// itself.
StartOptions start(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (!parsed || !std::holds_alternative<StartOptions>(*parsed)) return {};
  return std::get<StartOptions>(std::move(*parsed));
}

TEST(CommandLine, RefusalsSayWhatTheOptionNeeds) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and 1e39 is beyond the range of a
  // float. Sizes are split at the x, so "0x600" is a width of 0, not a hexadecimal number. A side
  // that isn't a number gives the number parser's own message, while one that is zero, negative or
  // not finite gives the option's.
  const Case cases[] = {
      {{"--check"}, "--check needs a file to write"},
      {{"--demo"}, "--demo needs a number"},
      {{"--demo", "+"}, "--demo needs a number"},
      {{"--demo", "-1"}, "--demo needs a number"},
      {{"--demo", ""}, "--demo needs a number"},
      {{"--demo", "18446744073709551616"}, "--demo needs a number"},
      {{"--demo", "2x"}, "--demo needs a number"},
      {{"--intro"}, "--intro needs a number of seconds"},
      {{"--intro", "soon"}, "--intro needs a number of seconds"},
      {{"--intro", "nan"}, "--intro needs a number of seconds"},
      {{"--intro", "inf"}, "--intro needs a number of seconds"},
      {{"--intro", "1e39"}, "--intro needs a number of seconds"},
      {{"--size"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "800,600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "800x"}, "cannot parse float from empty string"},
      {{"--size", "wide x600"}, "invalid float literal"},
      {{"--size", "nanx600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "800xinf"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "0x600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "1e400x600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "-1x600"}, "--size needs WIDTHxHEIGHT"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--verbose", "--check", "report.txt"}, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(parsed.error().text(), c.error)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(CommandLine, CheckEndsTheReadingAtOnce) {
  // The unknown option after the file is never reached. In the table above, one placed before
  // --check is refused.
  auto parsed = parse({"--check", "report.txt", "--no-such-option"});
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(std::holds_alternative<CheckRequest>(*parsed));
  EXPECT_EQ(std::get<CheckRequest>(*parsed).path, "report.txt");
}

TEST(CommandLine, ValuesAreTheNextArgumentWhateverTheyLookLike) {
  // Were the --demo after --show read as an option, it would take --screenshot for its number and
  // the line would be refused.
  StartOptions o = start({"--demo", "+3", "--show", "--demo", "--screenshot", "a.png", "--intro",
                          "2.5", "--size", "1e3x7e2", "--background"});
  EXPECT_EQ(o.demo, 3u);
  EXPECT_EQ(o.show, "--demo");
  EXPECT_EQ(o.screenshot, "a.png");
  EXPECT_EQ(o.intro, 2.5f);
  ASSERT_TRUE(o.size);
  EXPECT_EQ(*o.size, (std::pair{1000.f, 700.f}));
  EXPECT_TRUE(o.background);

  // The largest 64-bit value, 2^64 - 1, is still accepted.
  EXPECT_EQ(start({"--demo", "18446744073709551615"}).demo, 18446744073709551615u);
  EXPECT_EQ(start({"--demo", "0"}).demo, 0u);
  EXPECT_EQ(start({"--intro", "1e1"}).intro, 10.f);
  EXPECT_EQ(start({"--intro", "0"}).intro, 0.f);
}

TEST(CommandLine, LaterOptionsReplaceEarlierOnesAndALastValuelessOneClears) {
  // The last --show has no value and so clears "pair", unlike --demo, --intro or --size, which are
  // refused without one.
  StartOptions o = start({"--show", "pair", "--screenshot", "a.png", "--show"});
  EXPECT_EQ(o.show, std::nullopt);
  EXPECT_EQ(o.screenshot, "a.png");
  EXPECT_EQ(start({"--screenshot", "a.png", "--screenshot"}).screenshot, std::nullopt);
  EXPECT_EQ(start({"--demo", "1", "--demo", "4"}).demo, 4u);
  StartOptions none = start({});
  EXPECT_FALSE(none.demo || none.show || none.screenshot || none.intro || none.size ||
               none.background);
}

TEST(CommandLine, HugeWindowSidesAreCut) {
  // 1e30 fits a float, so it is cut to the limit, not refused like 1e400. Each side is cut by
  // itself: the 600 stays.
  StartOptions o = start({"--size", "1e30x600"});
  ASSERT_TRUE(o.size);
  EXPECT_EQ(o.size->first, kLargestSide);
  EXPECT_EQ(o.size->second, 600.f);
}

}  // namespace
}  // namespace qm::viewer
