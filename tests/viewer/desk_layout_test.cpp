/*
 * Checks the desk's geometry as plain arithmetic, with no window or toolkit frame. Rectangles are
 * given as left, top, right, bottom. The whole area first loses the bar, then is split into panes,
 * and each pane gives up a label strip and a banner before the picture is fitted into what
 * remains. The same fitting gives the flight between card and desk its end points, so a change to
 * it moves both.
 */
#include "viewer/desk_layout.hpp"

#include <gtest/gtest.h>

namespace qm::viewer {
namespace {

using draw::Rect;

TEST(DeskLayout, PictureFitsTheAreaCentred) {
  // The tighter side sets the scale: 1000 / 1920 makes the picture 562.5 high, and the 237.5 left
  // over is halved into 118.75 above and below.
  EXPECT_EQ(fit_picture({0, 0, 1000, 800}, 1920, 1080), (Rect{0, 118.75f, 1000, 681.25f}));
  EXPECT_EQ(fit_picture({100, 0, 500, 100}, 100, 100), (Rect{250, 0, 350, 100}));
  // No picture yet: the mouse target is the whole area.
  EXPECT_EQ(fit_picture({0, 0, 10, 10}, 0, 0), (Rect{0, 0, 10, 10}));
}

TEST(DeskLayout, BarDividerAndPanes) {
  // The bar takes 48 points off the top, and the flag gives them back to the desk.
  EXPECT_EQ(desk_area({0, 0, 1000, 848}, false), (Rect{0, 48, 1000, 848}));
  EXPECT_EQ(desk_area({0, 0, 1000, 848}, true), (Rect{0, 0, 1000, 848}));

  const Rect desk{100, 48, 1100, 848};
  // The cut falls at 100 + 1000 * 0.5 = 600, and the divider takes five points on each side of it.
  // The panes end where it starts, so nothing overlaps.
  const SplitPanes half = split_panes(desk, 0.5f);
  EXPECT_EQ(half.left, (Rect{100, 48, 595, 848}));
  EXPECT_EQ(half.divider, (Rect{595, 48, 605, 848}));
  EXPECT_EQ(half.right, (Rect{605, 48, 1100, 848}));
  EXPECT_FLOAT_EQ(split_panes(desk, 0.3334f).divider.left, 428);  // the cut is a whole point

  // The ratio is measured from the desk's left edge, (500 - 100) / 1000 = 0.4, and held between
  // 0.2 and 0.8 so that neither pane can be dragged shut.
  EXPECT_FLOAT_EQ(divider_ratio(-500, desk), 0.2f);
  EXPECT_FLOAT_EQ(divider_ratio(5000, desk), 0.8f);
  EXPECT_FLOAT_EQ(divider_ratio(500, desk), 0.4f);
}

TEST(DeskLayout, LabelStripAndBannerComeOffTheComputersArea) {
  const Rect pane{0, 48, 600, 848};
  EXPECT_EQ(computer_area(pane, false, false), pane);
  // The strip is 30 high and the banner 52, so the computer starts at 48 + 30 + 52 = 130.
  EXPECT_EQ(computer_area(pane, true, true), (Rect{0, 130, 600, 848}));
  EXPECT_EQ(banner_band(pane, true), (Rect{0, 78, 600, 130}));
  EXPECT_EQ(banner_band(pane, false), (Rect{0, 48, 600, 100}));
  // The picture under a banner is fitted below it.
  EXPECT_EQ(fit_picture(computer_area(pane, false, true), 600, 300), (Rect{0, 324, 600, 624}));

  // The text is 100 wide and 16 high. With 28 before it for the dot and 16 after, the pill is 144
  // wide and centred on 200.
  const LabelPill label = label_pill({0, 0, 400, 30}, 100, 16);
  EXPECT_EQ(label.pill, (Rect{128, 3, 272, 27}));
  EXPECT_FLOAT_EQ(label.rounding, 12);
  EXPECT_EQ(label.dot, (draw::Point{143, 15}));
  EXPECT_EQ(label.text, (draw::Point{156, 7}));

  EXPECT_EQ(pair_again_button({0, 0, 400, 300}), (Rect{130, 214, 270, 254}));
}

TEST(DeskLayout, KeyboardFollowsTheMouseOnlySideBySideWithNothingHeld) {
  const std::vector<Pane> panes = {{{0, 48, 495, 848}, 1}, {{505, 48, 1000, 848}, 2}};
  const std::pair<float, float> over_right{700, 400}, over_left{100, 400};
  EXPECT_EQ(pane_to_focus(panes, over_right, 1, true, false, false), 2u);
  EXPECT_EQ(pane_to_focus(panes, over_left, 1, true, false, false), std::nullopt);
  EXPECT_EQ(pane_to_focus(panes, over_right, 1, true, true, false), std::nullopt);  // dragging
  EXPECT_EQ(pane_to_focus(panes, over_right, 1, true, false, true), std::nullopt);  // dialog
  EXPECT_EQ(pane_to_focus(panes, over_right, 1, false, false, false), std::nullopt);
  EXPECT_EQ(pane_to_focus(panes, std::nullopt, 1, true, false, false), std::nullopt);
  // 500 lies in the gap between the panes, over the divider, where the focus stays as it is.
  EXPECT_EQ(pane_to_focus(panes, std::pair{500.f, 400.f}, 1, true, false, false), std::nullopt);
}

TEST(DeskTransition, PictureFliesBetweenCardAndDeskEasingOut) {
  const Rect card{100, 100, 260, 200}, desk{0, 48, 1000, 848};
  const Rect on_card = fit_picture(card, 1600, 1000);  // 160 by 100, filling the card
  ASSERT_EQ(on_card, card);

  auto start = transition_frame(0, true, card, 1600, 1000, desk);
  ASSERT_TRUE(start && start->backdrop);
  EXPECT_EQ(start->picture, card);
  EXPECT_EQ(start->backdrop->a, 0);

  // Half the time is seven eighths of the way: e = 1 - (1 - 0.5)^3.
  auto half = transition_frame(0.1, true, card, 1600, 1000, desk);
  ASSERT_TRUE(half && half->backdrop);
  EXPECT_FLOAT_EQ(half->picture.left, 100 + (0 - 100) * 0.875f);
  EXPECT_FLOAT_EQ(half->picture.bottom, 200 + (848 - 200) * 0.875f);
  // The premultiplied (11, 18, 35, 223) in straight alpha.
  EXPECT_EQ(*half->backdrop, (draw::Colour{13, 21, 40, 223}));

  // Flying out starts from the desk and ends on the card, with no backdrop: the left edge is at
  // 87.5 by now.
  auto out = transition_frame(0.1, false, card, 1600, 1000, desk);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->backdrop);
  EXPECT_FLOAT_EQ(out->picture.left, 0 + (100 - 0) * 0.875f);

  // No frame means no flight to draw: the time is up at 0.2, the card is only half a point wide,
  // or the picture has no size.
  EXPECT_FALSE(transition_frame(0.2, true, card, 1600, 1000, desk));
  EXPECT_FALSE(transition_frame(0.05, false, {10, 10, 10.5f, 50}, 1600, 1000, desk));
  EXPECT_FALSE(transition_frame(0.05, false, card, 0, 0, desk));
}

TEST(DeskColours, StraightFormsOfThePremultipliedDesign) {
  // Both shades are the desk background, seen through.
  EXPECT_EQ(kFileDropVeil, (draw::Colour{13, 20, 40, 191}));
  EXPECT_EQ(kCaptionShade, (draw::Colour{13, 20, 40, 209}));
}

}  // namespace
}  // namespace qm::viewer
