// The kit's buttons as the record shows them: whether they take input, their clicks, their
// tooltips, and the dimmed look of a disabled one.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>

#include "tests/viewer/toolkit.hpp"
#include "viewer/draw/widgets.hpp"

namespace qm {
namespace {

using test::Feed;
using test::Toolkit;

// The highest opacity among the vertices the body adds to the window's draw list.
int strongest_alpha(const std::function<void()>& body) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int first = list->VtxBuffer.Size;
  body();
  int alpha = 0;
  for (int i = first; i < list->VtxBuffer.Size; ++i) {
    alpha = std::max(alpha, static_cast<int>(list->VtxBuffer[i].col >> IM_COL32_A_SHIFT & 0xff));
  }
  return alpha;
}

// Hovers, presses and releases the item with this label; returns the record of the frame
// of the release.
window::Record click(Toolkit& kit, const std::string& label,
                     const std::function<void(draw::Ui&)>& body) {
  const auto first = kit.frame(Feed{}, body);
  const auto* shown = first.find(label);
  EXPECT_TRUE(shown) << label;
  if (!shown) return first;
  const ImVec2 at(shown->x + shown->width / 2, shown->y + shown->height / 2);
  kit.frame(Feed{1 / 60.f, at}, body);
  kit.frame(Feed{1 / 60.f, at, true}, body);
  return kit.frame(Feed{1 / 60.f, at}, body);
}

TEST(KitButtons, DisabledButtonsAreRecordedAsSuchTakeNoClickAndAreDimmed) {
  struct Case {
    const char* name;
    bool action;           // an action button, else a plain one
    bool enabled;          // the button's own flag
    bool inside_disabled;  // drawn in a disabled block
    bool takes_input;
  };
  for (const Case& c :
       {Case{"action", true, true, false, true}, Case{"action off", true, false, false, false},
        Case{"action in block", true, true, true, false}, Case{"plain", false, true, false, true},
        Case{"plain off", false, false, false, false},
        Case{"plain in block", false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    Toolkit kit;
    int clicks = 0;
    int alpha = 0;
    const auto body = [&](draw::Ui& ui) {
      ImGui::BeginDisabled(c.inside_disabled);
      alpha = strongest_alpha([&] {
        bool clicked = false;
        if (c.action) {
          auto button = draw::action_button("Join");
          button.enabled = c.enabled;
          clicked = button.add(ui);
        } else {
          auto button = draw::plain_button("Join");
          button.enabled = c.enabled;
          clicked = button.add(ui);
        }
        if (clicked) ++clicks;
      });
      ImGui::EndDisabled();
    };
    const auto record = click(kit, "Join", body);
    const auto* shown = record.find("Join");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->role, window::Role::Button);
    EXPECT_EQ(shown->enabled, c.takes_input);
    EXPECT_EQ(shown->clicked, c.takes_input);
    EXPECT_EQ(clicks, c.takes_input ? 1 : 0);
    // A disabled button is painted at the toolkit's disabled opacity, its fill included.
    const int full = 255;
    const int dimmed = static_cast<int>(ImGui::GetStyle().DisabledAlpha * 255);
    EXPECT_NEAR(alpha, c.takes_input ? full : dimmed, 1);
  }
}

TEST(KitButtons, PlainButtonTakesTheRequestedSizeAndAFillOfItsOwn) {
  Toolkit kit;
  const auto record = kit.frame(Feed{}, [](draw::Ui& ui) {
    auto wide = draw::plain_button("Don't let it in");
    wide.width = 430;
    wide.min_height = 46;
    wide.add(ui);
    auto amber = draw::plain_button("Get copied file");
    amber.fill = draw::Colour{255, 205, 92};
    amber.add(ui);
  });
  const auto* wide = record.find("Don't let it in");
  ASSERT_TRUE(wide);
  EXPECT_FLOAT_EQ(wide->width, 430);
  EXPECT_FLOAT_EQ(wide->height, 46);
  const auto* amber = record.find("Get copied file");
  ASSERT_TRUE(amber);
  // As tall as the button text with the style's padding when no height is asked for.
  EXPECT_FLOAT_EQ(amber->height, 14.5f + 2 * ImGui::GetStyle().FramePadding.y);
}

TEST(KitButtons, TooltipIsRecordedOnTheItemBeforeItAndShownOnlyWhileHovered) {
  Toolkit kit;
  bool shown_tooltip = false;
  const auto body = [&](draw::Ui& ui) {
    auto full = draw::plain_button("Full screen");
    full.enabled = false;  // disabled buttons still explain themselves
    full.add(ui);
    draw::tooltip(ui, "Ctrl+Alt+F");
    draw::plain_button("Options").add(ui);
    draw::tooltip(ui, "");
    shown_tooltip = ImGui::FindWindowByName("##Tooltip_00") != nullptr &&
                    ImGui::FindWindowByName("##Tooltip_00")->Active;
  };
  const auto away = kit.frame(Feed{}, body);
  EXPECT_EQ(away.find("Full screen")->tooltip, "Ctrl+Alt+F");
  EXPECT_EQ(away.find("Options")->tooltip, "");
  EXPECT_FALSE(shown_tooltip);
  const auto* button = away.find("Full screen");
  const ImVec2 over(button->x + 5, button->y + 5);
  kit.frame(Feed{1 / 60.f, over}, body);
  kit.frame(Feed{1 / 60.f, over}, body);
  EXPECT_TRUE(shown_tooltip);
}

}  // namespace
}  // namespace qm
