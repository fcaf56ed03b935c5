#include "viewer/draw/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "viewer/draw/geometry.hpp"
#include "viewer/draw/text.hpp"
#include "viewer/look/style.hpp"

namespace qm::draw {

namespace {

// Output events of an item just added, for the record.
window::Shown describe(window::Role role, std::string_view label, const ImRect& box, ImGuiID id,
                       bool clicked) {
  window::Shown shown{role, std::string(label)};
  shown.x = box.Min.x;
  shown.y = box.Min.y;
  shown.width = box.GetWidth();
  shown.height = box.GetHeight();
  shown.clicked = clicked;
  // Clicks that follow each other within the double-click time count up, so that the
  // second is a double and the third a triple click (the toolkit itself counts to two).
  ImGuiStorage* clicks = ImGui::GetStateStorage();
  if (clicked) {
    const ImGuiID count_key = ImHashStr("clicks", 0, id);
    const ImGuiID time_key = ImHashStr("clicked at", 0, id);
    const float now = static_cast<float>(ImGui::GetTime());
    const float last = clicks->GetFloat(time_key, -1e9f);
    const int count =
        now - last <= ImGui::GetIO().MouseDoubleClickTime ? clicks->GetInt(count_key, 0) + 1 : 1;
    clicks->SetInt(count_key, count);
    clicks->SetFloat(time_key, now);
    shown.double_clicked = count == 2;
    shown.triple_clicked = count == 3;
  }
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID focus_key = ImHashStr("focused", 0, id);
  const bool focused = ImGui::IsItemFocused();
  shown.focus_gained = focused && !storage->GetBool(focus_key, false);
  storage->SetBool(focus_key, focused);
  return shown;
}

}  // namespace

ActionButton action_button(std::string text) {
  return ActionButton{std::move(text)};
}

bool ActionButton::add(Ui& ui) const {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const LaidText label = lay_out(ui.fonts, look::Family::Bold, 15, 0, text, text_colour);
  const ImGuiID id = window->GetID(text.c_str());
  const ImVec2 at = window->DC.CursorPos;
  const ImVec2 size(label.width + 2 * padding_x,
                    std::max(min_height, label.height + 2 * padding_y));
  const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  window->DrawList->AddRectFilled(box.Min, box.Max, fill.packed(), radius);
  // The outline every framed widget of the window has, in every state.
  window->DrawList->AddRect(box.Min, box.Max, look::kOutline.packed(), radius, 0,
                            ImGui::GetStyle().FrameBorderSize);
  label.paint(window->DrawList,
              {at.x + (size.x - label.width) / 2, at.y + (size.y - label.height) / 2});
  ui.frame.shown.add(describe(window::Role::Button, text, box, id, clicked));
  return clicked;
}

static ImGuiID toggle_id(ImGuiWindow* window, std::string_view label) {
  const std::string key = "toggle " + std::string(label);
  return window->GetID(key.c_str());
}

float toggle_position(std::string_view label) {
  const ImGuiID id = toggle_id(ImGui::GetCurrentWindow(), label);
  ImGuiStorage* storage = ImGui::GetStateStorage();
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
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);

  window::Shown shown = describe(window::Role::Switch, label, box, id, clicked);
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
  if (k != target) ui.frame.request_repaint();

  ImDrawList* list = window->DrawList;
  list->AddRectFilled(box.Min, box.Max, mix(kSwitchOff, kSwitchOn, k).packed(), 15);
  // The ring shows keyboard focus; the toolkit hides its focus marks after a pointer press.
  if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight) {
    list->AddRect(ImVec2(box.Min.x - 2.5f, box.Min.y - 2.5f),
                  ImVec2(box.Max.x + 2.5f, box.Max.y + 2.5f), kFocus.packed(), 17, 0, 2);
  }
  const Rect track{box.Min.x, box.Min.y, box.Max.x, box.Max.y};
  list->AddCircleFilled(ImVec2(knob_x(track, k), (box.Min.y + box.Max.y) / 2), 12, kWhite.packed(),
                        48);
  return clicked;
}

}  // namespace qm::draw
