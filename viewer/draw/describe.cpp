#include "viewer/draw/describe.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace qm::draw {

window::Shown describe(window::Role role, std::string_view label, const ImRect& box, ImGuiID id,
                       bool clicked) {
  window::Shown shown{role, std::string(label)};
  shown.x = box.Min.x;
  shown.y = box.Min.y;
  shown.width = box.GetWidth();
  shown.height = box.GetHeight();
  shown.enabled = (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
  shown.clicked = clicked;
  // Clicks that follow each other within the double-click time count up, so that the
  // second is a double and the third a triple click (the toolkit itself counts to two).
  ImGuiStorage* storage = ImGui::GetStateStorage();
  if (clicked) {
    const ImGuiID count_key = ImHashStr("clicks", 0, id);
    const ImGuiID time_key = ImHashStr("clicked at", 0, id);
    const float now = static_cast<float>(ImGui::GetTime());
    const float last = storage->GetFloat(time_key, -1e9f);
    const int count =
        now - last <= ImGui::GetIO().MouseDoubleClickTime ? storage->GetInt(count_key, 0) + 1 : 1;
    storage->SetInt(count_key, count);
    storage->SetFloat(time_key, now);
    shown.double_clicked = count == 2;
    shown.triple_clicked = count == 3;
  }
  const ImGuiID focus_key = ImHashStr("focused", 0, id);
  const bool focused = ImGui::IsItemFocused();
  shown.focus_gained = focused && !storage->GetBool(focus_key, false);
  storage->SetBool(focus_key, focused);
  return shown;
}

}  // namespace qm::draw
