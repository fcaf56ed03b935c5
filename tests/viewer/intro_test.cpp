// The title animation's model, moment by moment, without a window; and its painter's
// colours as the toolkit receives them.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/pages/intro.hpp"
#include "viewer/pages/intro_model.hpp"

namespace qm::viewer {
namespace {

using Kind = IntroShape::Kind;
constexpr double kT0 = 100;  // the first frame's input time
constexpr float kW = 1180, kH = 760;

IntroState fresh(std::optional<float> frozen = std::nullopt, bool reduce = false) {
  return IntroState{std::nullopt, std::nullopt, frozen,
                    std::make_shared<std::atomic<bool>>(reduce)};
}

std::vector<const IntroShape*> of_kind(const IntroFrame& f, Kind kind) {
  std::vector<const IntroShape*> out;
  for (const IntroShape& s : f.shapes) {
    if (s.kind == kind) out.push_back(&s);
  }
  return out;
}

// The three cards' gradients: after the slab and the inner panel, before the front band.
std::vector<const IntroShape*> cards(const IntroFrame& f) {
  std::vector<const IntroShape*> g = of_kind(f, Kind::Gradient);
  return {g.begin() + 2, g.end() - 1};
}

// Where card i stands when it has settled, by the design square's rule.
draw::Rect final_card(int i, float w = kW, float h = kH) {
  const float rects[3][4] = {{180, 168, 670, 528}, {282, 270, 762, 632}, {385, 376, 848, 720}};
  const float s = 0.42f * std::min(w, h) / 1024;
  const auto x = [&](float X) { return w / 2 + (X - 513) * s; };
  const auto y = [&](float Y) { return h / 2 + (Y - 450) * s - 64 * s; };
  return {x(rects[i][0]), y(rects[i][1]), x(rects[i][2]), y(rects[i][3])};
}

void expect_near(const draw::Rect& a, const draw::Rect& b, float within, const char* what) {
  EXPECT_NEAR(a.left, b.left, within) << what;
  EXPECT_NEAR(a.top, b.top, within) << what;
  EXPECT_NEAR(a.right, b.right, within) << what;
  EXPECT_NEAR(a.bottom, b.bottom, within) << what;
}

TEST(IntroModel, EndsOnTheFirstFrameAtWhichOneAndAHalfSecondsHavePassed) {
  IntroState state = fresh();
  struct Step {
    double at;
    bool goes_on;
  };
  for (const Step& s : {Step{0, true}, Step{0.7, true}, Step{1.4999, true}, Step{1.5, false}}) {
    const IntroFrame f = intro_frame(state, kT0 + s.at, false, kW, kH);
    EXPECT_EQ(f.goes_on, s.goes_on) << s.at;
    if (!f.goes_on) {
      EXPECT_TRUE(f.shapes.empty());
    }
  }
  EXPECT_EQ(state.start, kT0);  // set by the first frame, not by the later ones
}

TEST(IntroModel, APressWhileItBuildsFadesEverythingWithoutZoomALatePressChangesNothing) {
  IntroState state = fresh();
  intro_frame(state, kT0, false, kW, kH);
  const IntroFrame pressed = intro_frame(state, kT0 + 0.5, true, kW, kH);
  EXPECT_TRUE(pressed.takes_clicks);
  ASSERT_EQ(state.closing, kT0 + 0.5);
  // The frame of the press is drawn whole; the fade starts with the next.
  EXPECT_EQ(pressed.shapes.front().colour.a, 255);

  struct Step {
    double at;
    std::uint8_t backdrop_alpha;  // 255 × (1 − 4 × time since the press)
  };
  for (const Step& s : {Step{0.6, 153}, Step{0.7, 51}, Step{0.74, 10}}) {
    const IntroFrame f = intro_frame(state, kT0 + s.at, true, kW, kH);
    ASSERT_TRUE(f.goes_on) << s.at;
    EXPECT_FALSE(f.takes_clicks);
    EXPECT_EQ(f.shapes.front().colour.a, s.backdrop_alpha) << s.at;
    EXPECT_EQ(state.closing, kT0 + 0.5);  // later presses are ignored
    // No exit zoom: the slab keeps its size.
    const IntroShape* slab = of_kind(f, Kind::Gradient).front();
    EXPECT_NEAR(slab->rect.width(), 750 * 0.42f * kH / 1024, 0.01f);
  }
  EXPECT_FALSE(intro_frame(state, kT0 + 0.75, false, kW, kH).goes_on);

  for (double late : {1.09, 1.2, 1.45}) {
    IntroState pressed_late = fresh(), untouched = fresh();
    intro_frame(pressed_late, kT0, false, kW, kH);
    intro_frame(untouched, kT0, false, kW, kH);
    const IntroFrame a = intro_frame(pressed_late, kT0 + late, true, kW, kH);
    const IntroFrame b = intro_frame(untouched, kT0 + late, false, kW, kH);
    EXPECT_FALSE(a.takes_clicks) << late;
    EXPECT_FALSE(pressed_late.closing) << late;
    ASSERT_EQ(a.shapes.size(), b.shapes.size());
    const IntroFrame after = intro_frame(pressed_late, kT0 + late + 0.02, false, kW, kH);
    const IntroFrame after_b = intro_frame(untouched, kT0 + late + 0.02, false, kW, kH);
    EXPECT_EQ(after.goes_on, after_b.goes_on);
    if (after.goes_on) {
      EXPECT_EQ(of_kind(after, Kind::Gradient).front()->rect,
                of_kind(after_b, Kind::Gradient).front()->rect)
          << "a press at " << late << " s snapped the zoom back";
    }
  }
}

TEST(IntroModel, ReducedMotionShowsTheFinishedPictureStillThenFadesFromTheStart) {
  IntroState state = fresh(std::nullopt, true);
  const IntroFrame first = intro_frame(state, kT0, true, kW, kH);
  ASSERT_TRUE(first.goes_on);
  EXPECT_FALSE(first.takes_clicks);
  EXPECT_FALSE(state.closing);  // no press is taken
  const std::vector<const IntroShape*> placed = cards(first);
  ASSERT_EQ(placed.size(), 3u);
  for (int i = 0; i < 3; ++i) expect_near(placed[i]->rect, final_card(i), 1.f, "card in place");
  for (const IntroShape* dot : of_kind(first, Kind::Dot)) {
    EXPECT_EQ(dot->colour, (draw::Colour{0xd6, 0xee, 0xff, 255}));  // every light on
  }
  ASSERT_EQ(of_kind(first, Kind::Title).size(), 1u);
  EXPECT_EQ(of_kind(first, Kind::Title).front()->colour.a, 240);  // 0.94 × 255

  // Nothing moves while it stands; then it fades over 0.25 s.
  const IntroFrame later = intro_frame(state, kT0 + 0.08, false, kW, kH);
  EXPECT_EQ(cards(later)[2]->rect, placed[2]->rect);
  EXPECT_EQ(later.shapes.front().colour.a, 255);
  EXPECT_EQ(intro_frame(state, kT0 + 0.2, false, kW, kH).shapes.front().colour.a, 153);
  EXPECT_FALSE(intro_frame(state, kT0 + 0.36, false, kW, kH).goes_on);

  // The probe answering late: the next frame is the finished picture, faded by the same
  // rule measured from the start.
  struct Case {
    double turned_on_at;
    bool goes_on;
    std::uint8_t alpha;
  };
  for (const Case& c : {Case{0.2, true, 153}, Case{0.36, false, 0}}) {
    IntroState late = fresh();
    intro_frame(late, kT0, false, kW, kH);
    late.reduce_motion->store(true);
    const IntroFrame f = intro_frame(late, kT0 + c.turned_on_at, false, kW, kH);
    EXPECT_EQ(f.goes_on, c.goes_on) << c.turned_on_at;
    if (!f.goes_on) continue;
    EXPECT_DOUBLE_EQ(f.t, 1.08);
    EXPECT_EQ(f.shapes.front().colour.a, c.alpha);
  }
}

TEST(IntroModel, FrozenAtSevenTenthsCardThreeStillDropsAndTheThirdLightIsOff) {
  IntroState state = fresh(0.7f);
  for (double now : {kT0, kT0 + 0.3, kT0 + 600}) {
    const IntroFrame f = intro_frame(state, now, true, kW, kH);
    ASSERT_TRUE(f.goes_on) << now;
    EXPECT_FALSE(f.takes_clicks);
    EXPECT_FALSE(state.closing);
    EXPECT_DOUBLE_EQ(f.t, 0.7f);
    const std::vector<const IntroShape*> c = cards(f);
    ASSERT_EQ(c.size(), 3u);
    expect_near(c[0]->rect, final_card(0), 3.f, "card 1 settled, bouncing a little");
    EXPECT_LT(c[2]->rect.top, final_card(2).top - 20) << "card 3 is still above its place";
    const std::vector<const IntroShape*> dots = of_kind(f, Kind::Dot);
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_EQ(dots[0]->colour, (draw::Colour{0xd6, 0xee, 0xff, 255}));
    EXPECT_EQ(dots[2]->colour, (draw::Colour{0x38, 0x54, 0x86, 255}));  // off
    EXPECT_EQ(f.shapes.front().colour, (draw::Colour{0x11, 0x1e, 0x3e, 255}));
  }
}

TEST(IntroModel, TheHeightSizesThePictureOfAWideWindowTheWholeWindowTheGlowAndStreaks) {
  for (const auto& [w, h] : {std::pair{2400.f, 500.f}, std::pair{600.f, 1400.f}}) {
    IntroState state = fresh(1.0f);
    const IntroFrame f = intro_frame(state, kT0, false, w, h);
    const float unit = 0.42f * std::min(w, h) / 1024;
    EXPECT_NEAR(of_kind(f, Kind::Gradient).front()->rect.width(), 750 * unit, 0.01f);
    EXPECT_EQ(f.shapes.front().rect, (draw::Rect{0, 0, w, h}));
    const IntroShape* glow = of_kind(f, Kind::Glow).front();
    EXPECT_FLOAT_EQ(glow->radius, 0.55f * std::max(w, h));
    EXPECT_EQ(glow->centre, (draw::Point{w / 2, h / 2}));
    float reach = 0;
    for (const IntroShape* s : of_kind(f, Kind::Streak)) {
      reach = std::max(reach, std::hypot(s->to.x - w / 2, s->to.y - h / 2));
    }
    // The longest streak at t = 1: d = 0.55·frac + 0.4 of half the diagonal, squared.
    EXPECT_GT(reach, 0.5f * std::hypot(w, h) * 0.6f);
  }
}

TEST(IntroModel, TheExitZoomsAndFadesTheContentBeforeTheBackdrop) {
  IntroState state = fresh(1.3f);
  const IntroFrame f = intro_frame(state, kT0, false, kW, kH);
  const double p = (1.3 - 1.08) / 0.42;
  const float zoom = static_cast<float>(1 + 3.2 * p * p);
  EXPECT_NEAR(of_kind(f, Kind::Gradient).front()->rect.width(), 750 * 0.42f * kH / 1024 * zoom,
              0.05f);
  const auto smooth = [](double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3 - 2 * x);
  };
  const double backdrop = 1 - smooth((p - 0.2) / 0.8), content = 1 - smooth((p - 0.05) / 0.55);
  EXPECT_EQ(f.shapes.front().colour.a, std::lround(255 * backdrop));
  EXPECT_EQ(of_kind(f, Kind::Title).front()->colour.a, std::lround(255 * 0.94 * content));
  // Shadow measures are whole points, clamped.
  const IntroShape* slab_shadow = of_kind(f, Kind::Shadow).front();
  EXPECT_EQ(slab_shadow->blur, std::round(slab_shadow->blur));
  EXPECT_LE(slab_shadow->offset.y, 127);
}

TEST(IntroModel, ColoursArePremultipliedAndTheOutlineHasElevenPointsPerCorner) {
  EXPECT_EQ(premultiplied({0x11, 0x1e, 0x3e}, 0.5f), (draw::Colour{9, 15, 31, 128}));
  EXPECT_EQ(premultiplied({200, 100, 50, 255}, 0), (draw::Colour{0, 0, 0, 0}));
  EXPECT_EQ(straight({9, 15, 31, 128}), (draw::Colour{18, 30, 62, 128}));

  const std::vector<draw::Point> outline = rounded_outline({0, 0, 100, 40}, draw::Radii::all(50));
  ASSERT_EQ(outline.size(), 44u);
  // The radius is limited to 20: the first point is on the left edge, 20 below the top.
  EXPECT_NEAR(outline[0].x, 0, 1e-4);
  EXPECT_NEAR(outline[0].y, 20, 1e-4);
  EXPECT_NEAR(outline[10].x, 20, 1e-4);  // 270°: the top edge
  EXPECT_NEAR(outline[10].y, 0, 1e-4);
  EXPECT_NEAR(outline[22].x, 100, 1e-4);  // bottom right starts at 0°
  EXPECT_NEAR(outline[22].y, 20, 1e-4);

  IntroShape g;
  g.kind = Kind::Gradient;
  g.rect = {0, 10, 10, 30};
  g.top = {0, 0, 0};
  g.bottom = {200, 100, 50};
  g.opacity = 0.5f;
  EXPECT_EQ(gradient_at(g, 20), (draw::Colour{50, 25, 13, 128}));
}

// What the painter hands the toolkit: straight alpha, and glow rims of the same colour with
// no alpha, so the fan blends as its premultiplied design says.
TEST(IntroPainter, HandsTheToolkitStraightAlpha) {
  test::Toolkit kit(std::nullopt, false, ImVec2(kW, kH));
  IntroState state = fresh();
  intro_frame(state, kT0, false, kW, kH);
  state.closing = kT0;  // fading: everything at half opacity
  const IntroFrame f = intro_frame(state, kT0 + 0.125, false, kW, kH);
  ASSERT_EQ(f.shapes.front().colour, premultiplied({0x11, 0x1e, 0x3e}, 0.5f));
  std::vector<ImDrawVert> vertices;
  kit.frame(test::Feed{}, [&](draw::Ui&) {
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const int first = list->VtxBuffer.Size;
    paint_intro(f, kit.fonts);
    vertices.assign(list->VtxBuffer.Data + first, list->VtxBuffer.Data + list->VtxBuffer.Size);
  });
  ASSERT_GT(vertices.size(), 4u);
  const auto colour = [](ImU32 c) {
    return draw::Colour{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                        static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
  };
  EXPECT_EQ(colour(vertices[0].col), straight(premultiplied({0x11, 0x1e, 0x3e}, 0.5f)));
  // The glow follows the backdrop's four corners: its centre, then its transparent rim.
  const draw::Colour centre = colour(vertices[4].col);
  const draw::Colour rim = colour(vertices[5].col);
  EXPECT_EQ(centre, straight(premultiplied({0x22, 0x42, 0x7c}, 0.35f)));
  EXPECT_EQ(rim, (draw::Colour{centre.r, centre.g, centre.b, 0}));
}

// While the picture builds the cover takes the clicks meant for the window beneath; a
// frozen intro only watches.
TEST(IntroCover, TakesClicksOnlyWhilePressesMaySkipIt) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "playing");
    test::Toolkit kit(std::nullopt, false, ImVec2(kW, kH));
    IntroState state = fresh(frozen ? std::optional(0.7f) : std::nullopt);
    int clicks = 0;
    const auto body = [&](draw::Ui& ui) {
      ImGui::SetCursorScreenPos({100, 100});
      if (draw::plain_button("Beneath").add(ui)) ++clicks;
      EXPECT_TRUE(draw_intro(state, ui.frame, kit.fonts));
    };
    const ImVec2 at(120, 110);
    kit.frame(test::Feed{}, body);
    kit.frame(test::Feed{1 / 60.f, at}, body);
    kit.frame(test::Feed{1 / 60.f, at, true}, body);
    kit.frame(test::Feed{1 / 60.f, at}, body);
    EXPECT_EQ(clicks, frozen ? 1 : 0);
  }
}

}  // namespace
}  // namespace qm::viewer
