/*
 * Paints two display-only rows, the key caps of a shortcut and a ticked item, and wraps the
 * toolkit's text input as the address field. The painted rows reserve their room first, paint only
 * when the toolkit reports the item visible, and use the window's own draw list. What was drawn is
 * also entered in `ui.frame.shown`. These calls need an open toolkit window, and they do nothing
 * while that window skips its items.
 */
#include "viewer/draw/rows.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/describe.hpp"
#include "viewer/draw/text.hpp"

namespace qm::draw {

void key_caps(Ui& ui, const std::vector<std::string>& names) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  // Only the horizontal gap changes. The early return stands above this push, because leaving
  // after it would skip the pop at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5, ImGui::GetStyle().ItemSpacing.y));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const LaidText name = lay_out(ui.fonts, look::Family::Bold, 13, 0, names[i], kInk);
    const ImVec2 at = window->DC.CursorPos;
    // The name gets 9 points on each side: a name 20 wide makes a cap of 38, while one 10 wide
    // would give 28 and is raised to 32.
    const ImVec2 size(std::max(name.width + 18, 32.f), 32);
    const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
    ImGui::ItemSize(size);
    // A clipped cap is neither painted nor recorded, but its room is already taken. Going on with
    // the loop, not returning, keeps the style pop reachable.
    if (!ImGui::ItemAdd(box, 0)) continue;
    ImDrawList* list = window->DrawList;
    list->AddRectFilled(box.Min, box.Max, kFloorLine.packed(), 8);
    const ImVec2 top_max(box.Max.x, box.Max.y - 3);
    list->AddRectFilled(box.Min, top_max, kKeyTop.packed(), 8);
    // Centred on the key top, which is 3 shorter than the cap: a 13 high name starts (32 - 3 - 13)
    // / 2 = 8 below the top edge.
    name.paint(list, {at.x + (size.x - name.width) / 2, at.y + (size.y - 3 - name.height) / 2});
    ui.frame.shown.add({window::Role::Label, names[i], std::nullopt, at.x, at.y, size.x, size.y});
  }
  ImGui::PopStyleVar();
}

void check_row(Ui& ui, std::string_view label) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 at = window->DC.CursorPos;
  const ImRect slot(at, ImVec2(at.x + 24, at.y + 24));
  ImGui::ItemSize(slot.GetSize());
  if (ImGui::ItemAdd(slot, 0)) {
    ImDrawList* list = window->DrawList;
    const ImVec2 c(at.x + 12, at.y + 12);
    list->AddCircleFilled(c, 11, kGood.packed(), 32);
    const ImVec2 mark[] = {
        {c.x - 4.6f, c.y + 0.3f}, {c.x - 1.2f, c.y + 3.6f}, {c.x + 4.8f, c.y - 3.4f}};
    list->AddPolyline(mark, 3, kWhite.packed(), 0, 2.4f);
  }
  ImGui::SameLine();
  // The label's line centred on the slot.
  ImGui::SetCursorScreenPos(ImVec2(window->DC.CursorPos.x, at.y + (24 - 16) / 2.f));
  bold_text(ui, label);
}

bool address_field(Ui& ui, std::string& text, std::string_view hint, look::TextStyle font,
                   bool enabled) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  // The toolkit wants a null-terminated string, which a view does not promise.
  const std::string hint_text(hint);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
  ImGui::BeginDisabled(!enabled);
  bool changed = false;
  {
    look::UseFont face(ui.fonts, font);
    // The baked size nearest to the one asked for, scaled to it for this field only.
    const float scale = window->FontWindowScale;
    ImGui::SetWindowFontScale(scale * font.size / ImGui::GetFont()->FontSize);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    changed = ImGui::InputTextWithHint("##address", hint_text.c_str(), &text);
    // The scale belongs to the window and would otherwise stay in force for the widgets after this
    // one.
    ImGui::SetWindowFontScale(scale);
  }
  // The rectangle and id are those of the item added last, so they are read before anything else
  // is added.
  const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  window::Shown shown = describe(window::Role::TextInput, hint, box, ImGui::GetItemID(), false);
  shown.value_changed = changed;
  ui.frame.shown.add(std::move(shown));
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  return changed;
}

}  // namespace qm::draw
