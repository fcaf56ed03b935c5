/*
 * Drives the demo screen source through hand-set time and compares single pixels of its frames
 * with known colours. Most tests share one FakeClock with the source they create, then call update
 * to advance the picture and current or picture to read it. Steady time decides when a frame is
 * due, while the wall clock decides which scene a switching source shows. A frame has to be
 * produced by update before current or picture has anything to give. The painting, size and
 * parsing functions are also tested directly, without a source.
 */
#include "agent/capture/demo.hpp"

#include <gtest/gtest.h>

#include <array>

#include "agent/capture/changes.hpp"
#include "agent/capture/screens.hpp"
#include "agent/capture/source.hpp"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;
using Rgb = std::array<std::uint8_t, 3>;

// Steady time moves only when the source sleeps; the wall clock only when the test sets it.
class FakeClock final : public DemoClock {
 public:
  // Waiting costs no real time: a source that sleeps 500 ms just adds 500 ms here, so tests can
  // measure exact durations.
  std::chrono::steady_clock::time_point now() override { return steady; }
  unsigned __int128 unix_ms() override { return wall_ms; }
  void sleep_for(std::chrono::nanoseconds span) override { steady += span; }

  // Both are public because the source holds the same object through a shared_ptr: a test reads
  // steady to measure waits and sets wall_ms between updates to jump to a chosen moment.
  std::chrono::steady_clock::time_point steady{};
  unsigned __int128 wall_ms = 0;
};

// Frames hold four bytes per pixel, of which the fourth is dropped. In a 2880-wide frame, (5, 100)
// starts at byte (100 * 2880 + 5) * 4 = 1152020. Nothing checks the range, so x and y must lie
// inside the frame.
Rgb at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Edges are pinned down by pairs of neighbouring pixels, one on each side: row 47 is still menu
// bar and row 48 is background, column 2579 is still window and column 2580 is not. No chosen
// display gives the same background as display 1.
TEST(DemoScreen, BasePicture) {
  struct Case {
    std::optional<std::uint32_t> display;
    Rgb background;
  };
  for (const Case& c :
       {Case{std::nullopt, {46, 74, 98}}, Case{1, {46, 74, 98}}, Case{2, {84, 58, 92}}}) {
    Frame f = paint_demo_base(c.display);
    ASSERT_EQ(f.width, 2880u);
    ASSERT_EQ(f.height, 1800u);
    EXPECT_EQ(at(f, 5, 100), c.background);
    EXPECT_EQ(at(f, 2879, 47), (Rgb{225, 230, 235}));  // menu bar
    EXPECT_EQ(at(f, 2879, 48), c.background);
    EXPECT_EQ(at(f, 300, 251), (Rgb{52, 55, 64}));   // title bar
    EXPECT_EQ(at(f, 2579, 252), (Rgb{30, 32, 38}));  // window
    EXPECT_EQ(at(f, 2580, 252), c.background);
    EXPECT_EQ(f.pixels[3], 255);
    // Text bar 1 (green) ends before column 700 + 7919 mod 1300 = 819.
    EXPECT_EQ(at(f, 818, 356), (Rgb{195, 232, 141}));
    EXPECT_EQ(at(f, 819, 356), (Rgb{30, 32, 38}));
    // Same column, 16 rows apart: the first point is inside a text bar and the second is plain
    // window again, which limits the bar's height.
    EXPECT_EQ(at(f, 400, 310), (Rgb{130, 170, 255}));
    EXPECT_EQ(at(f, 400, 326), (Rgb{30, 32, 38}));
  }
}

TEST(DemoScreen, Displays) {
  auto screens = demo_displays();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0], (Screen{"Built-in display", 0, 0, 1440, 900, 1}));
  EXPECT_EQ(screens[1], (Screen{"Desk monitor", 1440, 0, 1440, 900, 2}));
}

