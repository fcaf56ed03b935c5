/*
 * Ties a modal popup to a C++ scope within one frame: construction opens and begins it and paints
 * the backdrop and card, the caller adds content, and destruction ends it. `close_asked` reads the
 * toolkit's current window, so it belongs in that scope, outside any child window.
 */
#include "viewer/draw/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace qm::draw {

ModalCard::ModalCard(std::string id, float content_width) {
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // A height of 0 lets the toolkit fit the card to its content.
  ImGui::SetNextWindowSize(ImVec2(content_width + 2 * kMargin, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMargin, kMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
  // Without a close flag the toolkit closes a modal neither on Escape nor on a click beside
  // it: the callers decide.
  open_ =
      ImGui::BeginPopupModal(id.c_str(), nullptr,
                             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(2);
  if (!open_) return;
  // The card's size is the one its content took in the last frame.
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  // The popup's own clip rectangle would cut the backdrop down to the card.
  list->PushClipRectFullScreen();
  list->AddRectFilled(ImVec2(0, 0), io.DisplaySize, kBackdrop.packed());
  list->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), kWhite.packed(), kRadius);
  list->PopClipRect();
}

ModalCard::~ModalCard() {
  // The toolkit allows EndPopup only after a begin that returned true.
  if (open_) ImGui::EndPopup();
}

bool ModalCard::close_asked() const {
  if (!open_) return false;
  const ImGuiContext& g = *GImGui;
  // With two popups open and one begun, another lies over this card and Escape is left to it.
  const bool top = g.OpenPopupStack.Size == g.BeginPopupStack.Size;
  if (!top) return false;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return true;
  if (!ImGui::IsMouseClicked(0)) return false;
  const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  return !ImRect(at, ImVec2(at.x + size.x, at.y + size.y)).Contains(mouse);
}

}  // namespace qm::draw
