/*
 * Captures real X screens and checks the pictures, the changed strips and the errors that come
 * out. Each test but NoDisplay starts its own XServer, which must be up before a source or painter
 * connects to it. A test paints known colours, polls update until a frame arrives, then reads the
 * picture as RGB and compares pixels. The waits are loops with a limit, because the server
 * delivers frames in its own time.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "agent/capture/changes.hpp"
#include "agent/capture/screens.hpp"
#include "agent/capture/source.hpp"
#include "tools/x_server.hpp"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;
using testing::XPainter;
using testing::XServer;
using Rgb = std::array<std::uint8_t, 3>;

// Pictures hold three bytes per pixel with no padding between rows; x and y must lie inside the
// picture.
Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = p.pixels.data() + (std::size_t{y} * p.width + x) * 3;
  return {px[0], px[1], px[2]};
}

// Waits (generously) for the next new frame and gives its picture.
Picture next_picture(Source& source, std::uint32_t max_width = 10'000) {
  // Up to 100 waits of 100 ms, about ten seconds. A false result only means that no frame came in
  // time and is tried again, while an error ends the loop. Either way of giving up records a test
  // failure and returns an empty picture. The default width limit is larger than the screens used
  // here, so they come back unscaled.
  for (int i = 0; i < 100; ++i) {
    auto got = source.update(100ms);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) break;
    if (*got) return source.picture(max_width).value().value();
  }
  ADD_FAILURE() << "no frame";
  return {};
}

TEST(ScreenSource, StillScreenGivesNoUpdateAndPaintedRowsAreTheChangedStrips) {
  XServer x(1280, 800);
  ASSERT_TRUE(x.ok());
  XPainter painter;
  painter.fill(0, 0, 1280, 800, 0x204060);
  auto source = Source::screen(60, std::nullopt);
  ASSERT_TRUE(source) << source.error().text();

  Picture before = next_picture(*source);
  ASSERT_EQ(before.width, 1280u);
  ASSERT_EQ(before.height, 800u);
  EXPECT_EQ(at(before, 640, 400), (Rgb{0x20, 0x40, 0x60}));
  // Xvfb's software cursor may leave one report of damage from around the first grab; after
  // that a still screen must stay quiet.
  for (int i = 0; i < 20 && source->update(150ms).value(); ++i) {
  }
  // 60 ms is more than three frame intervals at 60 frames a second, so a source that repeated
  // unchanged frames would be caught.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(source->update(60ms).value());

  painter.fill(300, 100, 200, 20, 0xffffff);  // rows 100..119: the strip at 96 (48 rows)
  painter.fill(10, 790, 5, 10, 0x00ff00);     // the last strip, rows 768..799
  // The two fills may reach the recorder as two frames; the picture with both is the one.
  Picture after = next_picture(*source);
  // Waits for a pixel of the second fill. The painter's requests are handled in order, so once it
  // is green the white fill is there as well.
  for (int i = 0; i < 20 && at(after, 12, 795) != Rgb{0, 255, 0}; ++i) {
    after = next_picture(*source);
  }
  EXPECT_EQ(at(after, 310, 110), (Rgb{255, 255, 255}));
  // Strips are 48 rows high and start at multiples of 48: rows 100 to 119 fall in 96 to 143, and
  // rows 790 to 799 in the last strip, which has only 800 - 768 = 32 rows.
  EXPECT_EQ(changes(after, &before), (std::vector<StripRange>{{96, 48}, {768, 32}}));

  // Scaled for a narrower viewer.
  auto half = source->picture(640);
  ASSERT_TRUE(half && half->has_value());
  EXPECT_EQ((*half)->width, 640u);
  EXPECT_EQ((*half)->height, 400u);
  // (320, 200) at half size matches (640, 400) on the screen, which neither fill touched, so its
  // blue is still 0x60.
  EXPECT_NEAR(at(**half, 320, 200)[2], 0x60, 2);
}

TEST(ScreenSource, ChoosesTheWantedDisplayElseThePrimary) {
  XServer x(1280, 480);
  ASSERT_TRUE(x.ok());
  XPainter painter;
  painter.fill(0, 0, 640, 480, 0xff0000);
  painter.fill(640, 0, 640, 480, 0x00ff00);
  // Splits the one screen into two monitors side by side; the star in front of a name makes it the
  // primary, and the quotes keep the shell from expanding it. The result of the deletion is
  // ignored, but both setmonitor calls must succeed for the command to return 0.
  ASSERT_EQ(testing::run_command("xrandr --delmonitor screen >/dev/null 2>&1; "
                                 "xrandr --setmonitor QM-LEFT 640/100x480/100+0+0 none && "
                                 "xrandr --setmonitor '*QM-RIGHT' 640/100x480/100+640+0 none"),
            0);
  auto screens = displays();
  ASSERT_TRUE(screens) << screens.error().text();
  ASSERT_GE(screens->size(), 2u);
  // The primary is listed first although it lies to the right of the other.
  EXPECT_EQ((*screens)[0].name, "QM-RIGHT");
  EXPECT_EQ((*screens)[0].x, 640);
  EXPECT_EQ((*screens)[0].width, 640u);
  EXPECT_EQ((*screens)[1].name, "QM-LEFT");
  // Ids are given out by the server, so the test takes the one listed instead of assuming a value.
  const std::uint32_t left = (*screens)[1].id;

  auto chosen = Source::screen(60, left);
  ASSERT_TRUE(chosen) << chosen.error().text();
  Picture p = next_picture(*chosen);
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(at(p, 5, 5), (Rgb{255, 0, 0}));

  // An id that no display has isn't an error: the source falls back to the primary, the green
  // half.
  auto fallback = Source::screen(60, 0xdeadu);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(at(next_picture(*fallback), 5, 5), (Rgb{0, 255, 0}));
}

TEST(ScreenSource, ReusedFrameShowsBeforeTheFirstNewOne) {
  XServer x(320, 240);
  ASSERT_TRUE(x.ok());
  // Four bytes per pixel with a fourth byte of 255, which has to be gone from the picture read
  // below.
  Frame reuse{2, 2, Bytes{9, 8, 7, 255, 9, 8, 7, 255, 9, 8, 7, 255, 9, 8, 7, 255}};
  auto source = Source::screen(2, std::nullopt, reuse);
  ASSERT_TRUE(source) << source.error().text();
  auto p = source->picture(100);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->pixels, (Bytes{9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7}));
  // The first new frame replaces it.
  EXPECT_EQ(next_picture(*source).width, 320u);
  // Taking the frame hands it over and leaves the source without one, so current is null
  // afterwards. Such a frame can be passed to a later source as its reuse argument.
  auto taken = source->take_current();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 320u);
  EXPECT_EQ(source->current(), nullptr);
}

TEST(ScreenSource, EndsWithTheServer) {
  XServer x(320, 240);
  ASSERT_TRUE(x.ok());
  auto source = Source::screen(60, std::nullopt);
  ASSERT_TRUE(source) << source.error().text();
  next_picture(*source);
  x.stop();
  // Starts as a success so that the loop is entered. Frames from before the stop may still arrive,
  // so it keeps polling until the error shows.
  Result<bool> got = false;
  for (int i = 0; i < 100 && got; ++i) got = source->update(100ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "screen stream ended");
}

TEST(ScreenSource, NoDisplay) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":9999", 1);
  auto source = Source::screen(60, std::nullopt);
  auto screens = displays();
  // Restored before the assertions, since a failed ASSERT leaves the function at once and the
  // wrong display would stay set for later tests.
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(source);
  // Opening a source gives the same message as listing the displays, because that step is where it
  // fails.
  EXPECT_EQ(source.error().text(), "listing displays: can't open the X display :9999");
  ASSERT_FALSE(screens);
  EXPECT_EQ(screens.error().text(), "listing displays: can't open the X display :9999");
}

// Frames kept in the server's own blue-first pixels give the same pictures as converted ones.
TEST(ScreenSource, ServerOrderFramesGiveTheSamePictures) {
  XServer x(320, 240);
  ASSERT_TRUE(x.ok());
  XPainter painter;
  painter.fill(0, 0, 320, 240, 0x204060);
  painter.fill(100, 50, 40, 30, 0xabcdef);
  auto converted = Source::screen(60, std::nullopt);
  auto own = Source::screen(60, std::nullopt, std::nullopt, screen::PixelFormat::Bgrx);
  ASSERT_TRUE(converted && own);
  const Picture a = next_picture(*converted), b = next_picture(*own);
  // The three channels differ, so swapped red and blue would show as ef, cd, ab.
  EXPECT_EQ(at(b, 110, 60), (Rgb{0xab, 0xcd, 0xef}));
  EXPECT_EQ(a, b);
  // Scaled alike too.
  EXPECT_EQ(converted->picture(160).value().value(), own->picture(160).value().value());
}

}  // namespace
}  // namespace qm::capture