// At 2 frames a second the next frame is due 500 ms after the first. Each 20 ms update that times
// out returns false, so 24 of them use up 480 ms and the 25th sleeps the last 20 ms and delivers.
TEST(DemoScreen, PacesFramesAtItsRate) {
  auto clock = std::make_shared<FakeClock>();
  Source source = Source::demo(2, std::nullopt, {clock, std::nullopt});
  // Before the first update this is a success holding no picture, not an error, hence the two
  // separate checks.
  auto none = source.picture(4000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(source.update(20ms).value());  // the first frame is due at once
  // Taken after the first frame, so the measured span is exactly one frame interval.
  auto start = clock->steady;
  int waits = 0;
  while (!source.update(20ms).value()) ++waits;
  EXPECT_EQ(waits, 24);
  EXPECT_EQ(clock->steady - start, 500ms);
}

TEST(DemoScreen, MovingBlockIsTheOnlyChange) {
  auto clock = std::make_shared<FakeClock>();
  Source source = Source::demo(60, std::nullopt, {clock, std::nullopt});
  ASSERT_TRUE(source.update(1s).value());
  const Frame& first = *source.current();
  const Rgb window{30, 32, 38};
  // The block starts at columns 412 to 425 and ends at row 799; the pixels just left, right and
  // below must still be window.
  EXPECT_EQ(at(first, 411, 790), window);
  EXPECT_EQ(at(first, 412, 770), (Rgb{255, 203, 107}));
  EXPECT_EQ(at(first, 425, 799), (Rgb{255, 203, 107}));
  EXPECT_EQ(at(first, 426, 799), window);
  EXPECT_EQ(at(first, 412, 800), window);

  // A copy, not a reference: the comparison needs the old pixels after update has put a new frame
  // in the source.
  Frame previous = first;
  for (int i = 0; i < 160; ++i) {
    ASSERT_TRUE(source.update(1s).value());
    const Frame& now = *source.current();
    std::size_t row = std::size_t{now.width} * 4;
    // Rows above 770 and rows from 800 down must match the previous frame byte for byte, so
    // whatever changes is confined to rows 770 to 799. The inequality below then proves that each
    // step does change something.
    ASSERT_TRUE(
        std::equal(now.pixels.begin(), now.pixels.begin() + 770 * row, previous.pixels.begin()));
    ASSERT_TRUE(std::equal(now.pixels.begin() + 800 * row, now.pixels.end(),
                           previous.pixels.begin() + 800 * row));
    ASSERT_NE(now.pixels, previous.pixels) << i;
    previous = now;
  }
}

// Asking for at most 1441 columns gives 1440, the next even width down, and 900 rows. Pictures
// have three bytes per pixel, unlike the four of a frame.
TEST(DemoScreen, PictureIsScaledAndKeptAcrossTimeOuts) {
  auto clock = std::make_shared<FakeClock>();
  Source source = Source::demo(2, 2, {clock, std::nullopt});
  ASSERT_TRUE(source.update(20ms).value());
  auto whole = source.picture(2880);
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ((*whole)->width, 2880u);
  EXPECT_EQ((*whole)->pixels.size(), 2880u * 1800 * 3);
  EXPECT_EQ((*whole)->pixels[(100 * 2880 + 5) * 3], 84);

  auto small = source.picture(1441);
  ASSERT_TRUE(small && small->has_value());
  EXPECT_EQ((*small)->width, 1440u);
  EXPECT_EQ((*small)->height, 900u);
  EXPECT_EQ((*small)->pixels.size(), 1440u * 900 * 3);
  // Pixel (5, 50) of the half-size picture covers the area around (10, 100) of the frame, which is
  // plain background. The tolerance of 2 leaves room for rounding in the scaler.
  EXPECT_NEAR((*small)->pixels[(50 * 1440 + 5) * 3 + 0], 84, 2);
  EXPECT_NEAR((*small)->pixels[(50 * 1440 + 5) * 3 + 1], 58, 2);
  EXPECT_NEAR((*small)->pixels[(10 * 1440 + 5) * 3 + 2], 235, 2);  // menu bar

  // Only 20 ms of the 500 ms interval have passed, so no new frame comes, yet the last picture
  // must still be available and unchanged.
  EXPECT_FALSE(source.update(20ms).value());
  auto again = source.picture(1441);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, **small);
}

