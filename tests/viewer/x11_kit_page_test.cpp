// The kit's test page in a real window under the X server: exact colours at flat fills and
// positions at band edges, read back from a screenshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/window/window.hpp"
#include "tools/graphics_driver.hpp"
#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/test_page.hpp"
#include "viewer/look/fonts.hpp"
#include "viewer/look/style.hpp"

namespace qm {
namespace {

using draw::Colour;
using window::Image;

class PageApp : public window::App {
 public:
  PageApp(look::Fonts fonts, std::string shot) : fonts_(std::move(fonts)), shot_(std::move(shot)) {}
  void draw(window::Frame& frame) override {
    draw::Ui ui{frame, fonts_};
    page.draw(ui);
    for (const auto& event : frame.input.events) {
      if (auto* taken = std::get_if<window::ScreenshotTaken>(&event)) {
        error = taken->error;
        frame.handle.send(window::Command::close());
      }
    }
    // A few frames let the toolkit settle its layout before the picture is taken.
    if (++frames_ == 3) frame.handle.send(window::Command::screenshot(shot_));
    if (frames_ < 3) frame.request_repaint();
  }
  draw::TestPage page;
  std::string error = "no screenshot";

 private:
  look::Fonts fonts_;
  std::string shot_;
  int frames_ = 0;
};

void expect_colour(const Image& image, float x, float y, Colour want, int tolerance = 1) {
  const auto got = image.at(static_cast<int>(x), static_cast<int>(y));
  EXPECT_NEAR(got.r, want.r, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(got.g, want.g, tolerance) << "at " << x << "," << y;
  EXPECT_NEAR(got.b, want.b, tolerance) << "at " << x << "," << y;
}

Colour over(Colour top, Colour under) {
  const float a = top.a / 255.f;
  return draw::mix(under, Colour{top.r, top.g, top.b, 255}, a);
}

class X11KitPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    testing::prepare_test_graphics();
  }
};

TEST_F(X11KitPage, ScreenshotShowsTheKitsColoursAndPlaces) {
  window::Options options;
  options.width = 960;
  options.height = 640;
  options.clear = look::kClearColour;
  auto window = window::Window::open(options);
  ASSERT_TRUE(window) << window.error().text();
  const auto shot =
      std::filesystem::temp_directory_path() / ("qm-kit-" + std::to_string(getpid()) + ".png");
  PageApp app(look::install_fonts(), shot.string());
  ASSERT_TRUE((*window)->run(app));
  ASSERT_EQ(app.error, "");
  auto image = window::load_png(shot);
  std::filesystem::remove(shot);
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->width, 960);

  using P = draw::TestPage;
  // The resting laptop in the focus colour: glass, bezel, base, highlight and notch.
  const auto rest = draw::computer_layout(P::kRestingX, P::kArtLine, P::kArtWidth, 0);
  const float mid = (rest.screen.left + rest.screen.right) / 2;
  expect_colour(*image, mid, (rest.screen.top + rest.screen.bottom) / 2, draw::kScreenDark);
  expect_colour(*image, mid, rest.lid.top + 1, draw::kFocus);
  const Colour base = draw::mix(draw::kFocus, draw::kScreenDark, 0.2f);
  const Colour highlight = draw::mix(draw::kFocus, draw::kWhite, 0.34f);
  const Colour notch = draw::mix(draw::kFocus, draw::kScreenDark, 0.28f);
  expect_colour(*image, rest.base.left + 20, rest.base.bottom - 1.5f, base);
  expect_colour(*image, rest.base.left + 20, rest.base.top + 1, highlight);
  expect_colour(*image, mid, rest.notch.top + 0.5f, notch);
  // Band edges: the lid's top and the glass's left side fall where the formulas put them.
  expect_colour(*image, mid, rest.lid.top - 1.5f, look::kPanelFill);
  expect_colour(*image, mid, rest.lid.top + 1.5f, draw::kFocus);
  expect_colour(*image, rest.glass.left - 0.5f, mid - rest.lid.left + rest.lid.top, draw::kFocus);
  expect_colour(*image, rest.glass.left + 1.5f, mid - rest.lid.left + rest.lid.top,
                draw::kScreenDark);

