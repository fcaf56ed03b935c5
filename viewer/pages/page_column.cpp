/*
 * Bounds what is drawn in a window for as long as an object lives, either by moving the window's
 * right edges or by opening a child window. Each destructor undoes its constructor on ImGui's
 * stacks, so nested objects must end in reverse order.
 */
#include "viewer/pages/page_column.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace qm::viewer {

PageColumn::PageColumn(float width, float spacing) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  content_right_ = window->ContentRegionRect.Max.x;
  work_right_ = window->WorkRect.Max.x;
  const float right = std::min(content_right_, window->DC.CursorPos.x + width);
  window->ContentRegionRect.Max.x = right;
  window->WorkRect.Max.x = right;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, spacing));
}

PageColumn::~PageColumn() {
  ImGui::PopStyleVar();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->ContentRegionRect.Max.x = content_right_;
  window->WorkRect.Max.x = work_right_;
}

ScrollArea::ScrollArea(const char* id, const draw::Rect& rect) {
  // Starting 16 points further left and padding by 16 puts content back at `rect.left`.
  ImGui::SetCursorScreenPos(ImVec2(rect.left - kShadowRoom, rect.top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kShadowRoom, 0));
  shown = ImGui::BeginChild(
      id, ImVec2(std::max(1.f, rect.width() + 2 * kShadowRoom), std::max(1.f, rect.height())),
      false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
}

ScrollArea::~ScrollArea() {
  // ImGui wants EndChild even after BeginChild returned false.
  ImGui::EndChild();
}

}  // namespace qm::viewer
