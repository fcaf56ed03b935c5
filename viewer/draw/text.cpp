/*
 * Measures, wraps and paints text, and adds it to the window as labels. `lay_out` measures one
 * line, `wrap` builds many lines out of it, and painting walks the characters with the same helper
 * that measured them, so the drawn positions agree with the width. The label functions at the end
 * choose a style, wrap to the room left and hand the result to `place_label`. Laid-out text keeps
 * a plain font pointer, so the font must outlive it.
 */
#include "viewer/draw/text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace qm::draw {

namespace {

// Calls `each(codepoint, advance)` for every character of the text.
template <class Each>
void for_each_glyph(ImFont* font, float size, std::string_view text, Each each) {
  // Advances are stored for the font's own size: a glyph 20 wide in a font of size 32 counts as 10
  // when drawn at 16.
  const float scale = size / font->FontSize;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    unsigned int c = 0;
    const int used = ImTextCharFromUtf8(&c, at, end);
    // Stopping when no byte was used keeps the loop from running forever.
    if (used <= 0) break;
    at += used;
    // Control characters such as tabs are skipped altogether: they get neither an advance nor
    // letter spacing.
    if (c < 0x20) continue;
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
    each(static_cast<ImWchar>(c), glyph ? glyph->AdvanceX * scale : 0.f);
  }
}

// A laid-out text as one label item: placed at the cursor, painted and recorded.
template <typename Text>
void place_label(Ui& ui, const Text& text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 at = window->DC.CursorPos;
  const ImVec2 size(text.width, text.height);
  const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
  // Room is taken before the visibility test, so the labels below keep their places when this one
  // is clipped. A clipped label is not recorded.
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(box, 0)) return;
  text.paint(window->DrawList, {at.x, at.y});
  ui.frame.shown.add({window::Role::Label, text.text, std::nullopt, at.x, at.y, size.x, size.y});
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
  // Without a font the text keeps its height but has no width, and `paint` draws nothing.
  if (!out.font) return out;
  int count = 0;
  for_each_glyph(out.font, size, text, [&](ImWchar, float advance) {
    out.width += advance;
    ++count;
  });
  // Spacing goes between letters only: three letters of 10 with a spacing of 2 are 34 wide, not
  // 36.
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

// Fills each line with as many words as fit. With words 30 wide, spaces 10 wide, no letter spacing
// and a wrap width of 75, "aaa bbb" measures 70 and stays together; adding "ccc" makes 110, so
// that word starts the next line.
WrappedText wrap(const look::Fonts& fonts, look::Family family, float size, float letter_spacing,
                 std::string_view text, Colour colour, float wrap_width) {
  WrappedText out;
  out.text = std::string(text);
  out.line_height = size;
  // Candidates are measured as whole strings, so the letter spacing around a joining space is
  // counted too.
  const auto measure = [&](std::string_view part) {
    return lay_out(fonts, family, size, letter_spacing, part, colour);
  };
  const auto fits = [&](const LaidText& laid) {
    return wrap_width <= 0 || laid.width <= wrap_width;
  };
  const auto push = [&](LaidText line) {
    out.width = std::max(out.width, line.width);
    out.lines.push_back(std::move(line));
  };
  // Puts a word too wide for any line on lines of its own, character by character; returns
  // the start of what is left, which begins the next line.
  const auto split_word = [&](std::string_view word) {
    while (!word.empty()) {
      std::size_t end = 0;
      while (end < word.size()) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, word.data() + end, word.data() + word.size());
        // Moving on by at least one byte keeps the loop going even when the decoder uses none.
        const std::size_t next = end + static_cast<std::size_t>(std::max(used, 1));
        // The first character is accepted even if it is wider than the line. Without that, an
        // empty piece would be pushed again and again.
        if (end > 0 && !fits(measure(word.substr(0, next)))) break;
        end = next;
      }
      // The rest is returned unpushed so that later words can join it. Ten characters of 10 each
      // in a width of 40 give two lines of four and return the last two.
      if (end >= word.size()) return word;
      push(measure(word.substr(0, end)));
      word.remove_prefix(end);
    }
    return word;
  };

  std::size_t paragraph_start = 0;
  // The test includes the end of the text, so an empty text gives one empty line and "a\n" gives
  // two lines.
  while (paragraph_start <= text.size()) {
    const std::size_t paragraph_end = std::min(text.find('\n', paragraph_start), text.size());
    const std::string_view paragraph =
        text.substr(paragraph_start, paragraph_end - paragraph_start);
    std::string line;
    std::size_t at = 0;
    while (at < paragraph.size()) {
      const std::size_t word_start = paragraph.find_first_not_of(' ', at);
      // Leading and trailing spaces are dropped; a paragraph of nothing but spaces becomes an
      // empty line.
      if (word_start == std::string_view::npos) break;
      const std::size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
      const std::string_view word = paragraph.substr(word_start, word_end - word_start);
      at = word_end;
      if (!line.empty()) {
        // Runs of spaces between words on one line are kept as one.
        const std::string longer = line + " " + std::string(word);
        if (fits(measure(longer))) {
          line = longer;
          continue;
        }
        push(measure(line));
        line.clear();
      }
      if (fits(measure(word))) {
        line = std::string(word);
      } else {
        line = std::string(split_word(word));
      }
    }
    // Pushed even when empty, so blank lines keep their height.
    push(measure(line));
    paragraph_start = paragraph_end + 1;
  }
  out.height = size * static_cast<float>(out.lines.size());
  return out;
}