  // The raised laptop stands E2 = 4.4 points higher than the resting one.
  const auto raised = draw::computer_layout(P::kRaisedX, P::kArtLine, P::kArtWidth, 1);
  EXPECT_FLOAT_EQ(raised.base.bottom, rest.base.bottom - draw::proportions(P::kArtWidth).lift);
  expect_colour(*image, raised.base.left + 20, raised.base.bottom - 1.5f,
                draw::mix(draw::kSwitchOn, draw::kScreenDark, 0.2f));

  // The placeholder: its lid is white at 43 % over the panel, its base the given colour.
  const auto ph = draw::placeholder_layout(P::kPlaceholderX, P::kArtLine, P::kArtWidth);
  expect_colour(*image, (ph.lid.left + ph.lid.right) / 2, (ph.lid.top + ph.lid.bottom) / 2,
                over(Colour{255, 255, 255, 110}, look::kPanelFill), 2);
  expect_colour(*image, P::kPlaceholderX, ph.base.bottom - 2, draw::kMuted);

  // The switches: track colours away from the knob, the knob white at its place.
  const auto* on = (*window)->shown().find("Share this computer");
  const auto* off = (*window)->shown().find("Allow control");
  ASSERT_TRUE(on && off);
  EXPECT_EQ(on->role, window::Role::Switch);
  EXPECT_EQ(on->selected, true);
  EXPECT_EQ(off->selected, false);
  const float on_y = on->y + on->height / 2, off_y = off->y + off->height / 2;
  expect_colour(*image, on->x + 5, on_y, draw::kSwitchOn);
  expect_colour(*image, on->x + on->width - 15, on_y, draw::kWhite);
  expect_colour(*image, off->x + off->width - 5, off_y, draw::kSwitchOff);
  expect_colour(*image, off->x + 15, off_y, draw::kWhite);
  // The knob's edge: radius 12 around x = right - 15 when on.
  expect_colour(*image, on->x + on->width - 15 - 10, on_y, draw::kWhite);
  expect_colour(*image, on->x + on->width - 15 - 14, on_y, draw::kSwitchOn);

  // The action button: an ink fill at least 40 points high.
  const auto* pair = (*window)->shown().find("Pair");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->role, window::Role::Button);
  EXPECT_GE(pair->height, 40);
  expect_colour(*image, pair->x + 4, pair->y + pair->height / 2, draw::kInk);
  // Its outline is the one every widget has: 1 point on the box's edge.
  expect_colour(*image, pair->x, pair->y + pair->height / 2, look::kOutline, 2);
  expect_colour(*image, pair->x + pair->width / 2, pair->y, look::kOutline, 2);

  // The toolkit's own button in the installed style: white fill, the widgets' outline, the
  // body text with 8 points above and below.
  const draw::Rect& plain = app.page.toolkit_button;
  EXPECT_FLOAT_EQ(plain.height(), look::kBody.size + 2 * 8);
  expect_colour(*image, plain.left + 4, (plain.top + plain.bottom) / 2, look::kWidgetFill);
  expect_colour(*image, plain.left, (plain.top + plain.bottom) / 2, look::kOutline, 2);
  expect_colour(*image, plain.left - 2, (plain.top + plain.bottom) / 2, look::kPanelFill);

  // The pointer: ink inside the arrow, white on its outline beside the tip.
  expect_colour(*image, P::kPointerX + 0.1f * P::kPointerSize,
                P::kPointerY + 0.5f * P::kPointerSize, draw::kInk);
  // Solid ink where the arrow's two head triangles meet, along their shared side.
  for (float f : {0.3f, 0.5f, 0.7f}) {
    expect_colour(*image, P::kPointerX + f * 0.24f * P::kPointerSize,
                  P::kPointerY + f * 0.63f * P::kPointerSize, draw::kInk);
  }
  // The icon's blue square.
  expect_colour(*image, P::kIcon.left + 32, P::kIcon.top + 8, Colour{47, 75, 224}, 3);
}

}  // namespace
}  // namespace qm
