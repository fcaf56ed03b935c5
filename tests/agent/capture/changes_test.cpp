/*
 * Checks how a picture is cut into horizontal strips and how comparing it with the previous
 * picture finds the strips that changed. Without a previous picture of the same size every strip
 * is returned, which the tests also use to see the whole cut. Pixels lie row after row, three
 * bytes each.
 */
#include "agent/capture/changes.hpp"

#include <gtest/gtest.h>

namespace qm::capture {
namespace {

// The width is widened before multiplying, so the byte count isn't computed in 32 bits.
Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t value = 0) {
  return {width, height, Bytes(std::size_t{width} * height * 3, value)};
}

TEST(StripHeight, FollowsPictureHeight) {
  struct Case {
    std::uint32_t height, strip, count, last;
  };
  // The last strip takes what is left: 1080 rows in strips of 48 give 22 full ones, 1056 rows, and
  // a 23rd of 24.
  for (const Case& c :
       {Case{1800, 80, 23, 40}, Case{1080, 48, 23, 24}, Case{900, 48, 19, 36},
        Case{400, 32, 13, 16}, Case{360, 16, 23, 8}, Case{16, 16, 1, 16}, Case{2, 16, 1, 2}}) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(strip_height(c.height), c.strip);
    auto strips = changes(solid(4, c.height), nullptr);
    ASSERT_EQ(strips.size(), c.count);
    EXPECT_EQ(strips.back().height, c.last);
    EXPECT_LE(strips.size(), 24u);
    for (std::size_t i = 0; i + 1 < strips.size(); ++i)
      EXPECT_EQ(strips[i], (StripRange{static_cast<std::uint32_t>(i) * c.strip, c.strip}));
  }
}

TEST(Changes, ComparesWithPreviousOfTheSameSizeOnly) {
  Picture now = solid(8, 1800);
  Picture same = now;
  EXPECT_TRUE(changes(now, &same).empty());

  Picture taller = solid(8, 1808);
  Picture wider = solid(9, 1800);
  EXPECT_EQ(changes(now, &taller).size(), 23u);
  EXPECT_EQ(changes(now, &wider).size(), 23u);
  EXPECT_EQ(changes(now, nullptr).size(), 23u);
}

TEST(Changes, FindsExactlyTheChangedStrips) {
  Picture before = solid(8, 1800);
  struct Case {
    std::uint32_t row, column;
    StripRange strip;
  };
  // Rows 159 and 160 lie on either side of a strip border: 159 / 80 is 1, so its strip starts at
  // 80, and 160 starts the next.
  for (const Case& c : {Case{95, 3, {80, 80}}, Case{1799, 7, {1760, 40}}, Case{0, 0, {0, 80}},
                        Case{159, 7, {80, 80}}, Case{160, 0, {160, 80}}}) {
    SCOPED_TRACE(c.row);
    Picture after = before;
    // Flips one bit in the last byte of one pixel, the smallest change there can be. For row 95,
    // column 3 that is byte (95 * 8 + 3) * 3 + 2 = 2291.
    after.pixels[(std::size_t{c.row} * 8 + c.column) * 3 + 2] ^= 1;
    EXPECT_EQ(changes(after, &before), std::vector<StripRange>{c.strip});
  }
  Picture two = before;
  two.pixels[10 * 8 * 3] = 1;
  // Row 1000 falls in strip 12, which starts at 960. The unchanged strips between the two are left
  // out, not joined to them.
  two.pixels[1000 * 8 * 3] = 1;
  EXPECT_EQ(changes(two, &before), (std::vector<StripRange>{{0, 80}, {960, 80}}));
}

TEST(Changes, EmptyPictureHasNoStrips) {
  EXPECT_TRUE(changes(solid(8, 0), nullptr).empty());
}

}  // namespace
}  // namespace qm::capture
