/*
 * Checks the helpers behind the self-check's report: the wording of durations and errors, the
 * choice and judging of a pointer move, and the counting of colours and changed pixels. They are
 * called directly with small values and hand-made pictures, so no screen is needed.
 */
#include "agent/check/report.hpp"

#include <gtest/gtest.h>

namespace qm::check {
namespace {

using namespace std::chrono_literals;

TEST(CheckReport, DurationsInTheirLargestUnitWithEverySignificantDigit) {
  // The unit is the largest one that gives at least 1, and trailing zeros are dropped: 12000341 ns
  // becomes 12.000341ms, while 950 µs stays in microseconds instead of becoming 0.95ms.
  const struct {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {
      {2s, "2s"},
      {16700us, "16.7ms"},
      {950us, "950µs"},
      {12000341ns, "12.000341ms"},
      {1500ms, "1.5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {1001ns, "1.001µs"},
      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.in), c.out) << c.in.count();
  EXPECT_EQ(optional_duration_text(std::nullopt), "None");
  EXPECT_EQ(optional_duration_text(33ms), "Some(33ms)");
}

TEST(CheckReport, FailureShowsTheWholeChain) {
  EXPECT_EQ(failed(Error("no picture arrived")), "FAILED no picture arrived");
  EXPECT_EQ(failed(Error("opening screen stream", Error("no display"))),
            "FAILED opening screen stream: no display");
}

TEST(CheckReport, PointerMovesRightNearTheLeftEdgeAndIsJudgedWithinTwoPixels) {
  // Up to x = 100 the pointer goes 20 to the right, from 101 on 20 to the left; y is left alone.
  EXPECT_EQ(pointer_target({50, 300}), (input::Point{70, 300}));
  EXPECT_EQ(pointer_target({100, 0}), (input::Point{120, 0}));
  EXPECT_EQ(pointer_target({101, 9}), (input::Point{81, 9}));
  // Only x is judged: 72 is within two of 70, and the very different y doesn't matter. In the next
  // case 67 is three away and fails.
  EXPECT_EQ(pointer_result({70, 300}, {72, 1}), "moved and returned");
  EXPECT_EQ(pointer_result({70, 300}, {67, 300}), "asked for (70, 300) but it is at (67, 300)");
}

capture::Picture plain(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0) {
  return {width, height, Bytes(std::size_t{width} * height * 3, value)};
}

TEST(CheckReport, DistinctColoursCountsTriples) {
  capture::Picture p = plain(2, 2);
  // Pixels 0 and 2 stay black, so the four pixels have three colours: black, (1, 0, 0) and (0, 0,
  // 1).
  p.pixels[3] = 1;      // pixel 1 differs in red
  p.pixels[9 + 2] = 1;  // pixel 3 differs in blue
  EXPECT_EQ(distinct_colours(p), 3u);
  EXPECT_EQ(distinct_colours(plain(0, 0)), 0u);
}

TEST(CheckReport, BottomEdgeCountsTheMiddleThirdOfTheLowestRows) {
  // 30 x 100: columns 10..19, rows 94..99, 60 pixels.
  capture::Picture before = plain(30, 100);
  capture::Picture after = before;
  // Three of the six rows change across all ten columns: 30 of 60 pixels, or 50 %. Changing just
  // the green byte shows that one differing channel is enough for a pixel to count.
  for (int y = 94; y < 97; ++y)
    for (int x = 10; x < 20; ++x) after.pixels[(y * 30 + x) * 3 + 1] = 9;  // one byte of each
  // Column 5 is left of the middle third, and row 50 in the next line is above the lowest rows, so
  // neither may alter the result.
  after.pixels[(99 * 30 + 5) * 3] = 9;                                     // outside the region
  after.pixels[(50 * 30 + 15) * 3] = 9;
  EXPECT_EQ(bottom_edge_change(before, after).value(), 50u);
  EXPECT_EQ(bottom_edge_change(before, before).value(), 0u);
}

TEST(CheckReport, BottomEdgeWithoutARegionOrWithPicturesOfTwoSizesIsAnError) {
  // A width of 1 leaves no column in the middle third and a height of 0 leaves no row. In the last
  // case the sizes agree, but one picture has 10 bytes where 960 * 540 * 3 are needed, which must
  // be noticed before pixels are read.
  const struct {
    capture::Picture before, after;
    const char* error;
  } cases[] = {
      {plain(1, 768), plain(1, 768), "a 1x768 picture has no bottom edge to compare"},
      {plain(960, 0), plain(960, 0), "a 960x0 picture has no bottom edge to compare"},
      {plain(960, 540), plain(960, 600),
       "the display changed size from 960x540 to 960x600 during the check"},
      {plain(960, 540), {960, 540, Bytes(10)}, "a picture is shorter than its size"},
  };
  for (const auto& c : cases) {
    auto got = bottom_edge_change(c.before, c.after);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // The smallest picture with a region: two columns give one, one row of 1 is 94 % down.
  EXPECT_TRUE(bottom_edge_change(plain(2, 1), plain(2, 1)));
}

}  // namespace
}  // namespace qm::check