void WrappedText::paint(ImDrawList* list, Point top_left, std::optional<Colour> colour) const {
  float y = top_left.y;
  for (const LaidText& line : lines) {
    line.paint(list, {top_left.x, y}, colour);
    y += line_height;
  }
}

void WrappedText::paint_centred(ImDrawList* list, float centre_x, float top,
                                std::optional<Colour> colour) const {
  float y = top;
  for (const LaidText& line : lines) {
    line.paint(list, {centre_x - line.width / 2, y}, colour);
    y += line_height;
  }
}

void add_label(Ui& ui, const WrappedText& text) {
  place_label(ui, text);
}

void centred_label(Ui& ui, const WrappedText& text, float centre_x, float top) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  // No item is added here, so the cursor stays where it was and there is no clipping test before
  // the label is recorded.
  text.paint_centred(window->DrawList, centre_x, top);
  ui.frame.shown.add({window::Role::Label, text.text, std::nullopt, centre_x - text.width / 2, top,
                      text.width, text.height});
}

// The wrap width is read at the call, so the cursor's place and a surrounding card's margins both
// count. A width of zero or less turns wrapping off.
void wrapped_label(Ui& ui, look::Family family, float size, std::string_view text, Colour colour,
                   float letter_spacing) {
  add_label(ui, wrap(ui.fonts, family, size, letter_spacing, text, colour,
                     ImGui::GetContentRegionAvail().x));
}

void add_label(Ui& ui, const LaidText& text) {
  place_label(ui, text);
}

void title_text(Ui& ui, std::string_view text, float size) {
  // The tightening grows with the size: at 26 each gap shrinks by 0.52.
  wrapped_label(ui, look::Family::Serif, size, text, kInk, -0.02f * size);
}

void bold_text(Ui& ui, std::string_view text) {
  wrapped_label(ui, look::Family::Bold, 16, text, kInk);
}

void muted_text(Ui& ui, std::string_view text) {
  wrapped_label(ui, look::kBody.family, look::kBody.size, text, kMuted);
}

LaidText heavy_text(const look::Fonts& fonts, std::string_view text, Colour colour, float size) {
  return lay_out(fonts, look::Family::Heavy, size, -0.028f * size, text, colour);
}

}  // namespace qm::draw
