#include "viewer/look/style.hpp"

#include <imgui.h>

namespace qm::look {

namespace {

ImVec4 vec(draw::Colour c) {
  return ImGui::ColorConvertU32ToFloat4(c.packed());
}

}  // namespace

void apply_style(ImGuiStyle& style) {
  ImGui::StyleColorsLight(&style);
  style.ItemSpacing = {10, 8};
  // The toolkit has one padding for every framed widget; buttons set the measure.
  style.FramePadding = {16, 8};
  style.FrameBorderSize = 1;
  style.FrameRounding = 12;
  style.GrabRounding = 12;
  style.TabRounding = 12;
  style.WindowRounding = 16;
  style.WindowBorderSize = 0;
  style.ChildRounding = 16;
  style.ChildBorderSize = 0;
  style.PopupRounding = 14;
  style.PopupBorderSize = 0;  // menus and tooltips are windows too

  auto* colours = style.Colors;
  colours[ImGuiCol_Border] = vec(kOutline);
  colours[ImGuiCol_Text] = vec(draw::kInk);
  colours[ImGuiCol_CheckMark] = vec(draw::kInk);
  for (auto idle : {ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_Tab}) {
    colours[idle] = vec(kWidgetFill);
  }
  for (auto busy : {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ButtonHovered,
                    ImGuiCol_ButtonActive, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive,
                    ImGuiCol_TabHovered, ImGuiCol_TabActive}) {
    colours[busy] = vec(kWidgetActiveFill);
  }
  colours[ImGuiCol_Header] = vec(kSelectionFill);
  colours[ImGuiCol_TextSelectedBg] = vec(kSelectionFill);
  colours[ImGuiCol_NavHighlight] = vec(kSelection);
  colours[ImGuiCol_WindowBg] = vec(kWindowFill);
  colours[ImGuiCol_ChildBg] = vec(kWindowFill);
  colours[ImGuiCol_PopupBg] = vec(kWindowFill);
  // The dialogs' backdrop. The toolkit paints it when the frame ends, after any colour pushed
  // around the dialog has been popped, so it is the style's own.
  colours[ImGuiCol_ModalWindowDimBg] = vec(draw::unpremultiply({9, 17, 34, 140}));
}

}  // namespace qm::look
