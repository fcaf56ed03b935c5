// Key caps, the granted row and the address field as the record shows them.
#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/rows.hpp"
#include "viewer/draw/text.hpp"

namespace qm {
namespace {

using test::Feed;
using test::Toolkit;

// A cap is as wide as its text plus 18 points of padding, but never under 32, which keeps short
// labels from giving narrow caps.
TEST(KitRows, KeyCapsAreAtLeastThirtyTwoSquareFivePointsApart) {
  Toolkit kit;
  const auto record = kit.frame(Feed{}, [](draw::Ui& ui) {
    draw::key_caps(ui, {"Ctrl", "Alt", "F"});
  });
  const auto* ctrl = record.find("Ctrl");
  const auto* alt = record.find("Alt");
  const auto* f = record.find("F");
  ASSERT_TRUE(ctrl && alt && f);
  // The label is measured with the same bold face at 13 points, so the expected width follows the
  // loaded font and is not a fixed number.
  const float ctrl_text =
      draw::lay_out(kit.fonts, look::Family::Bold, 13, 0, "Ctrl", draw::kInk).width;
  EXPECT_FLOAT_EQ(ctrl->width, std::max(ctrl_text + 18, 32.f));
  EXPECT_FLOAT_EQ(f->width, 32);  // a one-letter cap is square
  EXPECT_FLOAT_EQ(f->height, 32);
  EXPECT_FLOAT_EQ(alt->x - (ctrl->x + ctrl->width), 5);
  EXPECT_FLOAT_EQ(alt->y, ctrl->y);
}

// Both passes make the same click and type the same text; only the `enabled` flag differs, so the
// disabled pass proves that the field ignores them.
TEST(KitRows, AddressFieldShowsItsHintTakesTypingAndIsDisabledWhileBusy) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    Toolkit kit;
    std::string address;
    bool changed = false;
    const auto body = [&](draw::Ui& ui) {
      changed = draw::address_field(ui, address, "192.168.1.20",
                                    look::TextStyle{17, look::Family::Bold}, enabled);
    };
    auto record = kit.frame(Feed{}, body);
    // An empty field is found by its hint. This frame is drawn before any typing, and its record
    // supplies the position to click.
    const auto* field = record.find("192.168.1.20");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->role, window::Role::TextInput);
    EXPECT_EQ(field->enabled, enabled);
    EXPECT_FLOAT_EQ(field->width, 800 - 2 * ImGui::GetStyle().WindowPadding.x);
    // The height is the 17-point text with 10 points above and below.
    EXPECT_FLOAT_EQ(field->height, 17 + 2 * 10);
    const ImVec2 at(field->x + 20, field->y + 10);
    kit.frame(Feed{1 / 60.f, at}, body);
    kit.frame(Feed{1 / 60.f, at, true}, body);
    kit.frame(Feed{1 / 60.f, at}, body);
    Feed typing;
    typing.typed = "10.0.0.7";
    kit.frame(typing, body);
    // `changed` is rewritten on every frame, so it has to be read straight after the typing frame.
    EXPECT_EQ(changed, enabled);
    EXPECT_EQ(address, enabled ? "10.0.0.7" : "");
  }
}

TEST(KitRows, CheckRowLabelSitsBesideItsMark) {
  Toolkit kit;
  const auto record =
      kit.frame(Feed{}, [](draw::Ui& ui) { draw::check_row(ui, "Screen Recording"); });
  const auto* label = record.find("Screen Recording");
  ASSERT_TRUE(label);
  const float left = ImGui::GetStyle().WindowPadding.x;
  // The label starts after the window's padding, the 24-point mark and the style's usual space
  // between items.
  EXPECT_FLOAT_EQ(label->x, left + 24 + ImGui::GetStyle().ItemSpacing.x);
  EXPECT_FLOAT_EQ(label->y, ImGui::GetStyle().WindowPadding.y + 4);  // centred on the 24-point mark
}

}  // namespace
}  // namespace qm
