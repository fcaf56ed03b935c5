#include "viewer/draw/code_input.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <imgui_stdlib.h>

#include <algorithm>

#include "viewer/draw/describe.hpp"
#include "viewer/draw/text.hpp"

namespace qm::draw {

namespace {

struct Field {
  std::size_t n;
  bool digits_only;
};

bool code_character(char c, bool digits_only) {
  if (c >= '0' && c <= '9') return true;
  return !digits_only && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

ImGuiID text_key(std::string_view text) {
  return ImHashData(text.data(), text.size(), 0x51ed);
}

// The toolkit keeps its own copy of the text while the field is active and writes it back
// over ours after every frame, so the text is cleaned where the toolkit edits it. The field
// is bound to a growing string: a fixed buffer would refuse a paste longer than the code
// outright instead of keeping its first characters.
int field_callback(ImGuiInputTextCallbackData* data) {
  auto* field = static_cast<Field*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    const std::string_view typed(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const std::string clean = clean_code(typed, field->n, field->digits_only);
    if (clean == typed) return 0;
    // The cursor stays after the characters kept from before it.
    const std::string before = clean_code(
        typed.substr(0, static_cast<std::size_t>(data->CursorPos)), field->n, field->digits_only);
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, clean.data(), clean.data() + clean.size());
    data->CursorPos = static_cast<int>(before.size());
    data->SelectionStart = data->SelectionEnd = data->CursorPos;
  }
  return 0;
}

}  // namespace

CodeRow code_row(int n, float available) {
  CodeRow row;
  if (n <= 0) return row;
  const bool small = n < 9;
  row.gap = small ? 7 : 4;
  row.group_gap = small ? 20 : 13;
  // A group gap follows every fourth box that has a box after it, as the row is painted.
  row.group_gaps = (n - 1) / 4;
  row.plain_gaps = n - 1 - row.group_gaps;
  const float gaps = static_cast<float>(row.plain_gaps) * row.gap +
                     static_cast<float>(row.group_gaps) * row.group_gap;
  row.box = std::max(0.f, std::min(76.f, (available - gaps) / static_cast<float>(n)));
  row.height = 1.28f * row.box;
  row.used = static_cast<float>(n) * row.box + gaps;
  return row;
}

std::string clean_code(std::string_view text, std::size_t n, bool digits_only) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (!code_character(c, digits_only)) continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::size_t current_box(std::size_t length, int n) {
  return std::min(length, static_cast<std::size_t>(std::max(n - 1, 0)));
}

CodeEntry code_input_row(Ui& ui, std::string& text, int n, bool enabled, bool focus,
                         bool digits_only) {
  CodeEntry entry;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems || n <= 0) return entry;
  const std::string before = text;
  const float width = ImGui::GetContentRegionAvail().x;
  const CodeRow row = code_row(n, width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const char* label = n == 2 ? "Number on the other screen" : "Pairing code";

  // The field covers the whole row so that a click on any box gives it the keyboard; its
  // frame, text, cursor and selection are all transparent, and the boxes show instead.
  ImGui::PushID(label);
  ImGui::BeginChild("code", ImVec2(width, row.height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_NoBackground);
  const ImVec4 clear(0, 0, 0, 0);
  for (ImGuiCol colour :
       {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_Text,
        ImGuiCol_TextSelectedBg, ImGuiCol_Border, ImGuiCol_NavHighlight}) {
    ImGui::PushStyleColor(colour, clear);
  }
  const float font_size = ImGui::GetFontSize();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(0, std::max(0.f, (row.height - font_size) / 2)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::BeginDisabled(!enabled);
  // While the field has the keyboard the toolkit draws from its own copy and would put it
  // back over a text the caller changed; the field lets go and takes the keyboard again,
  // starting from the caller's text.
  const ImGuiID field_id = ImGui::GetID("##field");
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID left_key = ImHashStr("left", 0, field_id);
  bool refocus = false;
  if (GImGui->ActiveId == field_id &&
      storage->GetInt(left_key, 0) != static_cast<int>(text_key(text))) {
    ImGui::ClearActiveID();
    refocus = true;
  }
  // A request for the keyboard never takes it from another item the pointer is pressing:
  // the toolkit's keyboard focus is its active item, so a field asking every frame would
  // otherwise swallow every click on the buttons beside it.
  const bool free = GImGui->ActiveId == 0 && !ImGui::IsMouseDown(ImGuiMouseButton_Left);
  if (enabled && (refocus || (focus && free))) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(width);
  Field field{static_cast<std::size_t>(n), digits_only};
  ImGui::InputText("##field", &text,
                   ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_NoUndoRedo,
                   field_callback, &field);
  entry.focused = ImGui::IsItemActive();
  const ImGuiID id = ImGui::GetItemID();
  const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // A text set by the caller, or left in the field's copy, is cleaned here too.
  text = clean_code(text, field.n, digits_only);
  entry.changed = text != before;
  storage->SetInt(left_key, static_cast<int>(text_key(text)));
  window::Shown shown = describe(window::Role::TextInput, label, box, id, false);
  shown.value_changed = entry.changed;
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(7);
  ImGui::EndChild();
  ImGui::PopID();
  shown.enabled = enabled;
  ui.frame.shown.add(std::move(shown));

  // The boxes, centred in the row, painted over the field.
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (entry.focused) entry.outlined = current_box(text.size(), n);
  float x = at.x + (width - row.used) / 2;
  for (int i = 0; i < n; ++i) {
    const std::size_t index = static_cast<std::size_t>(i);
    const Rect r{x, at.y, x + row.box, at.y + row.height};
    entry.boxes.push_back(r);
    list->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), kBoxFill.packed(), 12);
    if (entry.outlined == index) {
      list->AddRect(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), kFocus.packed(), 12, 0, 2.5f);
    }
    if (index < text.size()) {
      const LaidText c = heavy_text(ui.fonts, std::string_view(text).substr(index, 1),
                                    enabled ? kInk : kMuted, 0.62f * row.box);
      c.paint(list, {r.left + (row.box - c.width) / 2, r.top + (row.height - c.height) / 2});
    }
    x += row.box + (i % 4 == 3 ? row.group_gap : row.gap);
  }
  return entry;
}

}  // namespace qm::draw
