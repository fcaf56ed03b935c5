/*
 * Checks the arithmetic behind the drawn shapes, colours and switch animation by calling the
 * functions directly, without an ImGui frame. The laptop and placeholder tests take many of their
 * expected values from proportions(), so its own numbers are pinned in the first test and the
 * later ones check how the layouts combine them. The remaining tests work from literal coordinates
 * and channel values. No test shares state with another, and exact comparisons are used where a
 * point or colour must come out without rounding error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"

namespace qm::draw {
namespace {

// At width 250 the first four values are 10, 12.5, 5.5 and 9. Scaled in proportion, they would be
// 4, 5, 2.2 and 3.6 at width 100 and 40, 50, 22 and 36 at width 1000, so the values expected there
// are the lower and upper limits. The three bezel values lie on one line, 4 + 0.016 w, with no
// limit showing.
TEST(KitProportions, ClampAtBothEndsOfTheWidthRange) {
  struct Case {
    float w, e0, e1, e2, e3, b;
  };
  for (const Case& c : {Case{100, 5, 6, 3, 5, 5.6f}, Case{1000, 20, 22, 9, 18, 20},
                        Case{250, 10, 12.5f, 5.5f, 9, 8}}) {
    SCOPED_TRACE(c.w);
    const Proportions p = proportions(c.w);
    EXPECT_FLOAT_EQ(p.lid_radius, c.e0);
    EXPECT_FLOAT_EQ(p.shadow_blur, c.e1);
    EXPECT_FLOAT_EQ(p.lift, c.e2);
    EXPECT_FLOAT_EQ(p.base_thickness, c.e3);
    EXPECT_NEAR(p.bezel, c.b, 1e-4);
  }
}

TEST(KitComputerArt, ScreenIsSixteenByTenPlusTheOverlapIntoTheBase) {
  for (float w : {100.f, 240.f, 1000.f}) {
    SCOPED_TRACE(w);
    const ComputerLayout l = computer_layout(500, 400, w, 0);
    const float b = proportions(w).bezel;
    EXPECT_NEAR(l.screen.width(), w - 2 * b, 1e-3);
    // The extra 1 is the overlap into the base. At width 1000 the bezel is 20, so the screen is
    // 960 wide and 960 / 1.6 + 1 = 601 high.
    EXPECT_NEAR(l.screen.height(), (w - 2 * b) / 1.6f + 1, 1e-3);
    EXPECT_NEAR((l.screen.left + l.screen.right) / 2, 500, 1e-3);
  }
}

// The last argument runs from 0 at rest to 1 fully raised. Lid and base move up together by
// `lift`, while the shadow keeps its rectangle and only gets fainter and more blurred.
TEST(KitComputerArt, LiftRaisesTheLaptopAndSoftensItsShadowOnTheLine) {
  const float w = 300;
  const Proportions p = proportions(w);
  const ComputerLayout rest = computer_layout(200, 500, w, 0);
  const ComputerLayout up = computer_layout(200, 500, w, 1);
  EXPECT_FLOAT_EQ(rest.base.bottom, 500);
  EXPECT_FLOAT_EQ(up.base.bottom, 500 - p.lift);
  EXPECT_FLOAT_EQ(up.lid.top, rest.lid.top - p.lift);
  EXPECT_FLOAT_EQ(rest.shadow.opacity, 0.5f);
  EXPECT_FLOAT_EQ(up.shadow.opacity, 0.36f);
  EXPECT_FLOAT_EQ(rest.shadow.blur, p.shadow_blur);
  EXPECT_FLOAT_EQ(up.shadow.blur, 1.6f * p.shadow_blur);
  // The shadow stays on the line whatever the lift.
  EXPECT_EQ(up.shadow.rect, rest.shadow.rect);
  // The line is at 500, so the shadow is 8 points high and ends 1 point above it. Its width is
  // 309.9 for a laptop of 300.
  EXPECT_FLOAT_EQ(rest.shadow.rect.top, 491);
  EXPECT_FLOAT_EQ(rest.shadow.rect.bottom, 499);
  EXPECT_FLOAT_EQ(rest.shadow.rect.width(), 1.033f * w);
}

TEST(KitComputerArt, PartsMeetWhereTheFormulasPutThem) {
  const float w = 200;
  const Proportions p = proportions(w);
  const ComputerLayout l = computer_layout(100, 300, w, 0);
  // The top edge of the base is the reference for the vertical positions below. The lid reaches 1
  // point beneath it, so the two parts overlap instead of merely touching.
  const float base_top = 300 - p.base_thickness;
  EXPECT_FLOAT_EQ(l.base.top, base_top);
  EXPECT_FLOAT_EQ(l.lid.bottom, base_top + 1);
  EXPECT_FLOAT_EQ(l.lid.top, base_top - p.lid_height);
  EXPECT_FLOAT_EQ(l.lid.width(), w);
  EXPECT_FLOAT_EQ(l.base.width(), 1.11f * w);
  EXPECT_NEAR(l.glass.left - l.lid.left, 0.34f * p.bezel, 1e-4);
  EXPECT_FLOAT_EQ(l.highlight.bottom, base_top + 0.46f * p.base_thickness);
  EXPECT_FLOAT_EQ(l.notch.width(), 0.15f * w);
  EXPECT_FLOAT_EQ(l.notch.bottom, base_top + 0.36f * p.base_thickness);
  EXPECT_FLOAT_EQ(l.glass_radii.top_left, 0.82f * p.lid_radius);
  EXPECT_FLOAT_EQ(l.base_radii.bottom_left, p.base_thickness);
}

TEST(KitPlaceholderArt, LidSitsInsideTheRestingOutlineAboveTheBase) {
  const float w = 100;
  const Proportions p = proportions(w);
  const PlaceholderLayout l = placeholder_layout(50, 200, w);
  EXPECT_FLOAT_EQ(l.lid.left, 1.5f);
  EXPECT_FLOAT_EQ(l.lid.right, 98.5f);
  EXPECT_FLOAT_EQ(l.lid.top, 200 - (p.lid_height + p.base_thickness) + 1.5f);
  EXPECT_FLOAT_EQ(l.lid.bottom, 200 - p.base_thickness - 1.5f);
  EXPECT_FLOAT_EQ(l.base.top, 195);
  EXPECT_FLOAT_EQ(l.base.bottom, 200);
  EXPECT_FLOAT_EQ(l.base.left, 50 - 55.5f);
}

TEST(KitPointerMark, PointsScaleFromTheTipAndCollapseAtSizeZero) {
  const PointerShapes big = pointer_shapes(10, 20, 100);
  ASSERT_EQ(big.outline.size(), 7u);
  EXPECT_EQ(big.outline[0], (Point{10, 20}));
  // Offsets from the tip scale with the size: this point lies 0.33 of it to the right and 0.97 of
  // it down, which gives 10 + 33 and 20 + 97.
  EXPECT_NEAR(big.outline[3].x, 43, 1e-4);
  EXPECT_NEAR(big.outline[3].y, 117, 1e-4);
  EXPECT_FLOAT_EQ(big.outline_width, 14);
  ASSERT_EQ(big.fills.size(), 3u);
  EXPECT_EQ(big.fills[2].size(), 4u);

  const PointerShapes none = pointer_shapes(10, 20, 0);
  // The width may come out negative at size 0, so a caller has to treat anything not above zero as
  // no outline.
  EXPECT_LE(none.outline_width, 0);
  for (const auto& fill : none.fills) {
    for (const auto& point : fill) EXPECT_EQ(point, (Point{10, 20}));
  }
}

TEST(KitDashes, DashesFollowThePathAndTurnCorners) {
  // A 40 x 20 rectangle: perimeter 120 = 6 dash-gap periods of 19, plus 6 over.
  const std::vector<Point> box{{0, 0}, {40, 0}, {40, 20}, {0, 20}};
  // The path is closed although the first point is not repeated: the 120 includes the left side.
  // Dashes start every 19 points, the seventh at 114, where only 6 points are left, so it is cut
  // short instead of running on over the first.
  const auto parts = dashes(box, 11, 8);
  ASSERT_EQ(parts.size(), 7u);
  auto length = [](const std::vector<Point>& line) {
    float sum = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
      sum += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
    }
    return sum;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_NEAR(length(parts[i]), 11, 1e-3);
  EXPECT_NEAR(length(parts.back()), 6, 1e-3);
  // The third dash starts at 38 along the top edge and turns down the right side.
  EXPECT_EQ(parts[2].front(), (Point{38, 0}));
  // The corner is kept as a point of its own, so the dash bends there instead of cutting across.
  // It has used 2 of its 11 points by then and goes 9 down the side.
  EXPECT_EQ(parts[2][1], (Point{40, 0}));
  EXPECT_NEAR(parts[2].back().y, 9, 1e-4);
  EXPECT_TRUE(dashes(box, 0, 8).empty());
}

TEST(KitColours, MixIsLinearInEncodedChannelsAlphaIncluded) {
  struct Case {
    Colour c, d;
    float f;
    Colour want;
  };
  // The factor is the share of the second colour. Results are rounded to the nearest value: half
  // way from 0 to 255 is 127.5 and becomes 128, in alpha as well.
  for (const Case& k : {
           Case{kSwitchOff, kSwitchOn, 0, kSwitchOff},
           Case{kSwitchOff, kSwitchOn, 1, kSwitchOn},
           Case{kSwitchOff, kSwitchOn, 0.5f, {86, 152, 140, 255}},
           Case{kFocus, kScreenDark, 0.2f, {40, 64, 187, 255}},
           Case{kFocus, kWhite, 0.34f, {118, 136, 235, 255}},
           Case{{0, 0, 0, 0}, {255, 255, 255, 255}, 0.5f, {128, 128, 128, 128}},
       }) {
    EXPECT_EQ(mix(k.c, k.d, k.f), k.want);
  }
}

TEST(KitColours, PremultipliedValuesBecomeStraightAlpha) {
  EXPECT_EQ(unpremultiply({110, 110, 110, 110}), (Colour{255, 255, 255, 110}));
  // Each channel is multiplied by 255 / 46 and rounded, so 8, 14 and 40 become 44, 78 and 222.
  // Zero alpha, in the next case, cannot be divided by and gives all zeros.
  EXPECT_EQ(unpremultiply({8, 14, 40, 46}), (Colour{44, 78, 222, 46}));
  EXPECT_EQ(unpremultiply({0, 0, 0, 0}), (Colour{0, 0, 0, 0}));
  EXPECT_EQ(kInk.at_opacity(0.36f).a, 92);
}

TEST(KitToggle, KnobTravelsBetweenTheRoundedEnds) {
  const Rect track{100, 0, 150, 30};
  // The knob's centre stays half the track's height, 15 points, from either end, so it travels
  // from 115 to 135.
  EXPECT_FLOAT_EQ(knob_x(track, 0), 115);
  EXPECT_FLOAT_EQ(knob_x(track, 1), 135);
  EXPECT_FLOAT_EQ(knob_x(track, 0.5f), 125);
}

// animate() is given the current value and returns the next one, so the caller keeps `k` between
// frames. Reversing needs nothing but a new target.
TEST(KitToggle, AnimationMovesSteadilyAndReversesFromWhereItIs) {
  float k = 0;
  k = animate(k, 1, kAnimationTime / 4);
  EXPECT_NEAR(k, 0.25f, 1e-5);
  k = animate(k, 1, kAnimationTime / 4);
  EXPECT_NEAR(k, 0.5f, 1e-5);
  // Clicked again half way: back toward 0 from 0.5, not from 1.
  k = animate(k, 0, kAnimationTime / 4);
  EXPECT_NEAR(k, 0.25f, 1e-5);
  // A step far longer than the animation lands exactly on the target, in either direction, and
  // does not overshoot.
  EXPECT_FLOAT_EQ(animate(k, 0, 10), 0);
  EXPECT_FLOAT_EQ(animate(0.9f, 1, 10), 1);
}

}  // namespace
}  // namespace qm::draw
