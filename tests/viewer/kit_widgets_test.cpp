// The kit's fonts and widgets in the toolkit's context without a window: input is fed to
// the toolkit directly, and what it would draw is read from the frame's record.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "tests/viewer/toolkit.hpp"
#include "viewer/assets/embedded.hpp"
#include "viewer/draw/art.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/draw/widgets.hpp"
#include "viewer/look/fonts.hpp"

namespace qm {
namespace {

using look::Family;

using test::Toolkit;

// Compares the font's first source file with the given bytes, so it tells which face leads a
// merged font. A null font or one without sources gives false, which fails the caller's
// expectation instead of crashing the test.
bool face_is(ImFont* font, ByteView data) {
  // The toolkit keeps its own copy of every face's file.
  if (!font || font->ConfigDataCount == 0) return false;
  const ImFontConfig& config = font->ConfigData[0];
  // The sizes are compared first, so memcmp runs only on buffers of equal length and can't read
  // past the shorter one.
  return static_cast<std::size_t>(config.FontDataSize) == data.size() &&
         std::memcmp(config.FontData, data.data(), data.size()) == 0;
}

// Asks for the glyph without the toolkit's fallback: the ordinary lookup would hand back a
// substitute for a missing character, and every character would seem to be there.
bool has_glyph(ImFont* font, ImWchar c) {
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
  return glyph != nullptr;
}

TEST(KitFonts, StylesUseTheirFacesAndSizes) {
  Toolkit kit(std::nullopt);
  EXPECT_TRUE(face_is(kit.fonts.get(look::kButton), embedded::sans_bold()));
  EXPECT_FLOAT_EQ(kit.fonts.get(look::kButton)->FontSize, 14.5f);
  EXPECT_TRUE(face_is(kit.fonts.get(look::kHeading), embedded::serif()));
  EXPECT_FLOAT_EQ(kit.fonts.get(look::kHeading)->FontSize, 26);
  EXPECT_TRUE(face_is(kit.fonts.get(look::kBody), embedded::sans_regular()));
  EXPECT_TRUE(face_is(kit.fonts.get(Family::Heavy, 40), embedded::sans_heavy()));
  // The body style is the toolkit's default text; font zoom is off.
  EXPECT_EQ(ImGui::GetIO().FontDefault, kit.fonts.get(look::kBody));
  EXPECT_FALSE(ImGui::GetIO().FontAllowUserScaling);
  // A size above every baked one draws the largest scaled up.
  EXPECT_FLOAT_EQ(kit.fonts.get(Family::Serif, 300)->FontSize, 92);
  // The display sizes carry ASCII only: other text is drawn from the largest size that has it.
  EXPECT_FLOAT_EQ(kit.fonts.get(Family::Heavy, 76, "42")->FontSize, 76);
  // Ç is outside ASCII, so the 76-point size can't draw the whole string and the answer drops to
  // 40, although the "a" alone would fit.
  EXPECT_FLOAT_EQ(kit.fonts.get(Family::Heavy, 76, "Ça")->FontSize, 40);
}

TEST(KitFonts, WithoutASystemFontTheEmbeddedFacesAndDefaultsCarryTheText) {
  Toolkit kit(std::nullopt);
  EXPECT_FALSE(kit.fonts.has_system_face());
  EXPECT_EQ(kit.fonts.faces(Family::Proportional),
            (std::vector<std::string>{"regular", "default"}));
  ImFont* body = kit.fonts.get(look::kBody);
  // U+00E9 is é and U+2026 the ellipsis, so the body font has to reach beyond ASCII even without a
  // system font.
  for (ImWchar c : {ImWchar('A'), ImWchar(0x00E9), ImWchar(0x2026)})
    EXPECT_TRUE(has_glyph(body, c));
  EXPECT_FALSE(has_glyph(body, 0x0416));  // Cyrillic: none of the faces has it
}

TEST(KitFonts, SystemFontComesAfterTheEmbeddedFaceAndFillsItsGaps) {
  auto system = look::read_system_font();
  if (!system) GTEST_SKIP() << "no system font on this machine";
  Toolkit kit(std::move(system));
  EXPECT_TRUE(kit.fonts.has_system_face());
  for (Family family : {Family::Proportional, Family::Bold, Family::Heavy, Family::Serif}) {
    const auto& faces = kit.fonts.faces(family);
    // Asserted, not merely expected, because the next line indexes the list. The three are the
    // embedded face, the system font and the toolkit's default, in that order.
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[1], "system");
  }
  ImFont* body = kit.fonts.get(look::kBody);
  EXPECT_TRUE(face_is(body, embedded::sans_regular()));
  // The test without a system font shows that this Cyrillic letter is in neither other face, so
  // here it can only come from the system font, which must therefore cover Cyrillic on the machine
  // running the test.
  EXPECT_TRUE(has_glyph(body, 0x0416));
}

TEST(KitFonts, ASystemFontTheBuilderCannotReadLeavesTheEmbeddedFaces) {
  // 4096 bytes of 0x5a are no font file, so the atlas has to be built without them, and the face
  // list must come out the same as when no system font was given.
  Toolkit kit(Bytes(4096, 0x5a), true);
  EXPECT_FALSE(kit.fonts.has_system_face());
  EXPECT_EQ(kit.fonts.faces(Family::Proportional),
            (std::vector<std::string>{"regular", "default"}));
  EXPECT_TRUE(face_is(kit.fonts.get(look::kBody), embedded::sans_regular()));
  EXPECT_TRUE(face_is(kit.fonts.get(look::kHeading), embedded::serif()));
  EXPECT_EQ(ImGui::GetIO().FontDefault, kit.fonts.get(look::kBody));
}

TEST(KitStyle, WindowsOfEveryKindHaveTheirRadiusAndNoOutline) {
  Toolkit kit(std::nullopt);
  const ImGuiStyle& style = ImGui::GetStyle();
  struct Kind {
    const char* name;
    float border, rounding, want_rounding;
  };
  for (const Kind& kind : {Kind{"window", style.WindowBorderSize, style.WindowRounding, 16},
                           Kind{"panel", style.ChildBorderSize, style.ChildRounding, 16},
                           Kind{"menu", style.PopupBorderSize, style.PopupRounding, 14}}) {
    EXPECT_EQ(kind.border, 0) << kind.name;
    EXPECT_EQ(kind.rounding, kind.want_rounding) << kind.name;
  }
  // Widgets, by contrast, all have the 1-point outline.
  EXPECT_EQ(style.FrameBorderSize, 1);
}

TEST(KitText, StylesLayOutWithTheirLetterSpacing) {
  Toolkit kit(std::nullopt);
  const auto plain = draw::lay_out(kit.fonts, Family::Heavy, 40, 0, "Desk", draw::kInk);
  const auto heavy = draw::heavy_text(kit.fonts, "Desk", draw::kMuted, 40);
  EXPECT_FLOAT_EQ(heavy.letter_spacing, -0.028f * 40);
  // "Desk" has four letters and so three gaps, each tightened by 0.028 * 40 = 1.12 points: the
  // text is 3.36 points narrower than the same word laid out without spacing.
  EXPECT_NEAR(heavy.width, plain.width - 3 * 0.028f * 40, 1e-3);
  EXPECT_EQ(heavy.colour, draw::kMuted);

  const auto record = kit.frame(1 / 60.f, ImVec2(-1, -1), false, [](draw::Ui& ui) {
    draw::title_text(ui, "Computers", 30);
    draw::bold_text(ui, "Studio");
    draw::muted_text(ui, "Not connected");
  });
  ASSERT_EQ(record.items().size(), 3u);
  EXPECT_FLOAT_EQ(record.items()[0].height, 30);
  EXPECT_FLOAT_EQ(record.items()[1].height, 16);
  EXPECT_FLOAT_EQ(record.items()[2].height, 15);
  EXPECT_EQ(record.items()[2].role, window::Role::Label);
}

TEST(KitToggle, TwoQuickClicksAreBothReportedAndTheKnobTurnsBackMidWay) {
  Toolkit kit(std::nullopt);
  bool on = false;
  int clicks = 0;
  float position = -1;
  ImVec2 at;
  // Runs one frame and then aims the pointer at the switch it drew. The new aim is fed only in the
  // following frame, so a frame must pass between first sight of the switch and the press.
  auto step = [&](float dt, bool held) {
    const auto record = kit.frame(dt, at, held, [&](draw::Ui& ui) {
      if (draw::toggle(ui, on, "Share")) {
        ++clicks;
        // The value flips after the switch was drawn, so the knob starts to move only in the next
        // frame.
        on = !on;
      }
      position = draw::toggle_position("Share");
    });
    const auto* shown = record.find("Share");
    EXPECT_TRUE(shown);
    if (shown) {
      at = ImVec2(shown->x + 25, shown->y + 15);
      EXPECT_EQ(shown->role, window::Role::Switch);
    }
    return record;
  };
  const float quarter = draw::kAnimationTime / 4;
  step(quarter, false);
  EXPECT_FLOAT_EQ(position, 0);  // first seen at rest
  step(quarter, false);          // the pointer is now over the switch
  step(quarter, true);
  const auto first = step(quarter, false);
  EXPECT_TRUE(first.find("Share")->clicked);
  EXPECT_TRUE(first.find("Share")->value_changed);
  EXPECT_EQ(first.find("Share")->selected, false);  // described before the caller flips it
  EXPECT_FALSE(first.find("Share")->double_clicked);
  // First frame drawn with the value on: one quarter of the animation time moves the knob from 0
  // to 0.25. The release frame below takes it to 0.5 and flips the value back, and the frame after
  // that returns it to 0.25.
  step(quarter, true);
  EXPECT_NEAR(position, 0.25f, 1e-4);
  const auto second = step(quarter, false);
  // The presses are only two frames apart, so the toolkit counts the second as a double click. The
  // switch must still report it as a click of its own, or the value would stay on.
  EXPECT_TRUE(second.find("Share")->double_clicked);
  EXPECT_EQ(clicks, 2);
  EXPECT_FALSE(on);
  EXPECT_NEAR(position, 0.5f, 1e-4);  // still easing toward on during the second click
  step(quarter, false);
  EXPECT_NEAR(position, 0.25f, 1e-4);  // back toward off from where it was
  // From 0.25 a single quarter reaches rest. The other three frames check that the knob stops at 0
  // and doesn't run past it.
  for (int i = 0; i < 4; ++i) step(quarter, false);
  EXPECT_FLOAT_EQ(position, 0);
}

// Whether p lies strictly inside the triangle, whichever way its corners run.
bool inside(ImVec2 p, draw::Point a, draw::Point b, draw::Point c) {
  // The cross product of the edge with the line to p: its sign tells on which side of the edge p
  // lies, and zero means on the edge's line.
  auto side = [&](draw::Point u, draw::Point v) {
    return (v.x - u.x) * (p.y - u.y) - (v.y - u.y) * (p.x - u.x);
  };
  // For corners (0,0), (10,0), (0,10) and p at (2,2) the values are 20, 60 and 20, all positive.
  // Reversing the corners makes them all negative, so either common sign counts as inside, while a
  // zero, a point on an edge, doesn't.
  const float s1 = side(a, b), s2 = side(b, c), s3 = side(c, a);
  return (s1 > 0 && s2 > 0 && s3 > 0) || (s1 < 0 && s2 < 0 && s3 < 0);
}

TEST(KitArt, FilledShapesFadeOutwardWhicheverWayTheirPointsRun) {
  Toolkit kit(std::nullopt);
  // The pointer's first triangle as given (counter-clockwise on screen), then reversed.
  const auto shapes = draw::pointer_shapes(100, 100, 80);
  const std::vector<draw::Point> given = shapes.fills[0];
  const std::vector<draw::Point> reversed(given.rbegin(), given.rend());
  for (const auto& points : {given, reversed}) {
    kit.frame(1 / 60.f, ImVec2(-1, -1), false, [&](draw::Ui&) {
      ImDrawList* list = ImGui::GetWindowDrawList();
      // Remembers where the list ended, so that only the vertices added by the fill are examined,
      // not those of the window around it.
      const int first = list->VtxBuffer.Size;
      draw::fill_convex(list, points, draw::kInk);
      int faded = 0;
      for (int i = first; i < list->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = list->VtxBuffer[i];
        // Vertices with some opacity belong to the solid part. The fully transparent ones are the
        // outer rim of the smoothed edge, and they would land inside the shape if the fill took
        // its corners in the wrong direction.
        if ((v.col >> IM_COL32_A_SHIFT & 0xff) != 0) continue;
        ++faded;
        EXPECT_FALSE(inside(v.pos, points[0], points[1], points[2]))
            << "faded edge at " << v.pos.x << "," << v.pos.y << " inside the shape";
      }
      EXPECT_GT(faded, 0);  // the toolkit smooths filled edges
    });
  }
}

TEST(KitActionButton, BoldLabelOnAnInkFillAtLeastFortyHigh) {
  Toolkit kit(std::nullopt);
  auto button = draw::action_button("Pair");
  EXPECT_EQ(button.fill, draw::kInk);
  EXPECT_EQ(button.text_colour, draw::kWhite);
  EXPECT_FLOAT_EQ(button.radius, 12);
  // The pointer is outside the display and nothing is pressed, so add must report no click.
  const auto record = kit.frame(1 / 60.f, ImVec2(-1, -1), false,
                                [&](draw::Ui& ui) { EXPECT_FALSE(button.add(ui)); });
  const auto* shown = record.find("Pair");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->role, window::Role::Button);
  EXPECT_FLOAT_EQ(shown->height, 40);
  const auto label = draw::lay_out(kit.fonts, Family::Bold, 15, 0, "Pair", draw::kWhite);
  // The button is as wide as its label plus 32 points, so the label is laid out here with the same
  // face, size and spacing to get the expected width.
  EXPECT_FLOAT_EQ(shown->width, label.width + 32);
}

}  // namespace
}  // namespace qm