// A limit above the width never enlarges, and neither side falls below 2, even for a limit of 0.
// The height follows the width after rounding: 1000x3000 with limit 9 gets width 8 and height 3000
// * 8 / 1000 = 24, where width 9 would have led to 27.
TEST(ScaledSize, RoundsToEvenSizes) {
  struct Case {
    std::uint32_t width, height, max, out_width, out_height;
  };
  for (const Case& c :
       {Case{2880, 1800, 2880, 2880, 1800}, Case{2880, 1800, 5000, 2880, 1800},
        Case{1280, 800, 641, 640, 400}, Case{1280, 800, 0, 2, 2}, Case{1280, 800, 1, 2, 2},
        Case{1280, 800, 3, 2, 2}, Case{100, 3, 10, 10, 2}, Case{1000, 3000, 9, 8, 24}}) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(scaled_size(c.width, c.height, c.max), std::pair(c.out_width, c.out_height));
  }
}

// The largest accepted period is 2^128 - 1, and one more is refused instead of wrapping round. A
// single leading plus is allowed; a sign without digits, spaces, units and zero are not.
TEST(DemoSwitch, ParsesPeriod) {
  using P = std::optional<unsigned __int128>;
  EXPECT_EQ(parse_demo_switch("2000"), P(2000));
  EXPECT_EQ(parse_demo_switch("+2000"), P(2000));
  EXPECT_EQ(parse_demo_switch("340282366920938463463374607431768211455"),
            P(~static_cast<unsigned __int128>(0)));
  for (const char* bad : {"-2000", "2000ms", "", "+", " 2000", "0", "+0",
                          "340282366920938463463374607431768211456"}) {
    EXPECT_EQ(parse_demo_switch(bad), std::nullopt) << bad;
  }
}

