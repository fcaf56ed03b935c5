#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Labels in the program's text styles.
void title_text(Ui& ui, std::string_view text, float size);  // serif, ink, tight
void bold_text(Ui& ui, std::string_view text);               // bold 16, ink
void muted_text(Ui& ui, std::string_view text);              // body size, muted
// Large heavy text laid out for the caller to measure and paint.
LaidText heavy_text(const look::Fonts& fonts, std::string_view text, Colour colour, float size);

// Adds laid-out text as a label at the cursor, recorded as shown.
void add_label(Ui& ui, const LaidText& text);

}  // namespace qm::draw
