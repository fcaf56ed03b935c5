#include "viewer/draw/text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace qm::draw {

namespace {

// Calls `each(codepoint, advance)` for every character of the text.
template <class Each>
void for_each_glyph(ImFont* font, float size, std::string_view text, Each each) {
  const float scale = size / font->FontSize;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned int c = 0;
    const int used = ImTextCharFromUtf8(&c, at, end);
    if (used <= 0) break;
    at += used;
    if (c < 0x20) continue;
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
    each(static_cast<ImWchar>(c), glyph ? glyph->AdvanceX * scale : 0.f);
  }
}

}  // namespace

LaidText lay_out(const look::Fonts& fonts, look::Family family, float size, float letter_spacing,
                 std::string_view text, Colour colour) {
  LaidText out;
  out.font = fonts.get(family, size, text);
  out.size = size;
  out.letter_spacing = letter_spacing;
  out.text = std::string(text);
  out.colour = colour;
  out.height = size;
  if (!out.font) return out;
  int count = 0;
  for_each_glyph(out.font, size, text, [&](ImWchar, float advance) {
    out.width += advance;
    ++count;
  });
  if (count > 1) out.width += letter_spacing * static_cast<float>(count - 1);
  return out;
}

void LaidText::paint(ImDrawList* list, Point at, std::optional<Colour> paint_colour) const {
  if (!font) return;
  const ImU32 packed = paint_colour.value_or(colour).packed();
  float x = at.x;
  for_each_glyph(font, size, text, [&](ImWchar c, float advance) {
    font->RenderChar(list, size, ImVec2(x, at.y), packed, c);
    x += advance + letter_spacing;
  });
}

void add_label(Ui& ui, const LaidText& text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 at = window->DC.CursorPos;
  const ImVec2 size(text.width, text.height);
  const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(box, 0)) return;
  text.paint(window->DrawList, {at.x, at.y});
  ui.frame.shown.add({window::Role::Label, text.text, std::nullopt, at.x, at.y, size.x, size.y});
}

void title_text(Ui& ui, std::string_view text, float size) {
  add_label(ui, lay_out(ui.fonts, look::Family::Serif, size, -0.02f * size, text, kInk));
}

void bold_text(Ui& ui, std::string_view text) {
  add_label(ui, lay_out(ui.fonts, look::Family::Bold, 16, 0, text, kInk));
}

void muted_text(Ui& ui, std::string_view text) {
  add_label(ui, lay_out(ui.fonts, look::kBody.family, look::kBody.size, 0, text, kMuted));
}

LaidText heavy_text(const look::Fonts& fonts, std::string_view text, Colour colour, float size) {
  return lay_out(fonts, look::Family::Heavy, size, -0.028f * size, text, colour);
}

}  // namespace qm::draw