// The period number is wall time divided by the period: 75000 / 10000 = 7 is odd and shows scene
// 2, 80100 / 10000 = 8 is even and shows scene 1. A new scene slides in from the right during the
// first 350 ms of its period.
TEST(DemoSwitch, ScenesSlideInEveryPeriod) {
  auto clock = std::make_shared<FakeClock>();
  clock->wall_ms = 10'000 * 7 + 5'000;  // halfway through an odd period: scene 2
  Source source = Source::demo(60, std::nullopt, {clock, 10'000});
  const Rgb red{255, 0, 0}, blue{0, 0, 255};

  ASSERT_TRUE(source.update(1s).value());
  EXPECT_EQ(at(*source.current(), 0, 0), blue);  // whole, no transition
  EXPECT_EQ(at(*source.current(), 2879, 1799), (Rgb{30, 32, 40}));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(source.update(1s).value());

  // Into the next period (scene 1): 100 ms in, the new scene has come 2880 × 250/350 pixels
  // from the right edge.
  clock->wall_ms = 80'000 + 100;
  ASSERT_TRUE(source.update(1s).value());
  const Frame& sliding = *source.current();
  // Left edge of the incoming scene: 2880 * 250 / 350 = 2057 in whole numbers. Its own column 0
  // lands there, so its 40-pixel marker covers columns 2057 to 2096, while the old scene stays in
  // place to the left.
  const std::uint32_t s = 2880 * 250 / 350;
  EXPECT_EQ(at(sliding, s, 0), red);
  EXPECT_EQ(at(sliding, s - 1, 0), (Rgb{30, 32, 40}));
  EXPECT_EQ(at(sliding, 0, 0), blue);
  EXPECT_EQ(at(sliding, s + 39, 39), red);
  EXPECT_EQ(at(sliding, s + 40, 1010), (Rgb{250, 250, 248}));
  EXPECT_EQ(at(sliding, 100, 1010), (Rgb{30, 32, 40}));

  clock->wall_ms = 80'000 + 340;
  ASSERT_TRUE(source.update(1s).value());
  // With 10 ms of the slide left, the edge is at 2880 * 10 / 350 = 82.
  EXPECT_EQ(at(*source.current(), 2880 * 10 / 350, 0), red);

  clock->wall_ms = 80'000 + 351;
  ASSERT_TRUE(source.update(1s).value());
  EXPECT_EQ(at(*source.current(), 0, 0), red);  // the new scene whole
  EXPECT_EQ(at(*source.current(), 2879, 1799), (Rgb{250, 250, 248}));
  EXPECT_FALSE(source.update(1s).value());
  // The last millisecond of the same period: the whole scene is already showing, so there is still
  // nothing new.
  clock->wall_ms = 89'999;
  EXPECT_FALSE(source.update(1s).value());

  // The period after starts the slide back to scene 2 at its right edge.
  clock->wall_ms = 90'000;
  // At 0 ms the edge is at 2880 * 350 / 350 = 2880, one past the last column. The update still
  // counts as a new frame because the slide has begun.
  ASSERT_TRUE(source.update(1s).value());
  EXPECT_EQ(at(*source.current(), 0, 0), red);
  EXPECT_EQ(at(*source.current(), 2879, 0), (Rgb{250, 250, 248}));  // nothing slid in yet
}

TEST(DemoSwitch, ScenesAreFixedPictures) {
  Frame one = draw_demo_scene(1);
  Frame two = draw_demo_scene(2);
  EXPECT_EQ(at(one, 39, 39), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(two, 39, 39), (Rgb{0, 0, 255}));
  EXPECT_EQ(at(one, 40, 40), (Rgb{250, 250, 248}));
  EXPECT_EQ(at(two, 2879, 1799), (Rgb{30, 32, 40}));
  // Painted once, the same every time.
  EXPECT_EQ(draw_demo_scene(1).pixels, one.pixels);
  EXPECT_NE(one.pixels, two.pixels);
  // Some ink on the first text line of each scene.
  auto has_ink = [](const Frame& f, Rgb ink) {
    // Looks for the exact ink colour, so a pixel blended with the background doesn't count.
    for (std::uint32_t x = 60; x < 1000; ++x)
      for (std::uint32_t y = 60; y < 80; ++y)
        if (at(f, x, y) == ink) return true;
    return false;
  };
  EXPECT_TRUE(has_ink(one, {40, 44, 60}));
  EXPECT_TRUE(has_ink(two, {210, 214, 226}));
}

}  // namespace
}  // namespace qm::capture

namespace qm::capture {
namespace {

// No clock is passed, so either scene may be due when the test runs and both marker colours are
// accepted. Values that don't parse as a period fall back to the desktop picture.
TEST(DemoSwitch, EnvironmentChoosesScenes) {
  struct Case {
    const char* value;
    bool scenes;
  };
  for (const Case& c : {Case{"+2000", true}, Case{"2000", true}, Case{"-2000", false},
                        Case{"2000s", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    setenv("QUILLMERE_DEMO_SWITCH", c.value, 1);
    Source source = Source::demo(60, std::nullopt);
    // Unset before the first update, so the choice has to be made when the source is created, and
    // the variable doesn't reach later tests.
    unsetenv("QUILLMERE_DEMO_SWITCH");
    ASSERT_TRUE(source.update(std::chrono::seconds(1)).value());
    const std::uint8_t* p = source.current()->pixels.data();
    // A scene starts with its red or blue marker; the desktop with its grey menu bar.
    bool marker =
        (p[0] == 255 && p[1] == 0 && p[2] == 0) || (p[0] == 0 && p[1] == 0 && p[2] == 255);
    EXPECT_EQ(marker, c.scenes);
  }
}

}  // namespace
}  // namespace qm::capture
