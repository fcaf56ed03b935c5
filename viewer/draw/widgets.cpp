/*
 * Draws the kit's buttons and its on/off switch, leaving hit testing, focus and disabling to the
 * toolkit. Both button types gather their looks into one structure and go through `add_button`.
 * The switch keeps its knob position in the window's state storage, where `toggle_position` can
 * read it. Each widget reserves its box, asks for the click, paints itself and leaves a record,
 * which `tooltip` may then extend.
 */
#include "viewer/draw/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "viewer/draw/describe.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/look/style.hpp"

namespace qm::draw {

namespace {

// A colour as drawn in the current scope: the toolkit lowers the style's alpha inside a
// disabled block, and the kit's own painting follows it so disabled widgets look dimmed.
ImU32 dimmed(Colour c) {
  return c.at_opacity(GImGui->Style.Alpha).packed();
}

// Sizes and colours with the defaults of both button types settled, except that a width of 0 still
// means fitting the label.
struct ButtonLook {
  LaidText label;
  Colour fill, hover_fill;
  float radius, min_height, width, padding_x, padding_y;
  bool enabled;
};

// The id comes from the text, so buttons within one id scope need different texts. A clipped
// button reports no click and leaves no record.
bool add_button(Ui& ui, std::string_view text, const ButtonLook& look) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const std::string key(text);
  const ImGuiID id = window->GetID(key.c_str());
  const ImVec2 at = window->DC.CursorPos;
  // A label 50 by 15 with padding 16 and 8 gives a width of 82; its height would be 31 and is
  // raised to a minimum of 40.
  const ImVec2 size(look.width > 0 ? look.width : look.label.width + 2 * look.padding_x,
                    std::max(look.min_height, look.label.height + 2 * look.padding_y));
  const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
  // Must come before the item is added, because the item takes on the disabled state at that point
  // and then reports no clicks. It also lowers the alpha used for painting.
  ImGui::BeginDisabled(!look.enabled);
  ImGui::ItemSize(size);
  bool clicked = false;
  if (ImGui::ItemAdd(box, id)) {
    bool hovered = false, held = false;
    clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
    const Colour fill = hovered || held ? look.hover_fill : look.fill;
    window->DrawList->AddRectFilled(box.Min, box.Max, dimmed(fill), look.radius);
    // The outline every framed widget of the window has, in every state.
    window->DrawList->AddRect(box.Min, box.Max, dimmed(look::kOutline), look.radius, 0,
                              ImGui::GetStyle().FrameBorderSize);
    look.label.paint(
        window->DrawList,
        {at.x + (size.x - look.label.width) / 2, at.y + (size.y - look.label.height) / 2},
        look.label.colour.at_opacity(GImGui->Style.Alpha));
    ui.frame.shown.add(describe(window::Role::Button, text, box, id, clicked));
  }
  ImGui::EndDisabled();
  return clicked;
}

}  // namespace

ActionButton action_button(std::string text) {
  return ActionButton{std::move(text)};
}

bool ActionButton::add(Ui& ui) const {
  // The fill is passed twice, as the resting and the hover colour, so this button looks the same
  // under the pointer.
  return add_button(ui, text,
                    {lay_out(ui.fonts, look::Family::Bold, 15, 0, text, text_colour), fill, fill,
                     radius, min_height, width, padding_x, padding_y, enabled});
}

PlainButton plain_button(std::string text) {
  return PlainButton{std::move(text)};
}

bool PlainButton::add(Ui& ui) const {
  // Padding is taken from the style in force at the call, so a caller's pushed frame padding
  // counts.
  const ImGuiStyle& style = ImGui::GetStyle();
  return add_button(
      ui, text,
      {lay_out(ui.fonts, look::kButton.family, look::kButton.size, 0, text, text_colour),
       fill.value_or(look::kWidgetFill),
       hover_fill.value_or(fill.value_or(look::kWidgetActiveFill)), radius, min_height, width,
       style.FramePadding.x, style.FramePadding.y, enabled});
}

// Call it straight after the widget: both the newest record and the toolkit's last item are taken
// to be that widget.
void tooltip(Ui& ui, std::string_view text) {
  if (text.empty()) return;
  if (window::Shown* last = ui.frame.shown.last()) last->tooltip = std::string(text);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    // The length is given because a view need not end in a null, and the fixed format keeps
    // percent signs in the text literal.
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
  }
}

// The prefix keeps a switch's id apart from that of a button with the same label.
static ImGuiID toggle_id(ImGuiWindow* window, std::string_view label) {
  const std::string key = "toggle " + std::string(label);
  return window->GetID(key.c_str());
}

float toggle_position(std::string_view label) {
  const ImGuiID id = toggle_id(ImGui::GetCurrentWindow(), label);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The flag tells a switch that was never drawn from one whose knob rests at 0.
  if (!storage->GetBool(ImHashStr("seen", 0, id), false)) return -1;
  return storage->GetFloat(ImHashStr("k", 0, id), 0);
}

bool toggle(Ui& ui, bool on, std::string_view label) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID id = toggle_id(window, label);
  const ImVec2 at = window->DC.CursorPos;
  const ImRect box(at, ImVec2(at.x + kToggleWidth, at.y + kToggleHeight));
  ImGui::ItemSize(box.GetSize());
  // A clipped switch leaves its stored position untouched, so the knob goes on from there once it
  // is visible again.
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);

  window::Shown shown = describe(window::Role::Switch, label, box, id, clicked);
  // This is the state the caller passed in. On a click the record shows a change together with the
  // old state.
  shown.selected = on;
  shown.value_changed = clicked;
  ui.frame.shown.add(std::move(shown));

  // The knob's place eases toward the state from wherever it is, starting at rest the
  // first time the switch is seen.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID seen_key = ImHashStr("seen", 0, id);
  const ImGuiID value_key = ImHashStr("k", 0, id);
  const float target = on ? 1.f : 0.f;
  float k = target;
  if (storage->GetBool(seen_key, false)) {
    k = animate(storage->GetFloat(value_key, target), target, ImGui::GetIO().DeltaTime);
  }
  storage->SetBool(seen_key, true);
  storage->SetFloat(value_key, k);
  // Frames are requested until the knob arrives. The comparison is exact, so `animate` has to end
  // on the target itself.
  if (k != target) ui.frame.request_repaint();

  ImDrawList* list = window->DrawList;
  // The track colour follows the same position as the knob, so the two change together.
  list->AddRectFilled(box.Min, box.Max, dimmed(mix(kSwitchOff, kSwitchOn, k)), 15);
  // The ring shows keyboard focus; the toolkit hides its focus marks after a pointer press.
  if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight) {
    list->AddRect(ImVec2(box.Min.x - 2.5f, box.Min.y - 2.5f),
                  ImVec2(box.Max.x + 2.5f, box.Max.y + 2.5f), kFocus.packed(), 17, 0, 2);
  }
  const Rect track{box.Min.x, box.Min.y, box.Max.x, box.Max.y};
  list->AddCircleFilled(ImVec2(knob_x(track, k), (box.Min.y + box.Max.y) / 2), 12, dimmed(kWhite),
                        48);
  return clicked;
}

}  // namespace qm::draw
