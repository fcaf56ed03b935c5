/*
 * Makes a rectangle act as the window's title bar: an invisible ImGui button over it sends
 * start_drag when a drag begins and toggles maximise on a double click, then the layout cursor is
 * put back.
 */
#include "viewer/title_bar.hpp"

#include <imgui.h>

namespace qm::viewer {

void title_bar_drag(draw::Ui& ui, const draw::Rect& rect) {
  if (rect.width() < 1 || rect.height() < 1) return;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({rect.left, rect.top});
  // One identity wherever it is drawn, so a drag survives the handle moving.
  ImGui::PushID("title bar");
  const ImGuiID id = ImGui::GetID("drag");
  ImGui::InvisibleButton("drag", {rect.width(), rect.height()});
  ImGui::PopID();
  ImGui::SetItemAllowOverlap();
  // Kept between frames under the button's id, so one press sends start_drag once.
  bool& dragging = *ImGui::GetStateStorage()->GetBoolRef(id, false);
  if (!ImGui::IsItemActive()) {
    dragging = false;
  } else if (!dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    dragging = true;
    ui.frame.handle.send(window::Command::start_drag());
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    ui.frame.handle.send(window::Command::maximise(!ui.frame.input.maximised));
  }
  ImGui::SetCursorScreenPos(cursor);
}

}  // namespace qm::viewer
