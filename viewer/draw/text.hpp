#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/draw/colour.hpp"
#include "viewer/draw/geometry.hpp"
#include "viewer/draw/ui.hpp"

struct ImFont;

namespace qm::draw {

// One line of text laid out in a family at a size, with extra space between letters.
struct LaidText {
  ImFont* font = nullptr;
  float size = 0;
  float letter_spacing = 0;
  std::string text;
  Colour colour;
  float width = 0;
  float height = 0;
  // Paints the text with its top left corner at `at`, in `colour` when given.
  void paint(ImDrawList* list, Point at, std::optional<Colour> colour = std::nullopt) const;
};

LaidText lay_out(const look::Fonts& fonts, look::Family family, float size, float letter_spacing,
                 std::string_view text, Colour colour);

// Text broken into lines no wider than a width: at spaces, at line breaks, and inside a
// word that alone is wider than the width. Lines are one text size apart.
struct WrappedText {
  std::vector<LaidText> lines;
  std::string text;  // the whole text, as given
  float width = 0;   // of the widest line
  float height = 0;  // of all lines
  float line_height = 0;

  // Paints the lines from `top_left`, each starting at its left edge.
  void paint(ImDrawList* list, Point top_left, std::optional<Colour> colour = std::nullopt) const;
  // Paints the lines from the top y, each centred on the centre x.
  void paint_centred(ImDrawList* list, float centre_x, float top,
                     std::optional<Colour> colour = std::nullopt) const;
};

// A wrap width that is not positive means no limit: one line per paragraph.
WrappedText wrap(const look::Fonts& fonts, look::Family family, float size, float letter_spacing,
                 std::string_view text, Colour colour, float wrap_width);

// Labels in the program's text styles, wrapped to the width left in the current row.
void title_text(Ui& ui, std::string_view text, float size);  // serif, ink, tight
void bold_text(Ui& ui, std::string_view text);               // bold 16, ink
void muted_text(Ui& ui, std::string_view text);              // body size, muted
// A label in any face, wrapped to the width left in the current row.
void wrapped_label(Ui& ui, look::Family family, float size, std::string_view text, Colour colour,
                   float letter_spacing = 0);
// Large heavy text laid out for the caller to measure and paint.
LaidText heavy_text(const look::Fonts& fonts, std::string_view text, Colour colour, float size);

// Adds laid-out text as a label at the cursor, recorded as shown.
void add_label(Ui& ui, const LaidText& text);
void add_label(Ui& ui, const WrappedText& text);
// Paints wrapped text with its lines centred on x from the top y, outside the layout, and
// records it as a label.
void centred_label(Ui& ui, const WrappedText& text, float centre_x, float top);

}  // namespace qm::draw
